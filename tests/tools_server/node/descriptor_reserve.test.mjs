// The real tools in a server whose descriptors idle connections from here try to use up: its
// walks and searches must answer the true matches or fail, never an empty success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import readline from 'node:readline';

const kLimit = 256;
const kIdleConnections = 300;

let server;
let port;
let root;

before(async () => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'zoravik-descriptors-')));
  mkdirSync(join(root, 'sub'));
  writeFileSync(join(root, 'a.txt'), 'needle one\n');
  writeFileSync(join(root, 'sub', 'b.txt'), 'needle two\n');
  server = spawn(process.env.ZORAVIK_REAL_TOOLS_SERVER, [String(kLimit)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: server.stdout });
  port = Number(await new Promise((resolve) => lines.once('line', resolve)));
});

after(async () => {
  server.stdin.end();
  await new Promise((resolve) => server.once('exit', resolve));
  rmSync(root, { recursive: true, force: true });
});

function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

// One request on an open connection; resolves with the status and the body.
function post(socket, path, record) {
  const body = JSON.stringify(record);
  return new Promise((resolve, reject) => {
    let received = Buffer.alloc(0);
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      const text = received.toString('utf8');
      const headEnd = text.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      const length = Number(/content-length: (\d+)/i.exec(text.slice(0, headEnd))[1]);
      const content = received.subarray(Buffer.byteLength(text.slice(0, headEnd + 4)));
      if (content.length < length) return;
      socket.off('data', onData);
      resolve({ status: Number(text.slice(9, 12)), body: JSON.parse(content.toString('utf8')) });
    };
    socket.on('data', onData);
    socket.once('error', reject);
    socket.write(
      `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n` +
        `content-length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    );
  });
}

test('idle connections beyond the descriptor limit never turn a walk into an empty success', async () => {
  const tool = await connect();
  // The server may close some of these at once; whatever it does, they stay open from here.
  const idle = [];
  for (let i = 0; i < kIdleConnections; i++) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    idle.push(socket);
    await new Promise((resolve) => {
      socket.once('connect', resolve);
      socket.once('error', resolve);
    });
  }
  // Let the server accept what it will: a request on an accepted idle connection is answered only
  // after everything before it in the listener's queue was accepted.
  const probe = idle[idle.length - 1];
  if (!probe.destroyed) {
    probe.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: close\r\n\r\n');
    // The cap only keeps a server that never accepts it from holding the test.
    await new Promise((resolve) => {
      probe.once('close', resolve);
      setTimeout(resolve, 10000).unref();
    });
  }

  const scanned = await post(tool, '/api/v1/glob_scan', { root, pattern: '**/*.txt' });
  assert.equal(scanned.status, 200);
  if (scanned.body.ok) {
    assert.deepEqual([...scanned.body.data].sort(), ['a.txt', 'sub/b.txt']);
  } else {
    assert.match(scanned.body.error, /\(os error \d+\)$/);
  }

  const searched = await post(tool, '/api/v1/ripgrep_search', { root, query: 'needle' });
  assert.equal(searched.status, 200);
  if (searched.body.ok) {
    assert.deepEqual(searched.body.data.map((hit) => hit.path).sort(), ['a.txt', 'sub/b.txt']);
  } else {
    assert.match(searched.body.error, /\(os error \d+\)$/);
  }

  tool.destroy();
  for (const socket of idle) socket.destroy();
});
