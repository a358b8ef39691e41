// Quenzo web interface: the system logs screen (the router's log ring,
// filtered by topic and text, refreshed every few seconds while shown).
// load-after: widgets.js
'use strict';

Object.assign(state, { logs: [] });

addScreen({ tab: 'logs', group: 'System', order: 50, label: 'System Logs', icon: 'list', badge: { tag: 'LOG' },
  title: 'System Activity Logs', subtitle: 'Real-time circular buffer log viewer and topic-based event monitoring',
  build: buildLogsScreen, loader: () => loadLogs(false) });

let logsTimer = null;

const LOG_TOPICS = [['', 'All Topics'], ['system', 'System'], ['auth', 'Auth & Security'], ['dhcp', 'DHCP'], ['route', 'Routing'], ['firewall', 'Firewall'], ['error', 'Errors']];
const LOG_LIMITS = [['50', '50 entries'], ['100', '100 entries'], ['250', '250 entries'], ['500', '500 entries']];

function buildLogsScreen() {
  const limit = choiceSelect('logs-limit-select', LOG_LIMITS, { class: 'q-select w-auto', onchange: () => loadLogs(true) });
  limit.value = '100';
  screenSection('logs',
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        choiceSelect('logs-topic-filter', LOG_TOPICS, { class: 'q-select w-auto', onchange: () => renderLogsTable() }),
        h('input', { id: 'logs-search-input', class: 'q-input flex-1 min-w-[14rem]', type: 'search', placeholder: 'Search logs...', oninput: () => renderLogsTable() }),
        limit,
        h('label', { class: 'flex items-center gap-1 text-xs text-slate-400' }, h('input', { id: 'logs-auto-refresh', type: 'checkbox', checked: true }), ' Auto-refresh'),
        button('Refresh', () => loadLogs(true), { icon: 'refresh' })),
      tableOf('logs-table-body', [{ head: '#' }, { head: 'Time' }, { head: 'Topics' }, { head: 'Message' }])));
}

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

