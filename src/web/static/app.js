// Quenzo web interface: the application shell (session, poll, traffic stream,
// navigation, toasts, table ordering, shared helpers) and the screens.
//
// Rule of this file: a value that comes from the server or from the user
// enters the page only as text (textContent, or escapeHtml inside element
// content). Table rows carry their identifiers in data-* attributes set
// through the DOM, and one delegated listener calls the page function; no
// value is ever written into an on* attribute or a javascript: URL.
'use strict';

const API_BASE = '/api';
const TOKEN_KEY = 'quenzo_token';
const POLL_MS = 5000;
const FALLBACK_MS = 1000;

const state = {
  currentUser: null,
  isPolling: false,
  activeTab: 'dashboard',
  systemStatus: null, vpnStatus: null, fwSummary: null, bridgeSummary: null, dhcpSummary: null,
  dynSummary: null, vrrpSummary: null, roles: [], latestTraffic: null,
  interfaces: [], vlans: [], dhcpClients: [],
  expandedParents: new Set(['eth0']),
  currentModalIface: null,
  activeIfaceSubTab: 'tree',
  users: [],
  bridgeSubTab: 'bridges', bridges: [], bridgePorts: [], bridgeVLANs: [], bridgeHosts: [], eoipTunnels: [],
  services: [], logs: [], certificates: [],
  settingsSubTab: 'system', systemSettings: null,
};

window._telemetryInterval = null;
let trafficEventSource = null;
let trafficPollFallback = null;
let logsTimer = null;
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

function emptyRow(colspan, text, cls) {
  return h('tr', null, h('td', { colSpan: colspan, class: 'q-empty-cell text-center text-slate-500 py-6 ' + (cls || ''), text }));
}

function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#039;');
}

// ---------------------------------------------------------------------------
// Delegated actions: an element with data-act="name" calls ACTIONS[name]
// with its dataset when clicked. Rows and buttons drawn from server data
// use only this.

const ACTIONS = Object.create(null);

document.addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  if (!el || el.disabled) return;
  const fn = ACTIONS[el.dataset.act];
  if (!fn) return;
  e.preventDefault();
  e.stopPropagation();
  fn(el.dataset, el, e);
});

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

function renderStatusFlag(running, disabled) {
  if (running) return '<span class="font-bold text-emerald-400" title="Running (Connected)">R</span>';
  if (disabled) return '<span class="font-bold text-rose-400" title="Disabled">X</span>';
  return '<span class="text-slate-500" title="Idle / Disconnected">-</span>';
}

function setDotBadge(id, active) {
  const el = $(id);
  if (!el) return;
  el.className = active
    ? 'ml-auto h-2 w-2 rounded-full bg-emerald-400 shadow-[0_0_6px_rgba(52,211,153,.9)]'
    : 'ml-auto h-2 w-2 rounded-full bg-slate-600';
}

function togglePasswordVisibility(id) {
  const el = $(id);
  if (el) el.type = el.type === 'password' ? 'text' : 'password';
}

function toggleSidebar() { $('sidebar').classList.toggle('-translate-x-full'); }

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
  initLiveTrafficStream();
  if (!window._telemetryInterval) {
    window._telemetryInterval = setInterval(() => {
      if (state.isPolling && state.currentUser) fetchData();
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
  const full = !!user && user.role === 'full';
  show('nav-users', full);
  show('dropdown-item-users', full);
}

function toggleUserMenu(e) {
  if (e) e.stopPropagation();
  $('user-menu-dropdown').classList.toggle('hidden');
}

function closeUserMenu() { show('user-menu-dropdown', false); }

document.addEventListener('click', (e) => {
  const menu = $('user-menu-dropdown');
  const btn = $('user-menu-button');
  if (menu && !menu.classList.contains('hidden') && !menu.contains(e.target) && !btn.contains(e.target)) closeUserMenu();
});

// ---------------------------------------------------------------------------
// Screens: one row per tab. navigate, the titles, the poll's refresh step and
// the sidebar all read this table; a new screen adds its row (and its section
// and dialogs in index.html) and nothing else of the shell.
//   tab, group, label    the sidebar link nav-<tab> under its group heading
//   title, subtitle      the header while the tab is shown
//   loader()             run when the tab is entered
//   refresh()            run after every poll while the tab is visible;
//                        absent: the poll does not refresh the tab
//   badge                {id} a counter filled by updateBadges or the screen,
//                        {tag} a fixed tag, {dot} a status dot
//   role                 only that role sees the link

const SCREENS = [
  { tab: 'dashboard', group: 'Overview', label: 'Dashboard', icon: '▦',
    title: 'Dashboard Overview', subtitle: 'Live router performance and network telemetry',
    refresh: () => renderDashboard() },
  { tab: 'interfaces', group: 'Networking', label: 'Interfaces', icon: '⇄', badge: { id: 'badge-ifaces-count' },
    title: 'Network Interfaces', subtitle: 'Interface Table View',
    loader: () => enterInterfacesTab(),
    refresh: () => { if (state.activeIfaceSubTab === 'roles') renderRolesTable(); else renderInterfacesList(); } },
  { tab: 'bridge', group: 'Networking', label: 'Bridge', icon: '⛓', badge: { id: 'badge-bridge-count' },
    title: 'Bridge Interfaces',
    subtitle: 'IEEE 802.1D / 802.1Q VLAN-aware Layer 2 switching, RSTP & hardware forwarding (FDB)',
    loader: () => { switchBridgeSubTab(state.bridgeSubTab, true); return loadBridge(); } },
  { tab: 'settings', group: 'System', label: 'Settings', icon: '⚙', badge: { tag: 'SYS' },
    title: 'Router Settings & DNS',
    subtitle: 'System DNS forwarder, upstream resolvers, static host mappings, and appliance identity',
    loader: () => { switchSettingsSubTab(state.settingsSubTab); }, refresh: () => loadSettingsData(false) },
  { tab: 'users', group: 'System', label: 'Users & Security', icon: '👤', badge: { id: 'badge-users-count' }, role: 'full',
    title: 'Local User Manager', subtitle: 'Manage local system administrator credentials and access permissions',
    loader: () => loadUsers(false), refresh: () => loadUsers(false) },
  { tab: 'certificates', group: 'System', label: 'Certificates & SSL', icon: '🔐', badge: { id: 'badge-certs-count' },
    title: 'Certificates & SSL/TLS',
    subtitle: "Root Certificate Authorities (CA), Server/Client certificates and automated Let's Encrypt",
    loader: () => loadCertificates(false), refresh: () => loadCertificates(false) },
  { tab: 'services', group: 'System', label: 'Management Services', icon: '🛰', badge: { dot: 'badge-services-status' },
    title: 'Management Services',
    subtitle: 'Enable or disable Web, SSH, and Telnet management listeners and listening ports',
    loader: () => loadServices(false), refresh: () => loadServices(false) },
  { tab: 'logs', group: 'System', label: 'System Logs', icon: '≣', badge: { tag: 'LOG' },
    title: 'System Activity Logs', subtitle: 'Real-time circular buffer log viewer and topic-based event monitoring',
    loader: () => loadLogs(false) },
];

const TAB_ALIASES = { 'dynamic-routing': 'bgp', routing: 'bgp', vlans: 'interfaces', persistence: 'dashboard' };

function screenOf(tab) { return SCREENS.find((s) => s.tab === tab) || null; }

function buildSidebar() {
  const nav = $('sidebar-nav');
  const nodes = [];
  let group = null;
  for (const s of SCREENS) {
    if (s.group !== group) {
      group = s.group;
      nodes.push(h('div', { class: 'q-nav-group', text: group }));
    }
    let badge = null;
    if (s.badge && s.badge.id) badge = h('span', { id: s.badge.id, class: 'ml-auto q-count', text: '0' });
    else if (s.badge && s.badge.tag) badge = h('span', { class: 'ml-auto q-tag bg-slate-800 text-slate-400', text: s.badge.tag });
    else if (s.badge && s.badge.dot) badge = h('span', { id: s.badge.dot, class: 'ml-auto h-2 w-2 rounded-full bg-emerald-400' });
    const link = h('a', { id: 'nav-' + s.tab, href: '#' + s.tab, class: 'q-nav' + (s.role ? ' hidden' : ''), dataset: { act: 'navigate', tab: s.tab } },
      h('span', { class: 'w-5 text-center', text: s.icon || '•' }), h('span', { text: s.label }), badge);
    nodes.push(link);
  }
  nav.replaceChildren(...nodes);
}

ACTIONS.navigate = (d) => { navigate(d.tab); if (window.innerWidth < 1024) $('sidebar').classList.add('-translate-x-full'); };

function navigate(tab) {
  tab = TAB_ALIASES[tab] || tab;
  state.activeTab = tab;
  if (location.hash !== '#' + tab) history.replaceState(null, '', '#' + tab);
  for (const a of document.querySelectorAll('#sidebar-nav a.q-nav')) a.classList.remove('q-active');
  const link = $('nav-' + tab);
  if (link) link.classList.add('q-active');
  const screen = screenOf(tab) || SCREENS[0];
  setText('page-title', screen.title);
  setText('page-subtitle', screen.subtitle);
  for (const sec of document.querySelectorAll('#main-content > section[id^="section-"]')) {
    sec.classList.toggle('hidden', sec.id !== 'section-' + tab);
  }
  const own = screenOf(tab);
  if (own && own.loader) {
    try {
      const p = own.loader();
      if (p && p.catch) p.catch((e) => console.error('loader', tab, e));
    } catch (e) {
      console.error('loader', tab, e);
    }
  }
  setTimeout(initTableSorting, 50);
}

// ---------------------------------------------------------------------------
// The full-state poll

const FALLBACK_TUNNELS = new Set(['gre0', 'gretap0', 'erspan0', 'sit0', 'tunl0', 'ip6tnl0', 'ip6gre0', 'ip6erspan0']);

function listedInterfaces(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((i) => i && i.name && !String(i.name).startsWith('ep_') && !FALLBACK_TUNNELS.has(i.name));
}

let pollWaiters = [];

// Resolves after the next poll run finished.
function waitForPoll() {
  return new Promise((resolve) => { pollWaiters.push(resolve); fetchData(); });
}

async function fetchData(manual) {
  void manual;
  const paths = ['/system/status', '/interfaces', '/vlans', '/vpn/status', '/firewall/summary',
    '/routing/dynamic/summary', '/bridge/summary', '/dhcp/clients/summary', '/dhcp/clients', '/vrrp/summary', '/roles'];
  const get = async (p) => {
    const res = await fetch(API_BASE + p);
    let data = null;
    if (res.ok) { try { data = await res.json(); } catch (e) { return { ok: false }; } }
    return { ok: res.ok, data };
  };
  const waiters = pollWaiters;
  pollWaiters = [];
  try {
    const settled = await Promise.allSettled(paths.map(get));
    for (let i = 0; i < 9; i++) {
      if (settled[i].status === 'rejected') throw settled[i].reason;
    }
    const ans = settled.map((s) => (s.status === 'fulfilled' ? s.value : { ok: false }));
    const [status, ifaces, vlans, vpn, fw, dyn, bridge, dhcpSum, dhcpList, vrrp, roles] = ans;
    if (!state.currentUser) return;
    if (roles.ok) {
      state.roles = Array.isArray(roles.data) ? roles.data : [];
      setText('badge-roles-count', state.roles.length);
    }
    if (vrrp.ok) {
      state.vrrpSummary = vrrp.data;
      if (typeof window.renderVRRPSummary === 'function') window.renderVRRPSummary();
    }
    if (dhcpSum.ok) {
      state.dhcpSummary = dhcpSum.data;
      setText('badge-dhcp-client-count', (dhcpSum.data && dhcpSum.data.total_clients) || 0);
    }
    if (dhcpList.ok) state.dhcpClients = Array.isArray(dhcpList.data) ? dhcpList.data : [];
    if (bridge.ok) {
      state.bridgeSummary = bridge.data || {};
      const b = state.bridgeSummary;
      setText('badge-bridge-count', b.bridges_count || 0);
      setText('bridge-stat-bridges', b.bridges_count || 0);
      setText('bridge-stat-ports', b.ports_count || 0);
      setText('bridge-stat-hosts', b.hosts_count || 0);
    }
    if (status.ok) state.systemStatus = status.data;
    if (ifaces.ok) {
      state.interfaces = listedInterfaces(ifaces.data);
      if (typeof window.populateToolsInterfaces === 'function') { try { window.populateToolsInterfaces(); } catch (e) { /* not fatal */ } }
    }
    if (vlans.ok) state.vlans = listedInterfaces(vlans.data);
    if (vpn.ok) state.vpnStatus = vpn.data;
    if (fw.ok) state.fwSummary = fw.data;
    if (dyn.ok) state.dynSummary = dyn.data;

    updateSystemMetrics();
    updateBadges();
    const screen = screenOf(state.activeTab);
    if (screen && screen.refresh) {
      try { await screen.refresh(); } catch (e) { console.error('refresh', state.activeTab, e); }
    }
    // Lists that feed badges and dialogs whatever the tab.
    if (state.activeTab !== 'certificates') loadCertificates(false).catch(() => {});
    if (state.activeTab !== 'services') loadServices(false).catch(() => {});
    if (typeof window.fetchBwTestServerStatus === 'function') window.fetchBwTestServerStatus();
  } catch (e) {
    console.error('poll failed', e);
  } finally {
    for (const w of waiters) w();
  }
}

function updateSystemMetrics() {
  const s = state.systemStatus;
  if (!s) return;
  setText('side-hostname', s.hostname || 'debian-lxc');
  setText('side-uptime', s.uptime_human || '0m');
  setText('side-gateway-ip', s.default_gateway ? 'GW: ' + s.default_gateway : 'GW: Isolated');

  const cpu = Number(s.cpu_pct) || 0;
  const cpuText = cpu.toFixed(1) + '%';
  const cpuWidth = Math.min(100, Math.max(3, cpu)) + '%';
  const load = Array.isArray(s.cpu_load) && s.cpu_load.length ? s.cpu_load.join(', ') : '-';
  const cores = s.cpu_cores || 1;
  setText('side-cpu-val', cpuText);
  $('side-cpu-bar').style.width = cpuWidth;
  $('side-cpu-bar').title = 'Container: ' + cpuText + ' | Host Loadavg: ' + load + ' (' + cores + ' cores)';
  setText('dash-cpu-val', cpuText);
  setText('dash-cpu-cores', (s.cpu_cores || 1) + ' Cores');
  setText('dash-cpu-load', load);
  const cpuBar = $('dash-cpu-bar');
  cpuBar.style.width = cpuWidth;
  const [cpuWord, cpuColor] = cpu > 85 ? ['High', 'rose'] : cpu > 65 ? ['Heavy', 'amber'] : ['Normal', 'emerald'];
  cpuBar.className = 'q-bar-fill bg-' + cpuColor + '-500';
  setText('dash-cpu-status', cpuWord);
  $('dash-cpu-status').className = 'text-' + cpuColor + '-400';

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

  let rx = 0;
  let tx = 0;
  for (const i of state.interfaces) {
    rx += Number(i.rate && i.rate.rx_bytes_sec) || 0;
    tx += Number(i.rate && i.rate.tx_bytes_sec) || 0;
  }
  setText('stat-traffic-rx', formatTraffic(rx));
  setText('stat-traffic-tx', formatTraffic(tx));
}

function updateBadges() {
  setText('badge-ifaces-count', state.interfaces.length);
  const fw = state.fwSummary;
  if (fw) setText('badge-firewall-count', (fw.filter_rules_count || 0) + (fw.nat_rules_count || 0) + (fw.mangle_rules_count || 0));
  const v = state.vpnStatus;
  if (v) {
    setText('badge-eoip-count', v.total_eoip || 0);
    setText('badge-zororov-count', v.total_zororov || 0);
    setText('badge-ppp-sessions', v.total_ppp_sessions || 0);
    setDotBadge('badge-pppoe-status', v.active_pppoe > 0 || !!v.pppoe_server_running);
    setDotBadge('badge-wg-status', v.active_wireguard > 0);
    setDotBadge('badge-ipsec-status', v.active_ipsec > 0 || !!v.ipsec_server_running);
    setDotBadge('badge-l2tp-status', v.active_l2tp > 0 || !!v.l2tp_server_running);
    setDotBadge('badge-pptp-status', v.active_pptp > 0 || !!v.pptp_server_running);
  }
  const d = state.dynSummary;
  if (d) {
    setDotBadge('badge-bgp-dot', !!d.bgp_running);
    setDotBadge('badge-ospf-dot', !!d.ospf_running);
    setText('badge-bgp-count', (state.bgpPeers || []).length);
    setText('badge-ospf-count', (state.ospfInterfaces || []).length);
    setText('badge-filters-count', (state.routingFilters || []).length);
  }
  const ds = state.dhcpServerSummary;
  if ($('badge-dhcp-server-count')) {
    setText('badge-dhcp-server-count', ds ? (ds.active_leases || ds.total_servers || 0) : (state.dhcpServers || []).length);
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
      if (!(n instanceof Element)) continue;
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

// A coloured badge element for a role name (default "LAN").
function getRoleBadge(roleName) {
  const name = roleName || 'LAN';
  const tag = findRole(name);
  const theme = roleTheme(tag && tag.color);
  return h('span', { class: 'inline-block rounded-md border px-2 py-0.5 text-[11px] font-bold ' + ROLE_COLORS[theme], title: 'Role Tag: ' + name, text: name });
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
ACTIONS['dhcp-open'] = () => navigate('dhcp-client');
ACTIONS['dhcp-add'] = (d) => { if (typeof window.openDhcpClientModal === 'function') window.openDhcpClientModal(d.name); else navigate('dhcp-client'); };

// Dashboard ------------------------------------------------------------------

function renderDashboard() {
  const list = state.interfaces;
  const sig = JSON.stringify(list.map((i) => [i.name, i.state, ipv4List(i), i.type, !!i.is_vlan]));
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
  const body = $('quick-interfaces-tbody');
  if (!list.length) { body.replaceChildren(emptyRow(6, 'No interfaces.')); return; }
  body.replaceChildren(...list.map((i) => {
    const up = i.state === 'UP';
    return h('tr', { class: 'cursor-pointer', dataset: { act: 'iface-edit', name: i.name } },
      h('td', null, h('span', { class: 'mr-2 inline-block h-2 w-2 rounded-full ' + (up ? 'bg-emerald-400' : 'bg-rose-500') }),
        h('span', { class: 'font-mono font-semibold', text: i.name })),
      h('td', null, getRoleBadge(i.role || 'LAN')),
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
  return h('button', {
    type: 'button', class: 'q-pill ml-2 ' + color, text: '⚡ DHCP: ' + st.toUpperCase(),
    title: 'DHCP Client: ' + st + ' (' + (client.ip_address || 'requesting...') + ')', dataset: { act: 'dhcp-open' },
  });
}

function dhcpAction(i) {
  if (dhcpClientOf(i.name)) return h('button', { type: 'button', class: 'q-btn q-btn-xs', text: '⚡ DHCP', dataset: { act: 'dhcp-open' } });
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
    return [p.name, p.state, p.role, ipv4List(p), p.mtu, p.description, vl.length, state.expandedParents.has(p.name), c && c.status,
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
          h('button', { type: 'button', class: 'ml-1 text-slate-500 hover:text-slate-200', text: '✎', title: 'Edit', dataset: { act: 'iface-edit', name: p.name } }),
          vlanPill),
        h('div', { class: 'text-[11px] text-slate-500', text: p.type || '' })),
      h('td', null, getRoleBadge(p.role || 'LAN'), h('div', { class: 'text-[11px] text-slate-400', text: p.description || '-' })),
      h('td', { class: 'font-mono text-xs' }, ipv4List(p)[0] || 'Unassigned', dhcpPill(dhcpClientOf(p.name), true)),
      h('td', { class: 'font-mono text-xs' }, h('div', { text: p.mac || 'N/A' }), h('div', { class: 'text-slate-500', text: 'MTU ' + p.mtu })),
      h('td', { class: 'font-mono text-xs' },
        h('div', { id: 'iface-rate-rx-' + p.name, class: 'text-emerald-400', text: '↓ ' + rateText(p, 'rx') }),
        h('div', { id: 'iface-rate-tx-' + p.name, class: 'text-cyan-400', text: '↑ ' + rateText(p, 'tx') })),
      h('td', null, statePill(p, 'iface-toggle')),
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
        h('button', { type: 'button', class: 'ml-1 text-slate-500 hover:text-slate-200', text: '✎', title: 'Edit', dataset: { act: 'iface-edit', name: v.name } })),
      h('td', { class: 'font-mono text-xs' }, ipv4List(v)[0] || 'Unassigned', dhcpPill(dhcpClientOf(v.name), false)),
      h('td', null, getRoleBadge(v.role || 'LAN'), h('div', { class: 'text-[11px] text-slate-400', text: v.description || '-' })),
      h('td', { class: 'font-mono text-xs', text: v.mtu }),
      h('td', { class: 'font-mono text-xs' },
        h('div', { id: 'vlan-rate-rx-' + v.name, class: 'text-emerald-400', text: '↓ ' + rateText(v, 'rx') }),
        h('div', { id: 'vlan-rate-tx-' + v.name, class: 'text-cyan-400', text: '↑ ' + rateText(v, 'tx') })),
      h('td', null, statePill(v, 'iface-toggle')),
      h('td', { class: 'text-right whitespace-nowrap space-x-1' }, dhcpAction(v),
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

// Selects a stored value in a choice list; a value that is not among the
// choices is added as an extra entry, so that saving never sends another
// choice or an empty value in its place.
function selectKeeping(select, value, label) {
  for (const o of Array.from(select.options)) if (o.dataset.extra) o.remove();
  const v = value === null || value === undefined ? '' : String(value);
  if (v === '') { if (select.options.length) select.selectedIndex = 0; return; }
  if (!Array.from(select.options).some((o) => o.value === v)) {
    const o = h('option', { value: v, text: label || v + ' (not in list)' });
    o.dataset.extra = '1';
    select.appendChild(o);
  }
  select.value = v;
}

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
  setText('modal-iface-state', i.state || 'DOWN');
  $('modal-iface-state').className = 'q-pill self-center ' + (i.state === 'UP' ? 'border-emerald-700 text-emerald-300' : 'border-rose-700 text-rose-300');
  $('modal-iface-mtu').value = i.mtu || '';
  $('modal-new-ip').value = '';
  populateRoleSelects(null);
  selectKeeping($('modal-iface-role'), i.role || '', (i.role || '') + ' (not a role tag)');
  $('modal-iface-desc').value = i.description || '';
  show('modal-iface-delete-vlan', !!i.is_vlan);
  renderModalIPs();
  show('iface-modal', true);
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
  if (ok && currentModalRecord()) openIfaceModal(name);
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
      showToast('Interface Renamed', 'Successfully renamed ' + oldName + ' → ' + newName, 'success');
      state.currentModalIface = newName;
      await waitForPoll();
      if (currentModalRecord()) openIfaceModal(newName); else closeIfaceModal();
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

function populateRoleSelects(selected) {
  const sig = JSON.stringify(state.roles.map((r) => [r.name, r.description]));
  for (const id of ['modal-iface-role', 'vlan-role']) {
    const sel = $(id);
    const keep = selected || sel.value || 'LAN';
    if (sig !== roleChoicesSig || sel.options.length === 0) {
      sel.replaceChildren(...state.roles.map((r) => h('option', { value: r.name, text: r.name + (r.description ? ' (' + r.description + ')' : '') })));
    }
    selectKeeping(sel, keep);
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
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
  setText('bridge-top-action-btn', { bridges: '+ Add Bridge', ports: '+ Add Port', vlans: '+ Add VLAN Entry', hosts: '🔄 Refresh MACs' }[state.bridgeSubTab]);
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
      h('td', null, h('span', { class: 'mr-1', text: '⛓' }), h('span', { class: 'font-mono font-semibold', text: b.name })),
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
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
      h('td', null, h('span', { class: 'mr-1', text: '🔌' }), h('span', { class: 'font-mono font-semibold', text: p.interface })),
      h('td', { class: 'font-mono', text: p.bridge }),
      h('td', { class: 'font-mono', text: p.pvid || 1 }),
      h('td', { class: 'text-xs', text: p.frame_types || '' }),
      h('td', null, h('span', { class: p.ingress_filtering ? 'text-amber-400' : 'text-slate-500', text: p.ingress_filtering ? 'yes' : 'no' })),
      h('td', { class: 'text-xs', text: p.horizon > 0 ? 'domain ' + p.horizon : 'none' }),
      h('td', null, h('span', { class: status === 'forwarding' ? 'text-emerald-400 font-bold' : 'text-slate-400', text: status.toUpperCase() })),
      h('td', { class: 'max-w-[12rem] truncate text-slate-400', title: p.comment || '', text: p.comment || '-' }),
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
    h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
    state.users = Array.isArray(r.data) ? r.data : [];
    renderUsersTable();
    setText('stat-total-users', state.users.length);
    setText('stat-admin-users', state.users.filter((u) => u.role === 'full' && !u.disabled).length);
    setText('badge-users-count', state.users.length);
    if (fromButton) showToast('Refreshed', 'User list updated', 'info');
  } catch (e) {
    console.error('users', e);
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
}

ACTIONS['user-reset'] = (d) => openAdminResetPasswordModal(d.user);
ACTIONS['user-edit'] = (d) => openEditUserModal(d.user);
ACTIONS['user-delete'] = (d) => deleteUser(d.user);

function renderUsersTable() {
  const q = ($('users-search-input').value || '').trim().toLowerCase();
  const users = state.users.filter((u) => !q || lc(u.username).includes(q) || lc(u.role).includes(q) || lc(u.comment).includes(q));
  const body = $('users-table-tbody');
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
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
        h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'Reset User Password', text: '🔑', dataset: { act: 'user-reset', user: u.username } }),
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
    state.services = Array.isArray(r.data) ? r.data : [];
    renderServicesTable();
    updateCertificatesBadges();
    if (fromButton) showToast('Services Updated', 'Service status synchronized', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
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
        ? h('span', { class: 'ml-2 q-chip border-emerald-800 text-emerald-300', text: '🔒 ' + s.certificate })
        : h('span', { class: 'ml-2 q-chip border-rose-800 text-rose-300', text: '⚠️ No Cert Selected' })) : null),
    h('td', { class: 'font-mono' }, String(s.port), h('button', { type: 'button', class: 'ml-2 text-slate-500 hover:text-slate-200', title: 'Edit port', text: '✎', dataset: { act: 'svc-edit', name: s.name } })),
    h('td', null, h('span', { class: s.disabled ? 'text-rose-400 font-bold' : 'text-emerald-400 font-bold', text: s.disabled ? 'Disabled' : 'Active' })),
    h('td', { class: 'text-slate-400', text: s.comment || '-' }),
    h('td', { class: 'text-right whitespace-nowrap space-x-1' },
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
    state.certificates = Array.isArray(r.data) ? r.data : [];
    updateCertificatesBadges();
    renderCertificatesTable();
    if (fromButton) showToast('Certificates Updated', 'Loaded ' + state.certificates.length + ' certificates', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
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
  if (c.is_ca) return ['🏛 CA', 'text-blue-300'];
  if (c.type === 'acme') return ["🔒 Let's Encrypt", 'text-emerald-300'];
  if (c.issuer && c.issuer !== c.common_name) return ['📜 Signed', 'text-cyan-300'];
  return ['📜 Self-Signed', 'text-slate-400'];
}

function renderCertificatesTable() {
  const body = $('certs-table-body');
  const sig = JSON.stringify(state.certificates.map((c) => [c.name, c.common_name, c.issuer, c.sans, c.valid_to, c.key_type, c.is_ca, c.type]));
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!state.certificates.length) { body.replaceChildren(emptyRow(6, 'No certificates configured yet. Click "Create CA" or "Issue Cert" to begin.')); return; }
  body.replaceChildren(...state.certificates.map((c) => {
    const [kind, kcls] = certKind(c);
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
      h('td', { class: 'whitespace-nowrap ' + kcls, text: kind }),
      h('td', null, h('div', { class: 'font-semibold', text: c.name }), h('div', { class: 'text-xs text-slate-400 break-all', text: c.common_name || '' })),
      h('td', { class: 'text-xs text-slate-400 break-all', text: c.issuer || '-' }),
      h('td', null, sans.length ? sans.map((s) => h('span', { class: 'q-chip', text: s })) : h('span', { class: 'text-slate-500', text: '-' })),
      h('td', { class: 'text-xs' }, valid),
      h('td', { class: 'text-right whitespace-nowrap space-x-1' },
        h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'View & Export PEM', text: 'View', dataset: { act: 'cert-view', name: c.name } }),
        h('button', { type: 'button', class: 'q-btn q-btn-xs q-btn-danger', title: 'Delete', text: '🗑', dataset: { act: 'cert-delete', name: c.name } })));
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
  state.settingsSubTab = $('settings-panel-' + tab) ? tab : 'system';
  for (const panel of document.querySelectorAll('[id^="settings-panel-"]')) panel.classList.toggle('hidden', panel.id !== 'settings-panel-' + state.settingsSubTab);
  for (const btn of document.querySelectorAll('[id^="settings-subtab-"]')) btn.classList.toggle('q-active', btn.id === 'settings-subtab-' + state.settingsSubTab);
  loadSettingsData(true);
}

function loadSettingsData(entering) {
  void entering;
  if (state.settingsSubTab === 'system') return loadSystemSettings();
  return Promise.resolve();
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

// ---------------------------------------------------------------------------
// Start-up

document.addEventListener('DOMContentLoaded', async () => {
  buildSidebar();
  initTableSorting();
  $('login-form').addEventListener('submit', handleLoginSubmit);
  if (await checkAuthStatus()) startSignedIn(fragmentTab());
});
