// Quenzo web interface: the routing-filter screen, one window with four
// tabs (filter rules grouped in chains, select rules, BGP community lists,
// AS lists) over a shared toolbar. The four kinds are rows of one table
// (RF_KINDS). Data comes from the dynamic-routing loader of bgp.js; this tab
// is not refreshed by the poll.
// load-after: bgp.js
'use strict';

Object.assign(state, { activeRoutingFilterTab: 'rules', selectedFilterRow: {}, filterChainSelected: 'all', rfSearchQuery: '' });

addScreen({ tab: 'routing-filters', group: 'Routing', order: 40, label: 'Routing Filters', icon: 'filter',
  polls: ['/routing/dynamic/summary'],
  badge: { id: 'badge-filters-count', count: () => (state.dynSummary ? state.dynSummary.routing_filter_count || 0 : state.routingFilters.length) },
  title: 'Routing Policy Filters', subtitle: 'Route filter chains, prefix matching, BGP community maps & policy-based path control',
  build: buildFiltersScreen, loader: () => { switchRoutingFilterTab(state.activeRoutingFilterTab); return loadDynamicRouting(false); } });

DYN_DRAWERS.push(() => renderRoutingFilters());

// The text form of a rule stored with structured keys.
function ruleTextOf(r) {
  if (String(r.rule || '').trim()) return r.rule;
  const cond = [];
  if (r.prefix) cond.push('dst in ' + r.prefix);
  if (r.match_protocol && r.match_protocol !== 'any') cond.push('protocol ' + r.match_protocol);
  return 'if (' + (cond.length ? cond.join(' && ') : 'true') + ') { ' + (r.action || 'accept') + '; }';
}

const flagsOf = (r, withComment) => h('span', { class: 'font-mono font-bold' },
  r.disabled ? h('span', { class: 'text-rose-400', title: 'Disabled', text: 'X' }) : h('span', { class: 'text-cyan-300', title: 'Active', text: 'A' }),
  withComment && r.comment ? h('span', { class: 'text-amber-300', title: 'Comment', text: 'C' }) : null);

// One row per kind.
//   list, path       state list and route under /api/routing/filters
//   chain            filtered by the Chain picker
//   search           keys the Find box searches
//   cols             columns between Flags and Actions
//   words            toasts and questions: [enabled, disabled, removed, ask, state fail, delete fail]
const RF_KINDS = [
  { tab: 'rules', label: 'Rules', list: 'routingFilters', path: '', chain: true, search: ['chain', 'rule', 'prefix', 'comment'], order: true,
    empty: 'No filter rules configured. Click "+ New" to add a routing filter rule.',
    cols: [{ head: '#', cls: 'font-mono', cell: (r) => (r.rule_order === undefined || r.rule_order === null ? 10 : r.rule_order) },
      { head: 'Chain', cell: (r) => chip(r.chain, 'text-sky-300') }, { head: 'Rule Syntax', cls: 'font-mono text-xs break-all', cell: ruleTextOf }],
    words: ['Rule enabled', 'Rule disabled', 'Routing filter rule removed', 'Are you sure you want to delete this routing filter rule?', 'Failed to toggle rule state', 'Failed to delete rule'] },
  { tab: 'select-rules', label: 'Select Rules', list: 'routingSelectRules', path: '/select-rules', chain: true, search: ['chain', 'rule', 'comment'],
    empty: 'No select rules configured. Click "+ New" to add a route selection rule.',
    cols: [{ head: '#', cls: 'font-mono', cell: (r) => (r.rule_order === undefined || r.rule_order === null ? 10 : r.rule_order) },
      { head: 'Chain', cell: (r) => chip(r.chain, 'text-sky-300') }, { head: 'Rule Syntax', cls: 'font-mono text-xs break-all', cell: (r) => r.rule }],
    words: ['Select rule enabled', 'Select rule disabled', 'Select rule removed', 'Are you sure you want to delete this select rule?', 'Failed to update select rule state', 'Failed to delete select rule'] },
  { tab: 'community-lists', label: 'Community Lists', list: 'routingCommunityLists', path: '/community-lists', search: ['name', 'comment', 'communities'],
    empty: 'No BGP community lists configured. Click "+ New" to add a named community set.',
    cols: [{ head: 'List Name', cls: 'font-semibold', cell: (r) => r.name },
      { head: 'Communities', cell: (r) => (asList(r.communities).length ? asList(r.communities).map((c) => chip(c, 'text-purple-300')) : '-') },
      { head: 'RegExp', cls: 'font-mono text-xs', cell: (r) => orDash(r.regexp) }],
    words: ['Community list enabled', 'Community list disabled', 'Community list removed', 'Are you sure you want to delete this community list?', 'Failed to update community list state', 'Failed to delete community list'] },
  { tab: 'as-lists', label: 'AS Lists', list: 'routingASLists', path: '/as-lists', search: ['name', 'range', 'comment'],
    empty: 'No AS number lists configured. Click "+ New" to define reusable AS ranges.',
    cols: [{ head: 'List Name', cls: 'font-semibold', cell: (r) => r.name }, { head: 'Range / ASNs', cls: 'font-mono text-xs', cell: (r) => r.range }],
    words: ['AS list enabled', 'AS list disabled', 'AS list removed', 'Are you sure you want to delete this AS list?', 'Failed to update AS list state', 'Failed to delete AS list'] },
];

const rfKind = (tab) => RF_KINDS.find((k) => k.tab === tab) || RF_KINDS[0];
const rfPath = (kind, id) => '/routing/filters' + kind.path + (id ? '/' + enc(id) : '');

function rfColumns(kind) {
  return [{ head: 'Flags', cell: (r) => flagsOf(r, kind.tab === 'rules') }, ...kind.cols, { head: 'Comment', cell: (r) => commentCell(r.comment) },
    { head: 'Actions', cell: (r) => [
      ...(kind.order ? [iconButton('up', 'Move Up', { dataset: { act: 'rf-move', id: r.id, by: '-1' } }), iconButton('down', 'Move Down', { dataset: { act: 'rf-move', id: r.id, by: '1' } })] : []),
      stateButton(r.disabled, 'rf-state', { tab: kind.tab, id: r.id }), rowButton('Edit', 'rf-edit', { tab: kind.tab, id: r.id }),
      iconButton('x', 'Delete', { class: 'q-btn q-btn-xs q-btn-danger', dataset: { act: 'rf-delete', tab: kind.tab, id: r.id } })] }];
}

function buildFiltersScreen() {
  const chainSel = h('select', { id: 'rf-chain-picker', class: 'q-select w-auto' });
  chainSel.addEventListener('change', () => filterRoutingFiltersByChain(chainSel.value));
  const find = h('input', { id: 'rf-search', class: 'q-input w-48', type: 'search', placeholder: 'Find...' });
  find.addEventListener('input', () => searchRoutingFilters(find.value));
  screenSection('routing-filters', routingSwitcher(),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2 border-b border-slate-800 pb-2' },
        h('span', { class: 'mr-2 font-bold text-slate-100', text: 'Routing Filters' }),
        ...RF_KINDS.map((k) => h('button', { id: 'rf-subtab-' + k.tab, type: 'button', class: 'q-subtab', text: k.label, dataset: { act: 'rf-tab', tab: k.tab } })),
        h('span', { class: 'flex-1' }), h('span', { class: 'q-tag bg-slate-800 text-emerald-300', text: 'BIRD 2 Engine' }),
        button('', () => loadDynamicRouting(true), { icon: 'refresh', label: 'Reload', title: 'Reload' })),
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        button('+ New', () => openRoutingFilterNewModal(), { cls: 'q-btn-primary', id: 'rf-new-btn' }),
        button('Enable', () => toggleSelectedRoutingFilter(false), { id: 'rf-enable-btn' }),
        button('Disable', () => toggleSelectedRoutingFilter(true), { id: 'rf-disable-btn' }),
        button('Remove', () => removeSelectedRoutingFilter(), { id: 'rf-remove-btn', cls: 'q-btn-danger' }),
        h('label', { id: 'rf-chain-box', class: 'flex items-center gap-1 text-xs text-slate-400' }, 'Chain:', chainSel),
        h('span', { class: 'flex-1' }), find),
      ...RF_KINDS.map((k) => h('div', { id: 'rf-panel-' + k.tab, class: 'hidden' }, tableOf('rf-tbody-' + k.tab, rfColumns(k)))),
      h('div', { class: 'flex justify-between text-[11px] text-slate-500' }, h('span', { id: 'rf-footer-count', text: '0 items' }),
        h('span', null, h('span', { class: 'text-emerald-400', text: 'Live ' }), 'BIRD 2 Dynamic Routing Policy Engine'))),
    h('datalist', { id: 'rf-chain-suggestions' }));
  rfDialogs();
}

ACTIONS['rf-tab'] = (d) => switchRoutingFilterTab(d.tab);
ACTIONS['rf-state'] = (d) => toggleRoutingFilterKind(rfKind(d.tab), d.id, d.to === '1');
ACTIONS['rf-edit'] = (d) => openRoutingFilterEdit(rfKind(d.tab), d.id);
ACTIONS['rf-delete'] = (d) => deleteRoutingFilterKind(rfKind(d.tab), d.id);
ACTIONS['rf-move'] = (d) => moveRoutingFilterOrder(d.id, Number(d.by));
ACTIONS['rf-select'] = (d, el, e) => {
  if (e.target instanceof Element && e.target.closest('td.q-act')) return;
  selectFilterRow(d.tab, d.id);
};

function switchRoutingFilterTab(tab) {
  state.activeRoutingFilterTab = rfKind(tab).tab;
  showSubTab('rf', RF_KINDS.map((k) => k.tab), state.activeRoutingFilterTab);
  show('rf-chain-box', !!rfKind(tab).chain);
  renderRoutingFilters();
  setTimeout(initTableSorting, 50);
}

function selectFilterRow(tab, id) {
  state.selectedFilterRow[tab] = state.selectedFilterRow[tab] === id ? null : id;
  renderRoutingFilterTab(rfKind(tab));
}

function filterRoutingFiltersByChain(chain) { state.filterChainSelected = chain || 'all'; renderRoutingFilters(); }
function searchRoutingFilters(text) { state.rfSearchQuery = String(text || '').trim().toLowerCase(); renderRoutingFilters(); }
function sortFilterTable(tab, col) { const th = document.querySelectorAll('#rf-panel-' + tab + ' thead th')[col]; if (th) th.click(); }

function rfShown(kind) {
  let list = asList(state[kind.list]);
  if (kind.order) {
    // Chains together, in rule order, until a heading is clicked.
    list = [...list].sort((a, b) => String(a.chain || '').localeCompare(String(b.chain || '')) || (Number(a.rule_order) || 0) - (Number(b.rule_order) || 0));
  }
  const chain = state.filterChainSelected;
  const q = state.rfSearchQuery;
  return list.filter((r) => (!kind.chain || chain === 'all' || r.chain === chain) &&
    (!q || kind.search.some((k) => lc(Array.isArray(r[k]) ? r[k].join(' ') : r[k]).includes(q))));
}

function renderRoutingFilterTab(kind) {
  const list = rfShown(kind);
  const cols = rfColumns(kind);
  const sel = state.selectedFilterRow[kind.tab];
  if (kind.tab === state.activeRoutingFilterTab) setText('rf-footer-count', list.length + ' item' + (list.length === 1 ? '' : 's'));
  drawRows('rf-tbody-' + kind.tab, list, {
    cols: cols.length, empty: kind.empty, key: (r) => r.id, sig: (r) => [r, sel === r.id],
    row: (r) => h('tr', { class: (r.disabled ? 'q-dim ' : '') + (sel === r.id ? 'q-selected' : ''), dataset: { act: 'rf-select', tab: kind.tab, id: r.id } },
      ...rowCells(cols, r)),
  });
}

function renderRoutingFilters() {
  const rules = state.routingFilters;
  setText('badge-filters-count', rules.length);
  const chains = [...new Set(rules.map((r) => r.chain).filter(Boolean))].sort();
  const picker = $('rf-chain-picker');
  const keep = state.filterChainSelected;
  picker.replaceChildren(h('option', { value: 'all', text: 'All Chains (' + rules.length + ')' }),
    ...chains.map((c) => h('option', { value: c, text: c + ' (' + rules.filter((r) => r.chain === c).length + ')' })));
  selectKeeping(picker, keep);
  $('rf-chain-suggestions').replaceChildren(...chains.map((c) => h('option', { value: c })));
  for (const kind of RF_KINDS) renderRoutingFilterTab(kind);
}

function renderRoutingFilterRules() { renderRoutingFilterTab(RF_KINDS[0]); }
function renderRoutingFilterSelectRules() { renderRoutingFilterTab(RF_KINDS[1]); }
function renderRoutingFilterCommunityLists() { renderRoutingFilterTab(RF_KINDS[2]); }
function renderRoutingFilterASLists() { renderRoutingFilterTab(RF_KINDS[3]); }

function toggleRoutingFilterKind(kind, id, disabled) {
  return rowChange('POST', rfPath(kind, id) + '/state', { disabled }, {
    fail: kind.words[4], ok: ['Status Updated', disabled ? kind.words[1] : kind.words[0]], reload: () => loadDynamicRouting(false),
  });
}

function deleteRoutingFilterKind(kind, id) {
  return rowChange('DELETE', rfPath(kind, id), undefined, {
    confirm: kind.words[3], fail: kind.words[5], ok: ['Deleted', kind.words[2]], reload: () => loadDynamicRouting(false),
  });
}

function selectedOrWarn() {
  const tab = state.activeRoutingFilterTab;
  const id = state.selectedFilterRow[tab];
  if (!id) { showToast('Select Row', 'Please click on a row to select it first', 'info'); return null; }
  return [rfKind(tab), id];
}

function toggleSelectedRoutingFilter(disabled) {
  const sel = selectedOrWarn();
  if (sel) toggleRoutingFilterKind(sel[0], sel[1], disabled);
}

function removeSelectedRoutingFilter() {
  const sel = selectedOrWarn();
  if (sel) deleteRoutingFilterKind(sel[0], sel[1]);
}

// Swaps the rule's order with its neighbour in the loaded list and sends
// both records whole, the moved one first. A refusal says so.
async function moveRoutingFilterOrder(id, by) {
  const list = state.routingFilters;
  const i = list.findIndex((r) => r.id === id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= list.length) return;
  const a = { ...list[i] };
  const b = { ...list[j] };
  const ao = a.rule_order || 10;
  const bo = b.rule_order || 20;
  a.rule_order = bo;
  b.rule_order = ao;
  for (const rec of [a, b]) {
    const r = await act('POST', '/routing/filters', rec, 'Error', 'Failed to move rule');
    if (!r || !r.ok) break;
  }
  await loadDynamicRouting(false);
}

// Dialogs ----------------------------------------------------------------------

const RULE_SNIPPETS = [
  ['0.0.0.0/0', 'if (dst in 0.0.0.0/0) { accept; }'],
  ['Drop RFC1918', 'if (dst in 10.0.0.0/8 || dst in 172.16.0.0/12 || dst in 192.168.0.0/16) { reject; }'],
  ['Len ≤ /24', 'if (dst-len > 24) { reject; }'],
  ['Loc-Pref 150', 'if (dst in 10.0.0.0/8) { set bgp-local-pref 150; accept; }'],
  ['AS-Prepend 2x', 'set bgp-path-prepend 2; accept;'],
  ['Add Comm', 'set bgp-communities.add 65000:100; accept;'],
  ['Match Comm', 'if (bgp-communities includes 65000:100) { accept; }'],
  ['Reject', 'reject;'],
];

const chainOfPicker = (dflt) => () => (state.filterChainSelected !== 'all' ? state.filterChainSelected : dflt);

function wizardField(id, label, input) { input.id = id; return h('div', null, h('label', { class: 'q-label', htmlFor: id, text: label }), input); }

function ruleWizard() {
  const sel = (opts) => h('select', { class: 'q-select' }, ...opts.map((o) => h('option', { value: o, text: o })));
  return h('details', { class: 'mt-3 rounded-lg border border-slate-800 p-3' },
    h('summary', { class: 'cursor-pointer text-sm font-semibold text-slate-300', text: 'Visual Rule Wizard (Form Assistant)' }),
    h('div', { class: 'mt-3 grid gap-3 md:grid-cols-4' },
      wizardField('rf-wiz-prefix', 'Prefix (CIDR)', h('input', { class: 'q-input font-mono' })),
      wizardField('rf-wiz-len', 'Prefix Length (Range)', h('input', { class: 'q-input font-mono', placeholder: '24-32' })),
      wizardField('rf-wiz-proto', 'Protocol', sel(['any', 'bgp', 'ospf', 'connected', 'static'])),
      wizardField('rf-wiz-aspath', 'AS-Path', h('input', { class: 'q-input font-mono' })),
      wizardField('rf-wiz-comm', 'Community', h('input', { class: 'q-input font-mono' })),
      wizardField('rf-wiz-action', 'Action', sel(['accept', 'reject'])),
      wizardField('rf-wiz-lp', 'Set Local-Pref', h('input', { class: 'q-input', type: 'number' })),
      wizardField('rf-wiz-prep', 'Set Prepend', h('input', { class: 'q-input', type: 'number' }))),
    h('button', { type: 'button', class: 'q-btn q-btn-xs mt-3', text: 'Generate Script Expression ↑', dataset: { act: 'rf-wizard' } }));
}

ACTIONS['rf-snippet'] = (d) => insertRuleSnippet(d.text);
ACTIONS['rf-wizard'] = () => generateScriptFromWizard();

function insertRuleSnippet(text) {
  const el = DIALOGS['modal-routing-filter'].input('rule');
  const cur = el.value.trim();
  el.value = cur ? cur + '\n' + text : text;
}

// Rule text from the wizard's fields.
function generateScriptFromWizard() {
  const v = (id) => $(id).value.trim();
  const pfx = v('rf-wiz-prefix');
  const len = v('rf-wiz-len');
  const proto = v('rf-wiz-proto');
  const cond = [];
  if (pfx && len.includes('-')) {
    const parts = len.split('-');
    cond.push('dst in ' + pfx + '{' + parts[0].trim() + ',' + parts[1].trim() + '}');
  } else if (pfx && len) {
    cond.push('dst in ' + pfx + ' && dst-len >= ' + len);
  } else if (pfx) {
    cond.push('dst in ' + pfx);
  }
  if (proto && proto !== 'any') cond.push('protocol ' + proto);
  if (v('rf-wiz-aspath')) cond.push('bgp-as-path "' + v('rf-wiz-aspath') + '"');
  if (v('rf-wiz-comm')) cond.push('bgp-communities includes ' + v('rf-wiz-comm'));
  const actions = [];
  const lp = parseInt(v('rf-wiz-lp'), 10);
  const prep = parseInt(v('rf-wiz-prep'), 10);
  if (lp > 0) actions.push('set bgp-local-pref ' + lp + ';');
  if (prep > 0) actions.push('set bgp-path-prepend ' + prep + ';');
  actions.push(v('rf-wiz-action') + ';');
  DIALOGS['modal-routing-filter'].input('rule').value = cond.length
    ? 'if (' + cond.join(' && ') + ') {\n    ' + actions.join(' ') + '\n}' : actions.join(' ');
}

// The structured keys a rule may hold: a rule saved from the dialog is sent
// with its text form and without them.
const RULE_STRUCTURED = ['prefix', 'prefix_len', 'match_protocol', 'match_as_path', 'match_community', 'set_local_pref', 'set_metric',
  'set_as_prepend', 'set_community', 'set_next_hop', 'set_distance', 'action'];

function rfDialogs() {
  const base = [{ key: 'id', kind: 'hidden', def: '' }];
  const tail = [{ key: 'comment', label: 'Comment', def: '', span: 2 }, { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false }];
  const reload = () => loadDynamicRouting(false);
  formDialog({
    id: 'modal-routing-filter', title: 'Add Routing Filter Rule', size: 'max-w-3xl', apply: true,
    intro: () => h('p', { class: 'mb-3 text-xs text-slate-400', text: 'Procedural filter syntax: if (...) { ... } else { ... }' }),
    fields: [...base,
      { key: 'chain', label: 'Chain', required: true, list: 'rf-chain-suggestions', def: chainOfPicker('bgp-in') },
      { key: 'rule_order', label: 'Rule Order', kind: 'number', min: 1, max: 65535, required: true, def: () => (state.routingFilters.length + 1) * 10, dflt: 10, empty: 10, zero: true },
      { key: 'rule', label: 'Filter Rule Script', kind: 'textarea', required: true, def: 'if (dst in 10.0.0.0/8) { set bgp-local-pref 150; accept; }',
        read: ruleTextOf, help: 'Terminates with accept; or reject;', span: 2 },
      ...tail],
    extra: () => h('div', null,
      h('div', { class: 'mt-3 flex flex-wrap items-center gap-1 text-xs text-slate-400' }, 'Quick Templates:',
        ...RULE_SNIPPETS.map(([label, text]) => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: label, dataset: { act: 'rf-snippet', text } }))),
      ruleWizard()),
    onSave: submitRoutingFilter,
  });
  formDialog({
    id: 'modal-rf-select-rule', title: 'Add Routing Select Rule', size: 'max-w-2xl',
    intro: () => h('p', { class: 'mb-3 text-xs text-slate-400', text: 'Controls route preference and candidate selection' }),
    fields: [...base,
      { key: 'chain', label: 'Chain', required: true, list: 'rf-chain-suggestions', def: chainOfPicker('bgp-out') },
      { key: 'rule_order', label: 'Order', kind: 'number', min: 1, max: 65535, required: true, def: () => (state.routingSelectRules.length + 1) * 10, dflt: 10, empty: 10, zero: true },
      { key: 'rule', label: 'Selection Rule Script', kind: 'textarea', required: true, def: 'if (protocol bgp && dst in 10.0.0.0/8) { accept; }', span: 2 },
      ...tail],
    onSave: async (b) => (await saveRecord('POST', '/routing/filters/select-rules', b, 'Success', 'Select rule saved', 'Failed to save select rule', reload)) !== null,
  });
  formDialog({
    id: 'modal-rf-community-list', title: 'Add BGP Community List', size: 'max-w-2xl',
    intro: () => h('p', { class: 'mb-3 text-xs text-slate-400', text: 'Named community sets for matching in filter rules' }),
    fields: [...base,
      { key: 'name', label: 'List Name', required: true, def: '' },
      { key: 'communities', label: 'Communities (comma-separated)', kind: 'list', required: true, mono: true, def: '',
        help: 'Format: AS:value (e.g. 65000:100) or well-known keywords (no-export, blackhole)', span: 2 },
      { key: 'regexp', label: 'RegExp (Optional)', mono: true, def: '' },
      ...tail],
    onSave: async (b) => (await saveRecord('POST', '/routing/filters/community-lists', b, 'Success', 'Community list saved', 'Failed to save community list', reload)) !== null,
  });
  formDialog({
    id: 'modal-rf-as-list', title: 'Add AS Number List', size: 'max-w-2xl',
    intro: () => h('p', { class: 'mb-3 text-xs text-slate-400', text: 'Named AS numbers or numeric ranges for AS-Path matching' }),
    fields: [...base,
      { key: 'name', label: 'List Name', required: true, def: '' },
      { key: 'range', label: 'Range / AS Numbers', required: true, mono: true, def: '', help: 'Specify numeric range (e.g. 65000-65010) or comma-separated ASNs', span: 2 },
      ...tail],
    onSave: async (b) => (await saveRecord('POST', '/routing/filters/as-lists', b, 'Success', 'AS number list saved', 'Failed to save AS list', reload)) !== null,
  });
}

const RF_DIALOG = { rules: ['modal-routing-filter', 'Routing Filter Rule'], 'select-rules': ['modal-rf-select-rule', 'Routing Select Rule'],
  'community-lists': ['modal-rf-community-list', 'BGP Community List'], 'as-lists': ['modal-rf-as-list', 'AS Number List'] };

function openRoutingFilterNewModal() {
  const [id, noun] = RF_DIALOG[state.activeRoutingFilterTab];
  DIALOGS[id].open(null, { title: 'Add ' + noun });
}

function openRoutingFilterEdit(kind, id) {
  const rec = asList(state[kind.list]).find((r) => r.id === id);
  if (!rec) return;
  const [dlg, noun] = RF_DIALOG[kind.tab];
  DIALOGS[dlg].open(rec, { title: 'Edit ' + noun });
}

function openAddRoutingFilterModal() { DIALOGS['modal-routing-filter'].open(null, { title: 'Add Routing Filter Rule' }); }
function openEditRoutingFilterModal(id) { openRoutingFilterEdit(RF_KINDS[0], id); }
function closeRoutingFilterModal() { DIALOGS['modal-routing-filter'].close(); }

async function submitRoutingFilter(b, dlg, how) {
  for (const k of RULE_STRUCTURED) delete b[k];
  let data = null;
  const r = await act('POST', '/routing/filters', b, 'Error', how.apply ? 'Failed to apply filter rule' : 'Failed to save filter rule', async (d) => { data = d || {}; });
  if (!r || !r.ok) return false;
  if (how.apply) {
    // The stored id becomes the dialog's, so a further Apply or OK updates it.
    const id = data.id || (data.rule && data.rule.id) || '';
    if (id) dlg.input('id').value = id;
    showToast('Applied', 'Routing filter configuration applied', 'success');
    await loadDynamicRouting(false);
    return false;
  }
  showToast('Success', 'Routing filter rule saved', 'success');
  await loadDynamicRouting(false);
  return true;
}
