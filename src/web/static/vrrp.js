// Quenzo web interface: the VRRP screen (instances run by keepalived, their
// live election state) and the sidebar's VRRP counter and dot, kept on every
// poll. Its routes answer errors as plain text.
// load-after: widgets.js
'use strict';

Object.assign(state, { vrrpInstances: [], vrrpSummary: null });

addScreen({ tab: 'vrrp', group: 'High Availability', order: 10, label: 'VRRP (HA)', icon: 'copy',
  polls: ['/interfaces'],
  badge: { id: 'badge-vrrp-count', dot: 'badge-vrrp-dot' },
  title: 'VRRP High Availability',
  subtitle: 'Virtual Router Redundancy Protocol, active-backup gateway failover & Virtual IP (VIP) routing',
  build: buildVRRPScreen, loader: () => loadVRRP(false), refresh: () => loadVRRP(false) });

addPoll({ path: '/vrrp/summary', every: BADGE_EVERY, take: (d) => { state.vrrpSummary = d; renderVRRPSummary(); } });

function buildVRRPScreen() {
  screenSection('vrrp',
    screenHeader('High Availability', ['VRRP Virtual Routers ', h('span', { class: 'q-tag bg-sky-900 text-sky-300', text: 'Active / Backup Failover' })],
      'Routers sharing a virtual gateway address: the master holds it, a backup takes it over within seconds when the master stops advertising.',
      button('+ Add VRRP Instance', () => openAddVRRPModal(), { cls: 'q-btn-primary', id: 'vrrp-add-btn' }),
      button('', () => loadVRRP(true), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
    h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-4' },
      statCard('Total VRRP Routers', 'vrrp-stat-total'), statCard('Master Instances (Active VIP)', 'vrrp-stat-master', 'Holding virtual IP gateways', 'text-emerald-300'),
      statCard('Backup Instances (Standby)', 'vrrp-stat-backup', 'Listening for heartbeats', 'text-sky-300'),
      h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: 'Redundancy Protocol' }),
        h('div', { class: 'text-2xl font-bold text-slate-100', text: 'VRRPv3' }), h('div', { class: 'text-[11px] text-slate-500', text: 'keepalived HA engine' }))),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center justify-between' }, h('h3', { class: 'q-h3', text: 'Configured VRRP Instances' }),
        h('span', { class: 'text-[11px] text-slate-500', text: 'Flags: M = Master, B = Backup, X = Disabled' })),
      tableOf('vrrp-tbody', VRRP_COLS)));
  formDialog({
    id: 'modal-vrrp-instance', title: 'Add VRRP Instance', okText: 'Save VRRP',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'Instance Name', required: true, def: () => 'vrrp' + (state.vrrpInstances.length + 1) },
      { key: 'interface', label: 'Interface', kind: 'select', required: true, def: '', choices: () => [['', 'Select interface...'],
        ...[...state.interfaces, ...state.vlans].filter((i, k, all) => all.findIndex((x) => x.name === i.name) === k).map((i) => [i.name, i.name + ' (' + (i.type || 'net') + ')'])] },
      { key: 'vrid', label: 'Virtual Router ID (VRID 1-255)', kind: 'number', min: 1, max: 255, required: true, def: () => 10 + state.vrrpInstances.length, empty: 1,
        help: 'Must match on Master & Backup routers' },
      { key: 'priority', label: 'Priority (1-255)', kind: 'number', min: 1, max: 255, required: true, def: 100, empty: 100, help: 'Higher priority wins Master (e.g. 200 vs 100)' },
      { key: 'virtual_ips', label: 'Virtual IP Address (VIP)', kind: 'list', required: true, mono: true, def: '192.168.88.254/24', span: 2,
        help: 'Shared gateway IP address handed over during failover (CIDR)' },
      { key: 'version', label: 'Protocol Version', kind: 'select', def: '3', read: (r) => String(r.version || 3),
        choices: [['3', 'VRRPv3 (RFC 5798 - Recommended)'], ['2', 'VRRPv2 (RFC 3768 - Legacy)']], write: (v, b) => { b.version = Number(v); } },
      { key: 'interval', label: 'Advertisement Interval (sec)', kind: 'number', min: 1, max: 255, def: 1, empty: 1,
        help: 'At most 40 s with VRRPv3 (its advertisement counts centiseconds in 12 bits), 255 s with VRRPv2' },
      { key: 'auth_type', label: 'Authentication (Optional)', kind: 'select', def: 'none', dflt: 'none', choices: [['none', 'None'], ['pass', 'Simple Password (PASS)']] },
      { key: 'auth_password', label: 'Auth Password', kind: 'password', secret: true, def: '' },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'preempt', label: 'Preemption Mode (Master re-takes role when recovered)', kind: 'check', def: true, read: (r) => r.preempt !== false, span: 2 },
      { key: 'disabled', label: 'Disabled (X)', kind: 'check', def: false },
    ],
    onSave: submitSaveVRRP,
  });
}

function renderVRRPSummary() {
  const s = state.vrrpSummary || {};
  setText('vrrp-stat-total', s.total_instances || 0);
  setText('vrrp-stat-master', s.master_instances || 0);
  setText('vrrp-stat-backup', s.backup_instances || 0);
  setText('badge-vrrp-count', s.total_instances || 0);
  const dot = $('badge-vrrp-dot');
  if (dot) {
    dot.className = 'h-2 w-2 rounded-full ' + (s.master_instances > 0 ? 'bg-emerald-400 animate-pulse' : s.backup_instances > 0 ? 'bg-sky-400' : 'bg-slate-600');
  }
}

const VRRP_STATE = { MASTER: ['M', 'text-emerald-400', 'Master (Holding VIP)', 'border-emerald-700 text-emerald-300'],
  BACKUP: ['B', 'text-sky-300', 'Backup (Standby)', 'border-sky-700 text-sky-300'], FAULT: ['F', 'text-amber-300', 'Fault (Interface Down)', 'border-amber-700 text-amber-300'] };

const VRRP_COLS = [
  { head: 'Flag', cell: (v) => {
    if (v.disabled) return h('span', { class: 'font-bold text-rose-400', title: 'Disabled', text: 'X' });
    const s = VRRP_STATE[v.state];
    return s ? h('span', { class: 'font-bold ' + s[1], title: s[2], text: s[0] }) : '-';
  } },
  { head: 'Name', cls: 'font-semibold', cell: (v) => v.name },
  { head: 'Interface', cls: 'font-mono', cell: (v) => v.interface },
  { head: 'VRID', cls: 'font-mono', cell: (v) => v.vrid },
  { head: 'Priority', cls: 'font-mono', cell: (v) => v.priority },
  { head: 'Virtual IP (VIP)', cls: 'font-mono text-xs', cell: (v) => orDash(asList(v.virtual_ips).join(', ')) },
  { head: 'Preempt', cell: (v) => (v.preempt ? h('span', { class: 'text-emerald-400', text: 'yes' }) : 'no') },
  { head: 'Virtual MAC', cls: 'font-mono text-xs', cell: (v) => orDash(v.virtual_mac) },
  { head: 'Live State', cell: (v) => {
    const s = !v.disabled && VRRP_STATE[v.state];
    return s ? h('span', { class: 'q-pill ' + s[3] }, v.state === 'MASTER' ? h('span', { class: 'h-1.5 w-1.5 rounded-full bg-current animate-pulse' }) : null, v.state)
      : h('span', { class: 'q-pill border-slate-600 text-slate-400', text: 'DISABLED' });
  } },
  { head: 'Comment', cell: (v) => commentCell(v.comment) },
  { head: 'Actions', cell: (v) => [stateButton(v.disabled, 'vrrp-state', { id: v.id }), rowButton('Edit', 'vrrp-edit', { id: v.id }),
    rowButton('Delete', 'vrrp-delete', { id: v.id }, 'danger')] },
];

ACTIONS['vrrp-state'] = (d) => toggleVRRPState(d.id, d.to === '1');
ACTIONS['vrrp-edit'] = (d) => openEditVRRPModal(d.id);
ACTIONS['vrrp-delete'] = (d) => deleteVRRP(d.id);

async function loadVRRP(withToast) {
  try {
    const [list, sum] = await Promise.all([api('GET', '/vrrp/instances'), api('GET', '/vrrp/summary')]);
    if (list.ok) { state.vrrpInstances = asList(list.data); renderVRRP(); }
    if (sum.ok) { state.vrrpSummary = sum.data; renderVRRPSummary(); }
    if (withToast) showToast('Refreshed', 'VRRP telemetry refreshed', 'info');
  } catch (e) {
    console.error('vrrp', e);
  }
}

function renderVRRP() {
  drawRows('vrrp-tbody', state.vrrpInstances, {
    cols: VRRP_COLS.length, empty: 'No VRRP instances configured. Click "+ Add VRRP Instance" to configure high availability redundancy.',
    key: (v) => v.id, row: (v) => h('tr', { class: v.disabled ? 'q-dim' : '', dataset: { id: v.id } }, ...rowCells(VRRP_COLS, v)),
  });
}

function populateVRRPIfaceSelect() { DIALOGS['modal-vrrp-instance'].fillChoices(); }

function openAddVRRPModal() { DIALOGS['modal-vrrp-instance'].open(null, { title: 'Add VRRP Instance' }); }

function openEditVRRPModal(id) {
  const v = state.vrrpInstances.find((x) => x.id === id);
  if (v) DIALOGS['modal-vrrp-instance'].open(v, { title: 'Edit VRRP Instance (' + v.name + ')' });
}

function closeVRRPModal() { DIALOGS['modal-vrrp-instance'].close(); }

const reloadVRRP = async () => { await loadVRRP(false); fetchData(); };

async function submitSaveVRRP(b) {
  return (await saveRecord('POST', '/vrrp/instances', b, 'VRRP Saved', 'VRRP instance ' + b.name + ' configured', 'Failed to save VRRP instance', reloadVRRP)) !== null;
}

function toggleVRRPState(id, disabled) {
  return rowChange('POST', '/vrrp/instances/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the VRRP state', ok: ['State Updated', disabled ? 'VRRP disabled' : 'VRRP enabled'], reload: reloadVRRP,
  });
}

function deleteVRRP(id) {
  const v = state.vrrpInstances.find((x) => x.id === id);
  const name = v ? v.name : id;
  return rowChange('DELETE', '/vrrp/instances/' + enc(id), undefined, {
    confirm: 'Delete VRRP instance "' + name + '"?', fail: 'Failed to delete VRRP instance', ok: ['Deleted', 'VRRP instance ' + name + ' removed'], reload: reloadVRRP,
  });
}
