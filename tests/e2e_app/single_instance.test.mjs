// Single instance under simultaneous launches: exactly one program keeps running, every other
// launch hands over to it and ends with exit code 0. The one that runs also clears what an
// interrupted save left in its configuration home.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {hasMessage, setUp, waitFor, waitShown} from './lib.mjs';

const LAUNCHES = 5;
const STARTING = 'Zoravik (Plan A) starting up';

test('five simultaneous launches leave one program and four exits with 0', async (t) => {
  const ctx = await setUp(t);
  const leftover = path.join(ctx.portable, '.window-state.json.0123456789abcdef.tmp');
  const foreign = path.join(ctx.portable, '.notes.txt.0123456789abcdef.tmp');
  fs.writeFileSync(leftover, '{\n  "hei');
  fs.writeFileSync(foreign, 'not ours');

  const apps = Array.from({length: LAUNCHES}, () => ctx.launch());
  const ended = () => apps.filter((app) => !app.running());
  const started = () => apps.filter((app) => hasMessage(app, STARTING));
  // Either all but one hand over, or more than one starts (the fault): stop waiting at either.
  await waitFor(() => ended().length >= LAUNCHES - 1 || started().length > 1, 90000,
                'the launches to settle');
  const tails = () => apps.map((app, i) => `launch ${i} (${app.exit ?? 'running'}):\n${app.tail()}`).join('\n');
  assert.equal(ended().length, LAUNCHES - 1, tails());
  for (const app of ended()) assert.equal(app.exit, 0, app.tail());

  const [running] = apps.filter((app) => app.running());
  await waitShown(ctx, running);
  assert.ok(running.running(), running.tail());
  assert.equal(started().length, 1, tails());
  assert.ok(!fs.existsSync(leftover), 'the leftover of an interrupted save is still there');
  assert.equal(fs.readFileSync(foreign, 'utf8'), 'not ours');
});
