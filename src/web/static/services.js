// Quenzo web interface: the management services screen (the web, SSH and
// Telnet listeners: their ports, state and the HTTPS certificate).
// load-after: widgets.js
'use strict';

Object.assign(state, { services: [] });

addScreen({ tab: 'services', group: 'System', order: 40, label: 'Management Services', icon: 'antenna',
  polls: ['/certificates', '/system/services'],
  badge: { dot: 'badge-services-status', on: () => state.services.some((s) => !s.disabled) },
  title: 'Management Services',
  subtitle: 'Enable or disable Web, SSH, and Telnet management listeners and listening ports',
  build: buildServicesScreen, loader: () => loadServices(false) });

// The services feed the certificates screen's HTTPS card and the badge
// whatever the tab.
addPoll({ path: '/system/services', every: BADGE_EVERY, take: (d) => showServices(asList(d)) });

function buildServicesScreen() {
  screenSection('services',
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex items-center justify-between' },
        h('h3', { class: 'q-h3', text: 'Management Services' }),
        button('Refresh', () => loadServices(true), { icon: 'refresh' })),
      tableOf('services-table-body', [{ head: 'Service' }, { head: 'Port' }, { head: 'Status' }, { head: 'Description' }, { head: 'Actions' }])));

  pageDialog({ id: 'modal-service-edit', size: 'max-w-md', formId: 'service-edit-form', novalidate: true, onSubmit: submitSaveServicePort,
    onClose: closeEditServiceModal, okText: 'Save',
    head: h('div', null, h('h3', { class: 'q-h3', text: 'Edit Service Port' }), h('p', { id: 'service-edit-name', class: 'text-xs font-bold text-brand-400', text: '-' })),
    body: [
      h('div', null,
        h('label', { class: 'q-label', htmlFor: 'service-edit-port', text: 'Listening Port (1 - 65535) *' }),
        textInput('service-edit-port', { type: 'number', min: '1', max: '65535', required: true }),
        h('p', { id: 'service-edit-hint', class: 'q-help' })),
      h('p', { id: 'service-edit-caution', class: 'hidden rounded-lg border border-amber-700 bg-amber-950/50 px-3 py-2 text-xs text-amber-300',
        text: 'Caution: changing the port of the web interface changes the address under which your browser reaches this page.' }),
      h('div', { id: 'service-edit-cert-box', class: 'hidden' },
        h('label', { class: 'q-label', htmlFor: 'service-edit-cert', text: 'SSL/TLS Certificate *' }),
        h('select', { id: 'service-edit-cert', class: 'q-select' }),
        h('p', { class: 'q-help', text: 'Select an issued or imported certificate from the Certificates section.' }))] });
}

async function loadServices(fromButton) {
  try {
    const r = await api('GET', '/system/services');
    if (!r.ok) throw new Error('Failed to load services');
    showServices(asList(r.data));
    if (fromButton) showToast('Services Updated', 'Service status synchronized', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
}

function showServices(list) {
  state.services = list;
  renderServicesTable();
  updateCertificatesBadges();
}

ACTIONS['svc-edit'] = (d) => openEditServiceModal(d.name);
ACTIONS['svc-state'] = (d) => toggleServiceState(d.name, d.disabled === '1');

function renderServicesTable() {
  const body = $('services-table-body');
  const sig = JSON.stringify(state.services);
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!state.services.length) { body.replaceChildren(emptyRow(5, 'No services configured.')); return; }
  body.replaceChildren(...state.services.map((s) => h('tr', { class: s.disabled ? 'q-dim' : '' },
    h('td', null, h('span', { class: 'font-bold', text: String(s.name || '').toUpperCase() }),
      s.name === 'www-ssl' ? (s.certificate
        ? h('span', { class: 'ml-2 q-chip border-emerald-800 text-emerald-300' }, icon('lock', 'h-3 w-3'), s.certificate)
        : h('span', { class: 'ml-2 q-chip border-rose-800 text-rose-300' }, icon('warn', 'h-3 w-3'), 'No Cert Selected')) : null),
    h('td', { class: 'font-mono' }, String(s.port), h('button', { type: 'button', class: 'ml-2 text-slate-500 hover:text-slate-200', title: 'Edit port', attrs: { 'aria-label': 'Edit port' }, dataset: { act: 'svc-edit', name: s.name } }, icon('pencil', 'h-3.5 w-3.5'))),
    h('td', null, h('span', { class: s.disabled ? 'text-rose-400 font-bold' : 'text-emerald-400 font-bold', text: s.disabled ? 'Disabled' : 'Active' })),
    h('td', { class: 'text-slate-400', text: s.comment || '-' }),
    actionsCell(
      h('button', { type: 'button', class: 'q-btn q-btn-xs', text: 'Edit', dataset: { act: 'svc-edit', name: s.name } }),
      h('button', { type: 'button', class: 'q-btn q-btn-xs', text: s.disabled ? 'Enable' : 'Disable', dataset: { act: 'svc-state', name: s.name, disabled: s.disabled ? '0' : '1' } })))));
}

const SERVICE_HINTS = { www: 'Default HTTP web port: 80', 'www-ssl': 'Default HTTPS web port: 443', telnet: 'Default Telnet console port: 8282', ssh: 'Default SSH port: 2222' };
let editingService = null;

async function openEditServiceModal(name, port) {
  const s = state.services.find((x) => x.name === name) || { name, port: port || 443, disabled: true, certificate: '' };
  editingService = s.name;
  setText('service-edit-name', String(s.name).toUpperCase());
  $('service-edit-port').value = port || s.port || '';
  setText('service-edit-hint', SERVICE_HINTS[s.name] || '');
  show('service-edit-caution', s.name === 'www' || s.name === 'www-ssl');
  const ssl = s.name === 'www-ssl';
  show('service-edit-cert-box', ssl);
  if (ssl) {
    if (!state.certificates.length) await loadCertificates(false).catch(() => {});
    const sel = $('service-edit-cert');
    sel.replaceChildren(h('option', { value: '', text: '-- No Certificate Selected --' }),
      ...state.certificates.map((c) => h('option', { value: c.name, text: c.name + ' (' + (c.common_name || '') + ')' + (c.is_ca ? ' [CA]' : '') })));
    selectKeeping(sel, s.certificate || '', (s.certificate || '') + ' (not in the store)');
  }
  show('modal-service-edit', true);
  setTimeout(() => $('service-edit-port').focus(), 50);
}

function closeEditServiceModal() { show('modal-service-edit', false); editingService = null; }

async function submitSaveServicePort(e) {
  if (e) e.preventDefault();
  const name = editingService;
  if (!name) return;
  const raw = $('service-edit-port').value.trim();
  const port = /^\d+$/.test(raw) ? parseInt(raw, 10) : NaN;
  if (!(port >= 1 && port <= 65535)) { showToast('Invalid Port', 'Port must be a valid number between 1 and 65535', 'error'); return; }
  const svc = state.services.find((x) => x.name === name);
  const certificate = name === 'www-ssl' ? $('service-edit-cert').value : '';
  const r = await act('POST', '/system/services/' + name, { port, disabled: svc ? !!svc.disabled : false, certificate }, 'Error', 'Failed to update service settings');
  if (r && r.ok) {
    closeEditServiceModal();
    showToast('Service Updated', 'Service ' + name.toUpperCase() + ' settings saved', 'success');
    loadServices(false);
  }
}

async function toggleServiceState(name, newDisabled) {
  const svc = state.services.find((x) => x.name === name);
  if (name === 'www' && newDisabled && !confirm("WARNING: Disabling the Web service ('www') will turn off this Web UI and REST API. You will only be able to re-enable it via SSH (port 2222) or Telnet (port 8282) using 'ip service enable www'. Continue?")) return;
  if (name === 'www-ssl' && !newDisabled && !(svc && svc.certificate)) {
    showToast('Certificate Required', 'Please assign an SSL/TLS certificate to www-ssl before enabling HTTPS.', 'info');
    openEditServiceModal('www-ssl', (svc && svc.port) || 443);
    return;
  }
  const r = await act('POST', '/system/services/' + name + '/state', { disabled: newDisabled }, 'Error', 'Failed to update service');
  if (r && r.ok) {
    showToast('Service Updated', 'Service ' + name + ' is now ' + (newDisabled ? 'disabled' : 'enabled'), 'success');
    loadServices(false);
  }
}

