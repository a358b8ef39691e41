// Quenzo web interface: the interfaces screen (the interface tree with its
// VLANs, the role tags) and its interface, VLAN and role-tag dialogs. The
// role badges and interface helpers here serve the other network screens.
// load-after: widgets.js
'use strict';

Object.assign(state, {
  roles: [], dhcpClients: [], bridgePorts: [],
  expandedParents: new Set(['eth0']),
  currentModalIface: null,
  activeIfaceSubTab: 'tree',
});

addScreen({ tab: 'interfaces', group: 'Networking', order: 10, label: 'Interfaces', icon: 'interfaces', rates: true,
  polls: ['/interfaces', '/vlans', '/roles', '/dhcp/clients', '/bridge/ports'],
  badge: { id: 'badge-ifaces-count', count: () => state.interfaces.length },
  title: 'Network Interfaces', subtitle: 'Interface Table View',
  build: buildInterfacesScreen, loader: () => enterInterfacesTab(),
  refresh: () => { if (state.activeIfaceSubTab === 'roles') renderRolesTable(); else renderInterfacesList(); } });

addPoll({ path: '/roles', every: BADGE_EVERY, take: (d) => { state.roles = asList(d); setText('badge-roles-count', state.roles.length); } });
// The interface tree's DHCP pills.
addPoll({ path: '/dhcp/clients', every: BADGE_EVERY, take: (d) => { state.dhcpClients = asList(d); } });
// Bridge member ports take no DHCP client: the screens that offer one know them.
addPoll({ path: '/bridge/ports', every: BADGE_EVERY, take: (d) => { state.bridgePorts = asList(d); } });

ACTIONS['iface-subtab'] = (d) => switchIfaceSubTab(d.tab);

const ROLE_COLOR_CHOICES = [['amber', 'Amber (Yellow/Orange)'], ['blue', 'Blue'], ['cyan', 'Cyan (Sky Blue)'], ['emerald', 'Emerald (Green)'], ['purple', 'Purple'],
  ['rose', 'Rose (Red)'], ['indigo', 'Indigo'], ['sky', 'Sky'], ['slate', 'Slate (Gray)']];

// A text field with its button beside it.
function inputWithButton(input, btn) { return h('div', { class: 'flex gap-2' }, input, btn); }

function buildInterfacesScreen() {
  const sortless = { head: '', headCls: 'w-8' };
  screenSection('interfaces',
    subTabBar('iface', [['tree', 'Interfaces List'], ['roles', 'Role Tags Management', 'badge-roles-count']], 'iface-subtab'),
    h('div', { id: 'iface-panel-tree', class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-3' },
        h('input', { id: 'iface-search', class: 'q-input flex-1 min-w-[16rem]', type: 'search', placeholder: 'Search interfaces by Name or IP (e.g. eth0, 192.168.1.1)...',
          oninput: () => renderInterfacesList() }),
        h('span', { id: 'ifaces-list-summary', class: 'text-xs text-slate-400', text: '0 Interfaces • 0 Active VLANs' }),
        button('Expand All', () => expandAllIfaces(true)),
        button('Collapse All', () => expandAllIfaces(false)),
        button('+ Create VLAN', () => openVlanModal(), { cls: 'q-btn-primary' })),
      tableOf('interfaces-tree-body', [sortless, { head: 'Interface / Type' }, { head: 'Role & Alias' }, { head: 'IP Address (CIDR)' }, { head: 'MAC & MTU' },
        { head: 'Throughput (RX/TX)' }, { head: 'Link State' }, { head: 'Actions' }]),
      h('div', { id: 'interfaces-empty', class: 'hidden q-empty', text: 'No interfaces found matching your search.' })),
    h('div', { id: 'iface-panel-roles', class: 'hidden q-card space-y-3' },
      h('div', { class: 'flex items-center justify-between' },
        h('h3', { class: 'q-h3', text: 'Interface Role Tags' }),
        button('+ Add Role Tag', () => openRoleModal(), { cls: 'q-btn-primary' })),
      tableOf('roles-table-body', [{ head: 'Badge Preview' }, { head: 'Role Name' }, { head: 'Color Theme' }, { head: 'Description' }, { head: 'Assigned Interfaces' }, { head: 'Actions' }]),
      h('div', { id: 'roles-empty', class: 'hidden q-empty', text: 'No role tags defined. Click "+ Add Role Tag" to create one.' })));

  pageDialog({ id: 'iface-modal', size: 'max-w-2xl', noForm: true, onClose: closeIfaceModal, bodyCls: 'space-y-5',
    head: h('div', { class: 'flex items-center gap-2' }, h('h3', { id: 'modal-iface-title', class: 'q-h3', text: '-' }),
      h('span', { id: 'modal-iface-badge', class: 'q-tag bg-slate-800 text-slate-300', text: '-' })),
    body: [
      h('div', null,
        h('label', { class: 'q-label', htmlFor: 'modal-iface-new-name', text: 'Interface Name' }),
        inputWithButton(textInput('modal-iface-new-name', { maxLength: 15, placeholder: 'e.g. wan1, eth0, HomeNet' }),
          button('Rename', () => renameInterface(), { id: 'modal-iface-rename-btn' })),
        h('p', { id: 'modal-iface-rename-help', class: 'q-help', text: 'Device name in Linux (max 15 characters). Automatically preserves operational link state and metadata.' })),
      h('div', { class: 'grid gap-4 md:grid-cols-2' },
        h('div', null, h('div', { class: 'q-label', text: 'Administrative Link' }),
          h('div', { class: 'flex gap-2' },
            button('UP', () => setIfaceState('up'), { id: 'modal-iface-up-btn' }),
            button('DOWN', () => setIfaceState('down'), { id: 'modal-iface-down-btn' }),
            h('span', { id: 'modal-iface-state', class: 'q-pill self-center', text: '-' }))),
        h('div', null,
          h('label', { class: 'q-label', htmlFor: 'modal-iface-mtu', text: 'MTU Size' }),
          inputWithButton(textInput('modal-iface-mtu', { type: 'number', min: '68', max: '9000' }), button('Set', () => applyMTU(), { id: 'modal-iface-mtu-btn' })))),
      h('div', null,
        h('div', { class: 'q-label', text: 'Assigned IP Addresses' }),
        h('div', { id: 'modal-iface-ips', class: 'space-y-1' }),
        h('div', { class: 'mt-2 flex gap-2' },
          textInput('modal-new-ip', { class: 'q-input font-mono', placeholder: '192.168.100.1/24' }),
          button('+ Add IP', () => addInterfaceIP(), { id: 'modal-add-ip-btn' }))),
      h('div', { class: 'grid gap-4 md:grid-cols-2' },
        h('div', null,
          h('div', { class: 'flex justify-between' }, h('label', { class: 'q-label', htmlFor: 'modal-iface-role', text: 'Role Tag' }),
            h('a', { href: '#interfaces', class: 'text-xs text-brand-400 hover:underline', text: 'Manage Tags', dataset: { act: 'iface-manage-tags', tab: 'interfaces' } })),
          h('select', { id: 'modal-iface-role', class: 'q-select' })),
        labelled('Description', textInput('modal-iface-desc')))],
    foot: [
      button('Delete VLAN', () => confirmDeleteVlan(state.currentModalIface), { id: 'modal-iface-delete-vlan', cls: 'hidden q-btn-danger mr-auto' }),
      button('Close', () => closeIfaceModal()),
      button('Save Changes', () => saveInterfaceMetadata(), { id: 'modal-iface-save', cls: 'q-btn-primary' })] });

  const preset = (n) => button('/' + n, () => setSubnetPreset(n));
  pageDialog({ id: 'vlan-modal', title: 'Create New VLAN Interface', formId: 'vlan-form', onSubmit: submitCreateVlan, onClose: closeVlanModal,
    okText: 'Create VLAN', okId: 'vlan-submit-btn',
    body: [
      labelled('Parent Interface *', h('select', { id: 'vlan-parent', class: 'q-select', onchange: () => autoSuggestVlanName() })),
      h('div', { class: 'grid gap-4 grid-cols-2' },
        labelled('VLAN ID (1-4094) *', textInput('vlan-id', { type: 'number', min: '1', max: '4094', placeholder: '10', required: true, oninput: () => autoSuggestVlanName() })),
        labelled('Interface Name', textInput('vlan-name', { maxLength: 15, placeholder: 'eth0.10' }))),
      h('div', null,
        h('label', { class: 'q-label', htmlFor: 'vlan-ip', text: 'Router IP Address & CIDR' }),
        h('div', { class: 'flex gap-2' }, textInput('vlan-ip', { class: 'q-input font-mono', placeholder: '192.168.10.1/24' }), preset(24), preset(23), preset(16))),
      h('div', { class: 'grid gap-4 grid-cols-2' },
        labelled('Role Tag', h('select', { id: 'vlan-role', class: 'q-select' })),
        labelled('Description / Alias', textInput('vlan-desc', { placeholder: 'Guest WiFi Subnet' })))] });

  const color = choiceSelect('role-modal-color', ROLE_COLOR_CHOICES, { onchange: () => updateRoleModalPreview() });
  color.value = 'blue';
  pageDialog({ id: 'role-modal', title: 'Add Role Tag', titleId: 'role-modal-title', formId: 'role-form', onSubmit: submitSaveRole, onClose: closeRoleModal,
    okText: 'Save Role Tag',
    body: [
      h('input', { id: 'role-modal-id', type: 'hidden' }),
      labelled('Role Tag Name *', textInput('role-modal-name', { required: true, placeholder: 'e.g. VoIP, Cameras, Trunk, Backbone, WAN2', oninput: () => updateRoleModalPreview() })),
      labelled('Color Theme *', color),
      h('div', null, h('div', { class: 'q-label', text: 'Badge Preview' }), h('div', { id: 'role-modal-preview' })),
      labelled('Description (Optional)', textInput('role-modal-desc'))] });
}

// ---------------------------------------------------------------------------
// Role tags, interface tree, interface and VLAN dialogs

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

// A coloured badge element for an interface's role. A role that is only
// shown (no role stored: the listing marks it role_display) or no role at
// all is drawn dashed and dim: the firewall's interface lists count stored
// roles only, so such an interface is in none of them.
function getRoleBadge(roleName, display) {
  const base = 'inline-block rounded-md border px-2 py-0.5 text-[11px] font-bold ';
  if (!roleName || display) {
    return h('span', { class: base + 'border-dashed border-slate-600 text-slate-500', dataset: { roleStored: '0' },
      title: roleName ? 'Shown only, no role stored: in no interface list of the firewall' : 'No role stored: in no interface list of the firewall',
      text: roleName || 'no role' });
  }
  const tag = findRole(roleName);
  const theme = roleTheme(tag && tag.color);
  return h('span', { class: base + ROLE_COLORS[theme], dataset: { roleStored: '1' }, title: 'Role Tag: ' + roleName, text: roleName });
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
    return [p.name, p.state, p.role, p.role_display, ipv4List(p), p.mtu, p.description, vl.length, state.expandedParents.has(p.name), c && c.status, supportsDHCPClient(p),
      vl.map((v) => [v.name, v.state, v.role, v.role_display, v.description, ipv4List(v), v.mtu, (dhcpClientOf(v.name) || {}).status])];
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
      h('td', null, getRoleBadge(p.role, p.role_display), h('div', { class: 'text-[11px] text-slate-400', text: p.description || '-' })),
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
      .map((t) => h('th', { class: t === 'Actions' ? 'q-act' : '', text: t })))),
    h('tbody', null, ...vl.map((v) => h('tr', { dataset: { iface: v.name } },
      h('td', { class: 'font-mono', text: 'VLAN ' + v.vlan_id }),
      h('td', null, h('span', { class: 'q-tree-line', text: '└─ ' }),
        h('button', { type: 'button', class: 'font-mono font-semibold hover:underline', text: v.name, dataset: { act: 'iface-edit', name: v.name } }),
        h('button', { type: 'button', class: 'ml-1 text-slate-500 hover:text-slate-200', title: 'Edit', attrs: { 'aria-label': 'Edit ' + v.name }, dataset: { act: 'iface-edit', name: v.name } }, icon('pencil', 'h-3.5 w-3.5'))),
      h('td', { class: 'font-mono text-xs' }, ipv4List(v)[0] || 'Unassigned', dhcpPill(dhcpClientOf(v.name), false)),
      h('td', null, getRoleBadge(v.role, v.role_display), h('div', { class: 'text-[11px] text-slate-400', text: v.description || '-' })),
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
    // Its own box, which adds nothing to the outer table's width: the
    // drawer's table fits the row or is stacked by itself.
    drawerBox(inner)));
}

function drawerBox(table) {
  const box = h('div', { class: 'overflow-x-auto q-drawer-box' }, table);
  watchScroller(box);
  return box;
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
  selectKeeping($('modal-iface-role'), i.role_display ? '' : i.role || '', (i.role || '') + ' (not a role tag)');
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

