// Quenzo web interface: the OSPF screen, one window with five tabs of stored
// records (instances, areas, area ranges, interface templates, static
// neighbours) and three of live data read back from the routing daemon
// (interfaces, neighbours, link-state database). The five stored kinds are
// rows of one table (OSPF_KINDS): their tables, toolbars and dialogs come from
// it. Data comes from the dynamic-routing loader of bgp.js.
// load-after: bgp.js
'use strict';

Object.assign(state, { activeOspfTab: 'instances', selectedOspfRow: {}, ospfSearch: {} });

addScreen({ tab: 'ospf', group: 'Routing', order: 30, label: 'OSPF Routing', icon: 'nodes',
  badge: { dot: 'badge-ospf-dot', on: () => !!(state.dynSummary && state.dynSummary.ospf_running),
    id: 'badge-ospf-count', count: () => (state.dynSummary ? state.dynSummary.ospf_neighbor_count || 0 : state.ospfNeighbors.length) },
  title: 'OSPF Dynamic Routing', subtitle: 'OSPFv2 link-state routing, dynamic neighbor adjacencies, and multi-area topology',
  build: buildOspfScreen, loader: () => { switchOspfTab(state.activeOspfTab); return loadDynamicRouting(false); },
  refresh: () => loadDynamicRouting(false, ['ospfInstances', 'ospfAreas', 'ospfAreaRanges', 'ospfTemplates', 'ospfLiveInterfaces', 'ospfStaticNbrs', 'ospfNeighbors', 'ospfLSA']) });

DYN_DRAWERS.push(() => renderOspfAll());

const dflt = (v, d) => (v === undefined || v === null || v === '' ? d : v);
const areaChoices = () => (state.ospfAreas.length ? state.ospfAreas.map((a) => [a.name, a.name]) : [['Default', 'Default']]);
const enabledField = { key: 'disabled', label: 'Enabled', kind: 'check', invert: true, def: false, span: 2 };
const commentField = { key: 'comment', label: 'Comment', def: '', span: 2 };

// One row per stored kind.
//   list, path      the state list and the route under /api/routing/ospf
//   stateRoute      enable/disable through the state route (else the whole
//                   record through the save route)
//   cols, find      table columns and the keys the Find box searches
//   noun            words of the confirmations, prompts and toasts
//   dialog          id, kicker, fields, tabs, title of an edited record,
//                   copy (and the keys that get "-copy")
const OSPF_KINDS = [
  { tab: 'instances', label: 'Instances', list: 'ospfInstances', path: 'instances', stateRoute: true, icon: 'nodes',
    noun: 'OSPF instance', find: ['name', 'router_id', 'comment'],
    cols: [['Name', 'name', (r) => dflt(r.name, 'Default')], ['Version', 'version', (r) => dflt(r.version, 2)], ['VRF', 'vrf', (r) => dflt(r.vrf, 'main')],
      ['Router ID', 'router_id', (r) => dflt(r.router_id, 'automatic')]],
    dialog: { id: 'ospf-instance-modal', kicker: 'OSPF Instance >', title: (r) => r.name || 'Default', copy: ['name'],
      saved: 'OSPF instance updated', fail: 'Failed to save OSPF instance', copied: 'Duplicated as new OSPF instance',
      removeAsk: 'Are you sure you want to remove this OSPF instance?', removed: 'OSPF instance deleted',
      fields: [
        { key: 'enabled', label: 'Enabled', kind: 'check', def: true, read: (r) => !r.disabled, write: (v, b) => { b.enabled = v; b.disabled = !v; }, span: 2 },
        commentField,
        { key: 'name', label: 'Name', required: true, def: 'Default', empty: 'Default' },
        { key: 'version', label: 'Version', kind: 'select', def: '2', read: (r) => String(r.version || 2), choices: [['2', '2 (OSPFv2 IPv4)'], ['3', '3 (OSPFv3 IPv6)']],
          write: (v, b) => { b.version = Number(v) || 2; } },
        { key: 'vrf', label: 'VRF', def: 'main', empty: 'main' },
        { key: 'router_id', label: 'Router ID', placeholder: 'Empty: the router uses its lowest IPv4 address', mono: true, def: '', dflt: '' },
        { key: 'routing_table', label: 'Routing Table', def: 'main', empty: 'main' },
        { key: 'redistribute_connected', label: 'connected', kind: 'check', group: 'Redistribute', def: false },
        { key: 'redistribute_static', label: 'static', kind: 'check', def: true, read: (r) => r.redistribute_static !== false },
        { key: 'redistribute_bgp', label: 'bgp', kind: 'check', def: false },
      ] } },
  { tab: 'areas', label: 'Areas', list: 'ospfAreas', path: 'areas', stateRoute: true, icon: 'globe', noun: 'OSPF area', find: ['name', 'area_id', 'comment'],
    cols: [['Name', 'name', (r) => dflt(r.name, 'Default')], ['Instance', 'instance', (r) => dflt(r.instance, 'Default')],
      ['Area ID', 'area_id', (r) => dflt(r.area_id, '0.0.0.0')], ['Type', 'area_type', (r) => dflt(r.area_type, 'default')]],
    dialog: { id: 'ospf-area-modal', kicker: 'OSPF Area >', title: (r) => r.name || 'Default', copy: ['name'],
      saved: 'OSPF area saved', fail: 'Failed to save area', copied: 'Duplicated as new OSPF area',
      removeAsk: 'Are you sure you want to remove this OSPF area?', removed: 'OSPF area deleted',
      fields: [
        enabledField, commentField,
        { key: 'name', label: 'Name', required: true, def: 'Default', empty: 'Default' },
        { key: 'instance', label: 'Instance', kind: 'select', def: 'Default', empty: 'Default',
          choices: () => (state.ospfInstances.length ? state.ospfInstances.map((i) => [i.name, i.name]) : [['Default', 'Default']]) },
        { key: 'area_id', label: 'Area ID', required: true, mono: true, def: '0.0.0.0', empty: '0.0.0.0' },
        { key: 'area_type', label: 'Type', kind: 'select', def: 'default', dflt: 'default', choices: ['default', 'stub', 'nssa'] },
        { key: 'default_cost', label: 'Default Cost', kind: 'number', min: 1, max: 65535, def: 1, dflt: 1, empty: 1 },
        { key: 'no_summaries', label: 'No Summaries', kind: 'check', def: false },
      ] } },
  { tab: 'area-ranges', label: 'Area Ranges', list: 'ospfAreaRanges', path: 'area-ranges', icon: 'layers', noun: 'area range', find: ['prefix', 'area', 'comment'],
    cols: [['Area', 'area', (r) => dflt(r.area, 'Default')], ['Prefix', 'prefix', (r) => r.prefix], ['Cost', 'cost', (r) => dflt(r.cost, 1)],
      ['Advertise', 'advertise', (r) => (r.advertise === false ? 'no' : 'yes')]],
    dialog: { id: 'ospf-area-range-modal', kicker: 'Area Range >', title: (r) => r.prefix,
      saved: 'Area range saved', fail: 'Failed to save area range', removeAsk: 'Delete this area range?', removed: 'Area range removed',
      fields: [
        enabledField, commentField,
        { key: 'area', label: 'Area', kind: 'select', required: true, def: 'Default', choices: areaChoices },
        { key: 'prefix', label: 'Prefix', required: true, mono: true, def: '' },
        // A cost of 0 is kept: only an empty field takes the default.
        { key: 'cost', label: 'Cost', kind: 'number', min: 0, max: 65535, def: 1, dflt: 1, empty: 1 },
        { key: 'advertise', label: 'Advertise', kind: 'check', def: true, read: (r) => r.advertise !== false },
      ] } },
  { tab: 'templates', label: 'Interface Templates', list: 'ospfTemplates', path: 'templates', stateRoute: true, icon: 'interfaces', noun: 'interface template',
    find: ['interfaces', 'interface', 'networks', 'network', 'comment'],
    cols: [['Interfaces', 'interfaces', (r) => r.interfaces || r.interface || 'all'], ['Area', 'area', (r) => dflt(r.area, 'Default')],
      ['Networks', 'networks', (r) => r.networks || r.network || ''], ['Network Type', 'network_type', (r) => dflt(r.network_type, 'broadcast')],
      ['Cost', 'cost', (r) => dflt(r.cost, 1)], ['Priority', 'priority', (r) => dflt(r.priority, 128)], ['Auth', 'auth', (r) => r.auth || r.auth_type || '']],
    dialog: { id: 'ospf-template-modal', kicker: 'Interface Template >', title: (r) => r.interfaces || r.interface || r.networks || r.network || 'Template',
      tabs: ['General', 'Authentication'], copy: [], saved: 'Interface template saved', fail: 'Failed to save interface template',
      copied: 'Duplicated as new template', removeAsk: 'Delete this interface template?', removed: 'Interface template deleted',
      fields: [
        enabledField, commentField,
        { key: 'interfaces', label: 'Interfaces', def: '', also: ['interface'], read: (r) => r.interfaces || r.interface || '',
          help: 'Physical/VLAN/tunnel interfaces or leave empty to match by networks' },
        { key: 'area', label: 'Area', kind: 'select', required: true, def: 'Default', choices: areaChoices },
        { key: 'networks', label: 'Networks', mono: true, def: '', also: ['network'], read: (r) => r.networks || r.network || '', help: 'Subnet CIDR to match interfaces against' },
        { key: 'network_type', label: 'Network Type', kind: 'select', def: 'broadcast', dflt: 'broadcast',
          choices: [['broadcast', 'broadcast'], ['ptp', 'ptp (point-to-point)'], ['nbma', 'nbma'], ['point-to-multipoint', 'point-to-multipoint']] },
        { key: 'cost', label: 'Cost', kind: 'number', min: 1, max: 65535, def: 1, dflt: 1, empty: 1 },
        // A priority of 0 (never the designated router) is kept.
        { key: 'priority', label: 'Priority', kind: 'number', min: 0, max: 255, def: 128, dflt: 128, empty: 128 },
        { key: 'passive', label: 'Do not send/listen for OSPF hello packets', kind: 'check', group: 'Passive', def: false, span: 2 },
        { key: 'hello_interval', label: 'Hello Interval', kind: 'number', min: 1, max: 65535, def: 10, dflt: 10, empty: 10 },
        { key: 'dead_interval', label: 'Dead Interval', kind: 'number', min: 1, max: 65535, def: 40, dflt: 40, empty: 40 },
        { key: 'auth', label: 'Auth', kind: 'select', def: 'none', also: ['auth_type'], read: (r) => r.auth || r.auth_type || 'none', choices: ['none', 'simple', 'md5'], tab: 'Authentication' },
        { key: 'auth_key', label: 'Auth Key', kind: 'password', secret: true, raw: true, def: '', tab: 'Authentication' },
      ] } },
  { tab: 'static-nbrs', label: 'Static Neighbors', list: 'ospfStaticNbrs', path: 'static-neighbors', icon: 'antenna', noun: 'static neighbor',
    find: ['address', 'area', 'comment'],
    cols: [['Address', 'address', (r) => r.address], ['Area', 'area', (r) => dflt(r.area, 'Default')],
      ['Poll Interval', 'poll_interval', (r) => dflt(r.poll_interval, 120) + 's'], ['Cost', 'cost', (r) => dflt(r.cost, 1)]],
    dialog: { id: 'ospf-static-nbr-modal', kicker: 'Static Neighbor >', title: (r) => r.address,
      saved: 'Static neighbor saved', fail: 'Failed to save static neighbor', removeAsk: 'Delete this static neighbor?', removed: 'Static neighbor removed',
      fields: [
        enabledField, commentField,
        { key: 'address', label: 'Address', required: true, mono: true, def: '' },
        { key: 'area', label: 'Area', kind: 'select', def: 'Default', choices: areaChoices },
        { key: 'poll_interval', label: 'Poll Interval', kind: 'number', min: 1, max: 65535, def: 120, dflt: 120, empty: 120 },
        { key: 'cost', label: 'Cost', kind: 'number', min: 1, max: 65535, def: 1, dflt: 1, empty: 1 },
      ] } },
];

// The live tabs: read-only lists with a Find box.
const OSPF_LIVE = [
  { tab: 'interfaces', label: 'Interfaces', list: 'ospfLiveInterfaces', caption: 'Dynamic live kernel interfaces registered in OSPF daemon',
    find: ['interface', 'address', 'state'],
    cols: [['Flags', 'flags', (r) => r.flags || 'D'], ['Interface', 'interface', (r) => r.interface], ['Address', 'address', (r) => r.address],
      ['Area', 'area', (r) => dflt(r.area, 'Default')], ['Instance ID', 'instance_id', (r) => dflt(r.instance_id, 0)],
      ['State', 'state', (r) => lc(r.state) || 'waiting'], ['Cost', 'cost', (r) => dflt(r.cost, 1)], ['Priority', 'priority', (r) => dflt(r.priority, 128)]] },
  { tab: 'neighbors', label: 'Neighbors', list: 'ospfNeighbors', caption: 'Discovered OSPF neighbor adjacencies', find: ['address', 'state', 'instance'],
    cols: [['Flags', 'flags', (r) => r.flags || 'D'], ['Comment', 'comment', (r) => r.comment || ''], ['Instance', 'instance', (r) => dflt(r.instance, 'Default')],
      ['Area', 'area', (r) => dflt(r.area, 'Default')], ['Address', 'address', (r) => r.address], ['State', 'state', (r) => dflt(r.state, 'Full')],
      ['State Changes', 'state_changes', (r) => dflt(r.state_changes, 6)]] },
  { tab: 'lsa', label: 'LSA', list: 'ospfLSA', caption: 'BIRD Link-State Database (LSADB) advertisements', find: ['type', 'originator', 'id'],
    cols: [['Flags', 'flags', (r) => r.flags || 'D'], ['Instance', 'instance', (r) => dflt(r.instance, 'Default')], ['Area', 'area', (r) => dflt(r.area, 'Default')],
      ['Type', 'type', (r) => dflt(r.type, 'router')], ['Originator', 'originator', (r) => r.originator], ['ID', 'id', (r) => r.id], ['Link', 'link', (r) => r.link],
      ['Link In...', 'link_index', (r) => dflt(r.link_index, 0)], ['Sequence', 'sequence', (r) => r.sequence], ['Age', 'age', (r) => dflt(r.age, 0)]] },
];

const OSPF_TAB_ORDER = ['instances', 'areas', 'area-ranges', 'templates', 'interfaces', 'static-nbrs', 'neighbors', 'lsa'];
const ospfKind = (tab) => OSPF_KINDS.find((k) => k.tab === tab) || null;
const ospfLive = (tab) => OSPF_LIVE.find((k) => k.tab === tab) || null;
const ospfAny = (tab) => ospfKind(tab) || ospfLive(tab);

function ospfColumns(kind) {
  const stored = !!kind.dialog;
  return [
    ...(stored ? [{ head: '#', cell: (r, i) => i }, { head: 'Flags', cell: (r) => (r.disabled
      ? h('span', { class: 'font-bold text-rose-400', title: 'Disabled', text: 'X' }) : icon(kind.icon, 'h-3.5 w-3.5 text-sky-300')) },
    { head: 'Comment', cls: 'text-slate-400', cell: (r) => r.comment || '' }] : []),
    ...kind.cols.map(([head, , cell]) => ({ head, cls: 'font-mono text-xs', cell })),
  ];
}

function buildOspfScreen() {
  const panes = OSPF_TAB_ORDER.map((tab) => {
    const kind = ospfAny(tab);
    const stored = !!kind.dialog;
    const find = h('input', { id: 'ospf-find-' + tab, class: 'q-input w-48', type: 'search', placeholder: 'Find...' });
    find.addEventListener('input', () => { state.ospfSearch[tab] = find.value.trim().toLowerCase(); renderOspfTab(tab); });
    const tb = (text, act, cls) => h('button', { id: 'ospf-' + act + '-' + tab, type: 'button', class: 'q-btn q-btn-xs ' + (cls || ''), text, dataset: { act: 'ospf-' + act, tab } });
    return h('div', { id: 'ospf-panel-' + tab, class: 'hidden space-y-2' },
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        stored ? [tb('+ New', 'new', 'q-btn-primary'), tb('Enable', 'enable'), tb('Disable', 'disable'), tb('Remove', 'remove', 'q-btn-danger'), tb('Comment', 'comment')]
          : h('span', { class: 'text-xs text-slate-400', text: kind.caption }),
        h('span', { class: 'flex-1' }), find),
      tableOf('ospf-tbody-' + tab, ospfColumns(kind)),
      h('div', { class: 'flex justify-between text-[11px] text-slate-500' },
        h('span', { id: 'ospf-count-' + tab, text: '0 items' }), h('span', { class: 'text-emerald-400', text: 'Live' })));
  });
  screenSection('ospf', routingSwitcher(),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2 border-b border-slate-800 pb-2' },
        h('span', { class: 'mr-2 font-bold text-slate-100', text: 'OSPF' }),
        ...OSPF_TAB_ORDER.map((tab) => h('button', { id: 'ospf-subtab-' + tab, type: 'button', class: 'q-subtab', text: ospfAny(tab).label, dataset: { act: 'ospf-tab', tab } })),
        h('span', { class: 'flex-1' }), button('', () => loadOspfAll(), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
      ...panes));
  for (const kind of OSPF_KINDS) ospfDialog(kind);
}

function loadOspfAll() { return loadDynamicRouting(true); }

ACTIONS['ospf-tab'] = (d) => switchOspfTab(d.tab);

function switchOspfTab(tab) {
  state.activeOspfTab = OSPF_TAB_ORDER.includes(tab) ? tab : 'instances';
  showSubTab('ospf', OSPF_TAB_ORDER, state.activeOspfTab);
  setTimeout(initTableSorting, 50);
}

function ospfShown(kind) {
  const q = state.ospfSearch[kind.tab] || '';
  const list = asList(state[kind.list]);
  return q ? list.filter((r) => kind.find.some((k) => lc(r[k]).includes(q))) : list;
}

function renderOspfTab(tab) {
  const kind = ospfAny(tab);
  const list = ospfShown(kind);
  const cols = ospfColumns(kind);
  const sel = state.selectedOspfRow[tab];
  setText('ospf-count-' + tab, list.length + (list.length === 1 ? ' item' : ' items'));
  drawRows('ospf-tbody-' + tab, list, {
    cols: cols.length, empty: 'No entries.', key: (r, i) => (kind.dialog ? r.id : JSON.stringify(r) + i), sig: (r, i) => [r, i, sel === r.id],
    row: (r, i) => h('tr', { class: (r.disabled ? 'q-dim ' : '') + (kind.dialog && sel === r.id ? 'q-selected' : ''),
      dataset: kind.dialog ? { act: 'ospf-select', tab, id: r.id } : undefined }, ...rowCells(cols, r, i)),
  });
  if (kind.dialog) {
    const has = !!sel;
    for (const a of ['enable', 'disable', 'remove', 'comment']) $('ospf-' + a + '-' + tab).disabled = !has;
  }
}

function renderOspfAll() { for (const tab of OSPF_TAB_ORDER) renderOspfTab(tab); }

// A click selects a row (again: clears it); a double click opens it.
ACTIONS['ospf-select'] = (d, el, e) => {
  if (e.detail >= 2) { openOspfRecord(d.tab, d.id); return; }
  state.selectedOspfRow[d.tab] = state.selectedOspfRow[d.tab] === d.id ? null : d.id;
  renderOspfTab(d.tab);
};

function selectOspfRow(tab, id) { state.selectedOspfRow[tab] = id; renderOspfTab(tab); }

function sortOspfTable(tab, col) {
  const th = document.querySelectorAll('#ospf-panel-' + tab + ' thead th')[col];
  if (th) th.click();
}

const ospfPath = (kind, id) => '/routing/ospf/' + kind.path + (id ? '/' + enc(id) : '');
const reloadDyn = () => loadDynamicRouting(false);
const selectedRecord = (kind) => asList(state[kind.list]).find((r) => r.id === state.selectedOspfRow[kind.tab]) || null;

ACTIONS['ospf-new'] = (d) => openOspfRecord(d.tab, null);
ACTIONS['ospf-enable'] = (d) => setOspfDisabled(ospfKind(d.tab), false);
ACTIONS['ospf-disable'] = (d) => setOspfDisabled(ospfKind(d.tab), true);
ACTIONS['ospf-remove'] = (d) => removeSelectedOspf(ospfKind(d.tab));
ACTIONS['ospf-comment'] = (d) => promptCommentOspf(ospfKind(d.tab));

// Enable or disable the selected record: through its state route, or by
// sending the loaded record whole for the kinds that have none.
async function setOspfDisabled(kind, disabled) {
  const id = state.selectedOspfRow[kind.tab];
  if (!id) return;
  if (kind.stateRoute) {
    await rowChange('POST', ospfPath(kind, id) + '/state', { disabled }, { fail: 'Failed to change the ' + kind.noun, reload: reloadDyn });
    return;
  }
  const rec = selectedRecord(kind);
  if (!rec) return;
  await rowChange('POST', ospfPath(kind), { ...rec, disabled }, { fail: 'Failed to change the ' + kind.noun, reload: reloadDyn });
}

async function removeSelectedOspf(kind) {
  const id = state.selectedOspfRow[kind.tab];
  if (!id) return;
  if (await rowChange('DELETE', ospfPath(kind, id), undefined, { confirm: 'Delete selected ' + kind.noun + '?', fail: 'Failed to delete the ' + kind.noun, reload: reloadDyn })) {
    state.selectedOspfRow[kind.tab] = null;
  }
}

async function promptCommentOspf(kind) {
  const rec = selectedRecord(kind);
  if (!rec) return;
  const text = prompt('Enter comment for ' + kind.noun.replace('OSPF ', 'OSPF ') + ':', rec.comment || '');
  if (text === null) return;
  await rowChange('POST', ospfPath(kind), { ...rec, comment: text }, { fail: 'Failed to save the comment', reload: reloadDyn });
}

// Dialogs ----------------------------------------------------------------------

function ospfDialog(kind) {
  const d = kind.dialog;
  const side = [];
  if (d.copy) side.push({ name: 'copy', text: 'Copy', icon: 'copy', act: 'ospf-dlg-copy' });
  side.push({ name: 'remove', text: 'Remove', icon: 'trash', act: 'ospf-dlg-remove', danger: true });
  formDialog({
    id: d.id, kicker: d.kicker, title: 'New...', tabs: d.tabs, apply: true, keep: true, side,
    fields: [{ key: 'id', kind: 'hidden', def: '' }, ...d.fields],
    onOpen: (dlg, rec) => { show(dlg.id + '-side-remove', !!rec); },
    onSave: async (b) => (await saveRecord('POST', ospfPath(kind), b, 'Saved', d.saved, d.fail, reloadDyn)) !== null,
  }).kind = kind;
}

ACTIONS['ospf-dlg-copy'] = (d) => copyOspfRecord(DIALOGS[d.dlg]);
ACTIONS['ospf-dlg-remove'] = (d) => deleteCurrentOspf(DIALOGS[d.dlg]);

function openOspfRecord(tab, id) {
  const kind = ospfKind(tab);
  if (!kind) return;
  const rec = id ? asList(state[kind.list]).find((r) => r.id === id) || null : null;
  DIALOGS[kind.dialog.id].open(rec, { title: rec ? kind.dialog.title(rec) || 'New...' : 'New...' });
}

// The open record as a new draft: the next Apply or OK creates it.
function copyOspfRecord(dlg) {
  const kind = dlg.kind;
  dlg.record = dlg.record ? { ...dlg.record, id: '' } : null;
  dlg.input('id').value = '';
  for (const k of kind.dialog.copy) dlg.input(k).value = (dlg.input(k).value || '') + '-copy';
  dlg.setTitle('New...');
  show(dlg.id + '-side-remove', false);
  showToast('Copied', kind.dialog.copied, 'info');
}

// Removes the open record; the dialog closes and says "Removed" only when
// the daemon confirmed the deletion.
async function deleteCurrentOspf(dlg) {
  const kind = dlg.kind;
  const id = dlg.input('id').value;
  if (!id) return;
  const ok = await rowChange('DELETE', ospfPath(kind, id), undefined, {
    confirm: kind.dialog.removeAsk, fail: 'Failed to delete the ' + kind.noun, ok: ['Removed', kind.dialog.removed, 'success'], reload: reloadDyn,
  });
  if (ok) dlg.close();
}
