// The real program under Xvfb with the example sidecars: its log line format, the hidden main
// window with its configured size, and a second launch that hands over (the first shows its
// window) and ends while the first keeps running.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { EXAMPLE_RESOURCES, Session, findWindow, waitFor, windowInfo } from './harness.mjs';

const STARTUP_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +INFO zoravik_desktop: Zoravik \(Plan A\) starting up$/;
// The set-up hook's last step: the page is sent to the web-interface server.
const SETUP_DONE_LINE = /INFO zoravik_desktop: Setting webview URL to http:\/\/127\.0\.0\.1:\d+$/;
const START_TIMEOUT_MS = 60000;

const session = new Session();
let display;
let appDir;
let first;

before(async () => {
  display = await session.display();
  appDir = await session.appDir({ resources: EXAMPLE_RESOURCES });
  // The example page never says "app-ready", so only code shows the window.
  first = session.launch({ appDir, display, env: { ZORAVIK_EXAMPLE_NO_READY: '1' } });
  await first.waitForLine(SETUP_DONE_LINE, START_TIMEOUT_MS);
});

after(() => session.close());

test('log lines carry timestamp, level, target and message without colour', () => {
  const line = first.lines.find((l) => STARTUP_LINE.test(l));
  assert.ok(line, first.tail());
  assert.ok(!line.includes('\x1b['), 'no escape sequences with NO_COLOR set');
});

test('the main window exists hidden with its 960 x 600 inner size', async () => {
  const id = await findWindow(display, { timeoutMs: START_TIMEOUT_MS });
  const info = await windowInfo(display, id);
  assert.equal(info.mapped, false, 'created hidden');
  assert.equal(info.width, 960);
  assert.equal(info.height, 600);
});

test('a second launch exits with code 0 and the first keeps running', async () => {
  const second = session.launch({ appDir, display, args: ['--ignored-argument'] });
  const code = await second.waitForExit(START_TIMEOUT_MS);
  assert.equal(code, 0, second.tail());
  assert.equal(second.lines.filter((l) => STARTUP_LINE.test(l)).length, 0, 'no set-up in the second');
  assert.ok(first.running(), first.tail());
  // The handover reaches the first instance, which shows its window.
  const id = await findWindow(display, { timeoutMs: START_TIMEOUT_MS });
  await waitFor(async () => (await windowInfo(display, id))?.mapped, START_TIMEOUT_MS, 'the window shown');
  assert.ok(first.running(), first.tail());
});
