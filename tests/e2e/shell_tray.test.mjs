// The tray as a person uses it under a real tray host: a left click shows the hidden main
// window, a right click opens the menu, and its last item quits with exit code 0.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { EXAMPLE_RESOURCES, Session, clickWindow, findTrayIcon, findWindow, waitFor, windowInfo } from './harness.mjs';

const execFileP = promisify(execFile);
const SETUP_DONE_LINE = /INFO zoravik_desktop: Setting webview URL to /;
const TIMEOUT_MS = 60000;

const session = new Session();
after(() => session.close());

test('left click shows the window; the menu quits with code 0', async () => {
  const display = await session.display({ tray: true });
  const appDir = await session.appDir({ resources: EXAMPLE_RESOURCES });
  const app = session.launch({ appDir, display, env: { ZORAVIK_EXAMPLE_NO_READY: '1' } });
  await app.waitForLine(SETUP_DONE_LINE, TIMEOUT_MS);

  const window = await findWindow(display, { timeoutMs: TIMEOUT_MS });
  assert.equal((await windowInfo(display, window)).mapped, false);
  const icon = await findTrayIcon(display, { timeoutMs: TIMEOUT_MS });
  await clickWindow(display, icon, 1);
  await waitFor(async () => (await windowInfo(display, window))?.mapped, TIMEOUT_MS, 'the window shown by a left click');

  // The menu opens on the right button; the keyboard picks its last item, "quit".
  await clickWindow(display, icon, 3);
  await waitFor(
    async () => {
      const { stdout } = await execFileP('xdotool', ['search', '--onlyvisible', '--class', '^app\\.zoravik\\.desktop$'], {
        env: { ...process.env, ...display.env },
      }).catch(() => ({ stdout: '' }));
      for (const id of stdout.split('\n').filter(Boolean)) {
        if (id === icon || id === window) continue;
        const info = await windowInfo(display, id);
        if (info?.mapped && info.height > 40) return true;
      }
      return false;
    },
    TIMEOUT_MS,
    'the tray menu',
  );
  await execFileP('xdotool', ['key', '--delay', '100', 'Up', 'Return'], { env: { ...process.env, ...display.env } });
  await app.waitForLine(/INFO zoravik_desktop::tray: User requested quit from tray$/, TIMEOUT_MS);
  assert.equal(await app.waitForExit(TIMEOUT_MS), 0, app.tail());
});
