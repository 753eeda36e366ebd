// The real program under Xvfb: its log line format, the hidden main window with its configured
// size, and a second launch that hands over and ends while the first keeps running.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { Session, findWindow, waitFor, windowInfo } from './harness.mjs';

const STARTUP_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +INFO zoravik_desktop: Zoravik \(Plan A\) starting up$/;
const START_TIMEOUT_MS = 60000;

const session = new Session();
let display;
let appDir;
let first;

before(async () => {
  display = await session.display();
  appDir = await session.appDir();
  first = session.launch({ appDir, display });
  await first.waitForLine(STARTUP_LINE, START_TIMEOUT_MS);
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
  // The handover reaches the first instance, which still answers with its window.
  const id = await findWindow(display, { timeoutMs: START_TIMEOUT_MS });
  await waitFor(async () => (await windowInfo(display, id))?.width === 960, START_TIMEOUT_MS, 'the window');
  assert.ok(first.running(), first.tail());
});
