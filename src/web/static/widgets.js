// Quenzo web interface: the builders the screens share. A screen describes
// its tables as column lists and its dialogs as field lists; these functions
// turn them into markup, fill them from records and read them back, so that
// no screen writes the same row or field twice.
//
// Values from the server enter only through h() as text.
// load-after: app.js
'use strict';

// ---------------------------------------------------------------------------
// Tables

// A table from a list of columns {head, cell(rec, i), cls, headCls}; its
// body has the given id. Returns the wrapper that scrolls sideways.
function tableOf(bodyId, cols, props) {
  const box = h('div', { class: 'overflow-x-auto', ...(props || {}) },
    h('table', { class: 'q-table' },
      h('thead', null, h('tr', null, ...cols.map((c) => h('th', {
        class: c.head === 'Actions' ? 'q-act' : (c.headCls || ''), title: c.tip || undefined,
        dataset: c.sortable === false ? { sortable: 'false' } : undefined, text: c.head,
      })))),
      h('tbody', { id: bodyId })));
  watchScroller(box);
  return box;
}

// Tables wider than their box: "q-scrolls" while the box scrolls sideways,
// "q-at-end" once it is scrolled to its right end (style.css shows the cue).
// A table with an actions column never scrolls: its actions would be pinned
// over the columns it hides. When it does not fit its box it is drawn as a
// stack of cards instead ("q-stacked"), one per row, each value under its
// column's title. Kept current as rows come and go, the window changes and
// the user scrolls; the marks are set on the next frame, so that a change
// they make to a size is seen by the next observation, not this one.
const fitQueue = new Set();

function scheduleFit(box) {
  if (!box) return;
  if (!fitQueue.size) {
    requestAnimationFrame(() => {
      const boxes = Array.from(fitQueue);
      fitQueue.clear();
      for (const b of boxes) { fitTable(b); markScrollCue(b); }
    });
  }
  fitQueue.add(box);
}

const scrollCueObserver = typeof ResizeObserver === 'function'
  ? new ResizeObserver((entries) => { for (const e of entries) scheduleFit(e.target.closest('.overflow-x-auto')); }) : null;

function markScrollCue(box) {
  if (!box) return;
  const scrolls = box.scrollWidth > box.clientWidth + 1;
  box.classList.toggle('q-scrolls', scrolls);
  box.classList.toggle('q-at-end', scrolls && box.scrollLeft + box.clientWidth >= box.scrollWidth - 1);
}

// Stacks a table with an actions column when, drawn as a table, it would be
// wider than its box. It is measured as a table each time (the class is
// taken off and put back before anything is painted).
function fitTable(box) {
  const table = box.querySelector(':scope > table');
  if (!table || !table.querySelector(':scope > thead th.q-act')) return;
  box.classList.remove('q-stacked');
  const stack = box.scrollWidth > box.clientWidth + 1;
  if (stack) {
    labelCells(table);
    box.classList.add('q-stacked');
  }
}

// Gives each cell of a row the title of its column (data-label), which a
// stacked table shows before the value. Rows of one spanning cell (drawers,
// empty states) have no titles.
function labelCells(table) {
  const head = table.tHead && table.tHead.rows[table.tHead.rows.length - 1];
  if (!head) return;
  const titles = Array.from(head.cells).map((th) => Array.from(th.childNodes)
    .filter((n) => !(n instanceof Element && n.classList.contains('sort-icon'))).map((n) => n.textContent).join('').trim());
  for (const body of table.tBodies) {
    for (const tr of body.rows) {
      if (tr.cells.length !== titles.length) continue;
      Array.from(tr.cells).forEach((td, i) => { if (td.dataset.label !== titles[i]) td.dataset.label = titles[i]; });
    }
  }
}

function watchScroller(box) {
  if (!box || box.dataset.cue) return;
  box.dataset.cue = '1';
  box.addEventListener('scroll', () => markScrollCue(box), { passive: true });
  if (!scrollCueObserver) return;
  scrollCueObserver.observe(box);
  const table = box.querySelector('table');
  if (!table) return;
  scrollCueObserver.observe(table);
  // Rows rebuilt in place keep the table's size; their cells need titles.
  if (table.tBodies[0]) new MutationObserver(() => scheduleFit(box)).observe(table.tBodies[0], { childList: true });
}

// The cells of one row from the column list.
function rowCells(cols, rec, i) {
  return cols.map((c) => {
    if (c.head === 'Actions') {
      const v = c.cell(rec, i);
      return v instanceof Node && v.tagName === 'TD' ? v : actionsCell(...[].concat(v || []));
    }
    const v = c.cell(rec, i);
    return v instanceof Node && v.tagName === 'TD' ? v : h('td', { class: c.cls || '' }, v === undefined || v === null ? '' : v);
  });
}

// Draws a table body from a list, keyed by record: a row whose signature did
// not change is kept as it is (same element, same attributes), so a poll
// that changed nothing touches no row, and only changed rows are rebuilt.
//   key(rec)      the row's identity; sig(rec) what it shows
//   row(rec, i)   builds the tr
//   empty, cols   the empty-state row
// Returns true when anything changed.
function drawRows(bodyId, list, opts) {
  const body = typeof bodyId === 'string' ? $(bodyId) : bodyId;
  if (!body) return false;
  if (!body._rows) body._rows = new Map();
  if (!list.length) {
    body._rows.clear();
    const text = typeof opts.empty === 'function' ? opts.empty() : opts.empty;
    if (body.dataset.emptyText === text && body.rows.length === 1) return false;
    body.dataset.emptyText = text;
    body.replaceChildren(emptyRow(opts.cols, text));
    return true;
  }
  delete body.dataset.emptyText;
  const old = body._rows;
  const next = new Map();
  const trs = list.map((rec, i) => {
    const key = String(opts.key ? opts.key(rec, i) : i);
    const sig = JSON.stringify(opts.sig ? opts.sig(rec, i) : rec);
    const had = old.get(key);
    const tr = had && had.sig === sig ? had.tr : opts.row(rec, i);
    if (tr.dataset.origIdx !== String(i)) tr.dataset.origIdx = String(i);
    next.set(key, { sig, tr });
    return tr;
  });
  body._rows = next;
  const now = Array.from(body.children);
  if (now.length === trs.length && now.every((tr, i) => tr === trs[i])) return false;
  body.replaceChildren(...trs);
  return true;
}

// A row button: text, action name and data, optional look ('danger', 'ok').
function rowButton(text, act, data, look) {
  const cls = 'q-btn q-btn-xs' + (look === 'danger' ? ' q-btn-danger' : look === 'ok' ? ' q-btn-ok' : '');
  return h('button', { type: 'button', class: cls, text, dataset: { act, ...data } });
}

// A button that is the same in every row (its row gives the id): built once
// and cloned, which costs far less than building it again for each of
// thousands of rows.
const ROW_BUTTONS = new Map();

function sharedButton(key, build) {
  let b = ROW_BUTTONS.get(key);
  if (!b) { b = build(); ROW_BUTTONS.set(key, b); }
  return b.cloneNode(true);
}

function sharedRowButton(text, act, data, look) {
  return sharedButton([text, act, JSON.stringify(data || {}), look || ''].join('|'), () => rowButton(text, act, data, look));
}

// Enable or Disable for a row with a `disabled` flag.
function stateButton(disabled, act, data) {
  return disabled ? rowButton('Enable', act, { ...data, to: '0' }, 'ok') : rowButton('Disable', act, { ...data, to: '1' });
}

// The flag cell of a record that runs: R running, X disabled, - idle.
function flagCell(running, disabled) {
  if (running) return h('span', { class: 'font-bold text-emerald-400', title: 'Running (Connected)', text: 'R' });
  if (disabled) return h('span', { class: 'font-bold text-rose-400', title: 'Disabled', text: 'X' });
  return h('span', { class: 'text-slate-500', title: 'Idle / Disconnected', text: '-' });
}

// A shortened key that copies the whole one when pressed.
function keyButton(key, label) {
  if (!key) return '-';
  return h('button', { type: 'button', class: 'whitespace-nowrap font-mono text-xs text-sky-300 hover:underline', title: 'Click to copy: ' + key,
    dataset: { act: 'copy-text', text: key, label } }, String(key).slice(0, 10) + '... ', icon('copy', 'inline h-3 w-3'));
}

ACTIONS['copy-text'] = (d) => copyToClipboard(d.text, d.label);

// Received and sent traffic as two arrows.
function trafficCell(rx, tx) {
  return h('span', { class: 'whitespace-nowrap font-mono text-xs' }, h('span', { class: 'text-emerald-300', text: '↓ ' + (rx || '0 B') }), ' ',
    h('span', { class: 'text-sky-300', text: '↑ ' + (tx || '0 B') }));
}

// A comment cell: two lines at most, the whole text as its tooltip.
function commentCell(text) {
  return h('td', null, h('div', { class: 'q-cut', title: text || undefined, text: orDash(text) }));
}

// A coloured chip.
function chip(text, cls, title) { return h('span', { class: 'q-chip ' + (cls || ''), title: title || undefined, text }); }

// The value, or the placeholder when it is empty.
function orDash(v, dash) { return v === undefined || v === null || v === '' ? (dash === undefined ? '-' : dash) : v; }

// ---------------------------------------------------------------------------
// Sub-tabs: buttons <prefix>-subtab-<name> over panels <prefix>-panel-<name>.

function subTabBar(prefix, tabs, act) {
  return h('div', { class: 'flex flex-wrap items-center gap-2' }, ...tabs.map(([name, label, badge]) =>
    h('button', { id: prefix + '-subtab-' + name, type: 'button', class: 'q-subtab', dataset: { act, tab: name } },
      label, badge ? h('span', { id: badge, class: 'q-count', text: '0' }) : null)));
}

function showSubTab(prefix, names, chosen) {
  for (const n of names) {
    show(prefix + '-panel-' + n, n === chosen);
    const b = $(prefix + '-subtab-' + n);
    if (b) b.classList.toggle('q-active', n === chosen);
  }
}

// A section of the main area for a screen built by script.
function screenSection(tab, ...children) {
  const sec = h('section', { id: 'section-' + tab, class: 'hidden space-y-4' }, ...children);
  $('main-content').appendChild(sec);
  return sec;
}

// A screen's header card: kicker, heading, text and buttons.
function screenHeader(kicker, heading, text, ...buttons) {
  return h('div', { class: 'q-card flex flex-wrap items-center gap-3' },
    h('div', { class: 'min-w-[14rem] flex-1' },
      h('div', { class: 'text-[11px] font-bold uppercase tracking-widest text-brand-400', text: kicker }),
      h('h2', { class: 'text-lg font-bold text-slate-100' }, heading),
      text ? h('p', { class: 'text-xs text-slate-400', text }) : null),
    h('div', { class: 'flex flex-wrap gap-2' }, ...buttons));
}

// A button of the markup built by script: text, an onclick page function
// given as a closure, optional icon and look.
function button(text, onClick, opts) {
  const o = opts || {};
  const b = h('button', { type: 'button', id: o.id, class: 'q-btn ' + (o.cls || 'q-btn-ghost'), title: o.title },
    o.icon ? icon(o.icon, 'h-4 w-4') : null, text || null);
  if (!text && o.label) b.setAttribute('aria-label', o.label);
  b.addEventListener('click', (e) => { e.preventDefault(); onClick(e); });
  return b;
}

function statCard(label, id, caption, cls) {
  return h('div', { class: 'q-card' },
    h('div', { class: 'text-xs text-slate-400', text: label }),
    h('div', { id, class: 'text-2xl font-bold font-mono ' + (cls || 'text-slate-100'), text: '0' }),
    caption ? h('div', { id: id + '-sub', class: 'text-[11px] text-slate-500', text: caption }) : null);
}

// ---------------------------------------------------------------------------
// Dialogs from field tables
//
// formDialog({id, title, size, fields, tabs, okText, apply, side, foot, keep,
//             onOpen, onTab, onClose, onSave})
// builds one overlay with a form. Each field:
//   key        the record key it shows and sends
//   label      its label; kind: text (default), number, password, select,
//              check, textarea, list (comma-separated list of texts), lines
//              (one text field per list entry), hidden, static (shown only)
//   def        the value of a new record (a function gets the dialog)
//   dflt       the value shown when an edited record lacks the key
//   choices    [[value, label], ...] or a function returning them
//   min, max, required, placeholder, help, tab, span (2: the whole row)
//   empty      sent for an empty (or not numeric) number field; 0 included
//              when zero: true (a fallback for 0), else 0 is kept
//   secret     never shown unless the user presses its Reveal button: an
//              edit leaves it empty, and an empty field keeps the stored
//              value (sent back as it was)
//   readonly, rows (textarea), send (false: shown, never sent)
//   after(dlg) controls placed beside the input (a Generate button)
//   onInput    called with the dialog on every keystroke
//   invert     a check box showing the opposite of the key (Enabled for
//              `disabled`)
//   also       further keys that get the same value
//   raw        a text sent untrimmed
//   read(rec)  what the form shows, write(v, body) how it is sent
//   split      for list: the separator pattern (default commas)
//   onChange   called with the dialog when the field changes
// The body a save sends: with keep, the edited record with the fields laid
// over it (so nothing the dialog does not show is lost); else the id and the
// fields only. onSave(body, dlg, {apply}) returns true to close the dialog.

const DIALOGS = Object.create(null);

function fieldId(dlg, key) { return dlg.id + '-' + key.replace(/[^A-Za-z0-9_-]/g, '-'); }

// The choices of a select field: [value, label] pairs, plain values, and
// {group, items} for an option group.
function fieldChoices(f, dlg) {
  const c = typeof f.choices === 'function' ? f.choices(dlg) : f.choices;
  return (c || []).map((x) => (Array.isArray(x) || (x && x.group) ? x : [x, x]));
}

function choiceNodes(choices) {
  return choices.map((c) => (c.group
    ? h('optgroup', { label: c.group }, ...c.items.map(([v, l]) => h('option', { value: String(v), text: l })))
    : h('option', { value: String(c[0]), text: c[1] })));
}

function buildField(dlg, f) {
  const id = fieldId(dlg, f.key);
  const common = { id, name: f.key };
  let input;
  switch (f.kind) {
    case 'hidden': return h('input', { type: 'hidden', ...common });
    case 'check':
      input = h('input', { type: 'checkbox', ...common });
      return h('div', { class: f.span === 2 ? 'md:col-span-2' : '' },
        f.group ? h('div', { class: 'q-label', text: f.group }) : null,
        h('label', { class: 'q-check' }, input, h('span', { text: f.label })),
        f.help ? h('p', { class: 'q-help', text: f.help }) : null);
    case 'select':
      input = h('select', { class: 'q-select', ...common, required: !!f.required });
      break;
    case 'textarea':
      input = h('textarea', { class: 'q-input font-mono text-xs' + (f.rows ? '' : ' h-28'), ...common, required: !!f.required, placeholder: f.placeholder,
        readOnly: !!f.readonly, rows: f.rows });
      break;
    case 'lines':
      input = h('div', { id, class: 'space-y-1' });
      break;
    case 'static':
      input = h('div', { id, class: 'text-sm text-slate-300' });
      break;
    default:
      input = h('input', {
        class: 'q-input' + (f.mono ? ' font-mono' : ''), ...common,
        type: f.kind === 'number' ? 'number' : f.kind === 'password' || f.secret ? 'password' : 'text',
        required: !!f.required, placeholder: f.placeholder, autocomplete: f.kind === 'password' || f.secret ? 'new-password' : 'off',
        readOnly: !!f.readonly,
      });
      if (f.min !== undefined) input.min = String(f.min);
      if (f.max !== undefined) input.max = String(f.max);
      if (f.list) input.setAttribute('list', f.list);
  }
  if (f.onChange) input.addEventListener('change', () => f.onChange(dlg));
  if (f.onInput) input.addEventListener('input', () => f.onInput(dlg));
  const label = h('label', { class: 'q-label', htmlFor: id, text: f.label + (f.required ? ' *' : '') });
  // A secret field has a Reveal button; other controls beside the input
  // come from `after`.
  const beside = [f.secret || f.kind === 'password' ? revealButton(dlg, f) : null, ...(f.after ? [].concat(f.after(dlg)) : [])].filter(Boolean);
  if (beside.length) input = h('div', { class: 'flex gap-2' }, input, ...beside);
  return h('div', { class: f.span === 2 ? 'md:col-span-2' : '' }, label, input,
    f.kind === 'lines' ? h('button', { type: 'button', class: 'q-btn q-btn-xs mt-1', text: f.addText || '+ Add', dataset: { act: 'dlg-line-add', dlg: dlg.id, key: f.key } }) : null,
    f.help ? h('p', { class: 'q-help', text: f.help }) : null);
}

// Reveal shows what the field holds, and on an edit fills in the stored
// secret first: a secret is on screen only after this press.
function revealButton(dlg, f) {
  return h('button', { id: fieldId(dlg, f.key) + '-reveal', type: 'button', class: 'q-btn q-btn-ghost shrink-0', dataset: { act: 'dlg-reveal', dlg: dlg.id, key: f.key } },
    icon('eye', 'h-4 w-4'), h('span', { text: 'Reveal' }));
}

ACTIONS['dlg-reveal'] = (d, el) => {
  const dlg = DIALOGS[d.dlg];
  const input = dlg.input(d.key);
  const hidden = input.type === 'password';
  if (hidden && !input.value && dlg.record && typeof dlg.record[d.key] === 'string') input.value = dlg.record[d.key];
  input.type = hidden ? 'text' : 'password';
  el.querySelector('span').textContent = hidden ? 'Hide' : 'Reveal';
};

function lineRow(dlg, f, value) {
  return h('div', { class: 'flex gap-2' },
    h('input', { class: 'q-input font-mono', type: 'text', value: value || '', placeholder: f.placeholder || '', dataset: { line: f.key } }),
    iconButton('x', f.removeText || 'Remove', { dataset: { act: 'dlg-line-del' } }));
}

ACTIONS['dlg-line-add'] = (d) => {
  const dlg = DIALOGS[d.dlg];
  const f = dlg.fields.find((x) => x.key === d.key);
  dlg.input(f.key).appendChild(lineRow(dlg, f, ''));
};
ACTIONS['dlg-line-del'] = (d, el) => { el.closest('div.flex').remove(); };
ACTIONS['dlg-tab'] = (d) => DIALOGS[d.dlg].showTab(d.tab);
ACTIONS['dlg-close'] = (d) => DIALOGS[d.dlg].close();
ACTIONS['dlg-apply'] = (d) => DIALOGS[d.dlg].save(true);

// Whether the router withholds secrets from this account (role read).
function secretsWithheld() { return !!state.currentUser && state.currentUser.role === 'read'; }

// The part of a form that fields make: the object's fields, how a record
// fills them and how they are read back. formDialog puts it in an overlay,
// formPanel in the page.
function fieldSet(layout) {
  const dlg = {
    id: layout.id, layout, fields: layout.fields, record: null, busy: false,
    input(key) { return $(fieldId(dlg, key)); },
    field(key) { return dlg.fields.find((f) => f.key === key); },
  };
  DIALOGS[layout.id] = dlg;
  dlg.grid = (fields) => h('div', { class: 'grid gap-4 md:grid-cols-2' }, ...fields.filter((f) => f.kind !== 'hidden').map((f) => buildField(dlg, f)));
  dlg.hiddenFields = () => layout.fields.filter((f) => f.kind === 'hidden').map((f) => buildField(dlg, f));
  dlg.fillChoices = () => {
    for (const f of dlg.fields) {
      if (f.kind !== 'select') continue;
      const sel = dlg.input(f.key);
      const keep = sel.value;
      sel.replaceChildren(...choiceNodes(fieldChoices(f, dlg)));
      // A chosen value the new choices lack (a stored link that is gone)
      // stays chosen and marked, rather than falling to the first choice.
      if (keep) selectKeeping(sel, keep, f.keepLabel ? f.keepLabel(keep) : undefined);
    }
  };
  // Sets every field from a record, or to the defaults for null.
  dlg.fill = (rec) => {
    dlg.record = rec ? JSON.parse(JSON.stringify(rec)) : null;
    dlg.form.reset();
    dlg.fillChoices();
    for (const f of dlg.fields) dlg.setField(f, dlg.shownValue(f, dlg.record));
  };
  dlg.shownValue = (f, rec) => {
    if (!rec) return typeof f.def === 'function' ? f.def(dlg) : f.def;
    if (f.secret) return '';
    if (f.read) return f.read(rec, dlg);
    const v = rec[f.key];
    return v === undefined || v === null ? (f.dflt !== undefined ? f.dflt : f.def) : v;
  };
  dlg.setField = (f, v) => {
    const el = dlg.input(f.key);
    if (!el) return;
    switch (f.kind) {
      case 'check': el.checked = f.invert ? !v : !!v; break;
      case 'select': selectKeeping(el, v === undefined || v === null ? '' : v, f.keepLabel ? f.keepLabel(v) : undefined); break;
      case 'list': el.value = Array.isArray(v) ? v.join(', ') : (v || ''); break;
      case 'lines': {
        const items = Array.isArray(v) && v.length ? v : [''];
        el.replaceChildren(...items.map((x) => lineRow(dlg, f, x)));
        break;
      }
      case 'static': el.textContent = v === undefined || v === null ? '' : String(v); break;
      default: el.value = v === undefined || v === null ? '' : String(v);
    }
    if (f.kind === 'password' || f.secret) {
      // Hidden again at every opening; a stored secret need not be typed
      // again. A read account is sent no secret at all: for it every secret
      // of a stored record counts as stored, so that the form asks for none
      // and a save reaches the router, which answers why it refuses.
      const stored = !!(dlg.record && f.secret && (dlg.record[f.key] || secretsWithheld()));
      el.type = 'password';
      el.required = !!f.required && !stored;
      el.placeholder = stored ? 'Unchanged (leave empty to keep)' : (f.placeholder || '');
      const rb = $(fieldId(dlg, f.key) + '-reveal');
      if (rb) rb.querySelector('span').textContent = 'Reveal';
    }
  };
  // The value a field sends, or undefined to leave the key out.
  dlg.readField = (f) => {
    const el = dlg.input(f.key);
    if (!el || f.kind === 'static') return undefined;
    switch (f.kind) {
      case 'check': return f.invert ? !el.checked : el.checked;
      case 'number': {
        const t = el.value.trim();
        const n = /^-?\d+$/.test(t) ? parseInt(t, 10) : NaN;
        if (Number.isNaN(n)) return f.empty !== undefined ? f.empty : 0;
        if (n === 0 && f.zero) return f.empty;
        return n;
      }
      case 'list': return el.value.split(f.split || /,/).map((x) => x.trim()).filter(Boolean);
      case 'lines': return Array.from(el.querySelectorAll('input[data-line]')).map((x) => x.value.trim()).filter(Boolean);
      case 'select': return el.value;
      default: {
        const t = f.raw ? el.value : el.value.trim();
        if (f.secret && t === '' && dlg.record) return undefined;
        if (t === '' && f.empty !== undefined) return f.empty;
        return t;
      }
    }
  };
  dlg.values = () => {
    const body = layout.keep && dlg.record ? JSON.parse(JSON.stringify(dlg.record)) : {};
    for (const f of dlg.fields) {
      if (f.send === false) continue;
      const v = dlg.readField(f);
      if (v === undefined) {
        if (f.secret && dlg.record && dlg.record[f.key] !== undefined) body[f.key] = dlg.record[f.key];
        continue;
      }
      if (f.write) f.write(v, body, dlg);
      else body[f.key] = v;
      for (const k of f.also || []) body[k] = body[f.key];
    }
    if (layout.finish) layout.finish(body, dlg);
    return body;
  };
  dlg.save = async (apply) => {
    if (dlg.busy) return;
    if (!apply && !dlg.form.reportValidity()) return;
    dlg.busy = true;
    try {
      const done = await layout.onSave(dlg.values(), dlg, { apply });
      if (done) dlg.close();
    } finally {
      dlg.busy = false;
    }
  };
  return dlg;
}

function formDialog(layout) {
  const dlg = fieldSet(layout);
  // Tabs: names, or [name, label] pairs.
  const tabs = layout.tabs ? layout.tabs.map((t) => (Array.isArray(t) ? t[0] : t)) : null;
  const tabLabel = (t) => { const x = layout.tabs.find((y) => (Array.isArray(y) ? y[0] : y) === t); return Array.isArray(x) ? x[1] : x; };
  const body = tabs
    ? h('div', null,
      h('div', { class: 'mb-3 flex flex-wrap gap-1 border-b border-slate-800 pb-2' }, ...tabs.map((t) =>
        h('button', { id: layout.id + '-tab-' + t, type: 'button', class: 'q-subtab', text: tabLabel(t), dataset: { act: 'dlg-tab', dlg: layout.id, tab: t } }))),
      ...tabs.map((t) => h('div', { id: layout.id + '-pane-' + t, class: 'hidden' }, dlg.grid(layout.fields.filter((f) => (f.tab || tabs[0]) === t)))))
    : dlg.grid(layout.fields);
  const side = (layout.side || []).map((s) => h('button', { id: layout.id + '-side-' + s.name, type: 'button', class: 'q-btn q-btn-ghost sm:w-full justify-start' + (s.danger ? ' text-rose-300' : ''),
    dataset: { act: s.act, dlg: layout.id } }, s.icon ? icon(s.icon, 'h-4 w-4') : null, s.text));
  const form = h('form', { id: layout.id + '-form', novalidate: false },
    // The side column of actions goes under the form on a narrow screen,
    // which then keeps the whole width.
    h('div', { class: 'q-modal-body' + (side.length ? ' flex flex-col sm:flex-row gap-4' : '') }, ...dlg.hiddenFields(),
      h('div', { class: 'flex-1 min-w-0' }, layout.intro ? layout.intro(dlg) : null, body, layout.extra ? layout.extra(dlg) : null),
      side.length ? h('div', { class: 'sm:w-36 shrink-0 flex flex-wrap items-center gap-2 sm:block sm:space-y-2 border-t sm:border-t-0 sm:border-l border-slate-800 pt-3 sm:pt-0 sm:pl-3' },
        h('div', { class: 'q-label', text: 'Actions' }), ...side) : null),
    h('div', { class: 'q-modal-foot' },
      ...(layout.foot ? [].concat(layout.foot(dlg)) : []),
      h('button', { type: 'button', class: 'q-btn q-btn-ghost', text: 'Cancel', dataset: { act: 'dlg-close', dlg: layout.id } }),
      layout.apply ? h('button', { id: layout.id + '-apply', type: 'button', class: 'q-btn q-btn-ghost', text: 'Apply', dataset: { act: 'dlg-apply', dlg: layout.id } }) : null,
      h('button', { id: layout.id + '-ok', type: 'submit', class: 'q-btn q-btn-primary', text: layout.okText || 'OK' })));
  form.addEventListener('submit', (e) => { e.preventDefault(); dlg.save(false); });
  dlg.el = h('div', { id: layout.id, class: 'hidden q-modal' },
    h('div', { class: 'q-modal-card ' + (layout.size || 'max-w-2xl') },
      h('div', { class: 'q-modal-head' },
        h('div', null, layout.kicker ? h('div', { class: 'text-[11px] text-slate-500', id: layout.id + '-kicker', text: layout.kicker }) : null,
          h('h3', { id: layout.id + '-title', class: 'q-h3', text: layout.title })),
        h('button', { type: 'button', class: 'q-close', attrs: { 'aria-label': 'Close' }, dataset: { act: 'dlg-close', dlg: layout.id } }, icon('x', 'h-4 w-4'))),
      form));
  dlg.form = form;
  document.body.appendChild(dlg.el);

  dlg.showTab = (t) => {
    if (!tabs) return;
    dlg.tab = t;
    for (const x of tabs) {
      show(layout.id + '-pane-' + x, x === t);
      $(layout.id + '-tab-' + x).classList.toggle('q-active', x === t);
    }
    if (layout.onTab) layout.onTab(dlg, t);
  };
  dlg.setTitle = (t) => setText(layout.id + '-title', t);
  // Fills the form: a record to edit, or null for a new one.
  dlg.open = (rec, opts) => {
    const o = opts || {};
    dlg.fill(rec);
    dlg.setTitle(o.title || layout.title);
    if (layout.onOpen) layout.onOpen(dlg, dlg.record);
    dlg.showTab(tabs ? tabs[0] : null);
    show(dlg.el, true);
    const first = dlg.el.querySelector('input:not([type=hidden]):not([disabled]):not([readonly]), select:not([disabled])');
    if (first && !o.noFocus) first.focus();
    return dlg;
  };
  // Closing empties the form: no secret stays in a hidden field.
  dlg.close = () => {
    show(dlg.el, false);
    dlg.record = null;
    dlg.form.reset();
    if (layout.onClose) layout.onClose(dlg);
  };
  return dlg;
}

// A form of fields in the page (settings that always exist, such as a
// server's): filled from the router unless the user is editing it, and
// saved by its own button.
function formPanel(layout) {
  const dlg = fieldSet(layout);
  dlg.dirty = false;
  const form = h('form', { id: layout.id + '-form', class: 'space-y-4' }, ...dlg.hiddenFields(), dlg.grid(layout.fields),
    h('div', { class: 'flex flex-wrap items-center gap-2' },
      h('button', { id: layout.id + '-ok', type: 'submit', class: 'q-btn q-btn-primary', text: layout.okText || 'Apply' })));
  form.addEventListener('submit', (e) => { e.preventDefault(); dlg.save(false); });
  form.addEventListener('input', () => { dlg.dirty = true; });
  form.addEventListener('change', () => { dlg.dirty = true; });
  dlg.form = form;
  dlg.el = form;
  // Fills from the router's record; `force` also over a form being edited.
  dlg.load = (rec, force) => {
    if (dlg.dirty && !force) return;
    dlg.fill(rec);
    dlg.dirty = false;
  };
  dlg.close = () => { dlg.dirty = false; };
  return dlg;
}

// ---------------------------------------------------------------------------
// Dialogs and fields with ids of their own
//
// The screens whose functions read their controls by id (users,
// certificates, services, interfaces, bridges) build their dialogs from
// these: the same overlay, head and foot as formDialog, with the controls
// named by the screen.

// A control with its label above it.
function labelled(text, control, cls) {
  return h('div', { class: cls || '' }, h('label', { class: 'q-label', htmlFor: control.id, text }), control);
}

function textInput(id, props) { return h('input', { id, class: 'q-input', type: 'text', ...props }); }

function choiceSelect(id, pairs, props) {
  return h('select', { id, class: 'q-select', ...props }, ...pairs.map(([v, l]) => h('option', { value: v, text: l })));
}

// A check box with its words after it.
function checkBox(id, text, props) {
  return h('label', { class: 'q-check' }, h('input', { id, type: 'checkbox', ...props }), ' ' + text);
}

// pageDialog({id, size, title, titleId, head, formId, onSubmit, body,
//             bodyCls, okText, okId, onClose, novalidate, noForm, foot})
// The overlay `id` (hidden), its card, a head with the title (or the given
// head nodes) and the close button, and either a form `formId` whose submit
// calls onSubmit(event) with the body and a foot of Cancel and the submit
// button, or (noForm) the body and the given foot. Close and Cancel call
// onClose. Added to the page; returns the overlay.
function pageDialog(d) {
  const closeBtn = h('button', { type: 'button', class: 'q-close', attrs: { 'aria-label': 'Close' }, onclick: () => d.onClose() }, icon('x', 'h-4 w-4'));
  const head = h('div', { class: 'q-modal-head' }, d.head || h('h3', { id: d.titleId, class: 'q-h3', text: d.title }), closeBtn);
  const body = h('div', { class: 'q-modal-body ' + (d.bodyCls || 'space-y-4') }, ...d.body);
  let main;
  if (d.noForm) {
    main = [body, h('div', { class: 'q-modal-foot' }, ...d.foot)];
  } else {
    const form = h('form', { id: d.formId, attrs: d.novalidate ? { novalidate: '' } : undefined }, body,
      h('div', { class: 'q-modal-foot' },
        h('button', { type: 'button', class: 'q-btn q-btn-ghost', text: 'Cancel', onclick: () => d.onClose() }),
        h('button', { id: d.okId, type: 'submit', class: 'q-btn q-btn-primary', text: d.okText })));
    form.addEventListener('submit', (e) => d.onSubmit(e));
    main = [form];
  }
  const el = h('div', { id: d.id, class: 'hidden q-modal' }, h('div', { class: 'q-modal-card ' + (d.size || 'max-w-lg') }, head, ...main));
  document.body.appendChild(el);
  return el;
}

// Sends a dialog's body; on success shows the toast and reloads, else shows
// the daemon's text (under errTitle, "Error" unless given). Resolves to the
// answer's data on success, else null.
async function saveRecord(method, path, body, okTitle, okText, failText, reload, errTitle) {
  let data = null;
  const r = await act(method, path, body, errTitle || 'Error', failText, async (d) => {
    data = d === null || d === undefined ? {} : d;
    if (okTitle) showToast(okTitle, typeof okText === 'function' ? okText(d) : okText, 'success');
    if (reload) await reload();
  });
  return r && r.ok ? data : null;
}

// A change from a row (state, delete): asks first when a question is given,
// shows the daemon's text on a refusal and the toast only on success.
async function rowChange(method, path, body, opts) {
  if (opts.confirm && !confirm(opts.confirm)) return false;
  const r = await act(method, path, body, opts.title || 'Error', opts.fail, async () => {
    if (opts.ok) showToast(opts.ok[0], opts.ok[1], opts.ok[2] || 'info');
    if (opts.reload) await opts.reload();
  });
  return !!(r && r.ok);
}

// Choices of every listed interface (by name), for pickers.
function interfaceChoices(blank, label) {
  const list = [...state.interfaces, ...state.vlans.filter((v) => !state.interfaces.some((i) => i.name === v.name))];
  return [...(blank ? [['', blank]] : []), ...list.map((i) => [i.name, label ? label(i) : i.name])];
}
