// Quenzo web interface: the firewall screen: the filter, NAT and mangle rule
// lists (one table of their differences, FW_TABLES), the address lists, the
// GeoIP countries and the tracked connections, and the pickers the rule
// dialogs share. Rule lists are drawn keyed by rule: a poll that changed
// only counters writes the counters into the rows it already has, and a poll
// that changed nothing touches no row. Routes answer errors as
// {"error": true, "message"}.
// load-after: widgets.js
'use strict';

Object.assign(state, {
  fwSubTab: 'filter', fwSummary: null, filterRules: [], natRules: [], mangleRules: [], addressLists: [],
  geoStatus: null, geoCountries: [], connections: [],
});

addScreen({ tab: 'firewall', group: 'Networking', order: 50, label: 'Firewall', icon: 'shield',
  badge: { id: 'badge-firewall-count', count: () => { const f = state.fwSummary || {}; return (f.filter_rules_count || 0) + (f.nat_rules_count || 0) + (f.mangle_rules_count || 0); } },
  title: 'Network Firewall', subtitle: 'Stateful packet inspection, NAT, traffic mangle, address lists & connection tracking',
  build: buildFirewallScreen, loader: () => { switchFWSubTab(state.fwSubTab); return loadFirewall(true); }, refresh: () => loadFirewall(false) });

addPoll({ path: '/firewall/summary', every: BADGE_EVERY, take: (d) => { state.fwSummary = d; } });

const FW_SUBTABS = [['filter', 'Filter Rules', 'fw-badge-filter'], ['nat', 'NAT', 'fw-badge-nat'], ['mangle', 'Mangle', 'fw-badge-mangle'],
  ['addrlist', 'Address Lists', 'fw-badge-addrlist'], ['geo', 'Geo-Location', 'fw-badge-geo'], ['connections', 'Connections', 'fw-badge-connections']];
const FW_PRIMARY = { filter: '+ Add Filter Rule', nat: '+ Add NAT Rule', mangle: '+ Add Mangle Rule', addrlist: '+ Add Address List', geo: 'Schedule Settings', connections: 'Refresh Flows' };

// ---------------------------------------------------------------------------
// Cells

function renderRuleFlag(disabled, hasComment) {
  if (!disabled && !hasComment) return '-';
  return h('span', { class: 'font-mono font-bold' }, disabled ? h('span', { class: 'text-rose-400', title: 'Disabled', text: 'X' }) : null,
    hasComment ? h('span', { class: 'text-amber-300', title: 'Has Comment', text: 'C' }) : null);
}

function renderActionBadge(action) {
  const a = lc(action);
  const cls = a === 'accept' ? 'border-emerald-700 text-emerald-300' : a === 'drop' || a === 'reject' ? 'border-rose-700 text-rose-300'
    : ['masquerade', 'src-nat', 'dst-nat'].includes(a) ? 'border-amber-700 text-amber-300' : a.startsWith('mark-') ? 'border-purple-700 text-purple-300'
      : a === 'log' ? 'border-cyan-700 text-cyan-300' : 'border-slate-600 text-slate-300';
  return h('span', { class: 'q-pill ' + cls, text: action || '' });
}

// The address, list and country of one side of a rule.
function formatTarget(address, list, geo) {
  if (address && !list && !geo) return address;
  const parts = [];
  if (address) parts.push(address + ' ');
  if (list) {
    const inv = String(list).startsWith('!');
    parts.push(chip((inv ? '!' : '') + 'list:' + String(list).replace(/^!/, ''), 'text-sky-300', 'Address List: ' + list));
  }
  if (geo) {
    const g = String(geo);
    parts.push(h('span', { class: 'q-chip text-emerald-300', title: 'Geo-Location: ' + g }, icon('globe', 'h-3 w-3'),
      (g.startsWith('!') ? '!' : '') + g.replace(/^!/, '').replace(/^geo:/i, '')));
  }
  return parts.length ? parts : h('span', { class: 'text-slate-500', text: '0.0.0.0/0' });
}

const packetsBytes = (r) => grouped(r.packets) + 'p / ' + bytesText(r.bytes);
const joinPresent = (pairs) => pairs.filter(([, v]) => v).map(([k, v]) => k + v).join(' ') || '-';
const isAddrListAction = (a) => /address.?list/.test(lc(a));

function filterActionNote(r) {
  const a = lc(r.action);
  if (a === 'reject') return '(' + (r.reject_with || 'icmp-net-unreach') + ')';
  if (a === 'jump') return '→ ' + (r.jump_target || '-');
  if (isAddrListAction(a)) return '→ ' + (r.address_list || '-');
  if (a === 'log' && r.log_prefix) return r.log_prefix;
  return '';
}

// What the host holds of a rule: the words of its line there, as the server
// lists them ("host"); the cells below read the protocol, the NAT target
// and the byte counts from them, so the table says what the host does.
const hostWord = (r, re) => { const m = re.exec(' ' + String(r.host || '')); return m ? m[1] : null; };
const ruleProtocol = (r) => String((r.host ? hostWord(r, /\s-p (\S+)/) : r.protocol) || 'all').toUpperCase();

function natTarget(r) {
  const a = lc(r.action);
  if (r.host) {
    if (/\s-j MASQUERADE\b/.test(' ' + r.host)) return 'masquerade' + (r.to_ports ? ' ports:' + r.to_ports : '');
    const to = hostWord(r, /\s--to-(?:source|destination) (\S+)/);
    if (to) return to;
  }
  if (a === 'jump') return '→ ' + (r.jump_target || '-');
  if (isAddrListAction(a)) return '→ ' + (r.address_list || '-');
  if (a === 'redirect') return 'ports:' + (r.to_ports || 'all');
  if (a === 'masquerade') return r.to_ports ? 'ports:' + r.to_ports : '-';
  if (a === 'log') return r.log_prefix || 'log';
  return [r.to_addresses, r.to_ports].filter(Boolean).join(':') || '-';
}

const MANGLE_MARKS = [['new_connection_mark', '', 'text-purple-300'], ['new_routing_mark', '', 'text-sky-300'], ['new_packet_mark', '', 'text-amber-300'],
  ['new_mss', 'mss:', 'text-cyan-300'], ['new_dscp', 'dscp:', 'text-cyan-300'], ['new_ttl', 'ttl:', 'text-cyan-300'], ['new_priority', 'prio:', 'text-cyan-300'],
  ['route', 'route:', 'text-emerald-300'], ['sniff_target', 'sniff:', 'text-rose-300']];

function mangleValue(r) {
  for (const [k, pre, cls] of MANGLE_MARKS) if (r[k] && r[k] !== 0) return h('span', { class: 'font-mono text-xs ' + cls, text: pre + r[k] });
  const a = lc(r.action);
  if (a === 'jump') return '→ ' + (r.jump_target || '-');
  if (isAddrListAction(a)) return '→ ' + (r.address_list || '-');
  if (a === 'log') return r.log_prefix || 'log';
  return '-';
}

// The keys the other columns show, per kind. Every other condition a rule
// holds is in its Conditions cell, so that the table says what the host
// matches; a rule the router leaves out says why there.
const SHOWN_KEYS = {
  filter: ['src_address', 'dst_address', 'src_address_list', 'dst_address_list', 'src_geoip', 'dst_geoip', 'protocol', 'src_port', 'dst_port', 'in_interface', 'out_interface'],
  nat: ['src_address', 'dst_address', 'src_address_list', 'dst_address_list', 'src_geoip', 'dst_geoip', 'protocol', 'dst_port', 'in_interface', 'out_interface'],
  mangle: ['src_address', 'dst_address', 'src_address_list', 'dst_address_list', 'src_geoip', 'dst_geoip'],
};

function conditionsCell(r, kind) {
  const parts = [];
  if (r.not_applied) parts.push(h('div', { class: 'text-[11px] text-rose-400', title: r.not_applied, text: 'Not applied: ' + r.not_applied }));
  // A list value may break after each comma, so that a long one wraps
  // rather than widening the column.
  const add = (label, v) => {
    const text = Array.isArray(v) ? v.join(',') : v === undefined || v === null ? '' : String(v);
    if (!text || text === 'all') return;
    const pieces = text.split(',').flatMap((x, i) => (i ? [',', h('wbr'), x] : [x]));
    parts.push(h('span', { class: 'q-chip q-chip-text text-slate-300', title: label + ': ' + text }, label + ' ', ...pieces));
  };
  for (const f of kindFields(kind)) {
    if (f.json === 'connection_bytes' && r.host) {
      // "--connbytes 1000" is a lower bound, "--connbytes 0:500" a range.
      const m = /\s(!\s)?--connbytes (\d+)(?::(\d+))?/.exec(' ' + r.host);
      if (m) { add(f.label, (m[1] ? 'not ' : '') + (m[3] ? m[2] + '-' + m[3] : 'at least ' + m[2])); continue; }
    }
    if (f.json !== 'log_prefix' && !SHOWN_KEYS[kind].includes(f.json)) add(f.label, r[f.json]);
  }
  add('TOS', r.tos);
  if (r.host) parts.push(h('div', { class: 'font-mono text-[11px] text-slate-500 break-all', title: 'On the host: ' + r.host, text: 'host: ' + r.host }));
  return parts.length ? parts : '-';
}

// The columns of the three lists: [header, kinds, cell].
const RULE_COLS = [
  ['#', 'FNM', (r, i) => (r.order ? r.order : i + 1)],
  ['Flag', 'FNM', (r) => renderRuleFlag(r.disabled || !!r.not_applied, !!r.comment)],
  ['Chain', 'FNM', (r) => r.chain],
  ['Src. Address', 'FNM', (r) => formatTarget(r.src_address, r.src_address_list, r.src_geoip)],
  ['Dst. Address', 'FNM', (r) => formatTarget(r.dst_address, r.dst_address_list, r.dst_geoip)],
  ['Protocol', 'F', (r) => ruleProtocol(r)],
  ['Proto/Port', 'N', (r) => ruleProtocol(r) + (r.dst_port ? ':' + r.dst_port : '')],
  ['Ports', 'F', (r) => joinPresent([['s:', r.src_port], ['d:', r.dst_port]])],
  ['In / Out', 'F', (r) => joinPresent([['in:', r.in_interface], ['out:', r.out_interface]])],
  ['Out / In', 'N', (r) => joinPresent([['out:', r.out_interface], ['in:', r.in_interface]])],
  ['Conditions', 'FNM', (r, i, kind) => conditionsCell(r, kind)],
  ['Action', 'FNM', (r, i, kind) => [renderActionBadge(r.action), kind === 'filter' && filterActionNote(r) ? h('div', { class: 'text-[11px] text-slate-400', text: filterActionNote(r) }) : null]],
  ['To Address:Port', 'N', natTarget],
  ['New Mark / Value', 'M', mangleValue],
  ['Pass', 'M', (r) => (r.passthrough ? h('span', { class: 'text-emerald-400', text: 'yes' }) : 'no')],
  ['Packets / Bytes', 'FNM', null],
  ['Comment', 'FNM', (r) => commentCell(r.comment)],
  // The buttons take the rule's id and kind from their row.
  ['Actions', 'FNM', (r) => sharedButton('fw-actions|' + !!r.disabled, () => actionsCell(moveButton('up'), moveButton('down'),
    r.disabled ? rowButton('Enable', 'fw-state', { to: '0' }, 'ok') : rowButton('Disable', 'fw-state', { to: '1' }),
    rowButton('Edit', 'fw-edit', {}), rowButton('Delete', 'fw-delete', {}, 'danger')))],
];

// The row's move buttons: text arrows, the lightest markup for thousands
// of rows.
function moveButton(dir) {
  return sharedButton('fw-move|' + dir, () => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: dir === 'up' ? '▲' : '▼',
    title: dir === 'up' ? 'Move Up' : 'Move Down', attrs: { 'aria-label': dir === 'up' ? 'Move Up' : 'Move Down' }, dataset: { act: 'fw-move', dir } }));
}

const FW_TABLES = {
  filter: { list: 'filterRules', chains: [['', 'All Chains'], ['input', 'input'], ['forward', 'forward'], ['output', 'output']],
    empty: 'No filter rules found in this chain. Click "+ Add Filter Rule" to create one.', noun: 'filter rule', removed: 'Filter rule removed' },
  nat: { list: 'natRules', chains: [['', 'All Chains'], ['srcnat', 'srcnat (SNAT / Masquerade)'], ['dstnat', 'dstnat (Port Forwarding)']],
    empty: 'No NAT rules configured. Click "+ Add NAT Rule" to add masquerade or port forwarding.', noun: 'NAT rule', removed: 'NAT rule removed' },
  mangle: { list: 'mangleRules', chains: [['', 'All Chains'], ['prerouting', 'prerouting'], ['forward', 'forward'], ['postrouting', 'postrouting'], ['input', 'input'], ['output', 'output']],
    empty: 'No mangle rules configured. Click "+ Add Mangle Rule" to mark connections or routing for Multi-WAN.', noun: 'mangle rule', removed: 'Mangle rule removed' },
};

function ruleColumns(kind) {
  return RULE_COLS.filter(([, kinds]) => kinds.includes(KIND_LETTER[kind])).map(([head, , cell]) => ({
    head, tip: head === 'Flag' ? 'Flags: X=Disabled or not applied, C=Comment' : undefined,
    cell: cell ? (r, i) => cell(r, i, kind) : (r) => h('td', { class: 'font-mono text-xs whitespace-nowrap' },
      h('span', { id: kind + '-pkts-' + r.id, text: grouped(r.packets) + 'p' }), ' / ', h('br'), h('span', { id: kind + '-bytes-' + r.id, text: bytesText(r.bytes) })),
  }));
}

// ---------------------------------------------------------------------------
// Frame

function buildFirewallScreen() {
  const ruleTable = (kind) => {
    const t = FW_TABLES[kind];
    const sel = h('select', { id: kind + '-filter-chain', class: 'q-select w-auto' }, ...t.chains.map(([v, l]) => h('option', { value: v, text: l })));
    sel.addEventListener('change', () => renderRuleList(kind, true));
    return h('div', { id: 'fw-subtab-' + kind, class: 'hidden q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2 text-xs text-slate-400' }, sel,
        h('span', { id: kind + '-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Rules' })),
      tableOf(kind + '-table-body', ruleColumns(kind)));
  };
  screenSection('firewall',
    screenHeader('Packet Inspection', 'Firewall & Traffic Controller',
      'Enterprise stateful inspection firewall, network address translation (NAT), packet marking (Mangle), IP address lists, and active connection tracking (conntrack).',
      button(FW_PRIMARY.filter, () => openCurrentFWModal(), { cls: 'q-btn-primary', id: 'fw-primary-add-btn' }),
      button('Reset Counters', () => resetFirewallCounters(), { title: 'Reset all packet & byte counters to zero', id: 'fw-reset-counters-btn' })),
    subTabBar('fwtab', FW_SUBTABS, 'fw-tab'),
    ruleTable('filter'), ruleTable('nat'), ruleTable('mangle'), addressListPanel(), geoPanel(), connectionsPanel(),
    h('datalist', { id: 'fw-addrlist-datalist' }));
  for (const kind of Object.keys(FW_KINDS)) buildFwDialog(kind);
  fwSideDialogs();
}

ACTIONS['fw-tab'] = (d) => switchFWSubTab(d.tab);

function switchFWSubTab(tab) {
  state.fwSubTab = FW_PRIMARY[tab] ? tab : 'filter';
  for (const [name] of FW_SUBTABS) {
    show('fw-subtab-' + name, name === state.fwSubTab);
    $('fwtab-subtab-' + name).classList.toggle('q-active', name === state.fwSubTab);
  }
  // The button names what it adds on every sub-tab, the first one included.
  setText('fw-primary-add-btn', FW_PRIMARY[state.fwSubTab]);
  if (FW_TABLES[state.fwSubTab]) renderRuleList(state.fwSubTab, true);
  else if (state.fwSubTab === 'addrlist') renderAddressLists();
  else if (state.fwSubTab === 'geo') loadGeoIP();
  else loadConnections();
  setTimeout(initTableSorting, 50);
}

function openCurrentFWModal() {
  ({ filter: openAddFilterModal, nat: openAddNATModal, mangle: openAddMangleModal, addrlist: openAddAddrListModal, geo: openGeoIntervalModal,
    connections: loadConnections })[state.fwSubTab]();
}

// Loads everything of the tab at once; each answer that came keeps its part.
async function loadFirewall(force) {
  const parts = [['/firewall/summary', 'fwSummary'], ['/firewall/filter', 'filterRules'], ['/firewall/nat', 'natRules'], ['/firewall/mangle', 'mangleRules'],
    ['/firewall/address-lists', 'addressLists'], ['/firewall/geoip/status', 'geoStatus'], ['/firewall/geoip/countries', 'geoCountries']];
  try {
    const res = await Promise.all(parts.map(([p]) => api('GET', p)));
    res.forEach((r, i) => {
      if (!r.ok || r.data === null || typeof r.data !== 'object') return;
      const key = parts[i][1];
      state[key] = Array.isArray(state[key]) ? asList(r.data) : r.data;
    });
  } catch (e) {
    console.error('firewall', e);
    return;
  }
  setText('fw-badge-filter', state.filterRules.length);
  setText('fw-badge-nat', state.natRules.length);
  setText('fw-badge-mangle', state.mangleRules.length);
  setText('fw-badge-addrlist', state.addressLists.length);
  setText('fw-badge-geo', (state.geoStatus && state.geoStatus.enabled_count) || 0);
  for (const kind of Object.keys(FW_TABLES)) renderRuleList(kind, force);
  renderAddressLists();
  renderGeoCountries();
  if (state.fwSubTab === 'connections') loadConnections();
  updateBadges();
}

// Draws one rule list. Rows are keyed by rule and signed by everything they
// show but the counters; the counters are written into the rows in place.
function renderRuleList(kind) {
  const t = FW_TABLES[kind];
  const chain = $(kind + '-filter-chain').value;
  const rules = state[t.list].filter((r) => !chain || r.chain === chain);
  setText(kind + '-count-badge', rules.length + ' Rules');
  const cols = ruleColumns(kind);
  drawRows(kind + '-table-body', rules, {
    cols: cols.length, empty: t.empty, key: (r) => r.id,
    sig: (r, i) => { const { packets, bytes, ...shown } = r; void packets; void bytes; return [shown, i]; },
    row: (r, i) => {
      const tr = h('tr', { class: r.disabled ? 'q-dim' : '', dataset: { id: r.id, kind } }, ...rowCells(cols, r, i));
      tr.addEventListener('dblclick', () => openEditFwRule(kind, r.id));
      return tr;
    },
  });
  for (const r of rules) {
    setText(kind + '-pkts-' + r.id, grouped(r.packets) + 'p');
    setText(kind + '-bytes-' + r.id, bytesText(r.bytes));
  }
}

function renderFilterRules() { renderRuleList('filter'); }
function renderNATRules() { renderRuleList('nat'); }
function renderMangleRules() { renderRuleList('mangle'); }

ACTIONS['fw-move'] = (d) => moveFwRule(d.kind, d.id, d.dir);
ACTIONS['fw-state'] = (d) => setFwRuleState(d.kind, d.id, d.to === '1');
ACTIONS['fw-edit'] = (d) => openEditFwRule(d.kind, d.id);
ACTIONS['fw-delete'] = (d) => deleteFwRule(d.kind, d.id);

// A move, state change or delete shows success only when the daemon
// confirmed it, and its refusal in the daemon's words.
function moveFwRule(kind, id, direction) {
  return rowChange('POST', '/firewall/' + kind + '/' + enc(id) + '/move', { direction }, { fail: 'Failed to move rule', reload: () => loadFirewall(false) });
}
function setFwRuleState(kind, id, disabled) {
  return rowChange('POST', '/firewall/' + kind + '/' + enc(id) + '/state', { disabled }, { fail: 'Failed to change rule state', reload: () => loadFirewall(false) });
}
function deleteFwRule(kind, id) {
  const t = FW_TABLES[kind];
  return rowChange('DELETE', '/firewall/' + kind + '/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this ' + t.noun + '?', fail: 'Failed to delete rule', ok: ['Deleted', t.removed, 'success'], reload: () => loadFirewall(false),
  });
}
const moveFilterRule = (id, dir) => moveFwRule('filter', id, dir);
const moveNATRule = (id, dir) => moveFwRule('nat', id, dir);
const moveMangleRule = (id, dir) => moveFwRule('mangle', id, dir);
const toggleFilterRuleState = (id, dis) => setFwRuleState('filter', id, dis);
const toggleNATRuleState = (id, dis) => setFwRuleState('nat', id, dis);
const toggleMangleRuleState = (id, dis) => setFwRuleState('mangle', id, dis);
const deleteFilterRule = (id) => deleteFwRule('filter', id);
const deleteNATRule = (id) => deleteFwRule('nat', id);
const deleteMangleRule = (id) => deleteFwRule('mangle', id);

function resetFirewallCounters() {
  return rowChange('POST', '/firewall/reset-counters', undefined, {
    confirm: 'Reset all firewall packet and byte counters to zero?', fail: 'Failed to reset counters', ok: ['Counters Reset', 'All rules counters reset to 0', 'success'],
    reload: () => loadFirewall(false),
  });
}

// ---------------------------------------------------------------------------
// Pickers shared by the rule dialogs and other screens. Each keeps a stored
// value that is not among its entries as an extra entry, chosen.

function populateInterfaceSelect(el, value) {
  const sel = typeof el === 'string' ? $(el) : el;
  sel.replaceChildren(h('option', { value: '', text: '(Any Interface)' }),
    ...state.interfaces.map((i) => h('option', { value: i.name, text: i.name + ' (' + (i.role || i.type || '') + ')' })));
  selectKeeping(sel, value || '', value);
}

function addressListNames() { return [...new Set(state.addressLists.map((e) => e.name).filter(Boolean))].sort(); }

function populateAddressListSelect(el, value) {
  const sel = typeof el === 'string' ? $(el) : el;
  const count = (n) => state.addressLists.filter((e) => e.name === n).length;
  sel.replaceChildren(h('option', { value: '', text: '(None)' }), ...addressListNames().map((n) => h('option', { value: n, text: n + ' (' + count(n) + ' entries)' })));
  const v = String(value || '').replace(/^!/, '');
  selectKeeping(sel, v, v);
  populateCommonAddrListDatalist();
}

function populateCommonAddrListDatalist() {
  const dl = $('fw-addrlist-datalist');
  if (dl) dl.replaceChildren(...addressListNames().map((n) => h('option', { value: n })));
}

const GEO_PRESETS = [['EU', 'European Union (EU - 27 countries)'], ['BALKANS', 'Balkans (GR, CY, BG, RO, AL, etc.)'], ['BLOCKLIST', 'High-Risk Blocklist (CN, RU, IR, KP, BY)']];
const geoCode = (v) => String(v || '').trim().replace(/^!/, '').replace(/^geo[:_]/i, '').toUpperCase();

function populateGeoIPSelect(el, value) {
  const sel = typeof el === 'string' ? $(el) : el;
  const countries = [...state.geoCountries].sort((a, b) => String(a.name).localeCompare(String(b.name)));
  sel.replaceChildren(h('option', { value: '', text: '(None)' }),
    h('optgroup', { label: 'Regional Presets' }, ...GEO_PRESETS.map(([v, l]) => h('option', { value: v, text: l }))),
    h('optgroup', { label: 'All Countries' }, ...countries.map((c) => h('option', { value: c.code,
      text: c.name + ' (' + c.code + ')' + (c.subnet_count > 0 ? ' [' + grouped(c.subnet_count) + ' subnets]' : '') }))));
  const code = geoCode(value);
  const known = Array.from(sel.options).some((o) => o.value === code);
  selectKeeping(sel, known ? code : String(value || '').replace(/^!/, ''), String(value || ''));
}

// ---------------------------------------------------------------------------
// Address lists

function addressListPanel() {
  const pick = h('select', { id: 'addrlist-filter-name', class: 'q-select w-auto' });
  pick.addEventListener('change', () => renderAddressLists());
  return h('div', { id: 'fw-subtab-addrlist', class: 'hidden q-card space-y-3' },
    h('div', { class: 'flex flex-wrap items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Address Lists (ipset)' }),
      h('span', { id: 'addrlist-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Entries' }),
      h('label', { class: 'flex items-center gap-1 text-xs text-slate-400' }, 'List:', pick)),
    tableOf('addrlist-table-body', ADDRLIST_COLS));
}

const ADDRLIST_COLS = [
  { head: '#', cell: (e, i) => i + 1 },
  // An entry the router leaves out of its set is flagged like a disabled one
  // and says why, as a rule does.
  { head: 'Flag', cell: (e) => (e.disabled || e.not_applied ? h('span', { class: 'font-bold text-rose-400', title: e.disabled ? 'Disabled' : 'Not applied', text: 'X' }) : h('span', { class: 'text-emerald-400', title: 'Enabled' }, icon('check', 'h-3.5 w-3.5'))) },
  { head: 'List Name', cls: 'font-semibold', cell: (e) => e.name },
  { head: 'IP Address / CIDR', cls: 'font-mono', cell: (e) => (e.not_applied ? [e.address, h('div', { class: 'text-[11px] text-rose-400', title: e.not_applied, text: 'Not applied: ' + e.not_applied })] : e.address) },
  { head: 'Comment', cell: (e) => commentCell(e.comment) },
  { head: 'Actions', cell: (e) => [stateButton(e.disabled, 'addrlist-state', { id: e.id }), rowButton('Edit', 'addrlist-edit', { id: e.id }),
    rowButton('Delete', 'addrlist-delete', { id: e.id }, 'danger')] },
];

ACTIONS['addrlist-state'] = (d) => toggleAddrListState(d.id, d.to === '1');
ACTIONS['addrlist-edit'] = (d) => openEditAddrListModal(d.id);
ACTIONS['addrlist-delete'] = (d) => deleteAddrList(d.id);

function renderAddressLists() {
  const pick = $('addrlist-filter-name');
  const names = [...new Set(state.addressLists.map((e) => e.name))];
  const keep = pick.value;
  pick.replaceChildren(h('option', { value: '', text: 'All Lists' }), ...names.map((n) => h('option', { value: n, text: n })));
  pick.value = names.includes(keep) ? keep : '';
  const list = state.addressLists.filter((e) => !pick.value || e.name === pick.value);
  setText('addrlist-count-badge', list.length + ' Entries');
  drawRows('addrlist-table-body', list, {
    cols: ADDRLIST_COLS.length, empty: 'No address list entries configured. Click "+ Add Item" to define a group of IPs/subnets.',
    key: (e) => e.id, sig: (e, i) => [e, i],
    row: (e, i) => {
      const tr = h('tr', { class: e.disabled ? 'q-dim' : '', dataset: { id: e.id } }, ...rowCells(ADDRLIST_COLS, e, i));
      tr.addEventListener('dblclick', () => openEditAddrListModal(e.id));
      return tr;
    },
  });
  populateCommonAddrListDatalist();
}

const reloadFw = () => loadFirewall(false);

function openAddAddrListModal() {
  const dlg = DIALOGS['addrlist-modal'].open(null, { title: 'Add Address List Entry' });
  setText(dlg.id + '-ok', 'Add to List');
}

function openEditAddrListModal(id) {
  const e = state.addressLists.find((x) => x.id === id);
  if (!e) return;
  const dlg = DIALOGS['addrlist-modal'].open(e, { title: 'Edit Address List Entry: ' + e.name });
  setText(dlg.id + '-ok', 'Save Changes');
}

function closeAddrListModal() { DIALOGS['addrlist-modal'].close(); }

function toggleAddrListState(id, disabled) {
  return rowChange('POST', '/firewall/address-lists/' + enc(id) + '/state', { disabled }, { fail: 'Failed to change the entry', reload: reloadFw });
}

function deleteAddrList(id) {
  return rowChange('DELETE', '/firewall/address-lists/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this address list item?', fail: 'Failed to delete the entry', ok: ['Deleted', 'Address list item removed'], reload: reloadFw,
  });
}

// ---------------------------------------------------------------------------
// GeoIP

function geoPanel() {
  const search = h('input', { id: 'geo-search-input', class: 'q-input w-72', type: 'search', placeholder: 'Search country name or code (e.g. Greece, GR, Germany)...' });
  search.addEventListener('input', () => renderGeoCountries());
  const cont = h('select', { id: 'geo-continent-filter', class: 'q-select w-auto' },
    ...[['', 'All Continents'], 'Europe', 'Asia', 'Americas', 'Africa', 'Oceania'].map((c) => (Array.isArray(c) ? h('option', { value: c[0], text: c[1] }) : h('option', { value: c, text: c }))));
  cont.addEventListener('change', () => renderGeoCountries());
  const tick = (id, label) => { const b = h('input', { id, type: 'checkbox' }); b.addEventListener('change', () => renderGeoCountries()); return h('label', { class: 'q-check text-xs' }, b, h('span', { text: label })); };
  const fig = (label, id) => h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: label }), h('div', { id, class: 'text-lg font-bold font-mono', text: '-' }));
  return h('div', { id: 'fw-subtab-geo', class: 'hidden space-y-3' },
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex flex-wrap items-center gap-2' }, icon('globe', 'h-5 w-5 text-emerald-300'), h('h3', { class: 'q-h3', text: 'Geo-Location IP Filtering' }),
        h('span', { id: 'geo-status-badge', class: 'q-pill border-slate-600 text-slate-400', text: 'Auto-Update OFF' }), h('span', { class: 'flex-1' }),
        h('span', { class: 'text-xs text-slate-400' }, 'Schedule: ', h('b', { id: 'geo-interval-label', text: 'Every 24h' })),
        button('Settings', () => openGeoIntervalModal(), { icon: 'gear', id: 'geo-btn-settings' }),
        h('button', { id: 'geo-btn-update-now', type: 'button', class: 'q-btn q-btn-ghost', dataset: { act: 'geo-update-now' } },
          icon('refresh'), 'Update Now', h('span', { id: 'geo-update-spinner', class: 'hidden q-spinner' }))),
      h('p', { class: 'text-xs text-slate-400' }, 'Aggregated country CIDR databases loaded into Linux kernel ', h('code', { class: 'font-mono', text: 'ipset' }),
        '. Usable anywhere in Filter, NAT, and Mangle rules.'),
      h('div', { class: 'grid gap-3 grid-cols-2 md:grid-cols-4' }, fig('Countries in Rules', 'geo-stat-active-countries'), fig('Total Subnets in Kernel', 'geo-stat-total-subnets'),
        fig('Last Synced', 'geo-stat-last-sync'), fig('Next Scheduled Run', 'geo-stat-next-sync')),
      h('p', { id: 'geo-stat-error', class: 'hidden break-words rounded-lg border border-rose-800 bg-rose-950/30 p-2 text-xs text-rose-300', attrs: { role: 'alert' } })),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' }, search, cont, tick('geo-filter-inuse-only', 'In Use by Rules only'), tick('geo-filter-cached-only', 'Cached Only'),
        h('span', { class: 'text-xs text-slate-400', text: 'Quick Filter:' }),
        ...[['gr', 'GR'], ['europe', 'Europe'], ['risk', 'High-Risk'], ['reset', 'Reset']].map(([q, l]) => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: l, dataset: { act: 'geo-quick', q } }))),
      tableOf('geo-table-body', GEO_COLS)));
}

const GEO_COLS = [
  { head: 'Code', cell: (c, i, used) => chip(c.code, used ? 'border-emerald-700 text-emerald-300' : '') },
  { head: 'Country Name', cell: (c) => c.name },
  { head: 'Continent', cell: (c) => c.continent },
  { head: 'Subnets', cls: 'font-mono text-xs', cell: (c) => (c.subnet_count > 0 ? grouped(c.subnet_count) + ' CIDRs' : 'Not Cached') },
  { head: 'Kernel IPSet', cls: 'font-mono text-xs', cell: (c) => c.ipset_name },
  { head: 'Rule Usage', cell: (c, i, used) => (used ? h('span', { class: 'q-pill border-emerald-700 text-emerald-300', title: 'Assigned in: ' + used.join(', '), text: 'IN USE (' + used.length + ')' })
    : h('span', { class: 'text-xs ' + (c.subnet_count > 0 ? 'text-sky-300' : 'text-slate-500'), text: c.subnet_count > 0 ? 'CACHED' : 'READY' })) },
  { head: 'Actions', cell: (c) => [rowButton('Sync', 'geo-sync', { code: c.code }), rowButton('View', 'geo-view', { code: c.code })] },
];

ACTIONS['geo-quick'] = (d) => quickFilterGeo(d.q);
ACTIONS['geo-sync'] = (d) => updateGeoCountry(d.code);
ACTIONS['geo-view'] = (d) => viewGeoSubnets(d.code);
ACTIONS['geo-update-now'] = () => triggerGeoUpdateNow();

// The countries the rules name: code -> labels of the rules ("NAT #2").
function getGeoUsageMap() {
  const map = new Map();
  for (const [label, list] of [['Filter', state.filterRules], ['NAT', state.natRules], ['Mangle', state.mangleRules]]) {
    for (const r of list) {
      for (const v of [r.src_geoip, r.dst_geoip]) {
        const code = geoCode(v);
        if (!code) continue;
        const tag = label + ' #' + (r.order || r.id);
        const tags = map.get(code) || [];
        if (!tags.includes(tag)) tags.push(tag);
        map.set(code, tags);
      }
    }
  }
  return map;
}

async function loadGeoIP() {
  try {
    const [st, cs] = await Promise.all([api('GET', '/firewall/geoip/status'), api('GET', '/firewall/geoip/countries')]);
    if (st.ok && st.data && typeof st.data === 'object') state.geoStatus = st.data;
    if (cs.ok) state.geoCountries = asList(cs.data);
    updateGeoHeader();
    renderGeoCountries();
  } catch (e) {
    console.error('geoip', e);
  }
}

function whenText(t, none) {
  if (!t || String(t).startsWith('0001')) return none;
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return none;
  const p = (n) => String(n).padStart(2, '0');
  return d.toLocaleDateString() + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

function updateGeoHeader() {
  const s = state.geoStatus || {};
  const used = getGeoUsageMap();
  const badge = $('geo-status-badge');
  setText(badge, s.auto_update ? 'Auto-Update ON' : 'Auto-Update OFF');
  badge.className = 'q-pill ' + (s.auto_update ? 'border-emerald-700 text-emerald-300' : 'border-slate-600 text-slate-400');
  setText('geo-interval-label', 'Every ' + (s.interval_hours || 24) + 'h');
  setText('geo-stat-active-countries', grouped(used.size));
  setText('geo-stat-total-subnets', grouped(s.total_subnets || 0));
  setText('geo-stat-last-sync', whenText(s.last_updated, 'Never (Sync Pending)'));
  setText('geo-stat-next-sync', whenText(s.next_update, '-'));
  // A refresh that failed is not hidden behind its time stamp.
  setText('geo-stat-error', s.last_error ? 'Last update failed: ' + s.last_error : '');
  show('geo-stat-error', !!s.last_error);
  setText('fw-badge-geo', s.enabled_count || 0);
}

function renderGeoCountries() {
  const used = getGeoUsageMap();
  const q = ($('geo-search-input').value || '').trim().toLowerCase();
  const cont = $('geo-continent-filter').value;
  const inUse = $('geo-filter-inuse-only').checked;
  const cached = $('geo-filter-cached-only').checked;
  const list = state.geoCountries.filter((c) => (!inUse || used.has(c.code)) && (!cached || c.subnet_count > 0) && (!cont || c.continent === cont) &&
    (!q || lc(c.code).includes(q) || lc(c.name).includes(q)));
  drawRows('geo-table-body', list, {
    cols: GEO_COLS.length, empty: 'No countries found matching your search.', key: (c) => c.code, sig: (c) => [c, used.get(c.code) || null],
    row: (c) => h('tr', { class: used.has(c.code) ? 'bg-emerald-950/20' : '' }, ...rowCells(GEO_COLS.map((col) => ({ ...col, cell: (r, i) => col.cell(r, i, used.get(c.code)) })), c)),
  });
}

function quickFilterGeo(preset) {
  $('geo-search-input').value = preset === 'gr' ? 'Greece' : preset === 'risk' ? 'China' : '';
  $('geo-continent-filter').value = preset === 'europe' ? 'Europe' : '';
  $('geo-filter-inuse-only').checked = false;
  $('geo-filter-cached-only').checked = false;
  renderGeoCountries();
}

async function updateGeoCountry(code) {
  showToast('Syncing Country', 'Downloading latest IP blocks for ' + code + '...', 'info');
  await act('POST', '/firewall/geoip/countries/' + enc(code) + '/update', undefined, 'Sync Error', 'Failed to sync country', async (d) => {
    showToast('Synced', 'Loaded ' + ((d && d.subnets) || 0) + ' CIDR blocks for ' + code, 'success');
    await loadGeoIP();
  });
}

// Starts the refresh, follows it until the router says it is over, then
// tells how it went: the failures the router kept, or its end.
async function triggerGeoUpdateNow() {
  show('geo-update-spinner', true);
  try {
    const r = await api('POST', '/firewall/geoip/update-now');
    if (!r.ok) {
      showToast('Update Refused', errorText(r.data, 'Update in progress'), 'error');
      return;
    }
    showToast('Update Started', 'Updating all active GeoIP country zones in background...', 'info');
    const deadline = Date.now() + GEO_UPDATE_FOLLOW_MS;
    for (;;) {
      await new Promise((done) => setTimeout(done, 1000));
      const st = await api('GET', '/firewall/geoip/status');
      if (st.ok && st.data && typeof st.data === 'object' && !st.data.is_updating) break;
      if (Date.now() > deadline) { await loadGeoIP(); return; }
    }
    await loadGeoIP();
    const s = state.geoStatus || {};
    if (s.last_error) showToast('Update Failed', s.last_error, 'error');
    else showToast('Update Finished', 'Loaded ' + grouped(s.total_subnets || 0) + ' subnets for ' + (s.enabled_count || 0) + (s.enabled_count === 1 ? ' country' : ' countries'), 'success');
  } catch (e) {
    showToast('Error', (e && e.message) || String(e), 'error');
  } finally {
    show('geo-update-spinner', false);
  }
}

// How long the screen follows a refresh (a zone may take 15 s to fail).
const GEO_UPDATE_FOLLOW_MS = 300000;

const GEO_INTERVALS = [['12', 'Every 12 Hours'], ['24', 'Every 24 Hours (Daily - Recommended)'], ['48', 'Every 48 Hours (2 Days)'], ['72', 'Every 3 Days'],
  ['168', 'Every 7 Days (Weekly)'], ['720', 'Every 30 Days (Monthly)'], ['custom', 'Custom Hours...']];

function toggleCustomGeoInterval() {
  const dlg = DIALOGS['geo-interval-modal'];
  dlg.input('custom_hours').closest('div').classList.toggle('hidden', dlg.input('interval').value !== 'custom');
}

function openGeoIntervalModal() {
  const s = state.geoStatus || {};
  const hours = s.interval_hours || 24;
  const known = GEO_INTERVALS.some(([v]) => v === String(hours));
  DIALOGS['geo-interval-modal'].open({ auto_update: s.auto_update !== false, interval: known ? String(hours) : 'custom', custom_hours: known ? 24 : hours });
  toggleCustomGeoInterval();
}

function closeGeoIntervalModal() { DIALOGS['geo-interval-modal'].close(); }

async function viewGeoSubnets(code) {
  const c = state.geoCountries.find((x) => x.code === code);
  const dlg = DIALOGS['geo-subnets-modal'].open(null, { title: (c ? c.name : code) + ' (' + code + ') Subnets', noFocus: true });
  const list = dlg.input('list');
  setText('geo-subnets-subtitle', 'Kernel IPSet: nv_geo_' + code);
  list.replaceChildren(h('div', { class: 'text-slate-400', text: 'Loading subnets...' }));
  try {
    const r = await api('GET', '/firewall/geoip/countries/' + enc(code) + '/subnets');
    if (!r.ok) { list.replaceChildren(h('div', { class: 'text-rose-400', text: 'Failed to load subnets.' })); return; }
    const subnets = asList(r.data && r.data.subnets);
    list.replaceChildren(...(subnets.length ? subnets.map((s) => h('div', { class: 'font-mono text-xs', text: s }))
      : [h('div', { class: 'text-slate-400', text: 'No cached subnets found. Click Sync to download this zone.' })]));
  } catch (e) {
    list.replaceChildren(h('div', { class: 'text-rose-400', text: 'Error: ' + ((e && e.message) || String(e)) }));
  }
}

function closeGeoSubnetsModal() { DIALOGS['geo-subnets-modal'].close(); }

function fwSideDialogs() {
  formDialog({
    id: 'addrlist-modal', title: 'Add Address List Entry', size: 'max-w-lg', okText: 'Add to List', keep: true,
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'List Name', required: true, placeholder: 'e.g. LAN_Subnets, Blocked_IPs', def: '', list: 'fw-addrlist-datalist', span: 2 },
      { key: 'address', label: 'IP Address / Subnet (CIDR)', required: true, mono: true, placeholder: '192.168.10.0/24 or 203.0.113.5', def: '', span: 2 },
      { key: 'comment', label: 'Comment', placeholder: 'Optional description', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    onSave: async (b) => (await saveRecord('POST', '/firewall/address-lists', b, 'Address List Item Saved', 'Saved ' + b.address + ' in ' + b.name,
      'Failed to save address list', reloadFw)) !== null,
  });
  formDialog({
    id: 'geo-interval-modal', title: 'Geo-Location Auto-Update Settings', size: 'max-w-lg', okText: 'Save Schedule',
    fields: [
      { key: 'auto_update', label: 'Enable Automatic Background Updates', kind: 'check', def: true, span: 2,
        help: 'Automatically fetches the latest country IP blocks and updates active kernel ipsets without service interruption.' },
      { key: 'interval', label: 'Update Interval', kind: 'select', required: true, choices: GEO_INTERVALS, def: '24', onChange: toggleCustomGeoInterval },
      { key: 'custom_hours', label: 'Custom Interval (Hours)', kind: 'number', min: 1, max: 8760, def: 24, empty: 0 },
    ],
    onSave: async (b) => {
      const hours = (b.interval === 'custom' ? Number(b.custom_hours) : parseInt(b.interval, 10)) || 24;
      return (await saveRecord('POST', '/firewall/geoip/config', { auto_update: b.auto_update, interval_hours: hours }, 'Schedule Saved',
        'Auto-update set to every ' + hours + ' hours', 'Failed to save schedule', loadGeoIP)) !== null;
    },
  });
  formDialog({
    id: 'geo-subnets-modal', title: 'Subnets', size: 'max-w-lg', okText: 'Close',
    intro: () => h('div', null, h('p', { id: 'geo-subnets-subtitle', class: 'text-xs text-slate-400' }),
      h('p', { class: 'mt-2 text-xs text-slate-400', text: 'Showing first 100 subnets in this country zone:' })),
    fields: [{ key: 'list', label: '', kind: 'static', span: 2 }],
    onSave: async () => true,
  });
  $('geo-subnets-modal-list').className = 'max-h-80 overflow-y-auto space-y-0.5';
}

// ---------------------------------------------------------------------------
// Connections

function connectionsPanel() {
  const search = h('input', { id: 'conns-search-input', class: 'q-input w-56', type: 'search', placeholder: 'Filter IP, port...' });
  search.addEventListener('input', () => renderConnections());
  const proto = h('select', { id: 'conns-filter-proto', class: 'q-select w-auto' }, ...[['', 'All Proto'], ['TCP', 'TCP'], ['UDP', 'UDP'], ['ICMP', 'ICMP']]
    .map(([v, l]) => h('option', { value: v, text: l })));
  proto.addEventListener('change', () => renderConnections());
  return h('div', { id: 'fw-subtab-connections', class: 'hidden q-card space-y-3' },
    h('div', { class: 'flex flex-wrap items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Active Conntrack Connections' }),
      h('span', { id: 'conns-count-badge', class: 'q-pill border-slate-700 text-slate-300', text: '0 Flows' }), h('span', { class: 'flex-1' }),
      search, proto, button('Refresh', () => loadConnections(), { icon: 'refresh' })),
    tableOf('conns-table-body', CONN_COLS));
}

const endpoint = (a, p) => (a ? a + ':' + (p || 0) : '-');
const STATE_LOOK = { ESTABLISHED: 'text-emerald-400 font-bold', TIME_WAIT: 'text-amber-300', SYN_SENT: 'text-amber-300' };

const CONN_COLS = [
  { head: 'Proto', cell: (c) => String(c.protocol || '').toUpperCase() },
  { head: 'Source Address', cls: 'font-mono text-xs', cell: (c) => endpoint(c.src_address, c.src_port) },
  { head: 'Destination Address', cls: 'font-mono text-xs', cell: (c) => endpoint(c.dst_address, c.dst_port) },
  { head: 'Reply Source', cls: 'font-mono text-xs', cell: (c) => endpoint(c.reply_src_address, c.reply_src_port) },
  { head: 'Reply Dest', cls: 'font-mono text-xs', cell: (c) => endpoint(c.reply_dst_address, c.reply_dst_port) },
  { head: 'TCP State', cell: (c) => h('span', { class: STATE_LOOK[c.tcp_state] || 'text-slate-400', text: c.tcp_state || '-' }) },
  { head: 'Mark', cell: (c) => orDash(c.connection_mark) },
  { head: 'Timeout', cell: (c) => (c.timeout ? c.timeout + 's' : '-') },
  { head: 'Actions', cell: (c, i) => rowButton('Kill', 'conn-kill', { i: String(i) }, 'danger') },
];

let shownConnections = [];

async function loadConnections() {
  try {
    const r = await api('GET', '/firewall/connections');
    state.connections = asList(r.data);
    setText('fw-badge-connections', state.connections.length);
    setText('conns-count-badge', state.connections.length + ' Flows');
    renderConnections();
  } catch (e) {
    console.error('connections', e);
  }
}

function renderConnections() {
  const proto = $('conns-filter-proto').value;
  const q = ($('conns-search-input').value || '').trim().toLowerCase();
  const line = (c) => [c.protocol, c.src_address, c.dst_address, c.src_port, c.dst_port, c.tcp_state, c.connection_mark].join(' ').toLowerCase();
  const list = state.connections.filter((c) => (!proto || String(c.protocol || '').toUpperCase() === proto) && (!q || line(c).includes(q))).slice(0, 150);
  shownConnections = list;
  drawRows('conns-table-body', list, {
    cols: CONN_COLS.length, empty: 'No active connections found matching your search.',
    key: (c, i) => [c.protocol, c.src_address, c.src_port, c.dst_address, c.dst_port, i].join('|'),
    row: (c, i) => h('tr', null, ...rowCells(CONN_COLS, c, i)),
  });
}

ACTIONS['conn-kill'] = (d) => { const c = shownConnections[Number(d.i)]; if (c) killConnection(c.protocol, c.src_address, c.src_port, c.dst_address, c.dst_port); };

// Kills one flow. A flow without addresses would be a kill of every tracked
// connection: that needs a confirmation that names how many.
async function killConnection(protocol, src, sport, dst, dport) {
  if (!src && !dst && !confirm('This flow names no address: killing it would drop all ' + state.connections.length + ' tracked connections. Continue?')) return;
  const body = { protocol: lc(protocol), src: src || '', sport: Number(sport) || 0, dst: dst || '', dport: Number(dport) || 0 };
  await act('POST', '/firewall/connections/kill', body, 'Error', 'Failed to kill the connection', async () => {
    showToast('Terminated', 'Killed flow ' + src + ':' + sport + ' -> ' + dst + ':' + dport, 'info');
    await loadConnections();
  });
}
