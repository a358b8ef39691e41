// The tools screens following live runs (run on demand by scripts/bench-web
// tools): a continuous ping on the tools screen and a bandwidth test on its
// screen, each read from the router's event stream for --seconds, against
// the same programs run alone in the same run (the ping started by hand in
// the router's sandbox, the bandwidth test started through the API with no
// reader), one after the other in each alternating round (--rounds, else
// QUENZO_BENCH_ROUNDS, else 3). Counts the daemon's CPU plus its ping's
// (the ping alone runs on the measured side's CPUs, as the daemon's does);
// samples both tabs' JS heap and DOM nodes during the screen run to show
// whether they stay flat. The peer sandbox runs a second daemon as the test
// server. Prints each round's ratio and their median, with the load.
'use strict';

const fs = require('node:fs');
const { arg, lab, cpuSeconds, loadAverage, medianRatio, ratioLine, rounds, onServerCpus, startRouter, sleep } = require('./common.js');

if (process.argv.includes('--help')) {
  console.log('tools_bench.js --daemon PATH [--seconds 60] [--limit 50000000] [--rounds 3] [--work DIR]');
  process.exit(0);
}
const { Daemon, descendants, stopChild, waitFor, ADMIN_PASSWORD } = lab;
const SECONDS = Number(arg('seconds', 60));
const LIMIT = Number(arg('limit', 50e6));
const ROUNDS = rounds();
const PEER = '192.0.2.2';
const TEST = { target: PEER, port: 2000, direction: 'both', protocol: 'udp', bandwidth_limit: LIMIT, packet_size: 1472, streams: 1, duration: 0 };

async function heap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  await cdp.detach();
  return { heapMB: m.JSHeapUsedSize / 1048576, nodes: m.Nodes };
}

// CPU seconds of the given processes now (one that ended counts as 0, so
// the programs are read before they are stopped).
const cpuOf = (pids) => pids.reduce((a, pid) => { try { return a + cpuSeconds(pid); } catch (e) { return a; } }, 0);

(async () => {
  const r = await startRouter('tbench', { peer: true });
  const peerDaemon = new Daemon(r.peer);
  try {
    await peerDaemon.start();
    await waitFor('the peer\'s test server', () => r.peer.listening(2000));
    const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
    const daemonPid = r.daemon.proc.pid;
    console.log(`load average at start: ${loadAverage()}`);
    const screens = [];
    const alone = [];
    for (let round = 0; round < ROUNDS; round++) {
      console.log(`round ${round + 1} of ${ROUNDS} (load ${loadAverage()})`);
      // The screens: a ping on one tab, the bandwidth test on another.
      const tools = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
      const bw = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
      await tools.evaluate(() => navigate('tools'));
      await tools.fill('#ping-target', PEER);
      await tools.selectOption('#ping-count', '0');
      await tools.click('#ping-btn');
      await waitFor('the daemon\'s ping', () => descendants(daemonPid, 'ping').length === 1);
      await bw.evaluate(() => navigate('bwtest'));
      await bw.fill('#bwtest-target', PEER);
      await bw.selectOption('#bwtest-limit', String(LIMIT));
      await bw.selectOption('#bwtest-duration', '0');
      await bw.click('#bwtest-start-btn');
      await waitFor('samples on the screen', async () => (await bw.$$eval('#bwtest-log-tbody tr', (x) => x.length)) >= 2);
      // The router ends every event stream after its one-minute write
      // time-out: a ping it ended is started again from the screen, as a
      // user would (the bandwidth screen takes up its feed by itself). Each
      // ping's CPU is read while it lives.
      const pingCpu = new Map();
      let restarts = 0;
      const watchPings = async () => {
        for (const pid of descendants(daemonPid, 'ping')) pingCpu.set(pid, cpuOf([pid]));
        if ((await tools.textContent('#ping-btn')).trim() === 'Start Ping') { restarts += 1; await tools.click('#ping-btn'); }
      };
      const pingTotal = () => [...pingCpu.values()].reduce((x, y) => x + y, 0);
      await watchPings();
      const mem = [];
      const c0 = cpuSeconds(daemonPid) + pingTotal();
      const t0 = Date.now();
      for (let part = 1; part <= 3; part++) {
        while (Date.now() < t0 + (SECONDS * 1000 * part) / 3) {
          await watchPings();
          await sleep(Math.min(1000, Math.max(0, t0 + (SECONDS * 1000 * part) / 3 - Date.now())));
        }
        if (part === 3) { await watchPings(); screens.push(cpuSeconds(daemonPid) + pingTotal() - c0); }
        mem.push({ at: Math.round((Date.now() - t0) / 1000), tools: await heap(tools), bw: await heap(bw) });
      }
      const shown = { rows: await tools.$$eval('#ping-tbody tr', (x) => x.length), samples: await bw.$$eval('#bwtest-log-tbody tr', (x) => x.length),
        rx: await bw.textContent('#bwtest-rx'), badge: await bw.textContent('#bwtest-status-badge') };
      await bw.click('#bwtest-stop-btn');
      await waitFor('the test stopped', () => !call('GET', '/api/tools/bwtest/status').data.running);
      if ((await tools.textContent('#ping-btn')).trim() === 'Stop Ping') await tools.click('#ping-btn');
      await waitFor('the ping ended', () => descendants(daemonPid, 'ping').length === 0);
      console.log(`round ${round + 1}, screens: ${shown.rows} ping rows (ping started again ${restarts} times after the router ended it), ` +
        `${shown.samples} bandwidth samples on screen, badge ${shown.badge.trim()} (last RX ${shown.rx} Mbps)`);
      for (const m of mem) {
        console.log(`  at ${m.at} s: tools tab ${m.tools.heapMB.toFixed(2)} MB JS heap, ${m.tools.nodes} DOM nodes; ` +
          `bandwidth tab ${m.bw.heapMB.toFixed(2)} MB, ${m.bw.nodes} nodes`);
      }
      await tools.context().close();
      await bw.context().close();
      await sleep(1000);

      // Alone: the same programs, nobody reading.
      const ping = r.box.background(onServerCpus(['ping', PEER]));
      // The sandbox's exec ends in the program itself (no PID namespace).
      const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch (e) { return ''; } };
      await waitFor('the ping alone', () => comm(ping.pid) === 'ping' || descendants(ping.pid, 'ping').length === 1);
      const alonePing = comm(ping.pid) === 'ping' ? [ping.pid] : descendants(ping.pid, 'ping');
      const started = call('POST', '/api/tools/bwtest/start', TEST);
      if (started.status !== 200) throw new Error('start refused: ' + started.text);
      await waitFor('the test running', () => call('GET', '/api/tools/bwtest/status').data.running);
      const a0 = cpuSeconds(daemonPid) + cpuOf(alonePing);
      await sleep(SECONDS * 1000);
      alone.push(cpuSeconds(daemonPid) + cpuOf(alonePing) - a0);
      const last = call('GET', '/api/tools/bwtest/status').data.current_sample || {};
      call('POST', '/api/tools/bwtest/stop');
      await waitFor('the test stopped', () => !call('GET', '/api/tools/bwtest/status').data.running);
      stopChild(ping);
      console.log(`round ${round + 1}, alone: last RX ${Number(last.rx_mbps || 0).toFixed(2)} Mbps`);
      await sleep(1000);
    }
    for (let i = 0; i < ROUNDS; i++) {
      console.log(`round ${i + 1}: daemon + ping CPU over ${SECONDS} s: screens ${screens[i].toFixed(2)} s, alone ${alone[i].toFixed(2)} s; ` +
        `ratio ${(screens[i] / alone[i]).toFixed(2)}`);
    }
    console.log(`ratio screens / alone per round: ${ratioLine(screens, alone)} (aim <= 1.5: ${medianRatio(screens, alone) <= 1.5 ? 'met' : 'missed'})`);
    console.log(`load average at the end: ${loadAverage()}`);
  } finally {
    await peerDaemon.stop();
    await r.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
