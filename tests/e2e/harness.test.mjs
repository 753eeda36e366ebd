// The harness's own helpers come up as other end-to-end tests expect: a tray host on the display
// and a notification daemon that answers on the private bus.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Session } from './harness.mjs';

const execFileP = promisify(execFile);
const session = new Session();
after(() => session.close());

test('display with a tray host and a notification daemon', async () => {
  const display = await session.display({ tray: true, notifications: true });
  assert.match(display.name, /^:\d+$/);
  assert.ok(display.trayer.running(), display.trayer.tail());
  const { stdout } = await execFileP(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.Notifications', '/org/freedesktop/Notifications',
      'org.freedesktop.Notifications.GetServerInformation'],
    { env: { ...process.env, ...display.env } },
  );
  assert.match(stdout, /string "dunst"/);
});
