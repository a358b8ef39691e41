// The EoIP, ZoroROV and PPP screens against the real daemon. The tunnels
// made on the screens carry pings to the reference peers of the tunnel
// tests (Python, written from the byte tables) in a second sandbox, and
// their counters move on the screen. This kernel has no PPP: the PPP
// screen is checked up to what the host programs answer (PPPoE discovery
// from the peer) and the files they read.
//
//   router (daemon, browser)  eth1 192.0.2.1 ---- 192.0.2.2 eth0  peer
'use strict';

const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { act, fillDialog, Router, stopChild, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, ROOT, runCases, readerPage, waitRefusal, shot } = require('./lab.js');

const EOIP_PEER = path.join(ROOT, 'tests', 'eoip', 'eoip_peer.py');
const ZOROROV_PEER = path.join(ROOT, 'tests', 'zororov', 'zororov_peer.py');
const pings = (box, to, extra) => box.tryExec(['ping', '-c', '1', '-W', '2', ...(extra || []), to]).code === 0;

test('tunnel and PPP screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('tun', { peer: true });
  t.after(() => r.close());
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  page.consoleAll = [];
  page.on('console', (m) => page.consoleAll.push(m.text()));
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const rowText = (sel) => page.textContent(sel);
  const peers = [];
  t.after(() => peers.forEach(stopChild));

  const cases = [
    ['EoIP: a tunnel made on the screen carries a ping to the reference peer; its counters move', async () => {
      await go('eoip');
      await page.click('#eoip-add-btn');
      assert.equal(await page.inputValue('#eoip-modal-name'), 'eoip-tunnel1');
      assert.equal(await page.inputValue('#eoip-modal-tunnel_id'), '10');
      await fillDialog(page, 'eoip-modal', { name: 'eoip-a', tunnel_id: 300, remote_address: '192.0.2.2', ip_address: '10.60.0.1/24', comment: 'to the peer' });
      await page.click('#eoip-modal-ok');
      await toast('EoIP Saved | Tunnel eoip-a configured successfully');
      const id = call('GET', '/api/vpn/eoip').data.find((x) => x.name === 'eoip-a').id;
      peers.push(r.peer.background(['/usr/bin/python3', EOIP_PEER, 'run', '--tap', 'eoip0', '--addr', '10.60.0.2/24', '--remote', '192.0.2.1', '--id', '300', '--keepalive', '2']));
      await waitFor('a ping through the tunnel', () => pings(r.peer, '10.60.0.1'));
      const row = `#eoip-tbody tr[data-id="${id}"]`;
      await waitFor('the tunnel running on the screen', async () => { await page.evaluate(() => loadEoIP()); return (await rowText(`${row} td:first-child`)).trim() === 'R'; });
      const counters = () => page.textContent(`${row} td:nth-child(9)`);
      const before = await counters();
      r.peer.exec(['ping', '-c', '5', '-i', '0.2', '-s', '1200', '10.60.0.1']);
      await waitFor('the counters moved', async () => { await page.evaluate(() => loadEoIP()); return (await counters()) !== before; });
      await shot(page, 'eoip-data');
      // Disable: the link goes, the row says X; enable brings it back.
      await act(page, 'eoip-state', { id, to: '1' });
      await toast('Disabled | EoIP tunnel state updated');
      await waitFor('the X flag', async () => (await rowText(`${row} td:first-child`)).trim() === 'X');
      assert.equal(pings(r.peer, '10.60.0.1'), false);
      await act(page, 'eoip-state', { id, to: '0' });
      await toast('Enabled | EoIP tunnel state updated');
      await waitFor('a ping again', () => pings(r.peer, '10.60.0.1'));
    }],
    ['ZoroROV: a server tunnel made on the screen with a key from the router carries a ping; counters and peer show', async () => {
      await go('zororov');
      await page.click('#zororov-add-btn');
      await waitFor('the generated key', async () => (await page.inputValue('#zororov-modal-psk')).length === 64);
      assert.equal(await page.getAttribute('#zororov-modal-psk', 'type'), 'password');
      assert.equal(await page.inputValue('#zororov-modal-listen_port'), '51830');
      await page.click('#zororov-modal-psk-reveal');
      const key = await page.inputValue('#zororov-modal-psk');
      assert.match(key, /^[0-9a-f]{64}$/);
      // Client mode without an endpoint: nothing is sent.
      await page.selectOption('#zororov-modal-mode', 'client');
      await page.click('#zororov-modal-ok');
      await toast('Validation Error | Remote endpoint (host:port) is required in client mode');
      await page.selectOption('#zororov-modal-mode', 'server');
      await fillDialog(page, 'zororov-modal', { name: 'zr0', local_address: '10.99.0.1/30', peer_address: '10.99.0.2', comment: 'lab' });
      await page.click('#zororov-modal-ok');
      await toast('ZoroROV Saved | Tunnel zr0 configured successfully');
      const tunnel = () => call('GET', '/api/vpn/zororov/tunnels').data.find((x) => x.name === 'zr0');
      assert.equal(tunnel().psk, key);
      peers.push(r.peer.background(['/usr/bin/python3', ZOROROV_PEER, 'run', '--tun', 'zp0', '--addr', '10.99.0.2/30', '--remote', '192.0.2.1:51830',
        '--psk', key, '--compress', '--counter-start', '1', '--keepalive', '3600'])); // a client: the lower half
      await waitFor('a ping through the tunnel', () => pings(r.peer, '10.99.0.1'));
      const row = `#zororov-tbody tr[data-id="${tunnel().id}"]`;
      await waitFor('the peer on the screen', async () => { await page.evaluate(() => loadZoroROV()); return (await rowText(row)).includes('192.0.2.2:'); });
      const payload = () => page.textContent(`${row} td:nth-child(8)`);
      const before = await payload();
      r.peer.exec(['ping', '-c', '5', '-i', '0.2', '-s', '1000', '-p', 'ab', '10.99.0.1']);
      await waitFor('the payload counters moved', async () => { await page.evaluate(() => loadZoroROV()); return (await payload()) !== before; });
      assert.match(await page.textContent('#zororov-stat-active'), /^1 \/ 1$/);
      await shot(page, 'zororov-data');
      // Edit without the key: the tunnel keeps it and still carries pings.
      await act(page, 'zrov-edit', { id: tunnel().id });
      assert.equal(await page.inputValue('#zororov-modal-psk'), '');
      await fillDialog(page, 'zororov-modal', { comment: 'lab, edited' });
      await page.click('#zororov-modal-ok');
      await toast('ZoroROV Saved | Tunnel zr0 configured successfully');
      assert.equal(tunnel().psk, key);
      await waitFor('a ping after the edit', () => pings(r.peer, '10.99.0.1'));
      // Stop and start from the row.
      await act(page, 'zrov-run', { id: tunnel().id, to: 'stop' });
      await toast('ZoroROV Stopped | Tunnel stopped');
      await waitFor('no ping while stopped', () => !pings(r.peer, '10.99.0.1'));
      await act(page, 'zrov-run', { id: tunnel().id, to: 'start' });
      await toast('ZoroROV Started | Tunnel interface is active');
      await waitFor('a ping after the start', () => pings(r.peer, '10.99.0.1'));
      assert.ok(!page.consoleAll.some((l) => l.includes(key)), 'the key is not in the console');
    }],
    ['PPP: accounts reach the secrets files and keep their password; profiles', async () => {
      await go('ppp');
      await page.click('#ppp-primary-btn');
      await fillDialog(page, 'ppp-secret-modal', { name: 'alice', password: 'a "quoted" pass', service: 'pppoe', comment: 'first' });
      await page.click('#ppp-secret-modal-ok');
      await toast('Secret Saved | User alice saved to PPP database');
      const line = '"alice"\tpppoe\t"a \\"quoted\\" pass"\t*\n';
      await waitFor('the account in chap-secrets', () => (r.box.readFile('/etc/ppp/chap-secrets') || '').includes(line));
      const id = call('GET', '/api/vpn/ppp/secrets').data.find((x) => x.name === 'alice').id;
      await act(page, 'ppps-edit', { id });
      assert.equal(await page.inputValue('#ppp-secret-modal-password'), '');
      await fillDialog(page, 'ppp-secret-modal', { comment: 'edited' });
      await page.click('#ppp-secret-modal-ok');
      await toast('Secret Saved | User alice saved to PPP database');
      assert.ok((r.box.readFile('/etc/ppp/chap-secrets') || '').includes(line));
      assert.match(await page.textContent(`#ppp-secrets-tbody tr[data-id="${id}"]`), /edited/);
      // A profile: added, listed in the pickers, deleted; the built-in ones
      // cannot be.
      await page.click('#ppp-subtab-profiles');
      assert.equal((await page.textContent('#ppp-primary-btn')).trim(), '+ Add Profile');
      await page.click('#ppp-primary-btn');
      await fillDialog(page, 'ppp-profile-modal', { name: 'office', remote_address: '10.10.40.10-10.10.40.50', local_address: '10.10.40.1' });
      await page.click('#ppp-profile-modal-ok');
      await toast('Profile Saved | PPP profile office created');
      await page.waitForSelector('#ppp-profiles-tbody tr[data-name="office"]');
      assert.match(await page.textContent('#ppp-profiles-tbody tr[data-name="default"]'), /Built-in/);
      assert.ok(await page.$('#ppp-pppoe-server-default_profile option[value="office"]'));
      await act(page, 'pppp-delete', { name: 'office' });
      await toast('Deleted | Profile removed');
      assert.ok(!call('GET', '/api/vpn/ppp/profiles').data.some((x) => x.name === 'office'));
      await shot(page, 'ppp-data');
    }],
    ['PPP: the PPPoE server form offers the router\'s own links and marks a stored one it lacks', async () => {
      await page.click('#ppp-subtab-pppoe');
      const links = await page.evaluate(() => state.interfaces.map((i) => i.name));
      const stored = call('GET', '/api/vpn/servers/pppoe').data.interface || '';
      const offered = await page.$$eval('#ppp-pppoe-server-interface option', (os) => os.map((o) => [o.value, o.textContent]));
      for (const name of links) assert.ok(offered.some(([v]) => v === name), `${name} offered`);
      assert.equal(await page.inputValue('#ppp-pppoe-server-interface'), stored);
      // The lab router has no link of the stored default's name: the form
      // says so instead of passing it for one of the router's links.
      assert.ok(stored && !links.includes(stored), `stored ${stored} among ${links}`);
      assert.ok(offered.some(([v, text]) => v === stored && text === stored + ' (not in list)'), JSON.stringify(offered));
    }],
    ['PPP: the PPPoE server form answers discovery from the peer; the L2TP and PPTP forms write their files', async () => {
      await page.click('#ppp-subtab-pppoe');
      assert.equal((await page.textContent('#ppp-primary-btn')).trim(), 'Save Config');
      await fillDialog(page, 'ppp-pppoe-server', { enabled: true, interface: 'eth1', service_name: 'isp-lab', max_mtu: 1460 });
      const sent = page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith('/api/vpn/servers/pppoe'));
      await page.click('#ppp-primary-btn');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.max_mtu, body.max_mru, body.interface], [1460, 1460, 'eth1']);
      await toast('PPPoE Server | PPPoE Server started');
      await waitFor('ACTIVE on the tab', async () => /ACTIVE/.test(await page.textContent('#ppp-pill-pppoe')));
      const found = r.peer.tryExec(['pppoe-discovery', '-I', 'eth0', '-t', '1', '-a', '2'], { timeout: 30000 });
      assert.equal(found.code, 0, found.out);
      assert.match(found.out, /Service-Name: isp-lab/);
      await page.click('#ppp-subtab-l2tp');
      await fillDialog(page, 'ppp-l2tp-server', { enabled: true, use_ipsec: 'no', ipsec_secret: 'l2tp psk 9' });
      await page.click('#ppp-l2tp-server-ok');
      await toast('L2TP Server | L2TP Server started');
      assert.match(r.box.readFile('/etc/xl2tpd/xl2tpd.conf') || '', /\[lns default\]/);
      await waitFor('the L2TP server running', () => call('GET', '/api/vpn/servers/l2tp').data.running);
      // The stored secret is not put into the form; saving again keeps it.
      await page.evaluate(() => loadPPPServers(true));
      assert.equal(await page.inputValue('#ppp-l2tp-server-ipsec_secret'), '');
      await page.click('#ppp-l2tp-server-ok');
      await toast('L2TP Server | L2TP Server started');
      assert.equal(call('GET', '/api/vpn/servers/l2tp').data.ipsec_secret, 'l2tp psk 9');
      await page.click('#ppp-subtab-pptp');
      assert.equal(await page.isChecked('#ppp-pptp-server-require_mppe'), true);
      await fillDialog(page, 'ppp-pptp-server', { enabled: true });
      await page.click('#ppp-pptp-server-ok');
      await toast('PPTP Server | PPTP Server started');
      assert.match(r.box.readFile('/etc/ppp/pptpd-options') || '', /require-mppe-128/);
      assert.ok(r.box.standInCalls().includes('systemctl restart pptpd'));
      await page.click('#ppp-subtab-sessions');
      assert.match(await page.textContent('#ppp-sessions-tbody'), /No active PPP sessions currently connected\./);
      await page.click('#ppp-subtab-pppoe');
      await shot(page, 'ppp-server-data');
    }],
  ];
  await runCases(t, page, cases);

  await t.test('the read account: every write control refused with the daemon\'s message', async (st) => {
    const rp = await readerPage(r);
    const want = () => waitRefusal(rp);
    const steps = [
      ['EoIP', async () => {
        await rp.evaluate(() => navigate('eoip'));
        await rp.locator('#eoip-tbody [data-act="eoip-state"] >> visible=true').first().click();
        await want();
      }],
      ['ZoroROV', async () => {
        await rp.evaluate(() => navigate('zororov'));
        await rp.locator('#zororov-tbody [data-act="zrov-run"] >> visible=true').first().click();
        await want();
      }],
      ['PPP account', async () => {
        await rp.evaluate(() => navigate('ppp'));
        await rp.click('#ppp-primary-btn');
        await fillDialog(rp, 'ppp-secret-modal', { name: 'mallory', password: 'x' });
        await rp.click('#ppp-secret-modal-ok');
        await want();
        await rp.click('#ppp-secret-modal .q-close');
      }],
      ['PPP server', async () => {
        await rp.click('#ppp-subtab-pptp');
        await rp.click('#ppp-pptp-server-ok');
        await want();
      }],
      ['no secret reached the page', async () => {
        assert.equal(await rp.evaluate(() => document.documentElement.outerHTML.includes('quoted') || document.documentElement.outerHTML.includes('l2tp psk 9')), false);
      }],
    ];
    await runCases(st, rp, steps);
  });
});
