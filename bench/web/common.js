// What the web benchmarks share: arguments, the run's settings (as
// scripts/bench-lib.sh settles them: the CPUs of what is measured, the
// rounds), medians and the median of per-round ratios, CPU time of a
// process, nginx in the router's sandbox serving the page's files
// (gzip_static) and recorded API answers, and the measure of signed-in tabs
// against nginx answering the same recorded requests at the same times.
// scripts/bench-web runs node itself on the load generators' CPUs
// (QUENZO_BENCH_CLIENT_CPUS), so the browser and the replay run there; the
// daemon and nginx start on QUENZO_BENCH_SERVER_CPUS.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

function arg(name, dflt) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : dflt;
}

// The daemon under test, before the lab module reads it.
process.env.QUENZO_DAEMON_BINARY = path.resolve(arg('daemon', process.env.QUENZO_DAEMON_BINARY || 'build/src/daemon/norvane-router'));
const lab = require('../../tests/web/lab.js');

const NGINX_PORT = 8090;

// The CPUs of what is measured ("N" or "N-M"; scripts/bench-lib.sh checked
// it), or none when the benchmark runs without the script.
const SERVER_CPUS = process.env.QUENZO_BENCH_SERVER_CPUS || '';
// Runs argv on the measured side's CPUs.
const onServerCpus = (argv) => (SERVER_CPUS ? ['taskset', '-c', SERVER_CPUS, ...argv] : argv);

// Alternating rounds: --rounds, else QUENZO_BENCH_ROUNDS, else 3; never
// fewer than 3.
function rounds() {
  const n = Number(arg('rounds', process.env.QUENZO_BENCH_ROUNDS || 3));
  if (!Number.isInteger(n) || n < 3) {
    console.error(`rounds ${arg('rounds', process.env.QUENZO_BENCH_ROUNDS)}: 3 or more (medians of alternating rounds)`);
    process.exit(2);
  }
  return n;
}
const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })) || 100;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN; };
// CPU time of a process in seconds: the sum over its threads of the
// scheduler's sum_exec_runtime (milliseconds with fractions), which unlike
// the 10 ms clock ticks of stat also measures a light load; stat's ticks
// where the kernel offers no such figure.
function cpuSeconds(pid) {
  try {
    let ms = 0;
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      const m = /se\.sum_exec_runtime\s*:\s*([\d.]+)/.exec(fs.readFileSync(`/proc/${pid}/task/${t}/sched`, 'utf8'));
      if (!m) throw new Error('no sum_exec_runtime');
      ms += Number(m[1]);
    }
    return ms / 1000;
  } catch (e) {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / HZ;
  }
}
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
// Round i's ratio ours[i] / ref[i], where both were measured; then their
// median, and the line that shows them. Each side's median would pair
// figures of different rounds.
const roundRatios = (ours, ref) => ours.map((o, i) => (ref[i] > 0 && Number.isFinite(o) ? o / ref[i] : NaN)).filter(Number.isFinite);
const medianRatio = (ours, ref) => median(roundRatios(ours, ref));
function ratioLine(ours, ref) {
  const r = roundRatios(ours, ref);
  return r.length ? `${r.map((x) => x.toFixed(2)).join(' ')}, median ${median(r).toFixed(2)}` : 'no round measured both';
}

function nginxConf(work, root) {
  return `worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 120;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:${NGINX_PORT};
    root ${root};
    gzip_static on;
    add_header Cache-Control "no-cache, no-store, must-revalidate";
    add_header Pragma "no-cache";
    add_header Expires "0";
    location /api/ { default_type application/json; try_files $uri.json =404; }
  }
}
`;
}

// A fresh work folder with the page's files and their gzip twins.
function prepareWork(work) {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const www = path.join(work, 'www');
  fs.cpSync(path.join(lab.ROOT, 'src', 'web', 'static'), www, { recursive: true });
  for (const f of fs.readdirSync(www)) {
    if (/\.(html|js|css|svg)$/.test(f)) execFileSync('gzip', ['-k', '-9', '-n', path.join(www, f)]);
  }
  return www;
}

// nginx in the router's sandbox; returns its process handle.
async function startNginx(r, work, www) {
  r.box.writeFile(`${work}/nginx.conf`, nginxConf(work, www));
  const nginx = spawn(path.join(lab.ROOT, 'tests', 'lab', 'sandbox'), ['exec', r.box.name, '--', ...onServerCpus(['nginx', '-c', `${work}/nginx.conf`, '-g', 'daemon off;'])],
    { stdio: 'ignore', detached: true });
  const deadline = Date.now() + 10000;
  while (!r.box.listening(NGINX_PORT)) {
    if (Date.now() > deadline) throw new Error('nginx did not start: ' + (fs.existsSync(`${work}/nginx-error.log`) ? fs.readFileSync(`${work}/nginx-error.log`, 'utf8') : ''));
    await sleep(100);
  }
  return nginx;
}

function stopNginx(nginx) { try { process.kill(-nginx.pid, 'SIGTERM'); } catch (e) { /* gone */ } }

// This run's nginx alone: its master (pid file) and that master's workers.
// The lab has no PID namespace, so a search by name would also count nginx
// processes of other runs on the machine.
function nginxPids(work) {
  const master = Number(fs.readFileSync(`${work}/nginx.pid`, 'utf8').trim());
  const workers = fs.readFileSync(`/proc/${master}/task/${master}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  return [master, ...workers];
}

// Keeps the given pages open for `seconds`, recording their API requests
// (the event stream aside) and the daemon's CPU; then replays the same
// requests at the same times against nginx serving the answers the daemon
// gave for each path. Returns requests per tab, both CPU figures (seconds)
// and the replay's own line.
async function tabsAgainstNginx(r, pages, seconds, work, www) {
  const schedule = [];
  const t0 = Date.now();
  pages.forEach((p, tab) => p.on('request', (q) => {
    const u = new URL(q.url());
    if (Date.now() - t0 < seconds * 1000 && u.pathname.startsWith('/api/') && !u.pathname.endsWith('/traffic/stream')) {
      schedule.push({ tab, at_ms: Date.now() - t0, path: u.pathname + u.search });
    }
  }));
  const daemonPid = r.daemon.proc.pid;
  const c0 = cpuSeconds(daemonPid);
  await sleep(seconds * 1000);
  const daemonCpu = cpuSeconds(daemonPid) - c0;
  const counts = pages.map((_, tab) => schedule.filter((s) => s.tab === tab).length);
  for (const p of new Set(schedule.map((s) => s.path.split('?')[0]))) {
    const res = r.api.call('GET', p, undefined, r.adminToken);
    const file = path.join(www, p + '.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, res.status === 200 ? res.text : '{}');
  }
  fs.writeFileSync(`${work}/schedule.json`, JSON.stringify(schedule));
  const pids = nginxPids(work);
  const sum = () => pids.reduce((a, pid) => a + cpuSeconds(pid), 0);
  const n0 = sum();
  const replay = r.box.exec(['node', path.join(__dirname, 'replay.js'), String(NGINX_PORT), `${work}/schedule.json`], { timeout: (seconds + 60) * 1000 });
  const nginxCpu = sum() - n0;
  return { counts, daemonCpu, nginxCpu, replay: replay.trim() };
}

// The daemon's own work over `seconds` with no page open.
async function idleCpu(r, seconds) {
  const pid = r.daemon.proc.pid;
  const i0 = cpuSeconds(pid);
  await sleep(seconds * 1000);
  return cpuSeconds(pid) - i0;
}

function loadAverage() { return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '); }

// The router of a benchmark: its daemon on the measured side's CPUs.
const startRouter = (hint, opts = {}) => lab.Router.start(hint, { ...opts, cpus: SERVER_CPUS || undefined });

module.exports = { arg, lab, median, medianRatio, ratioLine, rounds, onServerCpus, startRouter, cpuSeconds, sleep, HZ, NGINX_PORT,
  prepareWork, startNginx, stopNginx, tabsAgainstNginx, idleCpu, loadAverage };
