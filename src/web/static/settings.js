// Quenzo web interface: the settings screen: its sub-tab bar and the system
// sub-tab (host name and time zone); other files add their sub-tabs.
// load-after: widgets.js
'use strict';

Object.assign(state, { settingsSubTab: 'system', systemSettings: null });

// The settings screen's sub-tabs: their loaders, and the builders that add
// their buttons and panels once the screen is built. A file that adds a
// sub-tab adds its rows (and may change the screen's title to say so).
const SETTINGS_TABS = { system: () => loadSystemSettings() };
const SETTINGS_BUILDS = [];

addScreen({ tab: 'settings', group: 'System', order: 10, label: 'Settings', icon: 'gear', badge: { tag: 'SYS' },
  title: 'Router Settings', subtitle: 'Appliance identity: host name and time zone',
  build: buildSettingsScreen, loader: () => { switchSettingsSubTab(state.settingsSubTab); }, refresh: () => loadSettingsData(false) });

ACTIONS['settings-tab'] = (d) => switchSettingsSubTab(d.tab);

const TIME_ZONES = [['Europe/Athens', 'Europe/Athens (UTC+2 / UTC+3 EEST)'], ['Etc/UTC', 'Etc/UTC (Coordinated Universal Time)'],
  ['Europe/London', 'Europe/London (GMT/BST)'], ['Europe/Berlin', 'Europe/Berlin (CET/CEST)'], ['America/New_York', 'America/New_York (EST/EDT)'],
  ['America/Los_Angeles', 'America/Los_Angeles (PST/PDT)'], ['Asia/Tokyo', 'Asia/Tokyo (JST)']];

function buildSettingsScreen() {
  const form = h('form', { id: 'system-settings-form', class: 'mt-4 space-y-4', oninput: () => markSystemFormDirty() },
    labelled('Router Identity / Hostname *', textInput('sys-hostname', { required: true })),
    labelled('System Timezone', choiceSelect('sys-timezone', TIME_ZONES, { onchange: () => markSystemFormDirty() })),
    h('button', { id: 'sys-save-btn', type: 'submit', class: 'q-btn q-btn-primary', text: 'Save System Settings' }));
  form.addEventListener('submit', saveSystemSettings);
  screenSection('settings',
    h('div', { id: 'settings-subtabs', class: 'flex flex-wrap items-center gap-2' },
      h('button', { id: 'settings-subtab-system', type: 'button', class: 'q-subtab', text: 'System & Hostname', dataset: { act: 'settings-tab', tab: 'system' } })),
    h('div', { id: 'settings-panel-system', class: 'q-card max-w-2xl' },
      h('h3', { class: 'q-h3', text: 'System Identity & Hostname' }),
      h('p', { class: 'text-xs text-slate-400', text: 'Set the router appliance identity and timezone.' }),
      form));
  for (const b of SETTINGS_BUILDS) b();
}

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

