// Quenzo web interface: the WireGuard and IPsec screens, and the VPN
// status row of the poll that feeds the sidebar of every tunnel screen.
// Their routes answer errors as {"error": true, "message"}.
//
// Private and pre-shared keys come with the administrator's lists but are
// put into a form only when the user presses Reveal; an edit that leaves a
// key field empty sends the stored key back.
// load-after: widgets.js
'use strict';

Object.assign(state, { vpnStatus: null, wgInterfaces: [], wgPeers: [], wgSubTab: 'ifaces', wgPeerFilter: '', ipsecTunnels: [] });

addPoll({ path: '/vpn/status', every: BADGE_EVERY, take: (d) => { state.vpnStatus = d; } });

// A figure of the VPN status for a sidebar badge.
function vpnFigure(key) { return (state.vpnStatus && Number(state.vpnStatus[key])) || 0; }

addScreen({ tab: 'wireguard', group: 'VPN & Tunnels', order: 10, label: 'WireGuard', icon: 'lock', polls: ['/vpn/status'],
  badge: { id: 'badge-wg-count', count: () => vpnFigure('total_wireguard'), dot: 'badge-wg-dot', on: () => vpnFigure('active_wireguard') > 0 },
  title: 'WireGuard VPN', subtitle: 'High-performance cryptographic Layer 3 tunnels with ChaCha20-Poly1305 key exchange',
  build: buildWireGuardScreen, loader: () => { switchWGSubTab(state.wgSubTab); return loadWireGuard(); }, refresh: () => loadWireGuard() });
addScreen({ tab: 'ipsec', group: 'VPN & Tunnels', order: 20, label: 'IPSec (IKEv2)', icon: 'key', polls: ['/vpn/status'],
  badge: { id: 'badge-ipsec-count', count: () => vpnFigure('total_ipsec'), dot: 'badge-ipsec-dot', on: () => vpnFigure('active_ipsec') > 0 },
  title: 'IPSec (IKEv2) strongSwan', subtitle: 'Enterprise Site-to-Site & Roadwarrior IPSec controller',
  build: buildIPSecScreen, loader: () => loadIPSec(), refresh: () => loadIPSec() });

const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');

// ---------------------------------------------------------------------------
// Endpoints: "host:port" in one field or two

// Cuts ":port" suffixes off a host name or IPv4 address; the last one is the
// port when none is given. A bracketed or bare IPv6 address keeps its text.
function splitEndpoint(host, port) {
  let h0 = String(host || '').trim();
  let p = port === undefined || port === null || port === '' ? 0 : Number(port) || 0;
  if (!h0.startsWith('[') && (h0.match(/:/g) || []).length >= 1) {
    const m = /^([^:]+)((?::\d+)+)$/.exec(h0);
    if (m && m[2].split(':').slice(1).every((x) => Number(x) > 0)) {
      h0 = m[1];
      if (!p) p = Number(m[2].split(':').pop());
    }
  }
  return { host: h0, port: p };
}

function formatWGPeerEndpoint(host, port) {
  if (!host || host === '(none)') return '--';
  const e = splitEndpoint(host, port);
  return e.port ? e.host + ':' + e.port : e.host;
}

// ---------------------------------------------------------------------------
// WireGuard screen

function buildWireGuardScreen() {
  const filter = h('select', { id: 'wg-peer-filter', class: 'q-select w-auto' });
  filter.addEventListener('change', () => { state.wgPeerFilter = filter.value; renderWGPeers(); });
  screenSection('wireguard',
    screenHeader('VPN & Tunnels', 'WireGuard Interfaces & Peers', 'Each interface listens on its own UDP port; its peers are the remote clients and branch routers allowed in.',
      button('+ Add Interface', () => openAddWGInterfaceModal(), { cls: 'q-btn-primary', id: 'wg-add-iface-btn' }),
      button('+ Add Peer', () => openAddWGPeerModal(), { id: 'wg-add-peer-btn' }),
      button('', () => loadWireGuard(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'grid gap-4 grid-cols-2' },
      statCard('Interfaces', 'wg-stat-ifaces', 'Tunnel endpoints on this router'), statCard('Peers', 'wg-stat-peers', 'Remote clients and branches', 'text-sky-300')),
    subTabBar('wg', [['ifaces', 'Interfaces', 'wg-count-ifaces'], ['peers', 'Peers', 'wg-count-peers']], 'wg-subtab'),
    h('div', { id: 'wg-panel-ifaces', class: 'q-card' }, h('h3', { class: 'q-h3 mb-2', text: 'WireGuard Interfaces' }), tableOf('wg-ifaces-tbody', WG_IFACE_COLS)),
    h('div', { id: 'wg-panel-peers', class: 'hidden q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' }, h('h3', { class: 'q-h3', text: 'WireGuard Peers' }), h('span', { class: 'flex-1' }),
        h('label', { class: 'text-xs text-slate-400', htmlFor: 'wg-peer-filter', text: 'Filter Interface:' }), filter),
      tableOf('wg-peers-tbody', WG_PEER_COLS)));
  wgInterfaceDialog();
  wgPeerDialog();
  wgClientConfDialog();
}

ACTIONS['wg-subtab'] = (d) => switchWGSubTab(d.tab);

function switchWGSubTab(tab) {
  state.wgSubTab = tab === 'peers' ? 'peers' : 'ifaces';
  showSubTab('wg', ['ifaces', 'peers'], state.wgSubTab);
  if (state.wgSubTab === 'peers') renderWGPeers();
}

const WG_IFACE_COLS = [
  { head: 'Flag', tip: 'Flags: R=Running, X=Disabled', cell: (i) => flagCell(i.running, i.disabled) },
  { head: 'Name', cell: (i) => [h('span', { class: 'font-semibold', text: i.name }), i.comment ? h('i', { class: 'ml-1 text-xs text-slate-400', text: '(' + i.comment + ')' }) : null] },
  { head: 'Listen Port', cls: 'font-mono', cell: (i) => i.listen_port },
  { head: 'Tunnel Address', cls: 'font-mono text-xs', cell: (i) => orDash(i.address, '--') },
  { head: 'Public Key', cell: (i) => keyButton(i.public_key, 'Public Key') },
  { head: 'MTU', cls: 'font-mono', cell: (i) => i.mtu || 1420 },
  { head: 'Peers', cell: (i) => plural(state.wgPeers.filter((p) => p.interface === i.name).length, 'peer') },
  { head: 'Actions', cell: (i) => [i.running ? rowButton('Stop', 'wg-run', { to: 'stop' }) : rowButton('Start', 'wg-run', { to: 'start' }, 'ok'),
    stateButton(i.disabled, 'wg-state', {}), rowButton('Edit', 'wg-edit', {}), rowButton('Delete', 'wg-delete', {}, 'danger')] },
];

ACTIONS['wg-run'] = (d) => runWGInterface(d.name, d.to);
ACTIONS['wg-state'] = (d) => toggleWGInterfaceState(d.name, d.to === '0');
ACTIONS['wg-edit'] = (d) => openEditWGInterfaceModal(d.name);
ACTIONS['wg-delete'] = (d) => deleteWGInterface(d.name);

// A peer counts as up once it has shaken hands.
function wgPeerUp(p) { return !!p.latest_handshake && !String(p.latest_handshake).includes('Never'); }

const WG_PEER_COLS = [
  { head: 'Flag', tip: 'Flags: R=Active, X=Disabled', cell: (p) => flagCell(wgPeerUp(p) && !p.disabled, p.disabled) },
  { head: 'Interface', cls: 'font-mono', cell: (p) => p.interface },
  { head: 'Peer Name', cls: 'font-semibold', cell: (p) => p.name || 'Unnamed' },
  { head: 'Public Key', cell: (p) => keyButton(p.public_key, 'Peer Public Key') },
  { head: 'Allowed IPs', cls: 'font-mono text-xs', cell: (p) => asList(p.allowed_ips).join(', ') },
  { head: 'Endpoint', cls: 'font-mono text-xs', cell: (p) => formatWGPeerEndpoint(p.endpoint_address, p.endpoint_port) },
  { head: 'Latest Handshake', cls: 'text-xs', cell: (p) => p.latest_handshake || 'Never' },
  { head: 'Traffic (RX/TX)', cell: (p) => trafficCell(p.transfer_rx_human, p.transfer_tx_human) },
  { head: 'Actions', cell: (p) => [stateButton(p.disabled, 'wgp-state', {}), rowButton('Edit', 'wgp-edit', {}),
    h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'Generate WireGuard Client Profile (.conf)', text: 'Config (.conf)', dataset: { act: 'wgp-conf' } }),
    rowButton('Delete', 'wgp-delete', {}, 'danger')] },
];

ACTIONS['wgp-state'] = (d) => toggleWGPeerState(d.iface, d.key, d.to === '0');
ACTIONS['wgp-edit'] = (d) => openEditWGPeerModal(d.iface, d.key);
ACTIONS['wgp-conf'] = (d) => openWGClientConfModal(d.iface, d.key);
ACTIONS['wgp-delete'] = (d) => deleteWGPeer(d.iface, d.key);

async function loadWireGuard() {
  try {
    const [ifaces, peers] = await Promise.all([api('GET', '/vpn/wireguard/interfaces'), api('GET', '/vpn/wireguard/peers')]);
    state.wgInterfaces = ifaces.ok ? asList(ifaces.data) : [];
    state.wgPeers = peers.ok ? asList(peers.data) : [];
    renderWireGuard();
  } catch (e) {
    console.error('wireguard', e);
  }
}

function renderWireGuard() {
  const ni = state.wgInterfaces.length;
  const np = state.wgPeers.length;
  setText('wg-stat-ifaces', ni + ' Interfaces');
  setText('wg-stat-peers', np + ' Peers');
  setText('wg-count-ifaces', ni);
  setText('wg-count-peers', np);
  // The peer counts are part of the interface rows.
  const counts = new Map(state.wgInterfaces.map((i) => [i.name, state.wgPeers.filter((p) => p.interface === i.name).length]));
  drawRows('wg-ifaces-tbody', state.wgInterfaces, {
    cols: WG_IFACE_COLS.length, empty: 'No WireGuard interfaces configured. Click "+ Add Interface" to create wg0.',
    key: (i) => i.name, sig: (i) => [i, counts.get(i.name)],
    row: (i) => h('tr', { class: i.disabled ? 'q-dim' : '', dataset: { name: i.name } }, ...rowCells(WG_IFACE_COLS, i)),
  });
  const pick = $('wg-peer-filter');
  if (pick) {
    const keep = state.wgPeerFilter;
    pick.replaceChildren(h('option', { value: '', text: 'All Interfaces' }), ...state.wgInterfaces.map((i) => h('option', { value: i.name, text: i.name })));
    state.wgPeerFilter = state.wgInterfaces.some((i) => i.name === keep) ? keep : '';
    pick.value = state.wgPeerFilter;
  }
  renderWGPeers();
}

function renderWGPeers() {
  const list = state.wgPeers.filter((p) => !state.wgPeerFilter || p.interface === state.wgPeerFilter);
  drawRows('wg-peers-tbody', list, {
    cols: WG_PEER_COLS.length, empty: 'No peers found for the selected interface. Click "+ Add Peer" to add a client or branch.',
    key: (p) => p.interface + '|' + p.public_key,
    row: (p) => h('tr', { class: p.disabled ? 'q-dim' : '', dataset: { iface: p.interface, key: p.public_key } }, ...rowCells(WG_PEER_COLS, p)),
  });
}

const reloadWireGuard = async () => { await loadWireGuard(); fetchData(); };

// Interface dialog -----------------------------------------------------------

let wgPubKeyTimer = null;

function wgInterfaceDialog() {
  const n = () => state.wgInterfaces.length;
  formDialog({
    id: 'wg-iface-modal', title: 'Add WireGuard Interface', okText: 'Save Interface', keep: true,
    fields: [
      { key: 'orig_name', kind: 'hidden', def: '', read: (r) => r.name },
      { key: 'name', label: 'Interface Name', required: true, mono: true, def: () => 'wg' + n(), help: 'e.g. wg0, wg-office, wgx-Space' },
      { key: 'listen_port', label: 'Listen Port', kind: 'number', min: 1, max: 65535, required: true, def: () => 51820 + n(), dflt: 51820, empty: 51820 },
      { key: 'address', label: 'Tunnel IP (CIDR)', mono: true, def: () => '10.' + (10 + n()) + '.0.1/24', help: 'Assigned IP/mask, or leave blank' },
      { key: 'mtu', label: 'MTU', kind: 'number', min: 1280, max: 1500, def: 1420, dflt: 1420, empty: 1420 },
      { key: 'comment', label: 'Comment / Alias', def: '', span: 2 },
      { key: 'public_key', label: 'Public Key', readonly: true, mono: true, def: '', span: 2,
        after: () => button('Copy', () => copyToClipboard(DIALOGS['wg-iface-modal'].input('public_key').value, 'Interface Public Key'), { icon: 'copy' }) },
      { key: 'private_key', label: 'Private Key (Secret)', secret: true, required: true, mono: true, def: '', span: 2,
        help: 'You can paste any existing base64 private key; the public key will update automatically.',
        onInput: (dlg) => { clearTimeout(wgPubKeyTimer); wgPubKeyTimer = setTimeout(() => updateWGPublicKey(dlg), 250); },
        after: () => button('Generate New Keypair', () => generateWGInterfaceKeys(), { icon: 'bolt', id: 'wg-iface-genkeys' }) },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    finish: (b) => { delete b.peers; delete b.running; delete b.peers_count; delete b.last_error; },
    onSave: submitSaveWGInterface,
  });
}

function openAddWGInterfaceModal() {
  DIALOGS['wg-iface-modal'].open(null, { title: 'Add WireGuard Interface' });
  return generateWGInterfaceKeys();
}

function openEditWGInterfaceModal(name) {
  const i = state.wgInterfaces.find((x) => x.name === name);
  if (i) DIALOGS['wg-iface-modal'].open(i, { title: 'Edit WireGuard Interface: ' + i.name });
}

async function generateWGInterfaceKeys() {
  const dlg = DIALOGS['wg-iface-modal'];
  try {
    const r = await api('POST', '/vpn/wireguard/genkeys');
    if (!r.ok) { showToast('Error', errorText(r.data, 'Failed to generate keypair'), 'error'); return; }
    dlg.input('private_key').value = r.data.private_key || '';
    dlg.input('public_key').value = r.data.public_key || '';
  } catch (e) {
    showToast('Error', 'Failed to generate keypair: ' + e.message, 'error');
  }
}

// The public key of a typed private key, from the router; failures are
// ignored while typing.
async function updateWGPublicKey(dlg) {
  const key = dlg.input('private_key').value.trim();
  if (!key) return;
  try {
    const r = await api('POST', '/vpn/wireguard/calc-pubkey', { private_key: key });
    if (r.ok && r.data && r.data.public_key && dlg.input('private_key').value.trim() === key) dlg.input('public_key').value = r.data.public_key;
  } catch (e) { /* typing goes on */ }
}

async function submitSaveWGInterface(b) {
  return (await saveRecord('POST', '/vpn/wireguard/interfaces', b, 'WireGuard Saved', 'Interface ' + b.name + ' configured successfully',
    'Failed to save interface', reloadWireGuard)) !== null;
}

function runWGInterface(name, to) {
  const up = to === 'start';
  return rowChange('POST', '/vpn/wireguard/interfaces/' + enc(name) + '/' + (up ? 'start' : 'stop'), undefined, {
    fail: up ? 'Failed to start interface' : 'Failed to stop interface',
    ok: up ? ['Interface UP', 'Started WireGuard interface ' + name, 'success'] : ['Interface DOWN', 'Stopped WireGuard interface ' + name],
    reload: reloadWireGuard,
  });
}

function toggleWGInterfaceState(name, enabled) {
  return rowChange('POST', '/vpn/wireguard/interfaces/' + enc(name) + '/state', { enabled }, {
    fail: 'Failed to change the interface state', ok: [enabled ? 'Enabled' : 'Disabled', name + ' state updated'], reload: reloadWireGuard,
  });
}

function deleteWGInterface(name) {
  return rowChange('DELETE', '/vpn/wireguard/interfaces/' + enc(name), undefined, {
    confirm: 'Are you sure you want to delete WireGuard interface ' + name + '? All associated peers will also be removed.',
    fail: 'Failed to delete interface', ok: ['Deleted', 'Interface ' + name + ' removed'], reload: reloadWireGuard,
  });
}

// Peer dialog ----------------------------------------------------------------

// Client private keys this page made, by the peer's public key: the client
// profile needs the key, and the router keeps none of its peers' private
// keys. They live only as long as the page.
const WG_CLIENT_KEYS = new Map();

function wgPeerDialog() {
  formDialog({
    id: 'wg-peer-modal', title: 'Add WireGuard Peer', okText: 'Save Peer', keep: true,
    fields: [
      { key: 'orig_interface', kind: 'hidden', def: '', read: (r) => r.interface },
      { key: 'orig_public_key', kind: 'hidden', def: '', read: (r) => r.public_key },
      { key: 'interface', label: 'WireGuard Interface', kind: 'select', required: true, def: () => (state.wgInterfaces[0] || {}).name || '',
        choices: () => state.wgInterfaces.map((i) => [i.name, i.name + ' (' + (i.address || 'No IP') + ')']), onChange: checkWGPeerKeyValidity },
      { key: 'name', label: 'Peer Name / Alias', required: true, def: '' },
      { key: 'public_key', label: 'Peer Public Key', required: true, mono: true, def: '', span: 2, help: 'Base64 44-character public key',
        onInput: checkWGPeerKeyValidity, after: () => button('Generate Client Keypair', () => generatePeerKeypairHelper(), { icon: 'bolt', id: 'wg-peer-genkeys' }) },
      { key: 'allowed_ips', label: 'Allowed IPs (CIDR)', kind: 'list', required: true, mono: true, def: '10.10.0.2/32', span: 2,
        help: 'IP ranges routed to/from this peer (comma-separated)' },
      { key: 'endpoint_address', label: 'Endpoint Host/IP (Optional)', mono: true, def: '', read: (r) => splitEndpoint(r.endpoint_address, r.endpoint_port).host },
      { key: 'endpoint_port', label: 'Endpoint Port', kind: 'number', min: 0, max: 65535, def: '', empty: 0,
        read: (r) => splitEndpoint(r.endpoint_address, r.endpoint_port).port || '' },
      { key: 'persistent_keepalive', label: 'Keepalive (seconds)', kind: 'number', min: 0, max: 65535, def: 25, empty: 0,
        read: (r) => (r.persistent_keepalive === undefined ? 25 : r.persistent_keepalive), help: '25s recommended for NAT traversal' },
      { key: 'preshared_key', label: 'Preshared Key', secret: true, mono: true, def: '',
        after: () => button('Generate', () => generatePeerPSK(), { icon: 'bolt', id: 'wg-peer-genpsk' }) },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    extra: () => h('div', { class: 'mt-4 space-y-3' },
      h('div', { id: 'wg-peer-key-warning', class: 'hidden rounded-lg border border-rose-700 bg-rose-950/40 p-3 text-xs text-rose-200' },
        icon('warn', 'mr-1 inline h-4 w-4'), h('b', { text: 'Invalid Key: ' }),
        "The peer public key cannot be the same as the interface's own public key. A WireGuard node cannot connect to itself!"),
      h('div', { id: 'wg-peer-genkey-box', class: 'hidden rounded-lg border border-amber-700 bg-amber-950/30 p-3 space-y-2' },
        h('div', { class: 'q-label', text: 'Generated Client Private Key (Secret):' }),
        h('div', { class: 'flex gap-2' }, h('input', { id: 'wg-peer-genkey', class: 'q-input font-mono text-xs', type: 'password', readOnly: true }),
          button('Reveal', (e) => revealPlain('wg-peer-genkey', e.currentTarget), { icon: 'eye' }),
          button('Copy Secret', () => copyToClipboard($('wg-peer-genkey').value, 'Client Private Key'), { icon: 'copy' })),
        h('p', { class: 'q-help', text: 'Copy and save this private key to configure the client device (e.g. phone or remote router).' }))),
    onOpen: clearWGPeerKeyBox,
    onClose: clearWGPeerKeyBox,
    finish: (b) => {
      const e = splitEndpoint(b.endpoint_address, b.endpoint_port);
      b.endpoint_address = e.host;
      b.endpoint_port = e.port;
      for (const k of ['latest_handshake', 'transfer_rx_bytes', 'transfer_tx_bytes', 'transfer_rx_human', 'transfer_tx_human']) delete b[k];
    },
    onSave: submitSaveWGPeer,
  });
}

function clearWGPeerKeyBox() {
  show('wg-peer-key-warning', false);
  show('wg-peer-genkey-box', false);
  $('wg-peer-genkey').value = '';
  $('wg-peer-genkey').type = 'password';
}

// Shows or hides a read-only secret box.
function revealPlain(id, btn) {
  const el = $(id);
  el.type = el.type === 'password' ? 'text' : 'password';
  btn.lastChild.textContent = el.type === 'password' ? 'Reveal' : 'Hide';
}

function wgPeerKeyClash(dlg) {
  const i = state.wgInterfaces.find((x) => x.name === dlg.input('interface').value);
  const key = dlg.input('public_key').value.trim();
  return !!(i && key && i.public_key === key);
}

function checkWGPeerKeyValidity(dlg) { show('wg-peer-key-warning', wgPeerKeyClash(dlg || DIALOGS['wg-peer-modal'])); }

function openAddWGPeerModal() {
  if (!state.wgInterfaces.length) {
    showToast('No Interfaces', 'Please add a WireGuard interface first before adding peers', 'info');
    return openAddWGInterfaceModal();
  }
  DIALOGS['wg-peer-modal'].open(null, { title: 'Add WireGuard Peer' });
  return null;
}

function openEditWGPeerModal(iface, key) {
  const p = state.wgPeers.find((x) => x.interface === iface && x.public_key === key);
  if (!p) { showToast('Not Found', 'Peer not found', 'info'); return; }
  DIALOGS['wg-peer-modal'].open(p, { title: 'Edit WireGuard Peer (' + (p.name || p.interface) + ')' });
  checkWGPeerKeyValidity();
}

async function newWGKeyPair() {
  try {
    const r = await api('POST', '/vpn/wireguard/genkeys');
    if (r.ok && r.data && r.data.private_key) return r.data;
    showToast('Error', errorText(r.data, 'Failed to generate keypair'), 'error');
  } catch (e) {
    showToast('Error', 'Failed to generate keypair: ' + e.message, 'error');
  }
  return null;
}

async function generatePeerKeypairHelper() {
  const pair = await newWGKeyPair();
  if (!pair) return;
  const dlg = DIALOGS['wg-peer-modal'];
  dlg.input('public_key').value = pair.public_key;
  WG_CLIENT_KEYS.set(pair.public_key, pair.private_key);
  $('wg-peer-genkey').value = pair.private_key;
  show('wg-peer-genkey-box', true);
  checkWGPeerKeyValidity(dlg);
  showToast('Keypair Generated', 'Public key inserted and client private key ready to copy', 'info');
}

async function generatePeerPSK() {
  const pair = await newWGKeyPair();
  if (!pair) return;
  DIALOGS['wg-peer-modal'].input('preshared_key').value = pair.private_key;
  showToast('PSK Generated', 'Generated 256-bit preshared key', 'info');
}

async function submitSaveWGPeer(b, dlg) {
  if (wgPeerKeyClash(dlg)) {
    showToast('Invalid Peer Key', 'Peer public key cannot be the same as the interface public key!', 'error');
    return false;
  }
  return (await saveRecord('POST', '/vpn/wireguard/peers', b, 'Peer Saved', 'Peer ' + b.name + ' saved on ' + b.interface,
    'Failed to save peer', loadWireGuard)) !== null;
}

function toggleWGPeerState(iface, key, enabled) {
  return rowChange('POST', '/vpn/wireguard/peers/state', { interface: iface, public_key: key, enabled }, {
    fail: 'Failed to update peer state', ok: [enabled ? 'Peer Enabled' : 'Peer Disabled', 'Peer state updated on ' + iface], reload: loadWireGuard,
  });
}

function deleteWGPeer(iface, key) {
  return rowChange('POST', '/vpn/wireguard/peers/delete', { interface: iface, public_key: key }, {
    confirm: 'Are you sure you want to remove peer from ' + iface + '?', fail: 'Failed to remove peer', ok: ['Peer Deleted', 'WireGuard peer removed'],
    reload: loadWireGuard,
  });
}

// Client profile ---------------------------------------------------------------
//
// A profile connects only with the private key that belongs to the peer's
// public key, and with an endpoint the client can reach. The dialog takes
// both: the key this page made for the peer, one pasted, or a new pair that
// then becomes the peer's key; the endpoint defaults to the address this
// page reached the router at. The profile is built on the router; nothing
// leaves it.

function wgClientConfDialog() {
  formDialog({
    id: 'wg-client-conf-modal', title: 'WireGuard Client Configuration', okText: 'Generate Profile', size: 'max-w-3xl',
    fields: [
      { key: 'address', label: 'Client Address', mono: true, required: true, def: '10.10.0.2/32' },
      { key: 'endpoint', label: 'Router Endpoint (host:port)', mono: true, required: true, def: '' },
      { key: 'dns', label: 'DNS Servers', mono: true, def: '1.1.1.1, 8.8.8.8' },
      { key: 'private_key', label: 'Client Private Key', secret: true, mono: true, def: '',
        help: 'The private key of this peer. Left empty, the peer gets a new key pair (a client set up with its old key stops working).' },
      { key: 'config', label: 'WireGuard Client Profile (.conf)', kind: 'textarea', rows: 11, readonly: true, send: false, def: '', span: 2 },
    ],
    foot: () => [button('Copy Config', () => copyWGClientConf(), { icon: 'copy', id: 'wg-conf-copy' }),
      button('Download .conf', () => downloadWGClientConf(), { icon: 'download', id: 'wg-conf-download' })],
    onClose: () => { currentWGClientConf = ''; wgConfPeer = null; },
    onSave: generateWGClientConf,
  });
}

let currentWGClientConf = '';
let wgConfPeer = null;

function openWGClientConfModal(iface, key) {
  const p = state.wgPeers.find((x) => x.interface === iface && x.public_key === key);
  const i = state.wgInterfaces.find((x) => x.name === iface);
  if (!p || !i) { showToast('Not Found', 'Peer not found', 'info'); return; }
  wgConfPeer = p;
  currentWGClientConf = '';
  const dlg = DIALOGS['wg-client-conf-modal'].open(null, { title: 'WireGuard Client Configuration (' + (p.name || iface) + ')' });
  dlg.input('address').value = asList(p.allowed_ips)[0] || '10.10.0.2/32';
  dlg.input('endpoint').value = location.hostname + ':' + (i.listen_port || 51820);
  dlg.input('private_key').value = WG_CLIENT_KEYS.get(p.public_key) || '';
}

// The private key for the profile: the one given, checked against the
// peer, or a new pair that replaces the peer's key once the user agrees.
async function wgProfileKey(p, given) {
  if (given) {
    const r = await api('POST', '/vpn/wireguard/calc-pubkey', { private_key: given });
    if (!r.ok) { showToast('Error', errorText(r.data, 'Invalid private key'), 'error'); return null; }
    if (r.data.public_key !== p.public_key) {
      showToast('Key Mismatch', 'This private key does not belong to peer ' + (p.name || p.public_key) + ': the profile would not connect', 'error');
      return null;
    }
    return given;
  }
  if (!confirm('Peer ' + (p.name || p.interface) + ' gets a new key pair; a client set up with its old key stops working. Continue?')) return null;
  const pair = await newWGKeyPair();
  if (!pair) return null;
  const body = { ...p, orig_interface: p.interface, orig_public_key: p.public_key, public_key: pair.public_key };
  for (const k of ['latest_handshake', 'transfer_rx_bytes', 'transfer_tx_bytes', 'transfer_rx_human', 'transfer_tx_human']) delete body[k];
  const saved = await saveRecord('POST', '/vpn/wireguard/peers', body, null, null, 'Failed to give the peer its new key', null);
  if (saved === null) return null;
  WG_CLIENT_KEYS.set(pair.public_key, pair.private_key);
  wgConfPeer = { ...p, public_key: pair.public_key };
  await loadWireGuard();
  return pair.private_key;
}

async function generateWGClientConf(b, dlg) {
  const p = wgConfPeer;
  if (!p) return false;
  try {
    const key = await wgProfileKey(p, dlg.input('private_key').value.trim());
    if (!key) return false;
    const r = await api('POST', '/vpn/wireguard/client-config', { interface: p.interface, address: b.address, dns: b.dns, endpoint: b.endpoint, private_key: key });
    if (!r.ok) { showToast('Error', errorText(r.data, 'Failed to generate the client profile'), 'error'); return false; }
    currentWGClientConf = withPresharedKey(String(r.data.config || ''), p.preshared_key);
    dlg.input('config').value = currentWGClientConf;
    dlg.input('private_key').value = key;
  } catch (e) {
    showToast('Error', e.message, 'error');
  }
  return false;
}

// A peer with a pre-shared key needs it on the client as well.
function withPresharedKey(conf, psk) {
  if (!psk || /^PresharedKey\s*=/m.test(conf)) return conf;
  return conf.replace(/^(\[Peer\]\n(?:.*\n)*?PublicKey = .*)$/m, '$1\nPresharedKey = ' + psk);
}

function copyWGClientConf() { if (currentWGClientConf) copyToClipboard(currentWGClientConf, 'WireGuard Client Profile'); }

function downloadWGClientConf() {
  if (!currentWGClientConf) return;
  const url = URL.createObjectURL(new Blob([currentWGClientConf], { type: 'text/plain;charset=utf-8' }));
  const a = h('a', { href: url, download: 'wireguard-client.conf' });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  showToast('Downloaded', 'wireguard-client.conf saved', 'success');
}

// ---------------------------------------------------------------------------
// IPsec screen

function buildIPSecScreen() {
  screenSection('ipsec',
    screenHeader('VPN & Tunnels', 'IPSec Site-to-Site Tunnels', 'IKE gateways and the subnets each tunnel carries; a tunnel comes up at start or on demand.',
      button('+ Add IPSec Tunnel', () => openAddIPSecModal(), { cls: 'q-btn-primary', id: 'ipsec-add-btn' }),
      button('Roadwarrior Server', () => openIPSecServerModal(), { icon: 'gear', id: 'ipsec-server-btn' }),
      button('', () => loadIPSec(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Configured IPSec Tunnels' }),
        h('span', { id: 'ipsec-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Active SAs' })),
      tableOf('ipsec-tbody', IPSEC_COLS)));
  ipsecDialog();
}

function ipsecUp(t) { return !!t.running || t.status === 'ESTABLISHED'; }

function ipsecStatus(t) {
  const [word, dot, tip] = ipsecUp(t) ? ['UP', 'bg-emerald-400 animate-pulse', 'Active SA Established']
    : t.disabled ? ['DOWN', 'bg-rose-500', 'Tunnel Disabled'] : ['IDLE', 'bg-amber-400', 'Disconnected / Idle'];
  return h('span', { class: 'inline-flex items-center gap-1.5 text-xs font-bold', title: tip }, h('span', { class: 'h-2 w-2 rounded-full ' + dot }), word);
}

// The subnets of one side: the list, else the single one, else any.
function ipsecSubnets(t, side) {
  const list = asList(t[side + '_subnets']).filter(Boolean);
  if (list.length) return list;
  return t[side + '_subnet'] ? [t[side + '_subnet']] : ['0.0.0.0/0'];
}

const IPSEC_COLS = [
  { head: 'Status', tip: 'Tunnel Status: Green=Active SA, Red=Down', cell: ipsecStatus },
  { head: 'Tunnel Name', cell: (t) => [h('div', { class: 'font-semibold', text: t.name }),
    h('div', { class: 'text-[11px] text-slate-500', text: 'P2: ' + (t.phase2_name || t.name + '_p2') })] },
  { head: 'Remote Gateway', cls: 'font-mono text-xs', cell: (t) => t.remote_addrs || '%any' },
  { head: 'Phase 1 (IKE)', cell: (t) => [chip(String(t.ike_version || 'ikev2').toUpperCase(), 'text-sky-300'), ' ', t.auth_method || 'PSK'] },
  { head: 'Phase 2 Selectors (Subnets)', cell: (t) => [
    h('div', null, h('span', { class: 'text-[11px] text-slate-500', text: 'Local: ' }), ...ipsecSubnets(t, 'local').map((x) => chip(x))),
    h('div', null, h('span', { class: 'text-[11px] text-slate-500', text: 'Remote: ' }), ...ipsecSubnets(t, 'remote').map((x) => chip(x)))] },
  { head: 'Phase 2 (ESP)', cell: (t) => [h('div', { class: 'max-w-[12rem] truncate font-mono text-xs', title: t.esp_proposals || 'aes256-sha256', text: t.esp_proposals || 'aes256-sha256' }),
    h('div', { class: 'text-[11px] text-slate-500', text: 'PFS: ' + (t.pfs_group || 'modp2048') })] },
  { head: 'Comment', cell: (t) => commentCell(t.comments) },
  { head: 'Actions', cell: (t) => [ipsecUp(t) ? rowButton('Bring Down', 'ipsec-run', { to: 'stop' }) : rowButton('Bring Up', 'ipsec-run', { to: 'start' }, 'ok'),
    stateButton(t.disabled, 'ipsec-state', {}), rowButton('Edit', 'ipsec-edit', {}), rowButton('Delete', 'ipsec-delete', {}, 'danger')] },
];

ACTIONS['ipsec-run'] = (d) => (d.to === 'start' ? startIPSecTunnel(d.name) : stopIPSecTunnel(d.name));
ACTIONS['ipsec-state'] = (d) => toggleIPSecState(d.name, d.to === '0');
ACTIONS['ipsec-edit'] = (d) => openEditIPSecModal(d.name);
ACTIONS['ipsec-delete'] = (d) => deleteIPSecTunnel(d.name);

async function loadIPSec() {
  try {
    const r = await api('GET', '/vpn/ipsec/tunnels');
    if (!r.ok) return;
    state.ipsecTunnels = asList(r.data);
    setText('ipsec-count-badge', state.ipsecTunnels.filter(ipsecUp).length + ' Active SAs');
    drawRows('ipsec-tbody', state.ipsecTunnels, {
      cols: IPSEC_COLS.length, empty: 'No IPSec tunnels configured. Click "+ Add IPSec Tunnel" to set up site-to-site networking.',
      key: (t) => t.name, row: (t) => h('tr', { class: t.disabled ? 'q-dim' : '', dataset: { name: t.name } }, ...rowCells(IPSEC_COLS, t)),
    });
  } catch (e) {
    console.error('ipsec', e);
  }
}

const IPSEC_PAGES = ['phase1', 'phase2'];
const IPSEC_DH = [['modp2048', 'Group 14 (2048-bit MODP)'], ['ecp256', 'Group 19 (256-bit ECP)'], ['ecp384', 'Group 20 (384-bit ECP)'],
  ['modp1536', 'Group 5 (1536-bit MODP)'], ['modp1024', 'Group 2 (1024-bit MODP)']];
const IPSEC_PFS = [['modp2048', 'Group 14 (2048-bit MODP)'], ['ecp256', 'Group 19 (256-bit ECP)'], ['ecp384', 'Group 20 (384-bit ECP)'], ['none', 'None (No PFS)']];
const IPSEC_PROPOSALS = 'aes256-sha256-modp2048,aes128-sha256-modp2048,default';

function ipsecDialog() {
  const n = () => state.ipsecTunnels.length + 1;
  const p1 = IPSEC_PAGES[0];
  const p2 = IPSEC_PAGES[1];
  formDialog({
    id: 'ipsec-modal', title: 'Configure IPSec Site-to-Site Tunnel', okText: 'Save Tunnel (OK)', keep: true, size: 'max-w-3xl',
    tabs: [[p1, 'Phase 1 (IKE)'], [p2, 'Phase 2 (ESP & Selectors)']],
    fields: [
      { key: 'name', label: 'Tunnel Name', required: true, tab: p1, def: () => 'tunnel-' + n() },
      { key: 'remote_addrs', label: 'Remote Gateway IP / FQDN', required: true, mono: true, tab: p1, def: '' },
      { key: 'out_interface', label: 'Outgoing Interface', kind: 'select', tab: p1, send: false, def: '', choices: [['', 'Auto (%any)']] },
      { key: 'local_addrs', label: 'Local Gateway IP (Optional)', mono: true, tab: p1, def: '', read: (r) => (r.local_addrs === '%any' ? '' : r.local_addrs), empty: '%any' },
      { key: 'comments', label: 'Comments', tab: p1, def: '' },
      { key: 'ike_version', label: 'IKE Version', kind: 'select', tab: p1, def: 'ikev2', dflt: 'ikev2', choices: [['ikev2', 'IKEv2 (Recommended)'], ['ikev1', 'IKEv1']] },
      { key: 'preshared_key', label: 'Pre-Shared Key (PSK)', secret: true, required: true, tab: p1, def: '' },
      { key: 'local_id', label: 'Local ID (Optional)', tab: p1, def: '' },
      { key: 'remote_id', label: 'Remote ID (Optional)', tab: p1, def: '' },
      { key: 'ike_proposals', label: 'IKE Proposals', mono: true, tab: p1, def: IPSEC_PROPOSALS, dflt: 'aes256-sha256-modp2048,default', help: 'e.g. aes256-sha256-modp2048,default' },
      { key: 'dh_group', label: 'Diffie-Hellman Group', kind: 'select', tab: p1, send: false, def: 'modp2048', choices: IPSEC_DH,
        onChange: (dlg) => { const g = dlg.input('dh_group').value; dlg.input('ike_proposals').value = `aes256-sha256-${g},aes128-sha256-${g},default`; } },
      { key: 'ike_keylife', label: 'IKE Keylife (seconds)', kind: 'number', min: 60, max: 604800, tab: p1, def: 86400, dflt: 86400, empty: 86400 },
      { key: 'dpd', label: 'Dead Peer Detection (DPD)', kind: 'select', tab: p1, def: 'on-demand', dflt: 'on-demand',
        choices: [['on-demand', 'On-Demand (Recommended)'], ['periodic', 'Periodic'], ['disabled', 'Disabled']] },
      { key: 'phase2_name', label: 'Phase 2 Name', tab: p2, def: () => 'tunnel-' + n() + '_p2', read: (r) => r.phase2_name || r.name + '_p2', placeholder: 'Auto: <Name>_p2' },
      { key: 'esp_keylife', label: 'ESP Keylife (seconds)', kind: 'number', min: 60, max: 604800, tab: p2, def: 28800, dflt: 28800, empty: 28800 },
      { key: 'esp_proposals', label: 'ESP Proposals', mono: true, tab: p2, def: IPSEC_PROPOSALS, dflt: 'aes256-sha256-modp2048,default', span: 2 },
      { key: 'pfs_group', label: 'PFS Key Group (Perfect Forward Secrecy)', kind: 'select', tab: p2, def: 'modp2048', dflt: 'modp2048', choices: IPSEC_PFS,
        onChange: (dlg) => {
          const g = dlg.input('pfs_group').value;
          dlg.input('esp_proposals').value = g === 'none' ? 'aes256-sha256,aes128-sha256,default' : `aes256-sha256-${g},aes128-sha256-${g},default`;
        } },
      // A new tunnel starts empty and waits to be started: no sample
      // subnets that could pass for the administrator's, no negotiation
      // before the settings are known to be right.
      { key: 'auto_start', label: 'Auto-negotiate / Always-On (Start)', kind: 'check', tab: p2, def: false, read: (r) => r.auto_start !== false },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', tab: p2, def: false },
      { key: 'local_subnets', label: 'Local Subnets (Selectors)', kind: 'lines', tab: p2, def: [''], addText: '+ Subnet', placeholder: 'e.g. 10.1.0.0/24',
        read: (r) => ipsecDialogSubnets(r, 'local'), help: 'Subnets on this router to encrypt' },
      { key: 'remote_subnets', label: 'Remote Subnets (Selectors)', kind: 'lines', tab: p2, def: [''], addText: '+ Subnet', placeholder: 'e.g. 10.2.0.0/24',
        read: (r) => ipsecDialogSubnets(r, 'remote'), help: 'Subnets on remote router to access' },
    ],
    foot: (dlg) => [h('button', { id: 'ipsec-modal-flip', type: 'button', class: 'q-btn q-btn-ghost mr-auto', text: 'Next: Phase 2 Selectors →', dataset: { act: 'ipsec-flip', dlg: dlg.id } })],
    onTab: (dlg, t) => setText('ipsec-modal-flip', t === p1 ? 'Next: Phase 2 Selectors →' : '← Back: Phase 1 (IKE)'),
    finish: (b) => {
      b.phase2_name = b.phase2_name || b.name + '_p2';
      b.pfs = b.pfs_group !== 'none';
      b.local_subnet = b.local_subnets[0] || '0.0.0.0/0';
      b.remote_subnet = b.remote_subnets[0] || '0.0.0.0/0';
      delete b.running;
      delete b.status;
    },
    onSave: submitSaveIPSec,
  });
}

ACTIONS['ipsec-flip'] = (d) => { const dlg = DIALOGS[d.dlg]; dlg.showTab(dlg.tab === IPSEC_PAGES[0] ? IPSEC_PAGES[1] : IPSEC_PAGES[0]); };

function ipsecDialogSubnets(r, side) {
  const list = asList(r[side + '_subnets']).filter(Boolean);
  if (list.length) return list;
  return [r[side + '_subnet'] || ''];
}

function openAddIPSecModal() { DIALOGS['ipsec-modal'].open(null, { title: 'Configure IPSec Site-to-Site Tunnel' }).input('name').readOnly = false; }

function openEditIPSecModal(name) {
  const t = state.ipsecTunnels.find((x) => x.name === name);
  if (!t) return;
  const dlg = DIALOGS['ipsec-modal'].open(t, { title: 'Edit IPSec Tunnel: ' + t.name });
  dlg.input('name').readOnly = true;
}

async function submitSaveIPSec(b) {
  if (!b.name) { showToast('Error', 'Tunnel name is required', 'error'); return false; }
  return (await saveRecord('POST', '/vpn/ipsec/tunnels', b, 'IPSec Saved', 'Tunnel ' + b.name + ' is configured', 'Failed to save IPSec tunnel', loadIPSec)) !== null;
}

function startIPSecTunnel(name) {
  return rowChange('POST', '/vpn/ipsec/tunnels/' + enc(name) + '/start', undefined, {
    fail: 'Failed to bring the tunnel up', ok: ['Initiating Tunnel', 'Attempting SA handshake for ' + name + '...'],
    reload: () => { setTimeout(loadIPSec, 2000); },
  });
}

function stopIPSecTunnel(name) {
  return rowChange('POST', '/vpn/ipsec/tunnels/' + enc(name) + '/stop', undefined, {
    fail: 'Failed to bring the tunnel down', ok: ['Terminated', 'IPSec SA for ' + name + ' closed'], reload: loadIPSec,
  });
}

function toggleIPSecState(name, enabled) {
  return rowChange('POST', '/vpn/ipsec/tunnels/' + enc(name) + '/state', { enabled }, {
    fail: 'Failed to change the tunnel state', ok: [enabled ? 'Enabled' : 'Disabled', 'IPSec tunnel ' + name + ' updated'], reload: loadIPSec,
  });
}

function deleteIPSecTunnel(name) {
  return rowChange('DELETE', '/vpn/ipsec/tunnels/' + enc(name), undefined, {
    confirm: 'Are you sure you want to delete IPSec tunnel ' + name + '?', fail: 'Failed to delete IPSec tunnel',
    ok: ['Deleted', 'IPSec connection ' + name + ' removed'], reload: async () => { await loadIPSec(); fetchData(); },
  });
}
