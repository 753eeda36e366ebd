// A page that never emits "app-ready": the window appears by the 15-second fallback.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {hasMessage, isMapped, mainWindow, setUp, waitFor} from './lib.mjs';

test('the fallback shows the window when the page never says it is ready', async (t) => {
  const ctx = await setUp(t);
  const app = ctx.launch({ZORAVIK_EXAMPLE_NO_READY: '1'});
  const line = await app.waitForLine(/Setting webview URL to /, 90000);
  // The fallback starts after this line is written, so the window cannot be shown earlier than
  // 15 seconds after the line's own timestamp.
  const navigated = Date.parse(line.slice(0, line.indexOf(' ')));
  assert.ok(Number.isFinite(navigated), `no timestamp in ${line}`);
  const id = await mainWindow(ctx);
  assert.equal(await isMapped(ctx, id), false, 'shown before the fallback');
  await waitFor(() => isMapped(ctx, id), 30000, 'the fallback show');
  const shownAfter = Date.now() - navigated;
  assert.ok(shownAfter >= 15000, `shown ${shownAfter} ms after navigating, before the fallback delay`);
  assert.ok(!hasMessage(app, 'app-ready received; showing main window'));
});
