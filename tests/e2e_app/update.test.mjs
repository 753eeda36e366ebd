// A manifest naming a newer version: the tray's check announces it by a desktop notification
// and the page receives "zoravik://update-available".
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {
  notifications, pageReports, serveJson, setUp, trayMenu, waitFor, waitForMessage, waitShown,
} from './lib.mjs';

test('a newer version is announced by notification and page event', async (t) => {
  const manifest = await serveJson({version: '9.9.9', downloadUrl: 'https://example.invalid/z.exe',
                                    releaseNotes: '修复与改进'});
  t.after(() => manifest.close());
  const ctx = await setUp(t);
  const app = ctx.launch({ZORAVIK_UPDATE_URL: manifest.url});
  await waitShown(ctx, app);
  await trayMenu(ctx, 'check_update');
  await waitForMessage(app, 'Tray check_update done: available=true', 30000);

  const shown = await waitFor(async () => (await notifications(ctx)).find((n) => n.summary === 'Zoravik 有新版本'),
                              15000, 'the notification');
  assert.equal(shown.body, '新版本 9.9.9 可用，点击设置页下载');

  const event = await waitFor(() => pageReports(ctx).find((r) => r.kind === 'zoravik://update-available'),
                              15000, 'the page event');
  const payload = typeof event.value === 'string' ? JSON.parse(event.value) : event.value;
  assert.equal(payload.available, true);
  assert.equal(payload.latest, '9.9.9');
  assert.equal(payload.url, 'https://example.invalid/z.exe');
});
