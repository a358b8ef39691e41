// The browser tier's lab: the real daemon in a lab sandbox (tests/lab/sandbox),
// headless Chromium started inside the same sandbox so that it reaches the
// daemon on the sandbox's loopback, and helpers that read host state with the
// real programs. Everything that changes host state runs inside a sandbox.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const SANDBOX = path.join(ROOT, 'tests', 'lab', 'sandbox');
const RUN_PREFIX = /^[a-z0-9]{1,4}$/.test(process.env.QUENZO_LAB_PREFIX || '') ? process.env.QUENZO_LAB_PREFIX : '';
const CHROMIUM = process.env.QUENZO_CHROMIUM || '/usr/bin/chromium';
const ADMIN_PASSWORD = 'admin-secret-pw';
const PORT = 8080;
const BASE = `http://127.0.0.1:${PORT}`;

function daemonBinary() {
  if (process.env.QUENZO_DAEMON_BINARY) return process.env.QUENZO_DAEMON_BINARY;
  return path.join(ROOT, 'build', 'src', 'daemon', 'norvane-router');
}

// Why the lab cannot run here, or null.
function unavailable() {
  if (process.getuid && process.getuid() !== 0) return 'the browser tier needs root (lab sandboxes)';
  if (!fs.existsSync(CHROMIUM)) return `no browser at ${CHROMIUM}`;
  if (!fs.existsSync(daemonBinary())) return `no daemon binary at ${daemonBinary()} (build first)`;
  return null;
}

// Skips the test unless the lab is usable; under CI a missing lab fails.
function requireLab(t) {
  const why = unavailable();
  if (!why) return true;
  if (process.env.CI === 'true' || process.env.QUENZO_LAB_REQUIRED === '1') throw new Error(why);
  t.skip(why);
  return false;
}

let counter = 0;
const live = new Set();
const children = new Set();

// Ends a program started with background() (its whole process group).
function stopChild(child) {
  children.delete(child);
  try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* gone */ }
}

// The living processes below pid named comm (the lab has no PID namespace:
// a sandbox's processes are found from the one that started them).
function descendants(pid, comm) {
  const procs = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const text = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = text.lastIndexOf(')');
      const [st, ppid] = text.slice(close + 2).split(' ');
      procs.push({ pid: Number(d), ppid: Number(ppid), comm: text.slice(text.indexOf('(') + 1, close), zombie: st === 'Z' });
    } catch (e) { /* gone meanwhile */ }
  }
  const below = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) if (below.has(p.ppid) && !below.has(p.pid)) { below.add(p.pid); grew = true; }
  }
  return procs.filter((p) => p.pid !== pid && below.has(p.pid) && !p.zombie && (!comm || p.comm === comm)).map((p) => p.pid);
}

function run(argv, opts = {}) {
  return execFileSync(argv[0], argv.slice(1), { encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'], timeout: 60000, ...opts });
}

// Runs a command, returning {code, out} instead of throwing.
function tryRun(argv, opts = {}) {
  try {
    return { code: 0, out: run(argv, opts) };
  } catch (e) {
    return { code: typeof e.status === 'number' ? e.status : -1, out: String(e.stdout || '') + String(e.stderr || '') };
  }
}

async function waitFor(what, fn, timeoutMs = 20000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

class Sandbox {
  constructor(hint) {
    // A benchmark's run names its sandboxes with its prefix (QUENZO_LAB_PREFIX).
    const lead = RUN_PREFIX ? `${RUN_PREFIX}-` : `w${hint.slice(0, 3)}`;
    this.name = `${lead}${process.pid.toString(36)}${counter++}`.replace(/[^a-z0-9-]/g, '').slice(0, 12);
    const env = { ...process.env, QUENZO_LAB_OWNER_PID: String(process.pid), QUENZO_LAB_TAG: `browser ${hint}` };
    let r = tryRun([SANDBOX, 'create', this.name], { env });
    if (r.code !== 0 && r.out.includes('exists')) {
      tryRun([SANDBOX, 'destroy', this.name]);
      r = tryRun([SANDBOX, 'create', this.name], { env });
    }
    if (r.code !== 0) throw new Error(`sandbox create ${this.name}: ${r.out}`);
    live.add(this);
  }

  exec(argv, opts) { return run([SANDBOX, 'exec', this.name, '--', ...argv], opts); }
  tryExec(argv, opts) { return tryRun([SANDBOX, 'exec', this.name, '--', ...argv], opts); }

  link(ifname, peer, peerIf, cidr, peerCidr) {
    run([SANDBOX, 'link', this.name, ifname, peer.name, peerIf, cidr, peerCidr]);
  }

  readFile(p) { const r = this.tryExec(['cat', p]); return r.code === 0 ? r.out : null; }

  // A long-running program inside, with its output in a log file; stopped
  // with the sandbox or by stop(child).
  background(argv, logPath) {
    const out = logPath ? fs.openSync(logPath, 'a') : 'ignore';
    const child = spawn(SANDBOX, ['exec', this.name, '--', ...argv], { stdio: ['ignore', out, out], detached: true });
    if (logPath) fs.closeSync(out);
    children.add(child);
    child.on('exit', () => children.delete(child));
    return child;
  }
  writeFile(p, content) { this.exec(['sh', '-c', 'mkdir -p "$(dirname "$1")" && cat > "$1"', 'sh', p], { input: content }); }

  // The calls made to the systemctl, hostnamectl and timedatectl stand-ins.
  standInCalls() { return (this.readFile('/run/systemctl-shim/calls.log') || '').split('\n').filter(Boolean); }
  setFault(unit, verb, message) { this.writeFile(`/run/systemctl-shim/fail-${unit}-${verb}`, message || ''); }
  clearFault(unit, verb) { this.tryExec(['rm', '-f', `/run/systemctl-shim/fail-${unit}-${verb}`]); }

  listening(port) {
    const r = this.tryExec(['ss', '-Hltn']);
    return r.code === 0 && r.out.split('\n').some((l) => (l.trim().split(/\s+/)[3] || '').endsWith(`:${port}`));
  }

  destroy() {
    if (!live.has(this)) return;
    live.delete(this);
    if (process.env.QUENZO_LAB_KEEP) {
      console.error(`[lab] kept sandbox ${this.name} (QUENZO_LAB_KEEP)`);
      return;
    }
    tryRun([SANDBOX, 'destroy', this.name]);
  }
}

class Daemon {
  // cpus: "N" or "N-M", the CPUs the daemon runs on from its start (a
  // benchmark's measured side); any when not given.
  constructor(box, { args = [], env = {}, cpus } = {}) {
    this.box = box;
    this.args = args;
    this.env = env;
    this.cpus = cpus;
    // A benchmark's run keeps its daemons' output in its own folder.
    this.logPath = path.join(process.env.QUENZO_LAB_LOG_DIR || os.tmpdir(), `quenzo-web-daemon-${box.name}-${Date.now()}.log`);
    this.proc = null;
  }

  async start() {
    const out = fs.openSync(this.logPath, 'a');
    // taskset execs the sandbox script, which execs the daemon: the pid
    // stays the daemon's.
    const argv = [SANDBOX, 'run-daemon', this.box.name, '--', daemonBinary(), '-addr', `127.0.0.1:${PORT}`,
      '-cli-addr', '127.0.0.1:8282', ...this.args];
    this.proc = spawn(this.cpus ? 'taskset' : argv[0], this.cpus ? ['-c', this.cpus, ...argv] : argv.slice(1), {
      env: { PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LANG: 'C.UTF-8',
        NORVANE_ADMIN_PASSWORD: ADMIN_PASSWORD, ...this.env },
      stdio: ['ignore', out, out], detached: true,
    });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve(code === null ? 128 : code)));
    await waitFor('the daemon to listen', async () => {
      if (this.proc.exitCode !== null) throw new Error(`daemon exited: ${this.output()}`);
      return this.box.listening(PORT);
    }, 30000);
  }

  output() { try { return fs.readFileSync(this.logPath, 'utf8'); } catch (e) { return ''; } }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    try { process.kill(this.proc.pid, 'SIGTERM'); } catch (e) { /* gone */ }
    const t = setTimeout(() => { try { process.kill(-this.proc.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 8000);
    await this.exited;
    clearTimeout(t);
  }
}

// The JSON API, called from inside the sandbox with curl.
class Api {
  constructor(box) { this.box = box; }

  call(method, p, body, token) {
    const argv = ['curl', '-sS', '-X', method, '-o', '-', '-w', '\n%{http_code}', '--max-time', '30'];
    if (token) argv.push('-H', `Authorization: Bearer ${token}`);
    if (body !== undefined) argv.push('-H', 'Content-Type: application/json', '--data-binary', '@-');
    argv.push(BASE + p);
    const out = this.box.exec(argv, body !== undefined ? { input: JSON.stringify(body) } : {});
    const cut = out.lastIndexOf('\n');
    const text = out.slice(0, cut);
    let data = text;
    try { data = JSON.parse(text); } catch (e) { /* plain text */ }
    return { status: Number(out.slice(cut + 1)), data, text };
  }

  login(username, password) {
    const r = this.call('POST', '/api/auth/login', { username, password });
    if (r.status !== 200) throw new Error(`login ${username}: ${r.status} ${r.text}`);
    return r.data.token;
  }
}

// Chromium inside the sandbox. Playwright starts the wrapper, which enters
// the sandbox and runs the browser there; the profile folder lies under the
// build folder, visible inside, fresh for every launch.
async function launchBrowser(box) {
  const tmp = path.join(ROOT, 'build', 'browser-tmp');
  fs.mkdirSync(tmp, { recursive: true });
  const wrapper = path.join(tmp, `chromium-${box.name}`);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(SANDBOX)} exec ${box.name} -- ${JSON.stringify(CHROMIUM)} "$@"\n`, { mode: 0o755 });
  const oldTmp = process.env.TMPDIR;
  process.env.TMPDIR = tmp;
  try {
    return await chromium.launch({
      executablePath: wrapper,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
  } finally {
    if (oldTmp === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = oldTmp;
  }
}

// One router: sandbox, daemon, API, browser, and a peer on eth1.
class Router {
  static async start(hint, opts = {}) {
    const r = new Router();
    r.box = new Sandbox(hint);
    if (opts.peer) {
      r.peer = new Sandbox(hint + 'p');
      r.box.link('eth1', r.peer, 'eth0', '192.0.2.1/24', '192.0.2.2/24');
    }
    if (opts.before) opts.before(r.box);
    r.daemon = new Daemon(r.box, { args: opts.args, env: opts.env, cpus: opts.cpus });
    await r.daemon.start();
    r.api = new Api(r.box);
    r.adminToken = r.api.login('admin', ADMIN_PASSWORD);
    r.browser = await launchBrowser(r.box);
    return r;
  }

  // A fresh page (own context: own localStorage) signed in as the user, or
  // at the login overlay when no user is given. Dialogs and console errors
  // are recorded; page.xss counts calls of the binding the probes call.
  async page({ user, password, hash } = {}) {
    const context = await this.browser.newContext({ viewport: { width: 1440, height: 1000 } });
    const page = await context.newPage();
    page.dialogs = [];
    page.autoAccept = true;
    page.on('dialog', async (d) => {
      page.dialogs.push({ type: d.type(), message: d.message() });
      if (page.autoAccept) await d.accept(); else await d.dismiss();
    });
    page.xss = [];
    await page.exposeBinding('__xss', (src, v) => { page.xss.push(String(v)); });
    page.requests = [];
    page.on('request', (req) => page.requests.push({ url: req.url(), method: req.method(), time: Date.now(), body: req.postData() }));
    page.consoleErrors = [];
    page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
    // Uncaught exceptions of the page's own code.
    page.pageErrors = [];
    page.on('pageerror', (e) => page.pageErrors.push(e.message));
    if (user) {
      const token = this.api.login(user, password);
      await page.addInitScript(([t]) => { if (!sessionStorage.getItem('seeded')) { localStorage.setItem('quenzo_token', t); sessionStorage.setItem('seeded', '1'); } }, [token]);
      page.token = token;
      // What a login sets besides the stored token: the session cookie that
      // authenticates the event stream.
      await context.addCookies([{ name: 'quenzo_session', value: token, url: BASE }]);
    }
    await page.goto(BASE + '/' + (hash ? '#' + hash : ''));
    if (user) await page.waitForFunction(() => typeof state !== 'undefined' && state.currentUser && state.interfaces.length > 0, null, { timeout: 20000 });
    return page;
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.daemon) await this.daemon.stop();
    if (this.peer) this.peer.destroy();
    if (this.box) this.box.destroy();
  }
}

// Toast texts currently shown.
async function toasts(page) {
  return page.$$eval('#toast-container .q-toast', (els) => els.map((e) => e.querySelector('.q-toast-title').textContent + ' | ' + e.querySelector('.q-toast-msg').textContent));
}

// The toasts seen last are part of a time-out's message, so a wrong text
// shows what the page said instead.
async function waitToast(page, pred, what) {
  // Every toast seen while waiting: one lasts 4 s, so the last look alone
  // may show none of those that came.
  const seen = new Set();
  try {
    return await waitFor(what || 'a toast', async () => {
      const now = await toasts(page);
      for (const x of now) seen.add(x);
      return now.find(pred);
    }, 20000);
  } catch (e) {
    e.message += `; toasts shown: ${JSON.stringify(Array.from(seen))}`;
    throw e;
  }
}

async function clearToasts(page) {
  await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
}

// Clicks the visible control of a delegated action whose data, merged with
// its row's as the page's click listener merges them, holds every given
// pair: rows carry the record's data, shared buttons only their action.
async function act(page, name, data) {
  const want = Object.fromEntries(Object.entries(data || {}).map(([k, v]) => [k, String(v)]));
  const pick = () => page.evaluate(([n, w]) => {
    for (const el of document.querySelectorAll('[data-pick]')) delete el.dataset.pick;
    const camel = (k) => k.replace(/-([a-z])/g, (m, c) => c.toUpperCase());
    for (const el of document.querySelectorAll(`[data-act="${n}"]`)) {
      const row = el.tagName === 'TR' ? null : el.closest('tr');
      const d = row ? { ...row.dataset, ...el.dataset } : { ...el.dataset };
      if (!Object.entries(w).every(([k, v]) => d[camel(k)] === v)) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest('.hidden')) continue;
      el.dataset.pick = '1';
      return true;
    }
    return false;
  }, [name, want]);
  // A poll may rebuild the row between the pick and the click: pick again.
  await waitFor(`a visible ${name} ${JSON.stringify(want)}`, async () => {
    if (!(await pick())) return false;
    await page.locator('[data-pick="1"]').first().click({ timeout: 3000 });
    return true;
  }, 30000);
}

// Fills a dialog's fields by key (its tab shown first): selects, check
// boxes, text, and line lists from an array.
async function fillDialog(page, dlg, values) {
  for (const [key, v] of Object.entries(values)) {
    const sel = `#${dlg}-${key}`;
    const pane = await page.$eval(sel, (el) => { const p = el.closest('[id*="-pane-"]'); return p && p.classList.contains('hidden') ? p.id : null; });
    if (pane) await page.click('#' + pane.replace('-pane-', '-tab-'));
    const kind = await page.$eval(sel, (el) => (el.tagName === 'SELECT' ? 'select' : el.tagName === 'DIV' ? 'lines' : el.type));
    if (kind === 'select') await page.selectOption(sel, String(v));
    else if (kind === 'checkbox') await page.setChecked(sel, !!v);
    else if (kind === 'lines') {
      await page.$eval(sel, (el, n) => { while (el.children.length > Math.max(1, n)) el.lastChild.remove(); }, v.length);
      for (let i = 0; i < v.length; i += 1) {
        if ((await page.locator(`${sel} input`).count()) <= i) await page.click(`${sel} + button`);
        await page.locator(`${sel} input`).nth(i).fill(String(v[i]));
      }
    } else await page.fill(sel, String(v));
  }
}

// Saves a screenshot of page as build/browser-artefacts/NAME.png, the
// pictures a screen's case leaves of what it showed.
async function shot(page, name) {
  const dir = path.join(ROOT, 'build', 'browser-artefacts');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png') });
}

// Runs each [name, fn] of cases as a subtest of t, in order; a failing case
// leaves a screenshot of page (build/browser-tmp/fail-NAME.png) beside its
// error.
async function runCases(t, page, cases) {
  for (const [name, fn] of cases) {
    await t.test(name, async () => {
      try { await fn(); } catch (e) {
        await page.screenshot({ path: `${ROOT}/build/browser-tmp/fail-${name.replace(/\W+/g, '-').slice(0, 60)}.png` }).catch(() => {});
        throw e;
      }
    });
  }
}

// The daemon's answer to a change the read account asks for.
const READ_ONLY_REFUSAL = 'Read-only account cannot perform configuration modifications';

// Waits for the read account's refusal as a toast, then clears the toasts:
// under the given title, or under any when none is given.
async function waitRefusal(page, title) {
  const want = (s) => (title === undefined ? s.endsWith(READ_ONLY_REFUSAL) : s === `${title} | ${READ_ONLY_REFUSAL}`);
  await waitToast(page, want, title || 'the refusal');
  await clearToasts(page);
}

// The read account ("reader", role read), made by the administrator, and a
// page signed in as it (opts: the page's hash).
async function readerPage(r, opts = {}) {
  r.api.call('POST', '/api/users', { username: 'reader', password: 'reader-pass', role: 'read', comment: '' }, r.adminToken);
  return r.page({ user: 'reader', password: 'reader-pass', ...opts });
}

process.on('exit', () => {
  for (const c of Array.from(children)) stopChild(c);
  for (const b of Array.from(live)) b.destroy();
});
// Leftovers of a killed earlier run with this run's prefix; without one,
// other runs' sandboxes are not this process's to judge (scripts/test sweeps
// before the suite).
if (RUN_PREFIX) tryRun([SANDBOX, 'gc', '--dead-owners', '--prefix', `${RUN_PREFIX}-`]);

module.exports = { act, fillDialog, shot, runCases, readerPage, waitRefusal, READ_ONLY_REFUSAL, Router, Sandbox, Daemon, Api, stopChild, descendants, waitFor, toasts, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, BASE, ROOT, tryRun };
