// Quenzo web interface: the filter, NAT and mangle rule dialogs. The three
// are one family drawn from two tables: FW_FIELDS (every match row: its key,
// label, control, invert box, tab and which kinds show it) and
// FW_ACTION_FIELDS (the controls that belong to an action). A dialog opened
// on a stored rule saves that rule with its own fields laid over it, so a
// key the dialog does not show is never lost.
// load-after: firewall.js
'use strict';

Object.assign(state, { fwStats: {} });

// The three dialogs: element prefix, title, defaults, actions, words.
const FW_KINDS = {
  filter: { pre: 'fw', title: 'Firewall Rule', chain: 'forward', chains: ['forward', 'input', 'output'], action: 'accept',
    actions: ['accept', 'add-dst-to-address-list', 'add-src-to-address-list', 'drop', 'fasttrack-connection', 'jump', 'log', 'passthrough', 'reject', 'return'],
    saved: ['Filter Rule Saved', 'Rule applied successfully to firewall'], fail: 'Failed to save rule', cloned: 'Ready to save as a new rule copy',
    reset: 'Rule counter display reset to 0' },
  nat: { pre: 'nat', title: 'NAT Rule', chain: 'srcnat', chains: ['srcnat', 'dstnat'], action: 'masquerade',
    actions: ['accept', ['add-dst-to-address-list', 'add dst to address list'], ['add-src-to-address-list', 'add src to address list'], 'dst-nat',
      'jump', 'log', 'masquerade', 'redirect', 'return', 'src-nat'],
    saved: ['NAT Rule Saved', 'NAT mapping updated'], fail: 'Failed to save rule', cloned: 'Ready to save as a new NAT rule copy',
    reset: 'NAT rule counter display reset to 0' },
  mangle: { pre: 'mangle', title: 'Mangle Rule', chain: 'prerouting', chains: ['prerouting', 'postrouting', 'forward', 'input', 'output'], action: 'mark-connection',
    actions: ['accept', 'add-dst-to-address-list', 'add-src-to-address-list', 'change-dscp', 'change-mss', 'change-ttl',
      'jump', 'log', 'mark-connection', 'mark-packet', 'mark-routing', 'passthrough', 'return', 'set-priority'],
    saved: ['Mangle Rule Saved', 'Marking rule updated'], fail: 'Failed to save mangle rule', cloned: 'Ready to save as a new Mangle rule copy',
    reset: 'Mangle rule counter display reset to 0' },
};

// An interface list is a role tag: the roles defined, LAN and WAN before
// any are. No word for all, none or dynamic interfaces compiles.
const ifaceLists = () => {
  const names = [...new Set((state.roles || []).map((r) => String(r.name || '')).filter(Boolean))];
  return names.length ? names : ['LAN', 'WAN'];
};
const PROTOCOLS = [['tcp', '6 (tcp)'], ['udp', '17 (udp)'], ['icmp', '1 (icmp)'], ['gre', '47 (gre)'], ['esp', '50 (esp)']];
const DAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
const TOS = [['', '(any)'], ['0', '0 (Normal Service)'], ['min-delay', 'min-delay (16)'], ['max-throughput', 'max-throughput (8)'],
  ['max-reliability', 'max-reliability (4)'], ['min-cost', 'min-cost (2)']];

// Every match row: [field key, JSON key, label, control, invert, kinds (F, N,
// M), tab, choices or placeholder]. Only conditions the router enforces have
// a row: the others are refused when saved. A placeholder may differ per kind as
// {F, N, M}. Controls: text, select, iface, addrlist, geo, checks, days.
const FW_FIELDS = [
  ['src', 'src_address', 'Src. Address', 'text', true, 'FNM', 'General', { F: '192.168.1.0/24', N: '192.168.10.0/24', M: '192.168.10.0/24' }],
  ['dst', 'dst_address', 'Dst. Address', 'text', true, 'FNM', 'General', '0.0.0.0/0'],
  ['srclist', 'src_address_list', 'Src. Address List', 'addrlist', true, 'FNM', 'General'],
  ['dstlist', 'dst_address_list', 'Dst. Address List', 'addrlist', true, 'FNM', 'General'],
  ['srcgeo', 'src_geoip', 'Src. Geo Location', 'geo', true, 'FNM', 'General'],
  ['dstgeo', 'dst_geoip', 'Dst. Geo Location', 'geo', true, 'FNM', 'General'],
  ['proto', 'protocol', 'Protocol', 'select', true, 'FNM', 'General', (kind) => [...PROTOCOLS, ...(kind === 'filter' ? [['ipip', '4 (ipip)'], ['vrrp', '112 (vrrp)']] : []), ['all', 'all']]],
  ['sport', 'src_port', 'Src. Port', 'text', true, 'FNM', 'General', { F: '80 or 1024-65535', N: 'e.g. 80,443 or 1000-2000', M: 'e.g. 80,443 or 1000-2000' }],
  ['dport', 'dst_port', 'Dst. Port', 'text', true, 'FNM', 'General', { F: '80,443', N: 'e.g. 80,443,8080', M: 'e.g. 80,443,8080' }],
  ['anyport', 'any_port', 'Any. Port', 'text', true, 'FNM', 'General', '53'],
  ['iniface', 'in_interface', 'In. Interface', 'iface', true, 'FNM', 'General'],
  ['outiface', 'out_interface', 'Out. Interface', 'iface', true, 'FNM', 'General'],
  ['inifacelist', 'in_interface_list', 'In. Interface List', 'select', true, 'FNM', 'General', ifaceLists],
  ['outifacelist', 'out_interface_list', 'Out. Interface List', 'select', true, 'FNM', 'General', ifaceLists],
  ['pktmark', 'packet_mark', 'Packet Mark', 'text', true, 'FNM', 'General', { F: 'e.g. qos_voip', N: 'e.g. qos_nat', M: 'e.g. qos_voip' }],
  ['connmark', 'connection_mark', 'Connection Mark', 'text', true, 'FNM', 'General', 'e.g. wan1_conn'],
  ['routingmark', 'routing_mark', 'Routing Mark', 'text', true, 'FNM', 'General', 'e.g. to_wan2'],
  ['conntype', 'connection_type', 'Connection Type', 'select', true, 'FNM', 'General', () => ['ftp', 'irc', 'pptp', 'sip', 'tftp']],
  ['cs', 'connection_state', 'Connection State', 'checks', false, 'FM', 'General', ['established', 'related', 'new', 'invalid', 'untracked']],
  ['natstate', 'connection_nat_state', 'Connection NAT State', 'checks', false, 'FM', 'General', ['srcnat', 'dstnat']],
  ['content', 'content', 'Content', 'text', false, 'FNM', 'Advanced', 'example.com'],
  ['connbytes', 'connection_bytes', 'Connection Bytes', 'text', true, 'FNM', 'Advanced', 'e.g. 0-500000'],
  ['srcmac', 'src_mac_address', 'Src. MAC Address', 'text', true, 'FNM', 'Advanced', { F: 'e.g. 00:11:22:33:44:55', N: 'e.g. 00:11:22:33:44:55', M: 'AA:BB:CC:DD:EE:FF' }],
  ['outbridgeport', 'out_bridge_port', 'Out. Bridge Port', 'text', true, 'FNM', 'Advanced', { F: 'e.g. eth1', N: 'e.g. eth1', M: 'ether1' }],
  ['inbridgeport', 'in_bridge_port', 'In. Bridge Port', 'text', true, 'FNM', 'Advanced', { F: 'e.g. eth0', N: 'e.g. eth0', M: 'ether2' }],
  ['inbridgeportlist', 'in_bridge_port_list', 'In. Bridge Port List', 'text', false, 'FNM', 'Advanced', { F: 'e.g. LAN', N: 'e.g. LAN', M: 'LAN_Ports' }],
  ['outbridgeportlist', 'out_bridge_port_list', 'Out. Bridge Port List', 'text', false, 'FNM', 'Advanced', { F: 'e.g. WAN', N: 'e.g. WAN', M: 'WAN_Ports' }],
  ['ipsec', 'ipsec_policy', 'IPsec Policy', 'select', false, 'FNM', 'Advanced', () => ['in:ipsec', 'out:ipsec', 'in:none', 'out:none']],
  ['dscp', 'dscp', 'DSCP', 'text', true, 'FNM', 'Advanced', { F: '0-63 (e.g. 46 for EF)', N: '0-63', M: '0-63' }],
  ['tcpmss', 'tcp_mss', 'TCP MSS', 'text', true, 'FNM', 'Advanced', 'e.g. 1440'],
  ['pktsize', 'packet_size', 'Packet Size', 'text', true, 'FNM', 'Advanced', 'e.g. 64-1500'],
  ['random', 'random', 'Random', 'text', false, 'FNM', 'Advanced', '1-100 %'],
  ['tcpflags', 'tcp_flags', 'TCP Flags', 'text', false, 'FM', 'Advanced', 'syn,ack,fin,rst'],
  ['icmpoptions', 'icmp_options', 'ICMP Options', 'text', true, 'FNM', 'Advanced', 'e.g. 8:0 (echo-request)'],
  ['ttl', 'ttl', 'TTL', 'text', false, 'FNM', 'Advanced', 'equal:64 or less-than:10'],
  ['nth', 'nth', 'Nth', 'text', false, 'M', 'Extra', 'e.g. 2,1'],
  ['connlimit', 'connection_limit', 'Connection Limit', 'text', false, 'M', 'Extra', 'e.g. 100,32'],
  ['srcaddrtype', 'src_address_type', 'Src. Address Type', 'select', false, 'M', 'Extra', () => ['unicast', 'local', 'broadcast', 'multicast']],
  ['dstaddrtype', 'dst_address_type', 'Dst. Address Type', 'select', false, 'M', 'Extra', () => ['unicast', 'local', 'broadcast', 'multicast']],
  ['time', 'time', 'Time (UTC)', 'text', false, 'FNM', 'Extra', '08:00:00-17:00:00'],
  ['days', 'days', 'Days', 'days', false, 'FN', 'Extra', DAYS],
  ['limit', 'limit', 'Limit', 'text', false, 'FNM', 'Extra', 'e.g. 100,5:packet'],
  ['dstlimit', 'dst_limit', 'Dst. Limit', 'text', false, 'FNM', 'Extra', 'e.g. 100/s,5'],
  ['logprefix', 'log_prefix', 'Log Prefix', 'text', false, 'FNM', 'Action', { F: 'e.g. FW_DROP: ', N: 'e.g. NAT_LOG: ', M: 'e.g. MANGLE_LOG: ' }],
].map(([key, json, label, control, inv, kinds, tab, extra]) => ({ key, json, label, control, inv, kinds, tab, extra }));

// The mangle dialog lists its Extra rows in an order of its own.
const MANGLE_EXTRA = ['nth', 'connlimit', 'srcaddrtype', 'dstaddrtype', 'limit', 'dstlimit', 'time'];

// The built-in chains a condition cannot be used in (the kernel knows no
// incoming interface or source MAC on the way out, no outgoing one on the
// way in); custom chains take every condition.
const IN_ONLY_BEFORE_ROUTING = ['output', 'postrouting', 'srcnat'];
const OUT_ONLY_AFTER_ROUTING = ['prerouting', 'input', 'dstnat'];
const CHAIN_LIMITS = {
  iniface: IN_ONLY_BEFORE_ROUTING, inifacelist: IN_ONLY_BEFORE_ROUTING, inbridgeport: IN_ONLY_BEFORE_ROUTING,
  inbridgeportlist: IN_ONLY_BEFORE_ROUTING, srcmac: IN_ONLY_BEFORE_ROUTING,
  outiface: OUT_ONLY_AFTER_ROUTING, outifacelist: OUT_ONLY_AFTER_ROUTING,
  // A bridge port going out is known once the packet is forwarded.
  outbridgeport: [...OUT_ONLY_AFTER_ROUTING, 'output'], outbridgeportlist: [...OUT_ONLY_AFTER_ROUTING, 'output'],
};
const chainTakes = (key, chain) => !(CHAIN_LIMITS[key] || []).includes(String(chain || '').toLowerCase());

// The entries of a picker a chain does not take: an IPsec policy of the
// other direction (no outgoing policy before routing, no incoming one on the
// way out), and in the NAT dialog the rewrites of the other side.
const CHAIN_ENTRY_LIMITS = {
  ipsec: (v, chain) => (v.startsWith('out:') ? OUT_ONLY_AFTER_ROUTING : v.startsWith('in:') ? IN_ONLY_BEFORE_ROUTING : []).includes(chain),
};
const NAT_ACTION_LIMITS = { srcnat: ['dst-nat', 'redirect'], dstnat: ['masquerade', 'src-nat'] };

// Hides the entries the chain does not take; the selected one stays unless
// the row is closed (a stored value the server then refuses is never lost
// unseen), and a closed row falls back to the first entry the chain takes.
function limitEntries(sel, off, keep) {
  if (!sel) return;
  for (const o of Array.from(sel.options)) {
    const hide = off(o.value) && !(keep && o.selected);
    o.hidden = hide;
    o.disabled = hide;
  }
  const chosen = sel.options[sel.selectedIndex];
  if (chosen && chosen.disabled) {
    const first = Array.from(sel.options).find((o) => !o.disabled);
    if (first) sel.value = first.value;
  }
}

// Offers each condition only on the chains that take it: a row the chain
// does not take is hidden, unless it holds a value (a stored rule's, which
// the server then refuses, so it is never lost unseen).
function fwChainChanged(kind) {
  const pre = FW_KINDS[kind].pre;
  const chain = $(pre + '-chain').value;
  for (const f of kindFields(kind)) {
    const row = $(pre + '-plus-' + f.key).parentElement;
    const open = !$(pre + '-field-' + f.key).classList.contains('hidden');
    row.classList.toggle('hidden', !chainTakes(f.key, chain) && !open);
    const limit = CHAIN_ENTRY_LIMITS[f.key];
    if (limit) limitEntries($(pre + '-val-' + f.key), (v) => limit(v, String(chain || '').toLowerCase()), open);
  }
  if (kind === 'nat') limitEntries($('nat-action'), (v) => (NAT_ACTION_LIMITS[chain] || []).includes(v), true);
}

const KIND_LETTER = { filter: 'F', nat: 'N', mangle: 'M' };
const ADDR_LIST_ACTIONS = ['add-dst-to-address-list', 'add-src-to-address-list'];
const NAT_TO = ['src-nat', 'dst-nat', 'netmap', 'same', 'socksify', 'endpoint-independent-nat'];

// The controls of an action: [id suffix, JSON key, label, control, kinds,
// actions, placeholder, trimmed]. For any other action the key is sent as
// "" (new_dscp as 0).
const FW_ACTION_FIELDS = [
  ['rejectwith', 'reject_with', 'Reject With', 'reject', 'F', ['reject']],
  ['jumptarget', 'jump_target', 'Jump Target', 'text', 'FNM', ['jump'], 'chain name', false],
  ['action-addrlist', 'address_list', 'Address List', 'addrtext', 'FNM', ADDR_LIST_ACTIONS, 'list name', false],
  ['action-timeout', 'address_list_timeout', 'Timeout', 'text', 'FNM', ADDR_LIST_ACTIONS, 'none or 1d 00:00:00', false],
  ['toaddr', 'to_addresses', 'To Addresses', 'text', 'N', NAT_TO, '192.168.10.50 or WAN IP', true],
  ['toport', 'to_ports', 'To Ports', 'text', 'N', [...NAT_TO, 'redirect', 'masquerade'], '80 or 8080 or 1024-65535', true],
  ['newconnmark', 'new_connection_mark', 'New Connection Mark', 'text', 'M', ['mark-connection'], 'e.g. wan1_conn', true],
  ['newroutingmark', 'new_routing_mark', 'New Routing Mark', 'text', 'M', ['mark-routing'], 'e.g. to_wan2', true],
  ['newpktmark', 'new_packet_mark', 'New Packet Mark', 'text', 'M', ['mark-packet'], 'e.g. qos_voip', true],
  ['newmss', 'new_mss', 'New TCP MSS', 'text', 'M', ['change-mss'], '1440 or clamp-to-pmtu', true],
  ['newdscp', 'new_dscp', 'New DSCP', 'dscp', 'M', ['change-dscp'], '0-63', true],
  ['newttl', 'new_ttl', 'New TTL', 'text', 'M', ['change-ttl'], '64, +1 or -1', true],
  ['newpriority', 'new_priority', 'New Priority', 'text', 'M', ['set-priority'], '0-7', true],
].map(([id, json, label, control, kinds, actions, placeholder, trim]) => ({ id, json, label, control, kinds, actions, placeholder, trim }));

const PASSTHROUGH_ACTIONS = ['mark-connection', 'mark-routing', 'mark-packet', 'change-mss', 'change-dscp', 'change-ttl', 'set-priority'];
const REJECT_WITH = ['icmp-network-unreachable', 'icmp-host-unreachable', 'icmp-port-unreachable', 'icmp-admin-prohibited', 'tcp-reset'];
const FW_DIALOG_TABS = ['general', 'advanced', 'extra', 'action', 'statistics'];

function kindFields(kind) {
  const letter = KIND_LETTER[kind];
  let list = FW_FIELDS.filter((f) => f.kinds.includes(letter));
  if (kind === 'mangle') {
    const extra = MANGLE_EXTRA.map((k) => list.find((f) => f.key === k));
    list = [...list.filter((f) => f.tab !== 'Extra'), ...extra];
  }
  return list;
}

const fwEl = (kind, key, part) => $(FW_KINDS[kind].pre + '-' + part + '-' + key);
const placeholderOf = (f, kind) => (typeof f.extra === 'object' && !Array.isArray(f.extra) ? f.extra[KIND_LETTER[kind]] : typeof f.extra === 'string' ? f.extra : '');

function fwControl(kind, f) {
  const id = FW_KINDS[kind].pre + '-val-' + f.key;
  switch (f.control) {
    case 'text': return h('input', { id, class: 'q-input font-mono', type: 'text', placeholder: placeholderOf(f, kind) });
    case 'checks':
    case 'days':
      return h('div', { id, class: 'flex flex-wrap gap-3' }, ...f.extra.map((v) => h('label', { class: 'q-check' }, h('input', { type: 'checkbox', value: v }), h('span', { text: v }))));
    default: return h('select', { id, class: 'q-select' });
  }
}

// One optional row: label, "+", and the hidden box with the invert tick,
// the control and "-".
function fwRow(kind, f) {
  const pre = FW_KINDS[kind].pre;
  return h('div', { class: 'flex items-start gap-3 py-1' },
    h('div', { class: 'w-44 shrink-0 pt-1.5 text-xs font-semibold text-slate-400', text: f.label }),
    h('button', { id: pre + '-plus-' + f.key, type: 'button', class: 'q-btn q-btn-xs', text: '+', attrs: { 'aria-label': 'Add ' + f.label }, dataset: { act: 'fw-row-open', kind, key: f.key } }),
    h('div', { id: pre + '-field-' + f.key, class: 'hidden flex flex-1 items-center gap-2' },
      f.inv ? h('label', { class: 'q-check', title: 'Invert match (!)' }, h('input', { id: pre + '-inv-' + f.key, type: 'checkbox' }), h('span', { text: '!' })) : null,
      h('div', { class: 'flex-1 min-w-0' }, fwControl(kind, f)),
      h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'Remove / Clear', text: '-', attrs: { 'aria-label': 'Remove ' + f.label }, dataset: { act: 'fw-row-close', kind, key: f.key } })));
}

function fwActionControl(kind, a) {
  const id = FW_KINDS[kind].pre + '-act-' + a.id;
  if (a.control === 'reject') return h('select', { id, class: 'q-select' }, ...REJECT_WITH.map((v) => h('option', { value: v, text: v })));
  if (a.control === 'dscp') return h('input', { id, class: 'q-input', type: 'number', min: 0, max: 63, placeholder: a.placeholder });
  return h('input', { id, class: 'q-input font-mono', type: 'text', placeholder: a.placeholder, attrs: a.control === 'addrtext' ? { list: 'fw-addrlist-datalist' } : undefined });
}

function buildFwDialog(kind) {
  const k = FW_KINDS[kind];
  const pre = k.pre;
  const fields = kindFields(kind);
  const rows = (tab) => fields.filter((f) => f.tab === tab).map((f) => fwRow(kind, f));
  const actionBoxes = FW_ACTION_FIELDS.filter((a) => a.kinds.includes(KIND_LETTER[kind]))
    .map((a) => h('div', { id: pre + '-box-' + a.id, class: 'hidden' }, labelled(a.label, fwActionControl(kind, a))));
  const stat = (label, id) => h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: label }), h('div', { id, class: 'text-lg font-bold font-mono', text: '0' }));
  const graph = (title, id, legend) => h('div', { class: 'q-card' },
    h('div', { class: 'flex justify-between text-xs text-slate-400' }, h('span', { text: title }), h('span', { id: legend, class: 'font-mono text-emerald-300', text: '0' })),
    svgBox(id));
  const enabled = h('input', { id: pre + '-enabled', type: 'checkbox' });
  const chain = h('select', { id: pre + '-chain', class: 'q-select' }, ...k.chains.map((c) => h('option', { value: c, text: c })));
  const action = h('select', { id: pre + '-action', class: 'q-select' }, ...k.actions.map((a) => (Array.isArray(a) ? h('option', { value: a[0], text: a[1] }) : h('option', { value: a, text: a }))));
  const log = h('input', { id: pre + '-log', type: 'checkbox' });
  const tos = h('select', { id: pre + '-tos', class: 'q-select' }, ...TOS.map(([v, l]) => h('option', { value: v, text: l })));
  // The NAT dialog corrects the action first, so the entries the new chain
  // does not take are never the chosen one.
  chain.addEventListener('change', () => { if (kind === 'nat') handleNATChainChange(); fwChainChanged(kind); });
  action.addEventListener('change', () => fwActionChanged(kind, true));
  log.addEventListener('change', () => {
    if (log.checked) fwRowOpen(kind, 'logprefix', false); else fwRowClose(kind, 'logprefix');
  });
  const form = h('form', { id: pre + '-form', class: 'flex min-h-0 flex-1 flex-col' },
    h('input', { id: pre + '-id', type: 'hidden' }),
    h('div', { class: 'flex flex-wrap gap-1 border-b border-slate-800 px-5 pt-3 pb-2' }, ...FW_DIALOG_TABS.map((t) =>
      h('button', { id: pre + '-tab-btn-' + t, type: 'button', class: 'q-subtab', text: t[0].toUpperCase() + t.slice(1), dataset: { act: 'fw-dlg-tab', kind, tab: t } }))),
    h('div', { class: 'flex min-h-0 flex-1 gap-4 overflow-y-auto px-5 py-3' },
      h('div', { class: 'flex-1 min-w-0' },
        h('div', { id: pre + '-pane-general', class: 'space-y-1' },
          h('div', { class: 'grid gap-3 md:grid-cols-3 pb-2' },
            h('label', { class: 'q-check md:col-span-3' }, enabled, h('span', { text: 'Enabled' })),
            h('div', { class: 'md:col-span-2' }, labelled('Comment', h('input', { id: pre + '-comment', class: 'q-input', type: 'text' }))), labelled('Chain', chain)),
          ...rows('General')),
        h('div', { id: pre + '-pane-advanced', class: 'hidden space-y-1' }, ...rows('Advanced'), h('div', { class: 'pt-2 w-64' }, labelled('TOS', tos))),
        h('div', { id: pre + '-pane-extra', class: 'hidden space-y-1' }, ...rows('Extra')),
        h('div', { id: pre + '-pane-action', class: 'hidden space-y-3' }, labelled('Action', action),
          h('label', { class: 'q-check' }, log, h('span', { text: 'Log' })), ...rows('Action'), ...actionBoxes,
          kind === 'mangle' ? h('div', { id: pre + '-box-passthrough', class: 'hidden' }, h('label', { class: 'q-check' },
            h('input', { id: pre + '-act-passthrough', type: 'checkbox' }), h('span', { text: 'Passthrough' }))) : null),
        h('div', { id: pre + '-pane-statistics', class: 'hidden space-y-3' },
          h('div', { class: 'grid gap-3 grid-cols-2 md:grid-cols-4' }, stat('Bytes', pre + '-stat-bytes'), stat('Packets', pre + '-stat-packets'),
            stat('Rate', pre + '-stat-rate'), stat('Packet Rate', pre + '-stat-pktrate')),
          graph('Bit rate', pre + '-stat-rate-svg', pre + '-stat-legend-rate'), graph('Packet rate', pre + '-stat-pktrate-svg', pre + '-stat-legend-pktrate'))),
      h('div', { class: 'w-40 shrink-0 space-y-2 border-l border-slate-800 pl-3' },
        h('button', { id: pre + '-copy', type: 'button', class: 'q-btn q-btn-ghost w-full justify-start', dataset: { act: 'fw-dlg-copy', kind } }, icon('copy'), 'Copy'),
        h('div', { class: 'q-label pt-2', text: 'Actions' }),
        h('button', { id: pre + '-reset', type: 'button', class: 'q-btn q-btn-ghost w-full justify-start', text: 'Reset Counters', dataset: { act: 'fw-dlg-reset', kind } }),
        h('button', { id: pre + '-reset-all', type: 'button', class: 'q-btn q-btn-ghost w-full justify-start', text: 'Reset All Counters', dataset: { act: 'fw-dlg-reset-all', kind } }))),
    h('div', { class: 'q-modal-foot' },
      h('button', { type: 'button', class: 'q-btn q-btn-ghost', text: 'Cancel', dataset: { act: 'fw-dlg-close', kind } }),
      h('button', { id: pre + '-apply', type: 'button', class: 'q-btn q-btn-ghost', text: 'Apply', dataset: { act: 'fw-dlg-apply', kind } }),
      h('button', { id: pre + '-ok', type: 'submit', class: 'q-btn q-btn-primary', text: 'OK' })));
  form.addEventListener('submit', (e) => { e.preventDefault(); saveFwRule(kind, true); });
  document.body.appendChild(h('div', { id: kind + '-modal', class: 'hidden q-modal' },
    h('div', { id: kind + '-modal-window', class: 'q-modal-card flex max-w-[720px] flex-col', style: 'max-height: 92vh' },
      h('div', { class: 'q-modal-head' },
        h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: k.title + ' >' }), h('span', { id: pre + '-modal-badge', class: 'q-tag bg-slate-800 text-slate-300', text: 'New...' })),
        h('div', { class: 'flex gap-1' },
          iconButton('layers', 'Maximize / Restore', { class: 'q-close', dataset: { act: 'fw-dlg-max', kind } }),
          iconButton('x', 'Close', { class: 'q-close', dataset: { act: 'fw-dlg-close', kind } }))),
      form)));
}

// A graph box of 500 by 100 units stretched to its element.
function svgBox(id) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('id', id);
  svg.setAttribute('viewBox', '0 0 500 100');
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'mt-2 h-28 w-full');
  return svg;
}

ACTIONS['fw-row-open'] = (d) => fwRowOpen(d.kind, d.key, true);
ACTIONS['fw-row-close'] = (d) => fwRowClose(d.kind, d.key);
ACTIONS['fw-dlg-tab'] = (d) => showFwDialogTab(d.kind, d.tab);
ACTIONS['fw-dlg-close'] = (d) => closeFwDialog(d.kind);
ACTIONS['fw-dlg-apply'] = (d) => saveFwRule(d.kind, false);
ACTIONS['fw-dlg-copy'] = (d) => copyFwRule(d.kind);
ACTIONS['fw-dlg-reset'] = (d) => resetFwStatDisplay(d.kind, true);
ACTIONS['fw-dlg-reset-all'] = (d) => resetAllFwCounters(d.kind);
ACTIONS['fw-dlg-max'] = (d) => $(d.kind + '-modal-window').classList.toggle('q-maxed');

function fwRowOpen(kind, key, focus) {
  const pre = FW_KINDS[kind].pre;
  show(pre + '-plus-' + key, false);
  show(pre + '-field-' + key, true);
  if (focus) { const v = $(pre + '-val-' + key); if (v && v.focus) v.focus(); }
}

// Closes a row and clears it: text empty, picker to its first entry, invert
// unticked, state boxes unticked, days all ticked again.
function fwRowClose(kind, key) {
  const pre = FW_KINDS[kind].pre;
  const f = FW_FIELDS.find((x) => x.key === key);
  show(pre + '-plus-' + key, true);
  show(pre + '-field-' + key, false);
  const v = $(pre + '-val-' + key);
  const inv = $(pre + '-inv-' + key);
  if (inv) inv.checked = false;
  if (f.control === 'checks' || f.control === 'days') {
    for (const b of v.querySelectorAll('input')) b.checked = f.control === 'days';
  } else if (v.tagName === 'SELECT') {
    for (const o of Array.from(v.options)) if (o.dataset.extra) o.remove();
    const first = Array.from(v.options).findIndex((o) => !o.disabled);
    v.selectedIndex = first < 0 ? 0 : first;
  } else {
    v.value = '';
  }
}

// The choices of a row's picker; a stored value not among them is kept as
// an extra entry by selectKeeping.
function fillFwPicker(kind, f, value) {
  const el = $(FW_KINDS[kind].pre + '-val-' + f.key);
  if (f.control === 'iface') populateInterfaceSelect(el, value);
  else if (f.control === 'addrlist') populateAddressListSelect(el, value);
  else if (f.control === 'geo') populateGeoIPSelect(el, value);
  else if (f.control === 'select') {
    el.replaceChildren(...f.extra(kind).map((c) => (Array.isArray(c) ? h('option', { value: c[0], text: c[1] }) : h('option', { value: c, text: c }))));
    if (value) selectKeeping(el, value, value);
  }
}

// Fills a row from a stored value: nothing, "" or "all" closes it; a
// leading "!" ticks the invert box.
function setFwFieldVal(kind, f, stored) {
  const pre = FW_KINDS[kind].pre;
  fwRowClose(kind, f.key);
  const v = $(pre + '-val-' + f.key);
  if (f.control === 'checks') {
    const list = asList(stored);
    if (!list.length) return;
    for (const b of v.querySelectorAll('input')) b.checked = list.includes(b.value);
    fwRowOpen(kind, f.key, false);
    return;
  }
  if (f.control === 'days') {
    const text = String(stored || '');
    if (!text) return;
    for (const b of v.querySelectorAll('input')) b.checked = text.includes(b.value);
    fwRowOpen(kind, f.key, false);
    return;
  }
  let text = stored === undefined || stored === null ? '' : String(stored);
  if (text === '' || text === 'all') { fillFwPicker(kind, f, ''); return; }
  if (f.inv && text.startsWith('!')) { $(pre + '-inv-' + f.key).checked = true; text = text.slice(1); }
  fillFwPicker(kind, f, text);
  if (v.tagName !== 'SELECT') v.value = text;
  fwRowOpen(kind, f.key, false);
}

// A row's value: "" when closed; with the invert box ticked, "!" and the
// value without one leading "!".
function getFwFieldVal(kind, f) {
  const pre = FW_KINDS[kind].pre;
  const open = !$(pre + '-field-' + f.key).classList.contains('hidden');
  const v = $(pre + '-val-' + f.key);
  if (f.control === 'checks') return open ? Array.from(v.querySelectorAll('input:checked')).map((b) => b.value) : [];
  if (f.control === 'days') return open ? Array.from(v.querySelectorAll('input:checked')).map((b) => b.value).join(',') : '';
  if (!open) return '';
  const text = String(v.value || '').trim();
  if (!text) return '';
  const inv = $(pre + '-inv-' + f.key);
  return inv && inv.checked ? '!' + text.replace(/^!/, '') : text;
}

function showFwDialogTab(kind, tab) {
  const pre = FW_KINDS[kind].pre;
  for (const t of FW_DIALOG_TABS) {
    show(pre + '-pane-' + t, t === tab);
    $(pre + '-tab-btn-' + t).classList.toggle('q-active', t === tab);
  }
  if (tab === 'statistics') startFwStatPolling(kind); else stopFwStatPolling(kind);
}

// Shows the controls of the chosen action. A change to log ticks Log and
// opens its prefix.
function fwActionChanged(kind, byUser) {
  const pre = FW_KINDS[kind].pre;
  const action = $(pre + '-action').value;
  for (const a of FW_ACTION_FIELDS) {
    if (a.kinds.includes(KIND_LETTER[kind])) show(pre + '-box-' + a.id, a.actions.includes(action));
  }
  if (kind === 'mangle') show(pre + '-box-passthrough', PASSTHROUGH_ACTIONS.includes(action));
  if (byUser && action === 'log') { $(pre + '-log').checked = true; fwRowOpen(kind, 'logprefix', false); }
}

// NAT: a chain change corrects an action that does not belong to it.
function handleNATChainChange() {
  const chain = $('nat-chain').value;
  const action = $('nat-action');
  if (chain === 'srcnat' && ['dst-nat', 'redirect'].includes(action.value)) action.value = 'masquerade';
  if (chain === 'dstnat' && ['masquerade', 'src-nat'].includes(action.value)) action.value = 'dst-nat';
  fwActionChanged('nat', false);
}

const fwList = (kind) => state[{ filter: 'filterRules', nat: 'natRules', mangle: 'mangleRules' }[kind]];
const fwEditing = {};

function openFwDialog(kind, rule) {
  const k = FW_KINDS[kind];
  const pre = k.pre;
  fwEditing[kind] = rule ? JSON.parse(JSON.stringify(rule)) : null;
  showFwDialogTab(kind, 'general');
  setText(pre + '-modal-badge', rule ? '#' + (rule.order || rule.id) : 'New...');
  $(pre + '-id').value = rule ? rule.id : '';
  $(pre + '-enabled').checked = rule ? !rule.disabled : true;
  $(pre + '-comment').value = rule ? rule.comment || '' : '';
  selectKeeping($(pre + '-chain'), rule && rule.chain ? rule.chain : k.chain);
  selectKeeping($(pre + '-action'), rule && rule.action ? rule.action : k.action);
  $(pre + '-log').checked = !!(rule && rule.log);
  selectKeeping($(pre + '-tos'), rule ? rule.tos || '' : '', rule && rule.tos);
  for (const f of kindFields(kind)) setFwFieldVal(kind, f, rule ? rule[f.json] : '');
  for (const a of FW_ACTION_FIELDS.filter((x) => x.kinds.includes(KIND_LETTER[kind]))) {
    const el = $(pre + '-act-' + a.id);
    const v = rule ? rule[a.json] : '';
    if (a.control === 'reject') selectKeeping(el, v || REJECT_WITH[0]);
    else el.value = a.control === 'dscp' ? (v ? String(v) : '') : (v || '');
  }
  if (kind === 'mangle') $(pre + '-act-passthrough').checked = !rule || rule.passthrough !== false;
  populateCommonAddrListDatalist();
  resetFwStatDisplay(kind, false, rule);
  fwActionChanged(kind, false);
  fwChainChanged(kind);
  show(kind + '-modal', true);
}

function closeFwDialog(kind) {
  stopFwStatPolling(kind);
  show(kind + '-modal', false);
}

function openAddFilterModal() { openFwDialog('filter', null); }
function openAddNATModal() { openFwDialog('nat', null); }
function openAddMangleModal() { openFwDialog('mangle', null); }
function openEditFwRule(kind, id) { const r = fwList(kind).find((x) => x.id === id); if (r) openFwDialog(kind, r); }
function openEditFilterModal(id) { openEditFwRule('filter', id); }
function openEditNATModal(id) { openEditFwRule('nat', id); }
function openEditMangleModal(id) { openEditFwRule('mangle', id); }

// The rule as the dialog says it: the stored rule (when editing) with every
// key of the dialog laid over it.
function assembleFwRule(kind) {
  const pre = FW_KINDS[kind].pre;
  const action = $(pre + '-action').value;
  const body = fwEditing[kind] ? JSON.parse(JSON.stringify(fwEditing[kind])) : {};
  delete body.packets;
  delete body.bytes;
  Object.assign(body, {
    id: $(pre + '-id').value, chain: $(pre + '-chain').value, action, comment: $(pre + '-comment').value.trim(),
    disabled: !$(pre + '-enabled').checked, log: $(pre + '-log').checked, tos: $(pre + '-tos').value,
  });
  for (const f of kindFields(kind)) body[f.json] = getFwFieldVal(kind, f);
  if (!body.protocol) body.protocol = 'all';
  for (const a of FW_ACTION_FIELDS.filter((x) => x.kinds.includes(KIND_LETTER[kind]))) {
    const raw = $(pre + '-act-' + a.id).value;
    const on = a.actions.includes(action);
    if (a.control === 'dscp') body[a.json] = on ? parseInt(raw, 10) || 0 : 0;
    else body[a.json] = on ? (a.trim ? raw.trim() : raw) : '';
  }
  if (kind === 'mangle') body.passthrough = $(pre + '-act-passthrough').checked;
  return body;
}

async function saveFwRule(kind, close) {
  const k = FW_KINDS[kind];
  const body = assembleFwRule(kind);
  let data = null;
  const r = await act('POST', '/firewall/' + kind, body, 'Error', k.fail, async (d) => { data = d || {}; });
  if (!r || !r.ok) return;
  // A rule stored but not on the host (an interface list no interface
  // holds, ...) is never shown as applied: the answer says why.
  if (data.not_applied) showToast(k.saved[0], 'Saved, but not applied: ' + data.not_applied, 'info');
  else showToast(k.saved[0], k.saved[1], 'success');
  if (close) {
    closeFwDialog(kind);
  } else if (data.id) {
    // A further Apply updates the rule it created.
    $(k.pre + '-id').value = data.id;
    setText(k.pre + '-modal-badge', '#' + data.id);
    if (!fwEditing[kind]) fwEditing[kind] = { ...body, id: data.id };
  }
  loadFirewall(false);
}

function applyFilterRule(close) { return saveFwRule('filter', close); }
function applyNATRule(close) { return saveFwRule('nat', close); }
function applyMangleRule(close) { return saveFwRule('mangle', close); }

function copyFwRule(kind) {
  const k = FW_KINDS[kind];
  $(k.pre + '-id').value = '';
  setText(k.pre + '-modal-badge', 'New...');
  if (fwEditing[kind]) fwEditing[kind] = { ...fwEditing[kind], id: '', order: 0 };
  showToast('Rule Cloned', k.cloned, 'info');
}

// Statistics -------------------------------------------------------------------

function formatBps(bps) {
  const v = Number(bps) || 0;
  if (v >= 1e9) return (v / 1e9).toFixed(1) + ' Gbps';
  if (v >= 1e6) return (v / 1e6).toFixed(1) + ' Mbps';
  if (v >= 1e3) return (v / 1e3).toFixed(1) + ' kbps';
  return Math.round(v) + ' bps';
}

const bytesText = (b) => formatTraffic(b).replace('/s', '');
const GROUPED = new Intl.NumberFormat('en-US');
const grouped = (n) => GROUPED.format(Number(n) || 0);

function fwStat(kind) {
  if (!state.fwStats[kind]) state.fwStats[kind] = { lastBytes: 0, lastPackets: 0, lastTime: 0, rate: [], pkt: [], timer: null };
  return state.fwStats[kind];
}

// Resets the dialog's statistics display: the histories to 30 zeros and the
// last reading to the rule's counters (or 0) at this moment.
function resetFwStatDisplay(kind, announce, rule) {
  const s = fwStat(kind);
  const pre = FW_KINDS[kind].pre;
  s.rate = new Array(30).fill(0);
  s.pkt = new Array(30).fill(0);
  s.lastBytes = rule ? Number(rule.bytes) || 0 : 0;
  s.lastPackets = rule ? Number(rule.packets) || 0 : 0;
  s.lastTime = Date.now();
  setText(pre + '-stat-bytes', rule ? bytesText(rule.bytes) : '0 B');
  setText(pre + '-stat-packets', rule ? grouped(rule.packets) : '0');
  setText(pre + '-stat-rate', '0 bps');
  setText(pre + '-stat-pktrate', '0 p/s');
  drawFwGraphs(kind);
  if (announce) showToast('Counters Reset', FW_KINDS[kind].reset, 'info');
}

async function resetAllFwCounters(kind) {
  const r = await act('POST', '/firewall/reset-counters', undefined, 'Error', 'Failed to reset counters');
  if (!r || !r.ok) return;
  resetFwStatDisplay(kind, true);
  showToast('All Counters Reset', 'All firewall counters zeroed', 'success');
  loadFirewall(false);
}

function startFwStatPolling(kind) {
  const s = fwStat(kind);
  if (s.timer) return;
  pollRuleStats(kind);
  s.timer = setInterval(() => pollRuleStats(kind), 1000);
}

function stopFwStatPolling(kind) {
  const s = fwStat(kind);
  if (s.timer) { clearInterval(s.timer); s.timer = null; }
}

async function pollRuleStats(kind) {
  const s = fwStat(kind);
  const pre = FW_KINDS[kind].pre;
  const id = $(pre + '-id').value;
  if (!id) { drawFwGraphs(kind); return; }
  try {
    const r = await api('GET', '/firewall/' + kind);
    const rule = r.ok ? asList(r.data).find((x) => x.id === id) : null;
    if (!rule) return;
    const now = Date.now();
    const dt = Math.max(0.2, (now - s.lastTime) / 1000);
    s.lastTime = now;
    const bytes = Number(rule.bytes) || 0;
    const packets = Number(rule.packets) || 0;
    const db = s.lastBytes ? Math.max(0, bytes - s.lastBytes) : 0;
    const dp = s.lastPackets ? Math.max(0, packets - s.lastPackets) : 0;
    s.lastBytes = bytes;
    s.lastPackets = packets;
    const rate = Math.round((db * 8) / dt);
    const prate = Math.round(dp / dt);
    s.rate.push(rate);
    s.pkt.push(prate);
    while (s.rate.length > 30) s.rate.shift();
    while (s.pkt.length > 30) s.pkt.shift();
    setText(pre + '-stat-bytes', bytesText(bytes));
    setText(pre + '-stat-packets', grouped(packets));
    setText(pre + '-stat-rate', formatBps(rate));
    setText(pre + '-stat-pktrate', grouped(prate) + ' p/s');
    drawFwGraphs(kind);
  } catch (e) {
    console.error('rule statistics', e);
  }
}

function drawFwGraphs(kind) {
  const s = fwStat(kind);
  const pre = FW_KINDS[kind].pre;
  renderFwSparkline(pre + '-stat-rate-svg', s.rate, 'bps', pre + '-stat-legend-rate');
  renderFwSparkline(pre + '-stat-pktrate-svg', s.pkt, 'p/s', pre + '-stat-legend-pktrate');
}

function svgEl(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// One statistics graph in a 500 by 100 drawing space.
function renderFwSparkline(id, samples, unit, legendId) {
  const svg = $(id);
  if (!svg) return;
  const fmt = (v) => (unit === 'bps' ? formatBps(v) : grouped(v) + ' p/s');
  const max = Math.max(5, ...samples);
  setText(legendId, fmt(samples[samples.length - 1] || 0));
  const nodes = [];
  for (let i = 0; i <= 5; i++) {
    const y = 8 + i * 16.4;
    nodes.push(svgEl('line', { x1: 0, x2: 455, y1: y, y2: y, stroke: '#1e293b', 'stroke-width': 1 }));
    const label = svgEl('text', { x: 498, y: y + 3, 'text-anchor': 'end', 'font-size': 8, fill: '#64748b' });
    label.textContent = fmt(Math.round((max * (5 - i)) / 5));
    nodes.push(label);
  }
  const step = samples.length > 1 ? 455 / (samples.length - 1) : 0;
  const pts = samples.map((v, i) => [i * step, 90 - (v / max) * 80]);
  const line = pts.map(([x, y]) => x.toFixed(1) + ',' + y.toFixed(1)).join(' ');
  nodes.push(svgEl('polygon', { points: '0,90 ' + line + ' ' + (pts.length ? pts[pts.length - 1][0].toFixed(1) : 0) + ',90', fill: 'rgba(16,185,129,.15)' }));
  nodes.push(svgEl('polyline', { points: line, fill: 'none', stroke: '#10b981', 'stroke-width': 1.5 }));
  if (pts.length) nodes.push(svgEl('circle', { cx: pts[pts.length - 1][0], cy: pts[pts.length - 1][1], r: 3, fill: '#34d399' }));
  svg.replaceChildren(...nodes);
}
