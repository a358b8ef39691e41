// The web interface under a browser, daemon against nginx in the same lab
// sandbox and the same Chromium (run on demand by scripts/bench-web), in
// alternating rounds (--rounds, else QUENZO_BENCH_ROUNDS, else 3); each round:
//  1. first load: --loads pairs of navigations to a usable login form, the
//     daemon and nginx (serving the same files with gzip_static) one after
//     the other: time and bytes on the wire (resource timing);
//  2. ten signed-in tabs on the dashboard for a while: requests per second
//     per tab, and the daemon's CPU per tab against nginx answering the same
//     recorded API requests at the same times.
// Prints each round's figures, the medians and the medians of the per-round
// (per-pair) ratios, with the load.
'use strict';

const { arg, lab, median, medianRatio, ratioLine, rounds, startRouter, prepareWork, startNginx, stopNginx, tabsAgainstNginx, idleCpu, loadAverage, NGINX_PORT } = require('./common.js');

if (process.argv.includes('--help')) {
  console.log('web_bench.js --daemon PATH [--rounds 3] [--loads 5] [--tabs 10] [--seconds 60] [--work DIR]');
  process.exit(0);
}
const { ROOT, ADMIN_PASSWORD } = lab;
const path = require('node:path');

const ROUNDS = rounds();
const LOADS = Number(arg('loads', 5));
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
  const r = await startRouter('bench');
  try {
    const nginx = await startNginx(r, WORK, www);
    const daemonBase = 'http://127.0.0.1:8080';
    const nginxBase = `http://127.0.0.1:${NGINX_PORT}`;
    console.log(`load average at start: ${loadAverage()}`);
    // One warm-up load each.
    await firstLoad(r, daemonBase);
    await firstLoad(r, nginxBase);

    // The daemon's own work with no page open (its periodic tasks), over
    // the same span as a round's dashboards: what of their figure no
    // browser causes.
    const idle = await idleCpu(r, SECONDS);

    const d = [], n = [], daemonCpu = [], nginxCpu = [], perTab = [];
    for (let round = 1; round <= ROUNDS; round++) {
      console.log(`round ${round} of ${ROUNDS} (load ${loadAverage()})`);
      // 1. First loads, the two sides one after the other.
      for (let i = 0; i < LOADS; i++) {
        d.push(await firstLoad(r, daemonBase));
        n.push(await firstLoad(r, nginxBase));
      }
      // 2. Ten signed-in dashboards.
      const pages = [];
      for (let i = 0; i < TABS; i++) pages.push(await r.page({ user: 'admin', password: ADMIN_PASSWORD }));
      const m = await tabsAgainstNginx(r, pages, SECONDS, WORK, www);
      for (const p of pages) await p.context().close();
      daemonCpu.push(m.daemonCpu);
      nginxCpu.push(m.nginxCpu);
      perTab.push(median(m.counts) / SECONDS);
      console.log(`  first loads: daemon ${d.slice(-LOADS).map((x) => x.ms).join(' ')} ms, nginx ${n.slice(-LOADS).map((x) => x.ms).join(' ')} ms`);
      console.log(`  ${TABS} dashboards for ${SECONDS} s: median ${perTab.at(-1).toFixed(2)} API requests/s per tab (plus one event stream each); ` +
        `CPU per tab daemon ${(m.daemonCpu / TABS / SECONDS * 100).toFixed(3)}%, nginx ${(m.nginxCpu / TABS / SECONDS * 100).toFixed(3)}% of a core; replay ${m.replay}`);
    }
    const ms = (xs) => xs.map((x) => x.ms), bytes = (xs) => xs.map((x) => x.bytes);
    console.log(`first load (medians of ${d.length} pairs): daemon ${median(ms(d))} ms, ${median(bytes(d))} bytes; ` +
      `nginx gzip_static ${median(ms(n))} ms, ${median(bytes(n))} bytes`);
    console.log(`  ratio daemon/nginx, median of the per-pair ratios: time ${medianRatio(ms(d), ms(n)).toFixed(2)} (aim <= 1.1), ` +
      `bytes ${medianRatio(bytes(d), bytes(n)).toFixed(3)} (aim <= 1.0)`);
    console.log(`${TABS} dashboards, medians of ${ROUNDS} rounds of ${SECONDS} s: ${median(perTab).toFixed(2)} API requests/s per tab; CPU per tab: ` +
      `daemon ${(median(daemonCpu) / TABS / SECONDS * 100).toFixed(3)}% of a core (requests and streams), ` +
      `nginx ${(median(nginxCpu) / TABS / SECONDS * 100).toFixed(3)}% (the same requests at the same times, no stream)`);
    console.log(`  ratio daemon/nginx CPU per round: ${ratioLine(daemonCpu, nginxCpu)} (aim <= 3)`);
    console.log(`  daemon with no page open over ${SECONDS} s: ${(idle / SECONDS * 100).toFixed(3)}% of a core ` +
      `(${(idle / Math.max(median(daemonCpu), 1e-6) * 100).toFixed(0)}% of the dashboards' median daemon CPU)`);
    console.log(`load average at the end: ${loadAverage()}`);
    stopNginx(nginx);
  } finally {
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
