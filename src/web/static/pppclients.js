// Quenzo web interface: the PPP dial-out client screens (PPPoE, L2TP and
// PPTP). The three share one structure; PPP_CLIENTS holds what differs.
// Routes answer errors as {"error": true, "message"}. A password or IPsec
// secret is shown only on Reveal, and an edit that leaves it empty keeps the
// stored one.
// load-after: ppp.js
'use strict';

Object.assign(state, { pppoeList: [], l2tpList: [], pptpList: [] });

// Each kind: its tab and route, its texts, its dialog's fields beyond the
// common ones, and the toasts of its row actions.
const PPP_CLIENTS = [
  { kind: 'pppoe', list: 'pppoeList', label: 'PPPoE', group: 'WAN & Access', order: 10, nav: 'PPPoE Client', icon: 'plug',
    title: 'PPPoE Client WAN', subtitle: 'Point-to-Point Protocol over Ethernet WAN access',
    card: 'PPPoE Client Sessions', table: 'Configured PPPoE Interfaces', unit: 'Interface', add: '+ Add PPPoE Client',
    empty: 'No PPPoE clients configured. Click "+ Add PPPoE Client" to add a connection.',
    profile: 'default', where: { head: 'Interface', cell: (c) => c.interface },
    nameLabel: 'Name', saveText: 'Save PPPoE', saved: (n) => 'Configuration for ' + n + ' saved',
    dialling: (n) => 'Dialing ' + n + '...', hungUp: (n) => n + ' session terminated',
    stated: (n, on) => n + ' is now ' + (on ? 'enabled' : 'disabled'), hangReload: 1000 },
  { kind: 'l2tp', list: 'l2tpList', label: 'L2TP', group: 'VPN & Tunnels', order: 60, nav: 'L2TP Client', icon: 'layers',
    title: 'L2TP VPN Client', subtitle: 'Layer 2 Tunneling Protocol via xl2tpd',
    card: 'L2TP Client Sessions', table: 'Configured L2TP Clients', unit: 'Client', add: '+ Add L2TP Client',
    empty: 'No L2TP clients configured. Click "+ Add L2TP Client" to add a tunnel.',
    profile: 'default-encryption', where: { head: 'Server Address', cell: (c) => c.connect_to },
    nameLabel: 'Client Interface Name', saveText: 'Save L2TP', saved: (n) => 'Client ' + n + ' configuration saved',
    dialling: (n) => 'Dialing L2TP ' + n + '...', hungUp: (n) => 'L2TP tunnel ' + n + ' terminated',
    stated: (n) => n + ' state updated', hangReload: 0 },
  { kind: 'pptp', list: 'pptpList', label: 'PPTP', group: 'VPN & Tunnels', order: 70, nav: 'PPTP Client', icon: 'layers',
    title: 'PPTP VPN Client', subtitle: 'Point-to-Point Tunneling Protocol with MPPE-128 encryption',
    card: 'PPTP Client Sessions', table: 'Configured PPTP Clients', unit: 'Client', add: '+ Add PPTP Client',
    empty: 'No PPTP clients configured. Click "+ Add PPTP Client" to add a tunnel.',
    profile: 'default-encryption', where: { head: 'Server Address', cell: (c) => c.connect_to },
    nameLabel: 'Client Interface Name', saveText: 'Save PPTP', saved: (n) => 'Client ' + n + ' configuration saved',
    dialling: (n) => 'Dialing PPTP ' + n + '...', hungUp: (n) => 'PPTP tunnel ' + n + ' terminated',
    stated: (n) => n + ' state updated', hangReload: 0 },
];

const pppClient = (kind) => PPP_CLIENTS.find((k) => k.kind === kind);

for (const k of PPP_CLIENTS) {
  addScreen({ tab: k.kind, group: k.group, order: k.order, label: k.nav, icon: k.icon, polls: ['/vpn/status'],
    badge: { id: 'badge-' + k.kind + '-count', count: () => vpnFigure('total_' + k.kind), dot: 'badge-' + k.kind + '-dot',
      on: () => vpnFigure('active_' + k.kind) > 0 || !!(state.vpnStatus && state.vpnStatus[k.kind + '_server_running']) },
    title: k.title, subtitle: k.subtitle,
    build: () => buildPPPClientScreen(k), loader: () => loadPPPClients(k.kind), refresh: () => loadPPPClients(k.kind) });
}

// ---------------------------------------------------------------------------
// Profile picker

// The two profiles the router always has, offered while the cache is empty.
const BUILTIN_PPP_PROFILES = [{ name: 'default', use_encryption: 'no' }, { name: 'default-encryption', use_encryption: 'required' }];

function pppProfileLabel(p) {
  return p.name + (p.use_encryption === 'required' ? ' (MPPE-128)' : p.use_encryption === 'yes' ? ' (MPPE)' : '');
}

function pppClientProfileChoices() {
  const list = asList(state.pppProfiles).filter((p) => p && p.name);
  return (list.length ? list : BUILTIN_PPP_PROFILES).map((p) => [p.name, pppProfileLabel(p)]);
}

// Fills a profile picker: the wanted profile, else the fallback. A stored
// profile that is no longer listed stays chosen (marked), so a save does
// not move the client to another profile unasked.
function populateProfileSelect(select, wanted, fallback) {
  select.replaceChildren(...choiceNodes(pppClientProfileChoices()));
  selectKeeping(select, wanted || fallback || 'default');
}

async function ensurePPPProfiles() {
  if (!asList(state.pppProfiles).length) await fetchPPPProfilesList();
}

// ---------------------------------------------------------------------------
// Screen

function buildPPPClientScreen(k) {
  screenSection(k.kind,
    screenHeader(k.group, k.card, null,
      button(k.add, () => openAddPPPClientModal(k.kind), { cls: 'q-btn-primary', id: k.kind + '-add-btn' }),
      button('Server Settings', () => openPPPServerTab(k.kind), { icon: 'gear', id: k.kind + '-server-btn' }),
      button('', () => loadPPPClients(k.kind), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: k.table }),
        h('span', { id: k.kind + '-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 ' + k.unit + 's' })),
      tableOf(k.kind + '-tbody', pppClientCols(k))));
  pppClientDialog(k);
}

function pppClientCols(k) {
  const data = (c) => ({ kind: k.kind, name: c.name });
  return [
    { head: 'Flag', tip: 'Flags: R=Running, X=Disabled', cell: (c) => flagCell(c.running, c.disabled) },
    { head: 'Name', cls: 'font-semibold', cell: (c) => [h('span', { text: c.name }),
      c.last_error && !c.running ? h('div', { class: 'text-[11px] font-normal text-rose-300', title: c.last_error, text: c.last_error }) : null] },
    { head: k.where.head, cls: 'font-mono text-xs', cell: k.where.cell },
    { head: 'User', cell: (c) => orDash(c.username) },
    { head: 'Profile', cell: (c) => chip(c.profile || k.profile) },
    { head: 'Assigned IP', cls: 'font-mono text-xs', cell: (c) => (c.assigned_ip ? h('span', { class: 'font-bold text-emerald-400', text: c.assigned_ip })
      : h('span', { class: 'text-slate-500', text: '-' })) },
    { head: 'Device', cls: 'font-mono text-xs', cell: (c) => orDash(c.ppp_device) },
    k.kind === 'pptp'
      ? { head: 'MPPE', cell: (c) => (c.require_mppe ? h('span', { class: 'text-emerald-400', text: 'MPPE-128' }) : 'None') }
      : { head: 'Def. Route', cell: (c) => (c.default_route ? h('span', { class: 'font-semibold text-emerald-400', text: 'Yes' }) : 'No') },
    { head: 'Actions', cell: (c) => [
      c.running ? rowButton('Disconnect', 'pppc-hangup', data(c), 'danger') : rowButton('Connect', 'pppc-dial', data(c), 'ok'),
      stateButton(c.disabled, 'pppc-state', data(c)), rowButton('Edit', 'pppc-edit', data(c)), rowButton('Delete', 'pppc-delete', data(c), 'danger')] },
  ];
}

ACTIONS['pppc-dial'] = (d) => connectPPPClient(d.kind, d.name);
ACTIONS['pppc-hangup'] = (d) => disconnectPPPClient(d.kind, d.name);
ACTIONS['pppc-state'] = (d) => togglePPPClientState(d.kind, d.name, d.to === '0');
ACTIONS['pppc-edit'] = (d) => openEditPPPClientModal(d.kind, d.name);
ACTIONS['pppc-delete'] = (d) => deletePPPClient(d.kind, d.name);

const PPP_CLIENT_COLS = Object.fromEntries(PPP_CLIENTS.map((k) => [k.kind, pppClientCols(k)]));

async function loadPPPClients(kind) {
  const k = pppClient(kind);
  await ensurePPPProfiles();
  try {
    const r = await api('GET', '/vpn/' + kind + '/clients');
    if (!r.ok) return;
    state[k.list] = asList(r.data);
  } catch (e) {
    console.error('load', kind, e);
    return;
  }
  renderPPPClients(k);
}

function renderPPPClients(k) {
  const list = state[k.list];
  setText(k.kind + '-count-badge', list.length + ' ' + k.unit + (list.length === 1 ? '' : 's'));
  const cols = PPP_CLIENT_COLS[k.kind];
  drawRows(k.kind + '-tbody', list, {
    cols: cols.length, empty: k.empty,
    key: (c) => c.name, row: (c) => h('tr', { class: c.disabled ? 'q-dim' : '', dataset: { name: c.name } }, ...rowCells(cols, c)),
  });
}

// The server of the same kind lives on the PPP screen.
function openPPPServerTab(kind) {
  state.pppSubTab = kind;
  navigate('ppp');
}

// ---------------------------------------------------------------------------
// Dialogs

function pppClientDialog(k) {
  const id = k.kind + '-modal';
  const fields = [
    { key: 'name', label: k.nameLabel, required: true, def: () => k.kind + '-out' + (state[k.list].length + 1) },
    k.kind === 'pppoe'
      ? { key: 'interface', label: 'Interface', kind: 'select', required: true, def: () => ((pppoeInterfaceChoices()[0] || [''])[0]),
        choices: pppoeInterfaceChoices }
      : { key: 'connect_to', label: 'Connect To (Server IP / Host)', required: true, mono: true, def: '' },
    { key: 'username', label: 'Username', required: true, def: '' },
    { key: 'password', label: 'Password', secret: true, raw: true, required: true, def: '' },
    ...(k.kind === 'pppoe' ? [{ key: 'service_name', label: 'Service Name (Optional)', def: '' }] : []),
    { key: 'profile', label: 'PPP Profile', kind: 'select', def: k.profile, dflt: k.profile, choices: pppClientProfileChoices,
      write: (v, b) => { b.profile = v || k.profile; } },
    ...(k.kind === 'l2tp' ? [{ key: 'ipsec_secret', label: 'IPSec Secret / PSK (Optional)', secret: true, raw: true, def: '' }] : []),
    ...(k.kind === 'pppoe' ? [{ key: 'mtu', label: 'MTU', kind: 'number', min: 576, max: 1500, def: 1492, dflt: 1492, empty: 1492, zero: true }] : []),
    ...(k.kind === 'pptp' ? [{ key: 'require_mppe', label: 'MPPE-128', kind: 'check', def: true }] : []),
    { key: 'default_route', label: 'Default Route', kind: 'check', def: true },
    ...(k.kind === 'pppoe' ? [{ key: 'auto_reconnect', label: 'Auto-Reconnect', kind: 'check', def: true }] : []),
    { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
  ];
  formDialog({
    id, title: 'Add ' + k.label + ' Client Interface', okText: k.saveText, fields,
    onOpen: (dlg, rec) => {
      // The name is the client's identity: it cannot change on edit.
      dlg.input('name').readOnly = !!rec;
      populateProfileSelect(dlg.input('profile'), rec ? rec.profile : '', k.profile);
    },
    // A PPTP client always redials when its link drops.
    finish: (b) => { if (k.kind === 'pptp') b.auto_reconnect = true; },
    onSave: (b) => submitSavePPPClient(k, b),
  });
}

// Every interface but the loopback, labelled with its role or type.
function pppoeInterfaceChoices() {
  return interfaceChoices(null, (i) => i.name + ' (' + (i.role || i.type || 'net') + ')').filter(([name]) => name !== 'lo');
}

async function openAddPPPClientModal(kind) {
  const k = pppClient(kind);
  if (kind !== 'pppoe') await ensurePPPProfiles();
  DIALOGS[kind + '-modal'].open(null, { title: 'Add ' + k.label + ' Client Interface' });
}

async function openEditPPPClientModal(kind, name) {
  const k = pppClient(kind);
  const c = state[k.list].find((x) => x.name === name);
  if (!c) return;
  if (kind !== 'pppoe') await ensurePPPProfiles();
  DIALOGS[kind + '-modal'].open(c, { title: 'Edit ' + k.label + ' Client: ' + name });
}

async function submitSavePPPClient(k, b) {
  const ok = await saveRecord('POST', '/vpn/' + k.kind + '/clients', b, k.label + ' Saved', k.saved(b.name), 'Failed to save ' + k.label,
    () => loadPPPClients(k.kind));
  if (ok === null) return false;
  fetchData();
  return true;
}

const later = (ms, fn) => (ms ? setTimeout(fn, ms) : fn());

function connectPPPClient(kind, name) {
  const k = pppClient(kind);
  return rowChange('POST', '/vpn/' + kind + '/clients/' + enc(name) + '/connect', undefined, {
    fail: 'Failed to dial ' + name, ok: ['Connecting', k.dialling(name)],
    reload: () => { later(2000, () => loadPPPClients(kind)); },
  });
}

function disconnectPPPClient(kind, name) {
  const k = pppClient(kind);
  return rowChange('POST', '/vpn/' + kind + '/clients/' + enc(name) + '/disconnect', undefined, {
    fail: 'Failed to hang up ' + name, ok: ['Disconnected', k.hungUp(name)],
    reload: () => { later(k.hangReload, () => loadPPPClients(kind)); },
  });
}

function togglePPPClientState(kind, name, enabled) {
  const k = pppClient(kind);
  return rowChange('POST', '/vpn/' + kind + '/clients/' + enc(name) + '/state', { enabled }, {
    fail: 'Failed to change the state of ' + name, ok: [enabled ? 'Enabled' : 'Disabled', k.stated(name, enabled)],
    reload: () => loadPPPClients(kind),
  });
}

function deletePPPClient(kind, name) {
  const k = pppClient(kind);
  return rowChange('DELETE', '/vpn/' + kind + '/clients/' + enc(name), undefined, {
    confirm: 'Are you sure you want to delete ' + k.label + ' client ' + name + '?', fail: 'Failed to delete ' + name,
    ok: ['Deleted', k.label + ' client ' + name + ' removed', 'success'],
    reload: async () => { await loadPPPClients(kind); fetchData(); },
  });
}
