// A terminating signal (Ctrl+C in a terminal, a logout) goes through the ordered exit: the tools
// service stops and no sidecar is left running. A signal ignored at launch stays ignored.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';

import {hasMessage, pidAlive, portAccepts, setUp, sidecarDump, waitShown} from './lib.mjs';

for (const [signal, number] of [['SIGTERM', 15], ['SIGINT', 2]]) {
  test(`${signal} ends the program through its ordered exit`, async (t) => {
    const ctx = await setUp(t);
    const app = ctx.launch();
    await waitShown(ctx, app);
    const pids = [sidecarDump(ctx, 'web').pid, sidecarDump(ctx, 'ai').pid];
    app.proc.kill(signal);
    assert.equal(await app.waitForExit(30000), 128 + number);
    assert.ok(hasMessage(app, 'Shutting down Node sidecar...'));
    assert.ok(hasMessage(app, 'AI sidecar killed'));
    for (const pid of pids) assert.ok(!pidAlive(pid), `sidecar ${pid} still running`);
    assert.equal(await portAccepts(ctx.toolsPort), false);
  });
}

// The signals a process holds ignored, as /proc shows them.
function ignoredSignals(pid) {
  const mask = BigInt('0x' + fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigIgn:\s+(\w+)/m)[1]);
  return (number) => ((mask >> BigInt(number - 1)) & 1n) === 1n;
}

test('signals ignored at launch (nohup, a background job) stay ignored', async (t) => {
  const ctx = await setUp(t);
  // The program behind a shell that ignores SIGHUP and SIGINT, as nohup and a non-interactive
  // shell's background job do; exec keeps the pid and the ignored signals.
  const program = `${ctx.appDir.exe}.bin`;
  fs.renameSync(ctx.appDir.exe, program);
  fs.writeFileSync(ctx.appDir.exe, `#!/bin/sh\ntrap '' HUP INT\nexec '${program}' "$@"\n`, {mode: 0o755});
  const app = ctx.launch();
  await waitShown(ctx, app);
  const ignored = ignoredSignals(app.pid);
  assert.ok(ignored(1) && ignored(2), 'SIGHUP and SIGINT are no longer ignored');
  assert.ok(!ignored(15));
  // An ignored signal is dropped when sent; were either handled, its code would end the
  // program before SIGTERM's.
  app.proc.kill('SIGHUP');
  app.proc.kill('SIGINT');
  app.proc.kill('SIGTERM');
  assert.equal(await app.waitForExit(30000), 128 + 15, app.tail());
});
