// The application shell against the real daemon: static answers, login and
// session, the full-state poll, the traffic stream and its fallback.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Router, waitFor, waitToast, clearToasts, requireLab, ADMIN_PASSWORD, BASE } = require('./lab.js');

function pathOf(url) { return new URL(url).pathname; }

test('shell', { timeout: 300000 }, async (t) => {
  if (!requireLab(t)) return;
  const r = await Router.start('shell', { peer: true });
  t.after(() => r.close());
  const api = r.api;

  await t.test('static answers through the daemon', () => {
    const head = (args) => r.box.exec(['curl', '-sS', '-D', '-', '-o', '/dev/null', ...args]);
    const auth = ['-H', `Authorization: Bearer ${r.adminToken}`];
    // The web files carry the three no-cache headers, a missing one too;
    // under /api/ every answer is the API's, a path no route takes as
    // much as a routed one: JSON, with the API's headers and not the web
    // files'.
    const cases = [
      { name: 'page', args: [BASE + '/'], status: 200, type: 'text/html; charset=utf-8', web: true },
      { name: 'script with query', args: [BASE + '/app.js?v=20.0'], status: 200, type: 'text/javascript; charset=utf-8', web: true },
      { name: 'head', args: ['-I', BASE + '/style.css'], status: 200, type: 'text/css; charset=utf-8', web: true },
      { name: 'gzip', args: ['-H', 'Accept-Encoding: gzip', BASE + '/tailwind.js'], status: 200, encoding: 'gzip', web: true },
      { name: 'missing file', args: [BASE + '/nope.js'], status: 404, type: 'text/plain; charset=utf-8', web: true },
      { name: 'api route', args: [...auth, BASE + '/api/system/settings'], status: 200, type: 'application/json', web: false },
      { name: 'api path no route takes', args: ['-X', 'POST', '-d', '', ...auth, BASE + '/api/no-such-area/x'], status: 404, type: 'application/json', web: false },
      { name: 'api path no route takes, GET', args: [...auth, BASE + '/api/no-such-area'], status: 404, type: 'application/json', web: false },
    ];
    for (const c of cases) {
      const out = head(c.args).toLowerCase();
      const status = Number(/^http\/[\d.]+ (\d+)/m.exec(out)[1]);
      assert.equal(status, c.status, c.name);
      const cache = [/^cache-control: no-cache, no-store, must-revalidate\r?$/m, /^pragma: no-cache\r?$/m, /^expires: 0\r?$/m];
      for (const h of cache) {
        if (c.web) assert.match(out, h, c.name);
        else assert.doesNotMatch(out, h, c.name);
      }
      if (!c.web) assert.match(out, /^access-control-allow-origin: \*\r?$/m, c.name);
      if (c.type) assert.match(out, new RegExp(`^content-type: ${c.type.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}\\r?$`, 'm'), c.name);
      if (c.encoding) assert.match(out, /^content-encoding: gzip\r?$/m, c.name);
    }
    // The packed copy unpacks to the file served plain.
    const plain = r.box.exec(['sh', '-c', `curl -sS ${BASE}/app.js | sha256sum`]);
    const packed = r.box.exec(['sh', '-c', `curl -sS -H 'Accept-Encoding: gzip' ${BASE}/app.js | gzip -dc | sha256sum`]);
    assert.equal(packed, plain);
  });

  await t.test('login, stored token, unknown token, sign out', async () => {
    const page = await r.page();
    await page.waitForSelector('#login-screen:not(.hidden)');
    assert.equal(await page.isVisible('#login-error'), false);

    // An empty password never leaves the page.
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', '');
    await page.click('#login-submit-btn');
    assert.equal(await page.textContent('#login-error-text'), 'Username and password are required.');
    assert.equal(page.requests.filter((q) => q.url.includes('/api/auth/login')).length, 0);

    // A wrong password shows the daemon's message.
    await page.fill('#login-password', 'wrong-password');
    await page.click('#login-submit-btn');
    await page.waitForFunction(() => document.getElementById('login-error-text').textContent === 'Invalid username or password');

    // Blanks around the name are trimmed; the login lands on the fragment's tab.
    await page.evaluate(() => history.replaceState(null, '', '#vlans'));
    await page.fill('#login-username', '  admin  ');
    await page.fill('#login-password', ADMIN_PASSWORD);
    await page.click('#login-submit-btn');
    await page.waitForSelector('#login-screen.hidden', { state: 'attached' });
    await waitToast(page, (s) => s === 'Authenticated | Signed in as admin');
    assert.equal(await page.evaluate(() => state.activeTab), 'interfaces');
    assert.equal(await page.isVisible('#section-interfaces'), true);

    // A stored token signs in on reload.
    await page.reload();
    await page.waitForFunction(() => typeof state !== 'undefined' && state.currentUser && state.currentUser.username === 'admin');
    assert.equal(await page.isVisible('#login-screen'), false);

    // Sign out: the daemon confirms, the token is gone and refused.
    const token = await page.evaluate(() => localStorage.getItem('quenzo_token'));
    await page.click('#user-menu-button');
    await page.click('#dropdown-item-logout');
    await waitToast(page, (s) => s === 'Signed Out | You have been signed out successfully');
    assert.equal(await page.evaluate(() => localStorage.getItem('quenzo_token')), null);
    assert.equal(api.call('GET', '/api/auth/me', undefined, token).status, 401);
    assert.equal(await page.evaluate(() => window._telemetryInterval === null && trafficEventSource === null), true);

    // A token the daemon does not know: the overlay without a message.
    await page.evaluate(() => localStorage.setItem('quenzo_token', 'f'.repeat(64)));
    await page.reload();
    await page.waitForSelector('#login-screen:not(.hidden)');
    assert.equal(await page.isVisible('#login-error'), false);
    await page.context().close();
  });

  await t.test('sign out the daemon does not confirm is not reported as done', async () => {
    const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
    await page.route('**/api/auth/logout', (route) => route.abort());
    await page.click('#user-menu-button');
    await page.click('#dropdown-item-logout');
    await waitToast(page, (s) => s.startsWith('Sign Out Incomplete |') && s.includes('may stay valid until it expires'));
    assert.equal(await page.evaluate(() => localStorage.getItem('quenzo_token')), null);
    await page.context().close();
  });

  await t.test('an account disabled while signed in ends the session once', async () => {
    assert.equal(api.call('POST', '/api/users', { username: 'op1', password: 'op1-pass', role: 'full', comment: '' }, r.adminToken).status, 201);
    const page = await r.page({ user: 'op1', password: 'op1-pass' });
    assert.equal(api.call('PUT', '/api/users/op1', { role: 'full', comment: '', disabled: true }, r.adminToken).status, 200);
    await page.waitForFunction(() => document.getElementById('login-error-text').textContent === 'Session expired. Please sign in again.' &&
      !document.getElementById('login-screen').classList.contains('hidden'), null, { timeout: 20000 });
    // Nothing keeps asking: no poll timer, no stream, no fallback, no token.
    assert.deepEqual(await page.evaluate(() => [window._telemetryInterval, trafficEventSource, trafficPollFallback, state.isPolling,
      localStorage.getItem('quenzo_token')]), [null, null, null, false, null]);
    const before = page.requests.filter((q) => q.url.includes('/api/')).length;
    // A later 401 changes nothing (no second expiry, the message stays).
    await page.evaluate(() => fetch('/api/interfaces'));
    assert.equal(await page.textContent('#login-error-text'), 'Session expired. Please sign in again.');
    assert.equal(page.requests.filter((q) => q.url.includes('/api/')).length, before + 1);
    await page.context().close();
  });

  await t.test('poll: each row of the poll table once a run, tables kept, changes shown, rates in place', async () => {
    const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
    await page.waitForSelector('#quick-interfaces-tbody tr');
    // One run by hand, with the timer stopped.
    await page.evaluate(() => { clearInterval(window._telemetryInterval); window._telemetryInterval = null; });
    await page.evaluate(() => { for (const tr of document.querySelectorAll('#quick-interfaces-tbody tr')) tr.dataset.kept = '1'; });
    const rows = await page.evaluate(() => POLL.filter((x) => !x.role || x.role === state.currentUser.role).map((x) => '/api' + x.path));
    for (const p of ['/api/system/status', '/api/interfaces', '/api/vlans', '/api/roles', '/api/users']) assert.ok(rows.includes(p), p);
    const from = page.requests.length;
    await page.evaluate(() => waitForPoll());
    const run = page.requests.slice(from).map((q) => pathOf(q.url)).filter((p) => p.startsWith('/api/') && !p.startsWith('/api/interfaces/traffic/'));
    assert.deepEqual([...run].sort(), [...rows].sort());
    assert.equal(await page.$$eval('#quick-interfaces-tbody tr', (rows) => rows.every((tr) => tr.dataset.kept === '1')), true);
    // A row whose route fails keeps its part; the others still update.
    await page.route('**/api/roles', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'no' }));
    const roles = await page.evaluate(() => state.roles.length);
    assert.ok(roles > 0);
    assert.equal(api.call('POST', '/api/interfaces/eth1/metadata', { role: 'WAN', description: 'poll row' }, r.adminToken).status, 200);
    await page.evaluate(() => waitForPoll());
    assert.equal(await page.evaluate(() => state.roles.length), roles);
    assert.equal(await page.evaluate(() => state.interfaces.find((i) => i.name === 'eth1').description), 'poll row');
    await page.unroute('**/api/roles');

    // A timed run asks the rows the visible screen names, and of the rows
    // kept for badges and other screens only those.
    const polled = new Set(await page.evaluate(() => POLL.map((x) => x.path)));
    const named = await page.evaluate(() => SCREENS.flatMap((s) => (s.polls || []).map((p) => [s.tab, p])));
    assert.ok(named.length > 0);
    for (const [tab, p] of named) assert.ok(polled.has(p), `${tab} names ${p}, which no poll row asks`);
    // (The run's own requests are the rows it picks, checked above.)
    const timedRun = (tab) => page.evaluate((x) => { navigate(x); pollRuns = 1; return pollRows(true).map((row) => row.path); }, tab);
    const timedCases = [
      { tab: 'bridge', asked: ['/system/status', '/bridge/summary', '/interfaces'], notAsked: ['/roles', '/users'] },
      { tab: 'interfaces', asked: ['/system/status', '/roles', '/dhcp/clients'], notAsked: ['/bridge/summary', '/users'] },
      { tab: 'users', asked: ['/system/status', '/users'], notAsked: ['/roles', '/interfaces'] },
    ];
    for (const c of timedCases) {
      const run = await timedRun(c.tab);
      for (const p of c.asked) assert.ok(run.includes(p), `${c.tab}: ${p} not asked in ${run}`);
      for (const p of c.notAsked) assert.ok(!run.includes(p), `${c.tab}: ${p} asked`);
    }
    await page.evaluate(() => navigate('dashboard'));

    // A change over the API shows on the next run.
    assert.equal(api.call('POST', '/api/interfaces/eth1/ip', { ip: '198.51.100.7/24' }, r.adminToken).status, 200);
    await page.evaluate(() => waitForPoll());
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#quick-interfaces-tbody td')).some((td) => td.textContent.includes('198.51.100.7/24')));
    api.call('DELETE', '/api/interfaces/eth1/ip', { ip: '198.51.100.7/24' }, r.adminToken);

    // Rates move in place while the peer sends.
    await page.evaluate(() => { document.getElementById('quick-rx-eth1').dataset.kept = '1'; });
    const ping = r.peer.tryExec(['ping', '-q', '-c', '400', '-i', '0.01', '-s', '1200', '192.0.2.1'], { timeout: 30000 });
    assert.equal(ping.code, 0, ping.out);
    await page.waitForFunction(() => {
      const el = document.getElementById('quick-rx-eth1');
      return el && el.dataset.kept === '1' && !/↓ 0 B\/s/.test(el.textContent) && state.latestTraffic;
    }, null, { timeout: 15000 });
    await page.context().close();
  });

  await t.test('page helpers: ordering, formats, toasts, snapshots, fragments', async () => {
    const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
    // A table of the page's own making, with a drawer row under its parent.
    await page.evaluate(() => {
      const t = h('table', { id: 'fx' }, h('thead', null, h('tr', null, h('th', { text: 'Address' }), h('th', { text: 'Size' }), h('th', { text: 'Actions' }))),
        h('tbody', null,
          h('tr', null, h('td', { text: '10.0.0.2' }), h('td', { text: '2 KB' }), h('td')),
          h('tr', { class: 'drawer' }, h('td', { colSpan: 3, text: 'under 10.0.0.2' })),
          h('tr', null, h('td', { text: '10.0.0.10' }), h('td', { text: '900 B' }), h('td')),
          h('tr', null, h('td', { text: '9.1.1.1' }), h('td', { text: '' }), h('td'))));
      document.getElementById('section-dashboard').appendChild(t);
      initTableSorting();
    });
    const col = (i) => page.$$eval('#fx tbody tr', (rows, i) => rows.map((tr) => (tr.cells[i] || tr.cells[0]).textContent), i);
    const click = (i) => page.click(`#fx thead th:nth-child(${i + 1})`);
    const cases = [
      { col: 0, clicks: 1, want: ['9.1.1.1', '10.0.0.2', 'under 10.0.0.2', '10.0.0.10'] },
      { col: 0, clicks: 1, want: ['10.0.0.10', '10.0.0.2', 'under 10.0.0.2', '9.1.1.1'] },
      { col: 0, clicks: 1, want: ['10.0.0.2', 'under 10.0.0.2', '10.0.0.10', '9.1.1.1'] },
      { col: 1, clicks: 1, want: ['900 B', '2 KB', 'under 10.0.0.2', ''] },
      { col: 1, clicks: 1, want: ['', '2 KB', 'under 10.0.0.2', '900 B'] },
    ];
    for (const c of cases) {
      for (let i = 0; i < c.clicks; i++) await click(c.col);
      assert.deepEqual(await col(c.col), c.want, JSON.stringify(c));
    }
    assert.equal(await page.$$eval('#fx thead th', (ths) => ths[2].classList.contains('table-sortable')), false);
    // A redraw keeps the active order.
    await page.evaluate(() => {
      const body = document.querySelector('#fx tbody');
      body.replaceChildren(...['1.1.1.3', '1.1.1.1', '1.1.1.2'].map((a) => h('tr', null, h('td', { text: a }), h('td', { text: '1 KB' }), h('td'))));
    });
    await page.click('#fx thead th:nth-child(1)');
    await page.evaluate(() => {
      const body = document.querySelector('#fx tbody');
      body.replaceChildren(...['5.0.0.1', '4.0.0.1', '6.0.0.1'].map((a) => h('tr', null, h('td', { text: a }), h('td', { text: '1 KB' }), h('td'))));
    });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#fx tbody tr')).map((tr) => tr.cells[0].textContent).join() === '4.0.0.1,5.0.0.1,6.0.0.1');

    assert.deepEqual(await page.evaluate(() => [formatTraffic(1023), formatTraffic(1024), formatBytes(1536), formatBytes(0), formatBytes(undefined),
      escapeHtml(`<a href="x">'&`)]), ['1023 B/s', '1.0 KB/s', '1.5 KB', '0 B', '0 B', '&lt;a href=&quot;x&quot;&gt;&#039;&amp;']);

    await page.evaluate(() => showToast('<b>bold</b>', '<img src=x onerror=__xss(9)>', 'error'));
    await waitToast(page, (s) => s === '<b>bold</b> | <img src=x onerror=__xss(9)>');
    assert.equal(await page.$$eval('#toast-container b, #toast-container img', (els) => els.length), 0);

    // Snapshots: one without interfaces changes nothing; an empty one zeroes
    // the totals. Each is read back in the same turn of the page's script,
    // before the live traffic stream from the daemon can write the totals.
    assert.equal(await page.evaluate(() => {
      const rx = document.getElementById('stat-traffic-rx');
      rx.textContent = 'keep';
      updateLiveInterfaceTraffic({ total_rx_human: '9 MB/s' });
      return rx.textContent;
    }), 'keep');
    assert.deepEqual(await page.evaluate(() => {
      updateLiveInterfaceTraffic({ interfaces: {}, total_rx_human: '', total_tx_human: '' });
      return ['stat-traffic-rx', 'stat-traffic-tx'].map((id) => document.getElementById(id).textContent);
    }), ['0 B/s', '0 B/s']);

    // Fragments: aliases and an unknown tab.
    const nav = async (tab) => { await page.evaluate((x) => navigate(x), tab); return page.evaluate(() => [state.activeTab, document.getElementById('page-title').textContent,
      Array.from(document.querySelectorAll('#main-content > section')).filter((s) => !s.classList.contains('hidden')).map((s) => s.id)]); };
    assert.deepEqual(await nav('vlans'), ['interfaces', 'Network Interfaces', ['section-interfaces']]);
    assert.deepEqual(await nav('nothing'), ['dashboard', 'Dashboard Overview', ['section-dashboard']]);
    assert.deepEqual(await nav('routing'), ['bgp', 'BGP Dynamic Routing', ['section-bgp']]);
    assert.deepEqual(page.xss, []);
    await page.context().close();
  });

  await t.test('stream failure starts one fallback, reopening stops it', async () => {
    const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
    await page.waitForFunction(() => trafficEventSource && trafficEventSource.readyState === 1, null, { timeout: 15000 });
    await page.route('**/api/interfaces/traffic/stream', (route) => route.abort());
    await page.evaluate(() => initLiveTrafficStream());
    await page.waitForFunction(() => trafficPollFallback !== null);
    const timer = await page.evaluate(() => trafficPollFallback);
    const from = page.requests.length;
    // The browser retries the stream; every retry fails again.
    await waitFor('two more failed stream attempts', () =>
      page.requests.slice(from).filter((q) => q.url.includes('/traffic/stream')).length >= 2, 30000);
    assert.equal(await page.evaluate(() => trafficPollFallback), timer);
    await waitFor('fallback rate requests', () => page.requests.slice(from).filter((q) => q.url.includes('/traffic/rates')).length >= 2);
    await page.unroute('**/api/interfaces/traffic/stream');
    await page.waitForFunction(() => trafficPollFallback === null, null, { timeout: 30000 });
    await page.context().close();
  });
});
