// Calls GET /health `count` times, each on a new connection, one every 50 ms, and prints each
// call's time in milliseconds (from the connect to the last byte), one a line.
//
//   node probe.js <port> <count>
'use strict';
const http = require('http');

const [port, count] = process.argv.slice(2).map(Number);

function probe() {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    http.get({ host: '127.0.0.1', port, path: '/health', agent: false }, (response) => {
      response.resume();
      response.on('end', () => resolve(Number(process.hrtime.bigint() - start) / 1e6));
    }).on('error', reject);
  });
}

(async () => {
  for (let i = 0; i < count; i++) {
    console.log((await probe()).toFixed(1));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})().catch((error) => { console.error(error.message); process.exit(1); });
