// Markup and quote-breaking payloads in every value the screens show: names,
// comments, descriptions, certificate subjects, a link name, the host name,
// the user name of a failed SSH login in the log, and daemon errors that echo
// input. The code a payload would run calls the
// exposed binding __xss; no call and no dialog may happen, and each payload
// shows as literal text.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { act, Router, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD } = require('./lab.js');

const TAG = '<img src=x onerror=__xss(1)>';
const QUOTE = `'");__xss(2);//`;
const LINK = `'-__xss(3)-'`;
const HOST = '<img src=y onerror=__xss(4)>';
const LOGIN = `<img src=z onerror=__xss(5)>'");__xss(6);//`;

// A password login over SSH that fails, as the user name given, from inside
// the router's sandbox with the OpenSSH client. Its command line refuses such
// names; its configuration file takes them quoted.
function failedSSHLogin(box, user) {
  const quoted = '"' + user.replace(/[\\"]/g, (c) => '\\' + c) + '"';
  box.writeFile('/run/ssh-probe/config', `Host probe
  HostName 127.0.0.1
  Port 2222
  User ${quoted}
  PreferredAuthentications password
  PubkeyAuthentication no
  NumberOfPasswordPrompts 1
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  ConnectTimeout 20
`);
  box.writeFile('/run/ssh-probe/askpass', '#!/bin/sh\necho not-the-password\n');
  box.exec(['chmod', '755', '/run/ssh-probe/askpass']);
  return box.tryExec(['env', 'SSH_ASKPASS=/run/ssh-probe/askpass', 'SSH_ASKPASS_REQUIRE=force',
    'ssh', '-F', '/run/ssh-probe/config', 'probe', 'true'], { stdio: ['ignore', 'pipe', 'pipe'] });
}

test('xss probes', { timeout: 300000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('xss', {
    peer: true,
    before: (box) => box.writeFile('/etc/norvane-router/services.json', JSON.stringify([
      { name: 'telnet', port: 8282, disabled: false, comment: TAG + QUOTE },
    ])),
  });
  t.after(() => r.close());
  const call = (m, p, b) => {
    const res = r.api.call(m, p, b, r.adminToken);
    assert.ok(res.status < 300, `${m} ${p}: ${res.status} ${res.text}`);
    return res.data;
  };

  // The values, stored through the API and the host.
  call('POST', '/api/roles', { id: '', name: TAG, color: 'rose', description: QUOTE });
  call('POST', '/api/interfaces/eth1/metadata', { role: TAG, description: TAG + QUOTE });
  call('POST', '/api/bridge/bridges', { name: 'br9', comment: TAG + QUOTE });
  r.box.exec(['ip', 'link', 'add', LINK, 'type', 'veth', 'peer', 'name', 'xq0']);
  call('POST', '/api/bridge/ports', { bridge: 'br9', interface: 'xq0', comment: QUOTE + TAG });
  call('POST', '/api/bridge/vlans', { bridge: 'br9', vlan_ids: '5', tagged: ['xq0'], comment: TAG + QUOTE });
  call('POST', '/api/users', { username: 'probe', password: 'probe-pass', role: 'read', comment: TAG + QUOTE });
  r.box.exec(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30',
    '-subj', `/CN=${TAG}${QUOTE.replace(/\//g, '\\/')}`, '-addext', `subjectAltName=DNS:${TAG}`, '-keyout', '/run/x.key', '-out', '/run/x.crt']);
  call('POST', '/api/certificates/import', { name: 'probe', cert_pem: r.box.readFile('/run/x.crt'), key_pem: r.box.readFile('/run/x.key') });
  // sethostname takes any bytes; the hostname tool would refuse these.
  r.box.exec(['sh', '-c', 'printf %s "$1" > /proc/sys/kernel/hostname', 'sh', HOST]);
  // Routing, DHCP and DNS texts.
  call('POST', '/api/routes', { dst_address: '203.0.113.0/24', gateway: '192.0.2.2', check_gateway: 'none', comment: TAG + QUOTE });
  call('POST', '/api/routing/bgp/peers', { name: TAG, remote_address: '192.0.2.9', remote_as: 65009, comment: QUOTE + TAG });
  call('POST', '/api/routing/filters', { chain: 'probe-chain', rule: 'accept;', comment: TAG + QUOTE });
  call('POST', '/api/routing/ospf/areas', { name: 'probe-area', area_id: '0.0.0.9', comment: TAG + QUOTE });
  call('POST', '/api/vrrp/instances', { name: 'probe-vrrp', interface: 'eth1', vrid: 9, priority: 100, virtual_ips: ['192.0.2.250/24'], comment: TAG + QUOTE });
  call('POST', '/api/dns/static', { name: 'probe.lab', type: 'TXT', address: TAG + QUOTE, comment: QUOTE + TAG });
  call('POST', '/api/dhcp-server/options', { name: TAG, code: 66, value: '"x"', comment: QUOTE });
  call('POST', '/api/dhcp-server/setup', { interface: 'eth1', address_space: '192.0.2.0/24', gateway: '192.0.2.1', address_pool: '192.0.2.100-192.0.2.120',
    dns_servers: ['192.0.2.1'], lease_time: '12h' });
  // Firewall texts: a rule comment in each table and an address-list entry.
  call('POST', '/api/firewall/filter', { chain: 'input', action: 'accept', protocol: 'tcp', dst_port: '9999', comment: TAG + QUOTE });
  call('POST', '/api/firewall/nat', { chain: 'srcnat', action: 'masquerade', out_interface: 'eth1', comment: QUOTE + TAG });
  call('POST', '/api/firewall/mangle', { chain: 'prerouting', action: 'mark-connection', new_connection_mark: 'probe', comment: TAG + QUOTE });
  call('POST', '/api/firewall/address-lists', { name: 'probe-list', address: '192.0.2.77', comment: QUOTE + TAG });
  // VPN, tunnel and PPP texts: comments and peer names.
  call('POST', '/api/vpn/wireguard/interfaces', { name: 'wgx', listen_port: 51899, address: '10.98.0.1/24', mtu: 1420, comment: TAG + QUOTE,
    private_key: r.box.exec(['wg', 'genkey']).trim() });
  call('POST', '/api/vpn/wireguard/peers', { interface: 'wgx', name: QUOTE + TAG, public_key: r.box.exec(['sh', '-c', 'wg genkey | wg pubkey']).trim(),
    allowed_ips: ['10.98.0.2/32'], persistent_keepalive: 25 });
  call('POST', '/api/vpn/ipsec/tunnels', { name: 'probe-ipsec', remote_addrs: '192.0.2.66', preshared_key: 'probe key', comments: TAG + QUOTE,
    local_subnet: '10.97.1.0/24', remote_subnet: '10.97.2.0/24', auto_start: false });
  call('POST', '/api/vpn/eoip', { name: 'eoip-probe', tunnel_id: 77, remote_address: '192.0.2.67', comment: QUOTE + TAG });
  call('POST', '/api/vpn/zororov/tunnels', { name: 'zrovx', mode: 'server', listen_port: 51877, local_address: '10.96.0.1/24',
    psk: 'a'.repeat(64), comment: TAG + QUOTE, disabled: true });
  call('POST', '/api/vpn/ppp/secrets', { name: 'probe-user', password: 'probe-pass', comment: TAG + QUOTE });
  call('POST', '/api/vpn/pppoe/clients', { name: 'pppoe-x', interface: 'eth1', username: TAG + QUOTE, password: 'p', profile: 'default', mtu: 1492, disabled: true });
  call('POST', '/api/vpn/ppp/profiles', { name: 'probe-prof', local_address: '10.95.0.1', remote_address: '10.95.0.10-10.95.0.20', comment: QUOTE + TAG });
  // A client may send any host name; the lease listing shows what it stored.
  r.peer.writeFile('/run/probe.conf', `timeout 20;\nsend host-name "${TAG}";\n`);
  r.peer.tryExec(['dhclient', '-1', '-4', '-cf', '/run/probe.conf', '-pf', '/run/probe.pid', '-lf', '/var/lib/dhcp/probe.leases', 'eth0'], { timeout: 60000 });
  // The SSH service logs a failed login with the name it was given.
  await waitFor('the SSH service', () => r.box.listening(2222));
  const ssh = failedSSHLogin(r.box, LOGIN);
  assert.match(ssh.out, /Permission denied/, ssh.out);
  await waitFor('the failed login in the log', () => call('GET', '/api/system/logs?limit=1000').logs
    .some((l) => l.message.includes(`user '${LOGIN}'`)));

  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const shows = async (what, ...texts) => {
    await waitFor(`${what} shown as text`, () => page.evaluate((ts) => ts.every((x) => document.body.innerText.includes(x)), texts));
  };
  const clean = (where) => {
    assert.deepEqual(page.xss, [], `payload ran on ${where}`);
    assert.deepEqual(page.dialogs, [], `dialog on ${where}`);
  };

  const screens = [
    ['dashboard and sidebar', async () => {
      await go('dashboard');
      await shows('link name and role', LINK, TAG);
      await waitFor('the host name', async () => (await page.textContent('#side-hostname')) === HOST);
    }],
    ['interface tree and dialog', async () => {
      await go('interfaces');
      await shows('description', TAG + QUOTE, LINK);
      await page.locator(`[data-act="iface-edit"][data-name="${LINK}"] >> visible=true`).first().click();
      assert.equal(await page.inputValue('#modal-iface-new-name'), LINK);
      await page.click('#iface-modal .q-close');
      await page.locator('[data-act="iface-edit"][data-name="eth1"] >> visible=true').first().click();
      assert.equal(await page.inputValue('#modal-iface-desc'), TAG + QUOTE);
      assert.equal(await page.inputValue('#modal-iface-role'), TAG);
      await page.click('#iface-modal .q-close');
    }],
    ['role tags', async () => {
      await page.click('#iface-subtab-roles');
      await shows('tag name and description', TAG, QUOTE);
      const id = r.api.call('GET', '/api/roles', undefined, r.adminToken).data.find((x) => x.name === TAG).id;
      await page.locator(`[data-act="role-edit"][data-id="${id}"]`).click();
      assert.equal(await page.inputValue('#role-modal-name'), TAG);
      await page.click('#role-modal .q-close');
      await page.click('#iface-subtab-tree');
    }],
    ['bridges, ports, VLAN entries', async () => {
      await go('bridge');
      await shows('bridge comment', TAG + QUOTE);
      await page.click('#bridge-subtab-ports');
      await shows('port comment', QUOTE + TAG);
      await page.locator('#bridge-ports-table-body [data-act="port-edit"]').first().click();
      assert.equal(await page.inputValue('#bridge-port-modal-comment'), QUOTE + TAG);
      await page.click('#bridge-port-modal .q-close');
      await page.click('#bridge-subtab-vlans');
      await shows('VLAN entry comment', TAG + QUOTE);
    }],
    ['users', async () => {
      await go('users');
      await shows('user comment', TAG + QUOTE);
      await page.locator('[data-act="user-edit"][data-user="probe"]').click();
      assert.equal(await page.inputValue('#edit-user-comment'), TAG + QUOTE);
      await page.click('#modal-edit-user .q-close');
    }],
    ['services', async () => {
      await go('services');
      await shows('service comment', TAG + QUOTE);
    }],
    ['certificates and details', async () => {
      await go('certificates');
      await shows('subject and SAN', TAG + QUOTE);
      await page.locator('[data-act="cert-view"][data-name="probe"]').click();
      await waitFor('the PEM', () => page.evaluate(() => document.getElementById('view-cert-pem').value.includes('BEGIN')));
      assert.ok((await page.textContent('#view-cert-sans')).includes(TAG));
      await page.click('#modal-view-cert .q-close');
    }],
    ['logs', async () => {
      await go('logs');
      await shows('the failed login name', LOGIN);
    }],
    ['settings', async () => {
      await go('settings');
      await page.click('#settings-subtab-system');
      await waitFor('the host name field', async () => (await page.inputValue('#sys-hostname')) === HOST);
    }],
    ['routes', async () => {
      await go('routes');
      await shows('route comment', TAG + QUOTE);
    }],
    ['BGP peer name and comment', async () => {
      await go('bgp');
      await shows('peer name and comment', TAG, QUOTE + TAG);
      const id = call('GET', '/api/routing/bgp/peers').find((p) => p.name === TAG).id;
      await page.locator(`[data-act="bgp-peer-edit"][data-id="${id}"]`).click();
      assert.equal(await page.inputValue('#bgp-peer-modal-name'), TAG);
      await page.click('#bgp-peer-modal .q-close');
    }],
    ['OSPF area comment', async () => {
      await go('ospf');
      await page.click('#ospf-subtab-areas');
      await shows('area comment', TAG + QUOTE);
    }],
    ['routing filter comment', async () => {
      await go('routing-filters');
      await shows('filter comment', TAG + QUOTE);
    }],
    ['VRRP comment', async () => {
      await go('vrrp');
      await shows('VRRP comment', TAG + QUOTE);
    }],
    ['DHCP option name and the leases', async () => {
      await go('dhcp-server');
      await page.click('#dhcp-server-subtab-options');
      await shows('option name', TAG);
      await page.click('#dhcp-server-subtab-leases');
      await page.waitForSelector('#dhcp-leases-tbody tr[data-id]');
    }],
    ['DNS record text and comment; a refused name echoed', async () => {
      await go('settings');
      await page.click('#settings-subtab-dns');
      await shows('TXT text and comment', TAG + QUOTE, QUOTE + TAG);
      await page.click('#dns-static-add-btn');
      await page.fill('#modal-static-dns-name', TAG);
      await page.fill('#modal-static-dns-address', '192.0.2.9');
      await page.click('#modal-static-dns-ok');
      await waitToast(page, (x) => x.startsWith('Error | ') && x.includes(TAG));
      await clearToasts(page);
      await page.click('#modal-static-dns .q-close');
    }],
    ['firewall rule comments, their dialog, an address-list comment', async () => {
      await go('firewall');
      await page.click('#fwtab-subtab-filter');
      await shows('filter comment', TAG + QUOTE);
      const id = call('GET', '/api/firewall/filter').find((x) => x.comment === TAG + QUOTE).id;
      await act(page, 'fw-edit', { kind: 'filter', id });
      assert.equal(await page.inputValue('#fw-comment'), TAG + QUOTE);
      await page.click('#filter-modal button[data-act="fw-dlg-close"] >> nth=0');
      await page.click('#fwtab-subtab-nat');
      await shows('NAT comment', QUOTE + TAG);
      await page.click('#fwtab-subtab-mangle');
      await shows('mangle comment', TAG + QUOTE);
      await page.click('#fwtab-subtab-addrlist');
      await shows('address-list comment', QUOTE + TAG);
    }],
    ['WireGuard interface comment and peer name', async () => {
      await go('wireguard');
      await shows('interface comment', TAG + QUOTE);
      await page.click('#wg-subtab-peers');
      await shows('peer name', QUOTE + TAG);
      const key = call('GET', '/api/vpn/wireguard/peers').find((x) => x.name === QUOTE + TAG).public_key;
      await act(page, 'wgp-edit', { iface: 'wgx', key });
      assert.equal(await page.inputValue('#wg-peer-modal-name'), QUOTE + TAG);
      await page.click('#wg-peer-modal .q-close');
      await page.click('#wg-subtab-ifaces');
    }],
    ['IPsec, EoIP and ZoroROV comments', async () => {
      await go('ipsec');
      await page.waitForSelector('#ipsec-tbody tr[data-name="probe-ipsec"]');
      await act(page, 'ipsec-edit', { name: 'probe-ipsec' });
      assert.equal(await page.inputValue('#ipsec-modal-comments'), TAG + QUOTE);
      await page.click('#ipsec-modal .q-close');
      await go('eoip');
      await shows('EoIP comment', QUOTE + TAG);
      await go('zororov');
      await shows('ZoroROV comment', TAG + QUOTE);
    }],
    ['PPP account and profile comments', async () => {
      await go('ppp');
      await page.click('#ppp-subtab-secrets');
      await shows('account comment', TAG + QUOTE);
      await page.click('#ppp-subtab-profiles');
      await shows('profile comment', QUOTE + TAG);
      await page.click('#ppp-subtab-secrets');
    }],
    ['a PPPoE client\'s user name', async () => {
      await go('pppoe');
      await shows('user name', TAG + QUOTE);
      await act(page, 'pppc-edit', { kind: 'pppoe', name: 'pppoe-x' });
      assert.equal(await page.inputValue('#pppoe-modal-username'), TAG + QUOTE);
      await page.click('#pppoe-modal .q-close');
    }],
    ['the tools: host names typed in, a DNS answer\'s text', async () => {
      // The router refuses such names; the refusal shows, nothing runs.
      await go('tools');
      await page.click('#tools-subtab-ping');
      await page.fill('#ping-target', TAG + QUOTE);
      await page.click('#ping-btn');
      await waitFor('the refusal in the console', async () => /invalid target host format/.test(await page.textContent('#ping-console')));
      await page.click('#tools-subtab-traceroute');
      await page.fill('#traceroute-target', QUOTE + TAG);
      await page.click('#traceroute-btn');
      await waitFor('the refusal in the console', async () => /invalid target host format/.test(await page.textContent('#traceroute-console')));
      await go('bwtest');
      await page.fill('#bwtest-target', TAG + QUOTE);
      await page.click('#bwtest-start-btn');
      // The router refuses a target that is no host before any test
      // starts, naming it quoted (its double quote escaped).
      const named = `invalid target "${TAG}${QUOTE.replace(/"/g, '\\"')}"`;
      await waitToast(page, (s) => s.startsWith('Start Failed | ' + named), 'the refusal naming the host');
      assert.equal(await page.isEnabled('#bwtest-start-btn'), true);
      await clearToasts(page);
      // A DNS server may answer any text: the router's own TXT record.
      await go('tools');
      await clearToasts(page);
      await page.click('#tools-subtab-dns');
      await page.fill('#dns-tool-domain', 'probe.lab');
      await page.selectOption('#dns-tool-type', 'TXT');
      await page.fill('#dns-tool-server', '127.0.0.1');
      await page.click('#dns-tool-btn');
      await waitFor('the TXT answer as text', async () => (await page.textContent('#dns-tool-tbody')).includes(TAG));
      await clearToasts(page);
    }],
    ['a daemon error that echoes input', async () => {
      await go('certificates');
      await page.evaluate(() => openCreateCAModal());
      await page.fill('#ca-name', TAG);
      await page.fill('#ca-cn', 'x');
      await page.click('#create-ca-form button[type=submit]');
      await waitToast(page, (s) => s.startsWith('Error | ') && s.includes(TAG));
      await clearToasts(page);
      await page.click('#modal-create-ca .q-close');
    }],
  ];
  for (const [name, fn] of screens) {
    await t.test(name, async () => {
      await fn();
      // Give a payload's image error a chance to fire: the page has settled
      // once the next poll run has drawn everything again.
      await page.evaluate(() => waitForPoll());
      clean(name);
    });
  }
});
