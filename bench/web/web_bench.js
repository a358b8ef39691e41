// The web interface under a browser, daemon against nginx in the same lab
// sandbox and the same Chromium (run on demand by scripts/bench-web):
//  1. first load: navigation to a usable login form, time and bytes on the
//     wire (resource timing), nginx serving the same files with gzip_static;
//  2. ten signed-in tabs on the dashboard for a while: requests per second
//     per tab, and the daemon's CPU per tab against nginx answering the same
//     recorded API requests at the same times.
// Prints the ratios of this run.
'use strict';

const { arg, lab, median, prepareWork, startNginx, stopNginx, tabsAgainstNginx, idleCpu, loadAverage, NGINX_PORT, HZ } = require('./common.js');

if (process.argv.includes('--help')) {
  console.log('web_bench.js --daemon PATH [--rounds 15] [--tabs 10] [--seconds 60] [--work DIR]');
  process.exit(0);
}
const { Router, ROOT, ADMIN_PASSWORD } = lab;
const path = require('node:path');

const ROUNDS = Number(arg('rounds', 15));
const TABS = Number(arg('tabs', 10));
const SECONDS = Number(arg('seconds', 60));
const WORK = path.resolve(arg('work', path.join(ROOT, 'build-bench-web', 'work')));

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
  const www = prepareWork(WORK);
  const r = await Router.start('bench');
  try {
    const nginx = await startNginx(r, WORK, www);
    const daemonBase = 'http://127.0.0.1:8080';
    const nginxBase = `http://127.0.0.1:${NGINX_PORT}`;
    console.log(`load average at start: ${loadAverage()}`);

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
    const idle = await idleCpu(r, SECONDS);

    // 2. Ten signed-in dashboards.
    const pages = [];
    for (let i = 0; i < TABS; i++) pages.push(await r.page({ user: 'admin', password: ADMIN_PASSWORD }));
    const m = await tabsAgainstNginx(r, pages, SECONDS, WORK, www);
    for (const p of pages) await p.context().close();
    const perTabRate = median(m.counts) / SECONDS;
    console.log(`${TABS} dashboards for ${SECONDS} s: median ${perTabRate.toFixed(2)} API requests/s per tab (plus one event stream each); replay ${m.replay}`);
    console.log(`  CPU per tab: daemon ${(m.daemonCpu / TABS / SECONDS * 100).toFixed(3)}% of a core (requests and streams), ` +
      `nginx ${(m.nginxCpu / TABS / SECONDS * 100).toFixed(3)}% (the same requests at the same times, no stream)`);
    console.log(`  ratio daemon/nginx CPU: ${(m.daemonCpu / Math.max(m.nginxCpu, 1e-6)).toFixed(2)} (aim <= 3)`);
    console.log(`  daemon with no page open over the same ${SECONDS} s: ${(idle / SECONDS * 100).toFixed(3)}% of a core ` +
      `(${(idle / Math.max(m.daemonCpu, 1e-6) * 100).toFixed(0)}% of the dashboards' daemon CPU)`);
    stopNginx(nginx);
  } finally {
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
