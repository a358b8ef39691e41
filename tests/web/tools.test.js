// The diagnostic tools and bandwidth-test screens against the real daemon.
// Ping and traceroute results stream onto the screen as the router's
// programs print them; stopping a run or leaving the screen ends the
// program on the router (its process is looked up below the daemon). The
// bandwidth test runs against a second daemon in the peer sandbox, followed
// through the router's event stream; "stopped" shows only once the router
// says so, a feed that ends early says so, and leaving the screen closes
// the feed while the test runs on.
//
//   router (daemon, browser)  eth1 192.0.2.1 ---- 192.0.2.2 eth0  peer (dnsmasq, a web server, a second daemon)
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Router, Daemon, Api, stopChild, descendants, waitFor, waitToast, toasts, clearToasts, requireLab, ADMIN_PASSWORD, runCases, readerPage, waitRefusal, shot } = require('./lab.js');


test('tools and bandwidth-test screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('tls', { peer: true });
  t.after(() => r.close());
  const kids = [];
  t.after(() => kids.forEach(stopChild));
  kids.push(r.peer.background(['dnsmasq', '-k', '--no-resolv', '--no-hosts', '--conf-file=/dev/null', '--host-record=probe.lab,192.0.2.77',
    '--listen-address=192.0.2.2', '--bind-interfaces', '--pid-file=/run/probe-dnsmasq.pid']));
  kids.push(r.peer.background(['/usr/bin/python3', '-m', 'http.server', '8000', '--bind', '192.0.2.2']));
  const peerDaemon = new Daemon(r.peer);
  await peerDaemon.start();
  t.after(() => peerDaemon.stop());
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  // The programs the daemon runs (there is no PID namespace: below its pid).
  const daemonKids = (comm) => descendants(r.daemon.proc.pid, comm);
  const rows = (body) => page.$$eval(`#${body} tr:not(:has(td[colspan]))`, (trs) => trs.length);
  // A result is on the screen: its card and its last row are visible.
  const visibleRows = async (body) => {
    assert.ok(await page.isVisible(`#${body.replace(/-tbody$/, '-card')}`), `${body}'s card is shown`);
    assert.ok(await page.isVisible(`#${body} tr:last-child`), `${body}'s rows are shown`);
  };

  const cases = [
    ['ping: replies stream onto the screen as they arrive, then the summary', async () => {
      await go('tools');
      await page.fill('#ping-target', '192.0.2.2');
      await page.selectOption('#ping-count', '4');
      await page.click('#ping-btn');
      await waitFor('the first reply', async () => (await rows('ping-tbody')) >= 1);
      const seen = await rows('ping-tbody');
      assert.ok(seen < 4, `only part of the run is on the screen (${seen} rows)`);
      assert.ok(!(await toasts(page)).some((x) => x.startsWith('Ping Finished')));
      assert.equal((await page.textContent('#ping-btn')).trim(), 'Stop Ping');
      await toast('Ping Finished | Sent 4, received 4 (0% loss)');
      assert.equal(await rows('ping-tbody'), 4);
      await visibleRows('ping-tbody');
      assert.equal(await page.textContent('#ping-loss'), '0%');
      assert.match(await page.getAttribute('#ping-loss', 'class'), /emerald/);
      assert.equal(await page.textContent('#ping-badge'), '100% OK');
      assert.match(await page.textContent('#ping-console'), /4 packets transmitted, 4 received/);
      assert.equal((await page.textContent('#ping-btn')).trim(), 'Start Ping');
      await shot(page, 'tools-ping-data');
    }],
    ['ping: Stop ends the program on the router; so does leaving the screen', async () => {
      await page.selectOption('#ping-count', '0');
      await page.click('#ping-btn');
      await waitFor('the ping program', () => daemonKids('ping').length === 1);
      await waitFor('replies', async () => (await rows('ping-tbody')) >= 2);
      await page.click('#ping-btn');
      await toast('Ping Stopped | Live ping stopped by user');
      await waitFor('the ping program gone', () => daemonKids('ping').length === 0);
      await page.click('#ping-btn');
      await waitFor('the ping program again', () => daemonKids('ping').length === 1);
      const pid = daemonKids('ping')[0];
      await go('dashboard');
      await waitFor('the ping program gone after leaving', () => !descendants(r.daemon.proc.pid).includes(pid));
      await go('tools');
      assert.equal((await page.textContent('#ping-btn')).trim(), 'Start Ping');
    }],
    ['traceroute: hops stream onto the screen', async () => {
      await page.click('#tools-subtab-traceroute');
      await page.fill('#traceroute-target', '192.0.2.2');
      await page.click('#traceroute-btn');
      await toast('Traceroute Finished | Traced 1 hops');
      assert.match(await page.textContent('#traceroute-tbody'), /192\.0\.2\.2.*OK/);
      await visibleRows('traceroute-tbody');
      assert.equal(await page.textContent('#traceroute-hops'), '1 Hops');
    }],
    ['MTR, DNS lookup against the peer\'s server, TCP probe open and closed', async () => {
      await page.click('#tools-subtab-mtr');
      await page.fill('#mtr-target', '192.0.2.2');
      await page.selectOption('#mtr-count', '2');
      await page.click('#mtr-btn');
      await toast('MTR Finished | Report completed (1 hops discovered)');
      assert.match(await page.textContent('#mtr-tbody'), /192\.0\.2\.2/);
      await visibleRows('mtr-tbody');
      await page.click('#tools-subtab-dns');
      await page.fill('#dns-tool-domain', 'probe.lab');
      await page.fill('#dns-tool-server', '192.0.2.2');
      await page.click('#dns-tool-btn');
      await toast(/^DNS Lookup Done \| Resolved probe\.lab in \d+ ms$/);
      assert.match(await page.textContent('#dns-tool-tbody'), /192\.0\.2\.77/);
      await visibleRows('dns-tool-tbody');
      assert.match(await page.textContent('#dns-tool-info'), /via 192\.0\.2\.2/);
      await page.click('#tools-subtab-port');
      await page.fill('#port-target', '192.0.2.2');
      await page.fill('#port-port', '8000');
      await page.click('#port-btn');
      await toast('Probe Complete | Port 8000 is OPEN');
      assert.equal(await page.textContent('#port-verdict'), 'PORT 8000 OPEN / LISTENING');
      await page.click('[data-act="port-preset"][data-port="443"]');
      await page.click('#port-btn');
      await toast('Probe Complete | Port 443 is CLOSED');
      assert.equal(await page.textContent('#port-latency'), '--');
      await shot(page, 'tools-probe-data');
    }],
    ['bandwidth test: a target that refuses says its error, and never that the test started', async () => {
      await waitFor('the peer\'s test server', () => r.peer.listening(2000));
      await go('bwtest');
      await page.evaluate(() => {
        window.toastLog = [];
        new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) window.toastLog.push(n.textContent); })
          .observe(document.getElementById('toast-container'), { childList: true });
      });
      // The presets are the router's own addresses, named by their links.
      const presets = await page.$$eval('#bwtest-target-presets button', (bs) => bs.map((b) => b.textContent));
      assert.ok(presets.includes('127.0.0.1') && presets.includes('eth1: 192.0.2.1'), presets.join(', '));
      assert.ok(!presets.some((x) => x.startsWith('eth0')), presets.join(', '));
      await page.click('#bwtest-target-presets button:has-text("eth1: 192.0.2.1")');
      assert.equal(await page.inputValue('#bwtest-target'), '192.0.2.1');
      await page.fill('#bwtest-target', '192.0.2.2');
      await page.fill('#bwtest-port', '1');
      await page.click('#bwtest-start-btn');
      await toast(/^Benchmark Error \| .+/);
      assert.equal(await page.textContent('#bwtest-status-badge'), 'ERROR');
      const log = await page.evaluate(() => window.toastLog);
      assert.ok(!log.some((x) => x.startsWith('Benchmark Started')), log.join('; '));
      await page.fill('#bwtest-port', '2000');
    }],
    ['bandwidth test: rates against the peer\'s daemon; Stop shows stopped only once the router confirmed', async () => {
      await waitFor('the peer\'s test server', () => r.peer.listening(2000));
      await go('bwtest');
      await page.fill('#bwtest-target', '192.0.2.2');
      await page.selectOption('#bwtest-limit', String(50e6));
      await page.selectOption('#bwtest-duration', '0');
      await page.click('#bwtest-start-btn');
      await toast('Benchmark Started | Target: 192.0.2.2:2000 (BOTH, UDP)');
      assert.equal(await page.textContent('#bwtest-target-duration'), '/ ∞');
      await waitFor('rates on the screen', async () => Number(await page.textContent('#bwtest-rx')) > 1 && Number(await page.textContent('#bwtest-tx')) > 1);
      await waitFor('samples in the log', async () => (await rows('bwtest-log-tbody')) >= 4);
      assert.match(await page.textContent('#bwtest-status-badge'), /TESTING/);
      await shot(page, 'bwtest-data');
      // A refused stop: the test still runs and the screen says so.
      await page.route('**/api/tools/bwtest/stop', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"stop refused"}' }));
      await page.click('#bwtest-stop-btn');
      await toast('Stop Refused | stop refused');
      assert.match(await page.textContent('#bwtest-status-badge'), /TESTING/);
      assert.equal(call('GET', '/api/tools/bwtest/status').data.running, true);
      await page.unroute('**/api/tools/bwtest/stop');
      await page.click('#bwtest-stop-btn');
      await toast('Test Stopped | Bandwidth test terminated by user');
      assert.equal(call('GET', '/api/tools/bwtest/status').data.running, false);
      assert.equal(await page.textContent('#bwtest-status-badge'), 'STOPPED');
      await waitFor('the test in the history', async () => /192\.0\.2\.2:2000/.test(await page.textContent('#bwtest-history-tbody')));
    }],
    ['bandwidth test: a feed that ends early says so and can be followed again; leaving closes the feed, the test runs on', async () => {
      await page.route('**/api/tools/bwtest/stream', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' }));
      await page.click('#bwtest-start-btn');
      await toast(/^Live Feed Lost \| The live feed closed before the test finished; the test still runs on the router$/);
      assert.equal(await page.textContent('#bwtest-status-badge'), 'FEED LOST');
      await page.unroute('**/api/tools/bwtest/stream');
      await clearToasts(page);
      await page.click('#bwtest-follow-btn');
      await waitFor('samples again', async () => (await rows('bwtest-log-tbody')) >= 3);
      assert.match(await page.textContent('#bwtest-status-badge'), /TESTING/);
      // Leaving: the page ends its stream request.
      const closed = page.waitForEvent('requestfailed', { predicate: (q) => q.url().endsWith('/api/tools/bwtest/stream'), timeout: 15000 });
      await go('dashboard');
      await closed;
      assert.equal(call('GET', '/api/tools/bwtest/status').data.running, true);
      // Back: the screen follows the running test again.
      const before = await rows('bwtest-log-tbody');
      await go('bwtest');
      await waitFor('new samples after coming back', async () => (await rows('bwtest-log-tbody')) > before + 2);
      // A feed that carried samples and then closed, as the router closes
      // every stream at its write time-out, is taken up again without a
      // word (the page waits 20 s of feed for that; here no time at all).
      await page.evaluate(() => { bwtestState.refollowAfterMs = 0; });
      await page.route('**/api/tools/bwtest/stream', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: {"elapsed_sec":0.1,"tx_mbps":1,"rx_mbps":1}\n\n' }), { times: 1 });
      const taken = page.waitForRequest((q) => q.url().endsWith('/api/tools/bwtest/stream'));
      await page.evaluate(() => { detachBwTest(); checkActiveBwTest(); });
      await taken;
      const then = await rows('bwtest-log-tbody');
      await waitFor('samples from the feed taken up again', async () => (await rows('bwtest-log-tbody')) > then + 2);
      assert.ok(!(await toasts(page)).some((x) => x.startsWith('Live Feed Lost')), (await toasts(page)).join('; '));
      assert.match(await page.textContent('#bwtest-status-badge'), /TESTING/);
      await page.evaluate(() => { bwtestState.refollowAfterMs = 20000; });
      await page.click('#bwtest-stop-btn');
      await toast('Test Stopped | Bandwidth test terminated by user');
    }],
  ];
  await runCases(t, page, cases);
  await t.test('no page error', () => assert.deepEqual(page.pageErrors, []));

  await t.test('the read account: every tool refused with the daemon\'s message', async (st) => {
    const rp = await readerPage(r, { hash: 'tools' });
    const want = (title) => waitRefusal(rp, title);
    const steps = [
      ['ping', async () => {
        await rp.fill('#ping-target', '192.0.2.2');
        await rp.click('#ping-btn');
        await want('Ping Error');
        assert.equal((await rp.textContent('#ping-btn')).trim(), 'Start Ping');
      }],
      ['DNS', async () => {
        await rp.click('#tools-subtab-dns');
        await rp.fill('#dns-tool-domain', 'probe.lab');
        await rp.click('#dns-tool-btn');
        await want('DNS Error');
      }],
      ['bandwidth test', async () => {
        await rp.evaluate(() => navigate('bwtest'));
        await rp.click('#bwtest-start-btn');
        await want('Start Failed');
        assert.equal(await rp.textContent('#bwtest-status-badge'), 'IDLE');
      }],
    ];
    await runCases(st, rp, steps);
  });
});
