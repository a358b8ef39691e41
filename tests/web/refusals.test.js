// Every refusal reaches the administrator: the read account presses every
// row action of every screen, and OK in each dialog that opens with the
// record as it is, and each time the daemon's refusal shows as a toast. No
// answer is dropped on the way, and no form waits for a secret the read
// account is never sent (its private and pre-shared keys and passwords are
// blanked in its lists).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Router, waitFor, toasts, clearToasts, requireLab, runCases, readerPage, READ_ONLY_REFUSAL } = require('./lab.js');

// Row actions that show or select and ask the daemon for nothing, and
// those that open an empty form for a new record, which asks for its
// values before anything is sent.
const NOT_SENT = new Set(['navigate', 'copy-text', 'iface-expand', 'ospf-select', 'rf-select', 'geo-view', 'cert-view', 'bridge-ip-add', 'iface-add-vlan']);

// The dialogs whose stored record holds a secret the read account is not
// sent: each must reach the daemon from an unchanged OK.
const WITHHELD = [
  ['wireguard', 'wg-edit'], ['ipsec', 'ipsec-edit'], ['zororov', 'zrov-edit'], ['ppp', 'ppps-edit'],
  ['pppoe', 'pppc-edit'], ['l2tp', 'pppc-edit'], ['pptp', 'pppc-edit'],
];

test('refusals', { timeout: 1500000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('ref', { peer: true });
  t.after(() => r.close());
  const call = (m, p, b) => {
    const res = r.api.call(m, p, b, r.adminToken);
    assert.ok(res.status < 300, `${m} ${p}: ${res.status} ${res.text}`);
    return res.data;
  };
  // One record on each screen, those with secrets among them.
  r.box.exec(['ip', 'link', 'add', 'xr0', 'type', 'veth', 'peer', 'name', 'xr1']);
  call('POST', '/api/bridge/bridges', { name: 'br7', comment: 'b' });
  call('POST', '/api/bridge/ports', { bridge: 'br7', interface: 'xr0', comment: 'p' });
  call('POST', '/api/bridge/vlans', { bridge: 'br7', vlan_ids: '5', tagged: ['xr0'], comment: 'v' });
  call('POST', '/api/routes', { dst_address: '203.0.113.0/24', gateway: '192.0.2.2', check_gateway: 'none', comment: 'r' });
  call('POST', '/api/routing/rules', { priority: 1500, src_address: '10.9.0.0/16', table: 'main', action: 'lookup' });
  call('POST', '/api/routing/bgp/peers', { name: 'up1', remote_address: '192.0.2.9', remote_as: 65009, password: 'bgp-md5-key' });
  call('POST', '/api/routing/bgp/networks', { network: '198.51.100.0/24' });
  call('POST', '/api/vrrp/instances', { name: 'vr1', interface: 'eth1', vrid: 9, priority: 100, virtual_ips: ['192.0.2.250/24'] });
  call('POST', '/api/dns/static', { name: 'host.lab', type: 'A', address: '192.0.2.5' });
  call('POST', '/api/dhcp-server/options', { name: 'tftp', code: 66, value: '"x"' });
  call('POST', '/api/dhcp-server/setup', { interface: 'eth1', address_space: '192.0.2.0/24', gateway: '192.0.2.1', address_pool: '192.0.2.100-192.0.2.120',
    dns_servers: ['192.0.2.1'], lease_time: '12h' });
  call('POST', '/api/firewall/filter', { chain: 'input', action: 'accept', protocol: 'tcp', dst_port: '9999' });
  call('POST', '/api/firewall/nat', { chain: 'srcnat', action: 'masquerade', out_interface: 'eth1' });
  call('POST', '/api/firewall/mangle', { chain: 'prerouting', action: 'mark-connection', new_connection_mark: 'm1' });
  call('POST', '/api/firewall/address-lists', { name: 'blocked', address: '192.0.2.77' });
  call('POST', '/api/vpn/wireguard/interfaces', { name: 'wg0', listen_port: 51820, address: '10.10.0.1/24', mtu: 1420, private_key: r.box.exec(['wg', 'genkey']).trim() });
  call('POST', '/api/vpn/wireguard/peers', { interface: 'wg0', name: 'laptop', public_key: r.box.exec(['sh', '-c', 'wg genkey | wg pubkey']).trim(),
    allowed_ips: ['10.10.0.2/32'], preshared_key: r.box.exec(['wg', 'genpsk']).trim() });
  call('POST', '/api/vpn/ipsec/tunnels', { name: 'site-b', remote_addrs: '192.0.2.66', preshared_key: 'site b key', local_subnet: '10.97.1.0/24',
    remote_subnet: '10.97.2.0/24', auto_start: false });
  call('POST', '/api/vpn/eoip', { name: 'eoip1', tunnel_id: 77, remote_address: '192.0.2.67' });
  call('POST', '/api/vpn/zororov/tunnels', { name: 'zr1', mode: 'server', listen_port: 51877, local_address: '10.96.0.1/24', psk: 'ab'.repeat(32), disabled: true });
  call('POST', '/api/vpn/ppp/secrets', { name: 'user1', password: 'user-pass-1' });
  call('POST', '/api/vpn/ppp/profiles', { name: 'prof1', local_address: '10.95.0.1', remote_address: '10.95.0.10-10.95.0.20' });
  call('POST', '/api/vpn/pppoe/clients', { name: 'pppoe-x', interface: 'eth1', username: 'isp', password: 'isp-pass', profile: 'default', mtu: 1492, disabled: true });
  call('POST', '/api/vpn/l2tp/clients', { name: 'l2tp-x', connect_to: '192.0.2.2', username: 'u', password: 'l2tp-pass', disabled: true });
  call('POST', '/api/vpn/pptp/clients', { name: 'pptp-x', connect_to: '192.0.2.2', username: 'u', password: 'pptp-pass', disabled: true });
  call('POST', '/api/certificates/ca', { name: 'lab-ca', common_name: 'Lab CA' });

  const rp = await readerPage(r);
  const refused = [];
  rp.on('response', (res) => { if (res.request().method() !== 'GET' && res.status() === 403) refused.push(res.url()); });
  const tabs = await rp.evaluate(() => SCREENS.map((s) => s.tab).filter((tab) => screenOpen(tab)));
  const pressed = new Set();

  // The visible dialog, if one opened.
  const openDialog = () => rp.evaluate(() => {
    const m = Array.from(document.querySelectorAll('.q-modal')).find((x) => !x.classList.contains('hidden'));
    return m ? m.id : null;
  });
  const closeDialog = (id) => rp.evaluate((m) => {
    const el = document.getElementById(m);
    if (!el || el.classList.contains('hidden')) return;
    const xs = Array.from(el.querySelectorAll('[aria-label="Close"]'));
    xs[xs.length - 1].click();
  }, id);

  const cases = tabs.map((tab) => [tab, async () => {
    await rp.evaluate((x) => navigate(x), tab);
    await rp.evaluate(() => waitForPoll());
    const subs = await rp.evaluate((s) => Array.from(document.querySelectorAll(`#section-${s} button.q-subtab`))
      .filter((b) => b.dataset.act !== 'navigate' && b.offsetParent !== null).map((b) => b.id), tab);
    for (const sub of subs.length ? subs : [null]) {
      if (sub) await rp.click('#' + sub);
      await rp.evaluate(() => waitForPoll());
      const acts = await rp.evaluate(([s, skip]) => Array.from(new Set(Array.from(document.querySelectorAll(`#section-${s} tbody [data-act]`))
        .filter((el) => el.offsetParent !== null && !skip.includes(el.dataset.act)).map((el) => el.dataset.act))), [tab, Array.from(NOT_SENT)]);
      for (const name of acts) {
        const where = `${tab}${sub ? ' ' + sub : ''}: ${name}`;
        const controls = rp.locator(`#section-${tab} tbody [data-act="${name}"] >> visible=true`);
        // The first control of the action that changes something: a
        // dialog without OK (a learnt route's properties) only shows.
        for (let i = 0, n = await controls.count(); i < n; i += 1) {
          await clearToasts(rp);
          const before = refused.length;
          await controls.nth(i).click();
          const dlg = await waitFor(`${where} to answer or open a dialog`, async () => (await openDialog()) || (refused.length > before ? 'none' : null), 20000);
          try {
            // A dialog: OK with the record as it was loaded.
            if (dlg !== 'none') {
              const ok = await rp.evaluate((m) => {
                const b = Array.from(document.querySelectorAll(`#${m} button[type=submit], #${m} button.q-btn-primary`)).find((x) => x.offsetParent !== null);
                if (b) b.click();
                return !!b;
              }, dlg);
              if (!ok) continue;
            }
            let seen = [];
            await waitFor(`${where}: the refusal as a toast`, async () => (seen = await toasts(rp)).some((x) => x.endsWith(' | ' + READ_ONLY_REFUSAL)), 20000)
              .catch((e) => { e.message += `; toasts: ${JSON.stringify(seen)}`; throw e; });
            assert.ok(refused.length > before, `${where}: the daemon was asked`);
          } finally {
            if (dlg !== 'none') await closeDialog(dlg);
          }
          pressed.add(`${tab} ${name}`);
          break;
        }
      }
    }
  }]);
  await runCases(t, rp, cases);

  await t.test('every record with a withheld secret was edited', () => {
    for (const [tab, name] of WITHHELD) assert.ok(pressed.has(`${tab} ${name}`), `${tab} ${name} was not pressed`);
    assert.deepEqual(rp.pageErrors, []);
  });
});
