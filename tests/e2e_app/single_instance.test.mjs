// Single instance under simultaneous launches: exactly one program keeps running, every other
// launch hands over to it and ends with exit code 0, and only once the program has taken the
// handover. The one that runs also clears what an interrupted save left in its configuration
// home. Names that someone else took first in the shared temporary folder, in the runtime folder
// or in the state folder are never used.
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

const UNGUARDED = /running without the single-instance guard/;

test('a launch to a stopped program waits, and ends with 0 once the program has taken it', async (t) => {
  const ctx = await setUp(t);
  const first = ctx.launch();
  await waitShown(ctx, first);
  process.kill(first.pid, 'SIGSTOP');
  t.after(() => {
    if (first.running()) process.kill(first.pid, 'SIGCONT');
  });

  const second = ctx.launch();
  // A stopped program takes nothing: after a while the launch is still there, waiting.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.ok(second.running(), `the launch ended while nothing could take its handover\n${second.tail()}`);
  process.kill(first.pid, 'SIGCONT');
  assert.equal(await second.waitForExit(30000), 0, second.tail());
  assert.ok(first.running(), first.tail());
  assert.ok(!hasMessage(second, STARTING), second.tail());
  for (const app of [first, second]) assert.ok(!hasMessage(app, UNGUARDED), app.tail());
});

// Names that another user could plant (in the shared temporary folder, in a runtime folder open
// to others, at the lock's own place in the state folder) and names in the way of the lock must
// neither receive the handover nor switch the guard off: a second launch still hands over and
// ends with 0. Where the state folder's place is refused, the launches agree on the next place.
const PLANTED = [
  ['a folder open to all, with a listening socket, at the temporary folder\'s private name',
   {XDG_RUNTIME_DIR: undefined},
   (ctx) => {
     const at = path.join(ctx.appDir.tmp, `app.zoravik.desktop-${process.getuid()}`);
     fs.mkdirSync(at);
     fs.chmodSync(at, 0o777);
     return listen(path.join(at, 'app.zoravik.desktop.sock'));
   }],
  ['a listening socket at the temporary folder\'s private name', {XDG_RUNTIME_DIR: undefined},
   (ctx) => listen(path.join(ctx.appDir.tmp, `app.zoravik.desktop-${process.getuid()}`))],
  ['a folder at the lock\'s name in the runtime folder', {},
   (ctx) => {
     fs.mkdirSync(path.join(ctx.appDir.runtime, 'app.zoravik.desktop.lock'));
     return null;
   }],
  ['a runtime folder open to all, and no usable temporary folder', {},
   (ctx) => {
     fs.chmodSync(ctx.appDir.runtime, 0o777);
     ctx.extraEnv = {TMPDIR: path.join(ctx.appDir.dir, 'missing')};
     return listen(path.join(ctx.appDir.runtime, 'app.zoravik.desktop.sock'));
   }],
  ['a folder open to all, with a listening socket, at the lock\'s place in the state folder', {},
   (ctx) => {
     const at = path.join(ctx.appDir.state, 'app.zoravik.desktop');
     fs.mkdirSync(at);
     fs.chmodSync(at, 0o777);
     fs.writeFileSync(path.join(at, 'instance.lock'), `${at}\n`);
     return listen(path.join(at, 'handover'));
   }],
  ['a link of another user at the lock\'s place in the state folder', {},
   (ctx) => {
     const elsewhere = path.join(ctx.appDir.dir, 'elsewhere');
     fs.mkdirSync(elsewhere, {mode: 0o700});
     const at = path.join(ctx.appDir.state, 'app.zoravik.desktop');
     fs.symlinkSync(elsewhere, at);
     fs.lchownSync(at, 65534, 65534);
     return listen(path.join(elsewhere, 'handover'));
   }, {root: true}],
];

function listen(socketPath) {
  const server = net.createServer((socket) => {
    server.contacted = true;
    socket.destroy();
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve(server)));
}

for (const [what, env, plant, {root = false} = {}] of PLANTED) {
  const skip = root && process.getuid() !== 0 ? 'needs root to plant a name of another user' : false;
  test(`${what}: two launches leave one program and an exit 0`, {skip}, async (t) => {
    const ctx = await setUp(t);
    const server = await plant(ctx);
    if (server) t.after(() => server.close());
    const launchEnv = {...env, ...ctx.extraEnv};

    const first = ctx.launch(launchEnv);
    await waitForMessage(first, STARTING, 60000);
    const second = ctx.launch(launchEnv);
    assert.equal(await second.waitForExit(30000), 0, second.tail());
    assert.ok(first.running(), first.tail());
    assert.ok(!hasMessage(second, STARTING), second.tail());
    for (const app of [first, second]) assert.ok(!hasMessage(app, UNGUARDED), app.tail());
    assert.ok(!server?.contacted, 'the handover went to a name someone else took');
  });
}
