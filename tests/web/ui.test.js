// The page as a whole, on every built screen: links lead only to built
// screens, icons are the page's own drawings with words for screen readers,
// action cells stay in view at 1400 and 390 pixels and every column can be
// read there (screenshots kept as artefacts), the CPU card tells an unknown figure from a reading, and the
// sidebar counters and the read account's view.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { Router, waitFor, requireLab, ADMIN_PASSWORD, ROOT } = require('./lab.js');

const SHOTS = path.join(ROOT, 'build', 'browser-artefacts');

// Characters of the emoji and pictograph blocks: an emoji font draws them,
// a Debian host without one shows empty boxes.
const PICTOGRAPH = /[\u{1F000}-\u{1FAFF}\u{2600}-\u{27BF}\u{2B00}-\u{2BFF}\u{FE0F}]/u;

async function tabs(page) { return page.evaluate(() => SCREENS.map((s) => s.tab)); }

async function go(page, tab) {
  await page.evaluate((x) => navigate(x), tab);
  await page.evaluate(() => waitForPoll());
}

test('ui', { timeout: 900000 }, async (t) => {
  if (!requireLab(t)) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  const r = await Router.start('ui', { peer: true });
  t.after(() => r.close());
  const call = (m, p, b) => {
    const res = r.api.call(m, p, b, r.adminToken);
    assert.ok(res.status < 300, `${m} ${p}: ${res.status} ${res.text}`);
    return res.data;
  };
  // Rows wide enough to scroll sideways.
  call('POST', '/api/bridge/bridges', { name: 'br-wide0', comment: 'a bridge comment long enough to widen its column a good deal more' });
  const br = call('GET', '/api/bridge/bridges').find((b) => b.name === 'br-wide0');
  for (const ip of ['198.51.100.1/24', '198.51.100.2/24', '198.51.100.3/24']) call('POST', `/api/bridge/bridges/${br.id}/ip`, { ip });
  call('POST', '/api/interfaces/eth1/metadata', { role: 'WAN', description: 'uplink with a rather long description of its purpose' });
  call('POST', '/api/users', { username: 'reader', password: 'reader-pass', role: 'read', comment: '' });
  // A disabled row: its pinned action cell must hide what it covers.
  call('POST', '/api/dns/static', { id: '', name: 'off.lab', type: 'A', address: '192.0.2.55', ttl: 3600, comment: 'a disabled record', disabled: true });
  // Rows as an administrator writes them, on the screens with the most
  // columns: a filter rule with addresses, ports, interfaces and a
  // condition, a port forward, a watched route and a tunnel.
  const rule = call('POST', '/api/firewall/filter', { chain: 'forward', action: 'accept', protocol: 'tcp', src_address: '192.168.88.0/24',
    dst_address: '10.20.30.0/24', src_port: '1024-65535', dst_port: '443,8443', in_interface: 'eth1', out_interface: 'eth0',
    connection_state: ['established', 'related'], comment: 'allow LAN to web servers over HTTPS' });
  call('POST', '/api/firewall/nat', { chain: 'dstnat', action: 'dst-nat', protocol: 'tcp', dst_port: '8080', in_interface: 'eth1',
    to_addresses: '192.168.88.10', to_ports: '80', comment: 'web server' });
  call('POST', '/api/routes', { dst_address: '203.0.113.0/24', gateway: '192.0.2.2', check_gateway: 'ping', check_target: '192.0.2.2', comment: 'lab net' });
  call('POST', '/api/vpn/zororov/tunnels', { name: 'zr-wide', mode: 'server', listen_port: 51877, local_address: '10.96.0.1/24', psk: 'ab'.repeat(32),
    comment: 'branch office link', disabled: true });

  const page = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await t.test('every button and link of every built screen leads to a built screen', async () => {
    const built = await tabs(page);
    // Calls written into the page's scripts name built screens.
    const scripts = await page.evaluate(() => Array.from(document.scripts).map((s) => s.src).filter(Boolean));
    for (const src of scripts) {
      const text = await page.evaluate((u) => fetch(u).then((x) => x.text()), src);
      for (const m of text.matchAll(/navigate\('([a-z-]+)'\)/g)) {
        const tab = await page.evaluate((x) => TAB_ALIASES[x] || x, m[1]);
        assert.ok(built.includes(tab), `${src} calls navigate('${m[1]}'), which is not built`);
      }
    }
    for (const tab of built) {
      await go(page, tab);
      const found = await page.evaluate(() => Array.from(document.querySelectorAll('[data-act="navigate"], a[href^="#"]')).map((el) => ({
        tab: el.dataset.tab || el.getAttribute('href').slice(1), visible: el.offsetParent !== null, text: el.textContent.trim(),
        id: el.id,
      })));
      for (const f of found) {
        const target = await page.evaluate((x) => TAB_ALIASES[x] || x, f.tab);
        assert.ok(built.includes(target), `on ${tab}: "${f.text}" leads to ${f.tab}, which is not built`);
      }
      // Every delegated action named in the page has its function.
      const dead = await page.evaluate(() => Array.from(new Set(Array.from(document.querySelectorAll('[data-act]')).map((el) => el.dataset.act)))
        .filter((a) => typeof ACTIONS[a] !== 'function'));
      assert.deepEqual(dead, [], `on ${tab}`);
      // Clicking each visible link of the screen's own section shows its screen.
      const links = await page.$$(`#section-${tab} [data-act="navigate"]`);
      for (const link of links) {
        if (!(await link.isVisible())) continue;
        const want = await link.getAttribute('data-tab');
        await link.click();
        const shown = await page.evaluate(() => [state.activeTab,
          Array.from(document.querySelectorAll('#main-content > section')).filter((s) => !s.classList.contains('hidden')).map((s) => s.id)]);
        const target = await page.evaluate((x) => TAB_ALIASES[x] || x, want);
        assert.deepEqual(shown, [target, ['section-' + target]]);
        await go(page, tab);
      }
    }
    // Every screen and dialog is built by script with listeners: no element
    // of the page carries an inline handler.
    const inline = await page.evaluate(() => Array.from(document.querySelectorAll('*')).flatMap((el) =>
      el.getAttributeNames().filter((a) => a.startsWith('on')).map((a) => (el.id || el.tagName) + ' ' + a)));
    assert.deepEqual(inline, []);
    // A fragment naming no built screen lands on the dashboard.
    const p2 = await r.page({ user: 'admin', password: ADMIN_PASSWORD, hash: 'no-such-screen' });
    assert.deepEqual(await p2.evaluate(() => [state.activeTab, location.hash, document.getElementById('page-title').textContent]),
      ['dashboard', '#dashboard', 'Dashboard Overview']);
    await p2.context().close();
  });

  await t.test('icons are drawn by the page; every button and link has words', async () => {
    for (const tab of await tabs(page)) {
      await go(page, tab);
      const bad = await page.evaluate((re) => {
        const pict = new RegExp(re, 'u');
        const out = [];
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) if (pict.test(n.nodeValue)) out.push(n.nodeValue.trim());
        for (const el of document.querySelectorAll('button, a, [role="button"]')) {
          const words = el.textContent.trim() || el.getAttribute('aria-label') || '';
          if (!words.trim()) out.push('no words: ' + el.outerHTML.slice(0, 120));
        }
        return out;
      }, PICTOGRAPH.source);
      assert.deepEqual(bad, [], `on ${tab}`);
    }
  });

  await t.test('action cells stay in view at 1400 and 390 pixels wide', async () => {
    for (const [width, height] of [[1400, 900], [390, 844]]) {
      await page.setViewportSize({ width, height });
      for (const tab of await tabs(page)) {
        await go(page, tab);
        if (tab === 'bridge') await page.waitForSelector('#bridge-table-body [data-act="bridge-edit"]');
        await page.screenshot({ path: path.join(SHOTS, `${tab}-${width}.png`) });
        const out = await page.evaluate(() => {
          const bad = [];
          const inside = (r, box) => r.left >= box.left - 1 && r.right <= box.right + 1;
          for (const cell of document.querySelectorAll('#main-content td.q-act')) {
            if (cell.offsetParent === null) continue;
            const scroller = cell.closest('.overflow-x-auto') || cell.closest('table');
            const box = scroller.getBoundingClientRect();
            const view = { left: 0, right: window.innerWidth };
            for (const b of cell.querySelectorAll('button')) {
              const r = b.getBoundingClientRect();
              if (!inside(r, box) || !inside(r, view)) bad.push(`button "${b.textContent.trim() || b.getAttribute('aria-label')}" at ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`);
            }
            // The row's name (its first cell) is in view with its buttons.
            const first = cell.parentElement.cells[0].getBoundingClientRect();
            if (first.left < box.left - 1 || first.left >= box.right) bad.push('first cell out of view');
          }
          return bad;
        });
        assert.deepEqual(out, [], `${tab} at ${width} px`);
        // Every column can be read: a table fits its box, or it says that
        // it scrolls; scrolled to its end, no column lies under the pinned
        // action cells; a disabled row's pinned cell is not see-through;
        // and the page itself is no wider than the window.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        const unread = await page.evaluate(() => {
          const bad = [];
          for (const box of document.querySelectorAll('#main-content .overflow-x-auto')) {
            const act = box.querySelector('th.q-act');
            if (!act || box.offsetParent === null) continue;
            const name = box.querySelector('tbody') ? box.querySelector('tbody').id : '?';
            const scrolls = box.scrollWidth > box.clientWidth + 1;
            if (scrolls !== box.classList.contains('q-scrolls')) bad.push(`${name}: scrolls ${scrolls} but marked ${!scrolls}`);
            if (scrolls && getComputedStyle(box, '::after').content === 'none') bad.push(`${name}: scrolls with no cue`);
            // A stacked table shows no actions column: nothing is pinned.
            if (act.offsetParent === null) continue;
            const left = box.scrollLeft;
            box.scrollLeft = box.scrollWidth;
            const edge = act.getBoundingClientRect().left;
            for (const th of box.querySelectorAll('th:not(.q-act)')) {
              const r = th.getBoundingClientRect();
              if (r.width && r.right > edge + 1) bad.push(`${name}: column "${th.textContent.trim()}" under the actions at the end`);
            }
            box.scrollLeft = left;
          }
          for (const td of document.querySelectorAll('#main-content tr.q-dim td.q-act')) {
            if (td.offsetParent !== null && getComputedStyle(td).opacity !== '1') bad.push('a disabled row\'s action cell is see-through');
          }
          if (document.documentElement.scrollWidth > window.innerWidth + 1) bad.push(`the page is ${document.documentElement.scrollWidth} px wide`);
          return bad;
        });
        assert.deepEqual(unread, [], `${tab} at ${width} px`);
      }
    }
    await page.setViewportSize({ width: 1440, height: 1000 });
  });

  await t.test('no pinned cell covers a data cell; at 1400 px every table reads without scrolling, a filter rule whole', async () => {
    // The visible sub-tabs of a screen (not the routing screens' switcher).
    const subTabs = (tab) => page.evaluate((x) => Array.from(document.querySelectorAll(`#section-${x} button.q-subtab`))
      .filter((b) => b.dataset.act !== 'navigate' && b.offsetParent !== null).map((b) => b.id), tab);
    try {
      for (const [width, height] of [[1400, 900], [1100, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        for (const tab of await tabs(page)) {
          await go(page, tab);
          const subs = await subTabs(tab);
          for (const sub of subs.length ? subs : [null]) {
            if (sub) await page.click('#' + sub);
            await page.evaluate(() => waitForPoll());
            await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
            const where = `${tab}${sub ? ' ' + sub : ''} at ${width} px`;
            if (width === 1400) await page.screenshot({ path: path.join(SHOTS, `${tab}${sub ? '-' + sub.replace(/^.*-subtab-/, '') : ''}-pinned-${width}.png`) });
            const found = await page.evaluate((wide) => {
              const bad = [];
              const pinned = (c) => getComputedStyle(c).position === 'sticky';
              for (const box of document.querySelectorAll('#main-content .overflow-x-auto')) {
                if (box.offsetParent === null) continue;
                const name = box.querySelector('tbody') ? box.querySelector('tbody').id : '?';
                box.scrollLeft = 0;
                const view = box.getBoundingClientRect();
                for (const tr of box.querySelectorAll('tr')) {
                  if (tr.closest('.overflow-x-auto') !== box || tr.offsetParent === null) continue;
                  const cells = Array.from(tr.cells).filter((c) => c.offsetParent !== null);
                  for (const p of cells.filter(pinned)) {
                    const a = p.getBoundingClientRect();
                    for (const d of cells.filter((c) => !pinned(c))) {
                      const b = d.getBoundingClientRect();
                      const w = Math.min(a.right, b.right, view.right) - Math.max(a.left, b.left, view.left);
                      const hgt = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
                      if (w > 1 && hgt > 1) bad.push(`${name}: the pinned cell covers ${Math.round(w)} px of "${d.textContent.trim().slice(0, 30)}"`);
                    }
                  }
                }
                // At 1400 px a table with actions is drawn as a table that
                // fits: nothing to scroll to, nothing stacked.
                if (wide && box.querySelector(':scope > table > thead th.q-act')) {
                  if (box.scrollWidth > box.clientWidth + 1) bad.push(`${name}: ${box.scrollWidth} px in a ${box.clientWidth} px box`);
                  if (box.classList.contains('q-stacked')) bad.push(`${name}: stacked`);
                }
              }
              return bad;
            }, width === 1400);
            assert.deepEqual(found, [], where);
          }
        }
      }
      // The filter rule at 1400 px: its conditions, action, counters and
      // comment lie inside the visible box.
      await page.setViewportSize({ width: 1400, height: 900 });
      await go(page, 'firewall');
      await page.click('#fwtab-subtab-filter');
      const cells = await page.evaluate((id) => {
        const tr = document.querySelector(`#filter-table-body tr[data-id="${id}"]`);
        const box = tr.closest('.overflow-x-auto').getBoundingClientRect();
        const heads = Array.from(tr.closest('table').tHead.rows[0].cells).map((th) => th.firstChild.textContent.trim());
        return ['Conditions', 'Action', 'Packets / Bytes', 'Comment'].map((head) => {
          const r = tr.cells[heads.indexOf(head)].getBoundingClientRect();
          return [head, r.left >= box.left - 1 && r.right <= box.right + 1, tr.cells[heads.indexOf(head)].textContent.trim()];
        });
      }, rule.id);
      assert.deepEqual(cells.map(([head, inside]) => [head, inside]), [['Conditions', true], ['Action', true], ['Packets / Bytes', true], ['Comment', true]]);
      assert.match(cells[0][2], /Connection State established,related/);
      assert.equal(cells[1][2], 'accept');
      assert.match(cells[2][2], /^[\d,]+p \/ [\d.]+ [KMG]?B$/);
    } finally {
      await page.setViewportSize({ width: 1440, height: 1000 });
    }
  });

  await t.test('at 390 px: the open sidebar dims the page, and a dialog\'s form keeps the width beside its actions', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await go(page, 'bgp');
      assert.equal(await page.isVisible('#sidebar-backdrop'), false);
      await page.click('header button[aria-label="Menu"]');
      await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
      assert.equal(await page.isVisible('#sidebar-backdrop'), true);
      // The backdrop lies over the page: a press beside the sidebar hits it.
      assert.equal(await page.evaluate(() => document.elementFromPoint(350, 400).id), 'sidebar-backdrop');
      await page.mouse.click(350, 400);
      assert.equal(await page.isVisible('#sidebar-backdrop'), false);
      await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
      await page.evaluate(() => openAddBgpPeerModal());
      const [form, body] = await page.evaluate(() => {
        const b = document.querySelector('#bgp-peer-modal .q-modal-body');
        return [b.querySelector(':scope > .flex-1').getBoundingClientRect().width, b.getBoundingClientRect().width];
      });
      assert.ok(form >= body * 0.8, `the form is ${Math.round(form)} of ${Math.round(body)} px`);
      await page.screenshot({ path: path.join(SHOTS, 'bgp-peer-dialog-390.png') });
      await page.click('#bgp-peer-modal .q-close');
    } finally {
      await page.setViewportSize({ width: 1440, height: 1000 });
    }
  });

  await t.test('the CPU card tells an unknown figure from a reading', async () => {
    await go(page, 'dashboard');
    // The sandbox's daemon reads no CPU counter: its status says so.
    const status = await page.evaluate(() => fetch('/api/system/status').then((x) => x.json()));
    if (status.cpu_known === false) {
      assert.equal(status.cpu_pct, 0);
      assert.equal(await page.textContent('#dash-cpu-val'), 'Unknown');
    }
    const cases = [
      [{ cpu_known: false, cpu_pct: 0 }, 'Unknown', 'Not measured'],
      [{ cpu_known: true, cpu_pct: 0.5 }, '0.5%', 'Normal'],
      [{ cpu_known: true, cpu_pct: 70 }, '70.0%', 'Heavy'],
      [{ cpu_known: true, cpu_pct: 90 }, '90.0%', 'High'],
    ];
    for (const [fig, val, word] of cases) {
      await page.route('**/api/system/status', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...status, ...fig }) }));
      await page.evaluate(() => waitForPoll());
      assert.deepEqual([await page.textContent('#dash-cpu-val'), await page.textContent('#dash-cpu-status'), await page.textContent('#side-cpu-val')],
        [val, word, val], JSON.stringify(fig));
      await page.unroute('**/api/system/status');
    }
  });

  await t.test('sidebar counters are right before their screen is opened', async () => {
    const p2 = await r.page({ user: 'admin', password: ADMIN_PASSWORD });
    const users = call('GET', '/api/users').length;
    await waitFor('the users counter', async () => (await p2.textContent('#badge-users-count')) === String(users));
    assert.equal(await p2.evaluate(() => state.activeTab), 'dashboard');
    await p2.context().close();
  });

  await t.test('the read account: no user manager, not even by fragment', async () => {
    const rp = await r.page({ user: 'reader', password: 'reader-pass', hash: 'users' });
    assert.equal(await rp.evaluate(() => state.activeTab), 'dashboard');
    assert.equal(await rp.isVisible('#nav-users'), false);
    assert.equal(await rp.isVisible('#section-users'), false);
    assert.equal(await rp.isVisible('#section-users button:has-text("+ Add User")'), false);
    await rp.click('#user-menu-button');
    assert.equal(await rp.isVisible('#dropdown-item-users'), false);
    await rp.context().close();
  });

  await t.test('login card and settings title', async () => {
    const lp = await r.page();
    assert.match(await lp.textContent('#login-first-password'), /\/etc\/norvane-router\/admin-password/);
    await lp.context().close();
    await go(page, 'settings');
    const [title, subtabs] = await page.evaluate(() => [document.getElementById('page-title').textContent,
      Array.from(document.querySelectorAll('#settings-subtabs button')).map((b) => b.textContent.trim())]);
    // The title promises DNS exactly when the DNS sub-tab is there.
    assert.equal(/DNS/.test(title), subtabs.some((s) => /DNS/.test(s)), `${title} over ${subtabs}`);
  });

  assert.deepEqual(errors, []);
});
