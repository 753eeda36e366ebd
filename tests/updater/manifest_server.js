// A small raw HTTP/1.1 server for the update-check tests. It writes its port to the file named by
// its first argument, answers one request per connection and closes it; with a key and a
// certificate file as second and third arguments it speaks TLS. Raw sockets let a test
// send any status line (an empty reason phrase too), hold a connection open, or cut a body short.
'use strict';
const net = require('net');
const tls = require('tls');
const fs = require('fs');
const zlib = require('zlib');

const portFile = process.argv[2];
let sequence = 4;
let connections = 0;
const gates = [];  // sockets waiting in /gate until /release
let pendingRelease = null;  // a /release that came before its /gate request

function respond(socket, status, reason, headers, body) {
  const bytes = Buffer.from(body, 'utf8');
  let head = `HTTP/1.1 ${status} ${reason}\r\n`;
  for (const [name, value] of Object.entries(headers)) head += `${name}: ${value}\r\n`;
  head += `Content-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`;
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), bytes]));
}

function chunk(bytes) {
  return Buffer.concat([Buffer.from(`${bytes.length.toString(16)}\r\n`), bytes, Buffer.from('\r\n')]);
}

const coders = {
  gzip: () => zlib.createGzip(),
  deflate: () => zlib.createDeflate(),
  br: () => zlib.createBrotliCompress(),
  identity: () => new (require('stream').PassThrough)(),
  chunked: () => new (require('stream').PassThrough)(),
};

function sendCoded(socket, coding, body, zerosMib) {
  const codings = coding === 'chunked' ? 'chunked' : `${coding}, chunked`;
  socket.write(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n` +
               `Transfer-Encoding: ${codings}\r\nConnection: close\r\n\r\n`);
  const coder = coders[coding]();
  socket.on('close', () => coder.destroy());
  coder.on('error', () => {});
  coder.on('data', (bytes) => socket.write(chunk(bytes)));
  coder.on('end', () => socket.end('0\r\n\r\n'));
  if (zerosMib === 0) {
    coder.end(Buffer.from(body, 'utf8'));
    return;
  }
  // Zeros fed with back-pressure, so the server holds little of them at a time.
  const zeros = Buffer.alloc(1024 * 1024);
  let left = zerosMib;
  const feed = () => {
    while (left > 0 && !coder.destroyed) {
      left--;
      if (!coder.write(zeros)) return coder.once('drain', feed);
    }
    if (!coder.destroyed) coder.end();
  };
  feed();
}

function manifest(fields) {
  return JSON.stringify(fields);
}

function handle(socket, head) {
  const lines = head.split('\r\n');
  const requestLine = lines[0];
  const target = requestLine.split(' ')[1] || '/';
  const url = new URL(target, 'http://placeholder');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  const q = (name, fallback) => (url.searchParams.has(name) ? url.searchParams.get(name) : fallback);

  if (url.pathname === '/respond') {
    const type = q('type', 'application/json');
    respond(socket, Number(q('status', '200')), q('reason', 'OK'), {'Content-Type': type},
            q('body', ''));
  } else if (url.pathname === '/echo') {
    const notes = JSON.stringify({line: requestLine, headers});
    respond(socket, 200, 'OK', {}, manifest({version: '0.0.4', releaseNotes: notes}));
  } else if (url.pathname === '/sequence') {
    respond(socket, 200, 'OK', {}, manifest({version: `0.0.${sequence++}`}));
  } else if (url.pathname === '/hang') {
    // Holds the connection open without a byte of answer; with answer_after (ms), answers a
    // newer manifest that late.
    if (url.searchParams.has('answer_after')) {
      setTimeout(() => respond(socket, 200, 'OK', {}, manifest({version: '0.0.4'})),
                 Number(q('answer_after')));
    }
  } else if (url.pathname === '/partial') {
    // A body cut short and held open; with rest_after (ms), the rest comes that late.
    const rest = '"0.0.4"}';
    socket.write(`HTTP/1.1 200 OK\r\nContent-Length: ${11 + rest.length}\r\n\r\n{"version":`);
    if (url.searchParams.has('rest_after')) {
      setTimeout(() => socket.end(rest), Number(q('rest_after')));
    }
  } else if (url.pathname === '/large') {
    // A newer manifest of exactly `bytes` bytes, its release notes filling the rest.
    const open = Buffer.from('{"version":"0.0.4","releaseNotes":"');
    const close = Buffer.from('"}');
    const notes = Buffer.alloc(Math.max(0, Number(q('bytes', '0')) - open.length - close.length), 'x');
    const body = Buffer.concat([open, notes, close]);
    socket.end(Buffer.concat([
      Buffer.from(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`),
      body,
    ]));
  } else if (url.pathname === '/coded') {
    // The body (or zeros_mib MiB of zeros) in the transfer coding `coding` ("identity" sends it
    // as it is), then chunked, whether or not the request asked for any coding; "chunked" alone
    // sends it only chunked.
    sendCoded(socket, q('coding', 'gzip'), q('body', ''), Number(q('zeros_mib', '0')));
  } else if (url.pathname.startsWith('/loop/')) {
    const n = Number(url.pathname.slice('/loop/'.length)) + 1;
    respond(socket, 302, 'Found', {Location: `/loop/${n}`}, '');
  } else if (url.pathname === '/redirect') {
    respond(socket, Number(q('status', '302')), 'Found', {Location: q('to', '/')}, '');
  } else if (url.pathname === '/gate') {
    if (pendingRelease !== null) {
      respond(socket, 200, 'OK', {}, pendingRelease);
      pendingRelease = null;
    } else {
      gates.push(socket);
    }
  } else if (url.pathname === '/connections') {
    respond(socket, 200, 'OK', {}, String(connections));
  } else if (url.pathname === '/release') {
    const body = q('body', '');
    if (gates.length === 0) pendingRelease = body;
    for (const waiting of gates.splice(0)) respond(waiting, 200, 'OK', {}, body);
    respond(socket, 200, 'OK', {}, '');
  } else {
    respond(socket, 404, 'Not Found', {}, '');
  }
}

function onConnection(socket) {
  connections++;
  let buffered = '';
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    if (buffered === null) return;
    buffered += chunk.toString('latin1');
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = buffered.slice(0, end);
    buffered = null;
    handle(socket, head);
  });
}

const server = process.argv[3]
    ? tls.createServer({key: fs.readFileSync(process.argv[3]), cert: fs.readFileSync(process.argv[4])},
                       onConnection)
    : net.createServer(onConnection);

server.listen(0, '127.0.0.1', () => {
  const tmp = portFile + '.tmp';
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, portFile);
});
