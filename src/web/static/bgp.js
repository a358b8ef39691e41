// Quenzo web interface: the dynamic-routing loader (one load for the BGP,
// OSPF and routing-filter screens) and the BGP screen: global settings,
// peers with their large dialog, announced networks and the routes read
// back from the routing daemon. Errors come as {"error": text}.
// load-after: widgets.js
'use strict';

Object.assign(state, {
  dynSummary: null, bgpInstance: null, bgpPeers: [], bgpNets: [], bgpRoutes: [], activeBgpSubTab: 'bgp-peers',
  ospfInstances: [], ospfAreas: [], ospfAreaRanges: [], ospfTemplates: [], ospfLiveInterfaces: [], ospfStaticNbrs: [], ospfNeighbors: [], ospfLSA: [],
  routingFilters: [], routingSelectRules: [], routingCommunityLists: [], routingASLists: [],
});

addScreen({ tab: 'bgp', group: 'Routing', order: 20, label: 'BGP Routing', icon: 'globe',
  badge: { dot: 'badge-bgp-dot', on: () => !!(state.dynSummary && state.dynSummary.bgp_running),
    id: 'badge-bgp-count', count: () => (state.dynSummary ? state.dynSummary.bgp_peer_count || 0 : state.bgpPeers.length) },
  title: 'BGP Dynamic Routing', subtitle: 'BGP multi-instance peering sessions, advertised networks, and routing table (RIB)',
  build: buildBgpScreen, loader: () => { switchBgpSubTab(state.activeBgpSubTab); return loadDynamicRouting(false); },
  refresh: () => loadDynamicRouting(false, BGP_LISTS) });

// What the BGP screen shows, reloaded by the poll while it is visible (the
// whole set, which the dialogs also use, loads on entering and after each
// change).
const BGP_LISTS = ['bgpInstance', 'bgpPeers', 'bgpNets', 'bgpRoutes'];

addPoll({ path: '/routing/dynamic/summary', every: BADGE_EVERY, take: (d) => { state.dynSummary = d; } });

// The lists of the loader: route, state field, drawer.
const DYN_LISTS = [
  ['/routing/bgp/instance', 'bgpInstance'], ['/routing/bgp/peers', 'bgpPeers'], ['/routing/bgp/networks', 'bgpNets'], ['/routing/bgp/routes', 'bgpRoutes'],
  ['/routing/ospf/instances', 'ospfInstances'], ['/routing/ospf/areas', 'ospfAreas'], ['/routing/ospf/area-ranges', 'ospfAreaRanges'],
  ['/routing/ospf/templates', 'ospfTemplates'], ['/routing/ospf/interfaces-live', 'ospfLiveInterfaces'], ['/routing/ospf/static-neighbors', 'ospfStaticNbrs'],
  ['/routing/ospf/neighbors', 'ospfNeighbors'], ['/routing/ospf/lsa', 'ospfLSA'], ['/routing/filters', 'routingFilters'],
  ['/routing/filters/select-rules', 'routingSelectRules'], ['/routing/filters/community-lists', 'routingCommunityLists'], ['/routing/filters/as-lists', 'routingASLists'],
];

// Drawers run after each load; the OSPF and filter files add theirs.
const DYN_DRAWERS = [() => renderBgpStatusPill(), () => renderBgpPeers(), () => renderBgpNetworks(), () => renderBgpRoutes()];

// Loads everything of the three screens at once, or the summary and the
// named lists only; an answer that fails keeps the previous copy of its list.
async function loadDynamicRouting(withToast, only) {
  try {
    const all = [['/routing/dynamic/summary', 'dynSummary'], ...DYN_LISTS.filter(([, f]) => !only || only.includes(f))];
    const res = await Promise.all(all.map(([p]) => api('GET', p).catch(() => ({ ok: false }))));
    res.forEach((r, i) => {
      const [, field] = all[i];
      if (!r.ok || r.data === null || typeof r.data !== 'object') return;
      state[field] = Array.isArray(state[field]) ? asList(r.data) : r.data;
    });
    for (const draw of DYN_DRAWERS) {
      try { draw(); } catch (e) { console.error('dynamic routing drawer', e); }
    }
    updateBadges();
    if (withToast) showToast('Refreshed', 'Dynamic routing telemetry updated', 'info');
  } catch (e) {
    console.error('dynamic routing', e);
    if (withToast) showToast('Notice', 'Unable to refresh dynamic routing telemetry', 'info');
  }
}

// ---------------------------------------------------------------------------
// Screen

const BGP_TABS = [['bgp-peers', 'BGP Peer Connections', 'bgp-badge-peers'], ['bgp-nets', 'Advertised Networks', 'bgp-badge-nets'], ['bgp-routes', 'BGP Routes (RIB)', 'bgp-badge-routes']];

function buildBgpScreen() {
  screenSection('bgp', routingSwitcher(),
    screenHeader('BGP Routing', ['BGP Dynamic Routing ', h('span', { class: 'bgp-status-pill q-pill border-slate-600 text-slate-400', text: 'Checking...' })],
      'BGP sessions run by the BIRD 2 routing daemon; every change is checked by BIRD before it is applied.',
      button('BGP Settings', () => openBgpInstanceModal(), { icon: 'gear', id: 'bgp-settings-btn' }),
      button('+ Add BGP Peer', () => openAddBgpPeerModal(), { cls: 'q-btn-primary', id: 'bgp-add-peer-btn' }),
      button('+ Add Network', () => openAddBgpNetworkModal(), { id: 'bgp-add-net-btn' }),
      button('Refresh', () => loadDynamicRouting(false), { icon: 'refresh' })),
    subTabBar('bgp', BGP_TABS, 'bgp-tab'),
    h('div', { id: 'bgp-panel-bgp-peers', class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'BGP Peers' }),
        h('span', { class: 'bgp-status-pill q-pill border-slate-600 text-slate-400', text: 'Checking...' }),
        h('span', { id: 'bgp-peers-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Peers' }), h('span', { class: 'flex-1' }),
        button('Refresh', () => loadDynamicRouting(false), { icon: 'refresh' })),
      tableOf('bgp-peers-tbody', BGP_PEER_COLS)),
    h('div', { id: 'bgp-panel-bgp-nets', class: 'hidden q-card space-y-2' },
      h('span', { id: 'bgp-nets-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Networks' }), tableOf('bgp-nets-tbody', BGP_NET_COLS)),
    h('div', { id: 'bgp-panel-bgp-routes', class: 'hidden q-card space-y-2' },
      h('span', { id: 'bgp-routes-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Routes' }), tableOf('bgp-routes-tbody', BGP_ROUTE_COLS)),
    h('datalist', { id: 'bgp-filter-chains' }));
  bgpDialogs();
}

ACTIONS['bgp-tab'] = (d) => switchBgpSubTab(d.tab);

function switchBgpSubTab(tab) {
  state.activeBgpSubTab = BGP_TABS.some((t) => t[0] === tab) ? tab : 'bgp-peers';
  showSubTab('bgp', BGP_TABS.map((t) => t[0]), state.activeBgpSubTab);
  setTimeout(initTableSorting, 50);
}

function renderBgpStatusPill() {
  const i = state.bgpInstance;
  const [text, cls] = !i || !i.enabled ? ['BGP DISABLED', 'border-slate-600 text-slate-400']
    : i.running ? ['BGP ACTIVE (AS ' + i.as + ')', 'border-purple-700 text-purple-300'] : ['BGP STARTING...', 'border-amber-700 text-amber-300'];
  for (const pill of document.querySelectorAll('.bgp-status-pill')) {
    setText(pill, text);
    pill.className = 'bgp-status-pill q-pill ' + cls;
  }
}

const PEER_STATE_LOOK = { Established: 'border-emerald-700 text-emerald-300', Connect: 'border-amber-700 text-amber-300', Active: 'border-amber-700 text-amber-300' };

const BGP_PEER_COLS = [
  { head: 'Flags', cell: (p) => h('span', { class: 'font-mono font-bold' },
    p.disabled ? null : h('span', { class: 'text-cyan-300', title: 'Active', text: 'A' }),
    p.state === 'Established' ? h('span', { class: 'text-emerald-400', title: 'Established', text: 'E' }) : null,
    p.disabled ? h('span', { class: 'text-rose-400', title: 'Disabled', text: 'X' }) : null) },
  { head: 'Name', cls: 'font-semibold', cell: (p) => p.name },
  { head: 'Remote Address', cls: 'font-mono font-bold text-purple-300', cell: (p) => p.remote_address },
  { head: 'Remote AS', cell: (p) => [h('div', { class: 'font-mono', text: 'AS ' + p.remote_as }),
    p.local_as ? h('div', { class: 'text-[11px] text-slate-400', title: 'Custom Multi-Instance AS', text: 'Local: AS ' + p.local_as })
      : h('div', { class: 'text-[11px] text-slate-500', text: 'Global AS' })] },
  { head: 'State', cell: (p) => (p.disabled ? h('span', { class: 'q-pill border-slate-600 text-slate-400', text: 'Disabled' })
    : h('span', { class: 'q-pill ' + (PEER_STATE_LOOK[p.state] || 'border-slate-600 text-slate-400'), text: p.state || 'Idle' })) },
  // The router reports when a session last changed state: an uptime only
  // for an established one; an Idle or Active peer has none.
  { head: 'Uptime', cls: 'font-mono text-xs', cell: (p) => (p.state === 'Established' && !p.disabled ? orDash(p.uptime) : '-') },
  { head: 'Prefixes (RX/TX)', cls: 'font-mono text-xs', cell: (p) => '↓ ' + (p.prefix_received || 0) + ' / ↑ ' + (p.prefix_sent || 0) },
  { head: 'Routing Filters', cell: (p) => (p.in_filter || p.out_filter
    ? [p.in_filter ? chip('IN: ' + p.in_filter, 'text-sky-300') : null, p.out_filter ? chip('OUT: ' + p.out_filter, 'text-amber-300') : null] : '-') },
  { head: 'Comment', cell: (p) => commentCell(p.comment) },
  { head: 'Actions', cell: (p) => [stateButton(p.disabled, 'bgp-peer-state', { id: p.id }), rowButton('Edit', 'bgp-peer-edit', { id: p.id }),
    rowButton('Delete', 'bgp-peer-delete', { id: p.id }, 'danger')] },
];

ACTIONS['bgp-peer-state'] = (d) => toggleBgpPeerState(d.id, d.to === '1');
ACTIONS['bgp-peer-edit'] = (d) => openEditBgpPeerModal(d.id);
ACTIONS['bgp-peer-delete'] = (d) => deleteBgpPeer(d.id);
ACTIONS['bgp-net-delete'] = (d) => deleteBgpNetwork(d.id);

function renderBgpPeers() {
  setText('bgp-peers-count', state.bgpPeers.length + ' Peers');
  setText('bgp-badge-peers', state.bgpPeers.length);
  drawRows('bgp-peers-tbody', state.bgpPeers, {
    cols: BGP_PEER_COLS.length, empty: 'No BGP peers configured. Click "+ Add BGP Peer" to establish an eBGP or iBGP peering session.',
    key: (p) => p.id, sig: (p) => [p.name, p.state, p.uptime, p.prefix_received, p.prefix_sent, p.disabled, p.remote_address, p.remote_as,
      p.local_as, p.in_filter, p.out_filter, p.comment],
    row: (p) => h('tr', { class: p.disabled ? 'q-dim' : '', dataset: { id: p.id } }, ...rowCells(BGP_PEER_COLS, p)),
  });
}

const BGP_NET_COLS = [
  { head: 'Network (CIDR)', cls: 'font-mono font-semibold', cell: (n) => n.network },
  { head: 'Status', cell: (n) => h('span', { class: n.disabled ? 'text-slate-500' : 'text-emerald-400 font-semibold', text: n.disabled ? 'Disabled' : 'Announcing' }) },
  { head: 'Comment', cell: (n) => commentCell(n.comment) },
  { head: 'Actions', cell: (n) => rowButton('Delete', 'bgp-net-delete', { id: n.id }, 'danger') },
];

function renderBgpNetworks() {
  setText('bgp-nets-count', state.bgpNets.length + ' Networks');
  setText('bgp-badge-nets', state.bgpNets.length);
  drawRows('bgp-nets-tbody', state.bgpNets, {
    cols: BGP_NET_COLS.length, empty: 'No networks advertised. Click "+ Add Network" to announce your IP prefixes to BGP peers.',
    key: (n) => n.id, row: (n) => h('tr', { class: n.disabled ? 'q-dim' : '' }, ...rowCells(BGP_NET_COLS, n)),
  });
}

const BGP_ROUTE_COLS = [
  { head: 'Prefix', cls: 'font-mono font-semibold', cell: (r) => r.prefix },
  { head: 'Next Hop', cls: 'font-mono text-xs', cell: (r) => orDash(r.next_hop) },
  { head: 'Metric', cls: 'font-mono', cell: (r) => r.metric || 0 },
  { head: 'Weight', cls: 'font-mono', cell: (r) => r.weight || 0 },
  { head: 'AS Path', cls: 'font-mono text-xs', cell: (r) => r.path || 'i' },
  { head: 'Origin', cell: (r) => r.origin || 'IGP' },
];

function renderBgpRoutes() {
  setText('bgp-routes-count', state.bgpRoutes.length + ' Routes');
  setText('bgp-badge-routes', state.bgpRoutes.length);
  drawRows('bgp-routes-tbody', state.bgpRoutes, {
    cols: BGP_ROUTE_COLS.length, empty: 'No active routes in BGP table. Check peer connections and ensure BGP is enabled.',
    key: (r, i) => r.prefix + '|' + r.next_hop + '|' + r.path + '|' + i, row: (r) => h('tr', null, ...rowCells(BGP_ROUTE_COLS, r)),
  });
}

// ---------------------------------------------------------------------------
// Dialogs

// "HH:MM:SS", "MM:SS" or whole seconds; 0 when not a number.
function parseBgpTime(text) {
  const t = String(text || '').trim();
  if (t.includes(':')) {
    const p = t.split(':').map((x) => parseInt(x, 10) || 0);
    if (p.length === 3) return p[0] * 3600 + p[1] * 60 + p[2];
    if (p.length === 2) return p[0] * 60 + p[1];
  }
  return parseInt(t, 10) || 0;
}

function formatBgpTime(seconds) {
  const s = Number(seconds) || 0;
  if (s <= 0) return '00:00:00';
  const pad = (n) => String(n).padStart(2, '0');
  return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor((s % 3600) / 60)) + ':' + pad(s % 60);
}

// Chains named by the loaded filter rules, first seen first; the usual
// names when there are none.
function populateFilterChainsDatalist() {
  const chains = [...new Set(state.routingFilters.map((r) => r.chain).filter(Boolean))];
  $('bgp-filter-chains').replaceChildren(...(chains.length ? chains : ['zelt', 'bgp-in', 'bgp-out']).map((c) => h('option', { value: c })));
}

function populateBgpRoutingTables() {
  return ['main', ...(state.routingTables || []).map((t) => t.name).filter((n) => n !== 'main')];
}

const LIVE_PEER_KEYS = ['state', 'uptime', 'prefix_received', 'prefix_sent'];

const REDIST = [['connected', 'connected'], ['static', 'static'], ['rip', 'rip'], ['ospf', 'ospf'], ['bgp', 'bgp'], ['vpn', 'vpn'], ['dhcp', 'dhcp'],
  ['bgp_mpls_vpn', 'bgp-mpls-vpn'], ['slaac', 'slaac']];

function bgpPeerFields() {
  const check = (key, label, tab, extra) => ({ key, label, kind: 'check', def: false, tab, ...(extra || {}) });
  return [
    { key: 'id', kind: 'hidden', def: '' },
    check('enabled', 'Enabled', 'General', { def: true, read: (r) => !(r.enabled === false || r.disabled), write: (v, b) => { b.enabled = v; b.disabled = !v; } }),
    { key: 'comment', label: 'Comment', def: '', tab: 'General' },
    { key: 'name', label: 'Name', required: true, def: '', tab: 'General' },
    { key: 'instance', label: 'Instance', def: 'bgp-instance-1', empty: 'bgp-instance-1', tab: 'General' },
    { key: 'template', label: 'Template', def: '', tab: 'General' },
    { key: 'local_as', label: 'AS (Local AS)', kind: 'number', min: 1, max: 4294967295, def: '', empty: 0, tab: 'General', read: (r) => r.local_as || '',
      help: 'Custom Local AS for this BGP session (Multi-Instance). Leave blank to use Global Router AS.' },
    { key: 'afi', label: 'AFI', kind: 'select', def: 'ip', dflt: 'ip', tab: 'General', choices: [['ip', 'ip (IPv4 unicast)'], ['ipv6', 'ipv6']] },
    { key: 'router_id', label: 'Router ID', def: '', mono: true, tab: 'General' },
    { key: 'remote_address', label: 'Remote Address', required: true, mono: true, def: '', tab: 'General' },
    { key: 'remote_port', label: 'Remote Port', kind: 'number', min: 1, max: 65535, placeholder: '179 (default)', def: '', empty: 0, tab: 'General', read: (r) => r.remote_port || '' },
    { key: 'remote_as', label: 'Remote AS', kind: 'number', required: true, min: 1, max: 4294967295, def: '', tab: 'General' },
    { key: 'remote_allow_as', label: 'Remote Allow AS', def: '', placeholder: 'comma-separated AS numbers', tab: 'General' },
    { key: 'local_address', label: 'Local Address', mono: true, def: '', tab: 'General' },
    { key: 'local_port', label: 'Local Port', kind: 'number', min: 1, max: 65535, def: '', empty: 0, tab: 'General', read: (r) => r.local_port || '' },
    { key: 'local_role', label: 'Local Role', kind: 'select', def: 'ebgp', dflt: 'ebgp', tab: 'General', choices: [['ebgp', 'ebgp'], ['ibgp', 'ibgp']] },
    { key: 'password', label: 'TCP MD5 Key', kind: 'password', secret: true, raw: true, def: '', tab: 'General' },
    check('multihop', 'Enable eBGP Multi-hop', 'General', { group: 'Multi-hop' }),
    { key: 'tx_ttl', label: 'Tx TTL', kind: 'number', min: 1, max: 255, def: '', empty: 0, tab: 'General', read: (r) => r.tx_ttl || '' },
    { key: 'rx_min_ttl', label: 'Rx Min TTL', kind: 'number', min: 0, max: 255, def: '', empty: 0, tab: 'General', read: (r) => r.rx_min_ttl || '' },
    check('connect', 'Connect', 'General', { def: true, read: (r) => r.connect !== false, group: 'Session Mode' }),
    check('listen', 'Listen', 'General', { def: true, read: (r) => r.listen !== false }),
    { key: 'hold_time', label: 'Hold Time', def: '00:00:30', mono: true, tab: 'Extra', read: (r) => formatBgpTime(r.hold_time || 30), write: (v, b) => { b.hold_time = parseBgpTime(v); } },
    { key: 'keepalive_time', label: 'Keepalive Time', def: '00:00:10', mono: true, tab: 'Extra', read: (r) => formatBgpTime(r.keepalive_time || 10),
      write: (v, b) => { b.keepalive_time = parseBgpTime(v); } },
    check('use_bfd', 'Use BFD', 'Extra'),
    { key: 'routing_table', label: 'Routing Table', kind: 'select', def: 'main', dflt: 'main', tab: 'Extra', choices: populateBgpRoutingTables },
    { key: 'vrf', label: 'VRF', def: 'main', empty: 'main', tab: 'Extra' },
    check('no_client_reflect', 'No Client To Client Reflection', 'Extra', { def: true, read: (r) => r.no_client_reflect !== false, group: 'Client Reflection' }),
    ...REDIST.map(([k, label], i) => check('redist_' + k, label, 'Extra', k === 'static'
      ? { def: true, read: (r) => r.redist_static !== false, group: 'Output Redistribute' } : { group: i === 0 ? 'Output Redistribute' : undefined })),
    check('default_originate', 'Announce Default Route (0.0.0.0/0)', 'Extra', { group: 'Default Originate' }),
    check('network_blackhole', 'Network Blackhole', 'Extra'), check('no_early_cut', 'No Early Cut', 'Extra'), check('keep_sent_attrs', 'Keep Sent Attributes', 'Extra'),
    { key: 'input_affinity', label: 'Input Affinity', def: '', tab: 'Extra' },
    { key: 'output_affinity', label: 'Output Affinity', def: '', tab: 'Extra' },
    { key: 'nexthop_choice', label: 'Nexthop Choice', kind: 'select', def: 'force-self', tab: 'Attributes',
      read: (r) => r.nexthop_choice || (r.nexthop_self ? 'force-self' : 'default'), choices: [['default', 'default'], ['force-self', 'force-self'], ['propagate', 'propagate']],
      write: (v, b) => { b.nexthop_choice = v; b.nexthop_self = v === 'force-self'; } },
    { key: 'default_prepend', label: 'Default Prepend', kind: 'number', min: 0, max: 16, def: 0, empty: 0, tab: 'Attributes',
      help: 'Repeat local ASN in AS-PATH to make path less preferred' },
    { key: 'allow_as_in', label: 'Allow AS In', kind: 'number', min: 0, max: 10, def: 0, empty: 0, tab: 'Attributes' },
    check('ignore_as_path_len', 'Ignore AS Path Length in route selection', 'Attributes'),
    check('remove_private_as', 'Strip private AS numbers (64512-65534) from AS-PATH', 'Attributes'),
    check('as_override', 'Replace peer AS in AS-PATH', 'Attributes'),
    { key: 'in_filter', label: 'Input Filter', def: '', list: 'bgp-filter-chains', tab: 'Filter', help: 'Routing Filter chain applied to incoming routes' },
    ...['in_accept_nlri', 'in_accept_communities', 'in_accept_ext_communities', 'in_accept_large_communities', 'in_filter_communities',
      'in_filter_ext_communities', 'in_filter_large_communities'].map((key) => ({ key, label: key.replace(/^in_/, 'Input ').replace(/_/g, ' ').replace(/\b\w/g, (c) => c.toUpperCase()).replace('Nlri', 'NLRI').replace('Ext ', 'Ext '), def: '', tab: 'Filter' })),
    check('in_filter_unknown', 'Filter unknown BGP attributes', 'Filter', { group: 'Input Filter Unknown' }),
    { key: 'out_filter', label: 'Output Filter', def: '', list: 'bgp-filter-chains', tab: 'Filter', help: 'Routing Filter chain applied to outgoing routes' },
    { key: 'out_selection_policy', label: 'Output Selection Policy', kind: 'select', def: 'disabled', dflt: 'disabled', tab: 'Filter',
      choices: [['disabled', 'disabled'], ['passive', 'passive'], ['force', 'force']] },
    { key: 'output_network', label: 'Output Network', def: '', tab: 'Filter' },
    { key: 'output_networks', label: 'Output Networks', kind: 'lines', addText: '+ Add Network', removeText: 'Remove network', def: [''], tab: 'Filter', span: 2 },
  ];
}

function bgpDialogs() {
  formDialog({
    id: 'bgp-peer-modal', kicker: 'BGP Connection >', title: 'New...', size: 'max-w-4xl', tabs: ['General', 'Extra', 'Attributes', 'Filter'],
    keep: true, apply: true, okText: 'OK',
    side: [{ name: 'copy', text: 'Copy', icon: 'copy', act: 'bgp-peer-copy' }, { name: 'remove', text: 'Remove', icon: 'trash', act: 'bgp-peer-remove', danger: true }],
    fields: bgpPeerFields(),
    extra: () => h('div', { class: 'mt-3 text-right' }, h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Instance settings...', dataset: { act: 'bgp-instance-open' } })),
    onOpen: (dlg, rec) => { populateFilterChainsDatalist(); show(dlg.id + '-side-remove', !!rec); },
    finish: (b) => { for (const k of LIVE_PEER_KEYS) delete b[k]; },
    onSave: submitBgpPeer,
  });
  formDialog({
    id: 'bgp-instance-modal', title: 'BGP Instance Settings', size: 'max-w-xl', okText: 'Save Settings',
    intro: () => h('p', { class: 'mb-3 text-xs text-slate-400', text: 'Configure global Autonomous System and route redistribution' }),
    fields: [
      { key: 'enabled', label: 'Enable BGP Routing', kind: 'check', def: false, span: 2 },
      { key: 'as', label: 'Autonomous System (AS)', kind: 'number', required: true, min: 1, max: 4294967295, def: 65001, dflt: 65001 },
      { key: 'router_id', label: 'Router ID', placeholder: 'Empty: the router uses its lowest IPv4 address', mono: true, def: '', dflt: '' },
      { key: 'keepalive_time', label: 'Keepalive Time (s)', kind: 'number', min: 1, max: 65535, def: 60, dflt: 60, empty: null },
      { key: 'hold_time', label: 'Hold Time (s)', kind: 'number', min: 3, max: 65535, def: 180, dflt: 180, empty: null },
      { key: 'redistribute_connected', label: 'Redistribute Connected Subnets', kind: 'check', def: false, span: 2 },
      { key: 'redistribute_static', label: 'Redistribute Static Routes', kind: 'check', def: false, span: 2 },
      { key: 'redistribute_ospf', label: 'Redistribute OSPF Routes', kind: 'check', def: false, span: 2 },
    ],
    finish: (b) => { delete b.running; },
    onSave: async (b) => (await saveRecord('POST', '/routing/bgp/instance', b, 'Success', 'BGP instance configuration updated',
      'Failed to update BGP instance', () => loadDynamicRouting(false))) !== null,
  });
  formDialog({
    id: 'bgp-network-modal', title: 'Advertise BGP Network', size: 'max-w-lg', okText: 'Save',
    fields: [
      { key: 'network', label: 'Network Prefix (CIDR)', required: true, mono: true, def: '', span: 2 },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled', kind: 'check', def: false },
    ],
    finish: (b) => { b.id = ''; },
    onSave: async (b) => (await saveRecord('POST', '/routing/bgp/networks', b, 'Success', 'BGP network advertisement saved',
      'Failed to save network', () => loadDynamicRouting(false))) !== null,
  });
}

ACTIONS['bgp-peer-copy'] = () => copyCurrentBgpPeer();
ACTIONS['bgp-peer-remove'] = () => removeCurrentBgpPeer();
ACTIONS['bgp-instance-open'] = () => openBgpInstanceModal();

function openBgpInstanceModal() {
  const i = state.bgpInstance;
  DIALOGS['bgp-instance-modal'].open(i && typeof i === 'object' && Object.keys(i).length ? i : null);
}

function closeBgpInstanceModal() { DIALOGS['bgp-instance-modal'].close(); }
function submitBgpInstance() { return DIALOGS['bgp-instance-modal'].save(false); }

function openAddBgpPeerModal() { DIALOGS['bgp-peer-modal'].open(null, { title: 'New...' }); }

function openEditBgpPeerModal(id) {
  const p = state.bgpPeers.find((x) => x.id === id);
  if (p) DIALOGS['bgp-peer-modal'].open(p, { title: p.name || p.id });
}

function closeBgpPeerModal() { DIALOGS['bgp-peer-modal'].close(); }

function getBgpPeerFormData() { return DIALOGS['bgp-peer-modal'].values(); }

async function submitBgpPeer(b, dlg, how) {
  let data = null;
  const r = await act('POST', '/routing/bgp/peers', b, 'Error', how.apply ? 'Failed to apply peer' : 'Failed to save peer', async (d) => { data = d || {}; });
  if (!r || !r.ok) return false;
  if (how.apply) {
    // The stored peer becomes the dialog's record, so that a further Apply
    // or OK updates it instead of adding another.
    const peer = data.peer && data.peer.id ? data.peer : null;
    if (peer) {
      dlg.record = { ...b, ...peer };
      dlg.input('id').value = peer.id;
      dlg.setTitle(peer.name || peer.id);
      show(dlg.id + '-side-remove', true);
    }
    showToast('Applied', 'BGP Connection applied', 'success');
    await loadDynamicRouting(false);
    return false;
  }
  showToast('Success', 'BGP Connection saved', 'success');
  await loadDynamicRouting(false);
  return true;
}

function applyBgpPeerModal() { return DIALOGS['bgp-peer-modal'].save(true); }

// A copy of the open peer as a new draft: nothing is sent until Apply or OK.
function copyCurrentBgpPeer() {
  const dlg = DIALOGS['bgp-peer-modal'];
  const body = dlg.values();
  dlg.record = null;
  dlg.input('id').value = '';
  dlg.input('name').value = (body.name || 'peer') + '-copy';
  // A secret of the original is not carried over unseen.
  dlg.input('password').placeholder = '';
  dlg.setTitle('New...');
  show(dlg.id + '-side-remove', false);
  showToast('Cloned', 'BGP connection copied to new draft', 'info');
}

async function removeCurrentBgpPeer() {
  const dlg = DIALOGS['bgp-peer-modal'];
  const id = dlg.input('id').value;
  if (!id) return;
  await deleteBgpPeer(id);
  dlg.close();
}

function toggleBgpPeerState(id, disabled) {
  return rowChange('POST', '/routing/bgp/peers/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the peer state', ok: ['Updated', disabled ? 'Peer disabled' : 'Peer enabled'], reload: () => loadDynamicRouting(false),
  });
}

function deleteBgpPeer(id) {
  return rowChange('DELETE', '/routing/bgp/peers/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this BGP peer connection?', fail: 'Failed to delete peer',
    ok: ['Deleted', 'BGP peer removed'], reload: () => loadDynamicRouting(false),
  });
}

function openAddBgpNetworkModal() { DIALOGS['bgp-network-modal'].open(null); }
function closeBgpNetworkModal() { DIALOGS['bgp-network-modal'].close(); }
function submitBgpNetwork() { return DIALOGS['bgp-network-modal'].save(false); }

function deleteBgpNetwork(id) {
  return rowChange('DELETE', '/routing/bgp/networks/' + enc(id), undefined, {
    confirm: 'Are you sure you want to stop announcing this network?', fail: 'Failed to delete network',
    ok: ['Deleted', 'Network advertisement removed'], reload: () => loadDynamicRouting(false),
  });
}
