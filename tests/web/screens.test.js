// Each screen's main path against the real daemon and host, one table of
// cases run in order on one router; then the read account's refusals and a
// stopped daemon.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { act, Router, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, runCases, readerPage, waitRefusal, READ_ONLY_REFUSAL } = require('./lab.js');

function ipJson(box, argv) { return JSON.parse(box.exec(['ip', '-j', ...argv]) || '[]'); }
function link(box, name) { return ipJson(box, ['link', 'show', 'dev', name])[0]; }
function addrs(box, name) { return (ipJson(box, ['addr', 'show', 'dev', name])[0] || { addr_info: [] }).addr_info.map((a) => `${a.local}/${a.prefixlen}`); }

test('screens', { timeout: 600000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('scr', { peer: true });
  t.after(() => r.close());
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), want); await clearToasts(page); };

  const cases = [
    ['interface MTU, address and link state', async () => {
      await go('interfaces');
      await act(page, 'iface-edit', { name: 'eth1' });
      await page.fill('#modal-iface-mtu', '1400');
      await page.click('#modal-iface-mtu-btn');
      await toast('MTU Applied | Set MTU to 1400 on eth1');
      assert.equal(link(r.box, 'eth1').mtu, 1400);

      await page.fill('#modal-new-ip', ' 198.51.100.1/24 ');
      await page.click('#modal-add-ip-btn');
      await toast('IP Added | Bound 198.51.100.1/24 to eth1');
      assert.ok(addrs(r.box, 'eth1').includes('198.51.100.1/24'));
      await page.waitForSelector('#modal-iface-ips >> text=198.51.100.1/24');
      await act(page, 'iface-ip-remove', { ip: '198.51.100.1/24' });
      await toast('IP Removed | Removed 198.51.100.1/24');
      assert.ok(!addrs(r.box, 'eth1').includes('198.51.100.1/24'));

      await page.click('#modal-iface-down-btn');
      await toast('Interface Updated | Interface eth1 is now DOWN');
      assert.ok(!link(r.box, 'eth1').flags.includes('UP'));
      await page.waitForFunction(() => document.getElementById('modal-iface-state').textContent === 'DOWN');
      // A role chosen while the change is under way stays chosen: the
      // request is held until the choice is made.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/interfaces/eth1/state', async (route) => { await held; await route.continue(); });
      await page.click('#modal-iface-up-btn');
      await page.selectOption('#modal-iface-role', 'WAN');
      release();
      await toast('Interface Updated | Interface eth1 is now UP');
      await page.unroute('**/api/interfaces/eth1/state');
      assert.ok(link(r.box, 'eth1').flags.includes('UP'));
      await page.waitForFunction(() => document.getElementById('modal-iface-state').textContent === 'UP');
      assert.equal(await page.inputValue('#modal-iface-role'), 'WAN');
    }],
    ['interface role and description', async () => {
      await page.selectOption('#modal-iface-role', 'WAN');
      await page.fill('#modal-iface-desc', ' uplink to peer ');
      await page.click('#modal-iface-save');
      await toast('Saved | Interface configuration updated');
      const meta = JSON.parse(r.box.readFile('/etc/norvane-router/metadata.json'));
      assert.match(JSON.stringify(meta), /"role":\s*"WAN"/);
      assert.match(JSON.stringify(meta), /"description":\s*"uplink to peer"/);
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#interfaces-tree-body td')).some((td) => td.textContent.includes('uplink to peer')));
      // The dashboard's role column follows the change without a reload.
      await go('dashboard');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#quick-interfaces-tbody tr'))
        .some((tr) => tr.textContent.includes('eth1') && tr.cells[1].textContent === 'WAN'));
      await go('interfaces');
    }],
    ['interface rename: the link, its metadata and the table; a refused name', async () => {
      const shown = (name) => page.locator(`#interfaces-tree-body [data-act="iface-edit"][data-name="${name}"]`).count();
      await act(page, 'iface-edit', { name: 'eth1' });
      await page.fill('#modal-iface-new-name', 'bad name');
      await page.click('#modal-iface-rename-btn');
      await toast('Validation Error | Name must contain only alphanumeric characters, underscores, hyphens or dots');

      await page.fill('#modal-iface-new-name', 'wan1');
      await page.click('#modal-iface-rename-btn');
      await toast('Interface Renamed | Successfully renamed eth1 → wan1');
      assert.ok(link(r.box, 'wan1').flags.includes('UP'));
      assert.equal(ipJson(r.box, ['link', 'show']).some((l) => l.ifname === 'eth1'), false);
      const meta = JSON.parse(r.box.readFile('/etc/norvane-router/metadata.json')).interfaces;
      assert.deepEqual([meta.wan1 && meta.wan1.role, meta.wan1 && meta.wan1.description, 'eth1' in meta], ['WAN', 'uplink to peer', false]);
      await waitFor('the table to show wan1 alone', async () => (await shown('wan1')) > 0 && (await shown('eth1')) === 0);
      assert.equal(await page.textContent('#modal-iface-title'), 'wan1');

      // A name another link holds: the daemon refuses, the page shows its words.
      r.box.exec(['ip', 'link', 'add', 'xa0', 'type', 'veth', 'peer', 'name', 'xb0']);
      const direct = r.api.call('POST', '/api/interfaces/wan1/rename', { new_name: 'xa0' }, r.adminToken);
      assert.ok(direct.status >= 400 && direct.data.message, direct.text);
      await page.fill('#modal-iface-new-name', 'xa0');
      await page.click('#modal-iface-rename-btn');
      await toast('Rename Failed | ' + direct.data.message);
      assert.ok(link(r.box, 'wan1') && link(r.box, 'xa0'));

      await page.fill('#modal-iface-new-name', 'eth1');
      await page.click('#modal-iface-rename-btn');
      await toast('Interface Renamed | Successfully renamed wan1 → eth1');
      assert.ok(link(r.box, 'eth1').flags.includes('UP'));
      await waitFor('the table to show eth1 again', async () => (await shown('eth1')) > 0 && (await shown('wan1')) === 0);
      r.box.exec(['ip', 'link', 'del', 'xa0']);
      await page.click('#iface-modal .q-close');
    }],
    ['the stored role stays chosen when only the description is saved', async () => {
      // [stored role, role shown in the dashboard's column]: an interface
      // without a stored role is in no role's list, and is never shown as
      // one that is.
      const choices = [['Legacy-Role', 'Legacy-Role'], ['', 'no role'], ['WAN', 'WAN']];
      for (const [role, shown] of choices) {
        assert.equal(r.api.call('POST', '/api/interfaces/eth1/metadata', { role, description: 'x' }, r.adminToken).status, 200);
        await page.evaluate(() => waitForPoll());
        await act(page, 'iface-edit', { name: 'eth1' });
        assert.equal(await page.inputValue('#modal-iface-role'), role, JSON.stringify(role));
        const desc = 'only the description, role ' + JSON.stringify(role);
        await page.fill('#modal-iface-desc', desc);
        await page.click('#modal-iface-save');
        await toast('Saved | Interface configuration updated');
        const stored = JSON.parse(r.box.readFile('/etc/norvane-router/metadata.json')).interfaces.eth1;
        assert.deepEqual([stored.role || '', stored.description], [role, desc]);
        await go('dashboard');
        await page.waitForFunction((want) => Array.from(document.querySelectorAll('#quick-interfaces-tbody tr'))
          .some((tr) => tr.cells[0].textContent.includes('eth1') && tr.cells[1].textContent === want), shown);
        await go('interfaces');
      }
    }],
    ['VLAN creation shows the daemon error', async () => {
      await act(page, 'iface-add-vlan', { name: 'eth1' });
      await page.fill('#vlan-id', '10');
      await page.click('#vlan-submit-btn');
      const body = { parent_name: 'eth1', vlan_id: 10, name: '', ip_address: '', role: 'LAN', description: '', mtu: 1500, auto_up: true };
      // This kernel has no 802.1Q: the daemon refuses, and the page shows its words.
      const direct = r.api.call('POST', '/api/vlans', body, r.adminToken);
      assert.notEqual(direct.status, 201);
      await toast('Creation Failed | ' + direct.data.message);
      await page.click('#vlan-modal .q-close');
    }],
    ['role tags: create, edit, delete', async () => {
      await page.click('#iface-subtab-roles');
      await page.click('#iface-panel-roles button:has-text("+ Add Role Tag")');
      await page.fill('#role-modal-name', 'VoIP');
      await page.selectOption('#role-modal-color', 'purple');
      await page.fill('#role-modal-desc', 'phones');
      await page.click('#role-form button[type=submit]');
      await toast('Role Tag Saved | Role tag "VoIP" saved successfully');
      const tag = r.api.call('GET', '/api/roles', undefined, r.adminToken).data.find((x) => x.name === 'VoIP');
      assert.equal(tag.color, 'purple');
      await act(page, 'role-edit', { id: tag.id });
      await page.fill('#role-modal-desc', 'desk phones');
      await page.click('#role-form button[type=submit]');
      await toast('Role Tag Saved | Role tag "VoIP" saved successfully');
      assert.equal(r.api.call('GET', '/api/roles', undefined, r.adminToken).data.find((x) => x.id === tag.id).description, 'desk phones');
      await act(page, 'role-delete', { id: tag.id });
      await toast('Role Tag Deleted | Role tag "VoIP" removed');
      assert.equal(r.api.call('GET', '/api/roles', undefined, r.adminToken).data.some((x) => x.id === tag.id), false);
      await page.click('#iface-subtab-tree');
    }],
    ['bridge with a veth port, address chips and a VLAN entry', async () => {
      await go('bridge');
      await page.click('#bridge-top-action-btn');
      await page.fill('#bridge-modal-name', 'br0');
      await page.click('#bridge-form button[type=submit]');
      await toast('Bridge Saved | Bridge br0 configured');
      await waitFor('br0 in the kernel', () => link(r.box, 'br0'));
      const br = r.api.call('GET', '/api/bridge/bridges', undefined, r.adminToken).data.find((b) => b.name === 'br0');

      await page.click('#bridge-subtab-ports');
      await page.click('#bridge-top-action-btn');
      await page.selectOption('#bridge-port-modal-bridge', 'br0');
      await page.selectOption('#bridge-port-modal-interface', 'eth1');
      await page.click('#bridge-port-form button[type=submit]');
      await toast('Port Attached | eth1 added to br0');
      await waitFor('eth1 under br0', () => JSON.parse(r.box.exec(['bridge', '-j', 'link', 'show'])).some((l) => l.ifname === 'eth1' && l.master === 'br0'));

      await page.click('#bridge-subtab-bridges');
      await act(page, 'bridge-ip-add', { id: br.id });
      await page.fill('#bridge-ip-modal-ip', '192.0.2.1/24');
      await page.click('#bridge-ip-form button[type=submit]');
      await toast('IP Assigned | 192.0.2.1/24 assigned to bridge');
      assert.ok(addrs(r.box, 'br0').includes('192.0.2.1/24'));
      await page.waitForSelector(`[data-act="bridge-ip-del"][data-ip="192.0.2.1/24"]`);

      await page.click('#bridge-subtab-vlans');
      await page.click('#bridge-top-action-btn');
      await page.fill('#bridge-vlan-modal-ids', '10,20');
      await page.check('#bridge-vlan-modal-tagged input[value="eth1"]');
      await page.click('#bridge-vlan-form button[type=submit]');
      await toast('VLAN Entry Saved | VLAN 10,20 configured on br0');
      const entry = r.api.call('GET', '/api/bridge/vlans', undefined, r.adminToken).data[0];
      assert.deepEqual([entry.bridge, entry.vlan_ids, entry.tagged], ['br0', '10,20', ['eth1']]);
      await page.waitForSelector('#bridge-vlans-table-body >> text=10,20');
    }],
    ['learned MACs, then flushed', async () => {
      const peerMac = JSON.parse(r.peer.exec(['ip', '-j', 'link', 'show', 'dev', 'eth0']))[0].address;
      const bridgeMac = JSON.parse(r.box.exec(['ip', '-j', 'link', 'show', 'dev', 'br0']))[0].address;
      // Neither side may send a frame after the flush, or the bridge learns
      // the peer again before the table is read: each side's ARP would
      // (the router probes the peer's address some seconds after the last
      // ping), so both get the other's address as a fixed neighbour.
      r.box.exec(['ip', 'neigh', 'replace', '192.0.2.2', 'lladdr', peerMac, 'dev', 'br0', 'nud', 'permanent']);
      r.peer.exec(['ip', 'neigh', 'replace', '192.0.2.1', 'lladdr', bridgeMac, 'dev', 'eth0', 'nud', 'permanent']);
      await page.click('#bridge-subtab-hosts');
      // The peer keeps sending until the bridge has learned it: a port that
      // has just joined may still be learning, and its frames teach nothing.
      await waitFor('the peer in the hosts table', async () => {
        r.peer.tryExec(['ping', '-c', '1', '-W', '1', '192.0.2.1']);
        await page.evaluate(() => loadBridgeHosts());
        return page.evaluate((mac) => Array.from(document.querySelectorAll('#bridge-hosts-table-body tr')).some((tr) => tr.textContent.includes(mac) && tr.textContent.includes('D')), peerMac);
      });
      await page.selectOption('#bridge-hosts-filter-bridge', 'br0');
      await page.click('#bridge-panel-hosts button:has-text("Flush Dynamic")');
      await toast('FDB Flushed | Dynamic MACs flushed on br0');
      assert.equal(page.dialogs.at(-1).message, "Flush all dynamic learned MAC addresses on bridge 'br0'?");
      const fdb = r.box.exec(['bridge', 'fdb', 'show', 'br', 'br0']);
      assert.ok(!fdb.split('\n').some((l) => l.startsWith(peerMac) && !l.includes('permanent')), fdb);
      r.box.exec(['ip', 'neigh', 'del', '192.0.2.2', 'dev', 'br0']);
      r.peer.exec(['ip', 'neigh', 'del', '192.0.2.1', 'dev', 'eth0']);
    }],
    ['users: create, edit, reset, delete; own row protected', async () => {
      await go('users');
      await page.waitForSelector('#users-table-tbody [data-user="admin"]');
      assert.equal(await page.locator('[data-act="user-delete"][data-user="admin"]').count(), 0);
      await page.click('#section-users button:has-text("+ Add User")');
      await page.fill('#add-user-username', 'viewer');
      await page.fill('#add-user-password', 'abc');
      await page.fill('#add-user-password2', 'abc');
      await page.click('#add-user-form button[type=submit]');
      await toast('Validation Error | Password must be at least 4 characters');
      await page.fill('#add-user-password', 'view-pass');
      await page.fill('#add-user-password2', 'view-pass');
      await page.selectOption('#add-user-role', 'read');
      await page.fill('#add-user-comment', 'night shift');
      await page.click('#add-user-form button[type=submit]');
      await toast('User Created | Created user viewer with READ permissions');
      assert.deepEqual(await page.$$eval('#add-user-role option', (os) => os.map((o) => o.value)), ['full', 'read']);
      await act(page, 'user-edit', { user: 'viewer' });
      await page.fill('#edit-user-comment', 'day shift');
      await page.click('#edit-user-form button[type=submit]');
      await toast('User Updated | Updated settings for viewer');
      assert.equal(r.api.call('GET', '/api/users', undefined, r.adminToken).data.find((u) => u.username === 'viewer').comment, 'day shift');
      await act(page, 'user-reset', { user: 'viewer' });
      await page.fill('#admin-reset-pw-new', 'view-pass2');
      await page.fill('#admin-reset-pw-confirm', 'view-pass2');
      await page.click('#admin-reset-pw-form button[type=submit]');
      await toast('Password Reset | Password for user viewer updated successfully');
      assert.equal(r.api.call('POST', '/api/auth/login', { username: 'viewer', password: 'view-pass2' }).status, 200);
      r.api.call('POST', '/api/users', { username: 'temp1', password: 'temp-pass', role: 'read', comment: '' }, r.adminToken);
      await page.evaluate(() => loadUsers(false));
      await act(page, 'user-delete', { user: 'temp1' });
      await toast('User Deleted | User temp1 has been removed');
      assert.equal(r.api.call('GET', '/api/users', undefined, r.adminToken).data.some((u) => u.username === 'temp1'), false);
    }],
    ['services: telnet port stored, www-ssl needs a certificate', async () => {
      await go('services');
      await act(page, 'svc-edit', { name: 'telnet' });
      await page.fill('#service-edit-port', '70000');
      await page.click('#service-edit-form button[type=submit]');
      await toast('Invalid Port | Port must be a valid number between 1 and 65535');
      await page.fill('#service-edit-port', '8383');
      await page.click('#service-edit-form button[type=submit]');
      await toast('Service Updated | Service TELNET settings saved');
      const stored = JSON.parse(r.box.readFile('/etc/norvane-router/services.json'));
      assert.equal(stored.find((s) => s.name === 'telnet').port, 8383);
      const from = page.requests.length;
      await act(page, 'svc-state', { name: 'www-ssl' });
      await toast('Certificate Required | Please assign an SSL/TLS certificate to www-ssl before enabling HTTPS.');
      // The dialog opens once the certificate list has loaded, after the toast.
      await page.waitForSelector('#modal-service-edit', { state: 'visible' });
      assert.equal(page.requests.slice(from).filter((q) => q.url.includes('/api/system/services/www-ssl')).length, 0);
      await page.click('#modal-service-edit .q-close');
    }],
    ['certificates: CA, signed, imported; HTTPS served; delete refused while used', async () => {
      await go('certificates');
      await page.click('#section-certificates button:has-text("+ Create CA")');
      await page.fill('#ca-name', 'lab-ca');
      await page.fill('#ca-cn', 'Lab Root');
      await page.click('#create-ca-form button[type=submit]');
      await toast('CA Created | Root CA lab-ca generated successfully');
      await page.click('#section-certificates button:has-text("+ Issue Cert")');
      await page.fill('#cert-name', 'web');
      await page.fill('#cert-cn', 'router.lab');
      await page.selectOption('#cert-ca', 'lab-ca');
      await page.fill('#cert-sans', 'router.lab, 127.0.0.1');
      await page.click('#create-cert-form button[type=submit]');
      await toast('Certificate Issued | Certificate web generated successfully');
      const web = r.api.call('GET', '/api/certificates', undefined, r.adminToken).data.find((c) => c.name === 'web');
      assert.deepEqual(web.sans, ['router.lab', '127.0.0.1']);
      await page.waitForSelector('#certs-table-body >> text=Signed');

      r.box.exec(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30', '-subj', '/CN=imported.lab',
        '-keyout', '/run/imp.key', '-out', '/run/imp.crt']);
      await page.click('#section-certificates button:has-text("Import")');
      await page.fill('#import-cert-name', 'imp');
      await page.fill('#import-cert-pem', r.box.readFile('/run/imp.crt'));
      await page.fill('#import-key-pem', r.box.readFile('/run/imp.key'));
      await page.click('#import-cert-form button[type=submit]');
      await toast('Certificate Imported | Imported imp successfully');

      // Details: the key stays hidden until revealed.
      await act(page, 'cert-view', { name: 'imp' });
      await page.waitForFunction(() => document.getElementById('view-cert-pem').value.includes('BEGIN CERTIFICATE'));
      assert.equal(await page.isVisible('#view-cert-key'), false);
      await page.click('#view-cert-reveal-key');
      assert.match(await page.inputValue('#view-cert-key'), /PRIVATE KEY/);
      await page.click('#modal-view-cert .q-close');

      await go('services');
      await act(page, 'svc-edit', { name: 'www-ssl' });
      await page.selectOption('#service-edit-cert', 'web');
      await page.click('#service-edit-form button[type=submit]');
      await toast('Service Updated | Service WWW-SSL settings saved');
      await page.evaluate(() => loadServices(false));
      await act(page, 'svc-state', { name: 'www-ssl' });
      await toast('Service Updated | Service www-ssl is now enabled');
      const port = r.api.call('GET', '/api/system/services', undefined, r.adminToken).data.find((s) => s.name === 'www-ssl').port;
      await waitFor('HTTPS listening', () => r.box.listening(port));
      const tls = r.box.tryExec(['sh', '-c', `openssl s_client -connect 127.0.0.1:${port} -servername router.lab </dev/null 2>/dev/null | openssl x509 -noout -subject`]);
      assert.match(tls.out, /CN\s*=\s*router\.lab/);

      await go('certificates');
      await act(page, 'cert-delete', { name: 'web' });
      await toast('Error | cannot delete certificate: actively in use by enabled www-ssl service');
    }],
    ['logs: filter, and auto-refresh only on its tab', async () => {
      await go('logs');
      await page.waitForSelector('#logs-table-body tr');
      const count = () => page.requests.filter((q) => q.url.includes('/api/system/logs')).length;
      const n0 = count();
      await waitFor('two auto-refreshes', () => count() >= n0 + 2, 15000);
      await page.selectOption('#logs-topic-filter', 'system');
      assert.equal(await page.$$eval('#logs-table-body tr', (rows) => rows.every((tr) => /system|No matching/.test(tr.textContent))), true);
      await go('dashboard');
      const n1 = count();
      // Two runs of the 5 s poll timer span more than one 3 s logs tick.
      const polls = () => page.requests.filter((q) => q.url.endsWith('/api/system/status')).length;
      const p0 = polls();
      await waitFor('two timed poll runs', () => polls() >= p0 + 2, 20000);
      assert.equal(count(), n1);
    }],
    ['host name, a zone outside the list, a refused zone, a host name that did not take', async () => {
      r.box.exec(['timedatectl', 'set-timezone', 'America/Chicago']);
      await go('settings');
      await page.click('#settings-subtab-system');
      await page.waitForFunction(() => document.getElementById('sys-timezone').value === 'America/Chicago');
      await page.fill('#sys-hostname', 'edge1');
      await page.click('#sys-save-btn');
      await toast('System Updated | Hostname and timezone saved successfully');
      assert.equal(r.box.exec(['hostname']).trim(), 'edge1');
      assert.ok(r.box.standInCalls().some((c) => /^timedatectl set-timezone (-- )?America\/Chicago$/.test(c)), r.box.standInCalls().join('\n'));
      assert.equal(await page.textContent('#side-hostname'), 'edge1');

      // timedatectl refuses: the daemon answers with its error, the page
      // shows those words and the host keeps its zone.
      r.box.setFault('timedatectl', 'set-timezone', 'Failed to set time zone: Access denied');
      const direct = r.api.call('POST', '/api/system/settings', { hostname: 'edge1', timezone: 'Europe/Berlin' }, r.adminToken);
      assert.ok(direct.status >= 400 && /Access denied/.test(direct.data.message), direct.text);
      await page.selectOption('#sys-timezone', 'Europe/Berlin');
      await page.click('#sys-save-btn');
      await toast('Error | ' + direct.data.message);
      r.box.clearFault('timedatectl', 'set-timezone');
      assert.equal(r.box.exec(['timedatectl', 'show', '--property=Timezone', '--value']).trim(), 'America/Chicago');

      // hostnamectl fails: the name only goes to the boot-time file and the
      // daemon reports the running name, so the page must not say "saved".
      r.box.setFault('hostnamectl', 'set-hostname', 'Could not set static hostname: Access denied');
      await page.selectOption('#sys-timezone', 'America/Chicago');
      await page.fill('#sys-hostname', 'edge2');
      await page.click('#sys-save-btn');
      await toast('Settings Not Applied | Not in effect: Hostname (the router reports "edge1")');
      r.box.clearFault('hostnamectl', 'set-hostname');
      assert.equal(r.box.exec(['hostname']).trim(), 'edge1');
      assert.equal(await page.textContent('#side-hostname'), 'edge1');
    }],
  ];

  await runCases(t, page, cases);

  await t.test('the read account meets the 403 text on each screen', async (st) => {
    const rp = await readerPage(r);
    assert.equal(await rp.isVisible('#nav-users'), false);
    const want = (title) => waitRefusal(rp, title);
    const steps = [
      ['interfaces', async () => {
        await rp.evaluate(() => navigate('interfaces'));
        await act(rp, 'iface-toggle', { name: 'lo' });
        await want('Error');
      }],
      ['role tags', async () => {
        await rp.evaluate(() => openRoleModal());
        await rp.fill('#role-modal-name', 'X1');
        await rp.click('#role-form button[type=submit]');
        await want('Error');
        await rp.click('#role-modal .q-close');
      }],
      ['bridge', async () => { await rp.evaluate(() => navigate('bridge')); await act(rp, 'bridge-state', {}); await want('Error'); }],
      ['users: not offered, and a call for it lands on the dashboard', async () => {
        await rp.evaluate(() => navigate('users'));
        assert.equal(await rp.evaluate(() => state.activeTab), 'dashboard');
        assert.equal(await rp.isVisible('#section-users'), false);
        assert.equal(await rp.isVisible('#dropdown-item-users'), false);
        // No users list is asked for by a read session's poll.
        assert.equal(rp.requests.some((q) => new URL(q.url).pathname === '/api/users'), false);
      }],
      ['services', async () => { await rp.evaluate(() => navigate('services')); await act(rp, 'svc-state', { name: 'telnet' }); await want('Error'); }],
      // Enable and Disable of a row on the other screens: the same answer.
      ...[
        ['settings', 'dns-state', '/api/dns/static', { id: '', name: 'ro.lab', type: 'A', address: '192.0.2.56', ttl: 3600, comment: '', disabled: false }],
        ['routes', 'route-state', '/api/routes', { dst_address: '198.51.100.0/24', gateway: '192.0.2.2' }],
        ['ppp', 'ppps-state', '/api/vpn/ppp/secrets', { name: 'ro-user', password: 'ro-pass-1', service: 'any', disabled: false }],
        ['firewall', 'addrlist-state', '/api/firewall/address-lists', { name: 'ro-list', address: '192.0.2.57', comment: '', disabled: false }],
      ].map(([tab, name, route, body]) => [`${tab}: ${name}`, async () => {
        const made = r.api.call('POST', route, body, r.adminToken);
        assert.ok(made.status < 300, `${route}: ${made.status} ${made.text}`);
        await rp.evaluate((x) => navigate(x), tab);
        if (tab === 'firewall') await rp.click('#fwtab-subtab-addrlist');
        await act(rp, name, {});
        await waitToast(rp, (s) => s.endsWith(` | ${READ_ONLY_REFUSAL}`), `${name} refused`);
        await clearToasts(rp);
      }]),
      ['certificates', async () => {
        await rp.evaluate(() => navigate('certificates'));
        await rp.evaluate(() => openCreateCAModal());
        await rp.fill('#ca-name', 'x');
        await rp.fill('#ca-cn', 'x');
        await rp.click('#create-ca-form button[type=submit]');
        await want('Error');
        await rp.click('#modal-create-ca .q-close');
      }],
      ['settings', async () => {
        await rp.evaluate(() => navigate('settings'));
        await rp.click('#settings-subtab-system');
        await rp.waitForFunction(() => document.getElementById('sys-hostname').value !== '');
        await rp.click('#sys-save-btn');
        await want('Error');
      }],
    ];
    await runCases(st, rp, steps);
    await rp.context().close();
  });

  await t.test('a stopped daemon: the action shows Error with the failure', async () => {
    await page.evaluate(() => navigate('interfaces'));
    await act(page, 'iface-edit', { name: 'eth1' });
    await r.daemon.stop();
    await page.click('#modal-iface-mtu-btn');
    await waitToast(page, (s) => /^Error \| .+/.test(s) && !s.includes('Failed to set MTU'));
  });
});

// ACME issuance from the dialog against the test CA server (pebble) in the
// router's sandbox: the CA validates HTTP-01 on the daemon's own listener.
test('certificates: ACME issuance from the dialog', { timeout: 300000 }, async (t) => {
  if (!requireLab(t)) return;
  if (!require('node:fs').existsSync('/usr/bin/pebble')) {
    if (process.env.CI === 'true') throw new Error('pebble is not installed');
    t.skip('pebble is not installed');
    return;
  }
  const certDir = '/etc/norvane-router/certs/';
  const r = await Router.start('acme', {
    env: { NORVANE_ACME_DIRECTORY: 'https://127.0.0.1:14000/dir', NORVANE_ACME_CA_BUNDLE: certDir + 'acme-tls-root.crt' },
    before: (box) => box.writeFile('/etc/hosts', (box.readFile('/etc/hosts') || '') + '\n127.0.0.1 router.quenzo.test\n'),
  });
  t.after(() => r.close());
  assert.equal(r.api.call('POST', '/api/certificates/ca', { name: 'acme-tls-root', common_name: 'Lab ACME TLS Root' }, r.adminToken).status, 201);
  assert.equal(r.api.call('POST', '/api/certificates/generate', { name: 'pebble-tls', common_name: '127.0.0.1', ca_name: 'acme-tls-root',
    sans: ['127.0.0.1', 'localhost'], is_server: true }, r.adminToken).status, 201);
  r.box.writeFile('/run/pebble/config.json', JSON.stringify({ pebble: {
    listenAddress: '127.0.0.1:14000', managementListenAddress: '127.0.0.1:15000',
    certificate: certDir + 'pebble-tls.crt', privateKey: certDir + 'pebble-tls.key',
    httpPort: 8080, tlsPort: 5001, ocspResponderURL: '', externalAccountBindingRequired: false } }));
  const pebble = require('node:child_process').spawn(require('node:path').join(require('./lab.js').ROOT, 'tests', 'lab', 'sandbox'),
    ['exec', r.box.name, '--', 'env', 'PEBBLE_VA_NOSLEEP=1', 'PEBBLE_WFE_NONCEREJECT=20', 'PEBBLE_AUTHZREUSE=0',
      'pebble', '-config', '/run/pebble/config.json'], { stdio: 'ignore', detached: true });
  t.after(() => { try { process.kill(-pebble.pid, 'SIGKILL'); } catch (e) { /* gone */ } });
  await waitFor('pebble listening', () => r.box.listening(14000));

  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD, hash: 'certificates' });
  await page.click('#section-certificates button:has-text("Let\'s Encrypt")');
  await page.fill('#le-domain', 'router.quenzo.test');
  await page.fill('#le-email', 'admin@quenzo.test');
  await page.click('#btn-submit-letsencrypt');
  await waitToast(page, (s) => s === "Let's Encrypt Issued | Successfully issued trusted certificate for router.quenzo.test", 'issued');
  // No alias: the domain with hyphens for dots names the certificate.
  const cert = r.api.call('GET', '/api/certificates', undefined, r.adminToken).data.find((c) => c.name === 'router-quenzo-test');
  assert.equal(cert.type, 'acme');
  await page.waitForSelector("#certs-table-body >> text=Let's Encrypt");
  assert.equal(await page.textContent('#btn-submit-letsencrypt'), 'Issue Certificate');
});
