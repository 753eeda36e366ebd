// A left click on the tray icon shows the hidden window at its release: the press alone does
// nothing, whatever the tray host reports at the press.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {test} from 'node:test';
import {promisify} from 'node:util';

import {findTrayIcon, windowInfo} from '../e2e/harness.mjs';
import {isMapped, mainWindow, messages, setUp, waitFor, xwindow} from './lib.mjs';

const run = promisify(execFile);
const HIDDEN = 'CloseRequested: hiding to tray';

async function xdotool(ctx, ...args) {
  await run('xdotool', args, {env: {...process.env, ...ctx.display.env}});
}

const count = (app, text) => messages(app).filter((m) => m.message === text).length;

test('mousedown alone on the tray icon does not show the window; mouseup does', async (t) => {
  const ctx = await setUp(t);
  // No "app-ready": once the fallback has shown the window and it is hidden again, nothing but
  // the tray can bring it back.
  const app = ctx.launch({ZORAVIK_EXAMPLE_NO_READY: '1'});
  await app.waitForLine(/Setting webview URL to /, 90000);
  const id = await mainWindow(ctx);
  await waitFor(() => isMapped(ctx, id), 60000, 'the window shown by the fallback');
  await xwindow(ctx, 'close', id);
  await waitFor(async () => count(app, HIDDEN) === 1 && !(await isMapped(ctx, id)), 10000,
                'the window hidden to the tray');

  const icon = await findTrayIcon(ctx.display);
  const info = await windowInfo(ctx.display, icon);
  const x = info.x + Math.floor(info.width / 2);
  const y = info.y + Math.floor(info.height / 2);
  await xdotool(ctx, 'mousemove', String(x), String(y), 'mousedown', '1');
  // A close request sent after the press is handled after it: once it is logged, the press
  // has been handled too.
  await xwindow(ctx, 'close', id);
  await waitFor(() => count(app, HIDDEN) === 2, 10000, 'the second close request');
  assert.equal(await isMapped(ctx, id), false, 'the press showed the window');

  await xdotool(ctx, 'mouseup', '1');
  await waitFor(() => isMapped(ctx, id), 10000, 'the window shown by the release');
  assert.ok(app.running(), app.tail());
});
