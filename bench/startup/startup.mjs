// Start-up benchmark: time from launch to the main window on screen with the example resources,
// and the program's resident memory once it has settled. Reference, measured in the same run:
// the example web server alone (node server.js) from launch to accepting connections, a floor
// that the program's start-up has to wait for anyway.
//
//   ZORAVIK_BIN=<build>/zoravik node bench/startup/startup.mjs [runs]
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {EXAMPLE_RESOURCES, Session, waitFor, windowInfo} from '../../tests/e2e/harness.mjs';
import {freePort, mainWindow, portAccepts} from '../../tests/e2e_app/lib.mjs';

const runs = Number(process.argv[2] || 5);
const SETTLE_MS = 3000;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const elapsedMs = (start) => Number(process.hrtime.bigint() - start) / 1e6;

function rssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The parent of every process on the machine, from /proc/<pid>/stat (the command name may hold
// spaces and parentheses: the fields that follow it start after the last ')').
function parentLinks() {
  const links = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      links.push([Number(entry), Number(ppid)]);
    } catch {
      // gone
    }
  }
  return links;
}

// The program and every process below it, whichever of its threads started them (the sidecars
// come from a worker thread, the web engine's helpers from the main one).
function processTree(pid) {
  const links = parentLinks();
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of links) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

function treeRss(pid) {
  const tree = processTree(pid);
  return {kib: tree.reduce((sum, p) => sum + rssKiB(p), 0), processes: tree.length};
}

async function referenceRun() {
  const port = await freePort();
  const start = process.hrtime.bigint();
  const child = spawn('node', [path.join(EXAMPLE_RESOURCES, 'web', 'packages', 'web', 'server.js')],
                      {env: {...process.env, PORT: String(port)}, stdio: 'ignore'});
  await waitFor(() => portAccepts(port), 30000, 'the reference server');
  const ms = elapsedMs(start);
  child.kill('SIGKILL');
  return ms;
}

async function programRun(session, display) {
  const appDir = await session.appDir({resources: EXAMPLE_RESOURCES, portable: true});
  const start = process.hrtime.bigint();
  const app = session.launch({appDir, display, env: {ZORAVIK_DRAV_PORT: String(await freePort())}});
  const id = await mainWindow({display});  // not the tray icon, which carries the title too
  await waitFor(async () => (await windowInfo(display, id))?.mapped, 60000, 'the main window shown');
  const shownMs = elapsedMs(start);
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const tree = treeRss(app.pid);
  const result = {shownMs, rss: rssKiB(app.pid), treeRss: tree.kib, processes: tree.processes};
  await app.kill();
  return result;
}

const session = new Session();
try {
  const display = await session.display({tray: true, notifications: true});
  const reference = [];
  const results = [];
  for (let i = 0; i < runs; i++) {
    reference.push(await referenceRun());
    results.push(await programRun(session, display));
  }
  const ref = median(reference);
  const shown = median(results.map((r) => r.shownMs));
  const mib = (kib) => (kib / 1024).toFixed(1);
  console.log(`runs: ${runs} (medians)`);
  console.log(`reference  node server.js accepting connections: ${ref.toFixed(0)} ms`);
  console.log(`zoravik    launch to main window shown:           ${shown.toFixed(0)} ms ` +
              `(${(shown / ref).toFixed(1)}x the reference)`);
  console.log(`zoravik    resident memory ${SETTLE_MS / 1000} s after shown:      ` +
              `${mib(median(results.map((r) => r.rss)))} MiB program, ` +
              `${mib(median(results.map((r) => r.treeRss)))} MiB with web engine and sidecars ` +
              `(${median(results.map((r) => r.processes))} processes)`);
} finally {
  await session.close();
}
