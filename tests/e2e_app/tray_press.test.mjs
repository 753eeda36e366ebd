// A left click on the tray icon shows the hidden window at its release: the press alone does
// nothing, whatever the tray host reports at the press.
import assert from 'node:assert/strict';
import {execFile, spawn} from 'node:child_process';
import {test} from 'node:test';
import {promisify} from 'node:util';

import {findTrayIcon, windowInfo} from '../e2e/harness.mjs';
import {isMapped, messages, setUp, shownMainWindow, waitFor, xwindow} from './lib.mjs';

const run = promisify(execFile);
const HIDDEN = 'CloseRequested: hiding to tray';

async function xdotool(ctx, ...args) {
  await run('xdotool', args, {env: {...process.env, ...ctx.display.env}});
}

const count = (app, text) => messages(app).filter((m) => m.message === text).length;

// Every MapNotify of the window, as xev reports them: a show that another step undid still
// counts. Resolves once xev is watching.
async function watchMaps(t, ctx, id) {
  const xev = spawn('xev', ['-id', String(id), '-event', 'structure', '-event', 'property'],
                    {env: {...process.env, ...ctx.display.env}, stdio: ['ignore', 'pipe', 'ignore']});
  t.after(() => xev.kill('SIGKILL'));
  let out = '';
  xev.stdout.setEncoding('utf8');
  xev.stdout.on('data', (chunk) => { out += chunk; });
  // A property change of our own shows that xev receives the window's events.
  await waitFor(async () => {
    await run('xprop', ['-id', String(id), '-f', '_ZORAVIK_TEST', '8s', '-set', '_ZORAVIK_TEST', 'x'],
              {env: {...process.env, ...ctx.display.env}});
    return out.includes('PropertyNotify');
  }, 10000, 'xev watching the window');
  return () => (out.match(/^MapNotify event/gm) ?? []).length;
}

test('mousedown alone on the tray icon does not show the window; mouseup does', async (t) => {
  const ctx = await setUp(t);
  // No "app-ready": once the fallback has shown the window and it is hidden again, nothing but
  // the tray can bring it back.
  const app = ctx.launch({ZORAVIK_EXAMPLE_NO_READY: '1'});
  await app.waitForLine(/Setting webview URL to /, 90000);
  const id = await shownMainWindow(ctx);  // shown by the fallback
  await xwindow(ctx, 'close', id);
  await waitFor(async () => count(app, HIDDEN) === 1 && !(await isMapped(ctx, id)), 10000,
                'the window hidden to the tray');

  const maps = await watchMaps(t, ctx, id);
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
  await waitFor(() => maps() >= 1, 10000, 'xev to see the window mapped');
  assert.equal(maps(), 1, 'the window was also shown before the release');
  assert.ok(app.running(), app.tail());
});
