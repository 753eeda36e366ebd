// Without a display the window shell cannot be built: the program says so and ends with 101,
// not with the toolkit's abort.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Session} from '../e2e/harness.mjs';

test('no display: the build failure message and exit code 101', async (t) => {
  const session = new Session();
  t.after(() => session.close());
  const appDir = await session.appDir();
  const noDisplay = {DISPLAY: undefined, WAYLAND_DISPLAY: undefined, QT_QPA_PLATFORM: undefined};
  const app = session.launch({appDir, display: {env: {}}, env: noDisplay});
  assert.equal(await app.waitForExit(60000), 101, app.tail());
  assert.ok(app.errLines.some((line) => line.startsWith('error while building the Zoravik application: ')),
            app.tail());
  assert.ok(!app.lines.some((line) => line.includes('starting up')), app.tail());
});
