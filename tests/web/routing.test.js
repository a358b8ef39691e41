// The routing screens against the real daemon and host: static routes,
// policy rules and tables (the kernel, `ip rule`, rt_tables), BGP and OSPF
// with a BIRD peer in a second sandbox (Established, Full, routes both
// ways), routing filters (bird.conf) and VRRP (keepalived.conf, the VIP).
// One table of cases on one router; then the read account.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { act, fillDialog, Router, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, runCases, readerPage, waitRefusal, shot } = require('./lab.js');


const PEER_BIRD = `log stderr all;
router id 192.0.2.2;
protocol device { scan time 10; }
protocol direct { ipv4; }
protocol static nets { ipv4; route 172.16.50.0/24 blackhole; route 172.16.51.0/24 blackhole; }
protocol bgp r {
    local 192.0.2.2 as 65002;
    neighbor 192.0.2.1 as 65001;
    password "md5-secret";
    connect delay time 1;
    connect retry time 1;
    error wait time 1, 2;
    ipv4 { import all; export where proto = "nets"; };
}
protocol ospf v2 o {
    ipv4 { import all; export none; };
    area 0.0.0.0 {
        stubnet 172.16.60.0/24;
        interface "eth0" { hello 1; dead 4; type ptp; };
    };
}
`;

function ipJson(box, argv) { return JSON.parse(box.exec(['ip', '-j', ...argv]) || '[]'); }

test('routing screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('rtg', { peer: true });
  t.after(() => r.close());
  r.peer.writeFile('/etc/bird/bird.conf', PEER_BIRD);
  r.peer.exec(['bird', '-p', '-c', '/etc/bird/bird.conf']);
  r.peer.exec(['systemctl', 'start', 'bird']);
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const dyn = () => JSON.parse(r.box.readFile('/etc/norvane-router/routing/dynamic.json'));
  const birdc = (box, ...args) => box.tryExec(['birdc', ...args]).out;
  const ok = (dlg) => page.click(`#${dlg}-ok`);

  const cases = [
    ['static route: add, edit, disable, enable, delete; the kernel follows', async () => {
      await go('routes');
      await page.click('#routes-add-btn');
      await fillDialog(page, 'route-modal', { dst_address: '203.0.113.0/24', gateway: '192.0.2.2', check_gateway: 'none', distance: 0, comment: 'to the lab net' });
      await ok('route-modal');
      await toast('Route Saved | Route to 203.0.113.0/24 installed');
      const kernel = () => ipJson(r.box, ['route', 'show', '203.0.113.0/24']);
      await waitFor('the route in the kernel', () => kernel().some((x) => x.gateway === '192.0.2.2'));
      const id = call('GET', '/api/routes').data.find((x) => x.dst_address === '203.0.113.0/24' && x.static).id;
      await page.waitForSelector(`#routes-tbody tr[data-id="${id}"]`);
      await act(page, 'route-edit', { id });
      assert.equal(await page.inputValue('#route-modal-distance'), '0');
      await fillDialog(page, 'route-modal', { distance: 20 });
      await ok('route-modal');
      await toast('Route Saved | Route to 203.0.113.0/24 installed');
      await waitFor('metric 20', () => kernel().some((x) => x.metric === 20) && kernel().length === 1);
      await act(page, 'route-state', { id });
      await waitFor('the route withdrawn', () => kernel().length === 0);
      await page.waitForSelector(`#routes-tbody tr.q-dim[data-id="${id}"]`);
      await act(page, 'route-state', { id });
      await waitFor('the route back', () => kernel().length === 1);
      await shot(page, 'routes-data');
      await act(page, 'route-delete', { id });
      await toast('Deleted | Route removed');
      await waitFor('the route gone', () => kernel().length === 0);
    }],
    ['a route whose gateway no link reaches is saved, and the toast says the kernel refused it', async () => {
      await page.click('#routes-add-btn');
      await fillDialog(page, 'route-modal', { dst_address: '198.51.100.0/24', gateway: '203.0.113.250', check_gateway: 'none', distance: 0 });
      await ok('route-modal');
      await toast(/^Route Not Installed \| Route to 198\.51\.100\.0\/24 saved, but the kernel refused it: Error: Nexthop has invalid gateway\.?$/);
      assert.deepEqual(ipJson(r.box, ['route', 'show', '198.51.100.0/24']), []);
      const stored = call('GET', '/api/routes').data.find((x) => x.dst_address === '198.51.100.0/24' && x.static);
      assert.equal(stored.active, false);
      await act(page, 'route-delete', { id: stored.id });
      await toast('Deleted | Route removed');
    }],
    ['the routes tab opens on the router\'s own routes; the kernel\'s are one tick away', async () => {
      assert.equal(call('POST', '/api/routes', { dst_address: '198.51.100.0/24', gateway: '192.0.2.2', check_gateway: 'none', comment: 'own' }).status, 200);
      const all = call('GET', '/api/routes').data;
      const own = all.find((x) => x.dst_address === '198.51.100.0/24' && x.static);
      // The connected and local routes the kernel made for lo's and eth1's
      // addresses.
      const kernel = all.filter((x) => x.connect && !x.static).map((x) => x.id);
      assert.ok(kernel.length >= 4, JSON.stringify(all.map((x) => [x.dst_address, x.routing_table, x.protocol])));
      const p2 = await r.page({ user: 'admin', password: ADMIN_PASSWORD, hash: 'routes' });
      try {
        const shown = () => p2.$$eval('#routes-tbody tr[data-id]', (trs) => trs.map((tr) => tr.dataset.id));
        await p2.waitForSelector(`#routes-tbody tr[data-id="${own.id}"]`);
        assert.equal(await p2.isChecked('#routes-show-kernel'), false);
        const first = await shown();
        assert.deepEqual(first.filter((id) => kernel.includes(id)), []);
        assert.match(await p2.textContent('#routes-count'), new RegExp(`^${first.length} Routes .*• ${kernel.length} kernel routes hidden$`));
        await p2.check('#routes-show-kernel');
        await waitFor('the kernel\'s routes listed', async () => (await shown()).filter((id) => kernel.includes(id)).length === kernel.length);
        assert.ok((await shown()).includes(own.id));
        assert.doesNotMatch(await p2.textContent('#routes-count'), /hidden/);
      } finally {
        await p2.context().close();
      }
      assert.equal(call('DELETE', `/api/routes/${own.id}`).status, 200);
    }],
    ['a learnt route opens read-only', async () => {
      const learnt = call('GET', '/api/routes').data.find((x) => !x.static && x.dst_address === '192.0.2.0/24');
      // A connected route: listed once the kernel's routes are asked for.
      await page.check('#routes-show-kernel');
      await act(page, 'route-edit', { id: learnt.id });
      assert.match(await page.textContent('#route-modal-title'), /^Route Properties \(Read Only\): 192\.0\.2\.0\/24$/);
      assert.equal(await page.isVisible('#route-modal-ok'), false);
      assert.equal(await page.isDisabled('#route-modal-dst_address'), true);
      await page.click('#route-modal .q-close');
    }],
    ['routing table and policy rule: rt_tables and ip rule', async () => {
      await page.click('#tables-add-btn');
      await fillDialog(page, 'table-modal', { name: 'isp2', table_id: 200, comment: 'second uplink' });
      await ok('table-modal');
      await toast('Table Created | Routing table isp2 registered');
      assert.match(r.box.readFile('/etc/iproute2/rt_tables'), /^200\s+isp2$/m);
      await page.click('#routes-subtab-rules');
      await page.click('#prules-add-btn');
      await fillDialog(page, 'prule-modal', { priority: 1500, src_address: '10.9.0.0/16', table: 'isp2' });
      await ok('prule-modal');
      await toast('Rule Added | Policy rule installed for table isp2');
      const rule = () => ipJson(r.box, ['rule', 'show']).find((x) => x.src === '10.9.0.0' && x.priority === 1500);
      await waitFor('the rule in the kernel', () => rule() && rule().table === 'isp2');
      const stored = call('GET', '/api/routing/rules').data.find((x) => x.src_address === '10.9.0.0/16');
      await act(page, 'prule-delete', { id: stored.id });
      await toast('Rule Removed | Policy rule deleted');
      await waitFor('the rule gone', () => !rule());
      await page.click('#routes-subtab-routes');
    }],
    ['BGP: settings, a peer with a password, Established, routes both ways; the password is never shown and kept', async () => {
      await go('bgp');
      await page.click('#bgp-settings-btn');
      await fillDialog(page, 'bgp-instance-modal', { enabled: true, as: 65001, router_id: '192.0.2.1' });
      await ok('bgp-instance-modal');
      await toast('Success | BGP instance configuration updated');
      await page.click('#bgp-add-peer-btn');
      await fillDialog(page, 'bgp-peer-modal', { name: 'p1', remote_address: '192.0.2.2', remote_as: 65002, password: 'md5-secret', comment: 'lab peer' });
      await ok('bgp-peer-modal');
      await toast('Success | BGP Connection saved');
      const established = () => /\sBGP\s+\S+\s+up\s+\S+\s+Established/.test(birdc(r.box, 'show', 'protocols'));
      await waitFor('BGP Established on the router', established, 60000);
      await page.evaluate(() => loadDynamicRouting(false));
      const peer = call('GET', '/api/routing/bgp/peers').data.find((x) => x.name === 'p1');
      await page.waitForFunction((id) => { const tr = document.querySelector(`#bgp-peers-tbody tr[data-id="${id}"]`); return tr && tr.textContent.includes('Established'); }, peer.id, { timeout: 20000 });
      // What the peer announces shows in the routes tab.
      await page.click('#bgp-subtab-bgp-routes');
      await waitFor('the learnt prefix on the screen', async () => {
        await page.evaluate(() => loadDynamicRouting(false));
        return page.evaluate(() => document.getElementById('bgp-routes-tbody').textContent.includes('172.16.50.0/24'));
      }, 30000);
      // What the router announces reaches the peer.
      await page.click('#bgp-add-net-btn');
      await fillDialog(page, 'bgp-network-modal', { network: '10.99.0.0/24', comment: 'announced' });
      await ok('bgp-network-modal');
      await toast('Success | BGP network advertisement saved');
      await waitFor('the peer learns 10.99.0.0/24', () => birdc(r.peer, 'show', 'route', '10.99.0.0/24').includes('10.99.0.0/24'), 30000);
      await page.click('#bgp-subtab-bgp-peers');
      await shot(page, 'bgp-data');
      // The edit form never shows the key; saving without a new one keeps it.
      await act(page, 'bgp-peer-edit', { id: peer.id });
      assert.equal(await page.inputValue('#bgp-peer-modal-password'), '');
      assert.equal(await page.evaluate(() => document.getElementById('bgp-peer-modal').innerHTML.includes('md5-secret')), false);
      await fillDialog(page, 'bgp-peer-modal', { comment: 'lab peer, edited' });
      await ok('bgp-peer-modal');
      await toast('Success | BGP Connection saved');
      const stored = call('GET', '/api/routing/bgp/peers').data.find((x) => x.name === 'p1');
      assert.deepEqual([stored.password, stored.comment, stored.remote_as], ['md5-secret', 'lab peer, edited', 65002]);
      assert.match(r.box.readFile('/etc/bird/bird.conf'), /password "md5-secret"/);
      // Disable, enable, delete.
      await act(page, 'bgp-peer-state', { id: peer.id });
      await toast('Updated | Peer disabled');
      await waitFor('the session down', () => !established());
      await act(page, 'bgp-peer-state', { id: peer.id });
      await toast('Updated | Peer enabled');
      await waitFor('Established again', established, 60000);
    }],
    ['BGP peer: Apply then OK stores one peer; copy makes a second', async () => {
      await page.click('#bgp-add-peer-btn');
      await fillDialog(page, 'bgp-peer-modal', { name: 'p2', remote_address: '192.0.2.9', remote_as: 65009, hold_time: '00:03:00' });
      await page.click('#bgp-peer-modal-apply');
      await toast('Applied | BGP Connection applied');
      await page.click('#bgp-peer-modal-apply');
      await toast('Applied | BGP Connection applied');
      await fillDialog(page, 'bgp-peer-modal', { comment: 'then OK' });
      await ok('bgp-peer-modal');
      await toast('Success | BGP Connection saved');
      const p2 = call('GET', '/api/routing/bgp/peers').data.filter((x) => x.name === 'p2');
      assert.deepEqual(p2.map((x) => [x.comment, x.hold_time]), [['then OK', 180]]);
      // A peer that never came up has no uptime, though the router reports
      // when its state last changed; the established one shows its own.
      const uptimeOf = (id) => page.evaluate((x) => {
        const col = BGP_PEER_COLS.findIndex((c) => c.head === 'Uptime');
        const tr = document.querySelector(`#bgp-peers-tbody tr[data-id="${x}"]`);
        return tr ? tr.children[col].textContent.trim() : null;
      }, id);
      await waitFor('p2 listed with its live state', async () => (await uptimeOf(p2[0].id)) !== null);
      const live = call('GET', '/api/routing/bgp/peers').data;
      assert.notEqual(live.find((x) => x.id === p2[0].id).state, 'Established');
      assert.equal(await uptimeOf(p2[0].id), '-');
      const p1 = live.find((x) => x.name === 'p1');
      // The routing daemon works its "since" time out from its own clock at
      // each reading, so two readings of one time can differ by a millisecond.
      const ms = (t) => {
        const m = /^(\d\d):(\d\d):(\d\d)\.(\d{3})$/.exec(t);
        return m ? ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000 + Number(m[4]) : null;
      };
      if (p1.state === 'Established' && p1.uptime) {
        const shown = await uptimeOf(p1.id);
        if (ms(shown) !== null && ms(p1.uptime) !== null) {
          assert.ok(Math.abs(ms(shown) - ms(p1.uptime)) <= 5, `shown ${shown}, listed ${p1.uptime}`);
        } else {
          assert.equal(shown, p1.uptime);
        }
      }
      await act(page, 'bgp-peer-edit', { id: p2[0].id });
      await page.click('#bgp-peer-modal-side-copy');
      await ok('bgp-peer-modal');
      await toast('Success | BGP Connection saved');
      assert.deepEqual(call('GET', '/api/routing/bgp/peers').data.map((x) => x.name).filter((n) => n.startsWith('p2')).sort(), ['p2', 'p2-copy']);
      for (const name of ['p2', 'p2-copy']) {
        const id = call('GET', '/api/routing/bgp/peers').data.find((x) => x.name === name).id;
        await act(page, 'bgp-peer-delete', { id });
        await toast('Deleted | BGP peer removed');
      }
    }],
    ['OSPF: instance, area, template; neighbour Full; zero cost and priority kept', async () => {
      await go('ospf');
      const dlgNew = async (tab, dlg, values) => {
        await page.click(`#ospf-subtab-${tab}`);
        await page.click(`#ospf-new-${tab}`);
        await fillDialog(page, dlg, values);
        await ok(dlg);
      };
      // A new instance offers no router id: the router derives one when none
      // is chosen.
      await page.click('#ospf-subtab-instances');
      await page.click('#ospf-new-instances');
      assert.equal(await page.inputValue('#ospf-instance-modal-router_id'), '');
      assert.match(await page.getAttribute('#ospf-instance-modal-router_id', 'placeholder'), /router uses its lowest IPv4 address/);
      await fillDialog(page, 'ospf-instance-modal', { name: 'o1', router_id: '192.0.2.1' });
      await ok('ospf-instance-modal');
      await toast('Saved | OSPF instance updated');
      await dlgNew('areas', 'ospf-area-modal', { name: 'backbone', instance: 'o1', area_id: '0.0.0.0' });
      await toast('Saved | OSPF area saved');
      await dlgNew('templates', 'ospf-template-modal', { interfaces: 'eth1', area: 'backbone', network_type: 'ptp', hello_interval: 1, dead_interval: 4, priority: 0 });
      await toast('Saved | Interface template saved');
      await dlgNew('area-ranges', 'ospf-area-range-modal', { area: 'backbone', prefix: '10.50.0.0/16', cost: 0 });
      await toast('Saved | Area range saved');
      // The page sends a priority and a cost of 0 as 0 (the daemon stores the
      // range's cost as sent; it gives a template without a priority 128).
      const sent = page.requests.filter((q) => q.method === 'POST' && q.url.endsWith('/api/routing/ospf/templates')).map((q) => JSON.parse(q.body));
      assert.equal(sent.at(-1).priority, 0);
      assert.equal(dyn().ospf_area_ranges.find((x) => x.prefix === '10.50.0.0/16').cost, 0);
      await waitFor('the OSPF neighbour Full', () => /Full/.test(birdc(r.box, 'show', 'ospf', 'neighbors')), 60000);
      await page.click('#ospf-subtab-neighbors');
      await waitFor('the neighbour on the screen', async () => {
        await page.evaluate(() => loadDynamicRouting(false));
        return page.evaluate(() => document.getElementById('ospf-tbody-neighbors').textContent.includes('192.0.2.2'));
      }, 30000);
      await shot(page, 'ospf-data');
    }],
    ['OSPF: a removal the daemon refuses never says Removed; selection, disable, comment', async () => {
      await page.click('#ospf-subtab-area-ranges');
      const range = dyn().ospf_area_ranges.find((x) => x.prefix === '10.50.0.0/16');
      await page.click(`#ospf-tbody-area-ranges tr[data-id="${range.id}"]`);
      await page.route('**/api/routing/ospf/area-ranges/*', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"range is busy"}' }));
      await page.dblclick(`#ospf-tbody-area-ranges tr[data-id="${range.id}"]`);
      await page.click('#ospf-area-range-modal-side-remove');
      await toast('Error | range is busy');
      assert.equal(await page.isVisible('#ospf-area-range-modal'), true);
      assert.equal((await page.$$eval('#toast-container .q-toast-title', (els) => els.map((e) => e.textContent))).includes('Removed'), false);
      await page.unroute('**/api/routing/ospf/area-ranges/*');
      await page.click('#ospf-area-range-modal-side-remove');
      await toast('Removed | Area range removed');
      assert.equal(dyn().ospf_area_ranges.some((x) => x.id === range.id), false);
      // The toolbar acts on the selected template.
      await page.click('#ospf-subtab-templates');
      const tpl = dyn().ospf_interfaces.find((x) => x.interfaces === 'eth1');
      assert.equal(await page.isDisabled('#ospf-disable-templates'), true);
      await page.click(`#ospf-tbody-templates tr[data-id="${tpl.id}"]`);
      await page.click('#ospf-disable-templates');
      await waitFor('the template disabled', () => dyn().ospf_interfaces.find((x) => x.id === tpl.id).disabled === true);
      page.autoAccept = true;
      await page.evaluate(() => { window.prompt = () => 'set by the toolbar'; });
      await page.click('#ospf-comment-templates');
      await waitFor('the comment stored', () => dyn().ospf_interfaces.find((x) => x.id === tpl.id).comment === 'set by the toolbar');
      await page.click('#ospf-enable-templates');
      await waitFor('the template enabled', () => dyn().ospf_interfaces.find((x) => x.id === tpl.id).disabled === false);
    }],
    ['routing filters: rules in bird.conf, order swapped by the arrows, select rules and lists', async () => {
      await go('routing-filters');
      await page.click('#rf-new-btn');
      await fillDialog(page, 'modal-routing-filter', { chain: 'bgp-in', rule_order: 10, rule: 'if (dst in 172.16.50.0/24) { accept; }', comment: 'first' });
      await ok('modal-routing-filter');
      await toast('Success | Routing filter rule saved');
      await page.click('#rf-new-btn');
      await fillDialog(page, 'modal-routing-filter', { chain: 'bgp-in', rule_order: 20, rule: 'reject;', comment: 'second' });
      await ok('modal-routing-filter');
      await toast('Success | Routing filter rule saved');
      assert.match(r.box.readFile('/etc/bird/bird.conf'), /172\.16\.50\.0\/24/);
      const rules = () => dyn().routing_filters;
      const second = rules().find((x) => x.comment === 'second');
      await act(page, 'rf-move', { id: second.id, by: '-1' });
      await waitFor('the orders swapped', () => rules().find((x) => x.comment === 'second').rule_order === 10 && rules().find((x) => x.comment === 'first').rule_order === 20);
      await shot(page, 'routing-filters-data');
      await page.click('#rf-subtab-community-lists');
      await page.click('#rf-new-btn');
      await fillDialog(page, 'modal-rf-community-list', { name: 'cust', communities: '65000:100, ,65000:200' });
      await ok('modal-rf-community-list');
      await toast('Success | Community list saved');
      assert.deepEqual(dyn().routing_community_lists.find((x) => x.name === 'cust').communities, ['65000:100', '65000:200']);
      await page.click('#rf-subtab-rules');
      for (const rule of rules()) {
        await act(page, 'rf-delete', { tab: 'rules', id: rule.id });
        await toast('Deleted | Routing filter rule removed');
      }
    }],
    ['VRRP: instance with a password in keepalived.conf, master holds the VIP; the password is never shown and kept', async () => {
      await go('vrrp');
      await page.click('#vrrp-add-btn');
      await fillDialog(page, 'modal-vrrp-instance', { name: 'gw', interface: 'eth1', vrid: 51, priority: 150, virtual_ips: '192.0.2.254/24, ,192.0.2.253/24', auth_type: 'pass', auth_password: 'vrrp-pw' });
      await ok('modal-vrrp-instance');
      await toast('VRRP Saved | VRRP instance gw configured');
      const conf = () => r.box.readFile('/etc/keepalived/keepalived.conf') || '';
      assert.match(conf(), /virtual_router_id 51/);
      assert.match(conf(), /auth_pass vrrp-pw/);
      assert.match(conf(), /192\.0\.2\.254\/24/);
      await waitFor('the VIP on eth1', () => JSON.stringify(ipJson(r.box, ['addr', 'show', 'dev', 'eth1'])).includes('192.0.2.254'), 30000);
      const inst = call('GET', '/api/vrrp/instances').data.find((x) => x.name === 'gw');
      assert.deepEqual(inst.virtual_ips, ['192.0.2.254/24', '192.0.2.253/24']);
      await page.waitForFunction((id) => { const tr = document.querySelector(`#vrrp-tbody tr[data-id="${id}"]`); return tr && tr.textContent.includes('MASTER'); }, inst.id, { timeout: 30000 });
      await shot(page, 'vrrp-data');
      await act(page, 'vrrp-edit', { id: inst.id });
      assert.equal(await page.inputValue('#modal-vrrp-instance-auth_password'), '');
      await fillDialog(page, 'modal-vrrp-instance', { priority: 120 });
      await ok('modal-vrrp-instance');
      await toast('VRRP Saved | VRRP instance gw configured');
      await waitFor('priority 120 kept with the password', () => /priority 120/.test(conf()) && /auth_pass vrrp-pw/.test(conf()));
      await act(page, 'vrrp-state', { id: inst.id });
      await toast('State Updated | VRRP disabled');
      await act(page, 'vrrp-delete', { id: inst.id });
      await toast('Deleted | VRRP instance gw removed');
      assert.doesNotMatch(conf(), /virtual_router_id 51/);
    }],
  ];
  await runCases(t, page, cases);

  await t.test('the read account: every write control refused with the daemon\'s message', async (st) => {
    const rp = await readerPage(r);
    const want = () => waitRefusal(rp, 'Error');
    const steps = [
      ['route', async () => {
        await rp.evaluate(() => navigate('routes'));
        await rp.click('#routes-add-btn');
        await rp.fill('#route-modal-gateway', '192.0.2.2');
        await rp.click('#route-modal-ok');
        await want();
        await rp.click('#route-modal .q-close');
      }],
      ['BGP settings', async () => {
        await rp.evaluate(() => navigate('bgp'));
        await rp.click('#bgp-settings-btn');
        await rp.click('#bgp-instance-modal-ok');
        await want();
        await rp.click('#bgp-instance-modal .q-close');
      }],
      ['OSPF', async () => {
        await rp.evaluate(() => navigate('ospf'));
        await rp.click('#ospf-new-instances');
        await rp.click('#ospf-instance-modal-ok');
        await want();
        await rp.click('#ospf-instance-modal .q-close');
      }],
      ['filters', async () => {
        await rp.evaluate(() => navigate('routing-filters'));
        await rp.click('#rf-new-btn');
        await rp.click('#modal-routing-filter-ok');
        await want();
        await rp.click('#modal-routing-filter .q-close');
      }],
      ['VRRP', async () => {
        await rp.evaluate(() => navigate('vrrp'));
        await rp.click('#vrrp-add-btn');
        await rp.selectOption('#modal-vrrp-instance-interface', 'eth1');
        await rp.click('#modal-vrrp-instance-ok');
        await want();
        await rp.click('#modal-vrrp-instance .q-close');
      }],
    ];
    await runCases(st, rp, steps);
    assert.deepEqual(rp.pageErrors, []);
    await rp.context().close();
  });
  assert.deepEqual(page.pageErrors, []);
});
