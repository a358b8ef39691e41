// Quenzo web interface: the PPP screen (accounts, address profiles, the
// PPPoE, PPTP and L2TP servers, live sessions) and the IPsec remote-access
// server dialog that the IPsec screen opens. Errors come as {"error": true,
// "message"}. Passwords and pre-shared keys are shown only on Reveal; an
// edit that leaves one empty keeps the stored one.
// load-after: vpn.js
'use strict';

Object.assign(state, {
  pppSecrets: [], pppProfiles: [], pppActiveSessions: [], pppSubTab: 'secrets',
  pppoeServer: null, pptpServer: null, l2tpServer: null, ipsecServer: null,
});

addScreen({ tab: 'ppp', group: 'VPN & Tunnels', order: 50, label: 'PPP (Servers & Users)', icon: 'users', polls: ['/vpn/status'],
  badge: { id: 'badge-ppp-count', count: () => vpnFigure('total_ppp_sessions') },
  title: 'PPP Servers & Secrets', subtitle: 'Subscriber authentication, dynamic IP pools and VPN access concentrators',
  build: buildPPPScreen, loader: () => { switchPPPSubTab(state.pppSubTab); return loadPPP(); }, refresh: () => loadPPP() });

// The three access servers: one table of their differences.
const PPP_SERVERS = [
  { kind: 'pppoe', label: 'PPPoE Server', heading: 'PPPoE Access Concentrator Server', state: 'pppoeServer',
    text: 'Listens on physical interface or VLAN for PPPoE Discovery (PADI) packets', button: 'Apply PPPoE Server Settings',
    fields: () => [
      { key: 'service_name', label: 'Service Name', def: 'norvane-pppoe', dflt: 'norvane-pppoe', placeholder: 'norvane-pppoe' },
      { key: 'interface', label: 'Listen Interface', kind: 'select', def: '', choices: () => interfaceChoices('(Any Interface)', (i) => i.name + ' (' + (i.role || i.type || 'net') + ')'),
        read: (r) => r.interface || '' },
      { key: 'default_profile', label: 'Default Profile', kind: 'select', def: 'default', dflt: 'default', choices: pppProfileChoices },
      { key: 'max_mtu', label: 'Max MTU / MRU', kind: 'number', min: 576, max: 1500, def: 1480, dflt: 1480, empty: 1480, also: ['max_mru'] },
      { key: 'one_session_per_host', label: 'One Session Per Host (limit 1 PPPoE session per client MAC)', kind: 'check', def: false, span: 2 },
    ] },
  { kind: 'pptp', label: 'PPTP Server', heading: 'PPTP Server Settings', state: 'pptpServer',
    text: 'Point-to-Point Tunneling Server listening on TCP port 1723 with MPPE-128 encryption', button: 'Apply PPTP Server Settings',
    fields: () => [
      { key: 'port', label: 'Port', kind: 'number', min: 1, max: 65535, def: 1723, dflt: 1723, empty: 1723 },
      { key: 'default_profile', label: 'Default Profile', kind: 'select', def: 'default-encryption', dflt: 'default-encryption', choices: pppProfileChoices },
      { key: 'require_mppe', label: 'Require 128-bit MPPE Encryption (MS-CHAPv2)', kind: 'check', def: true, read: (r) => r.require_mppe !== false, span: 2 },
    ] },
  { kind: 'l2tp', label: 'L2TP Server', heading: 'L2TP Server Settings', state: 'l2tpServer',
    text: 'Layer 2 Tunneling Protocol Server listening on UDP port 1701 with optional IPSec', button: 'Apply L2TP Server Settings',
    fields: () => [
      { key: 'port', label: 'Port', kind: 'number', min: 1, max: 65535, def: 1701, dflt: 1701, empty: 1701 },
      { key: 'default_profile', label: 'Default Profile', kind: 'select', def: 'default', dflt: 'default', choices: pppProfileChoices },
      { key: 'use_ipsec', label: 'Use IPSec', kind: 'select', def: 'no', dflt: 'no', choices: ['no'] },
      { key: 'ipsec_secret', label: 'IPSec Secret (PSK)', secret: true, mono: true, def: '' },
    ] },
];

const PPP_TABS = [['secrets', 'Secrets (Users)', 'ppp-count-secrets'], ['profiles', 'Profiles (Pools)', 'ppp-count-profiles'],
  ...PPP_SERVERS.map((s) => [s.kind, s.label]), ['sessions', 'Active Sessions', 'ppp-count-sessions']];
const PPP_PRIMARY = { secrets: '+ Add User (Secret)', profiles: '+ Add Profile', pppoe: 'Save Config', pptp: 'Save Config', l2tp: 'Save Config', sessions: 'Refresh Sessions' };

function pppProfileChoices() {
  return state.pppProfiles.map((p) => [p.name, p.name + (p.remote_address ? ' (' + p.remote_address + ')' : '')]);
}

function buildPPPScreen() {
  const tabs = subTabBar('ppp', PPP_TABS, 'ppp-subtab');
  screenSection('ppp',
    screenHeader('VPN & Tunnels', 'PPP Servers & Subscriber Accounts', 'Accounts and address pools shared by the PPPoE, PPTP and L2TP servers, and the sessions they carry.',
      button(PPP_PRIMARY.secrets, () => openCurrentPPPModal(), { cls: 'q-btn-primary', id: 'ppp-primary-btn' }),
      button('', () => loadPPP(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    tabs,
    h('div', { id: 'ppp-panel-secrets', class: 'q-card space-y-2' }, pppCardHead('PPP Secrets (Subscriber Credentials)', 'ppp-secrets-count'), tableOf('ppp-secrets-tbody', PPP_SECRET_COLS)),
    h('div', { id: 'ppp-panel-profiles', class: 'hidden q-card space-y-2' }, pppCardHead('PPP Profiles (IP Pools & Policies)', 'ppp-profiles-count'), tableOf('ppp-profiles-tbody', PPP_PROFILE_COLS)),
    ...PPP_SERVERS.map(pppServerPanel),
    h('div', { id: 'ppp-panel-sessions', class: 'hidden q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Active PPP Connections' }), h('span', { class: 'flex-1' }),
        button('Refresh', () => loadPPPSessions(), { icon: 'refresh', id: 'ppp-sessions-refresh' })),
      tableOf('ppp-sessions-tbody', PPP_SESSION_COLS)));
  // A status dot on each server's sub-tab button.
  for (const s of PPP_SERVERS) $('ppp-subtab-' + s.kind).appendChild(h('span', { id: 'ppp-dot-' + s.kind, class: 'ml-1.5 inline-block h-2 w-2 rounded-full bg-slate-600' }));
  pppSecretDialog();
  pppProfileDialog();
  ipsecServerDialog();
}

function pppCardHead(title, countId) {
  return h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: title }), h('span', { id: countId, class: 'q-pill border-slate-700 text-slate-300', text: '0' }));
}

function pppServerPanel(s) {
  const panel = formPanel({
    id: 'ppp-' + s.kind + '-server', okText: s.button,
    fields: [{ key: 'enabled', label: 'Enable ' + s.label, kind: 'check', def: false, span: 2 }, ...s.fields()],
    onSave: (b) => savePPPServer(s, b),
  });
  return h('div', { id: 'ppp-panel-' + s.kind, class: 'hidden q-card space-y-3' },
    h('div', { class: 'flex flex-wrap items-center gap-2' },
      h('div', { class: 'flex-1' }, h('h3', { class: 'q-h3', text: s.heading }), h('p', { class: 'text-xs text-slate-400', text: s.text })),
      h('span', { id: 'ppp-pill-' + s.kind, class: 'q-pill border-slate-600 text-slate-400', text: 'STOPPED' })),
    panel.el);
}

ACTIONS['ppp-subtab'] = (d) => switchPPPSubTab(d.tab);

function switchPPPSubTab(tab) {
  state.pppSubTab = PPP_PRIMARY[tab] ? tab : 'secrets';
  showSubTab('ppp', PPP_TABS.map((t) => t[0]), state.pppSubTab);
  const b = $('ppp-primary-btn');
  if (b) b.lastChild.textContent = PPP_PRIMARY[state.pppSubTab];
  if (state.pppSubTab === 'sessions') loadPPPSessions();
}

// The header's button follows the sub-tab; on a server tab it submits
// that form, with the browser's checks.
function openCurrentPPPModal() {
  const t = state.pppSubTab;
  if (t === 'secrets') return openPPPSecretModal(null);
  if (t === 'profiles') return openAddPPPProfileModal();
  if (t === 'sessions') return loadPPPSessions();
  return DIALOGS['ppp-' + t + '-server'].form.requestSubmit();
}

// Flag of an account: X disabled, C commented, both, or -.
function pppRuleFlag(s) {
  const parts = [s.disabled ? h('span', { class: 'font-bold text-rose-400', title: 'Disabled', text: 'X' }) : null,
    s.comment ? h('span', { class: 'font-bold text-amber-300', title: 'Comment', text: 'C' }) : null].filter(Boolean);
  return parts.length ? parts : h('span', { class: 'text-slate-500', text: '-' });
}

const PPP_SECRET_COLS = [
  { head: 'Flag', cell: pppRuleFlag },
  { head: 'Name (Username)', cls: 'font-semibold', cell: (s) => s.name },
  { head: 'Service', cell: (s) => s.service },
  { head: 'Profile', cell: (s) => chip(s.profile || '-') },
  { head: 'Local Address', cls: 'font-mono text-xs', cell: (s) => orDash(s.local_address, '(profile)') },
  { head: 'Remote Address', cls: 'font-mono text-xs', cell: (s) => orDash(s.remote_address, '(profile)') },
  { head: 'Comment', cell: (s) => commentCell(s.comment) },
  { head: 'Actions', cell: (s) => [stateButton(s.disabled, 'ppps-state', {}), rowButton('Edit', 'ppps-edit', {}), rowButton('Delete', 'ppps-delete', {}, 'danger')] },
];

const PPP_PROFILE_COLS = [
  { head: 'Profile Name', cls: 'font-semibold', cell: (p) => p.name },
  { head: 'Local Address', cls: 'font-mono text-xs', cell: (p) => orDash(p.local_address) },
  { head: 'Remote Address (Pool)', cls: 'font-mono text-xs', cell: (p) => orDash(p.remote_address) },
  { head: 'DNS Servers', cls: 'font-mono text-xs', cell: (p) => orDash(p.dns_servers) },
  { head: 'Encryption', cell: (p) => p.use_encryption },
  { head: 'Only One', cell: (p) => (p.only_one ? h('span', { class: 'text-emerald-400', text: 'yes' }) : 'no') },
  { head: 'Comment', cell: (p) => commentCell(p.comment) },
  { head: 'Actions', cell: (p) => (String(p.name).startsWith('default') ? h('span', { class: 'text-xs text-slate-500', text: 'Built-in' })
    : rowButton('Delete', 'pppp-delete', {}, 'danger')) },
];

const PPP_SESSION_COLS = [
  { head: 'Interface', cls: 'font-mono', cell: (s) => s.interface },
  { head: 'Username', cls: 'font-semibold', cell: (s) => s.username },
  { head: 'Service', cell: (s) => String(s.service || '').toUpperCase() },
  { head: 'Client IP Address', cls: 'font-mono text-xs', cell: (s) => orDash(s.address) },
  { head: 'Uptime', cls: 'text-xs', cell: (s) => s.uptime },
  { head: 'RX / TX Traffic', cell: (s) => trafficCell(s.rx_human, s.tx_human) },
  { head: 'Actions', cell: () => rowButton('Disconnect', 'pppsess-drop', {}, 'danger') },
];

ACTIONS['ppps-state'] = (d) => togglePPPSecretState(d.id, d.to === '1');
ACTIONS['ppps-edit'] = (d) => openPPPSecretModal(d.id);
ACTIONS['ppps-delete'] = (d) => deletePPPSecret(d.id);
ACTIONS['pppp-delete'] = (d) => deletePPPProfile(d.name);
ACTIONS['pppsess-drop'] = (d) => disconnectPPPSession(d.iface);

async function loadPPP() {
  await Promise.all([loadPPPSecrets(), loadPPPProfiles(), loadPPPServers(false), loadPPPSessions()]);
}

// One GET into a state key; a failure leaves what was there.
async function loadInto(path, key) {
  try {
    const r = await api('GET', path);
    if (r.ok) { state[key] = r.data; return true; }
  } catch (e) {
    console.error(path, e);
  }
  return false;
}

async function loadPPPSecrets() {
  if (!(await loadInto('/vpn/ppp/secrets', 'pppSecrets'))) return;
  const list = asList(state.pppSecrets);
  setText('ppp-count-secrets', list.length);
  setText('ppp-secrets-count', list.length + ' Users');
  drawRows('ppp-secrets-tbody', list, {
    cols: PPP_SECRET_COLS.length, empty: 'No PPP secrets configured. Click "+ Add User" to define an account.',
    key: (s) => s.id, row: (s) => h('tr', { class: s.disabled ? 'q-dim' : '', dataset: { id: s.id } }, ...rowCells(PPP_SECRET_COLS, s)),
  });
}

async function fetchPPPProfilesList() { return loadInto('/vpn/ppp/profiles', 'pppProfiles'); }

async function loadPPPProfiles() {
  if (!(await fetchPPPProfilesList())) return;
  const list = asList(state.pppProfiles);
  setText('ppp-count-profiles', list.length);
  setText('ppp-profiles-count', list.length + ' Profiles');
  drawRows('ppp-profiles-tbody', list, {
    cols: PPP_PROFILE_COLS.length, empty: 'No PPP profiles.',
    key: (p) => p.name, row: (p) => h('tr', { dataset: { name: p.name } }, ...rowCells(PPP_PROFILE_COLS, p)),
  });
  // The profile pickers keep their choice.
  for (const s of PPP_SERVERS) DIALOGS['ppp-' + s.kind + '-server'].fillChoices();
}

// The server settings; `force` refills forms the user is editing too.
async function loadPPPServers(force) {
  await Promise.all([...PPP_SERVERS.map(async (s) => {
    if (!(await loadInto('/vpn/servers/' + s.kind, s.state))) return;
    const c = state[s.state] || {};
    DIALOGS['ppp-' + s.kind + '-server'].load(c, force);
    setServerPill('ppp-pill-' + s.kind, c.running, 'ACTIVE (' + (c.active_sessions || 0) + ' sess)');
    setDotBadge('ppp-dot-' + s.kind, !!c.running);
  }), loadInto('/vpn/servers/ipsec', 'ipsecServer').then((ok) => {
    if (ok) setServerPill('ipsec-server-pill', state.ipsecServer.running, 'ACTIVE RESPONDER');
  })]);
}

function setServerPill(id, running, text) {
  const el = $(id);
  if (!el) return;
  el.className = 'q-pill ' + (running ? 'border-emerald-700 text-emerald-300' : 'border-slate-600 text-slate-400');
  setText(el, running ? text : 'STOPPED');
}

async function loadPPPSessions() {
  if (!(await loadInto('/vpn/ppp/active', 'pppActiveSessions'))) return;
  const list = asList(state.pppActiveSessions);
  setText('ppp-count-sessions', list.length);
  drawRows('ppp-sessions-tbody', list, {
    cols: PPP_SESSION_COLS.length, empty: 'No active PPP sessions currently connected.',
    key: (s) => s.interface, row: (s) => h('tr', { dataset: { iface: s.interface } }, ...rowCells(PPP_SESSION_COLS, s)),
  });
}

async function savePPPServer(s, b) {
  const ok = await saveRecord('POST', '/vpn/servers/' + s.kind, b, s.label, s.label + (b.enabled ? ' started' : ' stopped'),
    'Failed to save the ' + s.label + ' settings', null);
  if (ok === null) return false;
  DIALOGS['ppp-' + s.kind + '-server'].dirty = false;
  await loadPPPServers(true);
  fetchData();
  return true;
}

// Accounts ---------------------------------------------------------------------

function pppSecretDialog() {
  formDialog({
    id: 'ppp-secret-modal', title: 'Add PPP Secret', kicker: 'User account for PPPoE, PPTP, and L2TP authentication', okText: 'Save Secret', keep: true,
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Username (Name)', required: true, def: '' },
      { key: 'password', label: 'Password', secret: true, required: true, def: '' },
      { key: 'service', label: 'Service', kind: 'select', def: 'any', dflt: 'any', choices: ['any', 'pppoe', 'pptp', 'l2tp'] },
      { key: 'profile', label: 'Profile', kind: 'select', def: () => (asList(state.pppProfiles).some((p) => p.name === 'default') ? 'default' : ''),
        dflt: 'default', choices: pppProfileChoices },
      { key: 'local_address', label: 'Local Address (Optional)', mono: true, def: '', placeholder: 'Override server IP' },
      { key: 'remote_address', label: 'Remote Address (Optional Static IP)', mono: true, def: '', placeholder: 'Static client IP' },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled', kind: 'check', def: false },
    ],
    onSave: submitSavePPPSecret,
  });
}

function openPPPSecretModal(id) {
  const s = id ? asList(state.pppSecrets).find((x) => x.id === id) : null;
  if (id && !s) return;
  DIALOGS['ppp-secret-modal'].open(s, { title: s ? 'Edit PPP Secret (' + s.name + ')' : 'Add PPP Secret' });
}

async function submitSavePPPSecret(b) {
  return (await saveRecord('POST', '/vpn/ppp/secrets', b, 'Secret Saved', 'User ' + b.name + ' saved to PPP database', 'Failed to save secret', loadPPPSecrets)) !== null;
}

function togglePPPSecretState(id, disabled) {
  return rowChange('POST', '/vpn/ppp/secrets/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the account state', ok: [disabled ? 'Disabled' : 'Enabled', 'Secret user state updated'], reload: loadPPPSecrets,
  });
}

function deletePPPSecret(id) {
  return rowChange('DELETE', '/vpn/ppp/secrets/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this secret account?', fail: 'Failed to delete secret', ok: ['Deleted', 'Secret account removed'], reload: loadPPPSecrets,
  });
}

// Profiles ---------------------------------------------------------------------

function pppProfileDialog() {
  formDialog({
    id: 'ppp-profile-modal', title: 'Add PPP Profile', kicker: 'IP pool and encryption settings for PPP servers', okText: 'Save Profile',
    fields: [
      { key: 'name', label: 'Profile Name', required: true, def: '', also: ['id'] },
      { key: 'local_address', label: 'Local Address', required: true, mono: true, def: '10.10.10.1' },
      { key: 'remote_address', label: 'Remote Address (Pool)', required: true, mono: true, def: '10.10.10.10-10.10.10.50' },
      { key: 'dns_servers', label: 'DNS Servers', mono: true, def: '1.1.1.1,8.8.8.8' },
      { key: 'use_encryption', label: 'Use Encryption', kind: 'select', def: 'required', choices: [['no', 'no'], ['yes', 'yes'], ['required', 'required (MPPE-128)']] },
      { key: 'only_one', label: 'Only One session per user account', kind: 'check', def: true },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
    ],
    onSave: async (b) => (await saveRecord('POST', '/vpn/ppp/profiles', b, 'Profile Saved', 'PPP profile ' + b.name + ' created', 'Failed to save profile', loadPPPProfiles)) !== null,
  });
}

function openAddPPPProfileModal() { DIALOGS['ppp-profile-modal'].open(null); }

function deletePPPProfile(name) {
  return rowChange('DELETE', '/vpn/ppp/profiles/' + enc(name), undefined, {
    confirm: 'Delete PPP profile ' + name + '?', fail: 'Failed to delete profile', ok: ['Deleted', 'Profile removed'], reload: loadPPPProfiles,
  });
}

function disconnectPPPSession(iface) {
  return rowChange('DELETE', '/vpn/ppp/active/' + enc(iface), undefined, {
    confirm: 'Disconnect session ' + iface + '?', fail: 'Failed to disconnect the session', ok: ['Disconnected', 'Session ' + iface + ' terminated'],
    reload: loadPPPSessions,
  });
}

// IPsec remote access ----------------------------------------------------------

function ipsecServerDialog() {
  formDialog({
    id: 'ipsec-server-modal', title: 'IPSec (IKEv2) Roadwarrior Server', kicker: 'Mobile VPN server for Windows, macOS, iOS, Android clients', okText: 'Apply IPSec Server',
    intro: () => h('div', { class: 'mb-3 flex items-center gap-2 text-xs text-slate-400' }, 'Responder:',
      h('span', { id: 'ipsec-server-pill', class: 'q-pill border-slate-600 text-slate-400', text: 'STOPPED' })),
    fields: [
      { key: 'enabled', label: 'Enable Roadwarrior Responder', kind: 'check', def: false, span: 2 },
      { key: 'preshared_key', label: 'Pre-Shared Key (PSK)', secret: true, required: true, mono: true, def: '' },
      { key: 'pool_address', label: 'Virtual IP Pool (CIDR)', required: true, mono: true, def: '10.10.30.0/24', dflt: '10.10.30.0/24' },
      { key: 'dns_servers', label: 'DNS Servers', mono: true, def: '1.1.1.1,8.8.8.8', dflt: '1.1.1.1,8.8.8.8' },
      { key: 'local_subnet', label: 'Local Traffic Selector (Subnet)', mono: true, def: '0.0.0.0/0', dflt: '0.0.0.0/0', placeholder: '0.0.0.0/0 (Full Tunnel)' },
    ],
    onSave: submitSaveIPSecServer,
  });
}

async function openIPSecServerModal() {
  await loadPPPServers(false);
  DIALOGS['ipsec-server-modal'].open(state.ipsecServer || null);
  setServerPill('ipsec-server-pill', state.ipsecServer && state.ipsecServer.running, 'ACTIVE RESPONDER');
}

async function submitSaveIPSecServer(b) {
  const ok = await saveRecord('POST', '/vpn/servers/ipsec', b, 'IPSec Server', b.enabled ? 'IKEv2 Roadwarrior responder active' : 'IPSec Server stopped',
    'Failed to save the IPSec server', null);
  if (ok === null) return false;
  await loadPPPServers(true);
  fetchData();
  return true;
}
