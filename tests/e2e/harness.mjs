// End-to-end harness: the real program under a virtual X display. Plain Node, no npm packages.
//
//   import { Session } from './harness.mjs';
//
//   const session = new Session();              // one per test file (or per test)
//   after(() => session.close());               // kills everything it started, even on failure
//
//   const display = await session.display({ tray: true, notifications: true });
//     // Xvfb on a free display (-displayfd) and a private D-Bus session bus; optionally `trayer`
//     // as the tray host and `dunst` on that bus as the notification daemon.
//     // display.name (":N"), display.env (DISPLAY and DBUS_SESSION_BUS_ADDRESS)
//   const appDir = await session.appDir({ resources: 'examples/resources', portable: true });
//     // a fresh temporary folder with a copy of the program (ZORAVIK_BIN) plus optional
//     // resources/ (copied from the given folder) and portable/ folders; also a private HOME,
//     // TMPDIR, XDG_RUNTIME_DIR and XDG_STATE_HOME, and no inherited XDG_CONFIG_HOME,
//     // XDG_DATA_HOME or XDG_CACHE_HOME, so that runs never share state (single-instance lock
//     // and socket, configuration home, web engine profile).
//   const app = session.launch({ appDir, display, env: { DRAV_LOG: 'debug' } });
//     // NO_COLOR=1 always; QTWEBENGINE_DISABLE_SANDBOX=1 when running as root;
//     // ZORAVIK_UPDATE_URL points at a closed loopback port unless env gives another.
//   EXAMPLE_RESOURCES                           // examples/resources of the source tree
//   await app.waitForLine(/INFO zoravik_desktop: Zoravik \(Plan A\) starting up$/, 30000);
//   app.lines / app.errLines                    // stdout / stderr lines so far
//   const code = await app.waitForExit(10000);  // exit code (or signal name)
//   const id = await findWindow(display, { timeoutMs: 30000 });  // by name "Zoravik", mapped or not
//   const info = await windowInfo(display, id); // { x, y, width, height, mapped }
//   await screenshot(display, '/tmp/shot.png'); // ImageMagick `import -window root`
//   const icon = await findTrayIcon(display);   // the tray icon (needs { tray: true })
//   await clickWindow(display, icon, 1);        // xdotool click at its centre (3: right button)
//   await waitFor(async () => cond(), 10000);   // polls a condition; no fixed sleeps
//
// ZORAVIK_BIN names the program (CTest passes it). Every wait takes a timeout and fails with a
// message that shows what was seen.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const DEFAULT_TIMEOUT_MS = 30000;
// Port 9 (discard) is closed here: a check fails at once without leaving the machine.
export const UNREACHABLE_UPDATE_URL = 'http://127.0.0.1:9/zoravik/release.json';
// The bundled example sidecars (a web-interface server and an AI service in plain Node).
export const EXAMPLE_RESOURCES = path.join(
  process.env.ZORAVIK_SOURCE_DIR ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..'),
  'examples',
  'resources',
);
const POLL_MS = 100;
// Stderr and stdout lines kept for failure messages.
const TAIL_LINES = 40;

export function programPath() {
  const bin = process.env.ZORAVIK_BIN;
  if (!bin) throw new Error('ZORAVIK_BIN is not set (the path of the built zoravik program)');
  return bin;
}

export async function waitFor(condition, timeoutMs = DEFAULT_TIMEOUT_MS, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

function lineCollector(stream, sink, onLine) {
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      sink.push(line);
      onLine(line);
    }
  });
  stream.on('end', () => {
    if (partial) {
      sink.push(partial);
      onLine(partial);
    }
  });
}

// A started child in its own process group, so that killing it takes its helpers too.
class Child {
  constructor(command, args, options = {}) {
    this.command = command;
    this.lines = [];
    this.errLines = [];
    this.waiters = new Set();
    this.exit = null;
    this.proc = spawn(command, args, {
      env: options.env ?? process.env,
      cwd: options.cwd,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe', ...(options.extraStdio ?? [])],
    });
    const notify = () => {
      for (const waiter of this.waiters) waiter();
    };
    lineCollector(this.proc.stdout, this.lines, notify);
    lineCollector(this.proc.stderr, this.errLines, notify);
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exit = code ?? signal;
        notify();
        resolve(this.exit);
      });
      this.proc.on('error', (error) => {
        this.exit = `spawn error: ${error.message}`;
        notify();
        resolve(this.exit);
      });
    });
  }

  get pid() {
    return this.proc.pid;
  }

  running() {
    return this.exit === null;
  }

  tail() {
    return `stdout:\n${this.lines.slice(-TAIL_LINES).join('\n')}\nstderr:\n${this.errLines
      .slice(-TAIL_LINES)
      .join('\n')}`;
  }

  // Resolves with the first stdout line matching regex (earlier lines count too).
  waitForLine(regex, timeoutMs = DEFAULT_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.find((line) => regex.test(line));
        if (found !== undefined) {
          finish();
          resolve(found);
        } else if (this.exit !== null) {
          finish();
          reject(new Error(`${this.command} exited (${this.exit}) before a line matched ${regex}\n${this.tail()}`));
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`no line matched ${regex} within ${timeoutMs} ms\n${this.tail()}`));
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  async waitForExit(timeoutMs = DEFAULT_TIMEOUT_MS) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${this.command} still running after ${timeoutMs} ms\n${this.tail()}`)),
        timeoutMs,
      );
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // SIGKILL to the whole process group; waits until the child is gone.
  async kill() {
    if (this.exit !== null || !this.proc.pid) return;
    try {
      process.kill(-this.proc.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await this.exited;
  }
}

function killGroupNow(pid) {
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

function killPidNow(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

export class Session {
  constructor() {
    this.children = [];
    this.pids = []; // daemons that forked away from us (dbus-daemon --fork)
    this.dirs = [];
    // Last line of defence: a test process that dies must not leave X servers behind.
    this.onExit = () => {
      for (const child of this.children) if (child.running()) killGroupNow(child.pid);
      for (const pid of this.pids) killPidNow(pid);
    };
    process.on('exit', this.onExit);
  }

  track(child) {
    this.children.push(child);
    return child;
  }

  // Xvfb on a free display; optionally a tray host and a notification daemon on a private bus.
  async display({ tray = false, notifications = false, width = 1280, height = 800 } = {}) {
    const xvfb = this.track(
      new Child('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
        extraStdio: ['pipe'],
      }),
    );
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const fd = xvfb.proc.stdio[3];
      const timer = setTimeout(() => reject(new Error(`Xvfb gave no display number\n${xvfb.tail()}`)), DEFAULT_TIMEOUT_MS);
      fd.setEncoding('utf8');
      fd.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.exited.then((code) => reject(new Error(`Xvfb exited (${code})\n${xvfb.tail()}`)));
    });
    const display = { name: `:${number}`, env: { DISPLAY: `:${number}` }, xvfb };

    // Always a private session bus: without one the program's toolkit would autolaunch a bus
    // that outlives the test.
    const { stdout } = await execFileP('dbus-daemon', ['--session', '--fork', '--nopidfile', '--print-address=1', '--print-pid=1']);
    const [address, pid] = stdout.trim().split('\n');
    this.pids.push(Number(pid));
    display.env.DBUS_SESSION_BUS_ADDRESS = address.trim();
    if (notifications) {
      display.dunst = this.track(new Child('dunst', [], { env: { ...process.env, ...display.env } }));
      await waitFor(() => busHasName(display.env, 'org.freedesktop.Notifications'), DEFAULT_TIMEOUT_MS, 'dunst on the session bus');
    }
    if (tray) {
      display.trayer = this.track(
        new Child('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24', '--SetDockType', 'true'], {
          env: { ...process.env, ...display.env },
        }),
      );
      await waitFor(() => trayHostPresent(display), DEFAULT_TIMEOUT_MS, 'the tray host');
    }
    return display;
  }

  // A fresh folder with the program and private per-user folders.
  async appDir({ resources, portable = false, program = programPath() } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zoravik-e2e-'));
    this.dirs.push(dir);
    const exe = path.join(dir, path.basename(program));
    // A copy, not a link: the program finds its folders from its own resolved path.
    fs.copyFileSync(program, exe);
    fs.chmodSync(exe, 0o755);
    if (resources) fs.cpSync(resources, path.join(dir, 'resources'), { recursive: true });
    if (portable) fs.mkdirSync(path.join(dir, 'portable'));
    const home = path.join(dir, 'home');
    const tmp = path.join(dir, 'tmp');
    const runtime = path.join(dir, 'runtime');
    const state = path.join(dir, 'state');
    for (const d of [home, tmp]) fs.mkdirSync(d, { recursive: true });
    for (const d of [runtime, state]) fs.mkdirSync(d, { mode: 0o700 });
    return { dir, exe, home, tmp, runtime, state };
  }

  // Starts the program; the returned Child collects its output.
  launch({ appDir, display, env = {}, args = [] }) {
    const base = { ...process.env };
    for (const key of ['ZORAVIK_PORTABLE_HOME', 'ZORAVIK_APPDATA_HOME', 'DRAV_LOG', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) {
      delete base[key];
    }
    const fullEnv = {
      ...base,
      ...display.env,
      HOME: appDir.home,
      TMPDIR: appDir.tmp,
      XDG_RUNTIME_DIR: appDir.runtime,
      // The single-instance lock lives here: a run that shared it would hand over to another.
      XDG_STATE_HOME: appDir.state,
      NO_COLOR: '1',
      // Only loopback may ever be contacted: the update check goes to a closed local port.
      ZORAVIK_UPDATE_URL: UNREACHABLE_UPDATE_URL,
      ...(process.getuid && process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      ...env,
    };
    return this.track(new Child(appDir.exe, args, { env: fullEnv, cwd: appDir.dir }));
  }

  async close() {
    process.removeListener('exit', this.onExit);
    // The program first, then the helpers, the display last.
    for (const child of [...this.children].reverse()) await child.kill();
    for (const pid of this.pids) killPidNow(pid);
    for (const dir of this.dirs) fs.rmSync(dir, { recursive: true, force: true });
    this.children = [];
    this.pids = [];
    this.dirs = [];
  }
}

async function run(command, args, env) {
  try {
    const { stdout } = await execFileP(command, args, { env: { ...process.env, ...env } });
    return stdout;
  } catch (error) {
    return error.stdout ?? '';
  }
}

async function busHasName(env, name) {
  const out = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], env);
  return out.includes(`"${name}"`);
}

async function trayHostPresent(display) {
  const out = await run('xdotool', ['search', '--classname', 'trayer'], display.env);
  return out.trim().length > 0;
}

// The program's top-level window by its title; found whether it is mapped or not. Qt's
// 1 x 1 helper windows carry the title too and are skipped.
export async function findWindow(display, { name = 'Zoravik', timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  return waitFor(
    async () => {
      const out = await run('xdotool', ['search', '--name', `^${name}$`], display.env);
      for (const id of out.split('\n').filter(Boolean)) {
        const info = await windowInfo(display, id);
        if (info && (info.width > 1 || info.height > 1)) return id;
      }
      return null;
    },
    timeoutMs,
    `a window named ${name}`,
  );
}

// Geometry and map state from xwininfo; null when the window is gone.
export async function windowInfo(display, id) {
  const out = await run('xwininfo', ['-id', String(id)], display.env);
  if (!out) return null;
  const field = (label) => {
    const match = out.match(new RegExp(`${label}:\\s+(-?\\d+)`));
    return match ? Number(match[1]) : NaN;
  };
  const state = out.match(/Map State:\s+(\w+)/);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    mapped: state ? state[1] === 'IsViewable' : false,
  };
}

// The program's tray icon: the small mapped window of its class that the tray host embeds.
const TRAY_ICON_MAX_SIDE = 64;
export async function findTrayIcon(display, { windowClass = 'app.zoravik.desktop', timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  return waitFor(
    async () => {
      const out = await run('xdotool', ['search', '--class', `^${windowClass.replace(/\./g, '\\.')}$`], display.env);
      for (const id of out.split('\n').filter(Boolean)) {
        const info = await windowInfo(display, id);
        if (info?.mapped && info.width > 1 && info.width <= TRAY_ICON_MAX_SIDE && info.height <= TRAY_ICON_MAX_SIDE) {
          return id;
        }
      }
      return null;
    },
    timeoutMs,
    'the tray icon',
  );
}

// Clicks the centre of a window: button 1 left, 3 right.
export async function clickWindow(display, id, button = 1) {
  const info = await windowInfo(display, id);
  if (!info) throw new Error(`window ${id} is gone`);
  const x = info.x + Math.floor(info.width / 2);
  const y = info.y + Math.floor(info.height / 2);
  await execFileP('xdotool', ['mousemove', String(x), String(y), 'click', String(button)], {
    env: { ...process.env, ...display.env },
  });
}

export async function screenshot(display, file) {
  await execFileP('import', ['-window', 'root', file], { env: { ...process.env, ...display.env } });
  return file;
}
