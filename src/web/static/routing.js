// Quenzo web interface: the routes screen (the route listing with static
// routes and their gateway health check, policy rules, routing tables) and
// the switcher bar of the four routing screens. Its routes answer errors as
// {"error": true, "message"}.
// load-after: widgets.js
'use strict';

Object.assign(state, { routes: [], policyRules: [], routingTables: [], routesSubTab: 'routes' });

addScreen({ tab: 'routes', group: 'Routing', order: 10, label: 'Routes & Policy', icon: 'signpost',
  badge: { id: 'badge-routes-count', count: () => state.routes.length },
  title: 'Routing & Policy', subtitle: 'Routing tables, static routes (DAS/DAC), and policy routing rules',
  build: buildRoutesScreen, loader: () => { switchRoutesSubTab(state.routesSubTab); return loadRoutes(); },
  refresh: () => loadRoutes(state.routesSubTab) });

// The bar at the top of the four routing screens; a screen not built is
// left out.
function routingSwitcher() {
  return h('div', { class: 'flex flex-wrap gap-2' }, ...[['routes', 'Routes & Policy'], ['bgp', 'BGP Routing'], ['ospf', 'OSPF Routing'], ['routing-filters', 'Policy Filters']]
    .map(([tab, label]) => navButton(tab, { class: 'q-subtab', text: label })));
}

const ROUTE_TYPES = [['', 'All Types'], ['ecmp', 'ECMP (Multi-Path)'], ['bgp', 'BGP'], ['ospf', 'OSPF'], ['static', 'Static'], ['dynamic', 'Dynamic'],
  ['connected', 'Connected'], ['dhcp', 'DHCP'], ['multicast', 'Multicast / IGMP']];
const ROUTE_TYPE_TEST = {
  ecmp: (r) => r.ecmp, bgp: (r) => ['bgp', 'ibgp'].includes(lc(r.protocol)), ospf: (r) => lc(r.protocol) === 'ospf', static: (r) => r.static,
  dynamic: (r) => r.dynamic, connected: (r) => r.connect, dhcp: (r) => lc(r.protocol) === 'dhcp', multicast: (r) => r.multicast,
};

function buildRoutesScreen() {
  const sel = (id, onChange) => { const s = h('select', { id, class: 'q-select w-auto' }); s.addEventListener('change', onChange); return s; };
  const typeSel = sel('routes-type-filter', () => renderRoutesList());
  typeSel.replaceChildren(...ROUTE_TYPES.map(([v, l]) => h('option', { value: v, text: l })));
  const kernelBox = h('input', { id: 'routes-show-kernel', type: 'checkbox' });
  kernelBox.addEventListener('change', () => renderRoutesList());
  const sysBox = h('input', { id: 'prules-show-system', type: 'checkbox' });
  sysBox.addEventListener('change', () => renderPolicyRules());
  screenSection('routes', routingSwitcher(),
    screenHeader('Routing Tables', 'IP Routes & Policy Rules', null,
      button('+ Add Route', () => openAddRouteModal(), { cls: 'q-btn-primary', id: 'routes-add-btn' }),
      button('+ Add Rule', () => openAddPolicyRuleModal(), { id: 'prules-add-btn' }),
      button('+ New Table', () => openAddTableModal(), { id: 'tables-add-btn' })),
    subTabBar('routes', [['routes', 'Routes', 'routes-badge-routes'], ['rules', 'Policy Routing Rules', 'routes-badge-rules'], ['tables', 'Routing Tables', 'routes-badge-tables']], 'routes-tab'),
    h('div', { id: 'routes-panel-routes', class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2 text-xs text-slate-400' },
        h('label', null, 'Table Filter: ', sel('routes-table-filter', () => renderRoutesList())), h('label', null, 'Type Filter: ', typeSel),
        h('label', { class: 'q-check text-xs', title: 'The routes the kernel makes for each address: connected subnets and the local table' },
          kernelBox, h('span', { text: 'Show Kernel Routes' })),
        h('span', { id: 'routes-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Routes' }), h('span', { class: 'flex-1' }),
        button('Refresh', () => loadRoutes(), { icon: 'refresh' })),
      tableOf('routes-tbody', ROUTE_COLS)),
    h('div', { id: 'routes-panel-rules', class: 'hidden q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-3 text-xs text-slate-400' },
        h('label', { class: 'q-check' }, sysBox, h('span', { text: 'Show System / Default Rules' })),
        h('span', { id: 'prules-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Rules' }), h('span', { class: 'flex-1' }),
        button('Refresh', () => loadRoutes(), { icon: 'refresh' })),
      tableOf('prules-tbody', PRULE_COLS)),
    h('div', { id: 'routes-panel-tables', class: 'hidden q-card space-y-3' },
      h('span', { id: 'tables-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Tables' }),
      tableOf('rtables-tbody', RTABLE_COLS)));
  routeDialogs();
}

ACTIONS['routes-tab'] = (d) => switchRoutesSubTab(d.tab);

function switchRoutesSubTab(tab) {
  state.routesSubTab = ['routes', 'rules', 'tables'].includes(tab) ? tab : 'routes';
  showSubTab('routes', ['routes', 'rules', 'tables'], state.routesSubTab);
  setTimeout(initTableSorting, 50);
}

// Loads the three lists, or, for the poll, the visible sub-tab's list only.
async function loadRoutes(only) {
  const want = (tab) => !only || only === tab;
  const skip = Promise.resolve({ ok: false });
  try {
    const [routes, rules, tables] = await Promise.all([['routes', '/routes'], ['rules', '/routing/rules'], ['tables', '/routing/tables']]
      .map(([tab, p]) => (want(tab) ? api('GET', p) : skip)));
    if (routes.ok) state.routes = asList(routes.data);
    if (rules.ok) state.policyRules = asList(rules.data);
    if (tables.ok) state.routingTables = asList(tables.data);
    setText('routes-badge-routes', state.routes.length);
    setText('routes-badge-tables', state.routingTables.length);
    updateBadges();
    renderRoutesList();
    renderPolicyRules();
    renderRoutingTables();
  } catch (e) {
    console.error('routes', e);
  }
}

const isDefaultDst = (d) => d === 'default' || d === '0.0.0.0/0';

// A route the kernel makes by itself for an address (a connected subnet, a
// local or broadcast entry), as opposed to the routes the router keeps and
// those of its routing protocols: listed only when asked for, so that the
// administrator's own routes are not lost among them.
const isKernelRoute = (r) => !!r.connect && !r.static;

const FLAG_LETTERS = [['dynamic', 'D', 'Dynamic (D)'], ['active', 'A', 'Active (A)'], ['connect', 'C', 'Connected (C)'], ['static', 'S', 'Static (S)'],
  ['ecmp', 'E', 'ECMP - Equal-Cost Multi-Path (E)'], ['multicast', 'M', 'Multicast / IGMP Group (M)'], ['disabled', 'X', 'Disabled (X)']];

function routeFlags(r) {
  const on = FLAG_LETTERS.filter(([k]) => r[k]);
  const color = r.active ? (r.ecmp ? 'text-purple-300' : r.multicast ? 'text-amber-300' : 'text-cyan-300')
    : (r.health_status === 'offline' ? 'text-rose-400' : 'text-slate-500');
  return h('span', { class: 'font-mono font-bold ' + color, title: on.map((x) => x[2]).join(', ') || undefined, text: on.map((x) => x[1]).join('') || '-' });
}

const PROTOCOL_LOOK = { bgp: 'border-purple-700 text-purple-300', ibgp: 'border-purple-700 text-purple-300', ospf: 'border-sky-700 text-sky-300',
  rip: 'border-amber-700 text-amber-300', static: 'border-cyan-700 text-cyan-300', connected: 'border-emerald-700 text-emerald-300', dhcp: 'border-orange-700 text-orange-300' };

function getRouteProtocolBadge(protocol) {
  let p = lc(protocol) || 'static';
  if (p === 'multicast') p = 'igmp';
  return chip(p, PROTOCOL_LOOK[p] || 'text-slate-400');
}

function pulse(text, cls, title) {
  return h('span', { class: 'inline-flex items-center gap-1 font-semibold ' + cls, title },
    h('span', { class: 'h-1.5 w-1.5 rounded-full bg-current animate-pulse' }), text);
}

function routeHealth(r) {
  const ms = Math.round(Number(r.health_rtt_ms) || 0);
  const target = r.check_target || '1.1.1.1';
  if (r.check_gateway === 'internet') {
    if (r.health_status === 'online') return pulse('Internet OK (' + ms + 'ms)', 'text-emerald-400', 'Internet Verified via ' + target + ' (' + (r.health_loss_pct || 0) + '% loss)');
    if (r.health_status === 'offline') return pulse('Internet Down', 'text-rose-400', 'Internet probe to ' + target + ' failed! Route withdrawn for failover.');
    return h('span', { class: 'text-slate-400', text: 'Checking...' });
  }
  if (r.check_gateway === 'ping') {
    if (r.health_status === 'online') return h('span', { class: 'text-cyan-300', text: 'Gateway OK (' + ms + 'ms)' });
    if (r.health_status === 'offline') return h('span', { class: 'text-rose-400', text: 'Gateway Dead' });
  }
  return '-';
}

const ROUTE_COLS = [
  { head: 'Flags', cell: routeFlags },
  { head: 'Dst. Address', cell: (r) => [h('span', { class: 'font-mono font-bold ' + (isDefaultDst(r.dst_address) ? 'text-cyan-300' : ''), text: r.dst_address }),
    r.ecmp ? chip('ECMP', 'text-purple-300') : null, r.multicast ? chip('IGMP', 'text-amber-300') : null] },
  { head: 'Protocol', cell: (r) => getRouteProtocolBadge(r.protocol) },
  { head: 'Gateway', cls: 'font-mono text-xs', cell: (r) => r.gateway || h('span', { class: 'whitespace-nowrap text-slate-500', text: 'Direct link' }) },
  { head: 'Distance', cls: 'font-mono', cell: (r) => r.distance || 0 },
  { head: 'Table / Mark', cell: (r) => r.routing_table || 'main' },
  { head: 'Interface', cls: 'font-mono text-xs', cell: (r) => orDash(r.interface) },
  { head: 'Internet / Gateway Health', cell: routeHealth },
  { head: 'Comment', cell: (r) => commentCell(r.comment) },
  { head: 'Actions', cell: (r) => (r.static
    ? [stateButton(r.disabled, 'route-state', { id: r.id }), rowButton('Edit', 'route-edit', { id: r.id }), rowButton('Delete', 'route-delete', { id: r.id }, 'danger')]
    : [rowButton('View', 'route-edit', { id: r.id })]) },
];

ACTIONS['route-state'] = (d) => toggleRouteState(d.id);
ACTIONS['route-edit'] = (d) => openEditRouteModal(d.id);
ACTIONS['route-delete'] = (d) => deleteRoute(d.id);

function renderRoutesList() {
  const tableSel = $('routes-table-filter');
  const keep = tableSel.value;
  const names = state.routingTables.map((t) => t.name);
  const sig = JSON.stringify(names);
  if (tableSel.dataset.sig !== sig) {
    tableSel.dataset.sig = sig;
    tableSel.replaceChildren(h('option', { value: '', text: 'All Tables' }), ...names.map((n) => h('option', { value: n, text: n })));
    tableSel.value = names.includes(keep) ? keep : '';
  }
  const table = tableSel.value;
  const type = $('routes-type-filter').value;
  // Choosing the connected type asks for kernel routes by itself.
  const kernel = $('routes-show-kernel').checked || type === 'connected';
  const shown = state.routes.filter((r) => (!table || r.routing_table === table) && (!type || ROUTE_TYPE_TEST[type](r)));
  const routes = kernel ? shown : shown.filter((r) => !isKernelRoute(r));
  const hidden = shown.length - routes.length;
  const ecmp = state.routes.filter((r) => r.ecmp).length;
  const mc = state.routes.filter((r) => r.multicast).length;
  setText('routes-count', routes.length + ' Routes' + (ecmp ? ' • ' + ecmp + ' ECMP' : '') + (mc ? ' • ' + mc + ' Multicast/IGMP' : '')
    + (hidden ? ' • ' + hidden + ' kernel routes hidden' : ''));
  drawRows('routes-tbody', routes, {
    cols: ROUTE_COLS.length, key: (r) => r.id,
    empty: hidden ? 'No routes of the router here. Tick "Show Kernel Routes" for the ' + hidden + ' routes the kernel made.' : 'No routes found.',
    sig: (r) => [r.id, r.dst_address, r.gateway, r.interface, r.active, r.disabled, r.distance, r.protocol, r.routing_table, r.comment,
      r.static, r.dynamic, r.connect, r.ecmp, r.multicast, r.check_gateway, r.check_target, r.health_status, Math.round(Number(r.health_rtt_ms) || 0)],
    row: (r) => {
      const tr = h('tr', { class: r.disabled ? 'q-dim' : '', dataset: { id: r.id } }, ...rowCells(ROUTE_COLS, r));
      tr.addEventListener('dblclick', () => openEditRouteModal(r.id));
      return tr;
    },
  });
}

// Policy rules -----------------------------------------------------------------

const isUserRule = (r) => !r.is_default && !r.is_system;

const PRULE_COLS = [
  { head: 'Pref', cls: 'font-mono', cell: (r) => r.priority },
  { head: 'Src. Address', cls: 'font-mono text-xs', cell: (r) => r.src_address || h('span', { class: 'text-slate-500', text: 'all' }) },
  { head: 'Dst. Address', cls: 'font-mono text-xs', cell: (r) => r.dst_address || h('span', { class: 'text-slate-500', text: 'all' }) },
  { head: 'Routing Mark (fwmark)', cls: 'font-mono text-xs', cell: (r) => orDash(r.routing_mark) },
  { head: 'Lookup Table', cell: (r) => r.table },
  { head: 'Action', cell: (r) => r.action },
  { head: 'Actions', cell: (r) => (r.is_default ? h('span', { class: 'text-xs text-slate-500', text: 'Default' }) : rowButton('Delete', 'prule-delete', { id: r.id }, 'danger')) },
];

ACTIONS['prule-delete'] = (d) => deletePolicyRule(d.id);

function renderPolicyRules() {
  const all = $('prules-show-system').checked;
  const rules = state.policyRules.filter((r) => all || isUserRule(r));
  setText('prules-count', rules.length + ' Rules');
  setText('routes-badge-rules', rules.length);
  drawRows('prules-tbody', rules, {
    cols: PRULE_COLS.length, empty: 'No policy rules configured. Click "+ Add Rule" to route traffic based on routing-mark or source IP.',
    key: (r) => r.id, row: (r) => h('tr', { class: isUserRule(r) ? '' : 'q-dim', dataset: { id: r.id } }, ...rowCells(PRULE_COLS, r)),
  });
}

const RTABLE_COLS = [
  { head: 'FIB ID', cls: 'font-mono', cell: (t) => t.table_id },
  { head: 'Table Name', cls: 'font-semibold', cell: (t) => t.name },
  { head: 'Comment / Purpose', cls: 'text-slate-400', cell: (t) => orDash(t.comment) },
];

function renderRoutingTables() {
  setText('tables-count', state.routingTables.length + ' Tables');
  drawRows('rtables-tbody', state.routingTables, {
    cols: RTABLE_COLS.length, empty: 'No routing tables.', key: (t) => t.name, row: (t) => h('tr', null, ...rowCells(RTABLE_COLS, t)),
  });
}

// Dialogs ------------------------------------------------------------------------

const tableChoices = () => state.routingTables.map((t) => [t.name, t.name]);
const routeIfaceChoices = () => [['', '(Any Interface)'], ...[...state.interfaces, ...state.vlans]
  .filter((i, k, all) => all.findIndex((x) => x.name === i.name) === k).map((i) => [i.name, i.name + ' (' + (i.role || i.type || '') + ')'])];

// Dims the health rows that the chosen check mode does not use; their
// values are still sent.
function toggleRouteCheckModeUI() {
  const dlg = DIALOGS['route-modal'];
  const mode = dlg.input('check_gateway').value;
  for (const [key, off] of [['check_target', mode !== 'internet'], ['check_interval', mode === 'none'], ['check_threshold', mode === 'none']]) {
    const el = dlg.input(key);
    el.disabled = off || dlg.readOnly;
    el.closest('div').classList.toggle('opacity-40', off);
  }
}

function setRouteCheckTarget(ip) { DIALOGS['route-modal'].input('check_target').value = ip; }

ACTIONS['route-target'] = (d) => setRouteCheckTarget(d.ip);

function routeDialogs() {
  formDialog({
    id: 'route-modal', title: 'Add Static Route', okText: 'Save Route',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'dst_address', label: 'Dst. Address (CIDR)', required: true, mono: true, def: '0.0.0.0/0' },
      { key: 'gateway', label: 'Gateway (IP or Interface)', mono: true, def: '' },
      { key: 'routing_table', label: 'Routing Table / Mark', kind: 'select', choices: tableChoices, def: 'main', dflt: 'main', read: (r) => r.routing_table || 'main' },
      { key: 'distance', label: 'Distance (Metric)', kind: 'number', min: 0, max: 255, def: 1, dflt: 1 },
      { key: 'interface', label: 'Interface (Optional)', kind: 'select', choices: routeIfaceChoices, def: '' },
      { key: 'check_gateway', label: 'Check Mode', kind: 'select', def: 'internet', dflt: 'none', onChange: toggleRouteCheckModeUI, choices: [
        ['none', 'None (Standard static route)'], ['internet', 'Internet Check (Detects Behind-NAT Outages)'], ['ping', 'Direct Gateway Ping (Local next-hop only)']] },
      { key: 'check_target', label: 'Probe Target IP', mono: true, def: '1.1.1.1', dflt: '1.1.1.1', empty: '1.1.1.1' },
      { key: 'check_interval', label: 'Check Interval (Seconds)', kind: 'number', min: 2, max: 60, def: 5, dflt: 5, empty: 5, zero: true },
      { key: 'check_threshold', label: 'Failure Threshold (Drops)', kind: 'number', min: 1, max: 10, def: 3, dflt: 3, empty: 3, zero: true },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    extra: () => h('div', { class: 'mt-3 rounded-lg border border-slate-800 bg-slate-950/60 p-3 text-xs text-slate-400' },
      h('div', { class: 'flex items-center gap-2' }, h('b', { class: 'text-slate-200', text: 'Gateway Health & Behind-NAT Internet Prober' }),
        h('span', { class: 'q-tag bg-amber-900 text-amber-300', text: 'Failover Prober' })),
      h('p', { class: 'mt-1', text: 'Behind a local modem or NAT the local link stays up when the provider\'s line drops: the internet check probes public targets through this gateway and fails over when they stop answering.' }),
      h('div', { class: 'mt-2 flex gap-2' }, 'Probe presets:', ...['1.1.1.1', '8.8.8.8', '9.9.9.9'].map((ip) =>
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: ip, dataset: { act: 'route-target', ip } })))),
    onOpen: (dlg) => toggleRouteCheckModeUI(dlg),
    onSave: submitSaveRoute,
  });
  formDialog({
    id: 'prule-modal', title: 'Add Policy Routing Rule', okText: 'Add Rule',
    fields: [
      { key: 'priority', label: 'Priority / Preference', kind: 'number', def: () => 10 * state.policyRules.filter(isUserRule).length + 1000, empty: 1000 },
      { key: 'routing_mark', label: 'Routing Mark (fwmark)', mono: true, def: '' },
      { key: 'src_address', label: 'Src. Address (CIDR)', mono: true, def: '' },
      { key: 'dst_address', label: 'Dst. Address (CIDR)', mono: true, def: '' },
      { key: 'table', label: 'Lookup Table', kind: 'select', required: true, choices: tableChoices, def: () => (state.routingTables[0] ? state.routingTables[0].name : '') },
      { key: 'action', label: 'Action', kind: 'select', def: 'lookup', choices: [['lookup', 'lookup (standard)'], ['unreachable', 'unreachable'], ['blackhole', 'blackhole']] },
    ],
    onSave: async (b) => (await saveRecord('POST', '/routing/rules', b, 'Rule Added', 'Policy rule installed for table ' + b.table, 'Failed to add policy rule', loadRoutes)) !== null,
  });
  formDialog({
    id: 'table-modal', title: 'Create New Routing Table', size: 'max-w-lg', okText: 'Create Table',
    fields: [
      { key: 'name', label: 'Table Name', required: true, def: '' },
      { key: 'table_id', label: 'FIB Table ID (Optional)', kind: 'number', min: 1, max: 252, placeholder: 'Auto (100+)', def: '', empty: 0 },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
    ],
    onSave: async (b) => (await saveRecord('POST', '/routing/tables', b, 'Table Created', 'Routing table ' + b.name + ' registered', 'Failed to create routing table', loadRoutes)) !== null,
  });
}

// The route the dialog was opened on: its values before the edit, which the
// save sends so that the daemon replaces that route.
let routeEditing = null;

function openAddRouteModal() {
  routeEditing = null;
  const dlg = DIALOGS['route-modal'].open(null, { title: 'Add Static Route' });
  setRouteDialogReadOnly(dlg, false);
}

function openEditRouteModal(id) {
  const r = state.routes.find((x) => x.id === id);
  if (!r) return;
  routeEditing = r;
  const dlg = DIALOGS['route-modal'].open(r, { title: r.static ? 'Edit Route: ' + r.dst_address : 'Route Properties (Read Only): ' + r.dst_address });
  setRouteDialogReadOnly(dlg, !r.static);
}

function setRouteDialogReadOnly(dlg, ro) {
  dlg.readOnly = ro;
  for (const el of dlg.form.querySelectorAll('input, select, [data-act="route-target"]')) el.disabled = ro;
  show(dlg.id + '-ok', !ro);
  if (!ro) toggleRouteCheckModeUI();
}

function closeRouteModal() { DIALOGS['route-modal'].close(); }

async function submitSaveRoute(b, dlg) {
  if (dlg.readOnly) return false;
  if (!b.dst_address) { showToast('Error', 'Destination address is required', 'error'); return false; }
  if (!b.gateway && !b.interface) { showToast('Error', 'Either Gateway IP or Interface must be specified', 'error'); return false; }
  const old = routeEditing;
  const body = {
    id: old ? old.id : '', old_dst_address: old ? old.dst_address : '', old_gateway: old ? old.gateway || '' : '',
    old_routing_table: old ? old.routing_table || 'main' : '', old_interface: old ? old.interface || '' : '',
    dst_address: b.dst_address, gateway: b.gateway || b.interface, routing_table: b.routing_table, distance: b.distance,
    interface: b.interface, comment: b.comment, disabled: b.disabled, check_gateway: b.check_gateway, check_target: b.check_target,
    check_interval: b.check_interval, check_threshold: b.check_threshold,
  };
  if (old && old.distance !== undefined && old.distance !== null) body.old_distance = Number(old.distance);
  const data = await saveRecord('POST', '/routes', body, null, null, 'Failed to save route', loadRoutes);
  if (data === null) return false;
  // Stored is not installed: the kernel may refuse the route (kept, and
  // installed once it takes it), and a disabled one is not meant to be.
  if (data.install_error) showToast('Route Not Installed', 'Route to ' + b.dst_address + ' saved, but the kernel refused it: ' + data.install_error, 'error');
  else if (b.disabled) showToast('Route Saved', 'Route to ' + b.dst_address + ' saved (disabled)', 'success');
  else showToast('Route Saved', 'Route to ' + b.dst_address + ' installed', 'success');
  return true;
}

function toggleRouteState(id) {
  const r = state.routes.find((x) => x.id === id);
  if (!r) return false;
  return rowChange('POST', '/routes/' + enc(id) + '/state', { disabled: !r.disabled }, { fail: 'Failed to change the route state', reload: loadRoutes });
}

function deleteRoute(id) {
  return rowChange('DELETE', '/routes/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this route?', fail: 'Failed to delete route', ok: ['Deleted', 'Route removed', 'success'], reload: loadRoutes,
  });
}

function openAddPolicyRuleModal() { DIALOGS['prule-modal'].open(null); }
function closePolicyRuleModal() { DIALOGS['prule-modal'].close(); }

function deletePolicyRule(id) {
  return rowChange('DELETE', '/routing/rules/' + enc(id), undefined, {
    confirm: 'Are you sure you want to remove this policy rule?', fail: 'Failed to delete policy rule',
    ok: ['Rule Removed', 'Policy rule deleted', 'success'], reload: loadRoutes,
  });
}

function openAddTableModal() { DIALOGS['table-modal'].open(null); }
function closeTableModal() { DIALOGS['table-modal'].close(); }
