// Keeps `count` glob_scan calls running at once against the tools service, each connection posting
// its next walk as soon as the last one is answered, until SIGTERM. Prints "walking" once every
// connection has sent its first call.
//
//   node walks.js <port> <count> <root> <pattern>
'use strict';
const http = require('http');

const [port, count, root, pattern] = process.argv.slice(2);
const body = JSON.stringify({ root, pattern });
const agent = new http.Agent({ keepAlive: true, maxSockets: Number(count) });
let stopping = false;
let sent = 0;
let failures = 0;

function walk() {
  return new Promise((resolve) => {
    const request = http.request(
      {
        host: '127.0.0.1', port: Number(port), path: '/api/v1/glob_scan', method: 'POST', agent,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
      },
      (response) => {
        if (response.statusCode !== 200) failures++;
        response.resume();
        response.on('end', resolve);
      });
    request.on('error', () => { failures++; resolve(); });
    request.end(body);
  });
}

async function keep_walking() {
  if (++sent === Number(count)) console.log('walking');
  while (!stopping) await walk();
}

process.on('SIGTERM', () => {
  stopping = true;
  if (failures > 0) console.error(`${failures} walks failed`);
  process.exit(0);
});
for (let i = 0; i < Number(count); i++) keep_walking();
