// The DHCP and DNS screens against the real daemon and host: a DHCP client
// on the router served by dnsmasq in an upstream sandbox, the DHCP server
// through the setup wizard and the dialogs (dnsmasq's drop-in, a lease
// served to a dhclient in a peer sandbox and listed on the screen), the
// wizard's address plan for every prefix length, and the DNS sub-tab (the
// drop-in, a static record answered by dig from the peer). Then the read
// account.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const { act, fillDialog, Router, Sandbox, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, ROOT, runCases, readerPage, waitRefusal, shot } = require('./lab.js');

const SANDBOX = path.join(ROOT, 'tests', 'lab', 'sandbox');

// The network, broadcast and host range of a.b.c.d/p, worked out here on
// its own for the wizard's table.
function subnet(addr, p) {
  const n = addr.split('.').reduce((a, o) => a * 256 + Number(o), 0);
  const size = 2 ** (32 - p);
  const net = Math.floor(n / size) * size;
  return { net, bcast: net + size - 1, ip: n };
}
const toInt = (s) => s.split('.').reduce((a, o) => a * 256 + Number(o), 0);
const toIp = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');

// A dhclient in a peer sandbox: one try; the lease file is read back.
function peerDhclient(box, ifname, tag, hostname) {
  box.writeFile(`/run/${tag}.conf`, `timeout 20;\n${hostname ? `send host-name "${hostname}";\n` : ''}request subnet-mask, broadcast-address, routers, domain-name-servers;\n`);
  const r = box.tryExec(['dhclient', '-1', '-4', '-cf', `/run/${tag}.conf`, '-pf', `/run/${tag}.pid`, '-lf', `/var/lib/dhcp/${tag}.leases`, ifname], { timeout: 60000 });
  const leases = box.readFile(`/var/lib/dhcp/${tag}.leases`) || '';
  const m = [...leases.matchAll(/fixed-address ([\d.]+);/g)].pop();
  return { code: r.code, address: m ? m[1] : '' };
}

test('dhcp and dns screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('dhc', { peer: true });
  // The upstream of the router's DHCP client: dnsmasq on wan0's far side.
  const up = new Sandbox('dhu');
  const kids = [];
  t.after(async () => {
    for (const k of kids) { try { process.kill(-k.pid, 'SIGKILL'); } catch (e) { /* gone */ } }
    up.destroy();
    await r.close();
  });
  r.box.link('wan0', up, 'eth0', '', '10.70.0.1/24');
  // The link holds no other host: the server need not ping each new
  // address for 3 s before it offers it (--no-ping).
  kids.push(spawn(SANDBOX, ['exec', up.name, '--', 'dnsmasq', '--keep-in-foreground', '--conf-file=/dev/null', '--port=0', '--interface=eth0',
    '--bind-interfaces', '--dhcp-range=10.70.0.50,10.70.0.99,255.255.255.0,2m', '--dhcp-option=3,10.70.0.1', '--dhcp-option=6,10.70.0.1',
    '--dhcp-leasefile=/var/lib/misc/up.leases', '--dhcp-authoritative', '--no-ping', '--log-facility=-'], { stdio: 'ignore', detached: true }));
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const ok = (dlg) => page.click(`#${dlg}-ok`);
  const dropIn = () => r.box.readFile('/etc/dnsmasq.d/quenzo_dhcp.conf') || '';

  const cases = [
    ['the wizard\'s address plan for every prefix from /8 to /30', async () => {
      const rows = [];
      for (let p = 8; p <= 30; p++) {
        for (const addr of ['10.1.2.3', '172.20.255.254', '192.168.7.1']) {
          const plan = await page.evaluate(([a, q]) => addressPlan(a + '/' + q), [addr, p]);
          const s = subnet(addr, p);
          const [first, last] = plan.pool.split('-').map(toInt);
          const gw = toInt(plan.gateway);
          rows.push([addr + '/' + p, plan.network === toIp(s.net) + '/' + p, gw > s.net && gw < s.bcast, first > s.net && last < s.bcast && first <= last,
            gw < first || gw > last]);
        }
      }
      assert.deepEqual(rows.filter((x) => x.slice(1).some((v) => !v)), []);
      // Where the address is the network's own, the gateway is its first host.
      assert.deepEqual(await page.evaluate(() => addressPlan('10.0.0.0/30')), { network: '10.0.0.0/30', prefix: 30, broadcast: '10.0.0.3', gateway: '10.0.0.1',
        start: '10.0.0.2', end: '10.0.0.2', pool: '10.0.0.2-10.0.0.2' });
    }],
    ['setup wizard: the plan of eth1, a lease in the shown range for a peer dhclient, listed with its host name', async () => {
      await go('dhcp-server');
      await page.click('#dhcp-setup-btn');
      await page.selectOption('#dhcp-setup-wizard-modal-interface', 'eth1');
      assert.deepEqual(await page.evaluate(() => ['address_space', 'gateway', 'address_pool', 'dns_servers'].map((k) => document.getElementById('dhcp-setup-wizard-modal-' + k).value)),
        ['192.0.2.0/24', '192.0.2.1', '192.0.2.10-192.0.2.254', '192.0.2.1, 1.1.1.1, 8.8.8.8']);
      await fillDialog(page, 'dhcp-setup-wizard-modal', { address_pool: '192.0.2.100-192.0.2.120' });
      await ok('dhcp-setup-wizard-modal');
      await toast('DHCP Setup Complete | DHCP Server setup finished on eth1');
      // The range is tied to the link by its tag; where dnsmasq listens is its own file.
      assert.match(dropIn(), /dhcp-range=tag:eth1,/);
      assert.match(dropIn(), /dhcp-range=.*192\.0\.2\.100,192\.0\.2\.120/);
      const lease = peerDhclient(r.peer, 'eth0', 'p1', 'labhost1');
      assert.equal(lease.code, 0);
      const a = toInt(lease.address);
      assert.ok(a >= toInt('192.0.2.100') && a <= toInt('192.0.2.120'), lease.address);
      await page.click('#dhcp-server-subtab-leases');
      await waitFor('the lease on the screen', async () => {
        await page.evaluate(() => loadDHCPServer());
        return page.evaluate((ip) => Array.from(document.querySelectorAll('#dhcp-leases-tbody tr')).some((tr) => tr.textContent.includes(ip) && tr.textContent.includes('labhost1')), lease.address);
      });
      await shot(page, 'dhcp-server-data');
      // Made static: a reservation in the drop-in.
      const l = call('GET', '/api/dhcp-server/leases').data.find((x) => x.address === lease.address);
      await act(page, 'dhcpl-static', { id: l.id });
      await toast(`Lease Made Static | IP ${lease.address} permanently reserved for ${l.mac_address}`);
      assert.match(dropIn(), new RegExp(`dhcp-host=${l.mac_address.toLowerCase()},${lease.address.replace(/\./g, '\\.')}`));
    }],
    ['server, network, option and static lease dialogs; a network edit keeps what the dialog does not show', async () => {
      await page.click('#dhcp-server-subtab-options');
      await page.click('#dhcp-server-primary-add-btn');
      await fillDialog(page, 'dhcp-option-modal', { name: 'tftp', code: 66, value: '192.0.2.5' });
      await ok('dhcp-option-modal');
      await toast('Option Saved | DHCP option tftp (#66) configured');
      await page.click('#dhcp-server-subtab-networks');
      const net = call('GET', '/api/dhcp-server/networks').data[0];
      assert.ok(net.ntp_servers && net.ntp_servers.length, JSON.stringify(net));
      await act(page, 'dhcpn-edit', { id: net.id });
      const opt = call('GET', '/api/dhcp-server/options').data.find((o) => o.name === 'tftp');
      await page.check(`#dhcp-network-options input[value="${opt.id}"]`);
      await fillDialog(page, 'dhcp-network-modal', { comment: 'edited from the screen' });
      await ok('dhcp-network-modal');
      await toast(`Network Saved | Subnet ${net.address} configured successfully`);
      const after = call('GET', '/api/dhcp-server/networks').data.find((n) => n.id === net.id);
      assert.deepEqual([after.comment, after.ntp_servers, after.dhcp_options], ['edited from the screen', net.ntp_servers, [opt.id]]);
      assert.match(dropIn(), /dhcp-option=.*66,192\.0\.2\.5/);
      await page.click('#dhcp-server-subtab-leases');
      await page.click('#dhcp-server-primary-add-btn');
      await fillDialog(page, 'dhcp-static-lease-modal', { mac_address: '02:00:00:00:00:77', address: '192.0.2.77', hostname: 'printer' });
      await ok('dhcp-static-lease-modal');
      await toast('Static Lease Saved | IP 192.0.2.77 reserved for 02:00:00:00:00:77');
      assert.match(dropIn(), /dhcp-host=02:00:00:00:00:77,192\.0\.2\.77/);
      const st = call('GET', '/api/dhcp-server/leases').data.find((x) => x.address === '192.0.2.77');
      await act(page, 'dhcpl-delete', { id: st.id });
      await toast('Deleted | Static lease removed');
      assert.doesNotMatch(dropIn(), /192\.0\.2\.77/);
      // Disable and enable the server.
      await page.click('#dhcp-server-subtab-servers');
      const srv = call('GET', '/api/dhcp-server/servers').data[0];
      await act(page, 'dhcps-state', { id: srv.id });
      await toast('State Updated | Server disabled');
      assert.doesNotMatch(dropIn(), /dhcp-range=.*192\.0\.2\.100/);
      await act(page, 'dhcps-state', { id: srv.id });
      await toast('State Updated | Server enabled');
      assert.match(dropIn(), /dhcp-range=.*192\.0\.2\.100/);
    }],
    ['DHCP client on wan0: bound from the upstream, renewed, released, disabled, deleted', async () => {
      await go('dhcp-client');
      await page.click('#dhcp-client-add-btn');
      await page.selectOption('#modal-dhcp-client-interface', 'wan0');
      await fillDialog(page, 'modal-dhcp-client', { comment: 'uplink' });
      await ok('modal-dhcp-client');
      await toast('Success | DHCP Client activated on wan0');
      await waitFor('bound on the screen', async () => {
        await page.evaluate(() => loadDHCPClients());
        return page.evaluate(() => { const tr = document.querySelector('#dhcp-clients-tbody tr[data-id="dhcp-wan0"]'); return tr && /BOUND/.test(tr.textContent) && /10\.70\.0\.\d+/.test(tr.textContent); });
      }, 40000);
      await shot(page, 'dhcp-client-data');
      // The interface tree's DHCP pill leads to this screen.
      await go('interfaces');
      await page.click('#interfaces-tree-body [data-act="navigate"][data-tab="dhcp-client"] >> visible=true');
      assert.equal(await page.evaluate(() => state.activeTab), 'dhcp-client');
      await act(page, 'dhcpc-renew', { id: 'dhcp-wan0' });
      await toast('Renewing... | Requesting DHCP lease renewal from upstream server');
      await toast('Lease Renewed | DHCP renewal signal sent successfully');
      await act(page, 'dhcpc-release', { id: 'dhcp-wan0' });
      await toast('Lease Released | DHCP lease released from upstream server');
      await waitFor('no address on wan0', () => !r.box.exec(['ip', '-4', 'addr', 'show', 'dev', 'wan0']).includes('10.70.0.'));
      await act(page, 'dhcpc-edit', { id: 'dhcp-wan0' });
      assert.equal(await page.isDisabled('#modal-dhcp-client-interface'), true);
      await page.click('#modal-dhcp-client .q-close');
      await act(page, 'dhcpc-state', { id: 'dhcp-wan0', to: '0' });
      await toast('Updated | DHCP client disabled');
      await act(page, 'dhcpc-delete', { id: 'dhcp-wan0' });
      await toast('Deleted | DHCP client removed from wan0');
      assert.equal(call('GET', '/api/dhcp/clients').data.length, 0);
    }],
    ['DNS: presets, settings in the drop-in, a static record answered to the peer, flush', async () => {
      await go('settings');
      await page.waitForFunction(() => document.getElementById('dns-servers').value !== '');
      await page.fill('#dns-servers', '9.9.9.9 1.1.1.1');
      await page.click('[data-act="dns-preset"][data-list="8.8.8.8, 8.8.4.4"]');
      await page.click('[data-act="dns-preset"][data-list="8.8.8.8, 8.8.4.4"]');
      assert.equal(await page.inputValue('#dns-servers'), '9.9.9.9, 1.1.1.1, 8.8.8.8, 8.8.4.4');
      await page.fill('#dns-domain', 'lab.test');
      await page.check('#dns-allow-remote');
      // The typed values survive polls.
      await page.evaluate(() => waitForPoll());
      assert.equal(await page.inputValue('#dns-domain'), 'lab.test');
      await page.click('#dns-apply-btn');
      await toast('DNS Applied | Router DNS forwarders and resolver settings updated successfully');
      const conf = () => r.box.readFile('/etc/dnsmasq.d/quenzo_dns.conf') || '';
      assert.match(conf(), /server=9\.9\.9\.9[\s\S]*server=8\.8\.4\.4/);
      assert.match(conf(), /domain=lab\.test/);
      await page.click('#dns-static-add-btn');
      await fillDialog(page, 'modal-static-dns', { name: 'printer.lab.test', address: '192.0.2.77', ttl: '' });
      await ok('modal-static-dns');
      await toast('Static DNS Saved | Saved record printer.lab.test -> 192.0.2.77');
      assert.equal(call('GET', '/api/dns/static').data.find((x) => x.name === 'printer.lab.test').ttl, 3600);
      await waitFor('dig from the peer', () => r.peer.tryExec(['dig', '+short', '+time=1', '+tries=1', '@192.0.2.1', 'printer.lab.test']).out.trim() === '192.0.2.77', 30000);
      await page.click('#dns-flush-btn');
      await toast('Cache Flushed | Router DNS cache cleared and static hosts reloaded');
      await page.waitForFunction(() => document.getElementById('dns-resolv-conf').textContent.includes('nameserver'));
      await shot(page, 'settings-dns-data');
      const rec = call('GET', '/api/dns/static').data.find((x) => x.name === 'printer.lab.test');
      await act(page, 'dns-state', { id: rec.id });
      await toast('Updated | Record disabled');
      assert.doesNotMatch(conf(), /printer\.lab\.test/);
      await act(page, 'dns-delete', { id: rec.id });
      await toast('Deleted | Static DNS record deleted');
      // A name the daemon refuses: its words on the screen.
      await page.click('#dns-static-add-btn');
      await fillDialog(page, 'modal-static-dns', { name: 'bad name!', address: '192.0.2.1' });
      const direct = call('POST', '/api/dns/static', { id: '', name: 'bad name!', type: 'A', address: '192.0.2.1', ttl: 3600, comment: '', disabled: false });
      assert.ok(direct.status >= 400, direct.text);
      await ok('modal-static-dns');
      await toast('Error | ' + direct.data.message);
      await page.click('#modal-static-dns .q-close');
    }],
    ['the DHCP client dialog offers no bridge member port, though the Bridge screen was never opened', async () => {
      r.box.exec(['ip', 'link', 'add', 'dp0', 'type', 'veth', 'peer', 'name', 'dp1']);
      assert.equal(call('POST', '/api/bridge/bridges', { name: 'brd0' }).status, 200);
      const port = call('POST', '/api/bridge/ports', { bridge: 'brd0', interface: 'dp0' });
      assert.equal(port.status, 200, port.text);
      const fresh = await r.page({ user: 'admin', password: ADMIN_PASSWORD, hash: 'dhcp-client' });
      try {
        await waitFor('dp0 listed', () => fresh.evaluate(() => state.interfaces.some((i) => i.name === 'dp0')));
        await fresh.click('#dhcp-client-add-btn');
        await fresh.waitForSelector('#modal-dhcp-client:not(.hidden)');
        const offered = await fresh.$$eval('#modal-dhcp-client-interface option', (os) => os.map((o) => o.value));
        assert.ok(offered.includes('dp1'), offered.join(' '));
        assert.ok(offered.includes('brd0'), offered.join(' '));
        assert.ok(!offered.includes('dp0'), offered.join(' '));
        assert.equal(await fresh.evaluate(() => state.activeTab), 'dhcp-client');
        await fresh.click('#modal-dhcp-client .q-close');
        // Nor does the interface table offer one on it.
        await fresh.evaluate(() => navigate('interfaces'));
        await fresh.waitForSelector('[data-act="dhcp-add"][data-name="dp1"]', { state: 'attached' });
        assert.equal(await fresh.$('[data-act="dhcp-add"][data-name="dp0"]'), null);
      } finally {
        await fresh.context().close();
      }
    }],
  ];
  await runCases(t, page, cases);

  await t.test('the read account: every write control refused with the daemon\'s message', async (st) => {
    const rp = await readerPage(r);
    const want = () => waitRefusal(rp, 'Error');
    const steps = [
      ['DHCP client', async () => {
        await rp.evaluate(() => navigate('dhcp-client'));
        await rp.click('#dhcp-client-add-btn');
        await rp.selectOption('#modal-dhcp-client-interface', 'wan0');
        await rp.click('#modal-dhcp-client-ok');
        await want();
        await rp.click('#modal-dhcp-client .q-close');
      }],
      ['DHCP server', async () => {
        await rp.evaluate(() => navigate('dhcp-server'));
        await act(rp, 'dhcps-state', {});
        await want();
      }],
      ['DNS settings', async () => {
        await rp.evaluate(() => navigate('settings'));
        await rp.waitForFunction(() => document.getElementById('dns-servers').value !== '');
        await rp.click('#dns-apply-btn');
        await want();
      }],
      ['DNS record', async () => {
        await rp.click('#dns-static-add-btn');
        await rp.fill('#modal-static-dns-name', 'x.lab');
        await rp.fill('#modal-static-dns-address', '192.0.2.9');
        await rp.click('#modal-static-dns-ok');
        await want();
        await rp.click('#modal-static-dns .q-close');
      }],
    ];
    await runCases(st, rp, steps);
    assert.deepEqual(rp.pageErrors, []);
    await rp.context().close();
  });
  assert.deepEqual(page.pageErrors, []);
});
