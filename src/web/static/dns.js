// Quenzo web interface: the DNS sub-tab of the settings screen (resolver
// settings, the resolver's state and the static records). Its routes answer
// errors as {"error": true, "message"}.
// load-after: settings.js
'use strict';

Object.assign(state, { dnsSettings: null, dnsStaticRecords: [], dnsStatus: null, settingsSubTab: 'dns' });

// The DNS sub-tab joins the settings screen in first place.
SETTINGS_TABS.dns = () => loadDNSSettings();
SETTINGS_BUILDS.push(buildDNSPanel);
Object.assign(screenOf('settings'), {
  badge: { tag: 'DNS' }, title: 'Router Settings & DNS',
  subtitle: 'System DNS forwarder, upstream resolvers, static host mappings, and appliance identity',
});

let dnsFormDirty = false;

const DNS_PRESETS = [['+ Cloudflare (1.1.1.1)', '1.1.1.1, 1.0.0.1'], ['+ Google (8.8.8.8)', '8.8.8.8, 8.8.4.4'],
  ['+ Quad9 (9.9.9.9)', '9.9.9.9, 149.112.112.112'], ['+ OpenDNS', '208.67.222.222, 208.67.220.220']];

const DNS_RECORD_TYPES = [['A', 'A (IPv4 Address)'], ['AAAA', 'AAAA (IPv6 Address)'], ['CNAME', 'CNAME (Alias)'], ['TXT', 'TXT (Text record)']];

function dnsField(label, input, help) {
  return h('div', null, h('label', { class: 'q-label', htmlFor: input.id, text: label }), input, help ? h('p', { class: 'q-help', text: help }) : null);
}

// The DNS sub-tab: its button goes first, beside the service pill.
function buildDNSPanel() {
  const bar = $('settings-subtabs');
  bar.insertBefore(h('button', { id: 'settings-subtab-dns', type: 'button', class: 'q-subtab', text: 'DNS Settings', dataset: { act: 'settings-tab', tab: 'dns' } }), bar.firstChild);
  bar.appendChild(h('span', { id: 'dns-service-pill', class: 'q-pill ml-2 border-emerald-700 text-emerald-300', text: 'DNS Service Active' }));
  const form = h('form', { id: 'dns-settings-form', class: 'mt-4 space-y-4' },
    h('div', { class: 'text-xs text-slate-400' }, 'Dynamic Servers (Learned from DHCP Client): ', h('span', { id: 'dns-dynamic-servers' }),
      h('span', { class: 'ml-2 text-slate-500', text: 'Auto-injected into resolver forwarders' })),
    dnsField('Upstream DNS Servers (Comma or space separated) *', h('input', { id: 'dns-servers', class: 'q-input font-mono', type: 'text', required: true })),
    h('div', { class: 'flex flex-wrap items-center gap-2 text-xs text-slate-400' }, 'Quick Presets:',
      ...DNS_PRESETS.map(([label, list]) => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: label, dataset: { act: 'dns-preset', list } }))),
    h('div', { class: 'grid gap-4 md:grid-cols-2' },
      dnsField('Cache Size (Entries)', h('input', { id: 'dns-cache-size', class: 'q-input', type: 'number', min: 150, max: 50000 }), 'Maximum cached records (Default: 2048)'),
      dnsField('Local Domain', h('input', { id: 'dns-domain', class: 'q-input', type: 'text' }), 'Appended to unqualified host queries')),
    h('div', null, h('div', { class: 'q-label', text: 'Allow Remote Requests' }),
      h('label', { class: 'q-check' }, h('input', { id: 'dns-allow-remote', type: 'checkbox' }), h('span', { text: 'Serve DNS to LAN clients (Port 53)' })),
      h('p', { class: 'q-help', text: 'When enabled, clients use this router as primary DNS' })),
    h('div', { class: 'flex gap-2' },
      h('button', { id: 'dns-apply-btn', type: 'submit', class: 'q-btn q-btn-primary', text: 'Apply DNS Settings' }),
      button('Flush Cache', () => flushDNSCache(), { icon: 'refresh', id: 'dns-flush-btn' })));
  form.addEventListener('submit', saveDNSSettings);
  form.addEventListener('input', () => { dnsFormDirty = true; });
  const panel = h('div', { id: 'settings-panel-dns', class: 'space-y-4' },
    // min-w-0: a grid cell may be narrower than its longest line, which
    // then wraps (a phone is 390 px wide).
    h('div', { class: 'grid gap-4 xl:grid-cols-2' },
      h('div', { class: 'q-card min-w-0' }, h('h3', { class: 'q-h3', text: 'DNS Forwarder & Resolver' }), form),
      h('div', { class: 'q-card min-w-0' },
        h('div', { class: 'flex flex-wrap items-center justify-between gap-2' }, h('h3', { class: 'q-h3 break-words min-w-0', text: 'Active Host Resolver Configuration (/etc/resolv.conf)' }),
          h('span', { class: 'q-tag bg-slate-800 text-slate-400', text: 'System Host View' })),
        h('pre', { id: 'dns-resolv-conf', class: 'mt-3 max-h-72 overflow-auto whitespace-pre-wrap break-all rounded-lg border border-slate-800 bg-slate-950 p-3 font-mono text-xs text-slate-300', text: 'Loading...' }))),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        h('h3', { class: 'q-h3', text: 'Static DNS Records' }), h('span', { id: 'dns-static-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 Records' }),
        h('span', { class: 'flex-1' }), button('+ Add Static DNS', () => openStaticDNSModal(null), { cls: 'q-btn-primary', id: 'dns-static-add-btn' })),
      h('p', { class: 'text-xs text-slate-400', text: 'Authoritative local hostname-to-IP overrides and local CNAME aliases.' }),
      tableOf('dns-static-tbody', DNS_STATIC_COLS)));
  $('section-settings').insertBefore(panel, $('settings-panel-system'));
  formDialog({
    id: 'modal-static-dns', title: 'Add Static DNS Record', size: 'max-w-lg', okText: 'Save Record',
    fields: [
      { key: 'id', kind: 'hidden', def: '' },
      { key: 'name', label: 'DNS Name (FQDN or Hostname)', required: true, def: '', span: 2 },
      { key: 'type', label: 'Record Type', kind: 'select', choices: DNS_RECORD_TYPES, def: 'A' },
      { key: 'ttl', label: 'TTL (Seconds)', kind: 'number', min: 0, def: 3600, dflt: 3600, empty: 3600 },
      { key: 'address', label: 'Target IP / Canonical Name', required: true, def: '', span: 2 },
      { key: 'comment', label: 'Comment', def: '', span: 2 },
      { key: 'disabled', label: 'Disabled (Commented out)', kind: 'check', def: false },
    ],
    onSave: submitSaveStaticDNS,
  });
}

ACTIONS['dns-preset'] = (d) => appendDNSPreset(d.list);
ACTIONS['dns-state'] = (d) => toggleStaticDNS(d.id, d.to === '1');
ACTIONS['dns-edit'] = (d) => openStaticDNSModal(d.id);
ACTIONS['dns-delete'] = (d) => deleteStaticDNS(d.id);

const DNS_TYPE_LOOK = { CNAME: 'border-purple-700 text-purple-300', AAAA: 'border-blue-700 text-blue-300' };

const DNS_STATIC_COLS = [
  { head: 'Name (Hostname)', cls: 'font-mono font-semibold break-all', cell: (r) => r.name },
  { head: 'Type', cell: (r) => chip(r.type || 'A', DNS_TYPE_LOOK[r.type] || 'border-cyan-700 text-cyan-300') },
  { head: 'Address / Target', cls: 'font-mono text-xs break-all', cell: (r) => r.address },
  { head: 'TTL', cls: 'font-mono text-xs', cell: (r) => (r.ttl === undefined || r.ttl === null ? 3600 : r.ttl) + 's' },
  { head: 'Comment', cell: (r) => commentCell(r.comment) },
  { head: 'Status', cell: (r) => h('span', { class: r.disabled ? 'text-slate-500' : 'text-emerald-400 font-semibold', text: r.disabled ? 'Disabled' : 'Active' }) },
  { head: 'Actions', cell: (r) => [stateButton(r.disabled, 'dns-state', { id: r.id }), rowButton('Edit', 'dns-edit', { id: r.id }),
    rowButton('Delete', 'dns-delete', { id: r.id }, 'danger')] },
];

async function loadDNSSettings() {
  try {
    const [settings, records, status] = await Promise.all(['/dns/settings', '/dns/static', '/dns/status'].map((p) => api('GET', p)));
    if (settings.ok && settings.data && typeof settings.data === 'object') { state.dnsSettings = settings.data; populateDNSSettingsForm(); }
    if (records.ok) { state.dnsStaticRecords = asList(records.data); renderStaticDNSList(); }
    if (status.ok && status.data && typeof status.data === 'object') { state.dnsStatus = status.data; updateDNSStatusView(); }
  } catch (e) {
    console.error('dns', e);
  }
}

function dnsFormBusy() { return dnsFormDirty || $('dns-settings-form').contains(document.activeElement); }

function populateDNSSettingsForm() {
  const s = state.dnsSettings;
  const dyn = asList(s.dynamic_servers);
  $('dns-dynamic-servers').replaceChildren(...(dyn.length ? dyn.map((x) => chip(x, 'text-sky-300')) : [h('span', { text: 'None' })]));
  if (dnsFormBusy()) return;
  $('dns-servers').value = asList(s.servers).join(', ');
  $('dns-cache-size').value = s.cache_size === undefined || s.cache_size === null ? 2048 : s.cache_size;
  $('dns-domain').value = s.domain || '';
  $('dns-allow-remote').checked = s.allow_remote_requests !== false;
}

function updateDNSStatusView() {
  const st = state.dnsStatus;
  const on = !st || st.service_running === true;
  const pill = $('dns-service-pill');
  setText(pill, on ? 'DNS Service Active' : 'DNS Service Inactive');
  pill.className = 'q-pill ml-2 ' + (on ? 'border-emerald-700 text-emerald-300' : 'border-rose-700 text-rose-300');
  setText('dns-resolv-conf', st ? (st.resolv_conf_content || '(empty)') : 'Loading...');
}

function splitServers(text) { return String(text || '').split(/[\s,]+/).map((x) => x.trim()).filter(Boolean); }

function appendDNSPreset(list) {
  const field = $('dns-servers');
  dnsFormDirty = true;
  if (!field.value.trim()) { field.value = list; return; }
  const have = splitServers(field.value);
  for (const a of splitServers(list)) if (!have.includes(a)) have.push(a);
  field.value = have.join(', ');
}

async function saveDNSSettings(e) {
  if (e) e.preventDefault();
  const servers = splitServers($('dns-servers').value);
  if (!servers.length) { showToast('Validation Error', 'Please enter at least one upstream DNS server IP', 'info'); return; }
  const cache = parseInt($('dns-cache-size').value, 10);
  const body = { servers, cache_size: Number.isNaN(cache) ? 2048 : cache, domain: $('dns-domain').value.trim(),
    allow_remote_requests: $('dns-allow-remote').checked };
  const ok = await saveRecord('POST', '/dns/settings', body, 'DNS Applied', 'Router DNS forwarders and resolver settings updated successfully',
    'Failed to save DNS settings', null);
  if (ok !== null) {
    dnsFormDirty = false;
    await loadDNSSettings();
  }
}

async function flushDNSCache() {
  await saveRecord('POST', '/dns/flush', undefined, 'Cache Flushed', 'Router DNS cache cleared and static hosts reloaded', 'Failed to flush cache', loadDNSSettings);
}

function renderStaticDNSList() {
  const list = state.dnsStaticRecords;
  setText('dns-static-count', list.length + ' Records');
  drawRows('dns-static-tbody', list, {
    cols: DNS_STATIC_COLS.length, empty: 'No static DNS records configured yet. Click "+ Add Static DNS" to add local hostname mappings.',
    key: (r) => r.id, row: (r) => h('tr', { class: r.disabled ? 'q-dim' : '', dataset: { id: r.id } }, ...rowCells(DNS_STATIC_COLS, r)),
  });
}

function openStaticDNSModal(id) {
  const r = id ? state.dnsStaticRecords.find((x) => x.id === id) : null;
  if (id && !r) return;
  DIALOGS['modal-static-dns'].open(r, { title: r ? 'Edit Static DNS Record' : 'Add Static DNS Record' });
}

function closeStaticDNSModal() { DIALOGS['modal-static-dns'].close(); }

async function submitSaveStaticDNS(body) {
  if (!body.name || !body.address) { showToast('Validation Error', 'Name and Target Address are required', 'info'); return false; }
  return (await saveRecord('POST', '/dns/static', body, 'Static DNS Saved', 'Saved record ' + body.name + ' -> ' + body.address,
    'Failed to save record', loadDNSSettings)) !== null;
}

function toggleStaticDNS(id, disabled) {
  return rowChange('POST', '/dns/static/' + enc(id) + '/state', { disabled }, {
    fail: 'Failed to change the record', ok: ['Updated', disabled ? 'Record disabled' : 'Record enabled'], reload: loadDNSSettings,
  });
}

function deleteStaticDNS(id) {
  return rowChange('DELETE', '/dns/static/' + enc(id), undefined, {
    confirm: 'Are you sure you want to delete this static DNS entry?', fail: 'Failed to delete record',
    ok: ['Deleted', 'Static DNS record deleted'], reload: loadDNSSettings,
  });
}
