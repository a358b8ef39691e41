// Quenzo web interface: the bridge screen (bridges, their ports, bridge
// VLAN entries and the forwarding table) and its dialogs.
// load-after: widgets.js
'use strict';

Object.assign(state, { bridgeSubTab: 'bridges', bridgeSummary: null, bridges: [], bridgePorts: [], bridgeVLANs: [], bridgeHosts: [], eoipTunnels: [] });

addScreen({ tab: 'bridge', group: 'Networking', order: 40, label: 'Bridge', icon: 'bridge',
  polls: ['/interfaces', '/vlans', '/bridge/summary'],
  badge: { id: 'badge-bridge-count', count: () => (state.bridgeSummary && state.bridgeSummary.bridges_count) || 0 },
  title: 'Bridge Interfaces',
  subtitle: 'IEEE 802.1D / 802.1Q VLAN-aware Layer 2 switching, RSTP & hardware forwarding (FDB)',
  build: buildBridgeScreen, loader: () => { switchBridgeSubTab(state.bridgeSubTab, true); return loadBridge(); } });

addPoll({ path: '/bridge/summary', every: BADGE_EVERY, take: (d) => {
  state.bridgeSummary = d || {};
  const b = state.bridgeSummary;
  setText('bridge-stat-bridges', b.bridges_count || 0);
  setText('bridge-stat-ports', b.ports_count || 0);
  setText('bridge-stat-hosts', b.hosts_count || 0);
} });

ACTIONS['bridge-subtab'] = (d) => switchBridgeSubTab(d.tab);

const STP_CHOICES = [['rstp', 'RSTP (Rapid STP - Recommended)'], ['stp', 'STP (IEEE 802.1D)'], ['none', 'none (Disable STP)']];
const FRAME_TYPE_CHOICES = [['admit-all', 'admit all'], ['admit-only-vlan-tagged', 'admit only VLAN tagged'], ['admit-only-untagged-and-priority-tagged', 'admit only untagged']];
const HORIZON_TIP = '0=none. Ports with identical horizon > 0 cannot communicate (split-horizon isolation for EoIP / VPLS)';

function numberField(label, id, min, max, props) {
  return labelled(label, textInput(id, { type: 'number', min: String(min), max: String(max), ...props }));
}

// A list's filter by bridge, over its panel's table.
function bridgeFilter(id, onchange) {
  return h('label', null, 'Filter Bridge: ', h('select', { id, class: 'q-select w-auto inline-block', onchange }));
}

function bridgePanel(name, hidden, bar, cols) {
  return h('div', { id: 'bridge-panel-' + name, class: (hidden ? 'hidden ' : '') + 'q-card space-y-3' }, bar, tableOf('bridge-' + (name === 'bridges' ? '' : name + '-') + 'table-body', cols));
}

function buildBridgeScreen() {
  const cols = (...heads) => heads.map((x) => (Array.isArray(x) ? { head: x[0], tip: x[1] } : { head: x }));
  const stat = (label, id) => [label + ': ', h('b', { id, class: 'text-slate-200', text: '0' })];
  const tabs = subTabBar('bridge', [['bridges', 'Bridges', 'bridge-badge-bridges'], ['ports', 'Ports', 'bridge-badge-ports'], ['vlans', 'VLANs', 'bridge-badge-vlans'],
    ['hosts', 'Hosts (MAC Table)', 'bridge-badge-hosts']], 'bridge-subtab');
  tabs.append(h('span', { class: 'flex-1' }),
    h('span', { class: 'text-xs text-slate-400' }, ...stat('Bridges', 'bridge-stat-bridges'), ' • ', ...stat('Ports', 'bridge-stat-ports'), ' • ', ...stat('Learned MACs', 'bridge-stat-hosts')),
    button('+ Add Bridge', () => openCurrentBridgeModal(), { id: 'bridge-top-action-btn', cls: 'q-btn-primary' }));
  screenSection('bridge', tabs,
    bridgePanel('bridges', false, h('div', { id: 'bridges-count', class: 'text-xs text-slate-400', text: '0 Bridges' }),
      cols('#', ['Flag', 'Flags: R=Running, X=Disabled'], 'Name', 'MTU', 'MAC Address', 'STP', 'VLAN Filtering', 'PVID', 'Ports', 'IP Addresses', 'Traffic', 'Comment', 'Actions')),
    bridgePanel('ports', true,
      h('div', { class: 'flex items-center gap-3 text-xs text-slate-400' }, h('span', { id: 'bridge-ports-count', text: '0 Ports' }),
        bridgeFilter('bridge-ports-filter-bridge', () => renderBridgePorts())),
      cols('#', ['Flag', 'Flags: X=Disabled'], 'Interface', 'Bridge', 'PVID', 'Frame Types', 'Ingress Filter', 'Horizon', 'Role / Status', 'Comment', 'Actions')),
    bridgePanel('vlans', true,
      h('div', { class: 'flex items-center gap-3 text-xs text-slate-400' }, h('span', { id: 'bridge-vlans-count', text: '0 Entries' }),
        bridgeFilter('bridge-vlans-filter-bridge', () => renderBridgeVLANs())),
      cols('#', 'Flag', 'Bridge', 'VLAN IDs', 'Tagged Member Ports', 'Untagged Member Ports', 'Comment', 'Actions')),
    bridgePanel('hosts', true,
      h('div', { class: 'flex flex-wrap items-center gap-3 text-xs text-slate-400' },
        h('span', { id: 'bridge-hosts-count', text: '0 Hosts' }),
        h('label', null, 'Bridge: ', h('select', { id: 'bridge-hosts-filter-bridge', class: 'q-select w-auto inline-block', onchange: () => loadBridgeHosts() })),
        h('input', { id: 'bridge-hosts-search', class: 'q-input w-64', type: 'search', placeholder: 'Search MAC or Interface...', oninput: () => renderBridgeHosts() }),
        h('span', { class: 'flex-1' }),
        button('Refresh', () => loadBridgeHosts(), { icon: 'refresh' }),
        button('Flush Dynamic', () => flushBridgeHosts(), { icon: 'trash', cls: 'q-btn-danger' })),
      cols('MAC Address', 'Interface / Port', 'Bridge', 'VLAN', 'Age (s)', 'Flags')));

  const grid = 'grid gap-4 md:grid-cols-2';
  const disabledBox = (id) => h('div', null, checkBox(id, 'Disabled (X)'));
  const commentField = (id, placeholder) => labelled('Comment', textInput(id, { placeholder }), 'md:col-span-2');
  pageDialog({ id: 'bridge-modal', size: 'max-w-2xl', title: 'Add Bridge Interface', titleId: 'bridge-modal-title', formId: 'bridge-form', onSubmit: submitSaveBridge,
    onClose: closeBridgeModal, okText: 'Save Bridge', bodyCls: grid,
    body: [
      h('input', { id: 'bridge-modal-id', type: 'hidden' }),
      labelled('Bridge Name *', textInput('bridge-modal-name', { maxLength: 15, required: true })),
      numberField('MTU', 'bridge-modal-mtu', 68, 65535),
      labelled('Admin MAC Address (Optional)', textInput('bridge-modal-mac', { class: 'q-input font-mono', placeholder: 'Leave blank for auto MAC' })),
      labelled('STP Protocol', choiceSelect('bridge-modal-stp', STP_CHOICES)),
      numberField('STP Priority', 'bridge-modal-priority', 0, 65535),
      h('div', null, checkBox('bridge-modal-vlan-filtering', 'VLAN Filtering (802.1Q Aware)', { onchange: () => toggleBridgeModalVlanFiltering() })),
      h('div', { id: 'bridge-modal-pvid-box' }, h('label', { class: 'q-label', htmlFor: 'bridge-modal-pvid', text: 'Default PVID' }),
        textInput('bridge-modal-pvid', { type: 'number', min: '1', max: '4094' })),
      h('div', null, checkBox('bridge-modal-fast-forward', 'Fast Forward')),
      commentField('bridge-modal-comment', 'e.g. LAN Bridge with EoIP'),
      disabledBox('bridge-modal-disabled')] });
  pageDialog({ id: 'bridge-ip-modal', size: 'max-w-md', formId: 'bridge-ip-form', onSubmit: submitAddBridgeIP, onClose: closeBridgeIPModal, okText: 'Assign IP', bodyCls: '',
    head: h('div', null, h('h3', { class: 'q-h3', text: 'Assign IP Address to Bridge' }), h('p', { id: 'bridge-ip-modal-subtitle', class: 'text-xs text-slate-400', text: '-' })),
    body: [h('label', { class: 'q-label', htmlFor: 'bridge-ip-modal-ip', text: 'IPv4 / Subnet (CIDR) *' }),
      textInput('bridge-ip-modal-ip', { class: 'q-input font-mono', required: true, placeholder: 'e.g. 192.168.88.1/24' })] });
  pageDialog({ id: 'bridge-port-modal', size: 'max-w-2xl', title: 'Add Port to Bridge', titleId: 'bridge-port-modal-title', formId: 'bridge-port-form',
    onSubmit: submitSaveBridgePort, onClose: closeBridgePortModal, okText: 'Save Port', bodyCls: grid,
    body: [
      h('input', { id: 'bridge-port-modal-id', type: 'hidden' }),
      labelled('Target Bridge *', h('select', { id: 'bridge-port-modal-bridge', class: 'q-select', required: true })),
      labelled('Interface *', h('select', { id: 'bridge-port-modal-interface', class: 'q-select', required: true })),
      numberField('PVID', 'bridge-port-modal-pvid', 1, 4094),
      numberField('Path Cost', 'bridge-port-modal-path-cost', 1, 65535),
      h('div', null, h('label', { class: 'q-label', htmlFor: 'bridge-port-modal-horizon', title: HORIZON_TIP, text: 'Horizon (Split)' }),
        textInput('bridge-port-modal-horizon', { type: 'number', min: '0', max: '65535', title: HORIZON_TIP })),
      labelled('Frame Types', choiceSelect('bridge-port-modal-frame-types', FRAME_TYPE_CHOICES)),
      numberField('Priority', 'bridge-port-modal-priority', 0, 240),
      h('div', { class: 'flex flex-col gap-2 justify-end' }, checkBox('bridge-port-modal-learn', 'MAC Learning'), checkBox('bridge-port-modal-ingress', 'Ingress Filtering')),
      commentField('bridge-port-modal-comment', 'e.g. Uplink to switch'),
      disabledBox('bridge-port-modal-disabled')] });
  pageDialog({ id: 'bridge-vlan-modal', size: 'max-w-2xl', title: 'Add Bridge VLAN Entry', titleId: 'bridge-vlan-modal-title', formId: 'bridge-vlan-form',
    onSubmit: submitSaveBridgeVLAN, onClose: closeBridgeVlanModal, okText: 'Save VLAN Entry',
    body: [
      h('input', { id: 'bridge-vlan-modal-id', type: 'hidden' }),
      h('div', { class: grid },
        labelled('Target Bridge *', h('select', { id: 'bridge-vlan-modal-bridge', class: 'q-select', required: true, onchange: () => updateBridgeVlanPortCheckboxes() })),
        labelled('VLAN IDs *', textInput('bridge-vlan-modal-ids', { class: 'q-input font-mono', required: true, placeholder: 'e.g. 10 or 10,20,30 or 10-20' }))),
      h('div', { class: grid },
        h('div', null, h('div', { class: 'q-label', text: 'Tagged Member Ports (Trunk)' }), h('div', { id: 'bridge-vlan-modal-tagged', class: 'space-y-1' })),
        h('div', null, h('div', { class: 'q-label', text: 'Untagged Member Ports (Access)' }), h('div', { id: 'bridge-vlan-modal-untagged', class: 'space-y-1' }))),
      labelled('Comment', textInput('bridge-vlan-modal-comment', { placeholder: 'e.g. Office & Guest VLANs' })),
      disabledBox('bridge-vlan-modal-disabled')] });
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
      commentCell(b.comment),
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
      commentCell(p.comment),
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
    commentCell(v.comment),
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

