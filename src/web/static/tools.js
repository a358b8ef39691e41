// Quenzo web interface: the diagnostic tools screen. Ping and traceroute
// are read from the router's event streams while they run; MTR, DNS lookup
// and the TCP probe are one request each. A stream runs a program on the
// router, so leaving the screen (or signing out) stops every run: the
// router ends the program when its reader goes.
// load-after: widgets.js
'use strict';

Object.assign(state, { activeToolsSubTab: 'ping' });

addScreen({ tab: 'tools', group: 'Diagnostics', order: 10, label: 'Troubleshooting Tools', icon: 'wrench', badge: { tag: 'Tools' },
  title: 'Diagnostic & Troubleshooting Tools',
  subtitle: 'Network latency analysis, ICMP/MTR telemetry, path tracing, DNS resolution and TCP probing',
  build: buildToolsScreen, loader: () => loadToolsView(), refresh: () => populateToolsInterfaces(), leave: () => stopLiveTools() });

const TOOLS_TABS = [['ping', 'Ping (ICMP)'], ['traceroute', 'Traceroute'], ['mtr', 'MTR Telemetry'], ['dns', 'DNS Resolution'], ['port', 'Port Probe (TCP Check)']];

// Shown rows and console lines of a live run: a continuous ping keeps the
// newest ones, so the page does not grow without end.
const LIVE_ROWS_KEPT = 500;
const LIVE_LINES_KEPT = 1000;

// ---------------------------------------------------------------------------
// Markup

function toolField(label, input, cls) {
  return h('div', { class: cls || '' }, h('label', { class: 'q-label', htmlFor: input.id, text: label }), input);
}

function toolSelect(id, choices, chosen) {
  const sel = h('select', { id, class: 'q-select' }, ...choices.map(([v, l]) => h('option', { value: String(v), text: l })));
  if (chosen !== undefined) sel.value = String(chosen);
  return sel;
}

function toolInput(id, props) { return h('input', { id, class: 'q-input font-mono', type: 'text', autocomplete: 'off', ...props }); }

// A form card: its fields, its button, and what it runs on submit.
function toolForm(id, fields, buttonId, buttonText, run) {
  const form = h('form', { id, class: 'q-card grid gap-3 md:grid-cols-4 items-end' }, ...fields,
    h('button', { id: buttonId, type: 'submit', class: 'q-btn q-btn-primary' }, h('span', { text: buttonText })));
  form.addEventListener('submit', (e) => { e.preventDefault(); run(); });
  return form;
}

function consoleDrawer(id, title) {
  return h('details', { class: 'q-card' }, h('summary', { class: 'cursor-pointer text-xs font-semibold text-slate-300', text: title || 'Raw CLI Console Output' }),
    h('pre', { id, class: 'mt-2 max-h-64 overflow-auto rounded-lg border border-slate-800 bg-slate-950 p-3 font-mono text-xs text-slate-300' }));
}

// Shown with its tool's results block, which alone is hidden until a run.
function resultCard(id, title, badgeId, clearAct, ...children) {
  return h('div', { id, class: 'q-card space-y-3' },
    h('div', { class: 'flex flex-wrap items-center gap-2' }, h('h3', { class: 'q-h3', text: title }), h('span', { id: badgeId, class: 'q-pill border-slate-700 text-slate-300' }),
      h('span', { class: 'flex-1' }), clearAct ? button('Clear', clearAct, { icon: 'trash' }) : null),
    ...children);
}

function buildToolsScreen() {
  const ifacePick = (id) => toolSelect(id, [['', 'Auto (Default Route)']]);
  screenSection('tools',
    screenHeader('Diagnostics', 'Troubleshooting Tools', 'Each tool runs on the router itself, from its own addresses and routes.'),
    subTabBar('tools', TOOLS_TABS, 'tools-subtab'),
    h('div', { id: 'tools-panel-ping', class: 'space-y-4' },
      toolForm('ping-form', [
        toolField('Target Host or IP *', toolInput('ping-target', { required: true, placeholder: '8.8.8.8 or example.com' }), 'md:col-span-2'),
        toolField('Count', toolSelect('ping-count', [[0, 'Continuous (Until Stopped)'], [4, '4 packets'], [5, '5 packets'], [10, '10 packets'], [20, '20 packets'],
          [50, '50 packets'], [100, '100 packets']], 4)),
        toolField('Source Interface', ifacePick('ping-interface')),
        toolField('Size (bytes):', h('input', { id: 'ping-size', class: 'q-input', type: 'number', min: 1, max: 65500, value: '56' })),
        h('label', { class: 'q-check' }, h('input', { id: 'ping-df', type: 'checkbox' }), h('span', { text: "Don't Fragment (DF bit)" })),
      ], 'ping-btn', 'Start Ping', () => executePing()),
      h('div', { id: 'ping-results', class: 'hidden space-y-4' },
        h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-5' }, statCard('Packets Sent', 'ping-sent'), statCard('Received', 'ping-recv'),
          statCard('Packet Loss', 'ping-loss'), statCard('Avg RTT', 'ping-avg'), statCard('Min / Max', 'ping-minmax')),
        resultCard('ping-card', 'ICMP Echo Replies', 'ping-badge', () => clearPingTable(), tableOf('ping-tbody', PING_COLS)),
        consoleDrawer('ping-console'))),
    h('div', { id: 'tools-panel-traceroute', class: 'hidden space-y-4' },
      toolForm('traceroute-form', [
        toolField('Target Host or IP *', toolInput('traceroute-target', { required: true }), 'md:col-span-2'),
        toolField('Max Hops', h('input', { id: 'traceroute-maxhops', class: 'q-input', type: 'number', min: 1, max: 30, value: '15' })),
        toolField('Protocol', toolSelect('traceroute-protocol', [['icmp', 'ICMP Echo (-I)'], ['udp', 'UDP Probe']])),
        toolField('Source Interface', ifacePick('traceroute-interface')),
        h('label', { class: 'q-check' }, h('input', { id: 'traceroute-resolve', type: 'checkbox' }), h('span', { text: 'Resolve Hostnames (Reverse DNS)' })),
      ], 'traceroute-btn', 'Start Traceroute', () => executeTraceroute()),
      h('div', { id: 'traceroute-results', class: 'hidden space-y-4' },
        resultCard('traceroute-card', 'Route Hops', 'traceroute-hops', () => clearTracerouteTable(), tableOf('traceroute-tbody', TRACE_COLS)),
        consoleDrawer('traceroute-console'))),
    h('div', { id: 'tools-panel-mtr', class: 'hidden space-y-4' },
      toolForm('mtr-form', [
        toolField('Target Host or IP *', toolInput('mtr-target', { required: true }), 'md:col-span-2'),
        toolField('Cycle Count', toolSelect('mtr-count', [[2, '2 cycles (Fast)'], [3, '3 cycles'], [5, '5 cycles'], [10, '10 cycles (Deep)']], 3)),
      ], 'mtr-btn', 'Start MTR Report', () => executeMTR()),
      h('div', { id: 'mtr-results', class: 'hidden space-y-4' },
        resultCard('mtr-card', 'MTR Route Telemetry', 'mtr-hops', null, tableOf('mtr-tbody', MTR_COLS)), consoleDrawer('mtr-console'))),
    h('div', { id: 'tools-panel-dns', class: 'hidden space-y-4' },
      toolForm('dns-tool-form', [
        toolField('Domain Name *', toolInput('dns-tool-domain', { required: true }), 'md:col-span-2'),
        toolField('Record Type', toolSelect('dns-tool-type', [['A', 'A (IPv4)'], ['AAAA', 'AAAA (IPv6)'], ['CNAME', 'CNAME'], ['MX', 'MX (Mail)'], ['TXT', 'TXT'],
          ['NS', 'NS (Nameserver)'], ['SOA', 'SOA'], ['ANY', 'ANY']])),
        toolField('Custom DNS Server (Optional)', toolInput('dns-tool-server')),
      ], 'dns-tool-btn', 'Resolve Domain', () => executeDNS()),
      h('div', { id: 'dns-tool-results', class: 'hidden space-y-4' },
        resultCard('dns-tool-card', 'DNS Answer Records', 'dns-tool-info', null, tableOf('dns-tool-tbody', DNS_TOOL_COLS)), consoleDrawer('dns-tool-console'))),
    h('div', { id: 'tools-panel-port', class: 'hidden space-y-4' },
      toolForm('port-form', [
        toolField('Target Host or IP *', toolInput('port-target', { required: true }), 'md:col-span-2'),
        toolField('Port (TCP) *', h('input', { id: 'port-port', class: 'q-input', type: 'number', min: 1, max: 65535, value: '80', required: true })),
        toolField('Timeout (s)', h('input', { id: 'port-timeout', class: 'q-input', type: 'number', min: 1, max: 10, value: '3' })),
        h('div', { class: 'md:col-span-4 flex flex-wrap items-center gap-2 text-xs text-slate-400' }, 'Quick Ports:',
          ...PORT_PRESETS.map(([label, port]) => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: label, dataset: { act: 'port-preset', port } }))),
      ], 'port-btn', 'Probe Port', () => executePortProbe()),
      h('div', { id: 'port-results', class: 'hidden space-y-4' },
        h('div', { id: 'port-banner', class: 'q-card' }),
        consoleDrawer('port-console', 'Handshake Details'))));
}

const PORT_PRESETS = [['HTTP: 80', 80], ['HTTPS: 443', 443], ['SSH: 22', 22], ['DNS: 53', 53], ['BGP: 179', 179], ['Remote Mgmt: 8291', 8291],
  ['Virtualisation Console: 8006', 8006]];

ACTIONS['tools-subtab'] = (d) => switchToolsSubTab(d.tab);
ACTIONS['port-preset'] = (d) => setPortPreset(d.port);

function setPortPreset(port) { $('port-port').value = String(port); }

function switchToolsSubTab(tab) {
  state.activeToolsSubTab = TOOLS_TABS.some(([t]) => t === tab) ? tab : 'ping';
  showSubTab('tools', TOOLS_TABS.map(([t]) => t), state.activeToolsSubTab);
}

function loadToolsView() {
  populateToolsInterfaces();
  switchToolsSubTab(state.activeToolsSubTab);
}

function populateToolsInterfaces() {
  for (const id of ['ping-interface', 'traceroute-interface']) {
    const sel = $(id);
    if (!sel) continue;
    const keep = sel.value;
    const names = interfaceChoices('Auto (Default Route)', (i) => i.name);
    const now = Array.from(sel.options).map((o) => o.value + '|' + o.text).join('\n');
    if (now === names.map(([v, l]) => v + '|' + l).join('\n')) continue;
    sel.replaceChildren(...names.map(([v, l]) => h('option', { value: v, text: l })));
    sel.value = names.some(([v]) => v === keep) ? keep : '';
  }
}

// ---------------------------------------------------------------------------
// Event streams

// Reads a streamed answer block by block (blocks end with a blank line;
// "data: " in front is optional) and hands each decoded object to onEvent.
// A block that does not parse, or whose handling fails, is skipped.
async function readEventStream(res, onEvent) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buf += decoder.decode(value, { stream: true });
    const blocks = buf.split(/\r?\n\r?\n/);
    buf = blocks.pop();
    for (const raw of blocks) {
      const text = raw.trim().replace(/^data:\s?/, '');
      if (!text) continue;
      try {
        onEvent(JSON.parse(text));
      } catch (e) {
        console.warn('stream block skipped', e);
      }
    }
  }
}

// The two live tools: one table of their differences.
const LIVE_TOOLS = {
  ping: {
    path: '/tools/ping/stream', idle: 'Start Ping', running: 'Stop Ping', errTitle: 'Ping Error', startFail: 'Failed to start live ping',
    stopped: ['Ping Stopped', 'Live ping stopped by user'], ended: ['Ping Ended', 'The router ended the ping before its summary'],
    body: () => ({ target: $('ping-target').value.trim(), count: parseInt($('ping-count').value, 10) || 0, size: parseInt($('ping-size').value, 10) || 56,
      timeout: 3, interface: $('ping-interface').value, dont_frag: $('ping-df').checked }),
    reset: () => clearPingTable(true), onEvent: (e) => handleLivePingEvent(e),
  },
  traceroute: {
    path: '/tools/traceroute/stream', idle: 'Start Traceroute', running: 'Stop Traceroute', errTitle: 'Traceroute Error', startFail: 'Failed to start traceroute',
    stopped: ['Traceroute Stopped', 'Traceroute stopped by user'], ended: ['Traceroute Ended', 'The router ended the trace before its summary'],
    body: () => ({ target: $('traceroute-target').value.trim(), max_hops: parseInt($('traceroute-maxhops').value, 10) || 15,
      protocol: $('traceroute-protocol').value, interface: $('traceroute-interface').value, resolve: $('traceroute-resolve').checked }),
    reset: () => clearTracerouteTable(true), onEvent: (e) => handleLiveTracerouteEvent(e),
  },
};

// The run of each live tool: {ctrl, done} while it runs.
const liveRuns = { ping: null, traceroute: null };

function setLiveButton(name, running) {
  const t = LIVE_TOOLS[name];
  const b = $(name + '-btn');
  b.replaceChildren(...(running ? [icon('refresh', 'h-4 w-4 animate-spin')] : []), h('span', { text: running ? t.running : t.idle }));
  b.classList.toggle('q-btn-danger', running);
  b.classList.toggle('q-btn-primary', !running);
}

function stopLiveTool(name, withToast) {
  const run = liveRuns[name];
  if (!run) return;
  liveRuns[name] = null;
  run.ctrl.abort();
  setLiveButton(name, false);
  if (withToast) showToast(...LIVE_TOOLS[name].stopped, 'info');
}

function stopLiveTools() { for (const name of Object.keys(liveRuns)) stopLiveTool(name, false); }

async function runLiveTool(name) {
  const t = LIVE_TOOLS[name];
  if (liveRuns[name]) { stopLiveTool(name, true); return; }
  const body = t.body();
  if (!body.target) { showToast('Input Required', 'Please enter a target host or IP', 'warning'); return; }
  t.reset();
  show(name + '-results', true);
  const run = { ctrl: new AbortController(), done: false };
  liveRuns[name] = run;
  setLiveButton(name, true);
  try {
    const res = await fetch(API_BASE + t.path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: run.ctrl.signal });
    if (!res.ok) {
      const text = (await res.text()).trim();
      showToast(t.errTitle, errorText(parseMaybeJSON(text), t.startFail), 'error');
      return;
    }
    await readEventStream(res, (e) => {
      if (liveRuns[name] !== run) return;
      if (e.type === 'done') run.done = true;
      t.onEvent(e);
    });
    if (liveRuns[name] === run && !run.done) showToast(...t.ended, 'info');
  } catch (e) {
    if (e.name !== 'AbortError') showToast(t.errTitle, e.message, 'error');
  } finally {
    if (liveRuns[name] === run) { liveRuns[name] = null; setLiveButton(name, false); }
  }
}

function parseMaybeJSON(text) {
  try { return JSON.parse(text); } catch (e) { return text; }
}

function executePing() { return runLiveTool('ping'); }
function executeTraceroute() { return runLiveTool('traceroute'); }

// Appends a line to a console, keeping the newest ones.
function consoleLine(id, text) {
  const pre = $(id);
  if (!pre) return;
  pre.appendChild(document.createTextNode(String(text) + '\n'));
  while (pre.childNodes.length > LIVE_LINES_KEPT) pre.firstChild.remove();
  pre.scrollTop = pre.scrollHeight;
}

function appendLiveRow(bodyId, tr) {
  const body = $(bodyId);
  if (body.dataset.emptyText !== undefined) { body.replaceChildren(); delete body.dataset.emptyText; }
  body.appendChild(tr);
  while (body.rows.length > LIVE_ROWS_KEPT) body.rows[0].remove();
}

// ---------------------------------------------------------------------------
// Ping

const PING_COLS = [{ head: 'Seq' }, { head: 'From' }, { head: 'Bytes' }, { head: 'TTL' }, { head: 'Time' }, { head: 'Status' }];

function clearPingTable(all) {
  drawRows('ping-tbody', [], { cols: PING_COLS.length, empty: 'Waiting for replies...' });
  $('ping-tbody')._rows = null;
  if (all !== true) return;
  $('ping-console').textContent = '';
  for (const [id, v] of [['ping-sent', 0], ['ping-recv', 0], ['ping-loss', '0%'], ['ping-avg', '0 ms'], ['ping-minmax', '-']]) setText(id, v);
  $('ping-loss').className = 'text-2xl font-bold font-mono text-slate-100';
  setText('ping-badge', '');
}

const num = (v) => Number(v) || 0;
const lossColour = (loss, amberBelow) => (loss === 0 ? 'text-emerald-400' : loss < amberBelow ? 'text-amber-300' : 'text-rose-400');

function pingFigures(e, colour) {
  const loss = Math.round(num(e.packet_loss_pct));
  setText('ping-sent', num(e.packets_sent));
  if (e.type !== 'timeout' && e.type !== 'unreach') setText('ping-recv', num(e.packets_recv));
  setText('ping-loss', loss + '%');
  if (colour) $('ping-loss').className = 'text-2xl font-bold font-mono ' + colour(loss);
  if (e.type === 'reply' || e.type === 'stats') {
    setText('ping-avg', num(e.avg_rtt_ms).toFixed(2) + ' ms');
    setText('ping-minmax', num(e.min_rtt_ms).toFixed(1) + ' / ' + num(e.max_rtt_ms).toFixed(1) + ' ms');
  }
  return loss;
}

function pingBadge(text, cls) {
  const b = $('ping-badge');
  b.className = 'q-pill ' + cls;
  setText(b, text);
}

function pingRow(cells, status, dim) {
  appendLiveRow('ping-tbody', h('tr', { class: dim ? 'q-dim' : '' }, ...cells.map((c) => (c instanceof Node && c.tagName === 'TD' ? c : h('td', { class: 'font-mono text-xs' }, c))),
    h('td', null, status)));
}

function handleLivePingEvent(e) {
  if (e.raw) consoleLine('ping-console', e.raw);
  switch (e.type) {
    case 'reply': {
      const loss = pingFigures(e, (l) => lossColour(l, 50));
      if (loss === 0) pingBadge('100% OK', 'border-emerald-700 text-emerald-300'); else pingBadge(loss + '% LOSS', 'border-amber-700 text-amber-300');
      pingRow(['#' + num(e.seq), e.from || '', num(e.bytes) + ' bytes', num(e.ttl), num(e.time_ms).toFixed(2) + ' ms'], chip('REPLY', 'text-emerald-300'));
      break;
    }
    case 'timeout': {
      const loss = pingFigures(e, (l) => (l < 50 ? 'text-amber-300' : 'text-rose-400'));
      pingBadge(loss + '% LOSS', 'border-rose-700 text-rose-300');
      pingRow(['#' + num(e.seq), 'Request timed out', '--', '--', '* * *'], chip('TIMEOUT', 'text-amber-300'), true);
      break;
    }
    case 'unreach':
      pingFigures(e, () => 'text-rose-400');
      pingBadge('UNREACHABLE', 'border-rose-700 text-rose-300');
      pingRow(['#' + num(e.seq), h('td', { class: 'font-mono text-xs text-rose-300', text: e.from || 'Gateway' }), '--', '--',
        h('td', { class: 'text-xs text-rose-300', text: e.message || 'Unreachable' })], chip('UNREACH', 'text-rose-300'));
      break;
    case 'stats':
      pingFigures(e, null);
      break;
    case 'done': {
      const loss = Math.round(num(e.packet_loss_pct));
      showToast('Ping Finished', 'Sent ' + num(e.packets_sent) + ', received ' + num(e.packets_recv) + ' (' + loss + '% loss)', loss === 0 ? 'success' : 'info');
      break;
    }
    default:
  }
}

// ---------------------------------------------------------------------------
// Traceroute

const TRACE_COLS = [{ head: 'Hop' }, { head: 'Host / IP' }, { head: 'RTT 1' }, { head: 'RTT 2' }, { head: 'Status' }];

function clearTracerouteTable(all) {
  drawRows('traceroute-tbody', [], { cols: TRACE_COLS.length, empty: 'Waiting for hops...' });
  $('traceroute-tbody')._rows = null;
  if (all !== true) return;
  $('traceroute-console').textContent = '';
  setText('traceroute-hops', '0 Hops');
}

function hopHost(hop, timedOut) {
  if (hop.host && hop.host !== hop.ip) return hop.host + (hop.ip ? ' (' + hop.ip + ')' : '');
  return hop.ip || hop.host || (timedOut ? 'Request timed out' : '--');
}

function hopTime(times, i, timedOut) {
  const t = asList(times)[i];
  if (t === undefined || t === null || t === '') return timedOut ? '*' : '--';
  return t === '*' ? '*' : t + ' ms';
}

function handleLiveTracerouteEvent(e) {
  if (e.raw) consoleLine('traceroute-console', e.raw);
  if (e.hops_count !== undefined) setText('traceroute-hops', e.hops_count + ' Hops');
  if (e.type === 'hop' && e.hop) {
    const hop = e.hop;
    const timedOut = hop.status === 'timeout' || (!hop.ip && !hop.host);
    appendLiveRow('traceroute-tbody', h('tr', { class: timedOut ? 'q-dim' : '' },
      h('td', { class: 'font-mono', text: num(hop.hop) }), h('td', { class: 'font-mono text-xs', text: hopHost(hop, timedOut) }),
      h('td', { class: 'font-mono text-xs', text: hopTime(hop.times_ms, 0, timedOut) }), h('td', { class: 'font-mono text-xs', text: hopTime(hop.times_ms, 1, timedOut) }),
      h('td', null, timedOut ? chip('TIMEOUT', 'text-amber-300') : chip('OK', 'text-emerald-300'))));
  } else if (e.type === 'done') {
    showToast('Traceroute Finished', 'Traced ' + (e.hops_count || 0) + ' hops', 'info');
  }
}

// ---------------------------------------------------------------------------
// One-shot tools: MTR, DNS lookup, TCP probe

// Runs one request with its button disabled; resolves to the answer's data
// on success, else shows the error toast and resolves to null.
async function oneShot(buttonId, path, body, errTitle, fallback) {
  const b = $(buttonId);
  if (b.disabled) return null;
  b.disabled = true;
  b.prepend(icon('refresh', 'h-4 w-4 animate-spin'));
  try {
    const r = await api('POST', path, body);
    if (!r.ok) { showToast(errTitle, errorText(r.data, fallback), 'error'); return null; }
    return r.data || {};
  } catch (e) {
    showToast(errTitle, e.message, 'error');
    return null;
  } finally {
    b.disabled = false;
    if (b.firstChild && b.firstChild.tagName === 'svg') b.firstChild.remove();
  }
}

const ms1 = (v) => num(v).toFixed(1);

const MTR_COLS = [
  { head: 'Hop #', cls: 'font-mono', cell: (x) => x.hop },
  { head: 'Host / Router', cls: 'font-mono text-xs', cell: (x) => x.host || '--' },
  { head: 'Loss %', cell: (x) => h('span', { class: 'font-mono ' + lossColour(num(x.loss_pct), 20), text: ms1(x.loss_pct) + '%' }) },
  { head: 'Sent', cls: 'font-mono', cell: (x) => num(x.sent) },
  { head: 'Last (ms)', cls: 'font-mono', cell: (x) => ms1(x.last_ms) },
  { head: 'Avg (ms)', cls: 'font-mono font-bold', cell: (x) => ms1(x.avg_ms) },
  { head: 'Best (ms)', cls: 'font-mono', cell: (x) => ms1(x.best_ms) },
  { head: 'Worst (ms)', cls: 'font-mono', cell: (x) => ms1(x.wrst_ms) },
  { head: 'StDev', cls: 'font-mono', cell: (x) => ms1(x.stdev_ms) },
];

async function executeMTR() {
  const target = $('mtr-target').value.trim();
  if (!target) { showToast('Input Required', 'Please enter a target host or IP', 'warning'); return; }
  const d = await oneShot('mtr-btn', '/tools/mtr', { target, count: parseInt($('mtr-count').value, 10) || 3 }, 'MTR Error', 'Failed to execute MTR');
  if (!d) return;
  const hops = asList(d.hops);
  show('mtr-results', true);
  setText('mtr-hops', hops.length + ' Hops');
  drawRows('mtr-tbody', hops, { cols: MTR_COLS.length, empty: 'No MTR data collected', row: (x) => h('tr', null, ...rowCells(MTR_COLS, x)) });
  $('mtr-console').textContent = d.raw_output || 'No output';
  showToast('MTR Finished', 'Report completed (' + hops.length + ' hops discovered)', 'info');
}

const DNS_TOOL_COLS = [
  { head: 'Name', cls: 'font-mono text-xs', cell: (r) => r.name },
  { head: 'TTL (s)', cls: 'font-mono', cell: (r) => num(r.ttl) + 's' },
  { head: 'Class', cell: (r) => r.class || 'IN' },
  { head: 'Type', cell: (r) => chip(r.type || '', 'text-sky-300') },
  { head: 'Value / Target', cls: 'font-mono text-xs break-all', cell: (r) => r.value },
];

async function executeDNS() {
  const domain = $('dns-tool-domain').value.trim();
  if (!domain) { showToast('Input Required', 'Please enter a hostname or domain', 'warning'); return; }
  const type = $('dns-tool-type').value;
  const d = await oneShot('dns-tool-btn', '/tools/dns', { domain, type, server: $('dns-tool-server').value.trim() }, 'DNS Error', 'Failed to resolve DNS query');
  if (!d) return;
  show('dns-tool-results', true);
  setText('dns-tool-info', 'Resolved in ' + num(d.query_time_ms) + ' ms via ' + (d.server || 'System DNS'));
  drawRows('dns-tool-tbody', asList(d.records), { cols: DNS_TOOL_COLS.length, empty: 'No answer records returned for ' + type + ' query',
    row: (r) => h('tr', null, ...rowCells(DNS_TOOL_COLS, r)) });
  $('dns-tool-console').textContent = d.raw_output || 'No output';
  showToast('DNS Lookup Done', 'Resolved ' + domain + ' in ' + num(d.query_time_ms) + ' ms', 'success');
}

async function executePortProbe() {
  const target = $('port-target').value.trim();
  const port = parseInt($('port-port').value, 10);
  if (!target || !(port > 0)) { showToast('Input Required', 'Please enter a target host and TCP port', 'warning'); return; }
  const timeout = parseInt($('port-timeout').value, 10) || 3;
  const d = await oneShot('port-btn', '/tools/port-probe', { target, port, timeout }, 'Probe Error', 'Failed to probe TCP port');
  if (!d) return;
  show('port-results', true);
  const open = !!d.open;
  const banner = $('port-banner');
  banner.className = 'q-card flex flex-wrap items-center gap-4 ' + (open ? 'border-emerald-700 bg-emerald-950/30' : 'border-rose-700 bg-rose-950/30');
  banner.replaceChildren(
    h('div', { class: 'text-3xl font-bold ' + (open ? 'text-emerald-400' : 'text-rose-400'), text: open ? '✓' : '✕' }),
    h('div', { class: 'flex-1' },
      h('div', { id: 'port-verdict', class: 'font-bold ' + (open ? 'text-emerald-300' : 'text-rose-300'), text: 'PORT ' + port + (open ? ' OPEN / LISTENING' : ' CLOSED / FILTERED') }),
      h('div', { class: 'text-xs text-slate-400', text: open ? 'TCP 3-way handshake established with ' + target + ':' + port + (d.service ? ' (' + d.service + ')' : '')
        : 'Connection failed or timed out to ' + target + ':' + port })),
    h('div', null, h('div', { class: 'text-xs text-slate-400', text: 'Handshake Latency' }),
      h('div', { id: 'port-latency', class: 'font-mono text-lg text-slate-100', text: open ? num(d.latency_ms).toFixed(2) + ' ms' : '--' })));
  $('port-console').textContent = d.raw_output || (open ? 'Successfully connected to ' + target + ':' + port + ' in ' + num(d.latency_ms) + ' ms'
    : 'Connection failed: ' + (d.error || 'timed out or connection refused'));
  showToast('Probe Complete', 'Port ' + port + ' is ' + (open ? 'OPEN' : 'CLOSED'), open ? 'success' : 'warning');
}
