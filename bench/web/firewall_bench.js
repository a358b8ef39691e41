// The filter screen with a large rule set (run on demand by scripts/bench-web
// firewall): 5,000 filter rules stored before the daemon starts. In the same
// browser run, the time to the first full render of the filter table and
// the tab's memory, against the same table of plain rows in a static file,
// one after the other in each alternating round (--rounds, else
// QUENZO_BENCH_ROUNDS, else 3); then whether a poll that changed nothing
// touched any row. Prints the medians and the median of the per-round
// ratios, with the load.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { arg, lab, median, ratioLine, medianRatio, rounds, startRouter, loadAverage, sleep } = require('./common.js');

if (process.argv.includes('--help')) {
  console.log('firewall_bench.js --daemon PATH [--rules 5000] [--rounds 3] [--work DIR]');
  process.exit(0);
}
const { ROOT, ADMIN_PASSWORD } = lab;
const RULES = Number(arg('rules', 5000));
const ROUNDS = rounds();
const WORK = path.resolve(arg('work', path.join(ROOT, 'build-bench-web', 'work-firewall')));

// Forward rules: no traffic of the test reaches them, so their counters stay.
function rules(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: 'filter-bench-' + i, order: i + 1, chain: 'forward', action: i % 3 ? 'accept' : 'drop',
    src_address: `10.${Math.floor(i / 256) % 256}.${i % 256}.0/24`, dst_address: '192.168.1.0/24', protocol: 'tcp',
    dst_port: String(1000 + (i % 5000)), comment: 'bench rule ' + i, disabled: false, log: false, packets: 0, bytes: 0,
  }));
}

// The reference: the same table in a static file, its rows written out as
// the screen draws them (cells, the action badge, the two counter texts, the
// five buttons), with the page's style sheets; no script.
function staticPage(list) {
  const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const td = (c, cls) => `<td${cls ? ` class="${cls}"` : ''}>${c}</td>`;
  const row = (r) => '<tr>' + [td(r.order), td('-'), td(esc(r.chain)), td(esc(r.src_address)), td(esc(r.dst_address)), td('TCP'), td('d:' + esc(r.dst_port)), td('-'),
    td(`<span class="q-pill">${esc(r.action)}</span>`), td('<span>0p</span> / <span>0 B</span>', 'font-mono text-xs whitespace-nowrap'), td(esc(r.comment), 'q-cut'),
    td(['▲', '▼', 'Disable', 'Edit', 'Delete'].map((b) => `<button type="button" class="q-btn q-btn-xs">${b}</button>`).join(''), 'q-act')].join('') + '</tr>';
  return '<!DOCTYPE html><html class="dark"><head><meta charset="utf-8"><title>plain</title><link rel="stylesheet" href="style.css"></head>' +
    '<body class="bg-slate-950 text-slate-200"><table class="q-table"><thead><tr>' +
    ['#', 'Flag', 'Chain', 'Src. Address', 'Dst. Address', 'Protocol', 'Ports', 'In / Out', 'Action', 'Packets / Bytes', 'Comment', 'Actions'].map((x) => '<th>' + x + '</th>').join('') +
    '</tr></thead><tbody>' + list.map(row).join('') + '</tbody></table></body></html>';
}

async function heap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  await cdp.detach();
  return { heapMB: m.JSHeapUsedSize / 1048576, nodes: m.Nodes };
}

(async () => {
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(WORK, { recursive: true });
  const list = rules(RULES);
  const file = path.join(WORK, 'plain-rules.html');
  fs.writeFileSync(file, staticPage(list));
  fs.copyFileSync(path.join(ROOT, 'src', 'web', 'static', 'style.css'), path.join(WORK, 'style.css'));
  const r = await startRouter('fbench', { before: (box) => box.writeFile('/etc/norvane-router/firewall/filter.json', JSON.stringify(list)) });
  try {
    console.log(`load average at start: ${loadAverage()}`);
    const stored = r.box.exec(['sh', '-c', `curl -s -H 'Authorization: Bearer ${r.adminToken}' http://127.0.0.1:8080/api/firewall/filter | ` +
      'python3 -c "import json, sys; print(len(json.load(sys.stdin)))"']).trim();
    console.log(`filter rules listed by the daemon: ${stored}`);
    const spa = [];
    const built = [];
    const plain = [];
    let spaMem = null;
    let plainMem = null;
    for (let round = 0; round < ROUNDS; round++) {
      console.log(`round ${round + 1} of ${ROUNDS} (load ${loadAverage()})`);
      // The screen: from the tab's navigation to every row laid out.
      const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
      await page.evaluate(() => { clearInterval(window._telemetryInterval); window._telemetryInterval = null; });
      const before = round === ROUNDS - 1 ? await heap(page) : null;
      const [ms, rowsAt] = await page.evaluate((n) => new Promise((resolve) => {
        const t0 = performance.now();
        navigate('firewall');
        const check = () => {
          const body = document.getElementById('filter-table-body');
          if (body && body.rows.length >= n) {
            const built = performance.now() - t0;
            void document.body.offsetHeight;
            requestAnimationFrame(() => resolve([performance.now() - t0, built]));
          } else {
            setTimeout(check, 5);
          }
        };
        check();
      }), RULES);
      spa.push(ms);
      built.push(rowsAt);
      if (round === ROUNDS - 1) {
        spaMem = await heap(page);
        spaMem.grewMB = spaMem.heapMB - before.heapMB;
        // A poll that changed nothing: no mutation under the table.
        const touched = await page.evaluate(async () => {
          let n = 0;
          const obs = new MutationObserver((m) => { n += m.length; });
          obs.observe(document.getElementById('filter-table-body'), { subtree: true, childList: true, attributes: true, characterData: true });
          await waitForPoll();
          await new Promise((res) => setTimeout(res, 200));
          obs.disconnect();
          return n;
        });
        console.log(`a poll that changed nothing: ${touched} mutations under the filter table (want 0)`);
      }
      await page.context().close();
      // The reference in the same browser.
      const context = await r.browser.newContext();
      const p2 = await context.newPage();
      const t0 = Date.now();
      await p2.goto('file://' + file, { waitUntil: 'load' });
      await p2.evaluate(() => new Promise((res) => { void document.body.offsetHeight; requestAnimationFrame(res); }));
      plain.push(Date.now() - t0);
      if (round === ROUNDS - 1) plainMem = await heap(p2);
      await context.close();
      await sleep(200);
    }
    console.log(`first full render of ${RULES} rules (medians of ${ROUNDS} rounds): filter screen ${median(spa).toFixed(0)} ms (rows in the table after ` +
      `${median(built).toFixed(0)} ms), plain static rows ${median(plain).toFixed(0)} ms`);
    console.log(`  ratio per round: ${ratioLine(spa, plain)} (aim <= 2: ${medianRatio(spa, plain) <= 2 ? 'met' : 'missed'})`);
    console.log(`tab memory after the render: filter screen ${spaMem.nodes} DOM nodes, ${spaMem.heapMB.toFixed(1)} MB JS heap ` +
      `(${spaMem.grewMB.toFixed(1)} MB of it added by opening the screen: the rules as data and their rows); plain page ${plainMem.nodes} nodes, ` +
      `${plainMem.heapMB.toFixed(1)} MB JS heap (no script); ratio of DOM nodes ${(spaMem.nodes / plainMem.nodes).toFixed(2)} (aim <= 2)`);
    console.log(`load average at the end: ${loadAverage()}`);
  } finally {
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
