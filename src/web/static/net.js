// Quenzo web interface: the network screens (dashboard, interface tree,
// interface, VLAN and role-tag dialogs, bridges). Loaded after app.js.
'use strict';

Object.assign(state, {
  roles: [], dhcpClients: [], bridgeSummary: null,
  expandedParents: new Set(['eth0']),
  currentModalIface: null,
  activeIfaceSubTab: 'tree',
  bridgeSubTab: 'bridges', bridges: [], bridgePorts: [], bridgeVLANs: [], bridgeHosts: [], eoipTunnels: [],
});

addScreen({ tab: 'dashboard', group: 'Overview', order: 10, label: 'Dashboard', icon: 'dashboard', rates: true,
  title: 'Dashboard Overview', subtitle: 'Live router performance and network telemetry',
  refresh: () => renderDashboard() });
addScreen({ tab: 'interfaces', group: 'Networking', order: 10, label: 'Interfaces', icon: 'interfaces', rates: true,
  badge: { id: 'badge-ifaces-count', count: () => state.interfaces.length },
  title: 'Network Interfaces', subtitle: 'Interface Table View',
  loader: () => enterInterfacesTab(),
  refresh: () => { if (state.activeIfaceSubTab === 'roles') renderRolesTable(); else renderInterfacesList(); } });
addScreen({ tab: 'bridge', group: 'Networking', order: 40, label: 'Bridge', icon: 'bridge',
  badge: { id: 'badge-bridge-count', count: () => (state.bridgeSummary && state.bridgeSummary.bridges_count) || 0 },
  title: 'Bridge Interfaces',
  subtitle: 'IEEE 802.1D / 802.1Q VLAN-aware Layer 2 switching, RSTP & hardware forwarding (FDB)',
  loader: () => { switchBridgeSubTab(state.bridgeSubTab, true); return loadBridge(); } });

addPoll({ path: '/roles', every: BADGE_EVERY, tabs: ['interfaces'], take: (d) => { state.roles = asList(d); setText('badge-roles-count', state.roles.length); } });
// The interface tree's DHCP pills.
addPoll({ path: '/dhcp/clients', every: BADGE_EVERY, tabs: ['interfaces', 'dhcp-client'], take: (d) => { state.dhcpClients = asList(d); } });
// Bridge member ports take no DHCP client: the screens that offer one know them.
addPoll({ path: '/bridge/ports', every: BADGE_EVERY, tabs: ['interfaces', 'dhcp-client'], take: (d) => { state.bridgePorts = asList(d); } });
addPoll({ path: '/bridge/summary', every: BADGE_EVERY, tabs: ['bridge'], take: (d) => {
  state.bridgeSummary = d || {};
  const b = state.bridgeSummary;
  setText('bridge-stat-bridges', b.bridges_count || 0);
  setText('bridge-stat-ports', b.ports_count || 0);
  setText('bridge-stat-hosts', b.hosts_count || 0);
} });

// ---------------------------------------------------------------------------
// Role tags, dashboard, interface tree, interface and VLAN dialogs

const ROLE_COLORS = {
  amber: 'bg-amber-500/20 text-amber-200 border-amber-500',
  blue: 'bg-blue-500/20 text-blue-200 border-blue-500',
  cyan: 'bg-cyan-500/20 text-cyan-200 border-cyan-500',
  emerald: 'bg-emerald-500/20 text-emerald-200 border-emerald-500',
  purple: 'bg-purple-500/20 text-purple-200 border-purple-500',
  rose: 'bg-rose-500/20 text-rose-200 border-rose-500',
  indigo: 'bg-indigo-500/20 text-indigo-200 border-indigo-500',
  sky: 'bg-sky-500/20 text-sky-200 border-sky-500',
  slate: 'bg-slate-800 text-slate-300 border-slate-500',
};

function roleTheme(color) {
  const c = String(color || '').toLowerCase();
  return ROLE_COLORS[c] ? c : 'blue';
}

function findRole(name) {
  const n = String(name || '').toLowerCase();
  return state.roles.find((r) => String(r.name || '').toLowerCase() === n || String(r.id || '').toLowerCase() === n) || null;
}

// A coloured badge element for a role name; an interface without a role
// shows as LAN.
function getRoleBadge(roleName) {
  const name = roleName || 'LAN';
  const tag = findRole(name);
  const theme = roleTheme(tag && tag.color);
  return h('span', { class: 'inline-block rounded-md border px-2 py-0.5 text-[11px] font-bold ' + ROLE_COLORS[theme],
    title: roleName ? 'Role Tag: ' + name : 'No role set (shown as LAN)', text: name });
}

function lc(s) { return String(s || '').toLowerCase(); }

function supportsVLAN(i) {
  if (!i || i.is_vlan) return false;
  const n = lc(i.name), t = lc(i.type), r = lc(i.role);
  if (n === 'lo' || t === 'loopback' || r === 'loopback') return false;
  if (t === 'wireguard' || n.startsWith('wg')) return false;
  if (t === 'ppp' || n.startsWith('ppp')) return false;
  if (['dummy', 'gre', 'sit', 'tun', 'tap'].includes(t)) return false;
  if (['gre', 'sit', 'ipsec', 'xfrm', 'dummy'].some((p) => n.startsWith(p))) return false;
  return !n.includes('.');
}

function supportsDHCPClient(i) {
  if (!i) return false;
  const n = lc(i.name), t = lc(i.type), r = lc(i.role);
  if (n === 'lo' || t === 'loopback' || r === 'loopback') return false;
  if (t === 'wireguard' || n.startsWith('wg')) return false;
  if (t === 'ppp' || ['ppp', 'l2tp', 'pptp'].some((p) => n.startsWith(p))) return false;
  if (['dummy', 'gre', 'sit', 'tun', 'tap'].includes(t)) return false;
  if (['gre', 'sit', 'ipsec', 'xfrm', 'dummy'].some((p) => n.startsWith(p))) return false;
  return !(state.bridgePorts || []).some((p) => p.interface === i.name);
}

function ipv4List(i) { return Array.isArray(i.ipv4) ? i.ipv4 : []; }
function ipv6List(i) { return Array.isArray(i.ipv6) ? i.ipv6 : []; }
function rateText(i, dir) { return (i.rate && i.rate[dir === 'rx' ? 'rx_human' : 'tx_human']) || '0 B/s'; }
function dhcpClientOf(name) { return (state.dhcpClients || []).find((c) => c.interface === name) || null; }

function statePill(i, act) {
  const up = i.state === 'UP';
  return h('button', {
    type: 'button', class: 'q-pill ' + (up ? 'border-emerald-700 text-emerald-300' : 'border-rose-700 text-rose-300'),
    title: 'Click to toggle link status', text: i.state || 'DOWN',
    dataset: act ? { act, name: i.name, to: up ? 'down' : 'up' } : undefined,
  });
}

ACTIONS['iface-toggle'] = (d) => toggleInterfaceState(d.name, d.to);
ACTIONS['iface-edit'] = (d) => openIfaceModal(d.name);
ACTIONS['iface-expand'] = (d) => toggleExpand(d.name);
ACTIONS['iface-add-vlan'] = (d) => openVlanModal(d.name);
ACTIONS['vlan-delete'] = (d) => confirmDeleteVlan(d.name);
ACTIONS['iface-manage-tags'] = () => { closeIfaceModal(); state.activeIfaceSubTab = 'roles'; navigate('interfaces'); };
ACTIONS['dhcp-add'] = (d) => openDHCPClientModalForIface(d.name);

// Dashboard ------------------------------------------------------------------

function renderDashboard() {
  renderPortMatrix(state.interfaces);
  renderQuickInterfaces(state.interfaces);
}

function renderPortMatrix(list) {
  const sig = JSON.stringify(list.map((i) => [i.name, i.state, ipv4List(i), i.mac, i.type, !!i.is_vlan, i.vlan_id]));
  const matrix = $('port-matrix');
  if (matrix.dataset.sig === sig) return;
  matrix.dataset.sig = sig;
  matrix.replaceChildren(...list.map((i) => {
    const up = i.state === 'UP';
    const dot = up ? (i.is_vlan ? 'bg-cyan-400' : 'bg-emerald-400') : 'bg-rose-500';
    const look = up ? (i.is_vlan ? 'border-cyan-800 bg-cyan-950/30' : 'border-slate-700 bg-slate-900') : 'border-slate-800 bg-slate-950 opacity-60';
    return h('div', { class: 'cursor-pointer rounded-xl border p-3 hover:border-brand-500 ' + look, dataset: { act: 'iface-edit', name: i.name } },
      h('div', { class: 'flex items-center justify-between' },
        h('span', { class: 'font-mono font-bold text-slate-100 truncate', text: i.name }),
        h('span', { class: 'h-2.5 w-2.5 rounded-full ' + dot })),
      h('div', { class: 'mt-1 font-mono text-xs text-slate-400 truncate', text: ipv4List(i)[0] || i.mac || 'No IP' }),
      h('div', { class: 'mt-1 flex justify-between text-[11px] text-slate-500' },
        h('span', { text: i.is_vlan ? 'VLAN ' + i.vlan_id : (i.type || '') }),
        h('span', { id: 'port-card-rate-' + i.name, class: 'font-mono text-emerald-400', text: rateText(i, 'rx') })));
  }));
}

// The quick table shows roles too: its signature holds each role and the
// role tags' colours, so a role change shows on the next poll.
function renderQuickInterfaces(list) {
  const body = $('quick-interfaces-tbody');
  const sig = JSON.stringify([list.map((i) => [i.name, i.state, i.role, i.mac, ipv4List(i)]), state.roles.map((r) => [r.name, r.color])]);
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!list.length) { body.replaceChildren(emptyRow(6, 'No interfaces.')); return; }
  body.replaceChildren(...list.map((i) => {
    const up = i.state === 'UP';
    return h('tr', { class: 'cursor-pointer', dataset: { act: 'iface-edit', name: i.name } },
      h('td', null, h('span', { class: 'mr-2 inline-block h-2 w-2 rounded-full ' + (up ? 'bg-emerald-400' : 'bg-rose-500') }),
        h('span', { class: 'font-mono font-semibold', text: i.name })),
      h('td', null, getRoleBadge(i.role)),
      h('td', { class: 'font-mono text-xs', text: i.mac || '-' }),
      h('td', { class: 'font-mono text-xs', text: ipv4List(i).length ? ipv4List(i).join(', ') : 'Unassigned' }),
      h('td', { class: 'font-mono text-xs' },
        h('span', { id: 'quick-rx-' + i.name, class: 'text-emerald-400 mr-2', text: '↓ ' + rateText(i, 'rx') }),
        h('span', { id: 'quick-tx-' + i.name, class: 'text-cyan-400', text: '↑ ' + rateText(i, 'tx') })),
      h('td', { class: up ? 'text-emerald-400 font-bold' : 'text-rose-400 font-bold', text: i.state || 'DOWN' }));
  }));
}

// Interface tree -------------------------------------------------------------

function vlansOf(parent) {
  return state.vlans.filter((v) => v.parent_name === parent.name || String(v.name).startsWith(parent.name + '.'));
}

function enterInterfacesTab() {
  switchIfaceSubTab(state.activeIfaceSubTab || 'tree');
}

function switchIfaceSubTab(tab) {
  state.activeIfaceSubTab = tab === 'roles' ? 'roles' : 'tree';
  const roles = state.activeIfaceSubTab === 'roles';
  show('iface-panel-tree', !roles);
  show('iface-panel-roles', roles);
  $('iface-subtab-tree').classList.toggle('q-active', !roles);
  $('iface-subtab-roles').classList.toggle('q-active', roles);
  loadRoles();
  if (!roles) renderInterfacesList();
}

function dhcpPill(client, parentLook) {
  if (!client) return null;
  const st = String(client.status || '');
  const color = st === 'bound' ? 'border-amber-600 text-amber-300' : (st === 'searching' && parentLook ? 'border-sky-600 text-sky-300' : 'border-slate-600 text-slate-400');
  const props = { class: 'q-pill ml-2 ' + color, title: 'DHCP Client: ' + st + ' (' + (client.ip_address || 'requesting...') + ')' };
  const text = 'DHCP: ' + st.toUpperCase();
  return navButton('dhcp-client', props, icon('bolt', 'h-3 w-3'), text) || h('span', props, icon('bolt', 'h-3 w-3'), text);
}

// The row's DHCP button: to the client screen, or a new client there; none
// while that screen is not built.
function dhcpAction(i) {
  if (!screenOf('dhcp-client')) return null;
  if (dhcpClientOf(i.name)) return navButton('dhcp-client', { class: 'q-btn q-btn-xs' }, icon('bolt', 'h-3 w-3'), 'DHCP');
  if (supportsDHCPClient(i)) return h('button', { type: 'button', class: 'q-btn q-btn-xs', text: '+ DHCP', dataset: { act: 'dhcp-add', name: i.name } });
  return null;
}

function renderInterfacesList() {
  const q = ($('iface-search').value || '').trim().toLowerCase();
  const parents = state.interfaces.filter((i) => !i.is_vlan);
  setText('ifaces-list-summary', parents.length + ' Interfaces • ' + state.vlans.length + ' Active VLANs');
  const shown = parents.filter((p) => {
    if (!q) return true;
    if (lc(p.name).includes(q) || lc(p.role).includes(q) || lc(p.type).includes(q)) return true;
    if (ipv4List(p).some((a) => lc(a).includes(q))) return true;
    return vlansOf(p).some((v) => lc(v.name).includes(q) || String(v.vlan_id).includes(q) ||
      ipv4List(v).some((a) => lc(a).includes(q)) || lc(v.description).includes(q));
  });
  const body = $('interfaces-tree-body');
  show('interfaces-empty', shown.length === 0);
  const sig = JSON.stringify([q, shown.map((p) => {
    const vl = vlansOf(p);
    const c = dhcpClientOf(p.name);
    return [p.name, p.state, p.role, ipv4List(p), p.mtu, p.description, vl.length, state.expandedParents.has(p.name), c && c.status, supportsDHCPClient(p),
      vl.map((v) => [v.name, v.state, v.role, v.description, ipv4List(v), v.mtu, (dhcpClientOf(v.name) || {}).status])];
  }), state.roles.map((r) => [r.name, r.color])]);
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  const rows = [];
  for (const p of shown) {
    const vl = vlansOf(p);
    const open = vl.length > 0 && state.expandedParents.has(p.name);
    const t = lc(p.type);
    const tile = t === 'loopback' ? 'LO' : t === 'wireguard' ? 'WG' : t === 'bridge' ? 'BR' : 'NIC';
    const expander = vl.length
      ? h('button', { type: 'button', class: 'q-chevron' + (open ? ' q-open' : ''), text: '▶', title: 'VLAN drawer', dataset: { act: 'iface-expand', name: p.name } })
      : h('span', { class: 'inline-block h-1.5 w-1.5 rounded-full bg-slate-600' });
    const vlanPill = vl.length
      ? h('button', { type: 'button', class: 'q-pill border-cyan-800 text-cyan-300 ml-2', text: vl.length + (vl.length > 1 ? ' VLANs' : ' VLAN'), dataset: { act: 'iface-expand', name: p.name } })
      : h('span', { class: 'q-pill border-slate-800 text-slate-500 ml-2', text: '0 VLANs' });
    rows.push(h('tr', { dataset: { iface: p.name } },
      h('td', null, expander),
      h('td', null,
        h('div', { class: 'flex items-center' },
          h('span', { class: 'mr-2 rounded bg-slate-800 px-1.5 py-0.5 text-[10px] font-bold text-slate-300', text: tile }),
          h('button', { type: 'button', class: 'font-mono font-semibold text-slate-100 hover:underline', text: p.name, dataset: { act: vl.length ? 'iface-expand' : 'iface-edit', name: p.name } }),
          h('button', { type: 'button', class: 'ml-1 text-slate-500 hover:text-slate-200', title: 'Edit', attrs: { 'aria-label': 'Edit ' + p.name }, dataset: { act: 'iface-edit', name: p.name } }, icon('pencil', 'h-3.5 w-3.5')),
          vlanPill),
        h('div', { class: 'text-[11px] text-slate-500', text: p.type || '' })),
      h('td', null, getRoleBadge(p.role), h('div', { class: 'text-[11px] text-slate-400', text: p.description || '-' })),
      h('td', { class: 'font-mono text-xs' }, ipv4List(p)[0] || 'Unassigned', dhcpPill(dhcpClientOf(p.name), true)),
      h('td', { class: 'font-mono text-xs' }, h('div', { text: p.mac || 'N/A' }), h('div', { class: 'text-slate-500', text: 'MTU ' + p.mtu })),
      h('td', { class: 'font-mono text-xs' },
        h('div', { id: 'iface-rate-rx-' + p.name, class: 'text-emerald-400', text: '↓ ' + rateText(p, 'rx') }),
        h('div', { id: 'iface-rate-tx-' + p.name, class: 'text-cyan-400', text: '↑ ' + rateText(p, 'tx') })),
      h('td', null, statePill(p, 'iface-toggle')),
      actionsCell(
        dhcpAction(p),
        supportsVLAN(p) ? h('button', { type: 'button', class: 'q-btn q-btn-xs', text: '+ Add VLAN', dataset: { act: 'iface-add-vlan', name: p.name } }) : null,
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'iface-edit', name: p.name } }))));
    if (open) rows.push(renderVlanDrawer(p, vl));
  }
  body.replaceChildren(...rows);
}

function renderVlanDrawer(p, vl) {
  const inner = h('table', { class: 'q-table' },
    h('thead', null, h('tr', null, ...['VLAN ID', 'Interface Device', 'Subnet Gateway', 'Role / Alias', 'MTU', 'Throughput', 'Status', 'Actions']
      .map((t) => h('th', { class: t === 'Actions' ? 'text-right' : '', text: t })))),
    h('tbody', null, ...vl.map((v) => h('tr', { dataset: { iface: v.name } },
      h('td', { class: 'font-mono', text: 'VLAN ' + v.vlan_id }),
      h('td', null, h('span', { class: 'q-tree-line', text: '└─ ' }),
        h('button', { type: 'button', class: 'font-mono font-semibold hover:underline', text: v.name, dataset: { act: 'iface-edit', name: v.name } }),
        h('button', { type: 'button', class: 'ml-1 text-slate-500 hover:text-slate-200', title: 'Edit', attrs: { 'aria-label': 'Edit ' + v.name }, dataset: { act: 'iface-edit', name: v.name } }, icon('pencil', 'h-3.5 w-3.5'))),
      h('td', { class: 'font-mono text-xs' }, ipv4List(v)[0] || 'Unassigned', dhcpPill(dhcpClientOf(v.name), false)),
      h('td', null, getRoleBadge(v.role), h('div', { class: 'text-[11px] text-slate-400', text: v.description || '-' })),
      h('td', { class: 'font-mono text-xs', text: v.mtu }),
      h('td', { class: 'font-mono text-xs' },
        h('div', { id: 'vlan-rate-rx-' + v.name, class: 'text-emerald-400', text: '↓ ' + rateText(v, 'rx') }),
        h('div', { id: 'vlan-rate-tx-' + v.name, class: 'text-cyan-400', text: '↑ ' + rateText(v, 'tx') })),
      h('td', null, statePill(v, 'iface-toggle')),
      actionsCell(dhcpAction(v),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'iface-edit', name: v.name } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Delete', dataset: { act: 'vlan-delete', name: v.name } }))))));
  return h('tr', { class: 'q-drawer-row' }, h('td', { colSpan: 8, class: 'q-drawer' },
    h('div', { class: 'mb-2 flex items-center gap-3' },
      h('span', { class: 'text-sm font-semibold text-cyan-300', text: 'VLAN Sub-interfaces on ' + p.name }),
      h('span', { class: 'q-pill border-cyan-800 text-cyan-300', text: vl.length + ' Attached' }),
      h('button', { type: 'button', class: 'q-btn q-btn-xs ml-auto', text: '+ Create VLAN on ' + p.name, dataset: { act: 'iface-add-vlan', name: p.name } })),
    inner));
}

function toggleExpand(name) {
  const p = state.interfaces.find((i) => i.name === name);
  if (!p || vlansOf(p).length === 0) { state.expandedParents.delete(name); return; }
  if (state.expandedParents.has(name)) state.expandedParents.delete(name); else state.expandedParents.add(name);
  renderInterfacesList();
}

function expandAllIfaces(open) {
  if (open) {
    for (const p of state.interfaces) if (!p.is_vlan && vlansOf(p).length) state.expandedParents.add(p.name);
  } else {
    state.expandedParents.clear();
  }
  renderInterfacesList();
}

async function toggleInterfaceState(name, newState) {
  const r = await act('POST', '/interfaces/' + enc(name) + '/state', { state: newState }, 'Error', 'Failed to toggle interface state');
  if (r && r.ok) {
    showToast('Interface Updated', 'Interface ' + name + ' is now ' + newState.toUpperCase(), 'success');
    await waitForPoll();
  }
  return r && r.ok;
}

// Interface dialog -------------------------------------------------------------

function openIfaceModal(name) {
  const i = state.interfaces.find((x) => x.name === name) || state.vlans.find((x) => x.name === name);
  if (!i) return;
  state.currentModalIface = i.name;
  setText('modal-iface-title', i.name);
  setText('modal-iface-badge', i.is_vlan ? 'VLAN ' + i.vlan_id : (i.type || ''));
  const lo = i.name === 'lo' || lc(i.type) === 'loopback';
  const nameField = $('modal-iface-new-name');
  nameField.value = i.name;
  nameField.disabled = lo;
  $('modal-iface-rename-btn').disabled = lo;
  setText('modal-iface-rename-help', lo ? 'Loopback interface cannot be renamed.'
    : 'Device name in Linux (max 15 characters). Automatically preserves operational link state and metadata.');
  renderModalState(i);
  $('modal-iface-mtu').value = i.mtu || '';
  $('modal-new-ip').value = '';
  populateRoleSelects(null);
  selectKeeping($('modal-iface-role'), i.role || '', (i.role || '') + ' (not a role tag)');
  $('modal-iface-desc').value = i.description || '';
  show('modal-iface-delete-vlan', !!i.is_vlan);
  renderModalIPs();
  show('iface-modal', true);
}

function renderModalState(i) {
  setText('modal-iface-state', i.state || 'DOWN');
  $('modal-iface-state').className = 'q-pill self-center ' + (i.state === 'UP' ? 'border-emerald-700 text-emerald-300' : 'border-rose-700 text-rose-300');
}

function currentModalRecord() {
  const n = state.currentModalIface;
  return state.interfaces.find((x) => x.name === n) || state.vlans.find((x) => x.name === n) || null;
}

ACTIONS['iface-ip-remove'] = (d) => removeInterfaceIP(d.ip);

function renderModalIPs() {
  const i = currentModalRecord();
  const box = $('modal-iface-ips');
  const addrs = i ? [...ipv4List(i), ...ipv6List(i)] : [];
  if (!addrs.length) { box.replaceChildren(h('div', { class: 'text-xs text-slate-500', text: 'No IP addresses currently bound' })); return; }
  box.replaceChildren(...addrs.map((a) => h('div', { class: 'flex items-center justify-between rounded-lg border border-slate-800 bg-slate-950 px-3 py-1.5' },
    h('span', { class: 'font-mono text-sm', text: a }),
    h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Remove', dataset: { act: 'iface-ip-remove', ip: a } }))));
}

function closeIfaceModal() {
  show('iface-modal', false);
  state.currentModalIface = null;
}

async function setIfaceState(to) {
  const name = state.currentModalIface;
  if (!name) return;
  const ok = await toggleInterfaceState(name, to);
  // Only the state changed: the rest of the dialog keeps what the
  // administrator typed or chose while the change was under way.
  const i = ok && state.currentModalIface === name ? currentModalRecord() : null;
  if (i) { renderModalState(i); renderModalIPs(); }
}

async function applyMTU() {
  const name = state.currentModalIface;
  const mtu = parseInt($('modal-iface-mtu').value, 10);
  const r = await act('POST', '/interfaces/' + enc(name) + '/mtu', { mtu: Number.isNaN(mtu) ? 0 : mtu }, 'Error', 'Failed to set MTU');
  if (r && r.ok) {
    showToast('MTU Applied', 'Set MTU to ' + mtu + ' on ' + name, 'success');
    fetchData();
  }
}

async function addInterfaceIP() {
  const ip = $('modal-new-ip').value.trim();
  const name = state.currentModalIface;
  if (!ip || !name) return;
  const r = await act('POST', '/interfaces/' + enc(name) + '/ip', { ip }, 'Error', 'Failed to add IP address');
  if (r && r.ok) {
    showToast('IP Added', 'Bound ' + ip + ' to ' + name, 'success');
    $('modal-new-ip').value = '';
    await waitForPoll();
    renderModalIPs();
  }
}

async function removeInterfaceIP(ip) {
  const name = state.currentModalIface;
  if (!name || !confirm('Remove IP ' + ip + '?')) return;
  const r = await act('DELETE', '/interfaces/' + enc(name) + '/ip', { ip }, 'Error', 'Failed to remove IP address');
  if (r && r.ok) {
    showToast('IP Removed', 'Removed ' + ip, 'success');
    await waitForPoll();
    renderModalIPs();
  }
}

const IFACE_NAME_RE = /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/;

async function renameInterface() {
  const oldName = state.currentModalIface;
  const newName = $('modal-iface-new-name').value.trim();
  if (!newName) { showToast('Warning', 'Interface name cannot be empty', 'info'); return; }
  if (newName === oldName) { showToast('Info', 'Interface name is already "' + oldName + '"', 'info'); return; }
  if (newName.length > 15) { showToast('Validation Error', 'Interface name cannot exceed 15 characters (Linux IFNAMSIZ)', 'error'); return; }
  if (!IFACE_NAME_RE.test(newName)) { showToast('Validation Error', 'Name must contain only alphanumeric characters, underscores, hyphens or dots', 'error'); return; }
  const btn = $('modal-iface-rename-btn');
  btn.disabled = true;
  btn.replaceChildren(h('span', { class: 'q-spin', text: '⟳' }), ' Renaming...');
  try {
    const r = await act('POST', '/interfaces/' + enc(oldName) + '/rename', { new_name: newName }, 'Rename Failed', 'Failed to rename interface');
    if (r && r.ok) {
      state.currentModalIface = newName;
      await waitForPoll();
      if (currentModalRecord()) openIfaceModal(newName); else closeIfaceModal();
      // Said once the dialog shows the new name: what is typed from here on
      // stays in it.
      showToast('Interface Renamed', 'Successfully renamed ' + oldName + ' → ' + newName, 'success');
    }
  } finally {
    btn.disabled = false;
    btn.textContent = 'Rename';
  }
}

async function saveInterfaceMetadata() {
  let name = state.currentModalIface;
  if (!name) return;
  const newName = $('modal-iface-new-name').value.trim();
  if (newName && newName !== name && name !== 'lo') {
    let r;
    try {
      r = await api('POST', '/interfaces/' + enc(name) + '/rename', { new_name: newName });
    } catch (e) {
      showToast('Error', e.message || String(e), 'error');
      return;
    }
    if (!r.ok) { showToast('Rename Failed', errorText(r.data, 'Could not rename interface'), 'error'); return; }
    showToast('Renamed', 'Interface renamed from ' + name + ' to ' + newName, 'success');
    name = newName;
    state.currentModalIface = newName;
  }
  const role = $('modal-iface-role').value;
  const description = $('modal-iface-desc').value.trim();
  const r = await act('POST', '/interfaces/' + enc(name) + '/metadata', { role, description }, 'Error', 'Failed to save metadata');
  if (r && r.ok) {
    showToast('Saved', 'Interface configuration updated', 'success');
    closeIfaceModal();
    fetchData();
  }
}

// VLAN dialog ------------------------------------------------------------------

function openVlanModal(parent) {
  const sel = $('vlan-parent');
  const capable = state.interfaces.filter(supportsVLAN);
  if (!capable.length) {
    sel.replaceChildren(h('option', { value: '', text: 'No VLAN-capable interfaces available' }));
  } else {
    sel.replaceChildren(...capable.map((i) => h('option', { value: i.name, text: i.name + ' (' + (i.role || i.type || 'Ethernet') + ' - ' + (i.state || 'DOWN') + ')' })));
    if (parent && capable.some((i) => i.name === parent)) sel.value = parent;
  }
  for (const id of ['vlan-id', 'vlan-name', 'vlan-ip', 'vlan-desc']) $(id).value = '';
  populateRoleSelects(null);
  selectKeeping($('vlan-role'), 'LAN');
  autoSuggestVlanName();
  show('vlan-modal', true);
}

function closeVlanModal() { show('vlan-modal', false); }

function autoSuggestVlanName() {
  const p = $('vlan-parent').value;
  const id = $('vlan-id').value;
  $('vlan-name').placeholder = p && id ? p + '.' + id : 'eth0.10';
}

function setSubnetPreset(prefix) {
  const id = $('vlan-id').value || '10';
  $('vlan-ip').value = '192.168.' + id + '.1/' + prefix;
}

async function submitCreateVlan(e) {
  if (e) e.preventDefault();
  const btn = $('vlan-submit-btn');
  btn.disabled = true;
  btn.textContent = 'Creating...';
  try {
    const parent = $('vlan-parent').value;
    if (!parent) { showToast('Error', 'Please select a valid VLAN-capable parent interface', 'error'); return; }
    const body = {
      parent_name: parent, vlan_id: parseInt($('vlan-id').value, 10) || 0, name: $('vlan-name').value.trim(),
      ip_address: $('vlan-ip').value.trim(), role: $('vlan-role').value, description: $('vlan-desc').value.trim(),
      mtu: 1500, auto_up: true,
    };
    const r = await act('POST', '/vlans', body, 'Creation Failed', 'Failed to create VLAN');
    if (r && r.ok) {
      const d = r.data || {};
      showToast('VLAN Created', 'Created ' + d.name + ' (VLAN ' + d.vlan_id + ')', 'success');
      state.expandedParents.add(parent);
      closeVlanModal();
      await waitForPoll();
      if (state.activeTab !== 'interfaces') navigate('interfaces');
    }
  } finally {
    btn.disabled = false;
    btn.textContent = 'Create VLAN';
  }
}

async function confirmDeleteVlan(name) {
  if (!name || !confirm('Delete VLAN interface ' + name + '?')) return;
  const r = await act('DELETE', '/vlans/' + enc(name), undefined, 'Error', 'Failed to delete VLAN');
  if (r && r.ok) {
    showToast('VLAN Deleted', 'Interface ' + name + ' removed', 'success');
    closeIfaceModal();
    fetchData();
  }
}

// Role tags --------------------------------------------------------------------

async function loadRoles() {
  try {
    const r = await api('GET', '/roles');
    if (!r.ok) return;
    state.roles = Array.isArray(r.data) ? r.data : [];
    setText('badge-roles-count', state.roles.length);
    renderRolesTable();
    populateRoleSelects(null);
  } catch (e) {
    console.error('roles', e);
  }
}

let roleChoicesSig = '';

// The role choices of the interface and VLAN dialogs. The interface dialog
// also offers "no role" (the empty value, shown as LAN elsewhere), so an
// interface without a role keeps none when only its description is saved.
function populateRoleSelects(selected) {
  const sig = JSON.stringify(state.roles.map((r) => [r.name, r.description]));
  for (const [id, none] of [['modal-iface-role', true], ['vlan-role', false]]) {
    const sel = $(id);
    const keep = selected !== null && selected !== undefined ? selected : sel.value;
    if (sig !== roleChoicesSig || sel.options.length === 0) {
      sel.replaceChildren(...(none ? [h('option', { value: '', text: 'No role (shown as LAN)' })] : []),
        ...state.roles.map((r) => h('option', { value: r.name, text: r.name + (r.description ? ' (' + r.description + ')' : '') })));
    }
    selectKeeping(sel, keep || (none ? '' : 'LAN'));
  }
  roleChoicesSig = sig;
}

ACTIONS['role-edit'] = (d) => openRoleModal(d.id);
ACTIONS['role-delete'] = (d) => deleteRoleTag(d.id);

function renderRolesTable() {
  const body = $('roles-table-body');
  const sig = JSON.stringify(state.roles.map((r) => [r.id, r.name, r.color, r.description, r.interfaces]));
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  show('roles-empty', state.roles.length === 0);
  body.replaceChildren(...state.roles.map((r) => {
    const theme = roleTheme(r.color);
    const ifaces = Array.isArray(r.interfaces) ? r.interfaces : [];
    return h('tr', null,
      h('td', null, h('span', { class: 'inline-block rounded-md border px-2 py-0.5 text-[11px] font-bold ' + ROLE_COLORS[theme], text: r.name })),
      h('td', null, h('span', { class: 'font-semibold', text: r.name }), r.builtin ? h('span', { class: 'ml-2 q-tag bg-slate-800 text-slate-400', text: 'Builtin' }) : null),
      h('td', null, h('span', { class: 'mr-1 inline-block h-2.5 w-2.5 rounded-full border ' + ROLE_COLORS[theme] }), r.color || 'blue'),
      h('td', { class: 'text-slate-400', text: r.description || '-' }),
      h('td', null, ifaces.length
        ? ifaces.map((n) => h('button', { type: 'button', class: 'q-chip hover:border-brand-500', text: n, dataset: { act: 'iface-edit', name: n } }))
        : h('span', { class: 'text-slate-500', text: 'Unassigned (0)' })),
      actionsCell(
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'role-edit', id: r.id } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Delete', dataset: { act: 'role-delete', id: r.id } })));
  }));
}

function openRoleModal(id) {
  const r = id ? state.roles.find((x) => x.id === id) : null;
  setText('role-modal-title', r ? 'Edit Role Tag: ' + r.name : 'Add Role Tag');
  $('role-modal-id').value = r ? r.id : '';
  $('role-modal-name').value = r ? r.name : '';
  selectKeeping($('role-modal-color'), r ? roleTheme(r.color) : 'blue');
  $('role-modal-desc').value = r ? (r.description || '') : '';
  updateRoleModalPreview();
  show('role-modal', true);
}

function closeRoleModal() { show('role-modal', false); }

function updateRoleModalPreview() {
  const name = $('role-modal-name').value || 'Preview';
  const theme = roleTheme($('role-modal-color').value);
  $('role-modal-preview').replaceChildren(h('span', { class: 'inline-block rounded-md border px-2 py-0.5 text-[11px] font-bold ' + ROLE_COLORS[theme], text: name }));
}

async function submitSaveRole(e) {
  if (e) e.preventDefault();
  const name = $('role-modal-name').value.trim();
  if (!name) return;
  const id = $('role-modal-id').value;
  const body = { id, name, color: $('role-modal-color').value, description: $('role-modal-desc').value.trim() };
  const r = await act(id ? 'PUT' : 'POST', id ? '/roles/' + enc(id) : '/roles', body, 'Error', 'Failed to save role tag');
  if (r && r.ok) {
    showToast('Role Tag Saved', 'Role tag "' + name + '" saved successfully', 'success');
    closeRoleModal();
    await loadRoles();
    fetchData();
  }
}

async function deleteRoleTag(id) {
  const r0 = state.roles.find((x) => x.id === id);
  const name = r0 ? r0.name : id;
  if (!confirm('Are you sure you want to delete role tag "' + name + '"?\nInterfaces assigned to this role will default to LAN.')) return;
  const r = await act('DELETE', '/roles/' + enc(id), undefined, 'Error', 'Failed to delete role tag');
  if (r && r.ok) {
    showToast('Role Tag Deleted', 'Role tag "' + name + '" removed', 'success');
    await loadRoles();
    fetchData();
  }
}

// ---------------------------------------------------------------------------
// Bridges: bridges, ports, bridge VLAN entries, the forwarding table

async function loadBridge() {
  let res;
  try {
    res = await Promise.all(['/bridge/bridges', '/bridge/ports', '/bridge/vlans', '/bridge/summary', '/vpn/eoip', '/vlans'].map((p) => api('GET', p)));
  } catch (e) {
    console.error('bridge load', e);
    return;
  }
  const [b, p, v, s, eoip, vlans] = res;
  if (b.ok) state.bridges = Array.isArray(b.data) ? b.data : [];
  if (p.ok) state.bridgePorts = Array.isArray(p.data) ? p.data : [];
  if (v.ok) state.bridgeVLANs = Array.isArray(v.data) ? v.data : [];
  if (s.ok) state.bridgeSummary = s.data || {};
  if (eoip.ok) state.eoipTunnels = Array.isArray(eoip.data) ? eoip.data : (eoip.data && Array.isArray(eoip.data.tunnels) ? eoip.data.tunnels : []);
  if (vlans.ok) state.vlans = listedInterfaces(vlans.data);
  const hosts = (state.bridgeSummary && state.bridgeSummary.hosts_count) || 0;
  setText('bridge-badge-bridges', state.bridges.length);
  setText('bridge-badge-ports', state.bridgePorts.length);
  setText('bridge-badge-vlans', state.bridgeVLANs.length);
  setText('bridge-badge-hosts', hosts);
  setText('bridge-stat-bridges', state.bridges.length);
  setText('bridge-stat-ports', state.bridgePorts.length);
  setText('bridge-stat-hosts', hosts);
  setText('badge-bridge-count', state.bridges.length);
  renderBridges();
  renderBridgePorts();
  renderBridgeVLANs();
  if (state.bridgeSubTab === 'hosts') await loadBridgeHosts();
}

function switchBridgeSubTab(tab, quiet) {
  const tabs = ['bridges', 'ports', 'vlans', 'hosts'];
  state.bridgeSubTab = tabs.includes(tab) ? tab : 'bridges';
  for (const t of tabs) {
    show('bridge-panel-' + t, t === state.bridgeSubTab);
    $('bridge-subtab-' + t).classList.toggle('q-active', t === state.bridgeSubTab);
  }
  setText('bridge-top-action-btn', { bridges: '+ Add Bridge', ports: '+ Add Port', vlans: '+ Add VLAN Entry', hosts: 'Refresh MACs' }[state.bridgeSubTab]);
  if (state.bridgeSubTab === 'hosts' && !quiet) loadBridgeHosts();
}

function openCurrentBridgeModal() {
  switch (state.bridgeSubTab) {
    case 'ports': openAddBridgePortModal(); break;
    case 'vlans': openAddBridgeVLANModal(); break;
    case 'hosts': loadBridgeHosts(); break;
    default: openAddBridgeModal();
  }
}

// Fills a bridge choice list from state.bridges, keeping the previous choice
// (a stored bridge that is no longer listed stays as an extra entry).
function populateBridgeSelect(id, withAll, selected) {
  const sel = $(id);
  if (!sel) return;
  const keep = selected !== undefined ? selected : sel.value;
  const opts = [];
  if (withAll) opts.push(h('option', { value: '', text: 'All Bridges' }));
  for (const b of state.bridges) {
    opts.push(h('option', { value: b.name, text: withAll ? b.name : b.name + ' (' + (b.ports_count || 0) + ' ports)' }));
  }
  sel.replaceChildren(...opts);
  if (keep) selectKeeping(sel, keep, keep + ' (not listed)');
  else if (withAll) sel.value = '';
}

ACTIONS['bridge-state'] = (d) => toggleBridgeState(d.id, d.disabled === '1');
ACTIONS['bridge-edit'] = (d) => openEditBridgeModal(d.id);
ACTIONS['bridge-delete'] = (d) => deleteBridge(d.id);
ACTIONS['bridge-ip-add'] = (d) => openAddBridgeIPModal(d.id);
ACTIONS['bridge-ip-del'] = (d) => deleteBridgeIP(d.id, d.ip);

function renderBridges() {
  populateBridgeSelect('bridge-ports-filter-bridge', true);
  populateBridgeSelect('bridge-vlans-filter-bridge', true);
  populateBridgeSelect('bridge-hosts-filter-bridge', true);
  setText('bridges-count', state.bridges.length + ' Bridges');
  const body = $('bridge-table-body');
  if (!state.bridges.length) { body.replaceChildren(emptyRow(13, 'No bridge interfaces configured. Click "+ Add Bridge" to create one.')); return; }
  body.replaceChildren(...state.bridges.map((b, idx) => {
    const ips = Array.isArray(b.ip_addresses) ? b.ip_addresses : [];
    const stp = String(b.stp || 'none');
    return h('tr', { class: b.disabled ? 'q-dim' : '' },
      h('td', { class: 'text-slate-500', text: idx + 1 }),
      h('td', { class: 'font-mono font-bold' },
        b.running ? h('span', { class: 'text-emerald-400', title: 'Running (R)', text: 'R' }) : h('span', { class: 'text-slate-500', text: '-' }),
        b.disabled ? h('span', { class: 'ml-1 text-rose-400', title: 'Disabled (X)', text: 'X' }) : null),
      h('td', null, h('span', { class: 'inline-flex items-center gap-1' }, icon('bridge', 'h-3.5 w-3.5 text-slate-500'), h('span', { class: 'font-mono font-semibold', text: b.name }))),
      h('td', { class: 'font-mono', text: b.mtu }),
      h('td', { class: 'font-mono text-xs', text: b.mac_address || '-' }),
      h('td', null, h('span', { class: stp === 'none' ? 'text-slate-500' : 'text-blue-300', text: stp.toUpperCase() })),
      h('td', null, h('span', { class: b.vlan_filtering ? 'text-emerald-400' : 'text-slate-500', text: b.vlan_filtering ? 'yes' : 'no' })),
      h('td', { class: 'font-mono', text: b.pvid || 1 }),
      h('td', null, h('span', { class: (b.ports_count > 0 ? 'font-bold text-brand-400' : 'text-slate-500'), text: b.ports_count || 0 })),
      h('td', null,
        ips.length ? ips.map((ip) => h('span', { class: 'q-chip' }, ip,
          h('button', { type: 'button', class: 'text-rose-400 hover:text-rose-200', title: 'Remove', text: '×', dataset: { act: 'bridge-ip-del', id: b.id, ip } })))
          : h('span', { class: 'text-slate-500 mr-1', text: 'None' }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: '+ IP', dataset: { act: 'bridge-ip-add', id: b.id } })),
      h('td', { class: 'font-mono text-xs' }, h('div', { class: 'text-emerald-400', text: '↓ ' + (b.rx_human || '0 B') }), h('div', { class: 'text-cyan-400', text: '↑ ' + (b.tx_human || '0 B') })),
      h('td', { class: 'max-w-[12rem] truncate text-slate-400', title: b.comment || '', text: b.comment || '-' }),
      actionsCell(
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: b.disabled ? 'Enable' : 'Disable', dataset: { act: 'bridge-state', id: b.id, disabled: b.disabled ? '0' : '1' } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'bridge-edit', id: b.id } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Delete', dataset: { act: 'bridge-delete', id: b.id } })));
  }));
}

function intOr(value, dflt) {
  const n = parseInt(String(value).trim(), 10);
  return Number.isNaN(n) ? dflt : n;
}

function fillBridgeModal(b) {
  $('bridge-modal-id').value = b ? b.id : '';
  $('bridge-modal-name').value = b ? b.name : 'bridge1';
  $('bridge-modal-name').readOnly = !!b;
  $('bridge-modal-mtu').value = b && b.mtu ? b.mtu : 1500;
  $('bridge-modal-mac').value = b ? (b.mac_address || '') : '';
  selectKeeping($('bridge-modal-stp'), b && b.stp ? b.stp : 'rstp');
  $('bridge-modal-priority').value = b && b.priority !== undefined && b.priority !== null ? b.priority : 32768;
  $('bridge-modal-vlan-filtering').checked = !!(b && b.vlan_filtering);
  $('bridge-modal-pvid').value = b && b.pvid ? b.pvid : 1;
  $('bridge-modal-fast-forward').checked = !(b && b.fast_forward === false);
  $('bridge-modal-comment').value = b ? (b.comment || '') : '';
  $('bridge-modal-disabled').checked = !!(b && b.disabled);
  toggleBridgeModalVlanFiltering();
}

function openAddBridgeModal() {
  setText('bridge-modal-title', 'Add Bridge Interface');
  fillBridgeModal(null);
  show('bridge-modal', true);
}

function openEditBridgeModal(id) {
  const b = state.bridges.find((x) => x.id === id);
  if (!b) return;
  setText('bridge-modal-title', 'Edit Bridge (' + b.name + ')');
  fillBridgeModal(b);
  show('bridge-modal', true);
}

function closeBridgeModal() { show('bridge-modal', false); }

function toggleBridgeModalVlanFiltering() {
  $('bridge-modal-pvid-box').classList.toggle('opacity-40', !$('bridge-modal-vlan-filtering').checked);
}

async function submitSaveBridge(e) {
  if (e) e.preventDefault();
  const name = $('bridge-modal-name').value.trim();
  const body = {
    id: $('bridge-modal-id').value, name, mtu: intOr($('bridge-modal-mtu').value, 1500),
    mac_address: $('bridge-modal-mac').value.trim(), stp: $('bridge-modal-stp').value,
    priority: intOr($('bridge-modal-priority').value, 32768), vlan_filtering: $('bridge-modal-vlan-filtering').checked,
    pvid: intOr($('bridge-modal-pvid').value, 1), fast_forward: $('bridge-modal-fast-forward').checked,
    comment: $('bridge-modal-comment').value.trim(), disabled: $('bridge-modal-disabled').checked,
  };
  const r = await act('POST', '/bridge/bridges', body, 'Error', 'Failed to save bridge');
  if (r && r.ok) {
    showToast('Bridge Saved', 'Bridge ' + name + ' configured', 'success');
    closeBridgeModal();
    await loadBridge();
    fetchData();
  }
}

async function toggleBridgeState(id, disabled) {
  const r = await act('POST', '/bridge/bridges/' + enc(id) + '/state', { disabled }, 'Error', 'Failed to change the bridge state');
  if (r && r.ok) { await loadBridge(); fetchData(); }
}

async function deleteBridge(id) {
  const b = state.bridges.find((x) => x.id === id);
  const name = b ? b.name : id;
  if (!confirm("Are you sure you want to delete bridge '" + name + "'? All member ports will be detached.")) return;
  const r = await act('DELETE', '/bridge/bridges/' + enc(id), undefined, 'Error', 'Failed to delete bridge');
  if (r && r.ok) {
    showToast('Deleted', 'Bridge ' + name + ' deleted', 'success');
    await loadBridge();
    fetchData();
  }
}

let bridgeIPTarget = null;

function openAddBridgeIPModal(id) {
  const b = state.bridges.find((x) => x.id === id);
  if (!b) return;
  bridgeIPTarget = b.id;
  setText('bridge-ip-modal-subtitle', b.name);
  $('bridge-ip-modal-ip').value = '';
  show('bridge-ip-modal', true);
  $('bridge-ip-modal-ip').focus();
}

function closeBridgeIPModal() { show('bridge-ip-modal', false); bridgeIPTarget = null; }

async function submitAddBridgeIP(e) {
  if (e) e.preventDefault();
  const ip = $('bridge-ip-modal-ip').value.trim();
  if (!bridgeIPTarget) return;
  const r = await act('POST', '/bridge/bridges/' + enc(bridgeIPTarget) + '/ip', { ip }, 'Error', 'Failed to add IP');
  if (r && r.ok) {
    showToast('IP Assigned', ip + ' assigned to bridge', 'success');
    closeBridgeIPModal();
    await loadBridge();
    fetchData();
  }
}

async function deleteBridgeIP(id, ip) {
  if (!confirm('Remove IP address ' + ip + ' from bridge?')) return;
  const r = await act('DELETE', '/bridge/bridges/' + enc(id) + '/ip', { ip }, 'Error', 'Failed to remove IP');
  if (r && r.ok) {
    showToast('IP Removed', ip + ' removed from bridge', 'success');
    await loadBridge();
    fetchData();
  }
}

// Ports ------------------------------------------------------------------------

ACTIONS['port-state'] = (d) => toggleBridgePortState(d.id, d.disabled === '1');
ACTIONS['port-edit'] = (d) => openEditBridgePortModal(d.id);
ACTIONS['port-delete'] = (d) => deleteBridgePort(d.id);

function renderBridgePorts() {
  const filter = $('bridge-ports-filter-bridge').value;
  const ports = state.bridgePorts.filter((p) => !filter || p.bridge === filter);
  setText('bridge-ports-count', ports.length + ' Ports');
  const body = $('bridge-ports-table-body');
  if (!ports.length) { body.replaceChildren(emptyRow(11, 'No bridge ports configured. Click "+ Add Port" to attach a physical NIC, VLAN or EoIP tunnel.')); return; }
  body.replaceChildren(...ports.map((p, idx) => {
    const status = String(p.status || '');
    return h('tr', { class: p.disabled ? 'q-dim' : '' },
      h('td', { class: 'text-slate-500', text: idx + 1 }),
      h('td', { class: 'font-mono font-bold' }, p.disabled ? h('span', { class: 'text-rose-400', text: 'X' }) : h('span', { class: 'text-slate-500', text: '-' })),
      h('td', null, h('span', { class: 'inline-flex items-center gap-1' }, icon('plug', 'h-3.5 w-3.5 text-slate-500'), h('span', { class: 'font-mono font-semibold', text: p.interface }))),
      h('td', { class: 'font-mono', text: p.bridge }),
      h('td', { class: 'font-mono', text: p.pvid || 1 }),
      h('td', { class: 'text-xs', text: p.frame_types || '' }),
      h('td', null, h('span', { class: p.ingress_filtering ? 'text-amber-400' : 'text-slate-500', text: p.ingress_filtering ? 'yes' : 'no' })),
      h('td', { class: 'text-xs', text: p.horizon > 0 ? 'domain ' + p.horizon : 'none' }),
      h('td', null, h('span', { class: status === 'forwarding' ? 'text-emerald-400 font-bold' : 'text-slate-400', text: status.toUpperCase() })),
      h('td', { class: 'max-w-[12rem] truncate text-slate-400', title: p.comment || '', text: p.comment || '-' }),
      actionsCell(
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: p.disabled ? 'Enable' : 'Disable', dataset: { act: 'port-state', id: p.id, disabled: p.disabled ? '0' : '1' } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'port-edit', id: p.id } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Delete', dataset: { act: 'port-delete', id: p.id } })));
  }));
}

// The port dialog's interface choice: physical interfaces, VLANs and EoIP
// tunnels, each group left out when empty; a stored interface that none
// lists stays selectable.
function populateBridgePortCandidateSelect(selected) {
  const sel = $('bridge-port-modal-interface');
  const phys = state.interfaces.filter((i) => !['bridge', 'vlan', 'loopback'].includes(lc(i.type)) && !i.is_vlan && i.name !== 'lo');
  const groups = [h('option', { value: '', text: '(Select Interface...)' })];
  if (phys.length) groups.push(h('optgroup', { label: 'Physical Interfaces' }, ...phys.map((i) => h('option', { value: i.name, text: i.name + ' (' + (i.role || i.type || '') + ')' }))));
  if (state.vlans.length) groups.push(h('optgroup', { label: 'VLAN Sub-interfaces (802.1Q)' }, ...state.vlans.map((v) => h('option', { value: v.name, text: v.name + ' (VLAN ' + v.vlan_id + ')' }))));
  if (state.eoipTunnels.length) groups.push(h('optgroup', { label: 'EoIP Tunnels (Layer 2 VPN)' }, ...state.eoipTunnels.map((t) => h('option', { value: t.name, text: t.name + ' (Tunnel ID: ' + t.tunnel_id + ' -> ' + t.remote_address + ')' }))));
  sel.replaceChildren(...groups);
  selectKeeping(sel, selected || '', (selected || '') + ' (not listed)');
}

function fillPortModal(p) {
  $('bridge-port-modal-id').value = p ? p.id : '';
  populateBridgeSelect('bridge-port-modal-bridge', false, p ? p.bridge : (state.bridges[0] ? state.bridges[0].name : ''));
  populateBridgePortCandidateSelect(p ? p.interface : '');
  const num = (v, d) => (v === undefined || v === null ? d : v);
  $('bridge-port-modal-pvid').value = p ? num(p.pvid, 1) || 1 : 1;
  $('bridge-port-modal-path-cost').value = p ? num(p.path_cost, 10) || 10 : 10;
  $('bridge-port-modal-horizon').value = p ? num(p.horizon, 0) : 0;
  selectKeeping($('bridge-port-modal-frame-types'), p && p.frame_types ? p.frame_types : 'admit-all');
  $('bridge-port-modal-priority').value = p ? num(p.priority, 128) : 128;
  $('bridge-port-modal-learn').checked = !(p && p.learn === false);
  $('bridge-port-modal-ingress').checked = !!(p && p.ingress_filtering);
  $('bridge-port-modal-comment').value = p ? (p.comment || '') : '';
  $('bridge-port-modal-disabled').checked = !!(p && p.disabled);
}

function openAddBridgePortModal() {
  setText('bridge-port-modal-title', 'Add Port to Bridge');
  fillPortModal(null);
  show('bridge-port-modal', true);
}

function openEditBridgePortModal(id) {
  const p = state.bridgePorts.find((x) => x.id === id);
  if (!p) return;
  setText('bridge-port-modal-title', 'Edit Bridge Port (' + p.interface + ')');
  fillPortModal(p);
  show('bridge-port-modal', true);
}

function closeBridgePortModal() { show('bridge-port-modal', false); }

async function submitSaveBridgePort(e) {
  if (e) e.preventDefault();
  const bridge = $('bridge-port-modal-bridge').value;
  const iface = $('bridge-port-modal-interface').value;
  const body = {
    id: $('bridge-port-modal-id').value, bridge, interface: iface,
    pvid: intOr($('bridge-port-modal-pvid').value, 1), frame_types: $('bridge-port-modal-frame-types').value,
    ingress_filtering: $('bridge-port-modal-ingress').checked, horizon: intOr($('bridge-port-modal-horizon').value, 0),
    path_cost: intOr($('bridge-port-modal-path-cost').value, 10), priority: intOr($('bridge-port-modal-priority').value, 128),
    learn: $('bridge-port-modal-learn').checked, comment: $('bridge-port-modal-comment').value.trim(),
    disabled: $('bridge-port-modal-disabled').checked,
  };
  const r = await act('POST', '/bridge/ports', body, 'Error', 'Failed to save port');
  if (r && r.ok) {
    showToast('Port Attached', iface + ' added to ' + bridge, 'success');
    closeBridgePortModal();
    await loadBridge();
    fetchData();
  }
}

async function toggleBridgePortState(id, disabled) {
  const r = await act('POST', '/bridge/ports/' + enc(id) + '/state', { disabled }, 'Error', 'Failed to change the port state');
  if (r && r.ok) { await loadBridge(); fetchData(); }
}

async function deleteBridgePort(id) {
  const p = state.bridgePorts.find((x) => x.id === id);
  const iface = p ? p.interface : id;
  if (!confirm("Detach interface '" + iface + "' from bridge?")) return;
  const r = await act('DELETE', '/bridge/ports/' + enc(id), undefined, 'Error', 'Failed to detach port');
  if (r && r.ok) {
    showToast('Port Detached', iface + ' removed from bridge', 'success');
    await loadBridge();
    fetchData();
  }
}

// VLAN entries -------------------------------------------------------------------

ACTIONS['bvlan-state'] = (d) => toggleBridgeVLANState(d.id, d.disabled === '1');
ACTIONS['bvlan-edit'] = (d) => openEditBridgeVLANModal(d.id);
ACTIONS['bvlan-delete'] = (d) => deleteBridgeVLAN(d.id);

function chips(list, cls) {
  const items = Array.isArray(list) ? list : [];
  if (!items.length) return h('span', { class: 'text-slate-500', text: 'none' });
  return items.map((n) => h('span', { class: 'q-chip ' + cls, text: n }));
}

function renderBridgeVLANs() {
  const filter = $('bridge-vlans-filter-bridge').value;
  const list = state.bridgeVLANs.filter((v) => !filter || v.bridge === filter);
  setText('bridge-vlans-count', list.length + ' Entries');
  const body = $('bridge-vlans-table-body');
  if (!list.length) { body.replaceChildren(emptyRow(8, 'No bridge VLAN filtering entries configured. Click "+ Add VLAN Entry" to configure 802.1Q tagged ports.')); return; }
  body.replaceChildren(...list.map((v, idx) => h('tr', { class: v.disabled ? 'q-dim' : '' },
    h('td', { class: 'text-slate-500', text: idx + 1 }),
    h('td', { class: 'font-mono font-bold' }, v.disabled ? h('span', { class: 'text-rose-400', text: 'X' }) : h('span', { class: 'text-slate-500', text: '-' })),
    h('td', { class: 'font-mono', text: v.bridge }),
    h('td', { class: 'font-mono font-semibold', text: v.vlan_ids }),
    h('td', null, chips(v.tagged, 'border-cyan-800 text-cyan-300')),
    h('td', null, chips(v.untagged, 'text-slate-300')),
    h('td', { class: 'max-w-[12rem] truncate text-slate-400', title: v.comment || '', text: v.comment || '-' }),
    actionsCell(
      h('button', { type: 'button', class: 'q-btn q-btn-xs', text: v.disabled ? 'Enable' : 'Disable', dataset: { act: 'bvlan-state', id: v.id, disabled: v.disabled ? '0' : '1' } }),
      h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'bvlan-edit', id: v.id } }),
      h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', text: 'Delete', dataset: { act: 'bvlan-delete', id: v.id } })))));
}

let bridgeVlanEditing = null;

function updateBridgeVlanPortCheckboxes() {
  const bridge = $('bridge-vlan-modal-bridge').value;
  const keepTagged = new Set(collectChecked('bridge-vlan-modal-tagged'));
  const keepUntagged = new Set(collectChecked('bridge-vlan-modal-untagged'));
  if (bridgeVlanEditing) {
    for (const n of bridgeVlanEditing.tagged || []) keepTagged.add(n);
    for (const n of bridgeVlanEditing.untagged || []) keepUntagged.add(n);
    bridgeVlanEditing = null;
  }
  const ports = state.bridgePorts.filter((p) => !bridge || p.bridge === bridge).map((p) => p.interface);
  const names = [...new Set(ports)];
  const draw = (id, keep) => {
    const box = $(id);
    if (!names.length) { box.replaceChildren(h('div', { class: 'text-xs text-slate-500', text: 'No member ports found in this bridge' })); return; }
    box.replaceChildren(...names.map((n) => h('label', { class: 'q-check' }, h('input', { type: 'checkbox', value: n, checked: keep.has(n) }), h('span', { class: 'font-mono', text: n }))));
  };
  draw('bridge-vlan-modal-tagged', keepTagged);
  draw('bridge-vlan-modal-untagged', keepUntagged);
}

function collectChecked(id) {
  return Array.from($(id).querySelectorAll('input[type="checkbox"]')).filter((c) => c.checked).map((c) => c.value);
}

function fillBridgeVlanModal(v) {
  $('bridge-vlan-modal-id').value = v ? v.id : '';
  populateBridgeSelect('bridge-vlan-modal-bridge', false, v ? v.bridge : (state.bridges[0] ? state.bridges[0].name : ''));
  $('bridge-vlan-modal-ids').value = v ? v.vlan_ids : '';
  $('bridge-vlan-modal-comment').value = v ? (v.comment || '') : '';
  $('bridge-vlan-modal-disabled').checked = !!(v && v.disabled);
  $('bridge-vlan-modal-tagged').replaceChildren();
  $('bridge-vlan-modal-untagged').replaceChildren();
  bridgeVlanEditing = v;
  updateBridgeVlanPortCheckboxes();
}

function openAddBridgeVLANModal() {
  setText('bridge-vlan-modal-title', 'Add Bridge VLAN Entry');
  fillBridgeVlanModal(null);
  show('bridge-vlan-modal', true);
}

function openEditBridgeVLANModal(id) {
  const v = state.bridgeVLANs.find((x) => x.id === id);
  if (!v) return;
  setText('bridge-vlan-modal-title', 'Edit Bridge VLAN (' + v.vlan_ids + ')');
  fillBridgeVlanModal(v);
  show('bridge-vlan-modal', true);
}

function closeBridgeVlanModal() { show('bridge-vlan-modal', false); }

async function submitSaveBridgeVLAN(e) {
  if (e) e.preventDefault();
  const bridge = $('bridge-vlan-modal-bridge').value;
  const vlanIDs = $('bridge-vlan-modal-ids').value.trim();
  const body = {
    id: $('bridge-vlan-modal-id').value, bridge, vlan_ids: vlanIDs,
    tagged: collectChecked('bridge-vlan-modal-tagged'), untagged: collectChecked('bridge-vlan-modal-untagged'),
    comment: $('bridge-vlan-modal-comment').value.trim(), disabled: $('bridge-vlan-modal-disabled').checked,
  };
  const r = await act('POST', '/bridge/vlans', body, 'Error', 'Failed to save VLAN entry');
  if (r && r.ok) {
    showToast('VLAN Entry Saved', 'VLAN ' + vlanIDs + ' configured on ' + bridge, 'success');
    closeBridgeVlanModal();
    await loadBridge();
  }
}

async function toggleBridgeVLANState(id, disabled) {
  const r = await act('POST', '/bridge/vlans/' + enc(id) + '/state', { disabled }, 'Error', 'Failed to change the VLAN entry state');
  if (r && r.ok) await loadBridge();
}

async function deleteBridgeVLAN(id) {
  if (!confirm('Delete this bridge VLAN entry?')) return;
  const r = await act('DELETE', '/bridge/vlans/' + enc(id), undefined, 'Error', 'Failed to delete VLAN entry');
  if (r && r.ok) {
    showToast('Deleted', 'VLAN entry removed from bridge', 'success');
    await loadBridge();
  }
}

// Hosts --------------------------------------------------------------------------

async function loadBridgeHosts() {
  const bridge = $('bridge-hosts-filter-bridge').value;
  try {
    const r = await api('GET', '/bridge/hosts' + (bridge ? '?bridge=' + enc(bridge) : ''));
    if (r.ok) {
      state.bridgeHosts = Array.isArray(r.data) ? r.data : [];
      renderBridgeHosts();
    }
  } catch (e) {
    console.error('hosts', e);
  }
}

function renderBridgeHosts() {
  const q = ($('bridge-hosts-search').value || '').trim().toLowerCase();
  const hosts = state.bridgeHosts.filter((x) => !q || lc(x.mac).includes(q) || lc(x.interface).includes(q) || lc(x.bridge).includes(q));
  setText('bridge-hosts-count', hosts.length + ' Hosts');
  const body = $('bridge-hosts-table-body');
  if (!hosts.length) { body.replaceChildren(emptyRow(6, 'No MAC addresses learned in the forwarding database.')); return; }
  body.replaceChildren(...hosts.map((x) => {
    const flags = [];
    if (x.local) flags.push(h('span', { class: 'q-pill border-sky-700 text-sky-300', title: 'Local router interface MAC', text: 'L' }));
    if (x.static) flags.push(h('span', { class: 'q-pill border-purple-700 text-purple-300', title: 'Static entry', text: 'S' }));
    if (!x.local && !x.static) flags.push(h('span', { class: 'q-pill border-emerald-700 text-emerald-300', title: 'Dynamically learned', text: 'D' }));
    const age = Number(x.age) || 0;
    return h('tr', null,
      h('td', { class: 'font-mono', text: x.mac }),
      h('td', { class: 'font-mono', text: x.interface || '-' }),
      h('td', { class: 'font-mono', text: x.bridge || '-' }),
      h('td', { class: 'font-mono', text: x.vlan_id || 1 }),
      h('td', { class: 'font-mono', text: age > 0 ? age.toFixed(1) + 's' : '-' }),
      h('td', { class: 'space-x-1' }, flags));
  }));
}

async function flushBridgeHosts() {
  const sel = $('bridge-hosts-filter-bridge').value || (state.bridges[0] && state.bridges[0].name);
  if (!sel) { showToast('Notice', 'Please select a bridge to flush dynamic MACs', 'info'); return; }
  if (!confirm("Flush all dynamic learned MAC addresses on bridge '" + sel + "'?")) return;
  const r = await act('POST', '/bridge/hosts/flush', { bridge: sel }, 'Error', 'Failed to flush the forwarding table');
  if (r && r.ok) {
    showToast('FDB Flushed', 'Dynamic MACs flushed on ' + sel, 'success');
    await loadBridgeHosts();
  }
}

