// Quenzo web interface: the certificates screen (authorities, issued,
// imported and ACME certificates, their export) and its dialogs.
// load-after: widgets.js
'use strict';

Object.assign(state, { certificates: [] });

addScreen({ tab: 'certificates', group: 'System', order: 30, label: 'Certificates & SSL', icon: 'award',
  polls: ['/certificates', '/system/services'],
  badge: { id: 'badge-certs-count', count: () => state.certificates.length },
  title: 'Certificates & SSL/TLS',
  subtitle: "Root Certificate Authorities (CA), Server/Client certificates and automated Let's Encrypt",
  build: buildCertificatesScreen, loader: () => loadCertificates(false) });

// The certificates feed the services screen's certificate choice and the
// badge whatever the tab.
addPoll({ path: '/certificates', every: BADGE_EVERY, take: (d) => showCertificates(asList(d)) });

function keyTypeSelect(id) { return h('select', { id, class: 'q-select key-type-select' }); }

function numberInput(id, min, max) { return textInput(id, { type: 'number', min: String(min), max: String(max) }); }

function pemArea(id, placeholder) {
  return h('textarea', { id, class: 'q-input font-mono text-xs h-32', required: true, placeholder });
}

function buildCertificatesScreen() {
  const kpi = (label, id, cls) => h('div', { class: 'q-card' }, h('div', { class: 'text-xs text-slate-400', text: label }),
    h('div', { id, class: 'text-3xl font-bold font-mono ' + (cls || ''), text: '0' }));
  screenSection('certificates',
    h('div', { class: 'grid gap-4 md:grid-cols-3' },
      kpi('Total Certificates', 'kpi-certs-total'), kpi('Certificate Authorities', 'kpi-certs-ca', 'text-blue-300'),
      h('div', { class: 'q-card' },
        h('div', { class: 'flex items-center justify-between' }, h('span', { class: 'text-xs text-slate-400', text: 'HTTPS Web SSL (www-ssl)' }),
          navButton('services', { class: 'text-xs text-brand-400 hover:underline', text: 'Configure' })),
        h('div', { id: 'kpi-https-status', class: 'mt-1' },
          h('div', { class: 'font-bold text-rose-400', text: 'Disabled (Port 443)' }), h('div', { class: 'text-xs text-slate-400', text: 'Cert: None' })))),
    h('div', { class: 'q-card space-y-3' },
      h('div', { class: 'flex flex-wrap items-center gap-2' },
        button('+ Create CA', () => openCreateCAModal(), { cls: 'q-btn-primary' }),
        button('+ Issue Cert', () => openCreateCertModal(), { cls: 'q-btn-primary' }),
        button("Let's Encrypt", () => openLetsEncryptModal(), { icon: 'lock' }),
        button('Import', () => openImportCertModal(), { icon: 'download' }),
        button('', () => loadCertificates(true), { icon: 'refresh', label: 'Refresh', title: 'Refresh' })),
      tableOf('certs-table-body', [{ head: 'Type' }, { head: 'Name / Common Name' }, { head: 'Issuer' }, { head: 'SANs' }, { head: 'Valid Until' }, { head: 'Actions' }])));

  const wide = 'col-span-2';
  pageDialog({ id: 'modal-create-ca', title: 'Create Certificate Authority (CA)', formId: 'create-ca-form', onSubmit: submitCreateCA, onClose: closeCreateCAModal,
    okText: 'Create CA', bodyCls: 'grid gap-4 grid-cols-2',
    body: [
      labelled('CA Identifier / Name *', textInput('ca-name', { required: true, placeholder: 'e.g. root-ca or quenzo-ca' }), wide),
      labelled('Common Name (CN) *', textInput('ca-cn', { required: true, placeholder: 'e.g. Quenzo Root Certificate Authority' }), wide),
      labelled('Organization', textInput('ca-org')),
      labelled('Country', textInput('ca-country', { maxLength: 2 })),
      labelled('Validity (Days)', numberInput('ca-days', 30, 36500)),
      labelled('Key Algorithm', keyTypeSelect('ca-key'))] });
  pageDialog({ id: 'modal-create-cert', title: 'Issue TLS Certificate', formId: 'create-cert-form', onSubmit: submitCreateCert, onClose: closeCreateCertModal,
    okText: 'Issue Certificate', bodyCls: 'grid gap-4 grid-cols-2',
    body: [
      labelled('Certificate Identifier / Name *', textInput('cert-name', { required: true, placeholder: 'e.g. web-cert or router-lan' }), wide),
      labelled('Common Name (CN) * (Hostname, Domain, or IP)', textInput('cert-cn', { required: true }), wide),
      labelled('Sign with Certificate Authority (CA)', h('select', { id: 'cert-ca', class: 'q-select' }), wide),
      h('div', { class: wide },
        h('label', { class: 'q-label', htmlFor: 'cert-sans', text: 'Subject Alternative Names (SANs) - comma separated' }),
        textInput('cert-sans', { class: 'q-input font-mono' }),
        h('p', { class: 'q-help', text: 'Browser validation requires matching SANs for all IPs or domains used to access the router.' })),
      labelled('Validity (Days)', numberInput('cert-days', 1, 7300)),
      labelled('Key Algorithm', keyTypeSelect('cert-key'))] });
  pageDialog({ id: 'modal-letsencrypt', title: "Let's Encrypt Automated Certificate", formId: 'letsencrypt-form', onSubmit: submitLetsEncrypt,
    onClose: closeLetsEncryptModal, okText: 'Issue Certificate', okId: 'btn-submit-letsencrypt',
    body: [
      h('div', { class: 'rounded-lg border border-sky-800 bg-sky-950/50 px-3 py-2 text-xs text-sky-200' }, h('b', { text: 'Automated HTTP-01 Validation' }), h('br'),
        "To issue a trusted Let's Encrypt certificate, your domain name must publicly point to this router on port 80. The router will automatically answer the ACME challenge."),
      labelled('Domain Name (FQDN) *', textInput('le-domain', { required: true })),
      labelled('Contact Email *', textInput('le-email', { type: 'email', required: true })),
      labelled('Certificate Name / Alias', textInput('le-name', { placeholder: 'Leave blank to use domain name' })),
      h('div', null, checkBox('le-staging', "Use Let's Encrypt Staging API (for testing without rate limits)"))] });
  pageDialog({ id: 'modal-import-cert', size: 'max-w-2xl', title: 'Import PEM Certificate & Private Key', formId: 'import-cert-form', onSubmit: submitImportCert,
    onClose: closeImportCertModal, okText: 'Import',
    body: [
      labelled('Certificate Identifier / Name *', textInput('import-cert-name', { required: true, placeholder: 'e.g. wildcard-cert' })),
      labelled('Certificate (PEM Format) *', pemArea('import-cert-pem', '-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----')),
      labelled('Private Key (PEM Format) *', pemArea('import-key-pem', '-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----'))] });

  const detail = (label, id, cls) => [h('dt', { class: 'text-slate-400', text: label }), h('dd', { id, class: cls || '', text: '-' })];
  const pemBox = (id, text) => h('textarea', { id, class: 'q-input font-mono text-xs h-40', readOnly: true, value: text });
  const keyBox = pemBox('view-cert-key', 'Loading Key...');
  keyBox.classList.add('hidden');
  pageDialog({ id: 'modal-view-cert', size: 'max-w-3xl', title: 'Certificate', titleId: 'view-cert-title', noForm: true, onClose: closeViewCertModal,
    bodyCls: 'space-y-3 text-sm',
    body: [
      h('dl', { class: 'grid grid-cols-[10rem_1fr] gap-x-3 gap-y-1' },
        detail('Common Name:', 'view-cert-cn', 'break-all'), detail('Issuer:', 'view-cert-issuer', 'break-all'), detail('Type / Key:', 'view-cert-type'),
        detail('Valid Until:', 'view-cert-valid'), detail('SANs:', 'view-cert-sans', 'break-all'), detail('SHA256 Fingerprint:', 'view-cert-fp', 'font-mono text-xs break-all')),
      h('div', null,
        h('div', { class: 'flex items-center justify-between' }, h('span', { class: 'q-label', text: 'Certificate (PEM)' }), button('Copy Cert', () => copyCertPEM())),
        pemBox('view-cert-pem', 'Loading PEM...')),
      h('div', null,
        h('div', { class: 'flex items-center justify-between' }, h('span', { class: 'q-label', text: 'Private Key (PEM)' }),
          h('span', { class: 'flex gap-2' }, button('Reveal Key', () => toggleCertKeyVisibility(), { id: 'view-cert-reveal-key' }), button('Copy Key', () => copyKeyPEM()))),
        h('div', { id: 'view-cert-key-hidden', class: 'rounded-lg border border-slate-800 bg-slate-950 px-3 py-4 text-center text-xs text-slate-500',
          text: 'Private key hidden. Reveal it to show it on screen.' }),
        keyBox)],
    foot: [button('Close', () => closeViewCertModal())] });
}

async function loadCertificates(fromButton) {
  try {
    const r = await api('GET', '/certificates');
    if (!r.ok) throw new Error('Failed to load certificates');
    showCertificates(asList(r.data));
    if (fromButton) showToast('Certificates Updated', 'Loaded ' + state.certificates.length + ' certificates', 'success');
  } catch (e) {
    if (fromButton) showToast('Error', e.message || String(e), 'error');
  }
}

function showCertificates(list) {
  state.certificates = list;
  updateCertificatesBadges();
  renderCertificatesTable();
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
  if (c.is_ca) return ['CA', 'text-blue-300', 'bank'];
  if (c.type === 'acme') return ["Let's Encrypt", 'text-emerald-300', 'lock'];
  if (c.issuer && c.issuer !== c.common_name) return ['Signed', 'text-cyan-300', 'doc'];
  return ['Self-Signed', 'text-slate-400', 'doc'];
}

function renderCertificatesTable() {
  const body = $('certs-table-body');
  const sig = JSON.stringify(state.certificates.map((c) => [c.name, c.common_name, c.issuer, c.sans, c.valid_to, c.key_type, c.is_ca, c.type]));
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  if (!state.certificates.length) { body.replaceChildren(emptyRow(6, 'No certificates configured yet. Click "Create CA" or "Issue Cert" to begin.')); return; }
  body.replaceChildren(...state.certificates.map((c) => {
    const [kind, kcls, kicon] = certKind(c);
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
      h('td', { class: 'whitespace-nowrap ' + kcls }, h('span', { class: 'inline-flex items-center gap-1' }, icon(kicon, 'h-3.5 w-3.5'), kind)),
      h('td', null, h('div', { class: 'font-semibold', text: c.name }), h('div', { class: 'text-xs text-slate-400 break-all', text: c.common_name || '' })),
      h('td', { class: 'text-xs text-slate-400 break-all', text: c.issuer || '-' }),
      h('td', null, sans.length ? sans.map((s) => h('span', { class: 'q-chip', text: s })) : h('span', { class: 'text-slate-500', text: '-' })),
      h('td', { class: 'text-xs' }, valid),
      actionsCell(
        h('button', { type: 'button', class: 'q-btn q-btn-xs', title: 'View & Export PEM', text: 'View', dataset: { act: 'cert-view', name: c.name } }),
        iconButton('trash', 'Delete', { class: 'q-btn q-btn-xs q-btn-danger', dataset: { act: 'cert-delete', name: c.name } })));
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

