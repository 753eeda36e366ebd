// A first start with web.zip: the start-up sequence, the environment the sidecars inherit, the
// window shown on "app-ready", the tools service, and the tray's quit with the ordered exit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {
  countColour, messages, pidAlive, portAccepts, screenPixels, setUp, sidecarDump, trayMenu,
  waitFor, waitShown,
} from './lib.mjs';

const BRAND = [0x3b, 0x5b, 0xdb];  // the example page's header colour

// The first expected entry that is missing from `lines` in this order, else null.
function firstMissing(lines, expected) {
  let i = 0;
  for (const line of lines) {
    const want = expected[i];
    if (i < expected.length && (typeof want === 'string' ? line === want : want.test(line))) i++;
  }
  return i === expected.length ? null : expected[i];
}

test('start-up, the page, the tools service and the tray quit', async (t) => {
  const ctx = await setUp(t, {webZip: true});
  const app = ctx.launch();
  await waitShown(ctx, app);

  const lines = messages(app).map((m) => m.message);
  const missing = firstMissing(lines, [
    'Zoravik (Plan A) starting up',
    `Config home: portable (${ctx.portable})`,
    'Close behavior initialized: tray',
    /^resource_dir = /,
    `exe_dir = ${ctx.appDir.dir}`,
    'using exe_dir/resources as real resource dir',
    `web_dir=${ctx.resources}/web exists=false`,
    `web_zip=${ctx.resources}/web.zip exists=true`,
    'resources/web 不存在，解压 web.zip 到 resources/web/ ...',
    'web.zip 解压完成',
    /^Next\.js port: \d+$/,
    /^AI sidecar port: \d+$/,
    `sidecar exe expected at ${ctx.resources}/node-sidecar/zoravik-ai`,
    /^Setting webview URL to http:\/\/127\.0\.0\.1:\d+$/,
    'app-ready received; showing main window',
  ]);
  assert.equal(missing, null, `missing or out of order: ${missing}\n${app.lines.join('\n')}`);

  // web.zip unpacked and deleted.
  assert.ok(fs.existsSync(path.join(ctx.resources, 'web', 'packages', 'web', 'server.js')));
  assert.ok(!fs.existsSync(path.join(ctx.resources, 'web.zip')));

  // What the sidecars inherited.
  const port = (prefix) => Number(lines.find((l) => l.startsWith(prefix)).slice(prefix.length));
  const nextPort = port('Next.js port: ');
  const aiPort = port('AI sidecar port: ');
  const web = sidecarDump(ctx, 'web');
  const ai = sidecarDump(ctx, 'ai');
  for (const dump of [web, ai]) {
    assert.equal(dump.env.ZORAVIK_PORTABLE_HOME, ctx.portable);
    assert.equal(dump.env.ZORAVIK_APPDATA_HOME, undefined);
    assert.equal(dump.env.ZORAVIK_DRAV_BIND, `127.0.0.1:${ctx.toolsPort}`);
    assert.equal(dump.env.ZORAVIK_AI_PORT, String(aiPort));
  }
  assert.equal(web.env.PORT, String(nextPort));
  assert.equal(web.env.ZORAVIK_DRAV_URL, `http://127.0.0.1:${ctx.toolsPort}`);
  assert.deepEqual(ai.argv, [String(aiPort)]);

  // The example page is on screen: its header colour fills a band of the window.
  await waitFor(async () => countColour(await screenPixels(ctx, 'shown'), BRAND) > 900 * 60, 15000,
                'the example page on screen');

  // The tools service answers at ZORAVIK_DRAV_BIND, also through the page's own server.
  const health = await fetch(`http://127.0.0.1:${ctx.toolsPort}/health`);
  assert.equal(await health.text(), '{"ok":true,"version":"0.0.3"}');
  fs.writeFileSync(path.join(ctx.appDir.dir, 'listed.txt'), 'x');
  const listed = await (await fetch(`http://127.0.0.1:${nextPort}/api/files`, {
    method: 'POST', body: JSON.stringify({root: ctx.appDir.dir, pattern: '*.txt'}),
  })).json();
  assert.deepEqual(listed, {data: ['listed.txt'], ok: true, truncated: false});

  // Tray quit: exit code 0; the tools service stopped and both sidecars gone.
  await trayMenu(ctx, 'quit');
  assert.equal(await app.waitForExit(30000), 0);
  assert.ok(messages(app).some((m) => m.target === 'zoravik_desktop::tray' &&
                                     m.message === 'User requested quit from tray'));
  for (const dump of [web, ai]) assert.ok(!pidAlive(dump.pid), `sidecar ${dump.pid} still running`);
  assert.equal(await portAccepts(ctx.toolsPort), false);
});
