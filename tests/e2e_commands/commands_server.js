'use strict';
// Stands in for the web interface in the page-command tests. Its page runs the calls listed in
// ZORAVIK_E2E_CALLS (a JSON array of [command, args]) through the bridge, one after another,
// reports each reply to ZORAVIK_EXAMPLE_EVENT_LOG as a JSON line, then says it is ready.
const fs = require('fs');
const http = require('http');

const port = Number(process.env.PORT || 3000);
const calls = JSON.parse(process.env.ZORAVIK_E2E_CALLS || '[]');
const eventLog = process.env.ZORAVIK_EXAMPLE_EVENT_LOG || '';
const MAX_BODY = 64 * 1024;

// Safe inside a <script> element: no "</" can end it early.
const callsLiteral = JSON.stringify(calls).replace(/</g, '\\u003c');

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Zoravik</title></head>
<body><p id="state">running</p>
<script>
(async function () {
  const ipc = window.__ZORAVIK_IPC__;
  const report = (record) => fetch('/api/report', {
    method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(record)});
  for (const [command, args] of ${callsLiteral}) {
    try {
      const value = await ipc.invoke(command, args);
      await report({kind: 'reply', command, ok: true, text: JSON.stringify(value)});
    } catch (e) {
      await report({kind: 'reply', command, ok: false, text: String(e)});
    }
  }
  await report({kind: 'done', href: location.href});
  document.getElementById('state').textContent = 'done';
  ipc.invoke('plugin:event|emit', {event: 'app-ready', payload: null});
})();
</script></body></html>
`;

// A page that moves the window on to another address before the calls run.
const moveOn = (address) => `<!doctype html><meta charset="utf-8"><title>Zoravik</title>
<script>location.replace(${JSON.stringify(address).replace(/</g, '\\u003c')});</script>`;

// With ZORAVIK_E2E_OTHER_HOST (another loopback address, e.g. 127.0.0.2) the page the program
// opens on 127.0.0.1 moves on to the same server on that host, so the calls come from another
// origin.
const otherHost = process.env.ZORAVIK_E2E_OTHER_HOST || '';
// With ZORAVIK_E2E_PAGE_ADDRESS (a path with a query and a fragment) the page moves on to that
// address of the same origin, and the calls come from there.
const pageAddress = process.env.ZORAVIK_E2E_PAGE_ADDRESS || '';

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/' && otherHost &&
      !(req.headers.host || '').startsWith(otherHost + ':')) {
    res.writeHead(200, {'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store'});
    res.end(moveOn(`http://${otherHost}:${port}/`));
    return;
  }
  if (req.method === 'GET' && req.url === '/' && pageAddress) {
    res.writeHead(200, {'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store'});
    res.end(moveOn(pageAddress));
    return;
  }
  if (req.method === 'GET' && (req.url === '/' || (pageAddress && req.url !== '/favicon.ico'))) {
    res.writeHead(200, {'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store'});
    res.end(PAGE);
    return;
  }
  if (req.method === 'POST' && req.url === '/api/report') {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= MAX_BODY) chunks.push(c);
    });
    req.on('end', () => {
      if (size <= MAX_BODY && eventLog) {
        const record = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        fs.appendFileSync(eventLog, JSON.stringify(record) + '\n');
      }
      res.writeHead(size <= MAX_BODY ? 204 : 413);
      res.end();
    });
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(port, '127.0.0.1');
if (otherHost) {
  const other = http.createServer(server.listeners('request')[0]);
  other.listen(port, otherHost);
}
