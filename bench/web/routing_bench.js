// The routing screens under a browser with a full-sized table (run on demand
// by scripts/bench-web routing): 1,000 kernel routes in the router's sandbox
// and 100 routes learnt over BGP from a BIRD peer. For each routing tab
// (routes, BGP) one dashboard tab and that routing tab stay open for a
// while: requests per tab and the daemon's CPU, against nginx answering the
// same recorded requests at the same times; both routing tabs in each of
// the alternating rounds (--rounds, else QUENZO_BENCH_ROUNDS, else 3).
// Prints each round's figures and the medians of the per-round ratios, with
// the load.
'use strict';

const path = require('node:path');
const { arg, lab, median, ratioLine, rounds, startRouter, prepareWork, startNginx, stopNginx, tabsAgainstNginx, idleCpu, loadAverage, sleep } = require('./common.js');

if (process.argv.includes('--help')) {
  console.log('routing_bench.js --daemon PATH [--rounds 3] [--seconds 60] [--kernel-routes 1000] [--bgp-routes 100] [--work DIR]');
  process.exit(0);
}
const { ROOT, ADMIN_PASSWORD } = lab;
const ROUNDS = rounds();
const SECONDS = Number(arg('seconds', 60));
const KERNEL = Number(arg('kernel-routes', 1000));
const BGP = Number(arg('bgp-routes', 100));
const WORK = path.resolve(arg('work', path.join(ROOT, 'build-bench-web', 'work-routing')));

// The i-th /24 under a base: BASE.(second + i / 256).(i % 256).0/24.
const net24 = (first, second, i) => `${first}.${second + Math.floor(i / 256)}.${i % 256}.0/24`;

function peerBird(n) {
  const routes = Array.from({ length: n }, (_, i) => `    route ${net24(172, 16, i)} blackhole;`).join('\n');
  return `log stderr all;
router id 192.0.2.2;
protocol device { scan time 10; }
protocol static nets {
    ipv4;
${routes}
}
protocol bgp r {
    local 192.0.2.2 as 65002;
    neighbor 192.0.2.1 as 65001;
    connect delay time 1;
    connect retry time 1;
    ipv4 { import none; export where proto = "nets"; };
}
`;
}

(async () => {
  const www = prepareWork(WORK);
  const r = await startRouter('rbench', { peer: true });
  try {
    console.log(`load average at start: ${loadAverage()}`);
    // 1,000 kernel routes through the peer.
    const batch = Array.from({ length: KERNEL }, (_, i) => `route add ${net24(10, 100, i)} via 192.0.2.2`).join('\n') + '\n';
    r.box.writeFile('/run/routes.batch', batch);
    r.box.exec(['ip', '-batch', '/run/routes.batch']);
    // 100 BGP routes from the peer.
    r.peer.writeFile('/etc/bird/bird.conf', peerBird(BGP));
    r.peer.exec(['systemctl', 'start', 'bird']);
    const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
    call('POST', '/api/routing/bgp/instance', { enabled: true, as: 65001, router_id: '192.0.2.1', keepalive_time: 60, hold_time: 180 });
    call('POST', '/api/routing/bgp/peers', { id: '', name: 'bench', enabled: true, disabled: false, remote_address: '192.0.2.2', remote_as: 65002,
      instance: 'bgp-instance-1', connect: true, listen: true, local_role: 'ebgp', hold_time: 30, keepalive_time: 10 });
    const deadline = Date.now() + 60000;
    for (;;) {
      const n = (call('GET', '/api/routing/bgp/routes').data || []).length;
      if (n >= BGP) break;
      if (Date.now() > deadline) throw new Error(`only ${n} BGP routes after 60 s`);
      await sleep(500);
    }
    const listed = (call('GET', '/api/routes').data || []).length;
    console.log(`routes listed by the daemon: ${listed} (${KERNEL} added to the kernel), BGP routes: ${BGP}`);
    const nginx = await startNginx(r, WORK, www);
    const idle = await idleCpu(r, SECONDS);
    console.log(`daemon with no page open over ${SECONDS} s: ${(idle / SECONDS * 100).toFixed(3)}% of a core`);
    const daemonCpu = { routes: [], bgp: [] }, nginxCpu = { routes: [], bgp: [] };
    for (let round = 1; round <= ROUNDS; round++) {
      console.log(`round ${round} of ${ROUNDS} (load ${loadAverage()})`);
      // The two tabs' order swaps round by round.
      for (const tab of round % 2 ? ['routes', 'bgp'] : ['bgp', 'routes']) {
        const pages = [await r.page({ user: 'admin', password: ADMIN_PASSWORD }), await r.page({ user: 'admin', password: ADMIN_PASSWORD, hash: tab })];
        const m = await tabsAgainstNginx(r, pages, SECONDS, WORK, www);
        for (const p of pages) await p.context().close();
        daemonCpu[tab].push(m.daemonCpu);
        nginxCpu[tab].push(m.nginxCpu);
        console.log(`  dashboard tab + ${tab} tab for ${SECONDS} s: API requests dashboard ${m.counts[0]} (${(m.counts[0] / SECONDS).toFixed(2)}/s), ` +
          `${tab} ${m.counts[1]} (${(m.counts[1] / SECONDS).toFixed(2)}/s); replay ${m.replay}`);
        console.log(`    CPU: daemon ${(m.daemonCpu / SECONDS * 100).toFixed(3)}% of a core for both tabs (${((m.daemonCpu - idle) / SECONDS * 100).toFixed(3)}% above idle), ` +
          `nginx ${(m.nginxCpu / SECONDS * 100).toFixed(3)}% for the same requests`);
      }
    }
    for (const tab of ['routes', 'bgp']) {
      const above = daemonCpu[tab].map((c) => c - idle);
      console.log(`${tab} tab, medians of ${ROUNDS} rounds: daemon ${(median(daemonCpu[tab]) / SECONDS * 100).toFixed(3)}% of a core, ` +
        `nginx ${(median(nginxCpu[tab]) / SECONDS * 100).toFixed(3)}%`);
      console.log(`  ratio daemon/nginx CPU per round: ${ratioLine(daemonCpu[tab], nginxCpu[tab])}; above idle: ${ratioLine(above, nginxCpu[tab])} (aim <= 3)`);
    }
    console.log(`load average at the end: ${loadAverage()}`);
    stopNginx(nginx);
  } finally {
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
