// Helpers for the whole-program tests, on top of the shared end-to-end harness: a test's own
// desktop and install folder, log messages, the tray, close requests, notifications, what the
// example page and sidecars report, and screenshots read as pixels.
import {execFile} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {promisify} from 'node:util';

import {
  EXAMPLE_RESOURCES, Session, clickWindow, findTrayIcon, screenshot, waitFor, windowInfo,
} from '../e2e/harness.mjs';

export {waitFor};
const run = promisify(execFile);

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({port, host: '127.0.0.1'});
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Running and not a zombie.
export function pidAlive(pid) {
  try {
    return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

async function tool(display, command, args) {
  try {
    const {stdout} = await run(command, args, {env: {...process.env, ...display.env}});
    return stdout.trim();
  } catch (error) {
    return (error.stdout ?? '').trim();
  }
}

// A test's desktop (tray host and notification daemon) and install folder (program, a copy of
// the example resources, portable/), torn down after the test.
export async function setUp(t, {webZip = false} = {}) {
  const session = new Session();
  t.after(() => session.close());
  const display = await session.display({tray: true, notifications: true});
  const appDir = await session.appDir({resources: EXAMPLE_RESOURCES, portable: true});
  const resources = path.join(appDir.dir, 'resources');
  if (webZip) {
    // The program unpacks web.zip only when web/ is missing.
    await run('zip', ['-qr', path.join(resources, 'web.zip'), '.'], {cwd: path.join(resources, 'web')});
    fs.rmSync(path.join(resources, 'web'), {recursive: true});
  }
  const envDir = path.join(appDir.dir, 'env');
  fs.mkdirSync(envDir);
  const ctx = {
    session, display, appDir, resources, envDir,
    portable: path.join(appDir.dir, 'portable'),
    eventLog: path.join(appDir.dir, 'page-events.jsonl'),
    toolsPort: await freePort(),
    launch(env = {}) {
      return session.launch({appDir, display, env: {
        ZORAVIK_DRAV_PORT: String(ctx.toolsPort),
        ZORAVIK_EXAMPLE_ENV_DIR: envDir,
        ZORAVIK_EXAMPLE_EVENT_LOG: ctx.eventLog,
        ...env,
      }});
    },
  };
  return ctx;
}

// Log lines as {level, target, message}.
export function messages(app) {
  return app.lines.map((line) => {
    const m = line.match(/^\S+\s+(\w+)\s+([\w:]+): (.*)$/);
    return m ? {level: m[1], target: m[2], message: m[3]} : {level: '', target: '', message: line};
  });
}

export function hasMessage(app, text) {
  return messages(app).some((m) => (typeof text === 'string' ? m.message === text : text.test(m.message)));
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
export function waitForMessage(app, text, timeoutMs = 60000) {
  return app.waitForLine(new RegExp(`: ${escape(text)}$`), timeoutMs);
}

// Windows titled "Zoravik" with their geometry: the main window, the tray icon (embedded in the
// tray host) and Qt's 1 x 1 helpers.
async function zoravikWindows(ctx) {
  const out = await tool(ctx.display, 'xdotool', ['search', '--name', '^Zoravik$']);
  const found = [];
  for (const id of out.split('\n').filter(Boolean)) {
    const info = await windowInfo(ctx.display, id);
    if (info) found.push({id, ...info});
  }
  return found;
}

export async function mainWindow(ctx) {
  return waitFor(async () => (await zoravikWindows(ctx)).find((w) => w.width >= 200)?.id, 60000,
                 'the main window');
}

// The main window once it is on screen: found by its mapping, since the toolkit may make and
// drop a first native window for it before the one it shows.
export async function shownMainWindow(ctx, timeoutMs = 60000) {
  return waitFor(async () => (await zoravikWindows(ctx)).find((w) => w.width >= 200 && w.mapped)?.id,
                 timeoutMs, 'the main window shown');
}

export async function isMapped(ctx, id) {
  const info = await windowInfo(ctx.display, id);
  return Boolean(info && info.mapped);
}

// Waits for the page's "app-ready" and the window on screen; its X window id.
export async function waitShown(ctx, app) {
  await waitForMessage(app, 'app-ready received; showing main window', 90000);
  return shownMainWindow(ctx, 15000);
}

export async function clickTrayIcon(ctx, button = 1) {
  await clickWindow(ctx.display, await findTrayIcon(ctx.display), button);
}

async function viewableWindows(ctx) {
  const out = await tool(ctx.display, 'xdotool', ['search', '--onlyvisible', '--name', '']);
  return out.split('\n').filter(Boolean);
}

// Opens the tray menu with a right click and picks an item with the keyboard.
const MENU_KEYS = {show: ['Down'], check_update: ['Down', 'Down'], quit: ['Up']};
export async function trayMenu(ctx, item) {
  const before = new Set(await viewableWindows(ctx));
  await clickTrayIcon(ctx, 3);
  await waitFor(async () => (await viewableWindows(ctx)).some((w) => !before.has(w)), 10000, 'the tray menu');
  await tool(ctx.display, 'xdotool', ['key', ...MENU_KEYS[item], 'Return']);
}

// close: a close request (WM_DELETE_WINDOW); maximize: a request to the window manager;
// focus: the top-level window holding the input focus.
export async function xwindow(ctx, ...args) {
  const bin = process.env.ZORAVIK_XWINDOW_TOOL;
  if (!bin) throw new Error('ZORAVIK_XWINDOW_TOOL is not set');
  return tool(ctx.display, bin, args);
}

export async function notifications(ctx) {
  const history = JSON.parse(await tool(ctx.display, 'dunstctl', ['history']) || '{}');
  return (history.data || []).flat().map((n) => ({summary: n.summary?.data, body: n.body?.data}));
}

// What the example page reported to its server (events, command replies).
export function pageReports(ctx) {
  if (!fs.existsSync(ctx.eventLog)) return [];
  return fs.readFileSync(ctx.eventLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The example sidecars' dumps of their pid, arguments and environment.
export function sidecarDump(ctx, which) {
  return JSON.parse(fs.readFileSync(path.join(ctx.envDir, `${which}.env.json`), 'utf8'));
}

// The screen as 8-bit RGB pixels (ImageMagick writes binary PPM for a .ppm name, 8 or 16 bits
// a sample).
export async function screenPixels(ctx, name) {
  const file = path.join(ctx.appDir.dir, `${name}.ppm`);
  await screenshot(ctx.display, file);
  const bytes = fs.readFileSync(file);
  const header = bytes.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  if (!header) throw new Error('unexpected screenshot format');
  const data = bytes.subarray(header[0].length);
  if (header[3] === '255') return {width: Number(header[1]), height: Number(header[2]), pixels: data};
  const pixels = Buffer.alloc(data.length / 2);
  for (let i = 0; i < pixels.length; i++) pixels[i] = data[2 * i];  // high byte of each sample
  return {width: Number(header[1]), height: Number(header[2]), pixels};
}

export function countColour(image, [r, g, b], tolerance = 6) {
  let n = 0;
  const p = image.pixels;
  for (let i = 0; i + 2 < p.length; i += 3) {
    if (Math.abs(p[i] - r) <= tolerance && Math.abs(p[i + 1] - g) <= tolerance && Math.abs(p[i + 2] - b) <= tolerance) n++;
  }
  return n;
}

// A loopback HTTP server answering one JSON document for every GET.
export async function serveJson(value) {
  const http = await import('node:http');
  const server = http.createServer((req, res) => {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify(value));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {url: `http://127.0.0.1:${server.address().port}/zoravik/release.json`,
          close: () => new Promise((r) => server.close(r))};
}
