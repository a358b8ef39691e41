// Quenzo web interface: the users screen (the local accounts, their roles
// and passwords) and the own-password dialog the header's menu opens.
// load-after: widgets.js
'use strict';

Object.assign(state, { users: [] });

addScreen({ tab: 'users', group: 'System', order: 20, label: 'Users & Security', icon: 'users', role: 'full',
  polls: ['/users'],
  badge: { id: 'badge-users-count', count: () => state.users.length },
  title: 'Local User Manager', subtitle: 'Manage local system administrator credentials and access permissions',
  build: buildUsersScreen, loader: () => loadUsers(false) });

// Users (full sessions only: the list needs the full role) feed the badge
// whatever the tab.
addPoll({ path: '/users', role: 'full', every: BADGE_EVERY, take: (d) => showUsers(asList(d)) });

ACTIONS['self-password'] = () => { closeUserMenu(); openSelfPasswordModal(); };

// The daemon's gates know two roles; the dialogs offer exactly those.
const ROLE_CHOICES = [['full', 'full (Super Administrator - All Capabilities)'], ['read', 'read (Observer - View Only Access)']];

function passwordInput(id, placeholder, autocomplete) {
  return textInput(id, { type: 'password', required: true, placeholder, autocomplete });
}

function buildUsersScreen() {
  const kpi = (label, id, cls, big) => h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: label }),
    h('div', { id, class: (big ? 'text-3xl font-bold font-mono ' : 'text-xl font-bold ') + (cls || ''), text: big ? '0' : '-' }));
  const current = kpi('Active Session', 'stat-current-user', '', false);
  current.appendChild(h('div', { id: 'stat-current-role', class: 'text-xs text-brand-400', text: '-' }));
  screenSection('users',
    h('div', { class: 'grid gap-4 md:grid-cols-3' },
      kpi('Total System Users', 'stat-total-users', '', true), kpi('Super Administrators', 'stat-admin-users', 'text-purple-300', true), current),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        h('input', { id: 'users-search-input', class: 'q-input flex-1 min-w-[14rem]', type: 'search', placeholder: 'Search users by name or role...', oninput: () => renderUsersTable() }),
        button('', () => loadUsers(true), { icon: 'refresh', label: 'Refresh', title: 'Refresh' }),
        button('My Password', () => openSelfPasswordModal()),
        button('+ Add User', () => openAddUserModal(), { cls: 'q-btn-primary' })),
      tableOf('users-table-tbody', [{ head: 'User' }, { head: 'Permissions (Role)' }, { head: 'Status' }, { head: 'Comment' }, { head: 'Last Login' }, { head: 'Actions' }])));

  pageDialog({ id: 'modal-add-user', title: 'Add New User', formId: 'add-user-form', onSubmit: submitAddUser, onClose: closeAddUserModal, okText: 'Create User',
    body: [
      labelled('Username *', textInput('add-user-username', { required: true, placeholder: 'e.g. operator', autocomplete: 'off' })),
      h('div', { class: 'grid gap-4 grid-cols-2' },
        labelled('Password *', passwordInput('add-user-password', undefined, 'new-password')),
        labelled('Confirm Password *', passwordInput('add-user-password2', undefined, 'new-password'))),
      labelled('Permissions / Role *', choiceSelect('add-user-role', ROLE_CHOICES)),
      labelled('Comment / Description', textInput('add-user-comment', { placeholder: 'e.g. NOC shift operator' }))] });
  pageDialog({ id: 'modal-edit-user', title: 'Edit User', titleId: 'edit-user-title', formId: 'edit-user-form', onSubmit: submitEditUser, onClose: closeEditUserModal,
    okText: 'Save Changes',
    body: [
      labelled('Permissions / Role *', choiceSelect('edit-user-role', ROLE_CHOICES)),
      labelled('Comment / Description', textInput('edit-user-comment')),
      h('div', null, checkBox('edit-user-disabled', 'Account Disabled (Prevent login)'))] });
  pageDialog({ id: 'modal-admin-reset-pw', size: 'max-w-md', title: 'Reset Password', titleId: 'admin-reset-pw-title', formId: 'admin-reset-pw-form',
    onSubmit: submitAdminResetPassword, onClose: closeAdminResetPasswordModal, okText: 'Reset Password',
    body: [
      labelled('New Password *', passwordInput('admin-reset-pw-new', 'Minimum 4 characters', 'new-password')),
      labelled('Confirm New Password *', passwordInput('admin-reset-pw-confirm', 'Re-enter password', 'new-password'))] });
  pageDialog({ id: 'modal-self-password', size: 'max-w-md', title: 'Change My Password', formId: 'self-password-form', onSubmit: submitSelfPassword,
    onClose: closeSelfPasswordModal, okText: 'Change Password',
    body: [
      labelled('Current Password *', passwordInput('self-pw-current', undefined, 'current-password')),
      labelled('New Password *', passwordInput('self-pw-new', 'Minimum 4 characters', 'new-password')),
      labelled('Confirm New Password *', passwordInput('self-pw-confirm', 'Re-enter new password', 'new-password'))] });
}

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

