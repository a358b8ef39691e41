// Quenzo web interface: the DHCP client and DHCP server screens with the
// setup wizard. Client routes answer errors as {"error": text}, server
// routes as plain text; errorText reads both.
// load-after: widgets.js
'use strict';

Object.assign(state, {
  dhcpSummary: null,
  dhcpServerTab: 'servers', dhcpServers: [], dhcpNetworks: [], dhcpLeases: [], dhcpOptions: [], dhcpServerSummary: null,
});

addScreen({ tab: 'dhcp-client', group: 'Networking', order: 20, label: 'DHCP Client', icon: 'plug',
  polls: ['/interfaces', '/vlans', '/dhcp/clients', '/bridge/ports', '/dhcp/clients/summary'],
  badge: { id: 'badge-dhcp-client-count', count: () => (state.dhcpSummary && state.dhcpSummary.total_clients) || 0 },
  title: 'DHCP Client', subtitle: 'DHCP Client List',
  build: buildDHCPClientScreen, loader: () => loadDHCPClients(), refresh: () => showDHCPClients() });
addScreen({ tab: 'dhcp-server', group: 'Networking', order: 30, label: 'DHCP Server', icon: 'server',
  polls: ['/vlans'],
  badge: { id: 'badge-dhcp-server-count', count: dhcpServerBadge },
  title: 'DHCP Server & Subnets',
  subtitle: 'DHCP Server instances, subnet networks (NTP, TFTP, DNS), dynamic leases & static reservations',
  build: buildDHCPServerScreen, loader: () => { switchDHCPServerTab(state.dhcpServerTab); return loadDHCPServer(); },
  refresh: () => loadDHCPServer() });

addPoll({ path: '/dhcp/clients/summary', every: BADGE_EVERY, take: (d) => { state.dhcpSummary = d; } });
addPoll({ path: '/dhcp-server/summary', every: BADGE_EVERY, take: (d) => { state.dhcpServerSummary = d; } });

function dhcpServerBadge() {
  const ds = state.dhcpServerSummary;
  return ds ? (ds.active_leases || ds.total_servers || 0) : state.dhcpServers.length;
}

// ---------------------------------------------------------------------------
// Address plans: the network, broadcast, gateway and pool of an interface
// address, for every prefix length. The pool never holds the network or
// broadcast address nor the gateway: up to /24 it is .10 to .254 of the
// gateway's /24 block (clipped to the network), on smaller networks every
// host address; the gateway splits it and the larger side is kept.

function ipToInt(s) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(s || '').trim());
  if (!m) return null;
  const o = m.slice(1).map(Number);
  if (o.some((x) => x > 255)) return null;
  return ((o[0] * 256 + o[1]) * 256 + o[2]) * 256 + o[3];
}

function intToIp(n) { return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.'); }

// {network, prefix, broadcast, gateway, start, end} of "a.b.c.d/p", or null.
function addressPlan(cidr) {
  const [addr, len] = String(cidr || '').split('/');
  const ip = ipToInt(addr);
  const p = len === undefined ? 24 : Number(len);
  if (ip === null || !Number.isInteger(p) || p < 1 || p > 30) return null;
  const size = 2 ** (32 - p);
  const net = Math.floor(ip / size) * size;
  const bcast = net + size - 1;
  let start = net + 1;
  let end = bcast - 1;
  if (p <= 24) {
    const block = Math.floor(ip / 256) * 256;
    start = Math.max(start, block + 10);
    end = Math.min(end, block + 254);
  }
  const gw = ip === net || ip === bcast ? net + 1 : ip;
  if (gw >= start && gw <= end) {
    if (gw - start >= end - gw) end = gw - 1; else start = gw + 1;
  }
  return { network: intToIp(net) + '/' + p, prefix: p, broadcast: intToIp(bcast), gateway: intToIp(gw),
    start: intToIp(start), end: intToIp(end), pool: intToIp(start) + '-' + intToIp(end) };
}

// ---------------------------------------------------------------------------
// DHCP client screen

function buildDHCPClientScreen() {
  screenSection('dhcp-client',
    screenHeader('WAN Addressing', 'DHCP Clients', 'Interfaces that take their address, gateway and DNS servers from an upstream DHCP server.',
      button('+ Add DHCP Client', () => openDHCPClientModal(null), { cls: 'q-btn-primary', id: 'dhcp-client-add-btn' }),
      button('', () => loadDHCPClients(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-4' },
      statCard('Total Configured', 'dhcp-stat-total'), statCard('Bound Leases', 'dhcp-stat-bound', null, 'text-emerald-300'),
      statCard('Searching / Requesting', 'dhcp-stat-searching', null, 'text-amber-300'), statCard('Disabled', 'dhcp-stat-disabled', null, 'text-slate-400')),
    h('div', { class: 'q-card' }, tableOf('dhcp-clients-tbody', DHCP_CLIENT_COLS)));
  dhcpClientDialog();
}

const DHCP_CLIENT_STATUS = {
  bound: ['BOUND', 'border-emerald-700 text-emerald-300'],
  searching: ['SEARCHING...', 'border-amber-700 text-amber-300'],
  stopped: ['STOPPED', 'border-slate-600 text-slate-400'],
};

function dhcpClientStatus(c) {
  if (!c.enabled) return h('span', { class: 'q-pill border-slate-600 text-slate-400', text: 'DISABLED' });
  const [word, cls] = DHCP_CLIENT_STATUS[c.status] || [String(c.status || 'unknown').toUpperCase(), 'border-rose-700 text-rose-300'];
  return h('span', { class: 'q-pill ' + cls }, c.status === 'bound' || c.status === 'searching'
    ? h('span', { class: 'h-1.5 w-1.5 rounded-full ' + (c.status === 'bound' ? 'bg-emerald-400 animate-pulse' : 'bg-amber-400 animate-ping') }) : null, word);
}

const DHCP_CLIENT_COLS = [
  { head: 'Interface', cell: (c) => [h('span', { class: 'font-mono font-semibold', text: c.interface }), c.comment ? h('span', { class: 'ml-1 text-xs text-slate-400', text: '(' + c.comment + ')' }) : null] },
  { head: 'Status', cell: dhcpClientStatus },
  { head: 'IP Address / Netmask', cls: 'font-mono text-xs', cell: (c) => c.ip_address || h('i', { class: 'text-slate-500', text: 'No lease' }) },
  { head: 'Gateway', cls: 'font-mono text-xs', cell: (c) => orDash(c.gateway, '--') },
  { head: 'DHCP Server', cls: 'font-mono text-xs', cell: (c) => orDash(c.dhcp_server, '--') },
  { head: 'DNS Servers', cls: 'font-mono text-xs', cell: (c) => (asList(c.dns_servers).length ? asList(c.dns_servers).join(', ') : '--') },
  { head: 'Expires In', cls: 'text-xs', cell: (c) => orDash(c.expires_in, '--') },
  { head: 'Options', cell: (c) => [c.add_default_route ? chip('+GW', 'text-emerald-300') : null, c.use_peer_dns ? chip('+DNS', 'text-sky-300') : null,
    c.use_peer_ntp ? chip('+NTP', 'text-purple-300') : null, chip('dist: ' + (c.default_route_distance || 1))] },
  { head: 'Actions', cell: (c) => [
    ...(c.enabled ? [rowButton('Renew', 'dhcpc-renew', { id: c.id }), rowButton('Release', 'dhcpc-release', { id: c.id }),
      rowButton('Disable', 'dhcpc-state', { id: c.id, to: '0' })] : [rowButton('Enable', 'dhcpc-state', { id: c.id, to: '1' }, 'ok')]),
    rowButton('Edit', 'dhcpc-edit', { id: c.id }),
    iconButton('x', 'Delete DHCP client on ' + c.interface, { class: 'q-btn q-btn-xs q-btn-danger', dataset: { act: 'dhcpc-delete', id: c.id } })] },
];

ACTIONS['dhcpc-renew'] = (d) => renewDHCPClient(d.id);
ACTIONS['dhcpc-release'] = (d) => releaseDHCPClient(d.id);
ACTIONS['dhcpc-state'] = (d) => toggleDHCPClientState(d.id, d.to === '1');
ACTIONS['dhcpc-edit'] = (d) => openDHCPClientModal(d.id);
ACTIONS['dhcpc-delete'] = (d) => deleteDHCPClient(d.id);

async function loadDHCPClients() {
  try {
    const [list, sum] = await Promise.all([api('GET', '/dhcp/clients'), api('GET', '/dhcp/clients/summary')]);
    if (list.ok) state.dhcpClients = asList(list.data);
    if (sum.ok) state.dhcpSummary = sum.data;
    showDHCPClients();
  } catch (e) {
    console.error('dhcp clients', e);
  }
}

function showDHCPClients() {
  renderDHCPClients();
  updateDHCPSummaryCards();
  updateBadges();
}

function updateDHCPSummaryCards() {
  const c = state.dhcpClients;
  const s = state.dhcpSummary || { total_clients: c.length, bound_clients: c.filter((x) => x.status === 'bound').length,
    searching: c.filter((x) => x.status === 'searching').length, disabled: c.filter((x) => !x.enabled).length };
  setText('dhcp-stat-total', s.total_clients || 0);
  setText('dhcp-stat-bound', s.bound_clients || 0);
  setText('dhcp-stat-searching', s.searching || 0);
  setText('dhcp-stat-disabled', s.disabled || 0);
}

function renderDHCPClients() {
  drawRows('dhcp-clients-tbody', state.dhcpClients, {
    cols: DHCP_CLIENT_COLS.length, empty: 'No DHCP Clients Configured. Click "+ Add DHCP Client" to obtain an address from an upstream server.',
    key: (c) => c.id, row: (c) => h('tr', { class: c.enabled ? '' : 'q-dim', dataset: { id: c.id } }, ...rowCells(DHCP_CLIENT_COLS, c)),
  });
}

// The interfaces a client may run on: every listed interface that can take
// one, and the VLANs; one that already has a client is marked.
function dhcpClientIfaceChoices() {
  const mark = (n) => (dhcpClientOf(n) ? ' (Configured)' : '');
  const groups = [['', 'Select interface...']];
  const phys = state.interfaces.filter(supportsDHCPClient);
  if (phys.length) groups.push({ group: 'Physical & Bridge Interfaces', items: phys.map((i) => [i.name, i.name + ' [' + (i.role || i.type || '') + ']' + mark(i.name)]) });
  if (state.vlans.length) groups.push({ group: '802.1Q VLAN Sub-interfaces', items: state.vlans.map((v) => [v.name, v.name + ' (VLAN ' + v.vlan_id + ')' + mark(v.name)]) });
  return groups;
}

const onUnlessFalse = (key) => (rec) => rec[key] !== false;

function dhcpClientDialog() {
  formDialog({
    id: 'modal-dhcp-client', title: 'Add DHCP Client', size: 'max-w-xl', okText: 'Save DHCP Client',
    fields: [
      { key: 'interface', label: 'Interface', kind: 'select', required: true, choices: dhcpClientIfaceChoices, def: '', span: 2 },
      { key: 'default_route_distance', label: 'Default Route Distance', kind: 'number', min: 1, max: 255, def: 1, dflt: 1, empty: 1 },
      { key: 'comment', label: 'Comment', placeholder: 'e.g. ISP WAN DHCP', def: '' },
      { key: 'add_default_route', label: 'Add Default Route (default gateway from DHCP)', kind: 'check', def: true, read: onUnlessFalse('add_default_route'), span: 2 },
      { key: 'use_peer_dns', label: 'Use Peer DNS (DNS servers from DHCP)', kind: 'check', def: true, read: onUnlessFalse('use_peer_dns'), span: 2 },
      { key: 'use_peer_ntp', label: 'Use Peer NTP (NTP servers from DHCP)', kind: 'check', def: true, read: onUnlessFalse('use_peer_ntp'), span: 2 },
      { key: 'enabled', label: 'Enable DHCP Client immediately', kind: 'check', def: true, read: onUnlessFalse('enabled'), span: 2 },
    ],
    onOpen: (dlg, rec) => { dlg.input('interface').disabled = !!rec; },
    onSave: submitSaveDHCPClient,
  });
}

// The bridge member ports, read afresh: the dialog must not offer one, and
// the Bridge screen (whose loader also fills them) need not have been opened.
async function refreshBridgePorts() {
  try {
    const r = await api('GET', '/bridge/ports');
    if (r.ok) state.bridgePorts = asList(r.data);
  } catch (e) {
    console.error('bridge ports', e);
  }
}

async function openDHCPClientModal(id) {
  const c = id ? state.dhcpClients.find((x) => x.id === id) : null;
  if (id && !c) return;
  if (!c) await refreshBridgePorts();
  DIALOGS['modal-dhcp-client'].open(c, { title: c ? 'Edit DHCP Client: ' + c.interface : 'Add DHCP Client' });
}

async function openDHCPClientModalForIface(name) {
  await refreshBridgePorts();
  const dlg = DIALOGS['modal-dhcp-client'].open(null, { title: 'Add DHCP Client' });
  selectKeeping(dlg.input('interface'), name);
}

function closeDHCPClientModal() { DIALOGS['modal-dhcp-client'].close(); }

async function submitSaveDHCPClient(body, dlg) {
  const editing = dlg.record;
  if (!editing && !body.interface) {
    showToast('Input Required', 'Please select an interface for the DHCP client', 'info');
    return false;
  }
  const fields = { enabled: body.enabled, add_default_route: body.add_default_route, default_route_distance: body.default_route_distance,
    use_peer_dns: body.use_peer_dns, use_peer_ntp: body.use_peer_ntp, comment: body.comment };
  const ok = await saveRecord(editing ? 'PUT' : 'POST', editing ? '/dhcp/clients/' + enc(editing.id) : '/dhcp/clients',
    editing ? fields : { interface: body.interface, ...fields }, 'Success',
    editing ? 'DHCP Client updated successfully' : 'DHCP Client activated on ' + body.interface, 'Failed to save DHCP client',
    async () => { await loadDHCPClients(); fetchData(); });
  return ok !== null;
}

function clientName(id) {
  const c = state.dhcpClients.find((x) => x.id === id);
  return c ? c.interface : id;
}

const reloadClients = async () => { await loadDHCPClients(); fetchData(); };

function toggleDHCPClientState(id, enabled) {
  return rowChange('POST', '/dhcp/clients/' + enc(id) + '/state', { enabled }, {
    fail: 'Failed to toggle client state', ok: ['Updated', 'DHCP client ' + (enabled ? 'enabled' : 'disabled')], reload: reloadClients,
  });
}

async function renewDHCPClient(id) {
  showToast('Renewing...', 'Requesting DHCP lease renewal from upstream server', 'info');
  return rowChange('POST', '/dhcp/clients/' + enc(id) + '/renew', undefined, {
    fail: 'Failed to renew lease', ok: ['Lease Renewed', 'DHCP renewal signal sent successfully', 'success'],
    // The new lease takes a moment to arrive.
    reload: () => { setTimeout(reloadClients, 1500); },
  });
}

function releaseDHCPClient(id) {
  return rowChange('POST', '/dhcp/clients/' + enc(id) + '/release', undefined, {
    fail: 'Failed to release lease', ok: ['Lease Released', 'DHCP lease released from upstream server'], reload: reloadClients,
  });
}

function deleteDHCPClient(id) {
  const name = clientName(id);
  return rowChange('DELETE', '/dhcp/clients/' + enc(id), undefined, {
    confirm: 'Are you sure you want to remove the DHCP Client on ' + name + '? The interface will release its dynamic IP.',
    fail: 'Failed to delete DHCP client', ok: ['Deleted', 'DHCP client removed from ' + name], reload: reloadClients,
  });
}

// ---------------------------------------------------------------------------
// DHCP server screen

const DHCP_SERVER_TABS = [['servers', 'DHCP', 'dhcp-server-badge-servers'], ['networks', 'Networks', 'dhcp-server-badge-networks'],
  ['leases', 'Leases', 'dhcp-server-badge-leases'], ['options', 'Options', 'dhcp-server-badge-options']];
const DHCP_ADD_TEXT = { servers: '+ Add Server', networks: '+ Add Network', leases: '+ Add Static Lease', options: '+ Add Option' };

function buildDHCPServerScreen() {
  screenSection('dhcp-server',
    h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-4' },
      statCard('Active Servers', 'dhcp-server-stat-active', 'Instances online', 'text-emerald-300'),
      statCard('Active Leases', 'dhcp-server-stat-leases', '0 dynamic, 0 static', 'text-sky-300'),
      statCard('Configured Subnets', 'dhcp-server-stat-networks', 'DHCP network scopes'),
      h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: 'DHCP Engine' }),
        h('div', { class: 'text-lg font-bold text-slate-100', text: 'dnsmasq' }), h('div', { class: 'text-[11px] text-slate-500', text: 'Authoritative Mode • Port 67' }))),
    h('div', { class: 'flex flex-wrap items-center gap-2' },
      subTabBar('dhcp-server', DHCP_SERVER_TABS, 'dhcps-tab'), h('span', { class: 'flex-1' }),
      button('DHCP Setup', () => openDHCPServerSetupModal(), { icon: 'bolt', title: 'Run Quick 1-Click DHCP Setup Wizard', id: 'dhcp-setup-btn' }),
      button('+ Add Server', () => handleDHCPServerPrimaryAdd(), { cls: 'q-btn-primary', id: 'dhcp-server-primary-add-btn' }),
      button('', () => loadDHCPServer(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { id: 'dhcp-server-panel-servers', class: 'q-card space-y-2' },
      h('div', { class: 'text-[11px] text-slate-500', text: 'Flags: R = running, X = disabled' }), tableOf('dhcp-server-tbody', DHCP_SERVER_COLS)),
    h('div', { id: 'dhcp-server-panel-networks', class: 'hidden q-card' }, tableOf('dhcp-networks-tbody', DHCP_NETWORK_COLS)),
    h('div', { id: 'dhcp-server-panel-leases', class: 'hidden q-card space-y-2' },
      h('div', { class: 'text-[11px] text-slate-500', text: 'Flags: D = dynamic, S = static reservation, X = disabled' }), tableOf('dhcp-leases-tbody', DHCP_LEASE_COLS)),
    h('div', { id: 'dhcp-server-panel-options', class: 'hidden q-card space-y-2' },
      h('h3', { class: 'q-h3', text: 'Custom DHCP Options (Codes 1-254)' }), tableOf('dhcp-options-tbody', DHCP_OPTION_COLS)));
  dhcpServerDialogs();
}

ACTIONS['dhcps-tab'] = (d) => switchDHCPServerTab(d.tab);

function switchDHCPServerTab(tab) {
  state.dhcpServerTab = DHCP_ADD_TEXT[tab] ? tab : 'servers';
  showSubTab('dhcp-server', DHCP_SERVER_TABS.map((t) => t[0]), state.dhcpServerTab);
  setText('dhcp-server-primary-add-btn', DHCP_ADD_TEXT[state.dhcpServerTab]);
  renderCurrentDHCPServerTab();
}

function handleDHCPServerPrimaryAdd() {
  ({ servers: openAddDHCPServerModal, networks: openAddDHCPNetworkModal, leases: openAddDHCPStaticLeaseModal, options: openAddDHCPOptionModal })[state.dhcpServerTab]();
}

async function loadDHCPServer() {
  try {
    const parts = ['summary', 'servers', 'networks', 'leases', 'options'];
    const res = await Promise.all(parts.map((p) => api('GET', '/dhcp-server/' + p)));
    const [sum, servers, networks, leases, options] = res;
    if (sum.ok) state.dhcpServerSummary = sum.data;
    if (servers.ok) state.dhcpServers = asList(servers.data);
    if (networks.ok) state.dhcpNetworks = asList(networks.data);
    if (leases.ok) state.dhcpLeases = asList(leases.data);
    if (options.ok) state.dhcpOptions = asList(options.data);
    updateDHCPServerCards();
    renderCurrentDHCPServerTab();
  } catch (e) {
    console.error('dhcp server', e);
  }
}

function updateDHCPServerCards() {
  const dyn = state.dhcpLeases.filter((l) => l.dynamic).length;
  setText('dhcp-server-stat-active', state.dhcpServers.filter((s) => s.running).length + ' / ' + state.dhcpServers.length);
  setText('dhcp-server-stat-leases', state.dhcpLeases.length);
  setText('dhcp-server-stat-leases-sub', dyn + ' dynamic, ' + (state.dhcpLeases.length - dyn) + ' static');
  setText('dhcp-server-stat-networks', state.dhcpNetworks.length);
  setText('dhcp-server-badge-servers', state.dhcpServers.length);
  setText('dhcp-server-badge-networks', state.dhcpNetworks.length);
  setText('dhcp-server-badge-leases', state.dhcpLeases.length);
  setText('dhcp-server-badge-options', state.dhcpOptions.length);
  setText('badge-dhcp-server-count', state.dhcpLeases.length || state.dhcpServers.length);
}

function renderCurrentDHCPServerTab() {
  ({ servers: renderDHCPServers, networks: renderDHCPNetworks, leases: renderDHCPLeases, options: renderDHCPOptions })[state.dhcpServerTab]();
}

const DHCP_SERVER_COLS = [
  { head: 'Flag', cell: (s) => flagCell(s.running, s.disabled) },
  { head: 'Name', cls: 'font-semibold', cell: (s) => s.name },
  { head: 'Interface', cls: 'font-mono', cell: (s) => s.interface },
  { head: 'Assigned Network', cell: (s) => (s.network ? chip(s.network, 'border-emerald-800 text-emerald-300') : h('span', { class: 'text-slate-500', text: 'Unassigned' })) },
  { head: 'Address Pool', cls: 'font-mono text-xs', cell: (s) => s.address_pool },
  { head: 'Lease Time', cell: (s) => s.lease_time || '12h' },
  { head: 'Authoritative', cell: (s) => (s.authoritative ? 'yes' : 'no') },
  { head: 'Active Leases', cell: (s) => s.active_leases || 0 },
  { head: 'Comment', cell: (s) => commentCell(s.comment) },
  { head: 'Actions', cell: (s) => [stateButton(s.disabled, 'dhcps-state', { id: s.id }), rowButton('Edit', 'dhcps-edit', { id: s.id }),
    rowButton('Delete', 'dhcps-delete', { id: s.id }, 'danger')] },
];

function renderDHCPServers() {
  drawRows('dhcp-server-tbody', state.dhcpServers, {
    cols: DHCP_SERVER_COLS.length, empty: 'No DHCP servers configured. Click "+ Add Server" or "DHCP Setup" to configure one.',
    key: (s) => s.id, row: (s) => h('tr', { class: s.disabled ? 'q-dim' : '', dataset: { id: s.id } }, ...rowCells(DHCP_SERVER_COLS, s)),
  });
}

const DHCP_NETWORK_COLS = [
  { head: 'Address', cls: 'font-mono font-semibold', cell: (n) => n.address },
  { head: 'Gateway', cls: 'font-mono', cell: (n) => orDash(n.gateway) },
  { head: 'Netmask', cls: 'font-mono', cell: (n) => orDash(n.netmask) },
  { head: 'DNS Servers', cls: 'font-mono text-xs', cell: (n) => orDash(asList(n.dns_servers).join(', ')) },
  { head: 'Domain', cell: (n) => orDash(n.domain) },
  { head: 'DHCP Options', cell: (n) => {
    const linked = asList(n.dhcp_options).map((id) => state.dhcpOptions.find((o) => o.id === id)).filter(Boolean);
    return linked.length ? linked.map((o) => chip('#' + o.code + ' ' + o.name, 'text-purple-300', o.name + ' = ' + o.value)) : '-';
  } },
  { head: 'Comment', cell: (n) => commentCell(n.comment) },
  { head: 'Actions', cell: (n) => [rowButton('Edit', 'dhcpn-edit', { id: n.id }), rowButton('Delete', 'dhcpn-delete', { id: n.id }, 'danger')] },
];

function renderDHCPNetworks() {
  drawRows('dhcp-networks-tbody', state.dhcpNetworks, {
    cols: DHCP_NETWORK_COLS.length, empty: 'No DHCP networks configured. Click "+ Add Network" to configure subnet parameters.',
    key: (n) => n.id, sig: (n) => [n, state.dhcpOptions], row: (n) => h('tr', { dataset: { id: n.id } }, ...rowCells(DHCP_NETWORK_COLS, n)),
  });
}

const LEASE_STATUS = { bound: ['bound', 'border-emerald-700 text-emerald-300'], static: ['static', 'border-purple-700 text-purple-300'] };

const DHCP_LEASE_COLS = [
  { head: 'Flag', cell: (l) => (l.dynamic ? h('span', { class: 'font-bold text-sky-300', title: 'Dynamic', text: 'D' })
    : h('span', { class: 'font-bold text-purple-300', title: 'Static Reservation', text: 'S' })) },
  { head: 'Address', cls: 'font-mono font-semibold', cell: (l) => l.address },
  { head: 'MAC Address', cls: 'font-mono text-xs', cell: (l) => l.mac_address },
  { head: 'Host Name', cell: (l) => orDash(l.hostname, '*') },
  { head: 'Server', cell: (l) => orDash(l.server, 'all') },
  { head: 'Expires After', cell: (l) => orDash(l.expires_in, 'never') },
  { head: 'Status', cell: (l) => { const [w, c] = LEASE_STATUS[l.status] || ['waiting', 'border-slate-600 text-slate-400']; return h('span', { class: 'q-pill ' + c, text: w }); } },
  { head: 'Comment', cell: (l) => commentCell(l.comment) },
  { head: 'Actions', cell: (l) => (l.dynamic ? rowButton('Make Static', 'dhcpl-static', { id: l.id }) : rowButton('Remove', 'dhcpl-delete', { id: l.id }, 'danger')) },
];

function renderDHCPLeases() {
  drawRows('dhcp-leases-tbody', state.dhcpLeases, {
    cols: DHCP_LEASE_COLS.length, empty: 'No active leases or static reservations found.',
    key: (l) => l.id + '|' + l.address, row: (l) => h('tr', { class: l.disabled ? 'q-dim' : '', dataset: { id: l.id } }, ...rowCells(DHCP_LEASE_COLS, l)),
  });
}

const DHCP_OPTION_COLS = [
  { head: 'Name', cls: 'font-semibold', cell: (o) => o.name },
  { head: 'Code', cls: 'font-mono', cell: (o) => o.code },
  { head: 'Value', cls: 'font-mono text-xs break-all', cell: (o) => o.value },
  { head: 'Comment', cell: (o) => commentCell(o.comment) },
  { head: 'Actions', cell: (o) => [rowButton('Edit', 'dhcpo-edit', { id: o.id }), rowButton('Delete', 'dhcpo-delete', { id: o.id }, 'danger')] },
];

function renderDHCPOptions() {
  drawRows('dhcp-options-tbody', state.dhcpOptions, {
    cols: DHCP_OPTION_COLS.length, empty: 'No custom DHCP options configured.',
    key: (o) => o.id, row: (o) => h('tr', { dataset: { id: o.id } }, ...rowCells(DHCP_OPTION_COLS, o)),
  });
}

ACTIONS['dhcps-state'] = (d) => toggleDHCPServerState(d.id, d.to === '1');
ACTIONS['dhcps-edit'] = (d) => openEditDHCPServerModal(d.id);
ACTIONS['dhcps-delete'] = (d) => deleteDHCPServer(d.id);
ACTIONS['dhcpn-edit'] = (d) => openEditDHCPNetworkModal(d.id);
ACTIONS['dhcpn-delete'] = (d) => deleteDHCPNetwork(d.id);
ACTIONS['dhcpl-static'] = (d) => makeDHCPLeaseStatic(d.id);
ACTIONS['dhcpl-delete'] = (d) => deleteDHCPStaticLease(d.id);
ACTIONS['dhcpo-edit'] = (d) => openEditDHCPOptionModal(d.id);
ACTIONS['dhcpo-delete'] = (d) => deleteDHCPOption(d.id);

const reloadServer = async () => { await loadDHCPServer(); fetchData(); };

// Interfaces for the server dialogs: every listed interface but lo.
function populateDHCPIfaceSelect() {
  return [['', 'Select interface...'], ...[...state.interfaces, ...state.vlans].filter((i, k, all) => i.name !== 'lo' && all.findIndex((x) => x.name === i.name) === k)
    .map((i) => [i.name, i.name + (ipv4List(i)[0] ? ' (' + ipv4List(i)[0] + ')' : '') + ' [' + (i.role || i.type || 'interface') + ']'])];
}

function populateDHCPNetworkSelect() {
  return [['', 'Select network subnet...'], ...state.dhcpNetworks.map((n) => [n.address,
    n.address + ' (Gateway: ' + (n.gateway || 'None') + (n.comment ? ' - ' + n.comment : '') + ')'])];
}

// A chosen network proposes its pool (the gateway kept out of it).
function onDHCPServerNetworkChange(dlg) {
  const addr = dlg.input('network').value;
  const net = state.dhcpNetworks.find((n) => n.address === addr);
  if (!net) return;
  const [base, len] = net.address.split('/');
  const plan = addressPlan((net.gateway || base) + '/' + len);
  if (plan) dlg.input('address_pool').value = plan.pool;
}

function dhcpServerDialogs() {
  formDialog({
    id: 'dhcp-server-instance-modal', title: 'Add DHCP Server', okText: 'Save Server',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Name', required: true, def: () => 'dhcp' + (state.dhcpServers.length + 1) },
      { key: 'interface', label: 'Interface', kind: 'select', required: true, choices: populateDHCPIfaceSelect, def: '' },
      { key: 'network', label: 'Assigned Network (Subnet)', kind: 'select', required: true, choices: populateDHCPNetworkSelect,
        def: () => (state.dhcpNetworks[0] ? state.dhcpNetworks[0].address : ''),
        read: (s) => { const n = state.dhcpNetworks.find((x) => x.address === s.network || x.id === s.network); return n ? n.address : s.network; },
        onChange: onDHCPServerNetworkChange, span: 2 },
      { key: 'address_pool', label: 'Address Pool (Range)', required: true, mono: true, def: '192.168.88.10-192.168.88.254', help: 'Format: startIP-endIP' },
      { key: 'lease_time', label: 'Lease Time', def: '12h', placeholder: '12h, 1d, 30m', empty: '12h' },
      { key: 'comment', label: 'Comment', placeholder: 'LAN Office Pool', def: '', span: 2 },
      { key: 'authoritative', label: 'Authoritative Mode (Fast NAK for stale clients)', kind: 'check', def: true, read: onUnlessFalse('authoritative') },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    onOpen: (dlg, rec) => { if (!rec) onDHCPServerNetworkChange(dlg); },
    onSave: async (b) => (await saveRecord('POST', '/dhcp-server/servers', b, 'DHCP Server Saved', 'Server ' + b.name + ' configured successfully', 'Failed to save DHCP server', reloadServer)) !== null,
  });
  formDialog({
    id: 'dhcp-network-modal', title: 'Add DHCP Network', keep: true, okText: 'Save Network',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'address', label: 'Subnet Address (CIDR)', required: true, mono: true, def: '192.168.88.0/24' },
      { key: 'gateway', label: 'Gateway (Router - Option 3)', required: true, mono: true, def: '192.168.88.1' },
      { key: 'dns_servers', label: 'DNS Servers (Option 6)', kind: 'list', def: '192.168.88.1, 1.1.1.1, 8.8.8.8', span: 2 },
      { key: 'domain', label: 'Domain Name (Option 15)', def: 'lan' },
      { key: 'netmask', label: 'Netmask (Optional Override)', placeholder: '255.255.255.0', help: 'Leave blank to use CIDR mask', def: '' },
      { key: 'comment', label: 'Comment', placeholder: 'e.g. Office LAN Subnet', def: '', span: 2 },
    ],
    extra: () => h('div', { class: 'mt-4' }, h('div', { class: 'q-label', text: 'Linked Custom DHCP Options' }),
      h('div', { class: 'flex items-start gap-3' }, h('div', { id: 'dhcp-network-options', class: 'flex-1 space-y-1' }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Manage Options', dataset: { act: 'dhcpn-manage-options' } }))),
    onOpen: (dlg, rec) => renderDHCPNetworkOptionsCheckboxes(rec ? asList(rec.dhcp_options) : []),
    finish: (b) => { b.dhcp_options = collectChecked('dhcp-network-options'); },
    onSave: async (b) => (await saveRecord('POST', '/dhcp-server/networks', b, 'Network Saved', 'Subnet ' + b.address + ' configured successfully', 'Failed to save DHCP network', reloadServer)) !== null,
  });
  formDialog({
    id: 'dhcp-static-lease-modal', title: 'Add Static DHCP Lease', okText: 'Save Lease',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'mac_address', label: 'MAC Address', required: true, mono: true, placeholder: 'AA:BB:CC:DD:EE:FF', def: '' },
      { key: 'address', label: 'Reserved IP Address', required: true, mono: true, placeholder: '192.168.88.100', def: '' },
      { key: 'hostname', label: 'Host Name', placeholder: 'printer, nas, camera', def: '' },
      { key: 'server', label: 'Server', placeholder: 'all or server name', def: 'all', empty: 'all' },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    onSave: async (b) => (await saveRecord('POST', '/dhcp-server/leases/static', b, 'Static Lease Saved', 'IP ' + b.address + ' reserved for ' + b.mac_address, 'Failed to save static lease', reloadServer)) !== null,
  });
  formDialog({
    id: 'dhcp-option-modal', title: 'Add DHCP Option', okText: 'Save Option',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Option Name', required: true, placeholder: 'unifi-inform', def: '' },
      { key: 'code', label: 'Option Code (1 - 254)', kind: 'number', min: 1, max: 254, required: true, def: '',
        help: 'e.g. 42 (NTP), 43 (Vendor), 66 (TFTP), 67 (Bootfile), 121 (Routes), 150 (VoIP)' },
      { key: 'value', label: 'Option Value', required: true, mono: true, placeholder: '01:04:c0:a8:58:0a or 192.168.1.10', def: '', span: 2,
        help: 'Format: IP address, comma-separated list, text in quotes, or raw colon-separated hex' },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
    ],
    onSave: async (b) => (await saveRecord('POST', '/dhcp-server/options', b, 'Option Saved', 'DHCP option ' + b.name + ' (#' + b.code + ') configured', 'Failed to save DHCP option', reloadServer)) !== null,
  });
  formDialog({
    id: 'dhcp-setup-wizard-modal', title: 'DHCP Server Setup Wizard', okText: 'Finish Setup',
    fields: [
      { key: 'interface', label: 'DHCP Server Interface', kind: 'select', required: true, choices: populateDHCPIfaceSelect, def: '',
        onChange: onDHCPWizardIfaceChange, span: 2 },
      { key: 'address_space', label: 'DHCP Address Space', required: true, mono: true, def: '' },
      { key: 'gateway', label: 'Gateway for DHCP Network', required: true, mono: true, def: '' },
      { key: 'address_pool', label: 'Addresses to Give Out (Address Pool)', required: true, mono: true, def: '', span: 2 },
      { key: 'dns_servers', label: 'DNS Servers', kind: 'list', required: true, def: '', span: 2 },
      { key: 'lease_time', label: 'Lease Time', required: true, def: '12h', empty: '12h' },
      { key: 'ntp_servers', label: 'NTP Server (Optional)', kind: 'list', def: '' },
      { key: 'next_server', label: 'TFTP Server / PXE Boot (Optional)', def: '', span: 2 },
    ],
    onOpen: (dlg) => onDHCPWizardIfaceChange(dlg),
    onSave: async (b) => (await saveRecord('POST', '/dhcp-server/setup', b, 'DHCP Setup Complete', 'DHCP Server setup finished on ' + b.interface, 'DHCP setup failed', reloadServer)) !== null,
  });
}

ACTIONS['dhcpn-manage-options'] = () => { closeDHCPNetworkModal(); switchDHCPServerTab('options'); };

function renderDHCPNetworkOptionsCheckboxes(linked) {
  const box = $('dhcp-network-options');
  if (!state.dhcpOptions.length) {
    box.replaceChildren(h('div', { class: 'text-xs text-slate-500', text: 'No custom options configured. Add some in the "Options" tab.' }));
    return;
  }
  box.replaceChildren(...state.dhcpOptions.map((o) => h('label', { class: 'q-check' },
    h('input', { type: 'checkbox', value: o.id, checked: linked.includes(o.id) }), h('span', { text: o.name + ' #' + o.code }))));
}

// The wizard's plan from the chosen interface's first IPv4 address, or the
// 192.168.88.1/24 plan for an interface without one.
function onDHCPWizardIfaceChange(dlg) {
  const name = dlg.input('interface').value;
  const i = [...state.interfaces, ...state.vlans].find((x) => x.name === name);
  const cidr = (i && ipv4List(i)[0]) || '192.168.88.1/24';
  const plan = addressPlan(cidr);
  if (!plan) return;
  dlg.input('address_space').value = plan.network;
  dlg.input('gateway').value = plan.gateway;
  dlg.input('address_pool').value = plan.pool;
  dlg.input('dns_servers').value = plan.gateway + ', 1.1.1.1, 8.8.8.8';
  dlg.input('ntp_servers').value = plan.gateway;
}

function openAddDHCPServerModal() { DIALOGS['dhcp-server-instance-modal'].open(null, { title: 'Add DHCP Server' }); }
function openEditDHCPServerModal(id) {
  const s = state.dhcpServers.find((x) => x.id === id);
  if (s) DIALOGS['dhcp-server-instance-modal'].open(s, { title: 'Edit DHCP Server (' + s.name + ')' });
}
function closeDHCPServerModal() { DIALOGS['dhcp-server-instance-modal'].close(); }
function openAddDHCPNetworkModal() { DIALOGS['dhcp-network-modal'].open(null, { title: 'Add DHCP Network' }); }
function openEditDHCPNetworkModal(id) {
  const n = state.dhcpNetworks.find((x) => x.id === id);
  if (n) DIALOGS['dhcp-network-modal'].open(n, { title: 'Edit DHCP Network (' + n.address + ')' });
}
function closeDHCPNetworkModal() { DIALOGS['dhcp-network-modal'].close(); }
function openAddDHCPStaticLeaseModal() { DIALOGS['dhcp-static-lease-modal'].open(null); }
function closeDHCPStaticLeaseModal() { DIALOGS['dhcp-static-lease-modal'].close(); }
function openAddDHCPOptionModal() { DIALOGS['dhcp-option-modal'].open(null, { title: 'Add DHCP Option' }); }
function openEditDHCPOptionModal(id) {
  const o = state.dhcpOptions.find((x) => x.id === id);
  if (o) DIALOGS['dhcp-option-modal'].open(o, { title: 'Edit DHCP Option (' + o.name + ')' });
}
function closeDHCPOptionModal() { DIALOGS['dhcp-option-modal'].close(); }
function openDHCPServerSetupModal() { DIALOGS['dhcp-setup-wizard-modal'].open(null); }
function closeDHCPServerSetupModal() { DIALOGS['dhcp-setup-wizard-modal'].close(); }

function toggleDHCPServerState(id, disabled) {
  return rowChange('POST', '/dhcp-server/servers/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the server state', ok: ['State Updated', disabled ? 'Server disabled' : 'Server enabled'], reload: reloadServer,
  });
}

function deleteDHCPServer(id) {
  const s = state.dhcpServers.find((x) => x.id === id);
  const name = s ? s.name : id;
  return rowChange('DELETE', '/dhcp-server/servers/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete DHCP Server "' + name + '"?', fail: 'Failed to delete DHCP server',
    ok: ['Deleted', 'DHCP Server ' + name + ' removed', 'success'], reload: reloadServer,
  });
}

function deleteDHCPNetwork(id) {
  const n = state.dhcpNetworks.find((x) => x.id === id);
  const addr = n ? n.address : id;
  return rowChange('DELETE', '/dhcp-server/networks/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete DHCP Network "' + addr + '"?', fail: 'Failed to delete DHCP network',
    ok: ['Deleted', 'Network ' + addr + ' removed', 'success'], reload: reloadServer,
  });
}

function deleteDHCPStaticLease(id) {
  return rowChange('DELETE', '/dhcp-server/leases/' + enc(id), undefined, {
    confirm: 'Are you sure you want to remove this static reservation?', fail: 'Failed to remove static lease',
    ok: ['Deleted', 'Static lease removed', 'success'], reload: reloadServer,
  });
}

function makeDHCPLeaseStatic(id) {
  const l = state.dhcpLeases.find((x) => x.id === id);
  if (!l) return false;
  return rowChange('POST', '/dhcp-server/leases/make-static',
    { mac_address: l.mac_address, address: l.address, hostname: l.hostname || '', comment: l.comment || 'Converted to static' }, {
      fail: 'Failed to make the lease static', ok: ['Lease Made Static', 'IP ' + l.address + ' permanently reserved for ' + l.mac_address, 'success'], reload: reloadServer,
    });
}

function deleteDHCPOption(id) {
  const o = state.dhcpOptions.find((x) => x.id === id);
  const name = o ? o.name : id;
  return rowChange('DELETE', '/dhcp-server/options/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete DHCP Option "' + name + '"?', fail: 'Failed to delete DHCP option',
    ok: ['Deleted', 'Option ' + name + ' removed', 'success'], reload: reloadServer,
  });
}
