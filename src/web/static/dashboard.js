// Quenzo web interface: the dashboard (the router's figures, the port
// matrix and the interfaces overview). The CPU, memory and traffic figures
// are written by the shell's poll; this screen draws the rest.
// load-after: widgets.js
'use strict';

addScreen({ tab: 'dashboard', group: 'Overview', order: 10, label: 'Dashboard', icon: 'dashboard', rates: true,
  polls: ['/interfaces'],
  title: 'Dashboard Overview', subtitle: 'Live router performance and network telemetry',
  build: buildDashboard, refresh: () => renderDashboard() });

// A figure card: its heading with a status word, the figure, its bar and
// a foot line.
function figureCard(label, key, word, wordCls, barCls, foot) {
  return h('div', { class: 'q-card' },
    h('div', { class: 'flex justify-between text-xs text-slate-400' }, h('span', { text: label }), h('span', { id: 'dash-' + key + '-status', class: wordCls, text: word })),
    h('div', { id: 'dash-' + key + '-val', class: 'mt-2 text-3xl font-bold font-mono text-slate-100', text: key === 'cpu' ? '0.0%' : '0%' }),
    h('div', { class: 'q-bar mt-2' }, h('div', { id: 'dash-' + key + '-bar', class: 'q-bar-fill ' + barCls, style: 'width:3%' })),
    h('div', { class: 'mt-2 flex justify-between text-xs text-slate-500' }, ...foot));
}

function buildDashboard() {
  const sec = screenSection('dashboard',
    h('div', { class: 'relative overflow-hidden rounded-2xl border border-slate-800 bg-slate-900' },
      h('img', { src: 'quenzo-logo.png', alt: '', loading: 'lazy', class: 'absolute inset-0 h-full w-full object-cover opacity-30' }),
      h('div', { class: 'relative flex flex-wrap items-center gap-4 p-6' },
        h('img', { src: 'quenzo-emblem.svg', alt: '', width: 56, height: 56 }),
        h('div', { class: 'flex-1 min-w-[12rem]' },
          h('h2', { class: 'text-2xl font-extrabold tracking-wide text-slate-100', text: 'QUENZO Router' }),
          h('p', { class: 'text-sm text-slate-300', text: 'Interfaces, bridges, VLANs and management access of this Debian host, live.' })),
        h('span', { class: 'q-tag bg-slate-950/70 text-brand-400 border border-brand-800', text: 'netlink • iproute2 • iptables' }))),
    h('div', { class: 'grid gap-4 md:grid-cols-3' },
      figureCard('CPU', 'cpu', 'Normal', 'text-brand-400', 'bg-brand-500', [
        h('span', null, 'Container vCPU • ', h('span', { id: 'dash-cpu-cores', text: '1 Cores' })), h('span', { id: 'dash-cpu-load', class: 'font-mono', text: '-' })]),
      figureCard('Memory', 'ram', 'Active', 'text-indigo-400', 'bg-indigo-500', [
        h('span', null, 'Dynamic Alloc • ', h('span', { id: 'dash-ram-used-total', class: 'font-mono', text: '0 MB / 0 MB' })),
        h('span', { id: 'dash-ram-free', class: 'font-mono', text: '0 MB free' })]),
      h('div', { class: 'q-card' },
        h('div', { class: 'text-xs text-slate-400', text: 'Live Traffic (all interfaces)' }),
        h('div', { class: 'mt-2 flex flex-col gap-1 font-mono' },
          h('span', { class: 'text-emerald-400' }, 'RX ', h('span', { id: 'stat-traffic-rx', class: 'text-xl font-bold', text: '0 B/s' })),
          h('span', { class: 'text-cyan-400' }, 'TX ', h('span', { id: 'stat-traffic-tx', class: 'text-xl font-bold', text: '0 B/s' }))))),
    h('div', { class: 'q-card' },
      h('h3', { class: 'q-h3', text: 'Hardware & Virtual Port Matrix' }),
      h('div', { id: 'port-matrix', class: 'mt-3 grid gap-3 grid-cols-2 sm:grid-cols-3 lg:grid-cols-4 xl:grid-cols-6' })),
    h('div', { class: 'q-card' },
      h('div', { class: 'flex items-center justify-between' },
        h('h3', { class: 'q-h3', text: 'Interfaces Overview' }),
        h('a', { href: '#interfaces', class: 'text-sm text-brand-400 hover:underline', text: 'View All Interfaces →', dataset: { act: 'navigate', tab: 'interfaces' } })),
      tableOf('quick-interfaces-tbody', [{ head: 'Interface' }, { head: 'Role / Type' }, { head: 'MAC Address' }, { head: 'IP Address' }, { head: 'Live Traffic' }, { head: 'Status' }],
        { class: 'mt-3 overflow-x-auto' })));
  sec.classList.replace('space-y-4', 'space-y-6');
  sec.querySelector('table').id = 'quick-interfaces-table';
}

function renderDashboard() {
  renderPortMatrix(state.interfaces);
  renderQuickInterfaces(state.interfaces);
}

function renderPortMatrix(list) {
  const sig = JSON.stringify(list.map((i) => [i.name, i.state, ipv4List(i), i.mac, i.type, !!i.is_vlan, i.vlan_id]));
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
}

// The quick table shows roles too: its signature holds each role and the
// role tags' colours, so a role change shows on the next poll.
function renderQuickInterfaces(list) {
  const body = $('quick-interfaces-tbody');
  const sig = JSON.stringify([list.map((i) => [i.name, i.state, i.role, i.role_display, i.mac, ipv4List(i)]), state.roles.map((r) => [r.name, r.color])]);
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!list.length) { body.replaceChildren(emptyRow(6, 'No interfaces.')); return; }
  body.replaceChildren(...list.map((i) => {
    const up = i.state === 'UP';
    return h('tr', { class: 'cursor-pointer', dataset: { act: 'iface-edit', name: i.name } },
      h('td', null, h('span', { class: 'mr-2 inline-block h-2 w-2 rounded-full ' + (up ? 'bg-emerald-400' : 'bg-rose-500') }),
        h('span', { class: 'font-mono font-semibold', text: i.name })),
      h('td', null, getRoleBadge(i.role, i.role_display)),
      h('td', { class: 'font-mono text-xs', text: i.mac || '-' }),
      h('td', { class: 'font-mono text-xs', text: ipv4List(i).length ? ipv4List(i).join(', ') : 'Unassigned' }),
      h('td', { class: 'font-mono text-xs' },
        h('span', { id: 'quick-rx-' + i.name, class: 'text-emerald-400 mr-2', text: '↓ ' + rateText(i, 'rx') }),
        h('span', { id: 'quick-tx-' + i.name, class: 'text-cyan-400', text: '↑ ' + rateText(i, 'tx') })),
      h('td', { class: up ? 'text-emerald-400 font-bold' : 'text-rose-400 font-bold', text: i.state || 'DOWN' }));
  }));
}

