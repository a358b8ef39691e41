// Quenzo web interface: the application shell (session, poll, traffic stream,
// navigation, toasts, table ordering, shared helpers) and the screens.
//
// Rule of this file: a value that comes from the server or from the user
// enters the page only as text (textContent, or escapeHtml inside element
// content). Table rows carry their identifiers in data-* attributes set
// through the DOM, and one delegated listener calls the page function; no
// value is ever written into an on* attribute or a javascript: URL.
// load-after: none
'use strict';

const API_BASE = '/api';
const TOKEN_KEY = 'quenzo_token';
const POLL_MS = 5000;
const FALLBACK_MS = 1000;

// The page's state. The shell owns these fields; each screen file adds its
// own with Object.assign(state, {...}) when it loads.
const state = {
  currentUser: null,
  isPolling: false,
  activeTab: 'dashboard',
  systemStatus: null, latestTraffic: null,
  interfaces: [], vlans: [],
};

window._telemetryInterval = null;
let trafficEventSource = null;
let trafficPollFallback = null;
const originalFetch = window.fetch.bind(window);

// ---------------------------------------------------------------------------
// Small DOM helpers

function $(id) { return document.getElementById(id); }

// An element with properties and children. Strings and numbers become text
// nodes; arrays are flattened; null, undefined and false are skipped.
// props: class, text, title, dataset, style, attrs, and any DOM property.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = String(v);
      else if (k === 'dataset') { for (const [dk, dv] of Object.entries(v)) el.dataset[dk] = String(dv); }
      else if (k === 'style') el.setAttribute('style', v);
      else if (k === 'attrs') { for (const [ak, av] of Object.entries(v)) el.setAttribute(ak, String(av)); }
      else el[k] = v;
    }
  }
  appendChildren(el, children);
  return el;
}

function appendChildren(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) appendChildren(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

// Writes a text only when it differs from what is shown.
function setText(id, value) {
  const el = typeof id === 'string' ? $(id) : id;
  if (!el) return;
  const text = value === null || value === undefined ? '' : String(value);
  if (el.textContent !== text) el.textContent = text;
}

function show(id, visible) {
  const el = typeof id === 'string' ? $(id) : id;
  if (el) el.classList.toggle('hidden', !visible);
}

// The row of an empty table; its text stays in view when the table is wider
// than the screen.
function emptyRow(colspan, text, cls) {
  return h('tr', null, h('td', { colSpan: colspan, class: 'q-empty-cell text-slate-500 py-6 ' + (cls || '') }, h('div', { class: 'q-empty-text', text })));
}

function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#039;');
}

// ---------------------------------------------------------------------------
// Icons: the page's own line drawings (24 by 24, drawn with the text colour),
// so that nothing depends on an emoji font. Elements of the markup name
// theirs in data-icon; decorateIcons draws them at start-up. A button that
// shows only an icon carries an aria-label with its text.

const ICONS = {
  dashboard: 'M3 3h7v9H3zM14 3h7v5h-7zM14 12h7v9h-7zM3 16h7v5H3z',
  interfaces: 'M4 8h16M16 4l4 4-4 4M20 16H4M8 12l-4 4 4 4',
  bridge: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  plug: 'M9 2v6M15 2v6M6 8h12v4a6 6 0 0 1-12 0zM12 18v4',
  server: 'M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01',
  shield: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  signpost: 'M12 3v18M6 5h11l3 3-3 3H6zM16 13H7l-3 3 3 3h9',
  globe: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM3 12h18M12 3c3.5 3.5 3.5 14.5 0 18M12 3c-3.5 3.5-3.5 14.5 0 18',
  nodes: 'M4 4h5v5H4zM15 4h5v5h-5zM9.5 15h5v5h-5zM6.5 9v3h11V9M12 12v3',
  filter: 'M3 4h18l-7 8v6l-4 2v-8z',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  cable: 'M4 9h16v6H4zM8 9V5M16 9V5M12 15v5',
  lock: 'M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4',
  key: 'M7.5 11.5a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM10.5 12.5L20 3M15 8l3 3M17.5 5.5l2 2',
  users: 'M9 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM2 21c0-4 3-6 7-6s7 2 7 6M16 4a4 4 0 0 1 0 8M19 15c2 .8 3 2.8 3 6',
  layers: 'M12 3l9 5-9 5-9-5zM3 13l9 5 9-5',
  bolt: 'M13 2L4 14h7l-1 8 9-12h-7z',
  wrench: 'M14.5 6.5a4 4 0 0 0 5 5L11 20a2.1 2.1 0 0 1-3-3l8.5-8.5a4 4 0 0 1-2-2zM17 4l3 3',
  gauge: 'M4 18a9 9 0 1 1 16 0M12 14l4-5M12 14h.01',
  gear: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1',
  user: 'M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4 21c0-4 4-6 8-6s8 2 8 6',
  award: 'M12 3a6 6 0 1 0 0 12a6 6 0 1 0 0-12zM8.5 13.5L7 22l5-3 5 3-1.5-8.5',
  antenna: 'M12 12v10M8 22h8M5 5a10 10 0 0 0 0 10M19 5a10 10 0 0 1 0 10M8.5 8a5 5 0 0 0 0 4M15.5 8a5 5 0 0 1 0 4M12 10h.01',
  list: 'M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01',
  eye: 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z',
  refresh: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  pencil: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  download: 'M12 3v12M7 10l5 5 5-5M4 21h16',
  upload: 'M12 21V9M7 14l5-5 5 5M4 3h16',
  x: 'M6 6l12 12M18 6L6 18',
  menu: 'M4 6h16M4 12h16M4 18h16',
  plus: 'M12 5v14M5 12h14',
  bank: 'M3 10l9-6 9 6M5 10v8M9 10v8M15 10v8M19 10v8M3 21h18',
  doc: 'M6 3h8l4 4v14H6zM14 3v4h4',
  warn: 'M12 3L2 21h20zM12 10v5M12 18h.01',
  check: 'M4 12l5 5L20 6',
  play: 'M7 4l13 8-13 8z',
  stop: 'M6 6h12v12H6z',
  up: 'M12 19V5M5 12l7-7 7 7',
  down: 'M12 5v14M5 12l7 7 7-7',
  wand: 'M4 20L16 8M14 4v3M19 9h3M18 4l-2 2M20 14l-2-2',
  dot: 'M12 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4z',
};

const SVG_NS = 'http://www.w3.org/2000/svg';

// An inline icon: an svg element hidden from screen readers (the button or
// link that holds it carries the words).
function icon(name, cls) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'q-icon ' + (cls || 'h-4 w-4'));
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', ICONS[name] || ICONS.dot);
  svg.appendChild(path);
  return svg;
}

// A button that shows only an icon, with its text for screen readers and
// as the tooltip.
function iconButton(name, label, props) {
  const p = { type: 'button', class: 'q-btn q-btn-xs', ...props };
  p.attrs = { 'aria-label': label, ...(p.attrs || {}) };
  if (!p.title) p.title = label;
  return h('button', p, icon(name, 'h-3.5 w-3.5'));
}

// Draws the icons the markup names in data-icon, in front of any text.
function decorateIcons(root) {
  for (const el of (root || document).querySelectorAll('[data-icon]')) {
    if (el.querySelector(':scope > svg.q-icon')) continue;
    el.insertBefore(icon(el.dataset.icon, el.dataset.iconClass || 'h-4 w-4'), el.firstChild);
  }
}

// ---------------------------------------------------------------------------
// Delegated actions: an element with data-act="name" calls ACTIONS[name]
// with its data when clicked: its own data-* values over those of the table
// row holding it (so a row's buttons need not repeat the row's id). Rows and
// buttons drawn from server data use only this.

const ACTIONS = Object.create(null);

document.addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  if (!el || el.disabled) return;
  const fn = ACTIONS[el.dataset.act];
  if (!fn) return;
  e.preventDefault();
  e.stopPropagation();
  const row = el.tagName === 'TR' ? null : el.closest('tr');
  fn(row ? { ...row.dataset, ...el.dataset } : el.dataset, el, e);
});

// ---------------------------------------------------------------------------
// Shared widgets

// Selects a stored value in a choice list; a value that is not among the
// choices (the empty value included) is added as an extra entry, so that
// saving never sends another choice in its place.
function selectKeeping(select, value, label) {
  for (const o of Array.from(select.options)) if (o.dataset.extra) o.remove();
  const v = value === null || value === undefined ? '' : String(value);
  if (!Array.from(select.options).some((o) => o.value === v)) {
    const o = h('option', { value: v, text: label || (v === '' ? '(none)' : v + ' (not in list)') });
    o.dataset.extra = '1';
    select.appendChild(o);
  }
  select.value = v;
}

// The actions cell of a table row: pinned at the right edge of its table
// (a table too wide for its box is stacked instead, widgets.js), so that a
// row's buttons never leave the screen with the row's name. Three buttons
// or more come in two groups, which stand on two lines where the column is
// narrow rather than one button under the other.
function actionsCell(...buttons) {
  const list = buttons.flat().filter((b) => b !== null && b !== undefined && b !== false);
  if (list.length < 3) return h('td', { class: 'q-act' }, ...list);
  const half = Math.ceil(list.length / 2);
  return h('td', { class: 'q-act' }, h('span', { class: 'q-act-group' }, ...list.slice(0, half)), ' ', h('span', { class: 'q-act-group' }, ...list.slice(half)));
}

// ---------------------------------------------------------------------------
// Formatting

function formatBytes(bytes) {
  if (bytes === 0 || bytes === null || bytes === undefined || typeof bytes !== 'number' || Number.isNaN(bytes)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  if (bytes < 1 || bytes >= Math.pow(1024, 5)) return bytes + ' B';
  let i = Math.floor(Math.log(bytes) / Math.log(1024));
  if (i < 0) i = 0;
  if (i > 4) i = 4;
  const v = bytes / Math.pow(1024, i);
  return parseFloat(v.toFixed(2)) + ' ' + units[i];
}

function formatTraffic(bps) {
  const v = Number(bps) || 0;
  if (v < 1024) return Math.round(v) + ' B/s';
  if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB/s';
  return (v / (1024 * 1024)).toFixed(2) + ' MB/s';
}

function formatMB(mb) {
  const v = Number(mb) || 0;
  return v >= 1024 ? (v / 1024).toFixed(1) + ' GB' : Math.round(v) + ' MB';
}

function isZeroTime(t) { return !t || String(t).startsWith('0001-'); }

// ---------------------------------------------------------------------------
// Toasts

function showToast(title, message, type) {
  const kind = type === 'success' || type === 'error' ? type : 'info';
  const box = $('toast-container');
  if (!box) return;
  const card = h('div', { class: 'q-toast q-toast-' + kind, attrs: { role: kind === 'error' ? 'alert' : 'status' } },
    h('div', { class: 'q-toast-title', text: title }),
    h('div', { class: 'q-toast-msg', text: message === undefined || message === null ? '' : message }));
  box.appendChild(card);
  requestAnimationFrame(() => card.classList.add('q-show'));
  setTimeout(() => {
    card.classList.remove('q-show');
    setTimeout(() => card.remove(), 300);
  }, 4000);
}

function copyToClipboard(text, label) {
  const what = label || 'Text';
  const fallback = () => { window.prompt('Copy value:', text); };
  if (!navigator.clipboard || !navigator.clipboard.writeText) { fallback(); return Promise.resolve(false); }
  return navigator.clipboard.writeText(text).then(() => {
    showToast('Copied', what + ' copied to clipboard', 'success');
    return true;
  }, () => { fallback(); return false; });
}

function setDotBadge(id, active) {
  const el = $(id);
  if (!el) return;
  el.className = active
    ? 'h-2 w-2 rounded-full bg-emerald-400 shadow-[0_0_6px_rgba(52,211,153,.9)]'
    : 'h-2 w-2 rounded-full bg-slate-600';
}

function togglePasswordVisibility(id) {
  const el = $(id);
  if (el) el.type = el.type === 'password' ? 'text' : 'password';
}

function toggleSidebar() { setSidebarOpen($('sidebar').classList.contains('-translate-x-full')); }

ACTIONS['reveal-password'] = (d) => togglePasswordVisibility(d.target);
ACTIONS['sidebar-toggle'] = () => toggleSidebar();
ACTIONS['sidebar-close'] = () => setSidebarOpen(false);

// The sidebar over a narrow screen dims the page behind it.
function setSidebarOpen(open) {
  $('sidebar').classList.toggle('-translate-x-full', !open);
  show('sidebar-backdrop', open);
}

// ---------------------------------------------------------------------------
// Requests

// The fetch wrapper: adds the bearer token, and a 401 from an API path other
// than the login ends the page's session.
window.fetch = async function (resource, options) {
  const opts = options ? { ...options } : {};
  if (!opts.headers) opts.headers = {};
  const token = localStorage.getItem(TOKEN_KEY);
  if (token) {
    const hs = opts.headers;
    if (hs instanceof Headers) {
      if (!hs.has('Authorization')) hs.set('Authorization', 'Bearer ' + token);
    } else if (Array.isArray(hs)) {
      if (!hs.some((p) => String(p[0]).toLowerCase() === 'authorization')) hs.push(['Authorization', 'Bearer ' + token]);
    } else if (!('Authorization' in hs)) {
      opts.headers = { ...hs, Authorization: 'Bearer ' + token };
    }
  }
  const res = await originalFetch(resource, opts);
  if (res.status === 401 && typeof resource === 'string' && resource.includes('/api/') &&
      !resource.includes('/api/auth/login') && state.currentUser) {
    endSession(true);
  }
  return res;
};

// The text of an error answer: "message" (flagged style), "error" when a text
// (text style), or the plain text body; else the fallback.
function errorText(data, fallback) {
  if (data && typeof data === 'object') {
    if (typeof data.message === 'string' && data.message) return data.message;
    if (typeof data.error === 'string' && data.error) return data.error;
  } else if (typeof data === 'string' && data.trim()) {
    return data.trim();
  }
  return fallback;
}

// One API call through the wrapper. Resolves to {ok, status, data}; a
// network failure rejects (the callers show it as "Error").
async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(API_BASE + path, opts);
  let data = null;
  const type = res.headers.get('Content-Type') || '';
  const text = await res.text();
  if (type.includes('application/json')) {
    try { data = JSON.parse(text); } catch (e) { data = text; }
  } else {
    data = text;
  }
  return { ok: res.ok, status: res.status, data };
}

function enc(s) { return encodeURIComponent(s); }

// Runs a change: on success calls onOk(data); on an error answer shows the
// error toast with the answer's text or the fallback; a failure that throws
// shows "Error" with its text. Resolves to the answer, or null after a throw.
async function act(method, path, body, errorTitle, fallback, onOk) {
  try {
    const r = await api(method, path, body);
    if (r.ok) {
      if (onOk) await onOk(r.data);
    } else {
      showToast(errorTitle, errorText(r.data, fallback), 'error');
    }
    return r;
  } catch (e) {
    showToast('Error', (e && e.message) || String(e), 'error');
    return null;
  }
}

// ---------------------------------------------------------------------------
// Session

async function checkAuthStatus() {
  const token = localStorage.getItem(TOKEN_KEY) || '';
  try {
    const res = await originalFetch(API_BASE + '/auth/me', { headers: { Authorization: 'Bearer ' + token } });
    if (!res.ok) { showLoginScreen(false); return false; }
    const user = await res.json();
    state.currentUser = user;
    updateUserProfileHeader(user);
    hideLoginScreen();
    return true;
  } catch (e) {
    showLoginScreen(false);
    return false;
  }
}

function startSignedIn(tab) {
  state.isPolling = true;
  navigate(tab || fragmentTab());
  fetchData();
  followTrafficStream();
  if (!window._telemetryInterval) {
    window._telemetryInterval = setInterval(() => {
      if (state.isPolling && state.currentUser) fetchData('timer');
    }, POLL_MS);
  }
}

function stopLiveUpdates() {
  if (window._telemetryInterval) { clearInterval(window._telemetryInterval); window._telemetryInterval = null; }
  if (trafficEventSource) { trafficEventSource.close(); trafficEventSource = null; }
  if (trafficPollFallback) { clearInterval(trafficPollFallback); trafficPollFallback = null; }
  state.isPolling = false;
}

// The 401 rule: the session ended on the daemon's side.
function endSession(expired) {
  stopLiveUpdates();
  const screen = screenOf(state.activeTab);
  if (screen && screen.leave) {
    try { screen.leave(); } catch (e) { console.error('leave', screen.tab, e); }
  }
  state.currentUser = null;
  localStorage.removeItem(TOKEN_KEY);
  showLoginScreen(expired);
}

function fragmentTab() {
  const f = (location.hash || '').replace(/^#/, '');
  return f || 'dashboard';
}

function showLoginScreen(expired) {
  show('login-screen', true);
  if (expired) {
    setText('login-error-text', 'Session expired. Please sign in again.');
    show('login-error', true);
  } else {
    show('login-error', false);
  }
  $('login-password').value = '';
  if ($('login-username').value.trim() === '') $('login-username').focus();
  else $('login-password').focus();
}

function hideLoginScreen() {
  show('login-screen', false);
  show('login-error', false);
}

function loginError(text) {
  setText('login-error-text', text);
  show('login-error', true);
}

async function handleLoginSubmit(e) {
  if (e) e.preventDefault();
  const username = $('login-username').value.trim();
  const password = $('login-password').value;
  if (!username || !password) { loginError('Username and password are required.'); return; }
  show('login-error', false);
  const btn = $('login-submit-btn');
  btn.disabled = true;
  setText('login-btn-text', 'Authenticating...');
  show('login-btn-spinner', true);
  try {
    const res = await originalFetch(API_BASE + '/auth/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
    });
    let data = null;
    try { data = await res.json(); } catch (err) { data = null; }
    if (res.ok && data && data.success === true) {
      localStorage.setItem(TOKEN_KEY, data.token);
      state.currentUser = data.user || { username };
      updateUserProfileHeader(state.currentUser);
      hideLoginScreen();
      showToast('Authenticated', 'Signed in as ' + state.currentUser.username, 'success');
      startSignedIn(fragmentTab());
    } else {
      loginError((data && typeof data.message === 'string' && data.message) || 'Invalid username or password');
    }
  } catch (err) {
    loginError((err && err.message) || 'Failed to connect to router');
  } finally {
    btn.disabled = false;
    setText('login-btn-text', 'Sign In to Controller');
    show('login-btn-spinner', false);
  }
}

// Sign Out says the session ended only when the daemon confirmed it; the
// page forgets the token either way.
async function handleLogoutClick() {
  const token = localStorage.getItem(TOKEN_KEY) || '';
  let confirmed = false;
  try {
    const res = await originalFetch(API_BASE + '/auth/logout', { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
    confirmed = res.ok;
  } catch (e) {
    confirmed = false;
  }
  localStorage.removeItem(TOKEN_KEY);
  state.currentUser = null;
  stopLiveUpdates();
  showLoginScreen(false);
  if (confirmed) {
    showToast('Signed Out', 'You have been signed out successfully', 'info');
  } else {
    showToast('Sign Out Incomplete', 'The router did not confirm the sign-out; the session may stay valid until it expires.', 'error');
  }
}

function updateUserProfileHeader(user) {
  const name = user && user.username ? String(user.username) : '';
  const role = user && user.role ? String(user.role).toUpperCase() : 'READ';
  setText('nav-user-name', name);
  setText('dropdown-user-name', name);
  setText('stat-current-user', name);
  setText('nav-user-role', role);
  setText('stat-current-role', role);
  setText('nav-user-avatar', name ? name.slice(0, 2).toUpperCase() : 'AD');
  applyScreenRoles();
  show('dropdown-item-users', screenOpen('users'));
}

function toggleUserMenu(e) {
  if (e) e.stopPropagation();
  $('user-menu-dropdown').classList.toggle('hidden');
}

function closeUserMenu() { show('user-menu-dropdown', false); }

ACTIONS['user-menu'] = (d, el, e) => toggleUserMenu(e);
ACTIONS.logout = () => { closeUserMenu(); handleLogoutClick(); };

document.addEventListener('click', (e) => {
  const menu = $('user-menu-dropdown');
  const btn = $('user-menu-button');
  if (menu && !menu.classList.contains('hidden') && !menu.contains(e.target) && !btn.contains(e.target)) closeUserMenu();
});

// ---------------------------------------------------------------------------
// Screens: one row per tab, added by the file that draws the screen with
// addScreen. navigate, the titles, the poll's refresh step, the sidebar and
// its badges all read this table; a new screen file adds its row, its
// builder and its functions, and nothing else of the shell or the page.
//   tab, group, order, label, icon
//                        the sidebar link nav-<tab> under its group heading
//                        (GROUPS gives the order of the groups, `order` the
//                        place inside one)
//   title, subtitle      the header while the tab is shown
//   build()              run once at start-up: adds the screen's section
//                        and dialogs
//   loader()             run when the tab is entered
//   refresh()            run after every poll while the tab is visible;
//                        absent: the poll does not refresh the tab
//   badge                {id, count()} a counter, {tag} a fixed tag,
//                        {dot, on()} a status dot; count and on are read by
//                        updateBadges after every poll
//   role                 only that role may open the tab and sees its link
//   rates                the screen shows live rates: the traffic stream
//                        runs while it is visible
//   polls                the poll rows (their paths) the screen shows: each
//                        timed run asks them while it is visible (rows
//                        with `every`; see the poll below)
//   leave()              run when another tab is entered: a screen that
//                        follows streams closes them there
// A tab without a row is not built: nothing links to it, and a fragment or
// a call naming it lands on the dashboard.

const GROUPS = ['Overview', 'Networking', 'Routing', 'High Availability', 'WAN & Access', 'VPN & Tunnels', 'Diagnostics', 'System'];
const SCREENS = [];

function addScreen(row) {
  SCREENS.push(row);
  const rank = (s) => GROUPS.indexOf(s.group) * 1000 + (s.order || 0);
  SCREENS.sort((a, b) => rank(a) - rank(b));
}

const TAB_ALIASES = { 'dynamic-routing': 'bgp', routing: 'bgp', vlans: 'interfaces', persistence: 'dashboard' };

function screenOf(tab) { return SCREENS.find((s) => s.tab === tab) || null; }

// Whether the signed-in user may open the tab: it is built, and its role
// (if any) is the user's.
function screenOpen(tab) {
  const s = screenOf(tab);
  return !!s && (!s.role || (!!state.currentUser && state.currentUser.role === s.role));
}

// A link to another screen (data-act="navigate"), or null when that screen
// is not built, so that no button leads to an empty section.
function navButton(tab, props, ...children) {
  if (!screenOf(TAB_ALIASES[tab] || tab)) return null;
  return h('button', { type: 'button', ...props, dataset: { act: 'navigate', tab } }, ...children);
}

// A screen whose markup fails to build is left out; the others still work.
function buildScreens() {
  for (const s of [...SCREENS]) {
    if (!s.build) continue;
    try {
      s.build();
    } catch (e) {
      console.error('screen', s.tab, e);
      SCREENS.splice(SCREENS.indexOf(s), 1);
    }
  }
}

// A link's badges: a dot, a fixed tag and a counter, each when named.
function sidebarBadge(b) {
  if (!b) return null;
  return h('span', { class: 'ml-auto flex items-center gap-1.5' },
    b.dot ? h('span', { id: b.dot, class: 'h-2 w-2 rounded-full bg-slate-600' }) : null,
    b.tag ? h('span', { class: 'q-tag bg-slate-800 text-slate-400', text: b.tag }) : null,
    b.id ? h('span', { id: b.id, class: 'q-count', text: '0' }) : null);
}

function buildSidebar() {
  const nodes = [];
  let group = null;
  for (const s of SCREENS) {
    if (s.group !== group) {
      group = s.group;
      nodes.push(h('div', { class: 'q-nav-group', text: group }));
    }
    nodes.push(h('a', { id: 'nav-' + s.tab, href: '#' + s.tab, class: 'q-nav' + (s.role ? ' hidden' : ''), dataset: { act: 'navigate', tab: s.tab } },
      icon(s.icon || 'dot', 'h-4 w-4 shrink-0'), h('span', { text: s.label }), sidebarBadge(s.badge)));
  }
  $('sidebar-nav').replaceChildren(...nodes);
}

// Shows or hides the links of role-bound screens for the signed-in user.
function applyScreenRoles() {
  for (const s of SCREENS) if (s.role) show('nav-' + s.tab, screenOpen(s.tab));
}

ACTIONS.navigate = (d) => {
  closeUserMenu();
  navigate(d.tab);
  if (window.innerWidth < 1024) setSidebarOpen(false);
};

function navigate(tab) {
  tab = TAB_ALIASES[tab] || tab;
  if (!screenOpen(tab)) tab = 'dashboard';
  const left = state.activeTab !== tab ? screenOf(state.activeTab) : null;
  if (left && left.leave) {
    try { left.leave(); } catch (e) { console.error('leave', left.tab, e); }
  }
  state.activeTab = tab;
  if (location.hash !== '#' + tab) history.replaceState(null, '', '#' + tab);
  for (const a of document.querySelectorAll('#sidebar-nav a.q-nav')) a.classList.remove('q-active');
  const link = $('nav-' + tab);
  if (link) link.classList.add('q-active');
  const screen = screenOf(tab);
  setText('page-title', screen.title);
  setText('page-subtitle', screen.subtitle);
  for (const sec of document.querySelectorAll('#main-content > section[id^="section-"]')) {
    sec.classList.toggle('hidden', sec.id !== 'section-' + tab);
  }
  followTrafficStream();
  if (screen.loader) {
    try {
      const p = screen.loader();
      if (p && p.catch) p.catch((e) => console.error('loader', tab, e));
    } catch (e) {
      console.error('loader', tab, e);
    }
  }
  setTimeout(initTableSorting, 50);
}

// ---------------------------------------------------------------------------
// The full-state poll: one row per route, added by the file that uses the
// answer with addPoll. A run sends its rows' GETs at once and hands each 2xx
// answer to its row in table order, then runs the metrics, the badges and
// the visible screen's refresh.
//   path       the route under /api
//   take(data) what the answer feeds (state, badges, lists of other screens)
//   needed     a network failure of this route abandons the whole run
//   role       only sessions of that role ask for it
//   every      a row that only feeds a sidebar badge or a list of another
//              screen is asked on every timed run while a screen that names
//              its path in `polls` is shown, else on every `every`-th timed
//              run; every run that is not the timer's (the first one, and
//              those after a change) asks every row
// A row names no screen: the screens say which rows they show.
// Each request costs the router far more than a static file would, so a
// tab asks only for what it shows.

const POLL = [];
const BADGE_EVERY = 6;
let pollRuns = 0;

function addPoll(row) { POLL.push(row); }

const FALLBACK_TUNNELS = new Set(['gre0', 'gretap0', 'erspan0', 'sit0', 'tunl0', 'ip6tnl0', 'ip6gre0', 'ip6erspan0']);

function listedInterfaces(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((i) => i && i.name && !String(i.name).startsWith('ep_') && !FALLBACK_TUNNELS.has(i.name));
}

function asList(data) { return Array.isArray(data) ? data : []; }

addPoll({ path: '/system/status', needed: true, take: (d) => { state.systemStatus = d; } });
addPoll({ path: '/interfaces', needed: true, every: BADGE_EVERY,
  take: (d) => { state.interfaces = listedInterfaces(d); } });
addPoll({ path: '/vlans', needed: true, every: BADGE_EVERY,
  take: (d) => { state.vlans = listedInterfaces(d); } });

let pollWaiters = [];

// Resolves after the next poll run finished.
function waitForPoll() {
  return new Promise((resolve) => { pollWaiters.push(resolve); fetchData(); });
}

async function pollGet(path) {
  const res = await fetch(API_BASE + path);
  if (!res.ok) return { ok: false };
  try { return { ok: true, data: await res.json() }; } catch (e) { return { ok: false }; }
}

// The rows a run asks: all of them, or on a timed run those the visible
// screen shows and, every BADGE_EVERY-th run, the rest.
function pollRows(timed) {
  const role = state.currentUser && state.currentUser.role;
  const run = timed ? ++pollRuns : 0;
  const screen = screenOf(state.activeTab);
  const shown = new Set((screen && screen.polls) || []);
  return POLL.filter((r) => (!r.role || r.role === role) &&
    (!timed || !r.every || shown.has(r.path) || run % r.every === 0));
}

async function fetchData(why) {
  const waiters = pollWaiters;
  pollWaiters = [];
  try {
    const rows = pollRows(why === 'timer');
    const settled = await Promise.allSettled(rows.map((r) => pollGet(r.path)));
    const lost = rows.findIndex((r, i) => r.needed && settled[i].status === 'rejected');
    if (lost >= 0) throw settled[lost].reason;
    if (!state.currentUser) return;
    rows.forEach((r, i) => {
      const s = settled[i];
      if (s.status !== 'fulfilled' || !s.value.ok) return;
      try { r.take(s.value.data); } catch (e) { console.error('poll row', r.path, e); }
    });
    updateSystemMetrics();
    updateBadges();
    const screen = screenOf(state.activeTab);
    if (screen && screen.refresh) {
      try { await screen.refresh(); } catch (e) { console.error('refresh', state.activeTab, e); }
    }
  } catch (e) {
    console.error('poll failed', e);
  } finally {
    for (const w of waiters) w();
  }
}

// The CPU figure: a measured percentage, or null when the router says it
// could not read its counter (then the page shows that it is unknown rather
// than a plausible-looking number).
function cpuFigure(s) {
  if (s.cpu_known === false) return null;
  return Number(s.cpu_pct) || 0;
}

function updateCPU(s) {
  const cpu = cpuFigure(s);
  const cpuText = cpu === null ? 'Unknown' : cpu.toFixed(1) + '%';
  const cpuWidth = cpu === null ? '0%' : Math.min(100, Math.max(3, cpu)) + '%';
  const load = Array.isArray(s.cpu_load) && s.cpu_load.length ? s.cpu_load.join(', ') : '-';
  const cores = s.cpu_cores || 1;
  setText('side-cpu-val', cpuText);
  $('side-cpu-bar').style.width = cpuWidth;
  $('side-cpu-bar').title = (cpu === null ? 'CPU use unknown: the router cannot read its CPU counter' : 'Container: ' + cpuText) +
    ' | Host Loadavg: ' + load + ' (' + cores + ' cores)';
  setText('dash-cpu-val', cpuText);
  setText('dash-cpu-cores', cores + ' Cores');
  setText('dash-cpu-load', load);
  const cpuBar = $('dash-cpu-bar');
  cpuBar.style.width = cpuWidth;
  const [cpuWord, cpuColor] = cpu === null ? ['Not measured', 'slate'] : cpu > 85 ? ['High', 'rose'] : cpu > 65 ? ['Heavy', 'amber'] : ['Normal', 'emerald'];
  cpuBar.className = 'q-bar-fill bg-' + cpuColor + '-500';
  setText('dash-cpu-status', cpuWord);
  $('dash-cpu-status').className = 'text-' + cpuColor + '-400';
}

function updateMemory(s) {
  const mem = Math.round(Number(s.mem_usage_pct) || 0);
  const used = Number(s.mem_used_mb) || 0;
  const total = Number(s.mem_total_mb) || 0;
  const free = total > used ? total - used : 0;
  const memWidth = Math.min(100, Math.max(3, mem)) + '%';
  setText('side-ram-val', mem + '%');
  $('side-ram-bar').style.width = memWidth;
  setText('dash-ram-val', mem + '%');
  setText('dash-ram-used-total', formatMB(used) + ' / ' + formatMB(total));
  setText('dash-ram-free', formatMB(free) + ' free');
  const ramBar = $('dash-ram-bar');
  ramBar.style.width = memWidth;
  ramBar.className = 'q-bar-fill bg-' + (mem > 85 ? 'rose' : mem > 70 ? 'amber' : 'indigo') + '-500';
  setText('dash-ram-status', mem > 85 ? 'High' : 'Active');
  $('dash-ram-status').className = mem > 85 ? 'text-rose-400' : 'text-indigo-400';
}

function updateSystemMetrics() {
  const s = state.systemStatus;
  if (!s) return;
  setText('side-hostname', s.hostname || 'debian-lxc');
  setText('side-uptime', s.uptime_human || '0m');
  setText('side-gateway-ip', s.default_gateway ? 'GW: ' + s.default_gateway : 'GW: Isolated');
  updateCPU(s);
  updateMemory(s);
  let rx = 0;
  let tx = 0;
  for (const i of state.interfaces) {
    rx += Number(i.rate && i.rate.rx_bytes_sec) || 0;
    tx += Number(i.rate && i.rate.tx_bytes_sec) || 0;
  }
  setText('stat-traffic-rx', formatTraffic(rx));
  setText('stat-traffic-tx', formatTraffic(tx));
}

// The sidebar badges of every built screen, from the screen table.
function updateBadges() {
  for (const s of SCREENS) {
    const b = s.badge;
    if (!b) continue;
    try {
      if (b.id && b.count) setText(b.id, b.count());
      if (b.dot && b.on) setDotBadge(b.dot, b.on());
    } catch (e) {
      console.error('badge', s.tab, e);
    }
  }
}

// ---------------------------------------------------------------------------
// Traffic: the event stream, with a 1000 ms fallback poll while it is down.

function stopTrafficFallback() {
  if (trafficPollFallback) { clearInterval(trafficPollFallback); trafficPollFallback = null; }
}

function startTrafficFallback() {
  if (trafficPollFallback) return;
  trafficPollFallback = setInterval(pollLiveTrafficSnapshot, FALLBACK_MS);
}

// The traffic stream runs while a screen that shows live rates is visible
// and a user is signed in; elsewhere it would only cost the router.
function followTrafficStream() {
  const screen = screenOf(state.activeTab);
  const wanted = !!(state.isPolling && state.currentUser && screen && screen.rates);
  if (wanted && !trafficEventSource && !trafficPollFallback) initLiveTrafficStream();
  if (!wanted && (trafficEventSource || trafficPollFallback)) {
    if (trafficEventSource) { trafficEventSource.close(); trafficEventSource = null; }
    stopTrafficFallback();
  }
}

function initLiveTrafficStream() {
  if (trafficEventSource) { trafficEventSource.close(); trafficEventSource = null; }
  stopTrafficFallback();
  if (typeof window.EventSource !== 'function') { startTrafficFallback(); return; }
  try {
    const es = new EventSource(API_BASE + '/interfaces/traffic/stream');
    trafficEventSource = es;
    es.onmessage = (ev) => {
      let snap;
      try { snap = JSON.parse(ev.data); } catch (e) { console.warn('traffic event skipped', e); return; }
      updateLiveInterfaceTraffic(snap);
    };
    es.onerror = () => { if (trafficEventSource === es && state.currentUser) startTrafficFallback(); };
    es.onopen = () => { if (trafficEventSource === es) stopTrafficFallback(); };
  } catch (e) {
    startTrafficFallback();
  }
}

async function pollLiveTrafficSnapshot() {
  try {
    const res = await fetch(API_BASE + '/interfaces/traffic/rates');
    if (res.ok) updateLiveInterfaceTraffic(await res.json());
  } catch (e) { /* the next tick tries again */ }
}

function updateLiveInterfaceTraffic(snap) {
  if (!snap || typeof snap !== 'object' || !snap.interfaces || typeof snap.interfaces !== 'object') return;
  state.latestTraffic = snap;
  setText('stat-traffic-rx', snap.total_rx_human || '0 B/s');
  setText('stat-traffic-tx', snap.total_tx_human || '0 B/s');
  const byName = new Map(state.interfaces.map((i) => [i.name, i]));
  for (const [name, t] of Object.entries(snap.interfaces)) {
    if (!t || typeof t !== 'object') continue;
    const iface = byName.get(name);
    if (iface) {
      iface.rate = { rx_bytes_sec: t.rx_bytes_sec, tx_bytes_sec: t.tx_bytes_sec, rx_human: t.rx_human, tx_human: t.tx_human };
      iface.stats = { rx_bytes: t.rx_bytes, tx_bytes: t.tx_bytes, rx_packets: t.rx_packets, tx_packets: t.tx_packets,
        rx_errors: t.rx_errors, tx_errors: t.tx_errors, rx_dropped: t.rx_dropped, tx_dropped: t.tx_dropped };
    }
    const rx = '↓ ' + (t.rx_human || '0 B/s');
    const tx = '↑ ' + (t.tx_human || '0 B/s');
    setText(document.getElementById('port-card-rate-' + name), t.rx_human || '0 B/s');
    setText(document.getElementById('quick-rx-' + name), rx);
    setText(document.getElementById('quick-tx-' + name), tx);
    setText(document.getElementById('iface-rate-rx-' + name), rx);
    setText(document.getElementById('iface-rate-tx-' + name), tx);
    setText(document.getElementById('vlan-rate-rx-' + name), rx);
    setText(document.getElementById('vlan-rate-tx-' + name), tx);
  }
}

// ---------------------------------------------------------------------------
// Table ordering: every table with a head and a body sorts by column
// (ascending, descending, original order), keeps drawer rows under their
// parent row, and re-applies itself when a screen redraws the body.

const tableSortState = new WeakMap(); // table -> {col, dir, observer, timer}

function initTableSorting() {
  for (const table of document.querySelectorAll('table')) {
    if (table.tHead && table.tBodies.length) setupSortableTable(table);
  }
}

function headerSortable(th) {
  const text = th.textContent.trim().toLowerCase();
  if (text === 'actions') return false;
  if (text === 'action' && (th.classList.contains('text-right') || th.style.textAlign === 'right')) return false;
  if (th.querySelector('input[type="checkbox"]')) return false;
  if (!text && (th.classList.contains('w-6') || th.classList.contains('w-8'))) return false;
  if (th.classList.contains('no-sort') || th.dataset.sortable === 'false') return false;
  return true;
}

function setupSortableTable(table) {
  const rows = table.tHead.rows;
  if (!rows.length) return;
  const headRow = rows[rows.length - 1];
  let st = tableSortState.get(table);
  if (!st) {
    st = { col: -1, dir: 0, observer: null, timer: null };
    tableSortState.set(table, st);
  }
  Array.from(headRow.cells).forEach((th, idx) => {
    if (th.dataset.sortBound || !headerSortable(th)) return;
    th.dataset.sortBound = '1';
    th.classList.add('table-sortable');
    if (!th.title) th.title = 'Click to sort (Ascending / Descending / Default)';
    th.appendChild(h('span', { class: 'sort-icon', text: '⇅' }));
    th.addEventListener('click', (e) => {
      if (e.target instanceof Element && e.target.closest('button, input, select')) return;
      handleHeaderClick(table, idx);
    });
  });
  const body = table.tBodies[0];
  tagOriginalRowOrder(body);
  if (!st.observer) {
    st.observer = new MutationObserver((muts) => {
      if (!muts.some((m) => m.addedNodes.length)) return;
      clearTimeout(st.timer);
      st.timer = setTimeout(() => {
        if (st.dir) applyTableSort(table); else tagOriginalRowOrder(table.tBodies[0]);
      }, 50);
    });
    st.observer.observe(body, { childList: true });
  }
}

function rowSpansColumns(tr) {
  return Array.from(tr.cells).some((c) => c.colSpan > 1);
}

function tagOriginalRowOrder(body) {
  if (!body) return;
  let n = 0;
  for (const tr of body.rows) {
    if (rowSpansColumns(tr)) continue;
    if (tr.dataset.origIdx === undefined) tr.dataset.origIdx = String(n);
    n++;
  }
}

function handleHeaderClick(table, col) {
  const st = tableSortState.get(table);
  if (st.col !== col) { st.col = col; st.dir = 1; } else { st.dir = st.dir === 1 ? -1 : st.dir === -1 ? 0 : 1; }
  if (st.dir === 0) st.col = col;
  updateHeaderIcons(table);
  applyTableSort(table);
}

function updateHeaderIcons(table) {
  const st = tableSortState.get(table);
  const headRow = table.tHead.rows[table.tHead.rows.length - 1];
  Array.from(headRow.cells).forEach((th, idx) => {
    const icon = th.querySelector('span.sort-icon');
    if (!icon) return;
    const active = st.dir !== 0 && idx === st.col;
    th.classList.toggle('table-sorted-active', active);
    icon.textContent = active ? (st.dir === 1 ? '▲' : '▼') : '⇅';
  });
}

function applyTableSort(table) {
  const st = tableSortState.get(table);
  const body = table.tBodies[0];
  if (!body) return;
  tagOriginalRowOrder(body);
  // Groups: a row and the spanning rows below it.
  const groups = [];
  for (const tr of Array.from(body.rows)) {
    if (rowSpansColumns(tr) && groups.length) groups[groups.length - 1].rows.push(tr);
    else groups.push({ head: tr, rows: [tr] });
  }
  const keyed = groups.map((g, i) => ({ g, i }));
  keyed.sort((a, b) => {
    if (st.dir === 0) {
      const ia = Number(a.g.head.dataset.origIdx ?? 1e9);
      const ib = Number(b.g.head.dataset.origIdx ?? 1e9);
      return ia - ib || a.i - b.i;
    }
    const ca = a.g.head.cells[st.col];
    const cb = b.g.head.cells[st.col];
    return compareTableCells(ca ? getCellRawText(ca) : '', cb ? getCellRawText(cb) : '', st.dir);
  });
  if (keyed.every((k, i) => k.i === i)) return;
  st.observer.disconnect();
  const frag = document.createDocumentFragment();
  for (const k of keyed) for (const tr of k.g.rows) frag.appendChild(tr);
  body.appendChild(frag);
  st.observer.takeRecords();
  st.observer.observe(body, { childList: true });
}

function getCellRawText(cell) {
  if (cell.dataset.sortValue !== undefined) return cell.dataset.sortValue;
  const input = cell.querySelector('input, select');
  if (input) {
    if (input.type === 'checkbox') return input.checked ? '1' : '0';
    return input.value;
  }
  return cell.textContent.trim();
}

function parseIpToNumber(s) {
  const m = /^[!~]?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(\/\d{1,2})?$/.exec(s.trim());
  if (!m) return null;
  const o = m.slice(1, 5).map(Number);
  if (o.some((x) => x > 255)) return null;
  return ((o[0] * 256 + o[1]) * 256 + o[2]) * 256 + o[3];
}

function parseCompoundPackets(s) {
  const m = /^([\d,]+)p\b/.exec(s.trim());
  return m ? Number(m[1].replace(/,/g, '')) : null;
}

function parseTrafficToNumber(s) {
  const m = /^([\d,]*\.?\d+)\s*(B|KB|KiB|MB|MiB|GB|GiB|TB|TiB|bps|Kbps|Mbps|Gbps|Tbps)(\/s)?$/i.exec(s.trim());
  if (!m) return null;
  const n = Number(m[1].replace(/,/g, ''));
  const u = m[2].toUpperCase()[0];
  const mult = { K: 1024, M: 1024 ** 2, G: 1024 ** 3, T: 1024 ** 4 }[u] || 1;
  return n * mult;
}

const naturalCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compareTableCells(a, b, dir) {
  const d = dir === -1 ? -1 : 1;
  if (a === '' && b === '') return 0;
  if (a === '') return d;   // empty after non-empty (negated when descending)
  if (b === '') return -d;
  if (a === b) return 0;
  let r;
  const ipA = parseIpToNumber(a);
  const ipB = parseIpToNumber(b);
  const pA = parseCompoundPackets(a);
  const pB = parseCompoundPackets(b);
  const tA = parseTrafficToNumber(a);
  const tB = parseTrafficToNumber(b);
  const numA = a.replace(/^#/, '').replace(/\s/g, '').replace(/,/g, '');
  const numB = b.replace(/^#/, '').replace(/\s/g, '').replace(/,/g, '');
  if (ipA !== null && ipB !== null) r = ipA - ipB;
  else if (pA !== null && pB !== null) r = pA - pB;
  else if (tA !== null && tB !== null) r = tA - tB;
  else if (numA !== '' && numB !== '' && !Number.isNaN(Number(numA)) && !Number.isNaN(Number(numB))) r = Number(numA) - Number(numB);
  else r = naturalCollator.compare(a, b);
  return d * (r < 0 ? -1 : r > 0 ? 1 : 0);
}

// Tables added later (inside dialogs or drawers) become sortable too.
let tableWatchTimer = null;
new MutationObserver((muts) => {
  for (const m of muts) {
    for (const n of m.addedNodes) {
      // Rows and cells never hold a table of their own here.
      if (!(n instanceof Element) || n.tagName === 'TR' || n.tagName === 'TD') continue;
      const isTable = n.tagName === 'TABLE' && !n.closest('tbody, thead');
      const hasTable = !n.closest('table') && n.querySelector && n.querySelector('table');
      if (isTable || hasTable) {
        clearTimeout(tableWatchTimer);
        tableWatchTimer = setTimeout(initTableSorting, 100);
        return;
      }
    }
  }
}).observe(document.documentElement, { childList: true, subtree: true });

// ---------------------------------------------------------------------------
// Start-up

document.addEventListener('DOMContentLoaded', async () => {
  buildScreens();
  for (const box of document.querySelectorAll('.overflow-x-auto')) watchScroller(box);
  buildSidebar();
  decorateIcons();
  initTableSorting();
  $('login-form').addEventListener('submit', handleLoginSubmit);
  if (await checkAuthStatus()) startSignedIn(fragmentTab());
});
