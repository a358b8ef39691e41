// Replays recorded requests against a server at their recorded times, one
// keep-alive connection pool per tab. Runs inside the lab sandbox.
//   node replay.js PORT SCHEDULE.json   (SCHEDULE: [{tab, at_ms, path}, ...])
'use strict';
const http = require('node:http');
const fs = require('node:fs');

const port = Number(process.argv[2]);
const schedule = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const agents = new Map();
let done = 0;
let failed = 0;
const start = Date.now();

function send(item) {
  if (!agents.has(item.tab)) agents.set(item.tab, new http.Agent({ keepAlive: true, maxSockets: 6 }));
  const req = http.get({ host: '127.0.0.1', port, path: item.path, agent: agents.get(item.tab),
    headers: { Authorization: 'Bearer replay', 'Accept-Encoding': 'gzip, deflate, br' } }, (res) => {
    if (res.statusCode !== 200) failed++;
    res.resume();
    res.on('end', () => { done++; if (done === schedule.length) finish(); });
  });
  req.on('error', () => { failed++; done++; if (done === schedule.length) finish(); });
}

function finish() {
  for (const a of agents.values()) a.destroy();
  process.stdout.write(JSON.stringify({ sent: schedule.length, failed, ms: Date.now() - start }) + '\n');
}

for (const item of schedule) setTimeout(() => send(item), item.at_ms);
if (!schedule.length) finish();
