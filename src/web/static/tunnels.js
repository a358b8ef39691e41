// Quenzo web interface: the EoIP and ZoroROV tunnel screens. EoIP routes
// answer errors as {"error": true, "message"}, ZoroROV routes as plain
// text; errorText reads both. A ZoroROV key is shown only on Reveal and an
// edit that leaves it empty keeps it.
// load-after: vpn.js
'use strict';

Object.assign(state, { eoipTunnels: [], zororovTunnels: [], zororovStats: null });

addScreen({ tab: 'eoip', group: 'VPN & Tunnels', order: 30, label: 'EoIP Tunnels', icon: 'cable', polls: ['/vpn/status'],
  badge: { id: 'badge-eoip-count', count: () => vpnFigure('total_eoip'), dot: 'badge-eoip-dot', on: () => vpnFigure('active_eoip') > 0 },
  title: 'EoIP Tunnels', subtitle: 'Ethernet over IP (EoIP / GRETAP) Layer 2 encapsulation & transparent network bridging',
  build: buildEoIPScreen, loader: () => loadEoIP(), refresh: () => loadEoIP() });
addScreen({ tab: 'zororov', group: 'VPN & Tunnels', order: 40, label: 'ZoroROV', icon: 'bolt', polls: ['/vpn/status'],
  badge: { tag: 'LZ4', id: 'badge-zororov-count', count: () => vpnFigure('total_zororov'), dot: 'badge-zororov-dot', on: () => vpnFigure('active_zororov') > 0 },
  title: 'ZoroROV High-Speed VPN', subtitle: 'Ultra-fast Layer 3 encrypted tunnel with ChaCha20-Poly1305 and live Adaptive LZ4 compression',
  build: buildZoroROVScreen, loader: () => loadZoroROV(), refresh: () => loadZoroROV() });

// ---------------------------------------------------------------------------
// EoIP

function buildEoIPScreen() {
  screenSection('eoip',
    screenHeader('VPN & Tunnels', 'EoIP Tunnels', 'Ethernet frames carried inside GRE between two routers: both ends use the same tunnel ID.',
      button('+ Add EoIP Tunnel', () => openAddEoIPModal(), { cls: 'q-btn-primary', id: 'eoip-add-btn' }),
      button('', () => loadEoIP(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Configured EoIP Interfaces' }),
        h('span', { id: 'eoip-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Tunnels' })),
      tableOf('eoip-tbody', EOIP_COLS)));
  eoipDialog();
}

const EOIP_COLS = [
  { head: 'Flag', tip: 'Flags: R=Running, X=Disabled', cell: (t) => flagCell(t.running, t.disabled) },
  { head: 'Name', cls: 'font-semibold', cell: (t) => t.name },
  { head: 'Tunnel ID', cls: 'font-mono', cell: (t) => t.tunnel_id },
  { head: 'Tunnel IP', cls: 'font-mono text-xs', cell: (t) => t.ip_address || h('span', { class: 'text-slate-500', text: 'Unassigned' }) },
  { head: 'Remote Address', cls: 'font-mono text-xs', cell: (t) => t.remote_address },
  { head: 'Local Address', cls: 'font-mono text-xs', cell: (t) => orDash(t.local_address, '(any)') },
  { head: 'MAC Address', cls: 'font-mono text-xs', cell: (t) => orDash(t.mac_address) },
  { head: 'MTU', cls: 'font-mono', cell: (t) => t.mtu || 1500 },
  { head: 'RX / TX Traffic', cell: (t) => trafficCell(t.rx_human, t.tx_human) },
  { head: 'Comment', cell: (t) => commentCell(t.comment) },
  { head: 'Actions', cell: (t) => [stateButton(t.disabled, 'eoip-state', {}), rowButton('Edit', 'eoip-edit', {}), rowButton('Delete', 'eoip-delete', {}, 'danger')] },
];

ACTIONS['eoip-state'] = (d) => toggleEoIPState(d.id, d.to === '1');
ACTIONS['eoip-edit'] = (d) => openEditEoIPModal(d.id);
ACTIONS['eoip-delete'] = (d) => deleteEoIP(d.id);

async function loadEoIP() {
  if (!(await loadInto('/vpn/eoip', 'eoipTunnels'))) return;
  renderEoIPTunnels();
}

function renderEoIPTunnels() {
  const list = asList(state.eoipTunnels);
  setText('eoip-count-badge', list.length + ' Tunnels');
  setText('badge-eoip-count', list.length);
  drawRows('eoip-tbody', list, {
    cols: EOIP_COLS.length, empty: 'No EoIP tunnels configured. Click "+ Add EoIP Tunnel" to create one.',
    key: (t) => t.id, row: (t) => h('tr', { class: t.disabled ? 'q-dim' : '', dataset: { id: t.id } }, ...rowCells(EOIP_COLS, t)),
  });
}

const reloadEoIP = async () => { await loadEoIP(); fetchData(); };

function eoipDialog() {
  const n = () => asList(state.eoipTunnels).length;
  formDialog({
    id: 'eoip-modal', title: 'Add EoIP Tunnel', okText: 'Save Tunnel', keep: true,
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Interface Name', required: true, def: () => 'eoip-tunnel' + (n() + 1) },
      { key: 'tunnel_id', label: 'Tunnel ID (1 - 65535)', kind: 'number', min: 1, max: 65535, required: true, def: () => n() + 10 },
      { key: 'remote_address', label: 'Remote Address (Remote Router IP)', required: true, mono: true, def: '', help: 'Underlay public or transport IP of remote peer' },
      { key: 'ip_address', label: 'Tunnel IP / Subnet (CIDR)', mono: true, def: '', help: 'Overlay IPv4 assigned directly to tunnel (/30, /24)' },
      { key: 'local_address', label: 'Underlay Local IP (GRE Source)', mono: true, def: '', help: 'Local router IP for outer GRE packets' },
      { key: 'mac_address', label: 'MAC Address (Auto if empty)', mono: true, def: '', placeholder: '02:64:xx:xx:xx:xx' },
      { key: 'mtu', label: 'MTU', kind: 'number', min: 576, max: 9000, def: 1500, dflt: 1500, empty: 1500 },
      { key: 'comment', label: 'Comment', def: '' },
      { key: 'clamp_mss', label: 'Clamp TCP MSS (PMTUD protection)', kind: 'check', def: true },
      { key: 'disabled', label: 'Disabled', kind: 'check', def: false },
    ],
    finish: (b) => { for (const k of ['running', 'rx_packets', 'tx_packets', 'rx_bytes', 'tx_bytes', 'rx_human', 'tx_human', 'last_error']) delete b[k]; },
    onSave: async (b) => (await saveRecord('POST', '/vpn/eoip', b, 'EoIP Saved', 'Tunnel ' + b.name + ' configured successfully', 'Failed to save EoIP tunnel', reloadEoIP)) !== null,
  });
}

function openAddEoIPModal() { DIALOGS['eoip-modal'].open(null, { title: 'Add EoIP Tunnel' }); }

function openEditEoIPModal(id) {
  const t = asList(state.eoipTunnels).find((x) => x.id === id);
  if (t) DIALOGS['eoip-modal'].open(t, { title: 'Edit EoIP Tunnel (' + t.name + ')' });
}

function toggleEoIPState(id, disabled) {
  return rowChange('POST', '/vpn/eoip/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the tunnel state', ok: [disabled ? 'Disabled' : 'Enabled', 'EoIP tunnel state updated'], reload: reloadEoIP,
  });
}

function deleteEoIP(id) {
  return rowChange('DELETE', '/vpn/eoip/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this EoIP tunnel?', fail: 'Failed to delete EoIP tunnel', ok: ['Deleted', 'EoIP tunnel removed'], reload: reloadEoIP,
  });
}

// ---------------------------------------------------------------------------
// ZoroROV

function buildZoroROVScreen() {
  screenSection('zororov',
    screenHeader('VPN & Tunnels', ['ZoroROV Tunnels ', h('span', { class: 'q-tag bg-emerald-900 text-emerald-300', text: 'LZ4' })],
      'Encrypted UDP tunnels between two routers sharing one key; payloads that shrink are sent compressed.',
      button('+ Add ZoroROV Tunnel', () => openAddZoroROVModal(), { cls: 'q-btn-primary', id: 'zororov-add-btn' }),
      button('Refresh', () => loadZoroROV(), { icon: 'refresh', id: 'zororov-refresh-btn' })),
    h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-4' },
      statCard('Active Tunnels', 'zororov-stat-active', 'Instances online', 'text-emerald-300'),
      statCard('Compression Savings', 'zororov-stat-saved', '1.00x (0% saved)', 'text-sky-300'),
      statCard('Wire Traffic', 'zororov-stat-wire', 'UDP Wire Transmit / Receive', 'text-slate-100 !text-lg'),
      h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: 'AEAD Cipher & Anti-Replay' }),
        h('div', { class: 'text-lg font-bold text-slate-100', text: 'ChaCha20-Poly1305' }), h('div', { class: 'text-[11px] text-slate-500', text: '64-pkt Sliding Window Active' }))),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex flex-wrap items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Configured ZoroROV Tunnels' }),
        h('span', { id: 'zororov-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Tunnels' }), h('span', { class: 'flex-1' }),
        h('span', { class: 'text-[11px] text-slate-500', text: 'Flags: R = Running, X = Disabled' })),
      tableOf('zororov-tbody', ZOROROV_COLS)));
  zororovDialog();
}

function zororovPeer(t) {
  if (t.active_peer_endpoint) {
    return h('span', { class: 'inline-flex items-center gap-1.5 font-mono text-xs', title: 'Last seen: ' + (t.last_handshake || 'just now') },
      h('span', { class: 'h-2 w-2 rounded-full bg-emerald-400' }), t.active_peer_endpoint);
  }
  return h('span', { class: 'text-xs text-slate-500', text: t.mode === 'server' ? 'Waiting for peer...' : 'Connecting...' });
}

const ZOROROV_COLS = [
  { head: 'Flag', cell: (t) => flagCell(t.running, t.disabled) },
  { head: 'Name', cell: (t) => [h('span', { class: 'font-semibold', text: t.name }), t.default_route ? chip('DEF', 'text-amber-300') : null] },
  { head: 'Mode', cell: (t) => chip(t.mode === 'server' ? 'Server' : 'Client', t.mode === 'server' ? 'text-sky-300' : 'text-purple-300') },
  { head: 'Port / Remote Endpoint', cls: 'font-mono text-xs', cell: (t) => (t.mode === 'server' ? 'Port :' + (t.listen_port || 51830) : (t.remote_endpoint || '(not set)')) },
  { head: 'Tunnel IP (CIDR)', cls: 'font-mono text-xs', cell: (t) => orDash(t.local_address) },
  { head: 'Compression', cell: (t) => (t.compression ? chip(t.compression_ratio || 'LZ4', 'whitespace-nowrap text-emerald-300', 'Adaptive LZ4 active') : 'Off') },
  { head: 'Active Peer', cell: zororovPeer },
  { head: 'Payload Traffic', cell: (t) => trafficCell(formatBytes(t.rx_bytes), formatBytes(t.tx_bytes)) },
  { head: 'Wire Traffic', cell: (t) => trafficCell(formatBytes(t.wire_bytes_in), formatBytes(t.wire_bytes_out)) },
  { head: 'Comment', cell: (t) => commentCell(t.comment) },
  { head: 'Actions', cell: (t) => [t.running ? rowButton('Stop', 'zrov-run', { to: 'stop' }) : rowButton('Start', 'zrov-run', { to: 'start' }, 'ok'),
    stateButton(t.disabled, 'zrov-state', {}), rowButton('Edit', 'zrov-edit', {}), rowButton('Delete', 'zrov-delete', {}, 'danger')] },
];

ACTIONS['zrov-run'] = (d) => (d.to === 'start' ? startZoroROVTunnel(d.id) : stopZoroROVTunnel(d.id));
ACTIONS['zrov-state'] = (d) => toggleZoroROVState(d.id, d.to === '1');
ACTIONS['zrov-edit'] = (d) => openEditZoroROVModal(d.id);
ACTIONS['zrov-delete'] = (d) => deleteZoroROV(d.id);

async function loadZoroROV() {
  await Promise.all([loadInto('/vpn/zororov/tunnels', 'zororovTunnels'), loadInto('/vpn/zororov/stats', 'zororovStats')]);
  renderZoroROV();
}

function renderZoroROV() {
  const list = asList(state.zororovTunnels);
  const s = state.zororovStats || {};
  setText('zororov-count-badge', list.length + ' Tunnels');
  setText('badge-zororov-count', list.length);
  setText('zororov-stat-active', list.filter((t) => t.running).length + ' / ' + list.length);
  setText('zororov-stat-saved', formatBytes(s.total_saved_bytes));
  setText('zororov-stat-saved-sub', s.average_ratio || '1.00x (0% saved)');
  setText('zororov-stat-wire', '↓ ' + formatBytes(s.total_rx_bytes) + ' / ↑ ' + formatBytes(s.total_tx_bytes));
  drawRows('zororov-tbody', list, {
    cols: ZOROROV_COLS.length, empty: 'No ZoroROV interfaces configured. Click "+ Add ZoroROV Tunnel" to create a fast encrypted tunnel.',
    key: (t) => t.id, row: (t) => h('tr', { class: t.disabled ? 'q-dim' : '', dataset: { id: t.id } }, ...rowCells(ZOROROV_COLS, t)),
  });
}

const reloadZoroROV = async () => { await loadZoroROV(); fetchData(); };

function zororovDialog() {
  const n = () => asList(state.zororovTunnels).length;
  formDialog({
    id: 'zororov-modal', title: 'Add ZoroROV Interface', okText: 'Save ZoroROV', keep: true,
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Interface Name', required: true, def: () => 'zororov' + n() },
      { key: 'mode', label: 'Operating Mode', kind: 'select', required: true, def: 'server', dflt: 'server', onChange: onZoroROVModeChange,
        choices: [['server', 'Server (Listen for incoming peers)'], ['client', 'Client (Initiate connection to peer)']] },
      { key: 'listen_port', label: 'Listen UDP Port', kind: 'number', min: 0, max: 65535, def: () => 51830 + n(), dflt: '', empty: 0, help: 'Default: 51830' },
      { key: 'remote_endpoint', label: 'Remote Endpoint (Host:Port)', mono: true, def: '', help: 'Required in Client mode' },
      { key: 'local_address', label: 'Local Tunnel IP (CIDR)', required: true, mono: true, def: () => '10.99.' + n() + '.1/24', help: 'Overlay IPv4 assigned to interface' },
      { key: 'peer_address', label: 'Peer Tunnel IP (Optional CIDR)', mono: true, def: () => '10.99.' + n() + '.2/24', help: 'Expected peer overlay IP' },
      { key: 'psk', label: 'Pre-Shared Key (PSK)', secret: true, required: true, mono: true, def: '', span: 2, placeholder: '32-byte hexadecimal pre-shared secret',
        help: 'Both ends must use identical 256-bit symmetric key for ChaCha20-Poly1305',
        after: () => button('Generate Key', () => generateZoroROVKey(true), { icon: 'bolt', id: 'zororov-genkey-btn' }) },
      { key: 'mtu', label: 'MTU', kind: 'number', min: 576, max: 9000, def: 1420, dflt: 1420, empty: 1420, help: 'Default: 1420 bytes' },
      { key: 'comment', label: 'Comment', def: '' },
      { key: 'compression', label: 'Adaptive LZ4 Compression', kind: 'check', def: true },
      { key: 'default_route', label: 'Default Route', kind: 'check', def: false },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    onOpen: onZoroROVModeChange,
    finish: (b) => {
      for (const k of ['running', 'active_peer_endpoint', 'last_handshake', 'rx_bytes', 'tx_bytes', 'raw_bytes_in', 'raw_bytes_out', 'wire_bytes_in',
        'wire_bytes_out', 'saved_bytes', 'compression_ratio', 'packets_rx', 'packets_tx', 'compressed_packets', 'raw_packets']) delete b[k];
    },
    onSave: submitSaveZoroROV,
  });
}

function onZoroROVModeChange(dlg) {
  const d = dlg && dlg.input ? dlg : DIALOGS['zororov-modal'];
  const server = d.input('mode').value === 'server';
  if (server && !d.input('listen_port').value.trim()) d.input('listen_port').value = '51830';
  d.input('remote_endpoint').placeholder = server ? 'Optional / learned roaming peer' : 'e.g. 203.0.113.5:51830 (required)';
}

function openAddZoroROVModal() {
  DIALOGS['zororov-modal'].open(null, { title: 'Add ZoroROV Interface' });
  return generateZoroROVKey(false);
}

function openEditZoroROVModal(id) {
  const t = asList(state.zororovTunnels).find((x) => x.id === id);
  if (t) DIALOGS['zororov-modal'].open(t, { title: 'Edit ZoroROV Interface (' + t.name + ')' });
}

// A new key from the router; with no connection at all, one from the
// browser's own random source.
async function generateZoroROVKey(withToast) {
  const input = DIALOGS['zororov-modal'].input('psk');
  try {
    const r = await api('GET', '/vpn/zororov/genkey');
    if (!r.ok || !r.data || !r.data.key) return;
    input.value = r.data.key;
    if (withToast) showToast('Key Generated', 'Cryptographic 256-bit PSK generated', 'success');
  } catch (e) {
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    input.value = Array.from(bytes, (x) => x.toString(16).padStart(2, '0')).join('');
  }
}

async function submitSaveZoroROV(b, dlg) {
  if (b.mode === 'client' && !b.remote_endpoint) {
    showToast('Validation Error', 'Remote endpoint (host:port) is required in client mode', 'error');
    return false;
  }
  // A stored tunnel has its key, even where this account is not shown it.
  if (!b.psk && !(dlg.record && (dlg.record.psk || secretsWithheld()))) {
    showToast('Validation Error', 'Pre-shared key (PSK) is required', 'error');
    return false;
  }
  return (await saveRecord('POST', '/vpn/zororov/tunnels', b, 'ZoroROV Saved', 'Tunnel ' + b.name + ' configured successfully', 'Failed to save the tunnel', reloadZoroROV, 'Error Saving Tunnel')) !== null;
}

function startZoroROVTunnel(id) {
  return rowChange('POST', '/vpn/zororov/tunnels/' + enc(id) + '/start', undefined, {
    title: 'Failed to Start', fail: 'Failed to start the tunnel', ok: ['ZoroROV Started', 'Tunnel interface is active', 'success'], reload: reloadZoroROV,
  });
}

function stopZoroROVTunnel(id) {
  return rowChange('POST', '/vpn/zororov/tunnels/' + enc(id) + '/stop', undefined, {
    title: 'Failed to Stop', fail: 'Failed to stop the tunnel', ok: ['ZoroROV Stopped', 'Tunnel stopped'], reload: reloadZoroROV,
  });
}

function toggleZoroROVState(id, disabled) {
  return rowChange('POST', '/vpn/zororov/tunnels/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the tunnel state', ok: ['State Updated', disabled ? 'Tunnel disabled' : 'Tunnel enabled'], reload: reloadZoroROV,
  });
}

function deleteZoroROV(id) {
  return rowChange('DELETE', '/vpn/zororov/tunnels/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this ZoroROV tunnel?', fail: 'Failed to delete ZoroROV tunnel', ok: ['Deleted', 'ZoroROV tunnel removed'], reload: reloadZoroROV,
  });
}
