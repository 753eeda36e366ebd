// The tools service seen by Node's raw sockets, where the exact bytes on the wire matter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';

let server;
let port;

before(async () => {
  server = spawn(process.env.ZORAVIK_ECHO_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  port = Number(await new Promise((resolve) => lines.once('line', resolve)));
});

after(async () => {
  server.stdin.end();
  await new Promise((resolve) => server.once('exit', resolve));
});

// Sends raw bytes and collects everything until the server closes or `until` matches.
function raw(bytes, until) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (until && until(received)) {
        socket.destroy();
        resolve({ received, closed: false });
      }
    });
    socket.on('end', () => resolve({ received, closed: true }));
    socket.on('error', reject);
    socket.write(bytes);
  });
}

test('HTTP/1.0 without a host is answered and closed', async () => {
  const { received, closed } = await raw('GET /health HTTP/1.0\r\n\r\n');
  assert.equal(closed, true);
  assert.match(received, /^HTTP\/1\.0 200 OK\r\n/);
  assert.ok(received.endsWith('{"ok":true,"version":"0.0.3"}'));
});

test('a broken chunked body is a buffering failure', async () => {
  const { received } = await raw(
    'POST /api/v1/glob_scan HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\n' +
      'transfer-encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n',
  );
  assert.match(received, /^HTTP\/1\.1 400 Bad Request\r\n/);
  assert.match(received, /content-type: text\/plain; charset=utf-8\r\n/i);
  assert.match(received, /\r\n\r\nFailed to buffer the request body: .+$/);
});

test('a pipelined request after a JSON error is still served', async () => {
  const bad = 'POST /api/v1/read_file HTTP/1.1\r\nHost: localhost\r\n' +
    'content-type: application/json\r\ncontent-length: 1\r\n\r\n{';
  const good = 'GET /health HTTP/1.1\r\nHost: localhost\r\nconnection: close\r\n\r\n';
  const { received } = await raw(bad + good);
  assert.match(received, /^HTTP\/1\.1 400 Bad Request/);
  assert.match(received, /Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1/);
  assert.match(received, /HTTP\/1\.1 200 OK[\s\S]*\{"ok":true,"version":"0\.0\.3"\}$/);
});

test('garbage instead of a request line gets 400 and a close', async () => {
  const { received, closed } = await raw('NOT HTTP\r\n\r\n');
  assert.equal(closed, true);
  assert.match(received, /^HTTP\/1\.1 400 Bad Request\r\n/);
});

test('a client expecting 100-continue is told to go on only when the body is wanted', async () => {
  const body = '{"root":"r","pattern":"*"}';
  const head = (type) =>
    `POST /api/v1/glob_scan HTTP/1.1\r\nHost: localhost\r\ncontent-type: ${type}\r\n` +
    `content-length: ${body.length}\r\nexpect: 100-continue\r\nconnection: close\r\n\r\n`;

  const answer = await new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (received === 'HTTP/1.1 100 Continue\r\n\r\n') socket.write(body);
    });
    socket.on('end', () => resolve(received));
    socket.on('error', reject);
    socket.write(head('application/json'));
  });
  assert.match(answer, /^HTTP\/1\.1 100 Continue\r\n\r\nHTTP\/1\.1 200 OK\r\n/);
  assert.ok(answer.endsWith('{"limit":200,"ok":true,"pattern":"*"}'));

  const { received } = await raw(head('text/plain'), (text) => text.includes('`'));
  assert.match(received, /^HTTP\/1\.1 415 Unsupported Media Type\r\n/);
});
