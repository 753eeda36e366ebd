// A page that never emits "app-ready": the window appears by the 15-second fallback.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {hasMessage, isMapped, mainWindow, setUp, waitFor} from './lib.mjs';

test('the fallback shows the window when the page never says it is ready', async (t) => {
  const ctx = await setUp(t);
  const app = ctx.launch({ZORAVIK_EXAMPLE_NO_READY: '1'});
  await app.waitForLine(/Setting webview URL to /, 90000);
  const navigated = Date.now();
  const id = await mainWindow(ctx);
  assert.equal(await isMapped(ctx, id), false, 'shown before the fallback');
  await waitFor(() => isMapped(ctx, id), 30000, 'the fallback show');
  assert.ok(Date.now() - navigated >= 10000, 'shown long before the fallback delay');
  assert.ok(!hasMessage(app, 'app-ready received; showing main window'));
});
