// The PPPoE, L2TP and PPTP client screens against the real daemon. This
// kernel has no PPP (pppd stops at /dev/ppp): the screens are checked up to
// the files the dialling programs read and the answer a dial gets, as the
// daemon's own lab tests do. Passwords and IPsec secrets are in no form and
// no page text unless Reveal is pressed, and an edit that leaves them empty
// keeps them on the host.
//
//   router (daemon, browser)  eth1 192.0.2.1 ---- 192.0.2.2 eth0  peer
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { act, fillDialog, Router, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, runCases, readerPage, waitRefusal, shot } = require('./lab.js');


async function pageHolds(page, secret) {
  return page.evaluate((s) => document.documentElement.outerHTML.includes(s) ||
    Array.from(document.querySelectorAll('input, textarea')).some((el) => el.value.includes(s)), secret);
}

test('PPP client screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('pppc', { peer: true });
  t.after(() => r.close());
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  page.consoleAll = [];
  page.on('console', (m) => page.consoleAll.push(m.text()));
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const client = (kind, name) => call('GET', `/api/vpn/${kind}/clients`).data.find((x) => x.name === name);
  const saved = (kind) => page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith(`/api/vpn/${kind}/clients`));
  const options = (sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.textContent]));
  // A dial: the toast follows the daemon's answer (pppd cannot start here,
  // so a refusal carries the dialler's own words).
  const dial = async (kind, name, okText) => {
    const answer = page.waitForResponse((q) => q.url().endsWith(`/api/vpn/${kind}/clients/${name}/connect`));
    await act(page, 'pppc-dial', { kind, name });
    const res = await answer;
    const body = await res.json();
    if (res.ok()) await toast(`Connecting | ${okText}`);
    else {
      assert.ok(body.message, JSON.stringify(body));
      await toast(`Error | ${body.message}`);
    }
  };

  const cases = [
    ['PPPoE: the form writes the peers file and the secrets line; an edit keeps the password', async () => {
      await go('pppoe');
      // The screen's list loads after navigation returns: wait for it.
      const empty = /No PPPoE clients configured\. Click "\+ Add PPPoE Client" to add a connection\./;
      await waitFor('the empty PPPoE list', async () => empty.test(await page.textContent('#pppoe-tbody')));
      await page.click('#pppoe-add-btn');
      assert.equal(await page.inputValue('#pppoe-modal-name'), 'pppoe-out1');
      assert.equal(await page.inputValue('#pppoe-modal-mtu'), '1492');
      assert.equal(await page.inputValue('#pppoe-modal-profile'), 'default');
      assert.deepEqual([await page.isChecked('#pppoe-modal-default_route'), await page.isChecked('#pppoe-modal-auto_reconnect')], [true, true]);
      const ifaces = (await options('#pppoe-modal-interface')).map(([v]) => v);
      assert.ok(ifaces.includes('eth1') && !ifaces.includes('lo'), ifaces.join(' '));
      assert.equal(await page.getAttribute('#pppoe-modal-password', 'type'), 'password');
      const password = 'isp "pass" 1';
      await fillDialog(page, 'pppoe-modal', { interface: 'eth1', username: 'user@isp', password, service_name: 'isp-lab', mtu: '' });
      const sent = saved('pppoe');
      await page.click('#pppoe-modal-ok');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.name, body.interface, body.mtu, body.profile, body.password, body.auto_reconnect], ['pppoe-out1', 'eth1', 1492, 'default', password, true]);
      await toast('PPPoE Saved | Configuration for pppoe-out1 saved');
      const peers = () => r.box.readFile('/etc/ppp/peers/pppoe-out1') || '';
      assert.match(peers(), /plugin rp-pppoe\.so eth1\n/);
      assert.match(peers(), /user "user@isp"/);
      assert.match(peers(), /rp_pppoe_service "isp-lab"/);
      assert.match(r.box.readFile('/etc/ppp/chap-secrets') || '', /"user@isp"\s+\*\s+"isp \\"pass\\" 1"/);
      const row = '#pppoe-tbody tr[data-name="pppoe-out1"]';
      await page.waitForSelector(row);
      assert.match(await page.textContent(row), /user@isp/);
      assert.equal(await page.textContent('#pppoe-count-badge'), '1 Interface');
      assert.equal(await pageHolds(page, password), false, 'the password is not in the page after the save');
      // Edit: name read-only, password empty until Reveal; a save without it
      // keeps it.
      await act(page, 'pppc-edit', { kind: 'pppoe', name: 'pppoe-out1' });
      assert.equal(await page.textContent('#pppoe-modal-title'), 'Edit PPPoE Client: pppoe-out1');
      assert.equal(await page.getAttribute('#pppoe-modal-name', 'readonly'), '');
      assert.equal(await page.inputValue('#pppoe-modal-password'), '');
      assert.equal(await pageHolds(page, password), false);
      await page.click('#pppoe-modal-password-reveal');
      assert.equal(await page.inputValue('#pppoe-modal-password'), password);
      await page.click('#pppoe-modal .q-close');
      await act(page, 'pppc-edit', { kind: 'pppoe', name: 'pppoe-out1' });
      await fillDialog(page, 'pppoe-modal', { service_name: 'isp-lab-2', mtu: 1480 });
      await page.click('#pppoe-modal-ok');
      await toast('PPPoE Saved | Configuration for pppoe-out1 saved');
      await waitFor('the new service in the peers file', () => /rp_pppoe_service "isp-lab-2"/.test(peers()));
      assert.match(peers(), /mtu 1480\n/);
      assert.equal(client('pppoe', 'pppoe-out1').password, password);
      assert.match(r.box.readFile('/etc/ppp/chap-secrets') || '', /"isp \\"pass\\" 1"/);
      await dial('pppoe', 'pppoe-out1', 'Dialing pppoe-out1...');
      // A second client is proposed with the next number.
      await page.click('#pppoe-add-btn');
      assert.equal(await page.inputValue('#pppoe-modal-name'), 'pppoe-out2');
      await page.click('#pppoe-modal .q-close');
      await shot(page, 'pppoe-data');
    }],
    ['L2TP: the form writes the xl2tpd section and the options file; the secrets stay hidden and kept', async () => {
      await go('l2tp');
      await page.click('#l2tp-add-btn');
      assert.equal(await page.inputValue('#l2tp-modal-name'), 'l2tp-out1');
      assert.equal(await page.inputValue('#l2tp-modal-profile'), 'default-encryption');
      const labels = await options('#l2tp-modal-profile');
      assert.deepEqual(labels.find(([v]) => v === 'default-encryption'), ['default-encryption', 'default-encryption (MPPE-128)']);
      assert.deepEqual(labels.find(([v]) => v === 'default'), ['default', 'default']);
      await fillDialog(page, 'l2tp-modal', { connect_to: ' 192.0.2.2 ', username: 'branch', password: 'l2tp pass 5', ipsec_secret: 'l2tp psk 5' });
      const sent = saved('l2tp');
      await page.click('#l2tp-modal-ok');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.connect_to, body.profile, body.ipsec_secret, body.default_route], ['192.0.2.2', 'default-encryption', 'l2tp psk 5', true]);
      await toast('L2TP Saved | Client l2tp-out1 configuration saved');
      assert.match(r.box.readFile('/etc/xl2tpd/xl2tpd.conf') || '', /\[lac l2tp-out1\]\nlns = 192\.0\.2\.2\n/);
      const opts = () => r.box.readFile('/etc/ppp/options.l2tpd.l2tp-out1') || '';
      assert.match(opts(), /name "branch"\npassword "l2tp pass 5"\n/);
      await page.waitForSelector('#l2tp-tbody tr[data-name="l2tp-out1"]');
      assert.match(await page.textContent('#l2tp-tbody tr[data-name="l2tp-out1"]'), /192\.0\.2\.2/);
      await act(page, 'pppc-edit', { kind: 'l2tp', name: 'l2tp-out1' });
      assert.equal(await page.inputValue('#l2tp-modal-ipsec_secret'), '');
      assert.equal(await page.inputValue('#l2tp-modal-password'), '');
      for (const s of ['l2tp pass 5', 'l2tp psk 5']) assert.equal(await pageHolds(page, s), false, s);
      await fillDialog(page, 'l2tp-modal', { username: 'branch2' });
      await page.click('#l2tp-modal-ok');
      await toast('L2TP Saved | Client l2tp-out1 configuration saved');
      await waitFor('the new user in the options file', () => /name "branch2"\npassword "l2tp pass 5"\n/.test(opts()));
      assert.equal(client('l2tp', 'l2tp-out1').ipsec_secret, 'l2tp psk 5');
      for (const s of ['l2tp pass 5', 'l2tp psk 5']) assert.ok(!page.consoleAll.some((l) => l.includes(s)), s);
      await shot(page, 'l2tp-data');
    }],
    ['PPTP: the peers file, state, a refused save, delete; Server Settings opens the PPTP server', async () => {
      await go('pptp');
      await page.click('#pptp-add-btn');
      assert.equal(await page.isChecked('#pptp-modal-require_mppe'), true);
      await fillDialog(page, 'pptp-modal', { connect_to: 'vpn.lab.example', username: 'roamer', password: 'pptp pass 3' });
      const sent = saved('pptp');
      await page.click('#pptp-modal-ok');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.auto_reconnect, body.require_mppe, body.profile], [true, true, 'default-encryption']);
      await toast('PPTP Saved | Client pptp-out1 configuration saved');
      const peers = () => r.box.readFile('/etc/ppp/peers/pptp-out1');
      assert.match(peers() || '', /pty "pptp vpn\.lab\.example --nolaunchpppd"\nname "roamer"\n/);
      assert.match(peers() || '', /require-mppe-128/);
      const row = '#pptp-tbody tr[data-name="pptp-out1"]';
      await page.waitForSelector(row);
      assert.match(await page.textContent(row), /MPPE-128/);
      // A value the daemon refuses: its words, the dialog stays open.
      await page.click('#pptp-add-btn');
      await fillDialog(page, 'pptp-modal', { name: 'bad', connect_to: 'host name with blanks', username: 'x', password: 'y' });
      await page.click('#pptp-modal-ok');
      await waitToast(page, (s) => /^Error \| .*connect_to/.test(s), 'the refusal naming the field');
      await clearToasts(page);
      assert.equal(await page.isVisible('#pptp-modal'), true);
      await page.click('#pptp-modal .q-close');
      await act(page, 'pppc-state', { kind: 'pptp', name: 'pptp-out1', to: '1' });
      await toast('Disabled | pptp-out1 state updated');
      await waitFor('X on the row', async () => (await page.textContent(`${row} td:first-child`)).trim() === 'X');
      assert.equal(client('pptp', 'pptp-out1').disabled, true);
      assert.equal(await page.locator(`${row} [data-act="pppc-state"]`).textContent(), 'Enable');
      await act(page, 'pppc-delete', { kind: 'pptp', name: 'pptp-out1' });
      await toast('Deleted | PPTP client pptp-out1 removed');
      assert.equal(client('pptp', 'pptp-out1'), undefined);
      assert.equal(peers(), null);
      assert.match(page.dialogs.map((d) => d.message).join('\n'), /Are you sure you want to delete PPTP client pptp-out1\?/);
      await page.click('#pptp-server-btn');
      await waitFor('the PPP screen on its PPTP tab', () => page.isVisible('#ppp-panel-pptp'));
    }],
  ];
  await runCases(t, page, cases);
  await t.test('no page error', () => assert.deepEqual(page.pageErrors, []));

  await t.test('the read account: no write control works, no secret shown', async (st) => {
    const rp = await readerPage(r);
    const want = () => waitRefusal(rp);
    await rp.evaluate(() => navigate('pppoe'));
    await rp.waitForSelector('#pppoe-tbody tr[data-name="pppoe-out1"]');
    const steps = [
      ['dial', async () => { await act(rp, 'pppc-dial', { kind: 'pppoe', name: 'pppoe-out1' }); await want(); }],
      ['disable', async () => { await act(rp, 'pppc-state', { kind: 'pppoe', name: 'pppoe-out1', to: '1' }); await want(); }],
      ['delete', async () => { await act(rp, 'pppc-delete', { kind: 'pppoe', name: 'pppoe-out1' }); await want(); }],
      ['save', async () => {
        await act(rp, 'pppc-edit', { kind: 'pppoe', name: 'pppoe-out1' });
        await fillDialog(rp, 'pppoe-modal', { password: 'x' });
        await rp.click('#pppoe-modal-ok');
        await want();
        await rp.click('#pppoe-modal .q-close');
      }],
      ['nothing changed, no secret reached the page', async () => {
        assert.equal(client('pppoe', 'pppoe-out1').disabled, false);
        await rp.evaluate(() => navigate('l2tp'));
        await rp.waitForSelector('#l2tp-tbody tr[data-name="l2tp-out1"]');
        for (const s of ['isp "pass" 1', 'l2tp pass 5', 'l2tp psk 5']) assert.equal(await pageHolds(rp, s), false, s);
      }],
    ];
    await runCases(st, rp, steps);
  });
});
