// A terminating signal (Ctrl+C in a terminal, a logout) goes through the ordered exit: the tools
// service stops and no sidecar is left running.
import assert from 'node:assert/strict';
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
