// Without any node to run the web-interface server, start-up fails with the spawn error.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {hasMessage, setUp} from './lib.mjs';

test('no node anywhere: the program ends with the spawn error', async (t) => {
  const ctx = await setUp(t);
  // The examples have no resources/node-runtime/node, and PATH names no folder with one.
  const app = ctx.launch({PATH: '/nonexistent'});
  const exit = await app.waitForExit(60000);
  assert.notEqual(exit, 0);
  assert.match([...app.lines, ...app.errLines].join('\n'), /No such file or directory/);
  assert.ok(!hasMessage(app, /^Setting webview URL to /));
});
