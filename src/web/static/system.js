// Quenzo web interface: the system screens (users and the own password,
// management services, logs, certificates, settings). Loaded after app.js.
'use strict';

Object.assign(state, {
  users: [], services: [], logs: [], certificates: [],
  settingsSubTab: 'system', systemSettings: null,
});

// The settings screen's sub-tabs and their loaders; a file that adds a
// sub-tab adds its row (and may change the screen's title to say so).
const SETTINGS_TABS = { system: () => loadSystemSettings() };

addScreen({ tab: 'settings', group: 'System', order: 10, label: 'Settings', icon: 'gear', badge: { tag: 'SYS' },
  title: 'Router Settings', subtitle: 'Appliance identity: host name and time zone',
  loader: () => { switchSettingsSubTab(state.settingsSubTab); }, refresh: () => loadSettingsData(false) });
addScreen({ tab: 'users', group: 'System', order: 20, label: 'Users & Security', icon: 'users', role: 'full',
  badge: { id: 'badge-users-count', count: () => state.users.length },
  title: 'Local User Manager', subtitle: 'Manage local system administrator credentials and access permissions',
  loader: () => loadUsers(false) });
addScreen({ tab: 'certificates', group: 'System', order: 30, label: 'Certificates & SSL', icon: 'award',
  badge: { id: 'badge-certs-count', count: () => state.certificates.length },
  title: 'Certificates & SSL/TLS',
  subtitle: "Root Certificate Authorities (CA), Server/Client certificates and automated Let's Encrypt",
  loader: () => loadCertificates(false) });
addScreen({ tab: 'services', group: 'System', order: 40, label: 'Management Services', icon: 'antenna',
  badge: { dot: 'badge-services-status', on: () => state.services.some((s) => !s.disabled) },
  title: 'Management Services',
  subtitle: 'Enable or disable Web, SSH, and Telnet management listeners and listening ports',
  loader: () => loadServices(false) });
addScreen({ tab: 'logs', group: 'System', order: 50, label: 'System Logs', icon: 'list', badge: { tag: 'LOG' },
  title: 'System Activity Logs', subtitle: 'Real-time circular buffer log viewer and topic-based event monitoring',
  loader: () => loadLogs(false) });

// Users (full sessions only: the list needs the full role), certificates
// and services feed badges and dialogs whatever the tab.
addPoll({ path: '/users', role: 'full', every: BADGE_EVERY, tabs: ['users'], take: (d) => showUsers(asList(d)) });
addPoll({ path: '/certificates', every: BADGE_EVERY, tabs: ['certificates', 'services'], take: (d) => showCertificates(asList(d)) });
addPoll({ path: '/system/services', every: BADGE_EVERY, tabs: ['services', 'certificates'], take: (d) => showServices(asList(d)) });

let logsTimer = null;

// ---------------------------------------------------------------------------
// Users and the own password

// The daemon's gates know two roles; the dialogs offer exactly those.
const ROLE_LABELS = { full: 'FULL (SUPER ADMIN)', read: 'READ (OBSERVER)' };

function isSelf(username) { return !!state.currentUser && state.currentUser.username === username; }

async function loadUsers(fromButton) {
  try {
    const r = await api('GET', '/users');
    if (r.status === 403) {
      state.users = [];
      $('users-table-tbody').replaceChildren(emptyRow(6, 'Viewing and managing users requires Super Administrator (full) permissions.', 'text-amber-300 bg-amber-950/30'));
      return;
    }
    if (!r.ok) {
      if (fromButton) showToast('Error', errorText(r.data, 'Failed to load users'), 'error');
      return;
    }
    showUsers(asList(r.data));
    if (fromButton) showToast('Refreshed', 'User list updated', 'info');
  } catch (e) {
    console.error('users', e);
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
}

function showUsers(list) {
  state.users = list;
  renderUsersTable();
  setText('stat-total-users', state.users.length);
  setText('stat-admin-users', state.users.filter((u) => u.role === 'full' && !u.disabled).length);
  setText('badge-users-count', state.users.length);
}

ACTIONS['user-reset'] = (d) => openAdminResetPasswordModal(d.user);
ACTIONS['user-edit'] = (d) => openEditUserModal(d.user);
ACTIONS['user-delete'] = (d) => deleteUser(d.user);

function renderUsersTable() {
  const q = ($('users-search-input').value || '').trim().toLowerCase();
  const users = state.users.filter((u) => !q || lc(u.username).includes(q) || lc(u.role).includes(q) || lc(u.comment).includes(q));
  const body = $('users-table-tbody');
  const sig = JSON.stringify([q, state.currentUser && state.currentUser.username, users]);
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!users.length) { body.replaceChildren(emptyRow(6, 'No users match the search criteria.')); return; }
  body.replaceChildren(...users.map((u) => {
    const self = isSelf(u.username);
    const role = u.role === 'full' ? ['FULL (SUPER ADMIN)', 'border-purple-700 text-purple-300']
      : u.role === 'write' ? ['WRITE (OPERATOR)', 'border-sky-700 text-sky-300'] : ['READ (OBSERVER)', 'border-slate-600 text-slate-400'];
    const created = u.created_at && !isZeroTime(u.created_at) ? new Date(u.created_at).toLocaleDateString() : '-';
    const last = isZeroTime(u.last_login_at) ? 'Never' : new Date(u.last_login_at).toLocaleString();
    return h('tr', { dataset: { user: u.username } },
      h('td', null, h('div', { class: 'flex items-center gap-2' },
        h('span', { class: 'flex h-8 w-8 items-center justify-center rounded-full bg-slate-800 text-xs font-bold', text: String(u.username || '').slice(0, 2).toUpperCase() }),
        h('div', null,
          h('div', null, h('span', { class: 'font-semibold', text: u.username }), self ? h('span', { class: 'ml-2 q-tag bg-brand-900 text-brand-400', text: 'YOU' }) : null),
          h('div', { class: 'text-[11px] text-slate-500', text: 'Created: ' + created })))),
      h('td', null, h('span', { class: 'q-pill ' + role[1], text: role[0] })),
      h('td', null, h('span', { class: 'mr-1 inline-block h-2 w-2 rounded-full ' + (u.disabled ? 'bg-rose-500' : 'bg-emerald-400') }), u.disabled ? 'Disabled' : 'Active'),
      h('td', { class: 'text-slate-400', text: u.comment || '-' }),
      h('td', { class: 'text-xs text-slate-400', text: last }),
      actionsCell(
        iconButton('key', 'Reset User Password', { dataset: { act: 'user-reset', user: u.username } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'Edit User', text: 'Edit', dataset: { act: 'user-edit', user: u.username } }),
        self ? null : h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', title: 'Delete User', text: 'Delete', dataset: { act: 'user-delete', user: u.username } })));
  }));
}

function openAddUserModal() {
  $('add-user-form').reset();
  $('add-user-role').value = 'full';
  show('modal-add-user', true);
  $('add-user-username').focus();
}

function closeAddUserModal() { show('modal-add-user', false); }

function passwordChecks(pw, again, mismatchText) {
  if (pw !== again) { showToast('Validation Error', mismatchText, 'info'); return false; }
  if (pw.length < 4) { showToast('Validation Error', 'Password must be at least 4 characters', 'info'); return false; }
  return true;
}

async function submitAddUser(e) {
  if (e) e.preventDefault();
  const username = $('add-user-username').value.trim();
  const password = $('add-user-password').value;
  if (!passwordChecks(password, $('add-user-password2').value, 'Passwords do not match')) return;
  const role = $('add-user-role').value;
  const r = await act('POST', '/users', { username, password, role, comment: $('add-user-comment').value.trim() }, 'Error', 'Failed to create user');
  if (r && r.ok) {
    showToast('User Created', 'Created user ' + username + ' with ' + role.toUpperCase() + ' permissions', 'success');
    closeAddUserModal();
    loadUsers(false);
  }
}

let editingUser = null;

function openEditUserModal(username) {
  const u = state.users.find((x) => x.username === username);
  if (!u) return;
  editingUser = u.username;
  setText('edit-user-title', 'Edit User @' + u.username);
  selectKeeping($('edit-user-role'), u.role || 'read', (u.role || '') + ' (not offered: choose full or read)');
  $('edit-user-comment').value = u.comment || '';
  $('edit-user-disabled').checked = !!u.disabled;
  show('modal-edit-user', true);
}

function closeEditUserModal() { show('modal-edit-user', false); editingUser = null; }

async function submitEditUser(e) {
  if (e) e.preventDefault();
  const username = editingUser;
  if (!username) return;
  const body = { role: $('edit-user-role').value, comment: $('edit-user-comment').value.trim(), disabled: $('edit-user-disabled').checked };
  const r = await act('PUT', '/users/' + enc(username), body, 'Error', 'Failed to update user');
  if (r && r.ok) {
    showToast('User Updated', 'Updated settings for ' + username, 'success');
    closeEditUserModal();
    loadUsers(false);
    if (isSelf(username) && !(await checkAuthStatus())) endSession(true);
  }
}

let resetUser = null;

function openAdminResetPasswordModal(username) {
  resetUser = username;
  setText('admin-reset-pw-title', 'Reset Password for @' + username);
  $('admin-reset-pw-form').reset();
  show('modal-admin-reset-pw', true);
  $('admin-reset-pw-new').focus();
}

function closeAdminResetPasswordModal() { show('modal-admin-reset-pw', false); resetUser = null; }

async function submitAdminResetPassword(e) {
  if (e) e.preventDefault();
  const username = resetUser;
  const pw = $('admin-reset-pw-new').value;
  if (!username || !passwordChecks(pw, $('admin-reset-pw-confirm').value, 'Passwords do not match')) return;
  const r = await act('POST', '/users/' + enc(username) + '/password', { new_password: pw }, 'Error', 'Failed to reset password');
  if (r && r.ok) {
    showToast('Password Reset', 'Password for user ' + username + ' updated successfully', 'success');
    closeAdminResetPasswordModal();
  }
}

async function deleteUser(username) {
  if (isSelf(username)) { showToast('Action Forbidden', 'You cannot delete your own account', 'info'); return; }
  if (!confirm('Are you sure you want to completely remove user "' + username + '"?')) return;
  const r = await act('DELETE', '/users/' + enc(username), undefined, 'Error', 'Failed to delete user');
  if (r && r.ok) {
    showToast('User Deleted', 'User ' + username + ' has been removed', 'success');
    loadUsers(false);
  }
}

function openSelfPasswordModal() {
  $('self-password-form').reset();
  show('modal-self-password', true);
  $('self-pw-current').focus();
}

function closeSelfPasswordModal() { show('modal-self-password', false); }

async function submitSelfPassword(e) {
  if (e) e.preventDefault();
  const pw = $('self-pw-new').value;
  if (!passwordChecks(pw, $('self-pw-confirm').value, 'New passwords do not match')) return;
  const r = await act('POST', '/auth/change-password', { old_password: $('self-pw-current').value, new_password: pw }, 'Error', 'Failed to change password');
  if (r && r.ok) {
    showToast('Password Changed', 'Your password has been changed successfully', 'success');
    closeSelfPasswordModal();
  }
}

// ---------------------------------------------------------------------------
// Management services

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

// ---------------------------------------------------------------------------
// Logs

async function loadLogs(fromButton) {
  const limit = $('logs-limit-select').value || '100';
  try {
    const r = await api('GET', '/system/logs?limit=' + enc(limit));
    if (!r.ok) throw new Error('Failed to load logs');
    state.logs = r.data && Array.isArray(r.data.logs) ? r.data.logs : [];
    renderLogsTable();
    if (fromButton) showToast('Logs Refreshed', 'Fetched ' + state.logs.length + ' log records', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
  if (!logsTimer) {
    logsTimer = setInterval(() => {
      if (state.activeTab === 'logs' && state.currentUser && $('logs-auto-refresh').checked) loadLogs(false);
    }, 3000);
  }
}

const LOG_TOPIC_COLORS = [['auth', 'border-amber-700 text-amber-300'], ['dhcp', 'border-cyan-700 text-cyan-300'],
  ['route', 'border-blue-700 text-blue-300'], ['firewall', 'border-rose-700 text-rose-300'],
  ['error', 'border-red-600 text-red-300 bg-red-950/40'], ['system', 'border-emerald-700 text-emerald-300']];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function logTime(t) {
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(t || '');
  const p = (n) => String(n).padStart(2, '0');
  return MONTHS[d.getMonth()] + ' ' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

function renderLogsTable() {
  const topic = lc($('logs-topic-filter').value);
  const q = ($('logs-search-input').value || '').trim().toLowerCase();
  const logs = state.logs.filter((l) => (!topic || lc(l.topics).includes(topic)) && (!q || lc(l.message).includes(q) || lc(l.topics).includes(q)));
  const body = $('logs-table-body');
  if (!logs.length) { body.replaceChildren(emptyRow(4, 'No matching log entries found.')); return; }
  body.replaceChildren(...logs.map((l) => {
    const topics = lc(l.topics);
    const color = (LOG_TOPIC_COLORS.find(([w]) => topics.includes(w)) || [null, 'border-slate-700 text-slate-400'])[1];
    return h('tr', null,
      h('td', { class: 'font-mono text-slate-500', text: l.id }),
      h('td', { class: 'font-mono text-xs whitespace-nowrap', text: logTime(l.time) }),
      h('td', null, h('span', { class: 'q-chip ' + color, text: l.topics || '' })),
      h('td', { class: 'font-mono text-xs break-all', text: l.message || '' }));
  }));
}

// ---------------------------------------------------------------------------
// Certificates

async function loadCertificates(fromButton) {
  try {
    const r = await api('GET', '/certificates');
    if (!r.ok) throw new Error('Failed to load certificates');
    showCertificates(asList(r.data));
    if (fromButton) showToast('Certificates Updated', 'Loaded ' + state.certificates.length + ' certificates', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
}

function showCertificates(list) {
  state.certificates = list;
  updateCertificatesBadges();
  renderCertificatesTable();
}

function updateCertificatesBadges() {
  setText('badge-certs-count', state.certificates.length);
  setText('kpi-certs-total', state.certificates.length);
  setText('kpi-certs-ca', state.certificates.filter((c) => c.is_ca).length);
  const ssl = state.services.find((s) => s.name === 'www-ssl');
  if (!ssl) return;
  const box = $('kpi-https-status');
  const sig = JSON.stringify([ssl.disabled, ssl.port, ssl.certificate]);
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  box.replaceChildren(
    h('div', { class: 'font-bold ' + (ssl.disabled ? 'text-rose-400' : 'text-emerald-400'), text: (ssl.disabled ? 'Disabled' : 'Enabled') + ' (Port ' + ssl.port + ')' }),
    h('div', { class: 'text-xs text-slate-400', text: 'Cert: ' + (ssl.certificate || 'None') }));
}

ACTIONS['cert-view'] = (d) => openViewCertModal(d.name);
ACTIONS['cert-delete'] = (d) => deleteCertificate(d.name);

function certKind(c) {
  if (c.is_ca) return ['CA', 'text-blue-300', 'bank'];
  if (c.type === 'acme') return ["Let's Encrypt", 'text-emerald-300', 'lock'];
  if (c.issuer && c.issuer !== c.common_name) return ['Signed', 'text-cyan-300', 'doc'];
  return ['Self-Signed', 'text-slate-400', 'doc'];
}

function renderCertificatesTable() {
  const body = $('certs-table-body');
  const sig = JSON.stringify(state.certificates.map((c) => [c.name, c.common_name, c.issuer, c.sans, c.valid_to, c.key_type, c.is_ca, c.type]));
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!state.certificates.length) { body.replaceChildren(emptyRow(6, 'No certificates configured yet. Click "Create CA" or "Issue Cert" to begin.')); return; }
  body.replaceChildren(...state.certificates.map((c) => {
    const [kind, kcls, kicon] = certKind(c);
    const sans = Array.isArray(c.sans) ? c.sans : [];
    let valid = h('span', { class: 'text-slate-500', text: '-' });
    const to = c.valid_to ? new Date(c.valid_to) : null;
    if (to && !Number.isNaN(to.getTime())) {
      const days = Math.round((to.getTime() - Date.now()) / 86400000);
      const left = days < 0 ? h('span', { class: 'ml-1 text-rose-400', text: '(Expired)' })
        : h('span', { class: 'ml-1 ' + (days < 30 ? 'text-amber-400' : 'text-slate-500'), text: '(' + days + 'd left)' });
      valid = h('div', null, h('div', null, to.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' }), left),
        h('div', { class: 'text-[11px] text-slate-500', text: c.key_type || '' }));
    }
    return h('tr', null,
      h('td', { class: 'whitespace-nowrap ' + kcls }, h('span', { class: 'inline-flex items-center gap-1' }, icon(kicon, 'h-3.5 w-3.5'), kind)),
      h('td', null, h('div', { class: 'font-semibold', text: c.name }), h('div', { class: 'text-xs text-slate-400 break-all', text: c.common_name || '' })),
      h('td', { class: 'text-xs text-slate-400 break-all', text: c.issuer || '-' }),
      h('td', null, sans.length ? sans.map((s) => h('span', { class: 'q-chip', text: s })) : h('span', { class: 'text-slate-500', text: '-' })),
      h('td', { class: 'text-xs' }, valid),
      actionsCell(
        h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'View & Export PEM', text: 'View', dataset: { act: 'cert-view', name: c.name } }),
        iconButton('trash', 'Delete', { class: 'q-btn q-btn-xs q-btn-danger', dataset: { act: 'cert-delete', name: c.name } })));
  }));
}

const KEY_TYPES = [['RSA-2048', 'RSA 2048-bit (Standard)'], ['RSA-4096', 'RSA 4096-bit (High Security)'], ['ECDSA-P256', 'ECDSA P-256 (Fast/Modern)']];

function fillKeyTypes() {
  for (const sel of document.querySelectorAll('select.key-type-select')) {
    sel.replaceChildren(...KEY_TYPES.map(([v, l]) => h('option', { value: v, text: l })));
    sel.value = 'RSA-2048';
  }
}

function openCreateCAModal() {
  $('create-ca-form').reset();
  fillKeyTypes();
  $('ca-org').value = 'Quenzo Network Appliance';
  $('ca-country').value = 'GR';
  $('ca-days').value = 3650;
  show('modal-create-ca', true);
  $('ca-name').focus();
}

function closeCreateCAModal() { show('modal-create-ca', false); }

async function submitCreateCA(e) {
  if (e) e.preventDefault();
  const payload = {
    name: $('ca-name').value.trim(), common_name: $('ca-cn').value.trim(), organization: $('ca-org').value.trim(),
    country: $('ca-country').value.trim(), days: intOr($('ca-days').value, 3650), key_type: $('ca-key').value,
  };
  const r = await act('POST', '/certificates/ca', payload, 'Error', 'Failed to create CA');
  if (r && r.ok) {
    closeCreateCAModal();
    showToast('CA Created', 'Root CA ' + payload.name + ' generated successfully', 'success');
    loadCertificates(false);
  }
}

function openCreateCertModal() {
  $('create-cert-form').reset();
  fillKeyTypes();
  $('cert-days').value = 730;
  $('cert-ca').replaceChildren(h('option', { value: '', text: '[ Self-Signed Certificate ]' }),
    ...state.certificates.filter((c) => c.is_ca).map((c) => h('option', { value: c.name, text: c.name + ' (' + (c.common_name || '') + ')' })));
  show('modal-create-cert', true);
  $('cert-name').focus();
}

function closeCreateCertModal() { show('modal-create-cert', false); }

async function submitCreateCert(e) {
  if (e) e.preventDefault();
  const payload = {
    name: $('cert-name').value.trim(), common_name: $('cert-cn').value.trim(), ca_name: $('cert-ca').value,
    sans: $('cert-sans').value.split(',').map((s) => s.trim()).filter(Boolean), days: intOr($('cert-days').value, 730),
    key_type: $('cert-key').value, is_server: true,
  };
  const r = await act('POST', '/certificates/generate', payload, 'Error', 'Failed to issue certificate');
  if (r && r.ok) {
    showToast('Certificate Issued', 'Certificate ' + payload.name + ' generated successfully', 'success');
    closeCreateCertModal();
    loadCertificates(false);
  }
}

function openLetsEncryptModal() {
  $('letsencrypt-form').reset();
  show('modal-letsencrypt', true);
  $('le-domain').focus();
}

function closeLetsEncryptModal() { show('modal-letsencrypt', false); }

async function submitLetsEncrypt(e) {
  if (e) e.preventDefault();
  const domain = $('le-domain').value.trim();
  const name = $('le-name').value.trim() || domain.replace(/[^A-Za-z0-9_-]/g, '-');
  const btn = $('btn-submit-letsencrypt');
  btn.disabled = true;
  btn.replaceChildren(h('span', { class: 'q-spinner' }), ' Issuing (may take up to 60s)...');
  try {
    const r = await act('POST', '/certificates/letsencrypt', { name, domain, email: $('le-email').value.trim(), staging: $('le-staging').checked },
      "Let's Encrypt Error", "Let's Encrypt challenge failed");
    if (r && r.ok) {
      closeLetsEncryptModal();
      showToast("Let's Encrypt Issued", 'Successfully issued trusted certificate for ' + domain, 'success');
      loadCertificates(false);
    }
  } finally {
    btn.disabled = false;
    btn.textContent = 'Issue Certificate';
  }
}

function openImportCertModal() {
  $('import-cert-form').reset();
  show('modal-import-cert', true);
  $('import-cert-name').focus();
}

function closeImportCertModal() { show('modal-import-cert', false); }

async function submitImportCert(e) {
  if (e) e.preventDefault();
  const payload = { name: $('import-cert-name').value.trim(), cert_pem: $('import-cert-pem').value.trim(), key_pem: $('import-key-pem').value.trim() };
  const r = await act('POST', '/certificates/import', payload, 'Error', 'Failed to import certificate');
  if (r && r.ok) {
    showToast('Certificate Imported', 'Imported ' + payload.name + ' successfully', 'success');
    closeImportCertModal();
    loadCertificates(false);
  }
}

// The private key stays off the screen until the user reveals it; Copy Key
// works without revealing it.
let viewedKeyPEM = '';
let viewSeq = 0;

async function openViewCertModal(name) {
  const c = state.certificates.find((x) => x.name === name);
  if (!c) return;
  const seq = ++viewSeq;
  viewedKeyPEM = '';
  setText('view-cert-title', 'Certificate: ' + c.name);
  setText('view-cert-cn', c.common_name || '-');
  setText('view-cert-issuer', c.issuer || '-');
  setText('view-cert-type', (c.is_ca ? 'CA' : 'Server/Client') + ' (' + (c.key_type || 'Unknown') + ')');
  const to = c.valid_to ? new Date(c.valid_to) : null;
  setText('view-cert-valid', to && !Number.isNaN(to.getTime()) ? to.toLocaleString() : '-');
  setText('view-cert-sans', Array.isArray(c.sans) && c.sans.length ? c.sans.join(', ') : 'None');
  setText('view-cert-fp', c.fingerprint || '-');
  $('view-cert-pem').value = 'Loading PEM...';
  $('view-cert-key').value = 'Loading Key...';
  setKeyRevealed(false);
  show('modal-view-cert', true);
  try {
    const r = await api('GET', '/certificates/' + enc(name) + '/export');
    if (seq !== viewSeq) return;
    if (!r.ok) throw new Error(errorText(r.data, 'HTTP ' + r.status));
    $('view-cert-pem').value = (r.data && r.data.cert_pem) || '';
    viewedKeyPEM = (r.data && r.data.key_pem) || '';
    $('view-cert-key').value = viewedKeyPEM || '(Private key not available)';
  } catch (e) {
    if (seq !== viewSeq) return;
    $('view-cert-pem').value = 'Error loading certificate PEM: ' + (e.message || String(e));
    $('view-cert-key').value = '';
  }
}

function setKeyRevealed(on) {
  show('view-cert-key', on);
  show('view-cert-key-hidden', !on);
  setText('view-cert-reveal-key', on ? 'Hide Key' : 'Reveal Key');
}

function toggleCertKeyVisibility() { setKeyRevealed($('view-cert-key').classList.contains('hidden')); }

function closeViewCertModal() {
  show('modal-view-cert', false);
  viewSeq++;
  viewedKeyPEM = '';
  $('view-cert-key').value = '';
  setKeyRevealed(false);
}

async function copyPEM(text, what) {
  if (!text || text.startsWith('Loading') || text.startsWith('(Private key') || text.startsWith('Error loading')) {
    showToast('Error', 'Failed to copy to clipboard', 'error');
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    showToast('Copied', what + ' PEM copied to clipboard', 'info');
  } catch (e) {
    showToast('Error', 'Failed to copy to clipboard', 'error');
  }
}

function copyCertPEM() { copyPEM($('view-cert-pem').value, 'Certificate'); }
function copyKeyPEM() { copyPEM(viewedKeyPEM, 'Private Key'); }

async function deleteCertificate(name) {
  if (!confirm('Are you sure you want to delete certificate "' + name + '"? This action cannot be undone.')) return;
  const r = await act('DELETE', '/certificates/' + enc(name), undefined, 'Error', 'Failed to delete certificate');
  if (r && r.ok) {
    showToast('Certificate Deleted', 'Certificate "' + name + '" removed', 'success');
    loadCertificates(false);
  }
}

// ---------------------------------------------------------------------------
// Settings: host name and time zone

let systemFormDirty = false;

function markSystemFormDirty() { systemFormDirty = true; }

function switchSettingsSubTab(tab) {
  state.settingsSubTab = SETTINGS_TABS[tab] && $('settings-panel-' + tab) ? tab : 'system';
  for (const panel of document.querySelectorAll('[id^="settings-panel-"]')) panel.classList.toggle('hidden', panel.id !== 'settings-panel-' + state.settingsSubTab);
  for (const btn of document.querySelectorAll('[id^="settings-subtab-"]')) btn.classList.toggle('q-active', btn.id === 'settings-subtab-' + state.settingsSubTab);
  loadSettingsData(true);
}

// Loads the data of the visible sub-tab only.
function loadSettingsData(entering) {
  void entering;
  return (SETTINGS_TABS[state.settingsSubTab] || SETTINGS_TABS.system)();
}

function systemFormBusy() {
  const form = $('system-settings-form');
  return systemFormDirty || form.contains(document.activeElement);
}

async function loadSystemSettings() {
  try {
    const r = await api('GET', '/system/settings');
    if (!r.ok || !r.data || typeof r.data !== 'object') return;
    state.systemSettings = r.data;
    if (systemFormBusy()) return;
    $('sys-hostname').value = r.data.hostname || '';
    // A zone outside the list is kept as an extra entry, so that saving
    // sends it back unchanged instead of another zone.
    if (r.data.timezone) selectKeeping($('sys-timezone'), r.data.timezone, r.data.timezone + ' (current)');
  } catch (e) {
    console.error('system settings', e);
  }
}

async function saveSystemSettings(e) {
  if (e) e.preventDefault();
  const hostname = $('sys-hostname').value.trim();
  if (!hostname) { showToast('Validation Error', 'Hostname is required', 'info'); return; }
  const body = { hostname };
  // Until the current settings are known the list shows no real choice:
  // the zone is left out rather than replaced by the first entry.
  if (state.systemSettings) body.timezone = $('sys-timezone').value;
  const btn = $('sys-save-btn');
  btn.disabled = true;
  try {
    const r = await act('POST', '/system/settings', body, 'Error', 'Failed to save system settings');
    if (!r || !r.ok) return;
    const answered = r.data && typeof r.data.hostname === 'string' ? r.data.hostname : '';
    // The answer echoes the zone as sent whatever the host did: read it back.
    let zoneNow = null;
    if (body.timezone !== undefined) {
      const again = await api('GET', '/system/settings').catch(() => null);
      zoneNow = again && again.ok && again.data ? String(again.data.timezone || '') : null;
      if (again && again.ok) state.systemSettings = again.data;
    }
    if (answered) setText('side-hostname', answered);
    const failed = [];
    if (answered !== hostname) failed.push('Hostname (the router reports "' + answered + '")');
    if (body.timezone !== undefined && zoneNow !== body.timezone) {
      failed.push('Timezone (the router reports "' + (zoneNow === null ? 'unknown' : zoneNow) + '")');
    }
    if (failed.length) {
      showToast('Settings Not Applied', 'Not in effect: ' + failed.join('; '), 'error');
      return;
    }
    systemFormDirty = false;
    showToast('System Updated', 'Hostname and timezone saved successfully', 'success');
  } finally {
    btn.disabled = false;
  }
}

