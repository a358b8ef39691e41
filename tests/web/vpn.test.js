// The WireGuard and IPsec screens against the real daemon and real peers.
// This kernel has no WireGuard module and no ESP: wg-quick falls back to
// wireguard-go, strongSwan carries ESP in userspace, so the tunnels made on
// the screens carry real pings.
//
//   router (daemon, browser)  eth1 192.0.2.1 ---- 192.0.2.2 eth0     peer (wg-quick, charon)
//                             eth2 198.51.100.1 -- 198.51.100.2 eth0  client (a profile from the screen)
//
// Secrets: private and pre-shared keys are in no form, no page text and no
// console line unless Reveal is pressed, and an edit that leaves them empty
// keeps them on the host.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { act, fillDialog, Router, Sandbox, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, runCases, readerPage, waitRefusal, shot } = require('./lab.js');


const pings = (box, to, extra) => box.tryExec(['ping', '-c', '1', '-W', '1', ...(extra || []), to]).code === 0;

// Every text of the page a user or a script could read: the markup, every
// field's value, and what the page wrote to its console.
async function pageHolds(page, secret) {
  const shown = await page.evaluate((s) => document.documentElement.outerHTML.includes(s) ||
    Array.from(document.querySelectorAll('input, textarea')).some((el) => el.value.includes(s)), secret);
  return shown || page.consoleAll.some((line) => line.includes(secret));
}

test('VPN screens', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  const client = new Sandbox('vcl');
  t.after(() => client.destroy());
  const r = await Router.start('vpn', {
    peer: true,
    before: (box) => {
      box.link('eth2', client, 'eth0', '198.51.100.1/24', '198.51.100.2/24');
      box.exec(['ip', 'addr', 'add', '10.1.0.1/24', 'dev', 'lo']);
    },
  });
  t.after(() => r.close());
  r.peer.exec(['ip', 'addr', 'add', '10.2.0.1/24', 'dev', 'lo']);
  const call = (m, p, b) => r.api.call(m, p, b, r.adminToken);
  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  page.consoleAll = [];
  page.on('console', (m) => page.consoleAll.push(m.text()));
  const go = (tab) => page.evaluate((x) => navigate(x), tab);
  const toast = async (want) => { await waitToast(page, (s) => (want instanceof RegExp ? want.test(s) : s === want), String(want)); await clearToasts(page); };
  const wgKey = (box, args, input) => box.exec(['wg', ...args], input ? { input } : undefined).trim();
  const iface = (name) => call('GET', '/api/vpn/wireguard/interfaces').data.find((x) => x.name === name);
  const peerOf = (key) => call('GET', '/api/vpn/wireguard/peers').data.find((x) => x.public_key === key);
  // A stand-in for resolvconf, which wg-quick hands a profile's DNS line.
  client.writeFile('/usr/local/sbin/resolvconf', '#!/bin/sh\ncat >/dev/null\nexit 0\n');
  client.exec(['chmod', '755', '/usr/local/sbin/resolvconf']);
  const peerKey = wgKey(r.peer, ['genkey']);
  const peerPub = wgKey(r.peer, ['pubkey'], peerKey);
  const psk = wgKey(r.peer, ['genpsk']);
  let routerPriv = '';

  const cases = [
    ['WireGuard: an interface made on the screen, its keys made by the router and never shown', async () => {
      await go('wireguard');
      await page.click('#wg-add-iface-btn');
      await waitFor('the generated key pair', async () => (await page.inputValue('#wg-iface-modal-public_key')).length === 44);
      assert.equal(await page.getAttribute('#wg-iface-modal-private_key', 'type'), 'password');
      assert.equal(await page.inputValue('#wg-iface-modal-name'), 'wg0');
      assert.equal(await page.inputValue('#wg-iface-modal-listen_port'), '51820');
      await fillDialog(page, 'wg-iface-modal', { address: '10.99.0.1/24', comment: 'lab tunnel' });
      await page.click('#wg-iface-modal-ok');
      await toast('WireGuard Saved | Interface wg0 configured successfully');
      await waitFor('wg0 running', () => iface('wg0') && iface('wg0').running);
      routerPriv = iface('wg0').private_key;
      assert.equal(wgKey(r.box, ['show', 'wg0', 'private-key']), routerPriv);
      await page.waitForSelector('#wg-ifaces-tbody tr[data-name="wg0"]');
      assert.equal(await pageHolds(page, routerPriv), false, 'the private key is not in the page after the save');
      // Edit: the key field is empty until Reveal; an edit keeps the key.
      await act(page, 'wg-edit', { name: 'wg0' });
      assert.equal(await page.inputValue('#wg-iface-modal-private_key'), '');
      assert.equal(await pageHolds(page, routerPriv), false, 'an edit does not show the key');
      await page.click('#wg-iface-modal-private_key-reveal');
      assert.equal(await page.inputValue('#wg-iface-modal-private_key'), routerPriv);
      assert.equal(await page.getAttribute('#wg-iface-modal-private_key', 'type'), 'text');
      await page.click('#wg-iface-modal .q-close');
      await act(page, 'wg-edit', { name: 'wg0' });
      await fillDialog(page, 'wg-iface-modal', { comment: 'lab tunnel, edited' });
      await page.click('#wg-iface-modal-ok');
      await toast('WireGuard Saved | Interface wg0 configured successfully');
      await waitFor('the comment stored', () => iface('wg0').comment === 'lab tunnel, edited');
      assert.equal(iface('wg0').private_key, routerPriv);
      await waitFor('the same key on the link', () => wgKey(r.box, ['show', 'wg0', 'private-key']) === routerPriv);
    }],
    ['WireGuard: a peer made on the screen carries a ping to a wireguard-go peer; its figures show', async () => {
      const routerPub = iface('wg0').public_key;
      r.peer.writeFile('/etc/wireguard/wgp.conf', `[Interface]\nPrivateKey = ${peerKey}\nAddress = 10.99.0.2/24\nListenPort = 51820\n\n` +
        `[Peer]\nPublicKey = ${routerPub}\nPresharedKey = ${psk}\nAllowedIPs = 10.99.0.1/32\nEndpoint = 192.0.2.1:51820\n`);
      r.peer.exec(['chmod', '600', '/etc/wireguard/wgp.conf']);
      r.peer.exec(['wg-quick', 'up', 'wgp']);
      await page.click('#wg-add-peer-btn');
      // The router's own key as the peer's: refused before anything is sent.
      await fillDialog(page, 'wg-peer-modal', { name: 'self', public_key: routerPub, allowed_ips: '10.99.0.9/32' });
      assert.equal(await page.isVisible('#wg-peer-key-warning'), true);
      await page.click('#wg-peer-modal-ok');
      await toast('Invalid Peer Key | Peer public key cannot be the same as the interface public key!');
      // The endpoint typed as host:port in one field is split.
      await fillDialog(page, 'wg-peer-modal', { name: 'site-b', public_key: peerPub, allowed_ips: '10.99.0.2/32', endpoint_address: '192.0.2.2:51820', preshared_key: psk });
      await page.click('#wg-peer-modal-ok');
      await toast('Peer Saved | Peer site-b saved on wg0');
      const p = peerOf(peerPub);
      assert.deepEqual([p.endpoint_address, p.endpoint_port, p.persistent_keepalive], ['192.0.2.2', 51820, 25]);
      await waitFor('a ping through the tunnel', () => pings(r.box, '10.99.0.2'));
      assert.ok(pings(r.peer, '10.99.0.1'));
      await page.click('#wg-subtab-peers');
      const row = `#wg-peers-tbody tr[data-key="${peerPub}"]`;
      await waitFor('the handshake and traffic on the screen', async () => {
        await page.evaluate(() => loadWireGuard());
        const text = await page.textContent(row);
        return /ago/.test(text) && !/↓ 0 B/.test(text);
      });
      assert.equal((await page.textContent(`${row} td:first-child`)).trim(), 'R');
      assert.match(await page.textContent(row), /192\.0\.2\.2:51820/);
      // Edit without the key: the host keeps it.
      await act(page, 'wgp-edit', { iface: 'wg0', key: peerPub });
      assert.equal(await page.inputValue('#wg-peer-modal-preshared_key'), '');
      assert.equal(await page.inputValue('#wg-peer-modal-endpoint_port'), '51820');
      await fillDialog(page, 'wg-peer-modal', { name: 'site-b2' });
      await page.click('#wg-peer-modal-ok');
      await toast('Peer Saved | Peer site-b2 saved on wg0');
      await waitFor('the peer renamed', () => peerOf(peerPub).name === 'site-b2');
      assert.match(r.box.exec(['wg', 'show', 'wg0', 'preshared-keys']), new RegExp(psk.replace(/[+/=]/g, '\\$&')));
      assert.ok(pings(r.box, '10.99.0.2'));
      assert.equal(await pageHolds(page, psk), false, 'the pre-shared key is not in the page');
      await shot(page, 'wireguard-data');
    }],
    ['WireGuard: the client profile shown connects a third sandbox, also after the peer is given a new key', async () => {
      await page.click('#wg-add-peer-btn');
      await page.click('#wg-peer-genkeys');
      await toast('Keypair Generated | Public key inserted and client private key ready to copy');
      const laptopPub = await page.inputValue('#wg-peer-modal-public_key');
      await page.click('#wg-peer-genpsk');
      await toast('PSK Generated | Generated 256-bit preshared key');
      await fillDialog(page, 'wg-peer-modal', { name: 'laptop', allowed_ips: '10.99.0.3/32' });
      await page.click('#wg-peer-modal-ok');
      await toast('Peer Saved | Peer laptop saved on wg0');
      const profile = async () => {
        await act(page, 'wgp-conf', { iface: 'wg0', key: peerOf(laptopPub) ? laptopPub : call('GET', '/api/vpn/wireguard/peers').data.find((x) => x.name === 'laptop').public_key });
        await page.fill('#wg-client-conf-modal-endpoint', '198.51.100.1:51820');
        await page.click('#wg-client-conf-modal-ok');
        await waitFor('the profile', async () => (await page.inputValue('#wg-client-conf-modal-config')).includes('[Interface]'));
        return page.inputValue('#wg-client-conf-modal-config');
      };
      const connect = (conf) => {
        client.tryExec(['wg-quick', 'down', 'wgc']);
        client.writeFile('/etc/wireguard/wgc.conf', conf);
        client.exec(['chmod', '600', '/etc/wireguard/wgc.conf']);
        client.exec(['wg-quick', 'up', 'wgc']);
      };
      const conf = await profile();
      assert.match(conf, /Endpoint = 198\.51\.100\.1:51820/);
      assert.match(conf, /PresharedKey = /, 'the peer\'s pre-shared key is part of its profile');
      await shot(page, 'wireguard-client-profile');
      connect(conf);
      await waitFor('the client pings the router through the tunnel', () => pings(client, '10.99.0.1'));
      await page.click('#wg-client-conf-modal .q-close');
      // A fresh page does not know the laptop's key: the profile gives the
      // peer a new pair (after a confirmation), and the new profile connects.
      await page.reload();
      await page.waitForFunction(() => state.currentUser && state.interfaces.length > 0);
      await go('wireguard');
      await page.click('#wg-subtab-peers');
      await page.waitForSelector(`#wg-peers-tbody tr[data-key="${laptopPub}"]`);
      page.dialogs.length = 0;
      const conf2 = await profile();
      assert.match(page.dialogs.map((d) => d.message).join('\n'), /gets a new key pair/);
      const laptop = call('GET', '/api/vpn/wireguard/peers').data.find((x) => x.name === 'laptop');
      assert.notEqual(laptop.public_key, laptopPub);
      assert.notEqual(conf2, conf);
      connect(conf2);
      await waitFor('the client pings again with its new key', () => pings(client, '10.99.0.1'));
      await page.click('#wg-client-conf-modal .q-close');
    }],
    ['IPsec: a site-to-site tunnel made on the two-page dialog is established against a charon peer', async () => {
      const key = 'lab "site" key #1';
      r.peer.exec(['systemctl', 'start', 'strongswan']);
      r.peer.writeFile('/etc/swanctl/conf.d/peer.conf', `connections {\n  router {\n    local_addrs = 192.0.2.2\n    remote_addrs = 192.0.2.1\n` +
        '    local {\n      auth = psk\n    }\n    remote {\n      auth = psk\n    }\n    children {\n      nets {\n        local_ts = 10.2.0.0/24\n' +
        '        remote_ts = 10.1.0.0/24\n        esp_proposals = aes256-sha256-modp2048\n      }\n    }\n  }\n}\nsecrets {\n  ike-router {\n' +
        '    id = 192.0.2.1\n    secret = "lab \\"site\\" key #1"\n  }\n}\n');
      r.peer.exec(['chmod', '600', '/etc/swanctl/conf.d/peer.conf']);
      r.peer.exec(['swanctl', '--load-all']);
      await go('ipsec');
      await page.click('#ipsec-add-btn');
      assert.equal(await page.isVisible('#ipsec-modal-remote_addrs'), true);
      assert.equal(await page.isVisible('#ipsec-modal-local_subnets'), false);
      await page.click('#ipsec-modal-flip');
      assert.equal(await page.isVisible('#ipsec-modal-local_subnets'), true);
      assert.equal(await page.textContent('#ipsec-modal-flip'), '← Back: Phase 1 (IKE)');
      // A new tunnel offers no sample subnets and does not start by itself.
      assert.deepEqual(await page.$$eval('#ipsec-modal-local_subnets input, #ipsec-modal-remote_subnets input', (is) => is.map((i) => i.value)), ['', '']);
      assert.equal(await page.isChecked('#ipsec-modal-auto_start'), false);
      await fillDialog(page, 'ipsec-modal', { name: 'site-b', remote_addrs: '192.0.2.2', local_addrs: '192.0.2.1', preshared_key: key, comments: 'to the lab',
        local_subnets: ['10.1.0.0/24'], remote_subnets: ['10.2.0.0/24'], auto_start: true });
      const sent = page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith('/api/vpn/ipsec/tunnels'));
      await page.click('#ipsec-modal-ok');
      const body = JSON.parse((await sent).postData());
      assert.deepEqual([body.local_subnet, body.remote_subnet, body.phase2_name, body.pfs], ['10.1.0.0/24', '10.2.0.0/24', 'tunnel-1_p2', true]);
      await toast('IPSec Saved | Tunnel site-b is configured');
      const up = () => waitFor('the tunnel UP on the screen', async () => {
        await page.evaluate(() => loadIPSec());
        return (await page.textContent('#ipsec-tbody tr[data-name="site-b"] td:first-child')).includes('UP');
      }, 40000);
      // Auto-start brings it up; down and up again from the row.
      await up();
      await act(page, 'ipsec-run', { name: 'site-b', to: 'stop' });
      await toast('Terminated | IPSec SA for site-b closed');
      await waitFor('the peer without SA', () => !r.peer.exec(['swanctl', '--list-sas']).includes('INSTALLED'));
      assert.match(await page.textContent('#ipsec-tbody tr[data-name="site-b"] td:first-child'), /IDLE/);
      await act(page, 'ipsec-run', { name: 'site-b', to: 'start' });
      await toast('Initiating Tunnel | Attempting SA handshake for site-b...');
      await up();
      assert.equal(call('GET', '/api/vpn/ipsec/tunnels').data.find((x) => x.name === 'site-b').status, 'ESTABLISHED');
      await waitFor('a ping between the protected networks', () => pings(r.box, '10.2.0.1', ['-I', '10.1.0.1']));
      await shot(page, 'ipsec-data');
      // Edit without the key: swanctl's file keeps it.
      await act(page, 'ipsec-edit', { name: 'site-b' });
      assert.equal(await page.inputValue('#ipsec-modal-preshared_key'), '');
      assert.equal(await page.getAttribute('#ipsec-modal-name', 'readonly'), '');
      await fillDialog(page, 'ipsec-modal', { comments: 'to the lab, edited' });
      await page.click('#ipsec-modal-ok');
      await toast('IPSec Saved | Tunnel site-b is configured');
      // The table shows the comment the dialog takes.
      await waitFor('the edited comment in the Comment column', () => page.evaluate(() => {
        const tr = document.querySelector('#ipsec-tbody tr[data-name="site-b"]');
        const heads = Array.from(tr.closest('table').tHead.rows[0].cells).map((th) => th.firstChild.textContent.trim());
        return tr.cells[heads.indexOf('Comment')].textContent.trim() === 'to the lab, edited';
      }));
      assert.match(r.box.readFile('/etc/swanctl/conf.d/tunnels.conf'), /secret = "lab \\"site\\" key #1"/);
      assert.equal(await pageHolds(page, key), false);
      // Down: the screen and the peer agree.
      await act(page, 'ipsec-run', { name: 'site-b', to: 'stop' });
      await toast('Terminated | IPSec SA for site-b closed');
      await waitFor('the peer without SA', () => !r.peer.exec(['swanctl', '--list-sas']).includes('INSTALLED'));
    }],
    ['IPsec: the road-warrior server dialog writes its file and keeps its key', async () => {
      await page.click('#ipsec-server-btn');
      await fillDialog(page, 'ipsec-server-modal', { enabled: true, preshared_key: 'road warrior key 7', local_subnet: '10.1.0.0/24' });
      await page.click('#ipsec-server-modal-ok');
      await toast('IPSec Server | IKEv2 Roadwarrior responder active');
      await waitFor('the responder running', () => call('GET', '/api/vpn/servers/ipsec').data.running);
      const conf = () => r.box.readFile('/etc/swanctl/conf.d/rw-server.conf') || '';
      assert.match(conf(), /secret = "road warrior key 7"/);
      await page.click('#ipsec-server-btn');
      assert.equal(await page.inputValue('#ipsec-server-modal-preshared_key'), '');
      assert.equal(await page.textContent('#ipsec-server-pill'), 'ACTIVE RESPONDER');
      await fillDialog(page, 'ipsec-server-modal', { dns_servers: '9.9.9.9' });
      await page.click('#ipsec-server-modal-ok');
      await toast('IPSec Server | IKEv2 Roadwarrior responder active');
      assert.match(conf(), /secret = "road warrior key 7"/);
    }],
  ];
  await runCases(t, page, cases);
  await t.test('the page wrote no secret to its console', () => {
    for (const s of [routerPriv, psk, 'road warrior key 7', 'lab "site" key #1']) assert.ok(!page.consoleAll.some((l) => l.includes(s)), s);
    assert.deepEqual(page.pageErrors, []);
  });

  await t.test('the read account: every write control refused with the daemon\'s message, no secret anywhere', async (st) => {
    const rp = await readerPage(r);
    rp.consoleAll = [];
    const want = () => waitRefusal(rp);
    const steps = [
      ['WireGuard interface', async () => {
        await rp.evaluate(() => navigate('wireguard'));
        await rp.waitForSelector('#wg-ifaces-tbody tr[data-name="wg0"]');
        await act(rp, 'wg-edit', { name: 'wg0' });
        await rp.click('#wg-iface-modal-private_key-reveal');
        assert.equal(await rp.inputValue('#wg-iface-modal-private_key'), '', 'the read account has no key to reveal');
        await rp.fill('#wg-iface-modal-private_key', peerKey);
        await rp.click('#wg-iface-modal-ok');
        await want();
        await rp.click('#wg-iface-modal .q-close');
      }],
      ['WireGuard peer state', async () => {
        await rp.click('#wg-subtab-peers');
        await act(rp, 'wgp-state', { iface: 'wg0', key: peerPub });
        await want();
      }],
      ['client profile', async () => {
        await act(rp, 'wgp-conf', { iface: 'wg0', key: peerPub });
        await rp.fill('#wg-client-conf-modal-private_key', peerKey);
        await rp.click('#wg-client-conf-modal-ok');
        await want();
        await rp.click('#wg-client-conf-modal .q-close');
      }],
      ['IPsec bring up', async () => {
        await rp.evaluate(() => navigate('ipsec'));
        await act(rp, 'ipsec-run', { name: 'site-b', to: 'start' });
        await want();
      }],
      ['no secret reached the page', async () => {
        for (const s of [routerPriv, psk, 'road warrior key 7', 'lab "site" key #1']) assert.equal(await pageHolds(rp, s), false, s);
      }],
    ];
    await runCases(st, rp, steps);
  });
});
