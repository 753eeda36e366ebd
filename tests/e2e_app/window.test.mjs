// The window size is remembered across starts; closing hides to the tray or quits; the tray icon
// and a second launch bring the window back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {
  clickTrayIcon, hasMessage, isMapped, pidAlive, portAccepts, setUp, sidecarDump, trayMenu,
  waitFor, waitForMessage, waitShown, xwindow,
} from './lib.mjs';
import {windowInfo} from '../e2e/harness.mjs';

const stateText = (w, h) => `{\n  "height": ${h},\n  "width": ${w}\n}`;

test('a resize is saved and restored at the next start', async (t) => {
  const ctx = await setUp(t);
  const stateFile = path.join(ctx.portable, 'window-state.json');
  const first = ctx.launch();
  const id = await waitShown(ctx, first);
  await xwindow(ctx, 'resize', id, '1100', '700');
  await waitFor(() => fs.existsSync(stateFile) && fs.readFileSync(stateFile, 'utf8') === stateText(1100, 700),
                15000, 'window-state.json with the new size');
  await trayMenu(ctx, 'quit');
  assert.equal(await first.waitForExit(30000), 0);

  const second = ctx.launch();
  const again = await waitShown(ctx, second);
  assert.ok(hasMessage(second, 'Restored window size: 1100x700'));
  const info = await windowInfo(ctx.display, again);
  assert.deepEqual([info.width, info.height], [1100, 700]);
});

test('closing with "tray" hides the window; a left click on the tray icon shows it', async (t) => {
  const ctx = await setUp(t);
  const app = ctx.launch();
  const id = await waitShown(ctx, app);
  await xwindow(ctx, 'close', id);
  await waitForMessage(app, 'CloseRequested: hiding to tray', 10000);
  await waitFor(async () => !(await isMapped(ctx, id)), 10000, 'the window hidden');
  assert.ok(app.running());
  assert.ok(await portAccepts(ctx.toolsPort));

  await clickTrayIcon(ctx, 1);
  await waitFor(() => isMapped(ctx, id), 10000, 'the window shown again');
});

test('closing with "close" ends the program, its tools service and its sidecars', async (t) => {
  const ctx = await setUp(t);
  fs.writeFileSync(path.join(ctx.portable, 'close_behavior.txt'), 'close\n');
  const app = ctx.launch();
  const id = await waitShown(ctx, app);
  assert.ok(hasMessage(app, 'Close behavior initialized: close'));
  const pids = [sidecarDump(ctx, 'web').pid, sidecarDump(ctx, 'ai').pid];
  await xwindow(ctx, 'close', id);
  await app.waitForExit(30000);
  assert.ok(hasMessage(app, 'CloseRequested: allowing close (direct quit)'));
  for (const pid of pids) assert.ok(!pidAlive(pid), `sidecar ${pid} still running`);
  assert.equal(await portAccepts(ctx.toolsPort), false);
});

test('a second launch shows and focuses the first instance and exits with 0', async (t) => {
  const ctx = await setUp(t);
  const first = ctx.launch();
  const id = await waitShown(ctx, first);
  await xwindow(ctx, 'close', id);  // hidden to the tray
  await waitFor(async () => !(await isMapped(ctx, id)), 10000, 'the window hidden');

  const second = ctx.launch();
  assert.equal(await second.waitForExit(30000), 0);
  await waitFor(() => isMapped(ctx, id), 10000, 'the first window shown');
  await waitFor(async () => Number(await xwindow(ctx, 'focus')) === Number(id), 10000,
                'the first window focused');
  assert.ok(first.running());
  assert.ok(!hasMessage(second, 'Zoravik (Plan A) starting up'));
});
