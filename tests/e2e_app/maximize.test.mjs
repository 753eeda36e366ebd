// Maximizing does not overwrite the remembered size (needs a window manager: openbox).
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {setUp, waitFor, waitShown, xwindow} from './lib.mjs';
import {windowInfo} from '../e2e/harness.mjs';

const hasOpenbox = spawnSync('sh', ['-c', 'command -v openbox']).status === 0;
const stateText = (w, h) => `{\n  "height": ${h},\n  "width": ${w}\n}`;
// Well past the save delay after the last resize event of the maximize.
const QUIET_MS = 2000;

test('a maximized window keeps the last normal size on disk', {skip: !hasOpenbox && 'openbox is not installed'}, async (t) => {
  const ctx = await setUp(t);
  const wm = spawn('openbox', ['--sm-disable'], {env: {...process.env, ...ctx.display.env}, stdio: 'ignore'});
  t.after(() => wm.kill('SIGKILL'));
  const stateFile = path.join(ctx.portable, 'window-state.json');
  const read = () => (fs.existsSync(stateFile) ? fs.readFileSync(stateFile, 'utf8') : '');

  const app = ctx.launch();
  const id = await waitShown(ctx, app);
  await xwindow(ctx, 'resize', id, '1000', '640');
  await waitFor(() => read() === stateText(1000, 640), 15000, 'the normal size saved');

  await xwindow(ctx, 'maximize', id);
  await waitFor(async () => (await windowInfo(ctx.display, id)).width > 1100, 15000, 'the window maximized');
  await new Promise((r) => setTimeout(r, QUIET_MS));
  assert.equal(read(), stateText(1000, 640));
});
