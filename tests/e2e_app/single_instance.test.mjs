// Single instance under simultaneous launches: exactly one program keeps running, every other
// launch hands over to it and ends with exit code 0. The one that runs also clears what an
// interrupted save left in its configuration home. Names that someone else took first in the
// shared temporary folder are never used.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {test} from 'node:test';

import {hasMessage, setUp, waitFor, waitForMessage, waitShown} from './lib.mjs';

const LAUNCHES = 5;
const STARTING = 'Zoravik (Plan A) starting up';

test('five simultaneous launches leave one program and four exits with 0', async (t) => {
  const ctx = await setUp(t);
  const leftover = path.join(ctx.portable, '.window-state.json.0123456789abcdef.tmp');
  const foreign = path.join(ctx.portable, '.notes.txt.0123456789abcdef.tmp');
  fs.writeFileSync(leftover, '{\n  "hei');
  fs.writeFileSync(foreign, 'not ours');

  const apps = Array.from({length: LAUNCHES}, () => ctx.launch());
  const ended = () => apps.filter((app) => !app.running());
  const started = () => apps.filter((app) => hasMessage(app, STARTING));
  // Either all but one hand over, or more than one starts (the fault): stop waiting at either.
  await waitFor(() => ended().length >= LAUNCHES - 1 || started().length > 1, 90000,
                'the launches to settle');
  const tails = () => apps.map((app, i) => `launch ${i} (${app.exit ?? 'running'}):\n${app.tail()}`).join('\n');
  assert.equal(ended().length, LAUNCHES - 1, tails());
  for (const app of ended()) assert.equal(app.exit, 0, app.tail());

  const [running] = apps.filter((app) => app.running());
  await waitShown(ctx, running);
  assert.ok(running.running(), running.tail());
  assert.equal(started().length, 1, tails());
  assert.ok(!fs.existsSync(leftover), 'the leftover of an interrupted save is still there');
  assert.equal(fs.readFileSync(foreign, 'utf8'), 'not ours');
});

// Without $XDG_RUNTIME_DIR the rendezvous lives in the temporary folder, where anyone can create
// names: what another user placed there first must neither receive the handover nor stop the
// program.
const TAKEN = [
  ['a listening socket under the name', (at) => listen(at)],
  ['a folder open to all with a listening socket inside', (at) => {
    fs.mkdirSync(at);
    fs.chmodSync(at, 0o777);
    return listen(path.join(at, 'app.zoravik.desktop.sock'));
  }],
];

function listen(socketPath) {
  const server = net.createServer((socket) => {
    server.contacted = true;
    socket.destroy();
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve(server)));
}

for (const [what, take] of TAKEN) {
  test(`${what} in the temporary folder is refused`, async (t) => {
    const ctx = await setUp(t);
    const taken = path.join(ctx.appDir.tmp, `app.zoravik.desktop-${process.getuid()}`);
    const server = await take(taken);
    t.after(() => server.close());

    const app = ctx.launch({XDG_RUNTIME_DIR: undefined});
    await app.waitForLine(/WARN zoravik_desktop: running without the single-instance guard: /, 60000);
    await waitForMessage(app, STARTING, 60000);
    assert.ok(app.running(), app.tail());
    assert.ok(!server.contacted, 'the handover went to a name someone else took');
  });
}
