// A failed set-up hook ends the process from inside the event loop: the error in the window
// shell's words on standard error and a non-zero exit code, without the exit handling.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';

import { Session } from './harness.mjs';

const TIMEOUT_MS = 60000;
const session = new Session();
after(() => session.close());

test('set-up failure: message on stderr, exit code 1', async () => {
  const display = await session.display();
  const appDir = await session.appDir();
  // No resources and no node on PATH: starting the web-interface server fails.
  const app = session.launch({ appDir, display, env: { PATH: '/nonexistent' } });
  assert.equal(await app.waitForExit(TIMEOUT_MS), 1, app.tail());
  const message = app.errLines.find((l) => l.startsWith('error while running the Zoravik window shell: the set-up hook failed: '));
  assert.ok(message, app.tail());
});
