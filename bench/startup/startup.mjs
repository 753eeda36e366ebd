// Start-up benchmark, in paired rounds (medians printed):
// - first launch to window: from launching the program with the example resources to its main
//   window mapped on screen (found by its mapping: the toolkit may make and drop a first native
//   window before the one it shows);
// - second launch's hand-over: from launching the program again while it runs to that launch's
//   exit (it hands over to the running instance and ends with 0);
// - memory: the proportional set size (PSS, shared pages split among their users) of the whole
//   process tree, 3 s after the window is shown.
// Reference, measured in the same rounds: the example web server (node server.js) and, once it
// accepts connections, a bare Qt WebEngine page (bench_startup_bare_page) showing the same example
// page in a window of the same size; time from launching the server to that window mapped, and
// the PSS of both trees.
//
// Run it pinned, so both sides get the same CPUs:
//   taskset -c 0,1 env ZORAVIK_BIN=<build>/zoravik ZORAVIK_BARE_PAGE=<build>/bench/startup/bench_startup_bare_page \
//     node bench/startup/startup.mjs [rounds]
import {spawn, execFile} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {promisify} from 'node:util';

import {EXAMPLE_RESOURCES, Session, waitFor, windowInfo} from '../../tests/e2e/harness.mjs';
import {freePort, portAccepts} from '../../tests/e2e_app/lib.mjs';

const rounds = Number(process.argv[2] || 5);
const SETTLE_MS = 3000;
const WINDOW_TIMEOUT_MS = 120000;
const barePage = process.env.ZORAVIK_BARE_PAGE;
if (!barePage) throw new Error('ZORAVIK_BARE_PAGE is not set (the built bench_startup_bare_page)');
const execFileP = promisify(execFile);

const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const elapsedMs = (start) => Number(process.hrtime.bigint() - start) / 1e6;

function cpusAllowed() {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s+(\S+)/m);
  return m ? m[1] : '?';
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

// The processes and every process below them.
function processTree(pids) {
  const links = parentLinks();
  const tree = [...pids];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of links) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function treePss(pids) {
  const tree = processTree(pids);
  return {kib: tree.reduce((sum, p) => sum + pssKiB(p), 0), processes: tree.length};
}

// A mapped top-level window with this exact name and at least 200 pixels wide.
async function mappedWindow(display, name) {
  let out = '';
  try {
    ({stdout: out} = await execFileP('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`],
                                     {env: {...process.env, ...display.env}}));
  } catch (error) {
    out = error.stdout ?? '';
  }
  for (const id of out.split('\n').filter(Boolean)) {
    const info = await windowInfo(display, id);
    if (info?.mapped && info.width >= 200) return id;
  }
  return null;
}

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // gone
  }
}

async function referenceRun(session, display) {
  const appDir = await session.appDir();
  const env = {...process.env, ...display.env, HOME: appDir.home, TMPDIR: appDir.tmp,
               XDG_RUNTIME_DIR: appDir.runtime,
               ...(process.getuid() === 0 ? {QTWEBENGINE_DISABLE_SANDBOX: '1'} : {})};
  const port = await freePort();
  const start = process.hrtime.bigint();
  const server = spawn('node', [path.join(EXAMPLE_RESOURCES, 'web', 'packages', 'web', 'server.js')],
                       {env: {...env, PORT: String(port)}, stdio: 'ignore', detached: true});
  let page;
  try {
    await waitFor(() => portAccepts(port), 30000, 'the example server');
    page = spawn(barePage, [`http://127.0.0.1:${port}/`], {env, stdio: 'ignore', detached: true});
    await waitFor(() => mappedWindow(display, 'bare page'), WINDOW_TIMEOUT_MS, 'the bare page shown');
    const shownMs = elapsedMs(start);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pss = treePss([server.pid, page.pid]);
    return {shownMs, pss: pss.kib, processes: pss.processes};
  } finally {
    if (page) killGroup(page);
    killGroup(server);
  }
}

async function programRun(session, display) {
  const appDir = await session.appDir({resources: EXAMPLE_RESOURCES, portable: true});
  const env = {ZORAVIK_DRAV_PORT: String(await freePort())};
  const start = process.hrtime.bigint();
  const app = session.launch({appDir, display, env});
  try {
    await waitFor(() => mappedWindow(display, 'Zoravik'), WINDOW_TIMEOUT_MS, 'the main window shown');
    const shownMs = elapsedMs(start);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pss = treePss([app.pid]);
    const second = process.hrtime.bigint();
    const again = session.launch({appDir, display, env});
    const code = await again.waitForExit(60000);
    const handOverMs = elapsedMs(second);
    if (code !== 0) throw new Error(`the second launch ended with ${code}\n${again.tail()}`);
    if (!app.running()) throw new Error(`the first launch ended\n${app.tail()}`);
    return {shownMs, handOverMs, pss: pss.kib, processes: pss.processes};
  } finally {
    await app.kill();
  }
}

const session = new Session();
try {
  const display = await session.display({tray: true, notifications: true});
  const reference = [];
  const program = [];
  for (let i = 0; i < rounds; i++) {
    // Paired rounds, alternating which side goes first.
    if (i % 2 === 0) {
      reference.push(await referenceRun(session, display));
      program.push(await programRun(session, display));
    } else {
      program.push(await programRun(session, display));
      reference.push(await referenceRun(session, display));
    }
  }
  const mib = (kib) => (kib / 1024).toFixed(1);
  const ms = (x) => `${x.toFixed(0)} ms`;
  const ratio = median(program.map((p, i) => p.shownMs / reference[i].shownMs));
  console.log(`rounds: ${rounds} paired (medians), CPUs allowed: ${cpusAllowed()}`);
  console.log(`reference  node server.js, then a bare Qt WebEngine page shown: ` +
              `${ms(median(reference.map((r) => r.shownMs)))}`);
  console.log(`zoravik    first launch to main window shown:                  ` +
              `${ms(median(program.map((p) => p.shownMs)))} (${ratio.toFixed(2)}x the reference, per round)`);
  console.log(`zoravik    second launch handing over, to its exit:            ` +
              `${ms(median(program.map((p) => p.handOverMs)))} ` +
              `(${(100 * median(program.map((p) => p.handOverMs / p.shownMs))).toFixed(1)}% of a first launch)`);
  console.log(`memory     PSS of the process tree ${SETTLE_MS / 1000} s after shown: ` +
              `zoravik ${mib(median(program.map((p) => p.pss)))} MiB ` +
              `(${median(program.map((p) => p.processes))} processes), ` +
              `reference ${mib(median(reference.map((r) => r.pss)))} MiB ` +
              `(${median(reference.map((r) => r.processes))} processes)`);
} finally {
  await session.close();
}
