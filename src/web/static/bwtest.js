// Quenzo web interface: the bandwidth-test screen. A test runs on the
// router; the screen follows it through the router's event stream (one
// sample per half second, then the test's final status) and closes that
// stream when the user leaves: the test goes on, and opening the screen
// again follows it again. "Stopped" is shown only once the router says the
// test has ended. Errors come as {"error": text}.
// load-after: tools.js
'use strict';

Object.assign(state, { bwServer: null });

addScreen({ tab: 'bwtest', group: 'Diagnostics', order: 20, label: 'Bandwidth Test', icon: 'gauge',
  polls: ['/tools/bwtest/server'],
  badge: { tag: 'BwTest', id: 'badge-bwtest-port', count: bwServerBadge },
  title: 'Bandwidth Test Benchmark', subtitle: 'High-speed line-rate throughput benchmark, token-bucket rate limiting, loss & jitter telemetry',
  build: buildBwTestScreen, loader: () => loadBwTestView(), leave: () => detachBwTest() });

addPoll({ path: '/tools/bwtest/server', every: BADGE_EVERY, take: (d) => { state.bwServer = d; renderBwServer(); } });

const bwtestState = {
  running: false, stopping: false, follow: null, chartPoints: [], maxChartPoints: 60, peakTx: 0, peakRx: 0, targetDuration: 10,
  lastElapsed: null, startedAt: 0, samples: 0, announce: null,
  // The router closes every event stream after its write time-out (a
  // minute), also while a long test runs: a feed that carried samples at
  // least this long is taken up again at once; a shorter one is a fault
  // and is shown as such.
  refollowAfterMs: 20000,
};

// The sample log keeps the newest rows of a long test.
const BW_LOG_KEPT = 600;

function bwServerBadge() {
  const s = state.bwServer;
  return s && s.enabled && s.running ? s.port : 'Off';
}

// ---------------------------------------------------------------------------
// Markup

const BW_PROTOCOLS = [['udp', 'UDP (Loss & Jitter)', 'UDP Mode (RFC 3550 Jitter + Loss %)'], ['tcp', 'TCP (Stream Throughput)', 'TCP Mode (Sliding Window Throughput)']];
const BW_DIRECTIONS = [['both', 'Both (Full Duplex)'], ['tx', 'Transmit (TX)'], ['rx', 'Receive (RX)']];
const BW_LIMITS = [[0, 'Unlimited (Line Rate / Maximum)'], [10e6, '10 Mbps'], [50e6, '50 Mbps'], [100e6, '100 Mbps'], [250e6, '250 Mbps'], [500e6, '500 Mbps'], [1e9, '1 Gbps']];
const BW_LIMIT_PRESETS = [['Max', 0], ['50M', 50e6], ['100M', 100e6], ['1G', 1e9]];

function bwChoiceButtons(name, choices, chosen) {
  return h('div', { id: 'bwtest-' + name, class: 'flex flex-wrap gap-2' }, ...choices.map(([v, label]) =>
    h('button', { type: 'button', class: 'q-btn q-btn-xs' + (v === chosen ? ' q-active' : ''), text: label, dataset: { act: 'bw-choice', group: name, value: v } })));
}

ACTIONS['bw-choice'] = (d) => setBwChoice(d.group, d.value);
ACTIONS['bw-limit'] = (d) => setBwTestLimit(d.value);
ACTIONS['bw-target'] = (d) => { $('bwtest-target').value = d.value; };

function setBwChoice(group, value) {
  for (const b of document.querySelectorAll('#bwtest-' + group + ' button')) b.classList.toggle('q-active', b.dataset.value === value);
  if (group === 'protocol') {
    const p = BW_PROTOCOLS.find((x) => x[0] === value) || BW_PROTOCOLS[0];
    setText('bwtest-proto-badge', p[2]);
    $('bwtest-packet-size').classList.toggle('opacity-50', value === 'tcp');
  }
}

function bwChosen(group) {
  const b = document.querySelector('#bwtest-' + group + ' button.q-active');
  return b ? b.dataset.value : '';
}

function setBwTestLimit(v) { $('bwtest-limit').value = String(Number(v)); }

// Target presets: loopback and the router's own IPv4 addresses, each named
// by its link (no link name or address is taken for granted).
function renderBwTargetPresets() {
  const box = $('bwtest-target-presets');
  if (!box) return;
  const own = [];
  for (const i of state.interfaces) {
    for (const a of ipv4List(i)) {
      const ip = String(a.address || a).split('/')[0];
      if (/^\d+\.\d+\.\d+\.\d+$/.test(ip) && ip !== '127.0.0.1') own.push([ip, i.name + ': ' + ip]);
    }
  }
  box.replaceChildren(...[['127.0.0.1', '127.0.0.1'], ...own].map(([value, text]) =>
    h('button', { type: 'button', class: 'q-btn q-btn-xs', text, dataset: { act: 'bw-target', value } })));
}

function bwFigure(label, id, lines) {
  return h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: label }),
    h('div', { id, class: 'text-2xl font-bold font-mono text-slate-100', text: '0.00' }), ...lines.map(([lid, text]) => h('div', { id: lid, class: 'text-[11px] text-slate-500', text })));
}

function buildBwTestScreen() {
  const form = h('form', { id: 'bwtest-form', class: 'space-y-3' },
    h('div', { class: 'grid gap-3 grid-cols-3' },
      h('div', { class: 'col-span-2' }, h('label', { class: 'q-label', htmlFor: 'bwtest-target', text: 'Target IP or Hostname *' }),
        h('input', { id: 'bwtest-target', class: 'q-input font-mono', type: 'text', required: true, value: '127.0.0.1' }),
        h('div', { id: 'bwtest-target-presets', class: 'mt-1 flex flex-wrap gap-1' })),
      h('div', null, h('label', { class: 'q-label', htmlFor: 'bwtest-port', text: 'Control Port *' }),
        h('input', { id: 'bwtest-port', class: 'q-input font-mono', type: 'number', min: 1, max: 65535, value: '2000', required: true, title: 'Control Port (default 2000)' }))),
    h('div', null, h('div', { class: 'q-label', text: 'Transport Protocol' }), bwChoiceButtons('protocol', BW_PROTOCOLS, 'udp'),
      h('span', { id: 'bwtest-proto-badge', class: 'mt-1 inline-block text-[11px] text-slate-500', text: BW_PROTOCOLS[0][2] })),
    h('div', null, h('div', { class: 'q-label', text: 'Traffic Direction' }), bwChoiceButtons('direction', BW_DIRECTIONS, 'both')),
    h('div', { class: 'grid gap-3 grid-cols-2' },
      toolField('Packet Payload Size (UDP)', toolSelect('bwtest-packet-size', [[1472, '1500 (Standard MTU)'], [8972, '9000 (Jumbo Frame)'], [512, '512 (Small Payload)'],
        [64, '64 (Min VoIP / Small)']], 1472)),
      toolField('Parallel Streams (TCP/UDP)', toolSelect('bwtest-streams', [[1, '1 Stream'], [2, '2 Streams'], [4, '4 Streams'], [8, '8 Streams']], 1)),
      h('div', null, h('label', { class: 'q-label', htmlFor: 'bwtest-limit', text: 'Bandwidth Target Limit' }), toolSelect('bwtest-limit', BW_LIMITS, 0),
        h('div', { class: 'mt-1 flex gap-1' }, ...BW_LIMIT_PRESETS.map(([l, v]) => h('button', { type: 'button', class: 'q-btn q-btn-xs', text: l, dataset: { act: 'bw-limit', value: v } })))),
      toolField('Duration', toolSelect('bwtest-duration', [[10, '10 Seconds'], [30, '30 Seconds'], [60, '60 Seconds'], [0, 'Continuous (Until Stop)']], 10))),
    h('div', { class: 'flex flex-wrap gap-2' },
      h('button', { id: 'bwtest-start-btn', type: 'submit', class: 'q-btn q-btn-primary', text: 'Run Bandwidth Test' }),
      button('Stop', () => stopBwTest(), { id: 'bwtest-stop-btn', cls: 'q-btn-danger' }),
      button('Follow Again', () => checkActiveBwTest(), { id: 'bwtest-follow-btn', icon: 'refresh' })));
  form.addEventListener('submit', (e) => { e.preventDefault(); startBwTest(); });
  screenSection('bwtest',
    screenHeader('Diagnostics', 'Bandwidth Test', 'Throughput, loss and jitter between this router and a bandwidth-test server (this router\'s own by default).',
      h('span', { class: 'inline-flex items-center gap-1.5 text-xs text-slate-400' }, 'Server:', h('span', { id: 'bwtest-server-dot', class: 'h-2 w-2 rounded-full bg-slate-600' }),
        h('span', { id: 'bwtest-server-text', text: 'Disabled' })),
      button('Server Settings', () => openBwTestServerModal(), { icon: 'gear', id: 'bwtest-server-btn' })),
    h('div', { class: 'grid gap-4 xl:grid-cols-5' },
      h('div', { class: 'q-card space-y-3 xl:col-span-2' },
        h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Test Parameters' }), h('span', { class: 'flex-1' }),
          h('span', { id: 'bwtest-status-badge', class: 'q-pill border-slate-600 text-slate-400', text: 'IDLE' })),
        form),
      h('div', { class: 'xl:col-span-3 space-y-4' },
        h('div', { class: 'grid gap-4 grid-cols-2 md:grid-cols-4' },
          bwFigure('Upload (TX) Mbps', 'bwtest-tx', [['bwtest-tx-peak', 'Peak: 0.00 Mbps'], ['bwtest-tx-pkts', '0 packets']]),
          bwFigure('Download (RX) Mbps', 'bwtest-rx', [['bwtest-rx-peak', 'Peak: 0.00 Mbps'], ['bwtest-rx-pkts', '0 packets']]),
          h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: 'Loss & Jitter' }),
            h('div', null, h('span', { id: 'bwtest-loss', class: 'text-2xl font-bold font-mono text-emerald-400', text: '0.0%' }),
              h('span', { id: 'bwtest-lost', class: 'ml-1 text-[11px] text-slate-500', text: '(0 lost)' })),
            h('div', { id: 'bwtest-jitter', class: 'text-[11px] text-slate-500', text: 'Jitter: 0.00 ms' })),
          h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: 'Elapsed & Volume' }),
            h('div', null, h('span', { id: 'bwtest-elapsed', class: 'text-2xl font-bold font-mono text-slate-100', text: '0.0s' }),
              h('span', { id: 'bwtest-target-duration', class: 'ml-1 text-[11px] text-slate-500', text: '/ 10s' })),
            h('div', { id: 'bwtest-volume', class: 'text-[11px] text-slate-500', text: 'Data: 0.0 MB' }))),
        h('div', { class: 'q-card space-y-2' },
          h('div', { class: 'flex flex-wrap items-center gap-3' }, h('h3', { class: 'q-h3', text: 'Live Real-Time Throughput' }),
            h('span', { class: 'text-xs text-cyan-300', text: '■ TX (Upload)' }), h('span', { class: 'text-xs text-purple-300', text: '■ RX (Download)' }),
            h('span', { class: 'flex-1' }), h('span', { id: 'bwtest-chart-caption', class: 'font-mono text-xs text-slate-400' })),
          h('div', { id: 'bwtest-chart-box', class: 'relative h-56' },
            h('canvas', { id: 'bwtest-chart', class: 'absolute inset-0 h-full w-full' }),
            h('div', { id: 'bwtest-chart-placeholder', class: 'absolute inset-0 flex items-center justify-center text-xs text-slate-500',
              text: 'Start a test to stream live throughput waveform in real time' }))))),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('h3', { class: 'q-h3', text: 'Interval Telemetry Log' }),
        h('span', { id: 'bwtest-log-count', class: 'q-pill border-slate-700 text-slate-300', text: '0 samples' })),
      h('div', { class: 'max-h-72 overflow-auto' }, tableOf('bwtest-log-tbody', BW_LOG_COLS))),
    h('div', { class: 'q-card space-y-2' },
      h('div', { class: 'flex items-center gap-2' }, h('div', { class: 'flex-1' }, h('h3', { class: 'q-h3', text: 'Recent Benchmark History' }),
        h('p', { class: 'text-xs text-slate-400', text: 'Summary of previous bandwidth test runs recorded on this router.' })),
      button('Refresh', () => loadBwTestHistory(), { icon: 'refresh', id: 'bwtest-history-refresh' })),
      tableOf('bwtest-history-tbody', BW_HISTORY_COLS)));
  bwServerDialog();
  window.addEventListener('resize', () => { if (state.activeTab === 'bwtest') resizeBwTestCanvas(); });
  setBwTestRunningUI(false);
  show('bwtest-follow-btn', false);
}

const mbps2 = (v) => num(v).toFixed(2);

const BW_LOG_COLS = [{ head: 'Interval' }, { head: 'TX Rate' }, { head: 'RX Rate' }, { head: 'Loss %' }, { head: 'Jitter' }, { head: 'Total Volume' }];

const BW_HISTORY_COLS = [
  { head: 'Session ID', cls: 'font-mono text-xs', cell: (r) => r.id || '-' },
  { head: 'Target Server', cls: 'font-mono text-xs', cell: (r) => r.target || '-' },
  { head: 'Protocol', cell: (r) => chip(r.protocol === 'tcp' ? 'TCP' : 'UDP') },
  { head: 'Direction', cell: (r) => chip(r.direction === 'both' ? 'Both' : r.direction === 'tx' ? 'TX Only' : 'RX Only') },
  { head: 'Duration', cls: 'font-mono', cell: (r) => ms1((r.summary || {}).duration_sec) + 's' },
  { head: 'Avg / Peak TX', cls: 'font-mono text-xs', cell: (r) => ms1((r.summary || {}).avg_tx_mbps) + ' / ' + ms1((r.summary || {}).peak_tx_mbps) + ' Mbps' },
  { head: 'Avg / Peak RX', cls: 'font-mono text-xs', cell: (r) => ms1((r.summary || {}).avg_rx_mbps) + ' / ' + ms1((r.summary || {}).peak_rx_mbps) + ' Mbps' },
  { head: 'Packet Loss', cell: (r) => {
    const s = r.summary || {};
    return h('span', { class: 'font-mono text-xs' + (num(s.avg_loss_pct) > 1 ? ' font-bold text-rose-400' : '') }, ms1(s.avg_loss_pct) + '% (' + num(s.total_lost_packets) + ')');
  } },
  { head: 'Avg Jitter', cls: 'font-mono text-xs', cell: (r) => mbps2((r.summary || {}).avg_jitter_ms) + ' ms' },
  { head: 'Date / Time', cls: 'text-xs', cell: (r) => (r.timestamp ? new Date(r.timestamp).toLocaleString() : '-') },
];

// ---------------------------------------------------------------------------
// Screen and server

async function loadBwTestView() {
  resizeBwTestCanvas();
  renderBwTargetPresets();
  await Promise.all([fetchBwTestServerStatus(), loadBwTestHistory(), checkActiveBwTest()]);
}

async function fetchBwTestServerStatus() {
  if (await loadInto('/tools/bwtest/server', 'bwServer')) renderBwServer();
}

function renderBwServer() {
  const s = state.bwServer || {};
  const on = !!(s.enabled && s.running);
  const dot = $('bwtest-server-dot');
  if (dot) dot.className = 'h-2 w-2 rounded-full ' + (on ? 'bg-emerald-400 animate-pulse' : 'bg-slate-600');
  setText('bwtest-server-text', on ? 'Port ' + s.port + ' (Active)' : 'Disabled');
  setText('badge-bwtest-port', bwServerBadge());
  const b = $('badge-bwtest-port');
  if (b) b.classList.toggle('text-emerald-300', on);
  setText('bwtest-srv-active', num(s.active_sessions));
  setText('bwtest-srv-served', num(s.total_sessions_served));
  setText('bwtest-srv-bytes', formatBytes(s.total_bytes_processed));
}

function bwServerDialog() {
  formDialog({
    id: 'modal-bwtest-server', title: 'Bandwidth Test Server Settings', okText: 'Save Settings', keep: true,
    intro: () => h('div', { class: 'mb-3 grid grid-cols-3 gap-2 text-xs text-slate-400' },
      h('div', null, 'Active Sessions: ', h('span', { id: 'bwtest-srv-active', class: 'font-mono text-slate-200', text: '0' })),
      h('div', null, 'Total Served: ', h('span', { id: 'bwtest-srv-served', class: 'font-mono text-slate-200', text: '0' })),
      h('div', null, 'Processed Data: ', h('span', { id: 'bwtest-srv-bytes', class: 'font-mono text-slate-200', text: '0 B' }))),
    fields: [
      { key: 'enabled', label: 'Enable Bandwidth Test Server', kind: 'check', def: false, span: 2,
        help: 'Allows remote routers and clients to run bandwidth tests against this appliance' },
      { key: 'port', label: 'Server Listen Port', kind: 'number', min: 1, max: 65535, required: true, def: 2000, dflt: 2000, empty: 2000,
        help: 'Default port is 2000 (binds TCP control channel and UDP data port).' },
    ],
    // What the dialog does not show (listen address, anonymous access,
    // limits) is sent back as the router has it.
    finish: (b) => {
      b.listen_addr = b.listen_addr || '0.0.0.0';
      if (b.allow_anonymous === undefined) b.allow_anonymous = true;
      for (const k of ['running', 'active_sessions', 'total_sessions_served', 'total_bytes_processed', 'error']) delete b[k];
    },
    onSave: submitBwTestServerSettings,
  });
}

async function openBwTestServerModal() {
  await fetchBwTestServerStatus();
  DIALOGS['modal-bwtest-server'].open(state.bwServer || { enabled: false, port: 2000 });
  renderBwServer();
}

async function submitBwTestServerSettings(b) {
  const ok = await saveRecord('POST', '/tools/bwtest/server', b, 'BwTest Server', 'Bandwidth Test server updated (Port ' + b.port + ')',
    'Failed to update server configuration', fetchBwTestServerStatus, 'Server Configuration Error');
  if (ok === null) return false;
  fetchData();
  return true;
}

async function loadBwTestHistory() {
  try {
    const r = await api('GET', '/tools/bwtest/history');
    if (!r.ok) return;
    drawRows('bwtest-history-tbody', asList(r.data), { cols: BW_HISTORY_COLS.length, empty: 'No past benchmark runs recorded yet.',
      key: (x, i) => x.id || i, row: (x) => h('tr', null, ...rowCells(BW_HISTORY_COLS, x)) });
  } catch (e) {
    console.error('bwtest history', e);
  }
}

// ---------------------------------------------------------------------------
// Running a test

function setBwTestBadge(text, cls) {
  const b = $('bwtest-status-badge');
  if (!b) return;
  b.className = 'q-pill ' + cls;
  setText(b, text);
}

function setBwTestRunningUI(running) {
  bwtestState.running = running;
  const start = $('bwtest-start-btn');
  start.disabled = running;
  start.classList.toggle('opacity-50', running);
  $('bwtest-stop-btn').disabled = !running;
  if (running) {
    setBwTestBadge('TESTING...', 'border-sky-700 text-sky-300 animate-pulse');
    show('bwtest-chart-placeholder', false);
  }
}

// Empties the figures, the chart and the log for a new test.
function resetBwTestView(duration) {
  Object.assign(bwtestState, { chartPoints: [], peakTx: 0, peakRx: 0, lastElapsed: null, samples: 0, targetDuration: duration });
  for (const [id, v] of [['bwtest-tx', '0.00'], ['bwtest-rx', '0.00'], ['bwtest-tx-peak', 'Peak: 0.00 Mbps'], ['bwtest-rx-peak', 'Peak: 0.00 Mbps'],
    ['bwtest-tx-pkts', '0 packets'], ['bwtest-rx-pkts', '0 packets'], ['bwtest-loss', '0.0%'], ['bwtest-lost', '(0 lost)'], ['bwtest-jitter', 'Jitter: 0.00 ms'],
    ['bwtest-elapsed', '0.0s'], ['bwtest-volume', 'Data: 0.0 MB'], ['bwtest-chart-caption', ''], ['bwtest-log-count', '0 samples']]) setText(id, v);
  setText('bwtest-target-duration', duration ? '/ ' + duration + 's' : '/ ∞');
  $('bwtest-log-tbody').replaceChildren();
  drawBwTestChart();
}

async function startBwTest() {
  if (bwtestState.running) return;
  const duration = parseInt($('bwtest-duration').value, 10) || 0;
  const body = {
    target: $('bwtest-target').value.trim() || '127.0.0.1', port: parseInt($('bwtest-port').value, 10) || 2000,
    direction: bwChosen('direction') || 'both', protocol: bwChosen('protocol') || 'udp', bandwidth_limit: Number($('bwtest-limit').value) || 0,
    packet_size: parseInt($('bwtest-packet-size').value, 10) || 1472, streams: parseInt($('bwtest-streams').value, 10) || 1, duration,
  };
  resetBwTestView(duration);
  setBwTestRunningUI(true);
  show('bwtest-follow-btn', false);
  try {
    const r = await api('POST', '/tools/bwtest/start', body);
    if (!r.ok) {
      setBwTestRunningUI(false);
      setBwTestBadge('IDLE', 'border-slate-600 text-slate-400');
      showToast('Start Failed', errorText(r.data, 'Failed to start bandwidth test'), 'error');
      return;
    }
    // Said once the first sample shows the test under way: a target the
    // test cannot reach ends it with its error, and that is all it says.
    bwtestState.announce = 'Target: ' + body.target + ':' + body.port + ' (' + body.direction.toUpperCase() + ', ' + body.protocol.toUpperCase() + ')';
    followBwTest(r.data || {});
  } catch (e) {
    setBwTestRunningUI(false);
    setBwTestBadge('IDLE', 'border-slate-600 text-slate-400');
    showToast('Start Failed', e.message, 'error');
  }
}

// Attaches to a test the router runs (after a page load or a return to
// the screen): its current sample at once, then the stream.
async function checkActiveBwTest() {
  try {
    const r = await api('GET', '/tools/bwtest/status');
    if (!r.ok || !r.data || !r.data.running) { show('bwtest-follow-btn', false); return; }
    if (bwtestState.follow) return;
    if (!bwtestState.running) resetBwTestView(num(r.data.duration));
    setBwTestRunningUI(true);
    show('bwtest-follow-btn', false);
    if (r.data.current_sample) handleBwTestSample(r.data.current_sample);
    followBwTest(r.data);
  } catch (e) {
    console.error('bwtest status', e);
  }
}

// Reads the test's stream until its final status. Samples older than the
// test (left over from one nobody watched) and samples already shown are
// skipped.
async function followBwTest(status) {
  if (bwtestState.follow) bwtestState.follow.ctrl.abort();
  const run = { ctrl: new AbortController(), ended: false, opened: Date.now(), events: 0 };
  bwtestState.follow = run;
  bwtestState.startedAt = Date.parse(status.start_time || '') || 0;
  try {
    const res = await fetch(API_BASE + '/tools/bwtest/stream', { signal: run.ctrl.signal });
    if (!res.ok) throw new Error(errorText(parseMaybeJSON(await res.text()), 'The router refused the live feed'));
    await readEventStream(res, (e) => {
      if (bwtestState.follow !== run) return;
      run.events += 1;
      if (e.type === 'status') { run.ended = true; handleBwTestFinish(e); return; }
      const at = Date.parse(e.timestamp || '');
      if (bwtestState.startedAt && at && at < bwtestState.startedAt) return;
      handleBwTestSample(e);
    });
    if (bwtestState.follow === run && !run.ended) {
      if (run.events && Date.now() - run.opened >= bwtestState.refollowAfterMs) {
        bwtestState.follow = null;
        refollowBwTest();
        return;
      }
      bwStreamLost('The live feed closed before the test finished');
    }
  } catch (e) {
    if (e.name !== 'AbortError' && bwtestState.follow === run) bwStreamLost(e.message);
  } finally {
    if (bwtestState.follow === run) bwtestState.follow = null;
  }
}

// Takes up the feed of a test that still runs, or finishes one that ended
// meanwhile.
async function refollowBwTest() {
  try {
    const r = await api('GET', '/tools/bwtest/status');
    if (r.ok && r.data && !r.data.running) { handleBwTestFinish(r.data); return; }
    if (r.ok && r.data && !bwtestState.follow) { followBwTest(r.data); return; }
  } catch (e) { /* told below */ }
  if (!bwtestState.follow) bwStreamLost('The live feed closed and could not be taken up again');
}

// The feed ended without the test's end: say so, and tell whether the
// router still runs the test.
async function bwStreamLost(why) {
  bwtestState.follow = null;
  let running = true;
  try {
    const r = await api('GET', '/tools/bwtest/status');
    if (r.ok && r.data && !r.data.running) { handleBwTestFinish(r.data); return; }
    running = !!(r.ok && r.data && r.data.running);
  } catch (e) { /* unknown: keep the stop button */ }
  showToast('Live Feed Lost', why + (running ? '; the test still runs on the router' : ''), 'error');
  setBwTestBadge('FEED LOST', 'border-amber-700 text-amber-300');
  show('bwtest-follow-btn', true);
}

function detachBwTest() {
  const run = bwtestState.follow;
  bwtestState.follow = null;
  if (run) run.ctrl.abort();
}

async function stopBwTest() {
  if (!bwtestState.running || bwtestState.stopping) return;
  bwtestState.stopping = true;
  try {
    const r = await api('POST', '/tools/bwtest/stop');
    if (!r.ok) { showToast('Stop Refused', errorText(r.data, 'The router did not stop the test'), 'error'); bwtestState.stopping = false; return; }
    setBwTestBadge('STOPPING...', 'border-amber-700 text-amber-300');
    // The stream's final status confirms the end; without a stream, ask.
    if (!bwtestState.follow) await waitBwTestEnd();
  } catch (e) {
    console.error('bwtest stop', e);
    showToast('Stop Failed', e.message, 'error');
    bwtestState.stopping = false;
  }
}

async function waitBwTestEnd() {
  for (let i = 0; i < 20; i += 1) {
    const r = await api('GET', '/tools/bwtest/status');
    if (r.ok && r.data && !r.data.running) { handleBwTestFinish(r.data); return; }
    await new Promise((res) => setTimeout(res, 500));
  }
  bwtestState.stopping = false;
  showToast('Stop Unconfirmed', 'The router still reports the test as running', 'error');
}

function handleBwTestSample(s) {
  const elapsed = num(s.elapsed_sec);
  if (bwtestState.lastElapsed !== null && elapsed <= bwtestState.lastElapsed) return;
  bwtestState.lastElapsed = elapsed;
  if (bwtestState.announce) {
    showToast('Benchmark Started', bwtestState.announce, 'info');
    bwtestState.announce = null;
  }
  bwtestState.samples += 1;
  const tx = num(s.tx_mbps);
  const rx = num(s.rx_mbps);
  bwtestState.peakTx = Math.max(bwtestState.peakTx, tx);
  bwtestState.peakRx = Math.max(bwtestState.peakRx, rx);
  const loss = num(s.loss_pct);
  const volume = formatBytes(num(s.tx_bytes) + num(s.rx_bytes));
  setText('bwtest-tx', mbps2(tx));
  setText('bwtest-tx-peak', 'Peak: ' + mbps2(bwtestState.peakTx) + ' Mbps');
  setText('bwtest-tx-pkts', num(s.tx_packets) + ' packets');
  setText('bwtest-rx', mbps2(rx));
  setText('bwtest-rx-peak', 'Peak: ' + mbps2(bwtestState.peakRx) + ' Mbps');
  setText('bwtest-rx-pkts', num(s.rx_packets) + ' packets');
  setText('bwtest-loss', loss.toFixed(1) + '%');
  $('bwtest-loss').className = 'text-2xl font-bold font-mono ' + (loss > 1 ? 'text-rose-400' : 'text-emerald-400');
  setText('bwtest-lost', '(' + num(s.lost_packets) + ' lost)');
  setText('bwtest-jitter', 'Jitter: ' + mbps2(s.jitter_ms) + ' ms');
  setText('bwtest-elapsed', elapsed.toFixed(1) + 's');
  setText('bwtest-volume', 'Data: ' + volume);
  setText('bwtest-chart-caption', 'TX: ' + tx.toFixed(1) + ' Mbps • RX: ' + rx.toFixed(1) + ' Mbps');
  bwtestState.chartPoints.push([elapsed, tx, rx]);
  if (bwtestState.chartPoints.length > bwtestState.maxChartPoints) bwtestState.chartPoints.shift();
  drawBwTestChart();
  const log = $('bwtest-log-tbody');
  log.insertBefore(h('tr', null, h('td', { class: 'font-mono', text: elapsed.toFixed(1) + 's' }), h('td', { class: 'font-mono', text: mbps2(tx) + ' Mbps' }),
    h('td', { class: 'font-mono', text: mbps2(rx) + ' Mbps' }), h('td', { class: 'font-mono' + (loss > 1 ? ' font-bold text-rose-400' : ''), text: loss.toFixed(1) }),
    h('td', { class: 'font-mono', text: mbps2(s.jitter_ms) + ' ms' }), h('td', { class: 'font-mono', text: volume })), log.firstChild);
  while (log.rows.length > BW_LOG_KEPT) log.lastChild.remove();
  setText('bwtest-log-count', bwtestState.samples + ' samples');
}

function handleBwTestFinish(st) {
  bwtestState.announce = null;
  const stopped = bwtestState.stopping;
  bwtestState.stopping = false;
  setBwTestRunningUI(false);
  show('bwtest-follow-btn', false);
  const s = st.summary;
  if (st.error) {
    setBwTestBadge('ERROR', 'border-rose-700 text-rose-300');
    showToast('Benchmark Error', st.error, 'error');
  } else if (stopped) {
    setBwTestBadge('STOPPED', 'border-amber-700 text-amber-300');
    showToast('Test Stopped', 'Bandwidth test terminated by user', 'info');
  } else if (s) {
    setBwTestBadge('COMPLETED', 'border-emerald-700 text-emerald-300');
    showToast('Benchmark Complete', 'Average TX: ' + ms1(s.avg_tx_mbps) + ' Mbps | RX: ' + ms1(s.avg_rx_mbps) + ' Mbps (Loss: ' + ms1(s.avg_loss_pct) + '%)', 'success');
  } else {
    setBwTestBadge('IDLE', 'border-slate-600 text-slate-400');
  }
  loadBwTestHistory();
  fetchBwTestServerStatus();
}

// ---------------------------------------------------------------------------
// Chart

function resizeBwTestCanvas() {
  const c = $('bwtest-chart');
  const box = $('bwtest-chart-box');
  if (!c || !box || !box.clientWidth) return;
  const ratio = window.devicePixelRatio || 1;
  c.width = Math.round(box.clientWidth * ratio);
  c.height = Math.round(box.clientHeight * ratio);
  c.getContext('2d').setTransform(ratio, 0, 0, ratio, 0, 0);
  drawBwTestChart();
}

function drawBwTestChart() {
  const c = $('bwtest-chart');
  if (!c) return;
  const ctx = c.getContext('2d');
  const ratio = window.devicePixelRatio || 1;
  const w = c.width / ratio;
  const ht = c.height / ratio;
  ctx.clearRect(0, 0, w, ht);
  const pts = bwtestState.chartPoints;
  if (!pts.length) return;
  const top = Math.max(10, ...pts.map((p) => Math.max(p[1], p[2])));
  const scale = Math.ceil(top * 1.25);
  const area = { l: 55, r: w - 16, t: 12, b: ht - 24 };
  ctx.font = '10px monospace';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i += 1) {
    const y = area.b - ((area.b - area.t) * i) / 4;
    ctx.strokeStyle = 'rgba(148,163,184,.15)';
    ctx.beginPath(); ctx.moveTo(area.l, y); ctx.lineTo(area.r, y); ctx.stroke();
    ctx.fillStyle = '#64748b';
    ctx.fillText(Math.round((scale * i) / 4) + 'M', area.l - 6, y);
  }
  drawSeries(ctx, pts, 1, scale, area, '34,211,238');
  drawSeries(ctx, pts, 2, scale, area, '192,132,252');
}

function drawSeries(ctx, pts, k, scale, area, rgb) {
  if (pts.length < 2) return;
  const x = (i) => area.l + ((area.r - area.l) * i) / (pts.length - 1);
  const y = (v) => area.b - ((area.b - area.t) * v) / scale;
  const grad = ctx.createLinearGradient(0, area.t, 0, area.b);
  grad.addColorStop(0, 'rgba(' + rgb + ',.25)');
  grad.addColorStop(1, 'rgba(' + rgb + ',0)');
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo(x(i), y(p[k])) : ctx.moveTo(x(i), y(p[k]))));
  ctx.lineTo(x(pts.length - 1), area.b);
  ctx.lineTo(x(0), area.b);
  ctx.closePath();
  ctx.fillStyle = grad;
  ctx.fill();
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo(x(i), y(p[k])) : ctx.moveTo(x(i), y(p[k]))));
  ctx.strokeStyle = 'rgb(' + rgb + ')';
  ctx.lineWidth = 2.5;
  ctx.stroke();
  const last = pts[pts.length - 1];
  ctx.beginPath();
  ctx.arc(x(pts.length - 1), y(last[k]), 4, 0, Math.PI * 2);
  ctx.fillStyle = 'rgb(' + rgb + ')';
  ctx.fill();
}
