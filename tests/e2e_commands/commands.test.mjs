// The three page commands through the real program: the bridge's permission check, the
// dispatcher's replies and errors, the close-behaviour file and the log lines.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {EXAMPLE_RESOURCES, Session, waitFor} from '../e2e/harness.mjs';
import {freePort, messages, pageReports, serveJson} from '../e2e_app/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const INITIAL_STATUS =
    '{"checking":false,"available":false,"current":"0.0.3","latest":null,"url":null,"notes":null,"error":null}';

// Starts the program with the test page, which runs the calls; their replies in order.
async function runCalls(t, calls, env = {}) {
  const session = new Session();
  t.after(() => session.close());
  const display = await session.display({tray: true, notifications: true});
  const appDir = await session.appDir({resources: EXAMPLE_RESOURCES, portable: true});
  fs.copyFileSync(path.join(here, 'commands_server.js'),
                  path.join(appDir.dir, 'resources', 'web', 'packages', 'web', 'server.js'));
  const reportFile = path.join(appDir.dir, 'page-reports.jsonl');
  const app = session.launch({appDir, display, env: {
    ZORAVIK_DRAV_PORT: String(await freePort()),
    ZORAVIK_EXAMPLE_EVENT_LOG: reportFile,
    ZORAVIK_E2E_CALLS: JSON.stringify(calls),
    ...env,
  }});
  try {
    await waitFor(() => pageReports({eventLog: reportFile}).some((r) => r.kind === 'done'), 90000,
                  'the page to finish its calls');
  } catch (error) {
    throw new Error(`${error.message}\n${app.tail()}`);
  }
  const reports = pageReports({eventLog: reportFile});
  const replies = reports.filter((r) => r.kind === 'reply');
  const done = reports.find((r) => r.kind === 'done');
  return {app, replies, done, portable: path.join(appDir.dir, 'portable')};
}

test('page commands reply, refuse and persist as the page sees them', async (t) => {
  const manifest = await serveJson({version: '0.0.4', downloadUrl: 'https://example.invalid/z.exe',
                                    releaseNotes: '修复'});
  const calls = [
    ['get_update_status', {}],
    ['set_close_behavior', {behavior: 'Close'}],
    ['set_close_behavior', {}],
    ['set_close_behavior', {behavior: 5}],
    ['Set_close_behavior', {behavior: 'close'}],
    ['plugin:window|set_size', {}],
    ['plugin:window|hide', {}],
    ['plugin:shell|execute', {}],
    ['set_close_behavior', {behavior: 'close'}],
    ['check_update', {}],
  ];
  try {
    const {app, replies, portable} = await runCalls(t, calls, {ZORAVIK_UPDATE_URL: manifest.url});
    assert.deepEqual(replies.map((r) => r.command), calls.map(([c]) => c));
    const [status, invalid, missing, number, wrongCase, setSize, hide, execute, close, check] = replies;

    assert.equal(status.ok, true);
    assert.deepEqual(JSON.parse(status.text), JSON.parse(INITIAL_STATUS));
    assert.deepEqual({...invalid, text: JSON.parse(invalid.text)},
                     {kind: 'reply', command: 'set_close_behavior', ok: true, text: null});
    assert.deepEqual(missing, {kind: 'reply', command: 'set_close_behavior', ok: false, text:
      'invalid args `behavior` for command `set_close_behavior`: command set_close_behavior missing required key behavior'});
    assert.deepEqual(number, {kind: 'reply', command: 'set_close_behavior', ok: false, text:
      'invalid args `behavior` for command `set_close_behavior`: invalid type: integer `5`, expected a string'});
    assert.equal(wrongCase.text, 'Command Set_close_behavior not allowed by ACL');
    assert.equal(setSize.text, 'Command plugin:window|set_size not allowed by ACL');
    assert.equal(hide.text, 'Command plugin:window|hide not allowed by ACL');
    assert.equal(execute.text, 'Command plugin:shell|execute not allowed by ACL');
    assert.equal(close.ok, true);
    assert.equal(close.text, 'null');

    assert.equal(check.ok, true);
    const checked = JSON.parse(check.text);
    assert.equal(checked.available, true);
    assert.equal(checked.latest, '0.0.4');
    assert.equal(checked.url, 'https://example.invalid/z.exe');
    assert.equal(checked.notes, '修复');

    assert.equal(fs.readFileSync(path.join(portable, 'close_behavior.txt'), 'utf8'), 'close\n');
    const own = messages(app).filter((m) => m.target === 'zoravik_desktop');
    const said = (level, message) => own.some((m) => m.level === level && m.message === message);
    assert.ok(said('INFO', "set_close_behavior called with: 'Close'"));
    assert.ok(said('WARN', "set_close_behavior: invalid value 'Close', ignored"));
    assert.ok(said('INFO', "close behavior state updated to 'close'"));
    assert.ok(said('INFO', 'close behavior persisted to disk'));
    assert.ok(!own.some((m) => m.message.includes("updated to 'Close'")));
  } finally {
    await manifest.close();
  }
});

test('the update status reply keeps the declaration order of its keys', async (t) => {
  const {replies} = await runCalls(t, [['get_update_status', {}]]);
  assert.equal(replies[0].text, INITIAL_STATUS);
});

test('a page from another origin (another loopback host) is refused every command', async (t) => {
  const calls = [
    ['set_close_behavior', {behavior: 'close'}],
    ['get_update_status', {}],
    ['check_update', {}],
    ['plugin:event|listen', {event: 'app-ready', handler: 1}],
  ];
  const {replies, portable} = await runCalls(t, calls, {ZORAVIK_E2E_OTHER_HOST: '127.0.0.2'});
  assert.deepEqual(replies.map((r) => [r.ok, r.text]),
                   calls.map(([c]) => [false, `Command ${c} not allowed by ACL`]));
  assert.equal(fs.existsSync(path.join(portable, 'close_behavior.txt')), false);
});

test('a page of the allowed origin keeps its rights with brackets in its query and hash route',
     async (t) => {
  const address = '/files?filter[a]=1#/files[0]';
  const calls = [['get_update_status', {}], ['set_close_behavior', {behavior: 'close'}]];
  const {replies, portable, done} = await runCalls(t, calls, {ZORAVIK_E2E_PAGE_ADDRESS: address});
  assert.ok(done.href.endsWith(address), `the calls came from ${done.href}`);
  assert.match(done.href, /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.deepEqual(replies.map((r) => [r.command, r.ok]),
                   [['get_update_status', true], ['set_close_behavior', true]]);
  assert.deepEqual(JSON.parse(replies[0].text), JSON.parse(INITIAL_STATUS));
  assert.equal(fs.readFileSync(path.join(portable, 'close_behavior.txt'), 'utf8'), 'close\n');
});
