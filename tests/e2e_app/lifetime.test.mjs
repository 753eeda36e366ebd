// The sidecars never outlive the program, however it ends, and a termination signal ends the
// program at once even while it waits for a sidecar's port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {pidAlive, setUp, sidecarDump, waitFor} from './lib.mjs';

// How long a sidecar may outlive the program at most.
const SIDECARS_GONE_MS = 2000;

// A sidecar that outlived a failing test is not left behind for the next one.
function reapAfter(t, pids) {
  t.after(() => {
    for (const pid of pids) {
      try {
        if (pidAlive(pid)) process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
}

async function startedSidecars(t, ctx, app) {
  await app.waitForLine(/AI sidecar is ready on port \d+/, 90000);
  const pids = [sidecarDump(ctx, 'web').pid, sidecarDump(ctx, 'ai').pid];
  reapAfter(t, pids);
  for (const pid of pids) assert.ok(pidAlive(pid), `sidecar ${pid} not running`);
  return pids;
}

function assertGoneWithin(pids, ms) {
  return waitFor(() => pids.every((pid) => !pidAlive(pid)), ms, `no sidecar left of ${pids}`);
}

// Launches the program with a web-interface server that says who it is and never listens, and
// returns once the program waits for its port.
async function launchIntoEndlessWait(t, ctx) {
  const pidFile = path.join(ctx.envDir, 'silent.pid');
  fs.writeFileSync(path.join(ctx.resources, 'web', 'packages', 'web', 'server.js'),
                   `require('fs').writeFileSync(${JSON.stringify(pidFile)}, String(process.pid));\n` +
                   'setInterval(() => {}, 1000);\n');
  const app = ctx.launch();
  await app.waitForLine(/Node sidecar \(Next\) spawned in Prod mode, waiting for port \d+$/, 90000);
  await waitFor(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8') !== '', 30000,
                'the web-interface server');
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  reapAfter(t, [pid]);
  return {app, pid};
}

test('kill -9 of the program leaves no sidecar running', async (t) => {
  const ctx = await setUp(t);
  const app = ctx.launch();
  const pids = await startedSidecars(t, ctx, app);
  process.kill(app.pid, 'SIGKILL');
  await app.waitForExit(10000);
  await assertGoneWithin(pids, SIDECARS_GONE_MS);
});

test('losing the X server leaves no sidecar running', async (t) => {
  const ctx = await setUp(t);
  const app = ctx.launch();
  const pids = await startedSidecars(t, ctx, app);
  await ctx.display.xvfb.kill();
  const exit = await app.waitForExit(30000);
  assert.notEqual(exit, 0);
  await assertGoneWithin(pids, SIDECARS_GONE_MS);
});

test('SIGTERM during a readiness wait that never succeeds ends the program within a second',
     async (t) => {
  const ctx = await setUp(t);
  const {app, pid} = await launchIntoEndlessWait(t, ctx);
  app.proc.kill('SIGTERM');
  assert.equal(await app.waitForExit(1000), 128 + 15);
  await assertGoneWithin([pid], SIDECARS_GONE_MS);
});

test('losing the display during a readiness wait that never succeeds ends the program in order',
     async (t) => {
  const ctx = await setUp(t);
  const {app, pid} = await launchIntoEndlessWait(t, ctx);
  await ctx.display.xvfb.kill();
  // The wait would otherwise run its 120 seconds; the bound here only keeps a failure short.
  assert.equal(await app.waitForExit(15000), 1, app.tail());
  assert.ok(!pidAlive(pid), `the web-interface server ${pid} outlived the program`);
  assert.ok(!app.errLines.some((line) => line.includes('did not become ready')), app.tail());
});
