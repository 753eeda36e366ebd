// The X server going while the toolkit and the web engine talk to it (GL set-up of the new web
// view, the first frames of the page): the program ends with its own code 1 and its own message,
// never with a signal, and never through the exit() that Xlib or the toolkit call on the thread
// that met the broken connection (exit handlers under running threads can crash).
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pidAlive, setUp, sidecarDump, waitFor, waitForMessage} from './lib.mjs';

// How long a sidecar may outlive the program at most.
const SIDECARS_GONE_MS = 2000;

const moments = [
  // The main window and its web view exist; the web engine sets up GL meanwhile.
  ['the web engine starts', 'Zoravik (Plan A) starting up'],
  // The page is loaded and the window being shown: the web engine draws.
  ['the page is drawn', 'app-ready received; showing main window'],
];

// The sidecars that had started (each writes its dump first thing).
function startedSidecars(ctx) {
  const pids = [];
  for (const which of ['web', 'ai']) {
    try {
      pids.push(sidecarDump(ctx, which).pid);
    } catch {
      // not started, or killed before its dump was whole
    }
  }
  return pids;
}

// The process's exit may be seen before the last of its output is read.
function outputEnded(app) {
  return Promise.all([app.proc.stdout, app.proc.stderr].map(
    (stream) => (stream.destroyed ? null : new Promise((resolve) => stream.once('close', resolve)))));
}

// The toolkit's own reports silenced too: its exit path must not depend on them.
const loggings = [['', {}], [' (toolkit messages off)', {QT_LOGGING_RULES: '*=false'}]];

const cases = moments.flatMap((moment) => loggings.map((logging) => [...moment, ...logging]));

for (const [moment, message, logging, env] of cases) {
  test(`losing the display as ${moment} ends the program with code 1${logging}`, async (t) => {
    const ctx = await setUp(t);
    const app = ctx.launch(env);
    await waitForMessage(app, message, 90000);
    await ctx.display.xvfb.kill();
    assert.equal(await app.waitForExit(30000), 1, app.tail());
    const sidecars = startedSidecars(ctx);
    await waitFor(() => sidecars.every((pid) => !pidAlive(pid)), SIDECARS_GONE_MS,
                  `no sidecar left of ${sidecars}`);
    await outputEnded(app);
    const output = [...app.lines, ...app.errLines].join('\n');
    assert.match(output, /the connection to the display was lost/, app.tail());
    // Xlib's and the toolkit's own reports come right before their exit().
    assert.doesNotMatch(output, /XIO: {2}fatal IO error|The X11 connection broke/, app.tail());
  });
}
