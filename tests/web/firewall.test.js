// The firewall screens against the real daemon, iptables, ipset, conntrack
// and traffic between sandboxes:
//
//   lan 192.0.2.2 --- eth1 router wan0 --- wan 10.20.1.2
//                            | zone0
//                     zone 10.30.1.2: the HTTPS country zone service
//
// One table of rules made through the dialogs (a filter drop, an accept with
// a port range, a NAT masquerade and a port forward, a mangle mark, each with
// address lists, interface lists or a country), checked in iptables-save and
// by traffic; reordering; counters moving on the screen; GeoIP; connections
// and their kill; the read account.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const { act, Router, Sandbox, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, ROOT, runCases, readerPage, waitRefusal, shot } = require('./lab.js');

const SANDBOX = path.join(ROOT, 'tests', 'lab', 'sandbox');
const ZONES = process.env.QUENZO_LAB_ZONES || path.join(ROOT, 'build', 'tests', 'lab', 'quenzo-lab-zones');
const PROBE = process.env.QUENZO_LAB_PROBE || path.join(ROOT, 'build', 'tests', 'lab', 'quenzo-lab-probe');
const LAB = '/etc/zonelab';
const GR_ZONE = '# lab zone\n192.0.2.0/24\n198.51.100.0/24\n';

// The zone service's CA and server certificate, made in its sandbox.
function makeZoneCertificates(zone) {
  zone.writeFile(`${LAB}/ext.cnf`, 'subjectAltName=IP:10.30.1.2\nbasicConstraints=CA:FALSE\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  zone.exec(['openssl', 'req', '-x509', ...ec, '-keyout', `${LAB}/ca.key`, '-out', `${LAB}/ca.pem`, '-days', '2', '-subj', '/CN=Zone Lab CA']);
  zone.exec(['openssl', 'req', ...ec, '-keyout', `${LAB}/server.key`, '-out', `${LAB}/server.csr`, '-subj', '/CN=10.30.1.2']);
  zone.exec(['openssl', 'x509', '-req', '-in', `${LAB}/server.csr`, '-CA', `${LAB}/ca.pem`, '-CAkey', `${LAB}/ca.key`, '-CAcreateserial',
    '-out', `${LAB}/server.pem`, '-days', '2', '-extfile', `${LAB}/ext.cnf`]);
  zone.exec(['mkdir', '-p', `${LAB}/zones`]);
}

test('firewall screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const zone = new Sandbox('fwz');
  const wan = new Sandbox('fww');
  const kids = [];
  const bg = (box, argv) => { const k = spawn(SANDBOX, ['exec', box.name, '--', ...argv], { stdio: 'ignore', detached: true }); kids.push(k); return k; };
  makeZoneCertificates(zone);
  const r = await Router.start('fwl', {
    peer: true,
    env: { NORVANE_GEOIP_URL: 'https://10.30.1.2:8443', NORVANE_GEOIP_CA_BUNDLE: `${LAB}/ca.pem` },
    before: (box) => {
      // A stored rule the host refuses (a reset on udp), beside the usual
      // accepts of established traffic.
      box.writeFile('/etc/norvane-router/firewall/filter.json', JSON.stringify([
        { id: 'est-in', chain: 'input', action: 'accept', connection_state: ['established', 'related'] },
        { id: 'est-fwd', chain: 'forward', action: 'accept', connection_state: ['established', 'related'] },
        { id: 'planted', chain: 'input', action: 'reject', reject_with: 'tcp-reset', protocol: 'udp', comment: 'from a backup' }]));
      box.link('zone0', zone, 'eth0', '10.30.1.1/24', '10.30.1.2/24');
      box.link('wan0', wan, 'eth0', '10.20.1.1/24', '10.20.1.2/24');
      box.writeFile(`${LAB}/ca.pem`, zone.readFile(`${LAB}/ca.pem`));
      box.exec(['sysctl', '-qw', 'net.ipv4.ip_forward=1']);
    },
  });
  t.after(async () => {
    for (const k of kids) { try { process.kill(-k.pid, 'SIGKILL'); } catch (e) { /* gone */ } }
    await r.close();
    zone.destroy();
    wan.destroy();
  });
  const lan = r.peer;
  lan.exec(['ip', 'route', 'add', 'default', 'via', '192.0.2.1']);
  wan.exec(['ip', 'route', 'add', '192.0.2.0/24', 'via', '10.20.1.1']);
  zone.writeFile(`${LAB}/zones/gr.zone`, GR_ZONE);
  bg(zone, [ZONES, `${LAB}/server.pem`, `${LAB}/server.key`, `${LAB}/zones`, '10.30.1.2', '8443']);
  await waitFor('the zone service', () => zone.listening(8443));
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  call('POST', '/api/interfaces/eth1/metadata', { role: 'LAN', description: '' });
  call('POST', '/api/interfaces/wan0/metadata', { role: 'WAN', description: '' });
  const save = (table) => r.box.exec(['iptables-save', '-t', table]);
  const probe = (box, argv) => box.tryExec([PROBE, ...argv], { timeout: 30000 });
  const pingOk = (box, addr) => box.tryExec(['ping', '-c', '1', '-W', '1', addr]).code === 0;

  // A clean start: the default masquerade out of the WAN list would hide
  // what the test's own NAT rule does.
  for (const rule of call('GET', '/api/firewall/nat').data) call('DELETE', '/api/firewall/nat/' + encodeURIComponent(rule.id));
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const rules = (kind) => call('GET', '/api/firewall/' + kind).data;

  // Fills a rule dialog: rows open with "+", values set, the action chosen.
  const ruleDialog = async (kind, wanted) => {
    const pre = { filter: 'fw', nat: 'nat', mangle: 'mangle' }[kind];
    await page.click('#fw-primary-add-btn');
    await page.waitForSelector(`#${kind}-modal:not(.hidden)`);
    if (wanted.chain) await page.selectOption(`#${pre}-chain`, wanted.chain);
    for (const [key, value] of Object.entries(wanted.rows || {})) {
      const tab = await page.$eval(`#${pre}-field-${key}`, (el) => el.closest('[id*="-pane-"]').id.replace(/^.*-pane-/, ''));
      await page.click(`#${pre}-tab-btn-${tab}`);
      await page.click(`#${pre}-plus-${key}`);
      const inv = String(value).startsWith('!');
      const v = inv ? String(value).slice(1) : String(value);
      if (inv) await page.check(`#${pre}-inv-${key}`);
      const el = `#${pre}-val-${key}`;
      if (await page.$eval(el, (x) => x.tagName === 'SELECT')) await page.selectOption(el, v); else await page.fill(el, v);
    }
    await page.click(`#${pre}-tab-btn-action`);
    if (wanted.action) await page.selectOption(`#${pre}-action`, wanted.action);
    for (const [id, value] of Object.entries(wanted.act || {})) await page.fill(`#${pre}-act-${id}`, String(value));
    await page.click(`#${pre}-tab-btn-general`);
    if (wanted.comment) await page.fill(`#${pre}-comment`, wanted.comment);
    await page.click(`#${pre}-ok`);
  };

  await go('firewall');
  // The add button names what it adds, on the first sub-tab too.
  const label = async () => (await page.textContent('#fw-primary-add-btn')).trim();
  assert.equal(await label(), '+ Add Filter Rule');
  // The address list the rules use, made on the screen.
  await page.click('#fwtab-subtab-addrlist');
  assert.equal(await label(), '+ Add Address List');
  await page.click('#fwtab-subtab-filter');
  assert.equal(await label(), '+ Add Filter Rule');
  await page.click('#fwtab-subtab-addrlist');
  await page.click('#fw-primary-add-btn');
  await page.fill('#addrlist-modal-name', 'trusted');
  await page.fill('#addrlist-modal-address', '192.0.2.0/24');
  await page.click('#addrlist-modal-ok');
  await toast('Address List Item Saved | Saved 192.0.2.0/24 in trusted');
  assert.match(r.box.exec(['ipset', 'list', 'nv_trusted']), /192\.0\.2\.0\/24/);

  // Before any rule: lan reaches wan, and a TCP listener on wan sees lan's own address.
  bg(wan, [PROBE, 'listen', 'tcp', '9000']);
  bg(lan, [PROBE, 'listen', 'tcp', '80']);
  await waitFor('the listeners', () => wan.listening(9000) && lan.listening(80));
  assert.ok(pingOk(lan, '10.20.1.2'));
  assert.match(probe(lan, ['connect', 'tcp', '10.20.1.2', '9000']).out, /reply=from 192\.0\.2\.2:/);

  const cases = [
    ['filter drop: icmp from the trusted list to wan in forward', async () => {
      await page.click('#fwtab-subtab-filter');
      await ruleDialog('filter', { chain: 'forward', rows: { srclist: 'trusted', dst: '10.20.1.2', proto: 'icmp' }, action: 'drop', comment: 'no ping to wan' });
      await toast('Filter Rule Saved | Rule applied successfully to firewall');
      assert.match(save('filter'), /-A FORWARD .*-d 10\.20\.1\.2\/32 .*-p icmp .*--match-set nv_trusted src .*-j DROP/);
      assert.equal(pingOk(lan, '10.20.1.2'), false);
    }],
    ['filter accept: tcp ports 8000-8100 from the LAN interface list', async () => {
      await ruleDialog('filter', { chain: 'input', rows: { proto: 'tcp', dport: '8000-8100', inifacelist: 'LAN' }, action: 'accept' });
      await toast('Filter Rule Saved | Rule applied successfully to firewall');
      assert.match(save('filter'), /-A INPUT -i eth1 .*-p tcp .*8000:8100.* -j ACCEPT/);
    }],
    ['NAT masquerade out of wan0: wan sees the router\'s address', async () => {
      await page.click('#fwtab-subtab-nat');
      await ruleDialog('nat', { chain: 'srcnat', rows: { outiface: 'wan0' }, action: 'masquerade' });
      await toast('NAT Rule Saved | NAT mapping updated');
      assert.match(save('nat'), /-A POSTROUTING -o wan0 .*-j MASQUERADE/);
      assert.match(probe(lan, ['connect', 'tcp', '10.20.1.2', '9000']).out, /reply=from 10\.20\.1\.1:/);
    }],
    ['NAT port forward: wan:8080 reaches lan:80', async () => {
      await ruleDialog('nat', { chain: 'dstnat', rows: { proto: 'tcp', dport: '8080', iniface: 'wan0' }, action: 'dst-nat', act: { toaddr: '192.0.2.2', toport: '80' } });
      await toast('NAT Rule Saved | NAT mapping updated');
      assert.match(save('nat'), /-A PREROUTING -i wan0 .*-p tcp .*--dport 8080 .*-j DNAT --to-destination 192\.0\.2\.2:80/);
      assert.match(probe(wan, ['connect', 'tcp', '10.20.1.1', '8080']).out, /reply=from 10\.20\.1\.2:/);
    }],
    ['mangle mark: connections from the trusted list get a mark', async () => {
      await page.click('#fwtab-subtab-mangle');
      await ruleDialog('mangle', { chain: 'prerouting', rows: { srclist: 'trusted', proto: 'tcp' }, action: 'mark-connection', act: { newconnmark: 'lab_conn' } });
      await toast('Mangle Rule Saved | Marking rule updated');
      assert.match(save('mangle'), /-A PREROUTING .*--match-set nv_trusted src .*-j CONNMARK --set-xmark/);
      const held = bg(lan, [PROBE, 'connect', 'tcp', '10.20.1.2', '9000', '-hold']);
      await waitFor('a marked flow', () => /dport=9000 .*mark=[1-9]/.test(r.box.tryExec(['conntrack', '-L', '-p', 'tcp']).out));
      try { process.kill(-held.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }],
    ['the dialog offers only conditions the router enforces; a MAC condition reaches the host and the table', async () => {
      await page.click('#fwtab-subtab-filter');
      for (const [pre, keys] of [['fw', ['layer7', 'connrate', 'pcc', 'tlshost', 'ingresspriority', 'priority', 'ipv4options', 'psd']],
        ['nat', ['layer7', 'pcc', 'psd', 'ipv4options']], ['mangle', ['hotspot', 'tlshost', 'psd', 'layer7']]]) {
        for (const key of keys) assert.equal(await page.$(`#${pre}-plus-${key}`), null, `${pre} offers ${key}`);
        assert.ok(await page.$(`#${pre}-plus-srcmac`), `${pre} offers the MAC`);
      }
      // Nor actions the router cannot carry out.
      assert.ok(await page.$('#mangle-action option[value="mark-packet"]'), 'mangle offers mark-packet');
      for (const a of ['route', 'sniff-tzsp', 'sniff-pc', 'clear-df', 'strip-ipv4-options', 'fasttrack-connection']) {
        assert.equal(await page.$(`#mangle-action option[value="${a}"]`), null, `mangle offers ${a}`);
      }
      const mac = lan.exec(['cat', '/sys/class/net/eth0/address']).trim();
      await ruleDialog('filter', { chain: 'input', rows: { srcmac: mac, proto: 'icmp' }, action: 'drop', comment: 'lan mac' });
      await toast('Filter Rule Saved | Rule applied successfully to firewall');
      assert.match(save('filter'), new RegExp(`-A INPUT -p icmp .*-m mac --mac-source ${mac} .*-j DROP`));
      assert.equal(pingOk(lan, '192.0.2.1'), false);
      const rule = rules('filter').find((x) => x.comment === 'lan mac');
      await page.waitForFunction((id) => {
        const row = document.querySelector(`#filter-table-body tr[data-id="${id}"]`);
        return row && row.textContent.includes('Src. MAC Address');
      }, rule.id);
      assert.match(await page.textContent(`#filter-table-body tr[data-id="${rule.id}"]`), new RegExp(`Src\\. MAC Address ${mac}`, 'i'));
      await shot(page, 'firewall-mac-condition');
      call('DELETE', '/api/firewall/filter/' + encodeURIComponent(rule.id));
      assert.ok(pingOk(lan, '192.0.2.1'));
    }],
    ['interface lists offer role tags only; each condition only on the chains that take it', async () => {
      await page.click('#fwtab-subtab-nat');
      await page.click('#fw-primary-add-btn');
      await page.waitForSelector('#nat-modal:not(.hidden)');
      const offered = async (pre, key) => page.$eval(`#${pre}-plus-${key}`, (el) => !el.parentElement.classList.contains('hidden'));
      // srcnat is after routing: no source MAC, no incoming interface.
      assert.equal(await page.inputValue('#nat-chain'), 'srcnat');
      for (const key of ['srcmac', 'iniface', 'inifacelist']) assert.equal(await offered('nat', key), false, `srcnat offers ${key}`);
      assert.equal(await offered('nat', 'outiface'), true);
      await page.selectOption('#nat-chain', 'dstnat');
      for (const key of ['srcmac', 'iniface', 'inifacelist']) assert.equal(await offered('nat', key), true, `dstnat hides ${key}`);
      assert.equal(await offered('nat', 'outiface'), false);
      await page.click('#nat-modal button[data-act="fw-dlg-close"] >> nth=0');
      await page.click('#fwtab-subtab-filter');
      await page.click('#fw-primary-add-btn');
      await page.waitForSelector('#filter-modal:not(.hidden)');
      await page.selectOption('#fw-chain', 'output');
      assert.equal(await offered('fw', 'srcmac'), false);
      assert.equal(await offered('fw', 'outiface'), true);
      await page.selectOption('#fw-chain', 'input');
      assert.equal(await offered('fw', 'srcmac'), true);
      assert.equal(await offered('fw', 'outiface'), false);
      await page.click('#fw-plus-inifacelist');
      const lists = await page.$$eval('#fw-val-inifacelist option', (o) => o.map((x) => x.value));
      assert.ok(lists.includes('LAN') && lists.includes('WAN'), String(lists));
      for (const word of ['all', 'none', 'dynamic']) assert.ok(!lists.includes(word), `offers ${word}`);
      await page.click('#filter-modal button[data-act="fw-dlg-close"] >> nth=0');
      // The daemon refuses what the dialog no longer offers, naming it.
      const refused = r.api.call('POST', '/api/firewall/filter', { chain: 'forward', action: 'drop', in_interface_list: 'all' }, r.adminToken);
      assert.equal(refused.status, 400);
      assert.match(refused.data.message, /^invalid in_interface_list "all": /);
    }],
    ['a stored rule the host refused shows the host\'s reason and changes nothing else', async () => {
      await page.click('#fwtab-subtab-filter');
      const planted = rules('filter').find((x) => x.id === 'planted');
      assert.match(planted.not_applied, /^refused by the host: /);
      await page.waitForFunction(() => {
        const row = document.querySelector('#filter-table-body tr[data-id="planted"]');
        return row && row.textContent.includes('Not applied: refused by the host');
      });
      const row = await page.textContent('#filter-table-body tr[data-id="planted"]');
      assert.match(row, /X/);
      assert.doesNotMatch(save('filter'), /tcp-reset/);
      // The rules the dialogs made went in beside it.
      assert.match(save('filter'), /-A INPUT .*8000:8100.* -j ACCEPT/);
    }],
    ['a country from the zone service: the set is loaded and drops the lan\'s pings', async () => {
      await page.click('#fwtab-subtab-filter');
      await ruleDialog('filter', { chain: 'input', rows: { srcgeo: 'GR', proto: 'icmp' }, action: 'drop', comment: 'no pings from GR' });
      await toast('Filter Rule Saved | Rule applied successfully to firewall');
      await waitFor('the GR set loaded', () => /192\.0\.2\.0\/24/.test(r.box.tryExec(['ipset', 'list', 'nv_geo_GR']).out), 30000);
      assert.equal(pingOk(lan, '192.0.2.1'), false);
      await page.click('#fwtab-subtab-geo');
      await page.fill('#geo-search-input', 'GR');
      await page.waitForFunction(() => /IN USE \(1\)/.test(document.getElementById('geo-table-body').textContent));
      await act(page, 'geo-sync', { code: 'GR' });
      await toast('Synced | Loaded 2 CIDR blocks for GR');
      // A zone the service refuses: the daemon's words.
      await act(page, 'geo-sync', { code: 'FR' }).catch(async () => { await page.fill('#geo-search-input', 'FR'); await act(page, 'geo-sync', { code: 'FR' }); });
      await waitToast(page, (s) => s.startsWith('Sync Error | ') && s.length > 'Sync Error | '.length);
      await clearToasts(page);
      await shot(page, 'firewall-geo-data');
      await page.fill('#geo-search-input', '');
    }],
    ['GeoIP Update Now: a failed refresh shows its failure until one succeeds; the badge counts the enabled countries', async () => {
      const status = () => call('GET', '/api/firewall/geoip/status').data;
      const badge = async () => (await page.textContent('#fw-badge-geo')).trim();
      assert.equal(await badge(), String(status().enabled_count));
      zone.exec(['rm', '-f', `${LAB}/zones/gr.zone`]);
      await page.click('#geo-btn-update-now');
      await toast(/^Update Failed \| .*\bGR\b/);
      assert.ok(await page.isVisible('#geo-stat-error'));
      assert.match(await page.textContent('#geo-stat-error'), /^Last update failed: .*\bGR\b/);
      assert.match(status().last_error, /\bGR\b/);
      zone.writeFile(`${LAB}/zones/gr.zone`, GR_ZONE);
      await page.click('#geo-btn-update-now');
      await toast(/^Update Finished \| Loaded 2 subnets for 1 country$/);
      assert.equal(await page.isVisible('#geo-stat-error'), false);
      // Every load of the screen shows the same count.
      for (const tab of ['dashboard', 'firewall']) await go(tab);
      await page.click('#fwtab-subtab-geo');
      await waitFor('the badge after a fresh load', async () => (await badge()) === String(status().enabled_count));
      assert.equal(await badge(), '1');
    }],
    ['reordering through the screen changes the order in iptables-save; a refused move says so', async () => {
      await page.click('#fwtab-subtab-filter');
      const order = () => save('filter').split('\n').filter((l) => /-A INPUT .*(nv_geo_GR|8000:8100)/.test(l)).map((l) => (l.includes('nv_geo_GR') ? 'geo' : 'ports'));
      assert.deepEqual(order(), ['ports', 'geo']);
      const geo = rules('filter').find((x) => x.comment === 'no pings from GR');
      await act(page, 'fw-move', { kind: 'filter', id: geo.id, dir: 'up' });
      await waitFor('the geo rule first', () => order()[0] === 'geo');
      await page.route('**/api/firewall/filter/*/move', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":true,"message":"move refused"}' }));
      await act(page, 'fw-move', { kind: 'filter', id: geo.id, dir: 'down' });
      await toast('Error | move refused');
      await page.unroute('**/api/firewall/filter/*/move');
      assert.deepEqual(order(), ['geo', 'ports']);
    }],
    ['counters move in place while the lan pings; a poll that changed nothing touches no row', async () => {
      const drop = rules('filter').find((x) => x.comment === 'no ping to wan');
      await page.evaluate(() => waitForPoll());
      await page.evaluate((id) => { document.querySelector(`#filter-table-body tr[data-id="${id}"]`).dataset.kept = '1'; }, drop.id);
      const before = await page.textContent(`#filter-pkts-${drop.id}`);
      lan.tryExec(['ping', '-c', '5', '-i', '0.2', '-W', '1', '10.20.1.2']);
      await waitFor('the counter moved', async () => {
        await page.evaluate(() => waitForPoll());
        return (await page.textContent(`#filter-pkts-${drop.id}`)) !== before;
      });
      assert.equal(await page.evaluate((id) => document.querySelector(`#filter-table-body tr[data-id="${id}"]`).dataset.kept, drop.id), '1');
      // Nothing changed (the NAT rules see none of the page's own traffic,
      // which the input rules count): no row is touched.
      await page.evaluate(() => waitForPoll());
      await page.evaluate(() => {
        window.__mutations = 0;
        window.__obs = new MutationObserver((m) => { window.__mutations += m.length; });
        window.__obs.observe(document.getElementById('nat-table-body'), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await page.evaluate(() => waitForPoll());
      assert.equal(await page.evaluate(() => { window.__obs.disconnect(); return window.__mutations; }), 0);
      await shot(page, 'firewall-data');
    }],
    ['the dialog keeps what it does not show and values not among its choices', async () => {
      const drop = rules('filter').find((x) => x.comment === 'no ping to wan');
      // The list as the daemon gives it, with an interface that is not
      // listed any more and a key this page does not know on the rule.
      const list = rules('filter');
      for (const x of list) if (x.id === drop.id) { x.in_interface = '!eth9'; x.kept_by_the_dialog = 'yes'; }
      await page.route('**/api/firewall/filter', (route) => (route.request().method() === 'GET'
        ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(list) }) : route.continue()));
      await page.evaluate(() => loadFirewall(true));
      await act(page, 'fw-edit', { kind: 'filter', id: drop.id });
      assert.equal(await page.isChecked('#fw-inv-iniface'), true);
      assert.equal(await page.inputValue('#fw-val-iniface'), 'eth9');
      const sent = page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith('/api/firewall/filter'));
      await page.click('#fw-ok');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.in_interface, body.kept_by_the_dialog, body.protocol, body.dst_address], ['!eth9', 'yes', 'icmp', '10.20.1.2']);
      await clearToasts(page);
      await page.unroute('**/api/firewall/filter');
      // The saved rule (the daemon applies !eth9): put it back as it was.
      call('POST', '/api/firewall/filter', { ...drop, in_interface: '' });
    }],
    ['connections: a held flow is listed and killed from the screen', async () => {
      const held = bg(lan, [PROBE, 'connect', 'tcp', '10.20.1.2', '9000', '-hold']);
      const flows = () => r.box.tryExec(['conntrack', '-L', '-p', 'tcp']).out;
      const sport = await waitFor('the held flow in conntrack', () => {
        const m = /ESTABLISHED src=192\.0\.2\.2 dst=10\.20\.1\.2 sport=(\d+) dport=9000/.exec(flows());
        return m && m[1];
      });
      const established = () => new RegExp(`ESTABLISHED src=192\\.0\\.2\\.2 dst=10\\.20\\.1\\.2 sport=${sport} dport=9000`).test(flows());
      await page.click('#fwtab-subtab-connections');
      await page.fill('#conns-search-input', sport);
      const row = `#conns-table-body tr:has-text("192.0.2.2:${sport}")`;
      await waitFor('the flow on the screen', async () => {
        await page.evaluate(() => loadConnections());
        return (await page.locator(row).count()) > 0;
      });
      await shot(page, 'firewall-connections-data');
      await page.locator(`${row} [data-act="conn-kill"]`).first().click();
      await toast(`Terminated | Killed flow 192.0.2.2:${sport} -> 10.20.1.2:9000`);
      await waitFor('the flow gone from conntrack', () => !established());
      try { process.kill(-held.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }],
    ['delete: a refusal never shows success; a confirmed delete leaves iptables', async () => {
      await page.click('#fwtab-subtab-nat');
      const fwd = rules('nat').find((x) => x.action === 'dst-nat');
      await page.route('**/api/firewall/nat/*', (route) => (route.request().method() === 'DELETE'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":true,"message":"delete refused"}' }) : route.continue()));
      await act(page, 'fw-delete', { kind: 'nat', id: fwd.id });
      await toast('Error | delete refused');
      await page.unroute('**/api/firewall/nat/*');
      await act(page, 'fw-delete', { kind: 'nat', id: fwd.id });
      await toast('Deleted | NAT rule removed');
      assert.doesNotMatch(save('nat'), /DNAT/);
    }],
  ];
  await runCases(t, page, cases);

  await t.test('the read account: every write control refused with the daemon\'s message', async (st) => {
    const rp = await readerPage(r, { hash: 'firewall' });
    const want = () => waitRefusal(rp, 'Error');
    rp.autoAccept = true;
    const steps = [
      ['rule dialog', async () => { await rp.click('#fw-primary-add-btn'); await rp.click('#fw-ok'); await want(); await rp.click('#filter-modal button[data-act="fw-dlg-close"] >> nth=0'); }],
      ['move', async () => { await rp.locator('#filter-table-body [data-act="fw-move"] >> visible=true').first().click(); await want(); }],
      ['state', async () => { await rp.locator('#filter-table-body [data-act="fw-state"] >> visible=true').first().click(); await want(); }],
      ['reset counters', async () => { await rp.click('#fw-reset-counters-btn'); await want(); }],
      ['address list', async () => {
        await rp.click('#fwtab-subtab-addrlist');
        await rp.locator('#addrlist-table-body [data-act="addrlist-delete"] >> visible=true').first().click();
        await want();
      }],
    ];
    await runCases(st, rp, steps);
    assert.deepEqual(rp.pageErrors, []);
    await rp.context().close();
  });
  assert.deepEqual(page.pageErrors, []);
});
