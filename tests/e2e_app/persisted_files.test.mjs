// A FIFO or an endless device under the names of the two persisted files never holds the start:
// the program comes up with the defaults and answers as usual.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {hasMessage, portAccepts, setUp, trayMenu, waitShown} from './lib.mjs';

// True when something holds the FIFO open for reading: only then can a writer open it without
// waiting.
function fifoHasReader(fifo) {
  try {
    fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    return true;
  } catch (error) {
    if (error.code === 'ENXIO') return false;
    throw error;
  }
}

// The window-state FIFO sits behind a link: the first resize replaces the name, and the check
// must still reach the FIFO, not the new file.
const cases = [
  {fifo: 'close_behavior.txt', linked: false, device: 'window-state.json'},
  {fifo: 'window-state.json', linked: true, device: 'close_behavior.txt'},
];

for (const {fifo, linked, device} of cases) {
  const shape = linked ? 'a link to a FIFO' : 'a FIFO';
  test(`${fifo} as ${shape} and ${device} as a link to /dev/zero: the start goes on`, async (t) => {
    const ctx = await setUp(t);
    fs.mkdirSync(ctx.portable, {recursive: true});
    const name = path.join(ctx.portable, fifo);
    const fifoPath = linked ? path.join(ctx.appDir.dir, `${fifo}.fifo`) : name;
    execFileSync('mkfifo', [fifoPath]);  // Node has no mkfifo of its own
    if (linked) fs.symlinkSync(fifoPath, name);
    fs.symlinkSync('/dev/zero', path.join(ctx.portable, device));

    const app = ctx.launch();
    await waitShown(ctx, app);
    assert.ok(hasMessage(app, 'Close behavior initialized: tray'), app.lines.join('\n'));
    assert.ok(!hasMessage(app, /^Restored window size/));
    assert.ok(await portAccepts(ctx.toolsPort));
    assert.equal(fifoHasReader(fifoPath), false, 'the program holds the FIFO open');

    await trayMenu(ctx, 'quit');
    assert.equal(await app.waitForExit(30000), 0);
  });
}
