// The web interface under a browser, daemon against nginx in the same lab
// sandbox and the same Chromium (run on demand by scripts/bench-web):
//  1. first load: navigation to a usable login form, time and bytes on the
//     wire (resource timing), nginx serving the same files with gzip_static;
//  2. ten signed-in tabs on the dashboard for a while: requests per second
//     per tab, and the daemon's CPU per tab against nginx answering the same
//     recorded API requests at the same times.
// Prints the ratios of this run.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function arg(name, dflt) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : dflt;
}
if (process.argv.includes('--help')) {
  console.log('web_bench.js --daemon PATH [--rounds 15] [--tabs 10] [--seconds 60] [--work DIR]');
  process.exit(0);
}
process.env.QUENZO_DAEMON_BINARY = path.resolve(arg('daemon', process.env.QUENZO_DAEMON_BINARY || 'build/src/daemon/norvane-router'));
const { Router, ROOT, ADMIN_PASSWORD } = require('../../tests/web/lab.js');

const ROUNDS = Number(arg('rounds', 15));
const TABS = Number(arg('tabs', 10));
const SECONDS = Number(arg('seconds', 60));
const WORK = path.resolve(arg('work', path.join(ROOT, 'build-bench-web', 'work')));
const NGINX_PORT = 8090;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN; };
const ticks = (pid) => { const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' '); return Number(f[11]) + Number(f[12]); };
const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })) || 100;

function nginxConf(root) {
  return `worker_processes 1;
pid ${WORK}/nginx.pid;
error_log ${WORK}/nginx-error.log warn;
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

async function firstLoad(r, base) {
  const context = await r.browser.newContext();
  const page = await context.newPage();
  const t0 = Date.now();
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForSelector('#login-submit-btn', { state: 'visible' });
  await page.waitForFunction(() => !document.getElementById('login-screen').classList.contains('hidden') &&
    getComputedStyle(document.getElementById('login-submit-btn')).backgroundColor !== 'rgba(0, 0, 0, 0)');
  const ms = Date.now() - t0;
  const bytes = await page.evaluate(() => performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
    .reduce((n, e) => n + (e.transferSize || 0), 0));
  await context.close();
  return { ms, bytes };
}

(async () => {
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(WORK, { recursive: true });
  const www = path.join(WORK, 'www');
  fs.cpSync(path.join(ROOT, 'src', 'web', 'static'), www, { recursive: true });
  for (const f of fs.readdirSync(www)) {
    if (/\.(html|js|css|svg)$/.test(f)) execFileSync('gzip', ['-k', '-9', '-n', path.join(www, f)]);
  }
  const r = await Router.start('bench');
  try {
    r.box.writeFile(`${WORK}/nginx.conf`, nginxConf(www));
    const nginx = require('node:child_process').spawn(path.join(ROOT, 'tests', 'lab', 'sandbox'),
      ['exec', r.box.name, '--', 'nginx', '-c', `${WORK}/nginx.conf`, '-g', 'daemon off;'], { stdio: 'ignore', detached: true });
    const deadline = Date.now() + 10000;
    while (!r.box.listening(NGINX_PORT)) {
      if (Date.now() > deadline) throw new Error('nginx did not start: ' + (fs.existsSync(`${WORK}/nginx-error.log`) ? fs.readFileSync(`${WORK}/nginx-error.log`, 'utf8') : ''));
      await new Promise((res) => setTimeout(res, 100));
    }
    const daemonBase = 'http://127.0.0.1:8080';
    const nginxBase = `http://127.0.0.1:${NGINX_PORT}`;

    // 1. First load, alternating, after one warm-up each.
    await firstLoad(r, daemonBase);
    await firstLoad(r, nginxBase);
    const d = [], n = [];
    for (let i = 0; i < ROUNDS; i++) {
      d.push(await firstLoad(r, daemonBase));
      n.push(await firstLoad(r, nginxBase));
    }
    const dm = median(d.map((x) => x.ms)), nm = median(n.map((x) => x.ms));
    const db = median(d.map((x) => x.bytes)), nb = median(n.map((x) => x.bytes));
    console.log(`first load (median of ${ROUNDS}): daemon ${dm} ms, ${db} bytes; nginx gzip_static ${nm} ms, ${nb} bytes`);
    console.log(`  ratio daemon/nginx: time ${(dm / nm).toFixed(2)} (aim <= 1.1), bytes ${(db / nb).toFixed(3)} (aim <= 1.0)`);

    // The daemon's own work with no page open (its periodic tasks), over
    // the same span: what of the dashboards' figure no browser causes.
    const daemonPid = r.daemon.proc.pid;
    const i0 = ticks(daemonPid);
    await new Promise((res) => setTimeout(res, SECONDS * 1000));
    const idleCpu = (ticks(daemonPid) - i0) / HZ;

    // 2. Ten signed-in dashboards.
    const pages = [];
    for (let i = 0; i < TABS; i++) pages.push(await r.page({ user: 'admin', password: ADMIN_PASSWORD }));
    const schedule = [];
    const t0 = Date.now();
    pages.forEach((p, tab) => p.on('request', (q) => {
      const u = new URL(q.url());
      if (Date.now() - t0 < SECONDS * 1000 && u.pathname.startsWith('/api/') && !u.pathname.endsWith('/traffic/stream')) {
        schedule.push({ tab, at_ms: Date.now() - t0, path: u.pathname + u.search });
      }
    }));
    const c0 = ticks(daemonPid);
    await new Promise((res) => setTimeout(res, SECONDS * 1000));
    const daemonCpu = (ticks(daemonPid) - c0) / HZ;
    const counts = pages.map((p) => p.requests.filter((q) => q.time >= t0 && q.time - t0 < SECONDS * 1000 && q.url.includes('/api/')).length);
    for (const p of pages) await p.context().close();

    // The same API answers as files for nginx (one body per path).
    for (const p of new Set(schedule.map((s) => s.path.split('?')[0]))) {
      const res = r.api.call('GET', p, undefined, r.adminToken);
      const file = path.join(www, p + '.json');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, res.status === 200 ? res.text : '{}');
    }
    fs.writeFileSync(`${WORK}/schedule.json`, JSON.stringify(schedule));
    // This run's nginx alone: its master (pid file) and that master's
    // workers. The lab has no PID namespace, so a search by name would also
    // count, and trip over, nginx processes of other runs on the machine.
    const master = Number(fs.readFileSync(`${WORK}/nginx.pid`, 'utf8').trim());
    const workers = fs.readFileSync(`/proc/${master}/task/${master}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    const nginxPids = [master, ...workers];
    const sum = () => nginxPids.reduce((a, pid) => a + ticks(pid), 0);
    const n0 = sum();
    const out = r.box.exec(['node', path.join(__dirname, 'replay.js'), String(NGINX_PORT), `${WORK}/schedule.json`], { timeout: (SECONDS + 60) * 1000 });
    const nginxCpu = (sum() - n0) / HZ;
    const perTabRate = median(counts) / SECONDS;
    console.log(`${TABS} dashboards for ${SECONDS} s: median ${perTabRate.toFixed(2)} API requests/s per tab (plus one event stream each); replay ${out.trim()}`);
    console.log(`  CPU per tab: daemon ${(daemonCpu / TABS / SECONDS * 100).toFixed(3)}% of a core (requests and streams), ` +
      `nginx ${(nginxCpu / TABS / SECONDS * 100).toFixed(3)}% (the same requests at the same times, no stream)`);
    console.log(`  ratio daemon/nginx CPU: ${(daemonCpu / Math.max(nginxCpu, 1 / HZ)).toFixed(2)} (aim <= 3; nginx CPU below one tick counts as one)`);
    console.log(`  daemon with no page open over the same ${SECONDS} s: ${(idleCpu / SECONDS * 100).toFixed(3)}% of a core ` +
      `(${(idleCpu / Math.max(daemonCpu, 1 / HZ) * 100).toFixed(0)}% of the dashboards' daemon CPU)`);
    try { process.kill(-nginx.pid, 'SIGTERM'); } catch (e) { /* gone */ }
  } finally {
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
