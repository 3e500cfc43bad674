// backup.js: "Save to file" and "Load from file" of the Settings view. The program does
// the conversion: GET /backup.xml is the file, POST /restore.xml answers a file's plan
// (whether it fits, the warnings, per box its changes and the /save.xml document that
// applies it). This script shows the plan field by field, lets the person choose the
// boxes (the ones that can cut the connection only when ticked), posts each chosen box
// to /save.xml in the plan's order, shows each box's result, and then asks for the plan
// again to show what the module holds.
import { app, t, TEXTS, el, fetchXml, fmtDec, showBanner, loadHeartbeat, ask } from './main.js';
import * as mc from './mc.js';
import { reloadAll, hasUnsaved, discard, postSave, waitForRestart } from './settings.js';

const BACKUP_TEXTS = {
  cs: {
    backupSave: 'Uložit do souboru', backupLoad: 'Načíst ze souboru', backupGroup: 'Záloha nastavení modulu',
    backupSaving: 'Ukládám zálohu…', backupSaved: 'Záloha uložena jako {0}.',
    backupNotReady: 'Nastavení modulu ještě nejsou načtena; zkuste to za chvíli znovu.',
    backupReading: 'Čtu soubor…', backupTooBig: 'Soubor je na zálohu nastavení příliš velký.',
    restoreTitle: 'Obnovení nastavení ze souboru', restoreFrom: 'Záloha modulu {0} ({1}, firmware {2}) z {3}',
    restoreInto: 'do tohoto modulu {0} ({1}, firmware {2})', restoreRefused: 'Tento soubor nelze obnovit:',
    restoreNothing: 'Modul už má všechna nastavení ze zálohy.', restoreChanges: 'změn: {0}', restoreChange1: 'změn: 1', restoreNoChange: 'beze změny',
    restoreApply: 'Obnovit vybrané', restoreClose: 'Zavřít', restoreBusy: 'Obnovuji…',
    restoreDone: 'obnoveno', restoreFailed: 'modul nastavení nepřevzal', restoreWaiting: 'čeká', restoreSkipped: 'nevybráno',
    restoreLost: 'neodesláno: program neodpovídá', restoreUnsaved: 'Máte v nastavení neuložené změny; obnovení je nahradí. Pokračovat?',
    restoreGo: 'Pokračovat', restoreChecking: 'Čtu nastavení z modulu…',
    restoreVerified: 'Hotovo: modul má vybraná nastavení ze zálohy.', restoreLeft: 'Modul nepřevzal všechno: liší se ještě polí: {0}.',
    restorePartly: 'Některé části modul nepřevzal; jejich rozdíly zůstávají v seznamu.',
    restoreLinkAsk: 'Vybrané nastavení může přerušit spojení s modulem. Pokračovat?', restoreLinkGo: 'Obnovit i tak',
    restoreShow: 'Změny ({0})', restoreSame: 'Beze změny: {0}.', restoreField: 'Pole', restoreNow: 'Teď', restoreBackupValue: 'Ze zálohy', yes: 'ano', no: 'ne', none: '—',
    fileError: 'Soubor nelze přečíst.',
  },
  en: {
    backupSave: 'Save to file', backupLoad: 'Load from file', backupGroup: 'Backup of the module settings',
    backupSaving: 'Saving the backup…', backupSaved: 'Backup saved as {0}.',
    backupNotReady: 'The module\u2019s settings have not been read yet; try again in a moment.',
    backupReading: 'Reading the file…', backupTooBig: 'The file is too large for a settings backup.',
    restoreTitle: 'Restore settings from a file', restoreFrom: 'Backup of module {0} ({1}, firmware {2}) from {3}',
    restoreInto: 'into this module {0} ({1}, firmware {2})', restoreRefused: 'This file cannot be restored:',
    restoreNothing: 'The module already holds every setting of the backup.', restoreChanges: '{0} changes', restoreChange1: '1 change', restoreNoChange: 'no change',
    restoreApply: 'Restore the chosen', restoreClose: 'Close', restoreBusy: 'Restoring…',
    restoreDone: 'done', restoreFailed: 'the module did not take the settings', restoreWaiting: 'waiting', restoreSkipped: 'not chosen',
    restoreLost: 'not sent: the program does not answer', restoreUnsaved: 'You have unsaved changes in the settings; the restore replaces them. Continue?',
    restoreGo: 'Continue', restoreChecking: 'Reading the settings from the module…',
    restoreVerified: 'Done: the module holds the chosen settings of the backup.', restoreLeft: 'The module did not take everything: {0} fields still differ.',
    restorePartly: 'The module did not take some parts; their differences stay in the list.',
    restoreLinkAsk: 'A chosen part can cut the connection to the module. Continue?', restoreLinkGo: 'Restore anyway',
    restoreShow: 'Changes ({0})', restoreSame: 'No change: {0}.', restoreField: 'Field', restoreNow: 'Now', restoreBackupValue: 'From the backup', yes: 'yes', no: 'no', none: '—',
    fileError: 'The file cannot be read.',
  },
};

// A backup of the largest module is under 30 kB; the program takes at most 64 kB.
const FILE_LIMIT = 60 * 1024;
// Boxes with more changes than this show them folded.
const FOLD_FROM = 12;
const BAUDS = [110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];

// The label of each field of the file (the settings panels' texts).
const LABELS = {
  10: { name: 'name', hide: 'hidden', change: 'change', sampl: 'sampling', cnt: 'counterMode', on: 'picOn', off: 'picOff' },
  11: { name: 'name', hide: 'hidden', on: 'picOn', off: 'picOff', mde: 'mode', len: 'length', tx: 'thermoX', ty: 'thermoY', tend: 'tend', nosns: 'sensor' },
  13: { snd: 'tSound', hide: 'hidden', tl: 'tLow', th: 'tHigh', enbw: 'tEnabled' },
  8: { units: 'units', name: 'location' },
  16: { prot: 'protocol', spd: 'baud', addr: 'address' },
  1: { ip: 'ip', mask: 'mask', gate: 'gate', dip: 'dns', wport: 'wport', lport: 'lport', rip: 'rip', rport: 'rport', mode: 'ethMode', mport: 'mport' },
};

let bar = null;
let dialog = null;
let current = null;  // { file, plan } of the dialog

export function init() {
  for (const lang of Object.keys(BACKUP_TEXTS)) Object.assign(TEXTS[lang], BACKUP_TEXTS[lang]);
  const view = document.getElementById('view-settings');
  const file = el('input', { type: 'file', id: 'backup-file', accept: '.xml,application/xml,text/xml', hidden: true });
  bar = el('div', { class: 'toolbar backup-bar', role: 'group', id: 'backup-bar' },
    el('button', { type: 'button', class: 'btn', id: 'backup-save', 'data-role': 'backup-save', onclick: saveToFile }),
    el('button', { type: 'button', class: 'btn', id: 'backup-load', 'data-role': 'backup-load', onclick: () => file.click() }),
    file,
    el('span', { class: 'msg', id: 'backup-msg', role: 'status', 'aria-live': 'polite' }));
  file.addEventListener('change', () => { const f = file.files[0]; file.value = ''; if (f) loadFile(f); });
  view.prepend(bar);
  dialog = el('dialog', { class: 'dialog dialog-wide', id: 'restore-dialog', 'aria-labelledby': 'restore-title' });
  dialog.addEventListener('cancel', (e) => { if (dialog.dataset.busy) e.preventDefault(); });
  document.body.append(dialog);
  relabel();
}

export function relabel() {
  if (!bar) return;
  bar.setAttribute('aria-label', t('backupGroup'));
  document.getElementById('backup-save').textContent = t('backupSave');
  document.getElementById('backup-load').textContent = t('backupLoad');
  if (current && dialog.open) render();
}

function setMsg(text, cls = '') {
  const m = document.getElementById('backup-msg');
  m.textContent = text;
  m.className = 'msg ' + cls;
}

// The download: fetched first, so a module not read yet is a message, not a broken file.
async function saveToFile() {
  setMsg(t('backupSaving'));
  let res;
  try {
    res = await fetch('backup.xml', { cache: 'no-store' });
  } catch (e) {
    setMsg(t('saveNoServer'), 'error');
    return;
  }
  if (res.status !== 200) { setMsg(res.status === 503 ? t('backupNotReady') : t('saveNoServer'), 'error'); return; }
  const blob = await res.blob();
  const m = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const name = m ? m[1] : 'tarvo-settings.xml';
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  setMsg(t('backupSaved', name), 'ok');
}

async function loadFile(f) {
  if (f.size > FILE_LIMIT) { setMsg(t('backupTooBig'), 'error'); return; }
  if (hasUnsaved() && !(await ask(t('restoreUnsaved'), t('restoreGo'), t('confirmNo')))) return;
  setMsg(t('backupReading'));
  let text;
  try { text = await f.text(); } catch (e) { setMsg(t('fileError'), 'error'); return; }
  const plan = await askPlan(text);
  if (!plan) return;
  setMsg('');
  current = { file: text, plan, results: new Map(), chosen: defaultChoice(plan), summary: null, unfolded: new Set() };
  render();
  if (!dialog.open) dialog.showModal();
  const first = dialog.querySelector('input[type="checkbox"]:not(:disabled)') || dialog.querySelector('[data-role="restore-close"]');
  if (first) first.focus();
}

// The program's plan of a file; null (with the message shown) when it does not answer.
async function askPlan(text) {
  try {
    return parsePlan(await fetchXml('restore.xml', { method: 'POST', body: text, timeoutMs: 15000 }));
  } catch (err) {
    setMsg(err.kind === 'net' ? t('saveNoServer') : t('saveFailure', err.message), 'error');
    return null;
  }
}

function texts(node) {
  return node ? { cs: node.getAttribute('cs') || '', en: node.getAttribute('en') || '' } : null;
}
function say(x) { return x ? (app.lang === 'en' ? x.en : x.cs) : ''; }

function parsePlan(doc) {
  const p = doc.getElementsByTagName('plan')[0];
  if (!p) throw Object.assign(new Error('no plan'), { kind: 'malformed' });
  const a = (n) => p.getAttribute(n) || '';
  return {
    fits: a('fits') === '1',
    backup: { id: a('backup'), device: a('backup-device'), firmware: a('backup-firmware'), saved: a('saved') },
    module: { id: a('module'), device: a('device'), firmware: a('firmware') },
    refusal: texts([...p.children].find((c) => c.nodeName === 'refusal')),
    warnings: [...p.children].filter((c) => c.nodeName === 'warning').map(texts),
    boxes: [...p.children].filter((c) => c.nodeName === 'box').map((b) => ({
      id: Number(b.getAttribute('id')),
      cutsLink: b.getAttribute('cuts-link') === '1',
      warning: texts([...b.children].find((c) => c.nodeName === 'warning')),
      changes: [...b.children].filter((c) => c.nodeName === 'change').map((c) => ({
        item: Number(c.getAttribute('item')), field: c.getAttribute('field'), from: c.getAttribute('from'), to: c.getAttribute('to'),
      })),
      save: ([...b.children].find((c) => c.nodeName === 'save') || { textContent: '' }).textContent,
    })),
  };
}

// Every box with changes, except those that can cut the connection.
function defaultChoice(plan) {
  return new Set(plan.boxes.filter((b) => b.changes.length && !b.cutsLink).map((b) => b.id));
}

function quoted(s) { return app.lang === 'en' ? '\u201c' + s + '\u201d' : '\u201e' + s + '\u201c'; }

// A value of the file as the settings panels show it.
function shown(box, field, v) {
  if (v === '' || v === null || v === undefined) return box === 1 || field !== 'name' ? t('none') : quoted('');
  const n = Number(v);
  if (['hide', 'change', 'tend', 'enbw'].includes(field)) return v === '1' ? t('yes') : t('no');
  if (field === 'name') return quoted(v);
  if (field === 'cnt') return t('cmo' + v);
  if (field === 'mde') return t('mode' + v);
  if (field === 'nosns') return t('sensor' + v);
  if (field === 'prot') return t('prot' + v);
  if (field === 'spd') return BAUDS[n] !== undefined ? BAUDS[n] + ' Bd' : v;
  if (field === 'units') return v === 'F' ? '°F' : v === 'K' ? 'K' : '°C';
  if (field === 'on' || field === 'off') return t('picN', v);
  if (field === 'tx' || field === 'ty') return Number.isFinite(n) ? fmtDec(n / 10, 1) : v;
  if (field === 'tl' || field === 'th') return Number.isFinite(n) ? fmtDec(n, 1) : v;
  return v;
}

function place(box, item) {
  if (box === 10) return t('input', item);
  if (box === 11) return t('output', item);
  return '';
}

function fmtSaved(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(app.lang === 'en' ? 'en-GB' : 'cs-CZ', { dateStyle: 'medium', timeStyle: 'short' });
}

function render() {
  const { plan, results, chosen } = current;
  const busy = !!dialog.dataset.busy;
  const title = el('h2', { id: 'restore-title', text: t('restoreTitle') });
  // which backup into which module, as far as the file and the module told
  const lines = [];
  if (plan.backup.id) lines.push(t('restoreFrom', plan.backup.id, plan.backup.device, plan.backup.firmware, fmtSaved(plan.backup.saved)));
  if (plan.module.id) lines.push(t('restoreInto', plan.module.id, plan.module.device, plan.module.firmware));
  const who = el('p', { class: 'restore-who' }, ...lines.flatMap((l, i) => (i ? [el('br'), l] : [l])));
  const body = lines.length ? [title, who] : [title];
  if (!plan.fits) {
    body.push(el('div', { class: 'note note-error', 'data-role': 'restore-refusal', role: 'alert' },
      el('strong', { text: t('restoreRefused') }), ' ', say(plan.refusal)));
  }
  for (const w of plan.warnings) body.push(el('div', { class: 'note note-warn', 'data-role': 'restore-warning', text: say(w) }));
  // boxes with something to do or to report get a section; the others one line
  const boxes = el('div', { class: 'restore-boxes' });
  const same = [];
  for (const b of plan.boxes) {
    if (b.changes.length || results.has(b.id)) boxes.append(renderBox(b, results.get(b.id), chosen.has(b.id), busy));
    else same.push(t('panel' + b.id));
  }
  if (plan.fits) {
    if (!plan.boxes.some((b) => b.changes.length) && !results.size) body.push(el('p', { class: 'note note-ok', text: t('restoreNothing') }));
    if (boxes.childNodes.length) body.push(boxes);
    if (same.length) body.push(el('p', { class: 'muted', 'data-role': 'restore-unchanged', text: t('restoreSame', same.join(', ')) }));
  }
  if (current.summary) body.push(el('div', { class: 'note ' + current.summary.cls, 'data-role': 'restore-summary', role: 'status', text: current.summary.text }));
  const apply = el('button', { type: 'button', class: 'btn btn-primary', 'data-role': 'restore-apply', text: busy ? t('restoreBusy') : t('restoreApply'),
    disabled: busy || !plan.fits || !plan.boxes.some((b) => chosen.has(b.id) && b.changes.length), onclick: applyChosen });
  const close = el('button', { type: 'button', class: 'btn', 'data-role': 'restore-close', text: t('restoreClose'), disabled: busy,
    onclick: () => dialog.close() });
  body.push(el('div', { class: 'row-end' }, ...(plan.fits ? [apply] : []), close));
  const focused = document.activeElement && dialog.contains(document.activeElement) ? document.activeElement.dataset.key : null;
  dialog.replaceChildren(...body);
  if (focused) { const again = dialog.querySelector(`[data-key="${focused}"]`); if (again) again.focus(); }
}

function renderBox(b, result, isChosen, busy) {
  const id = 'restore-box-' + b.id;
  const check = el('input', { type: 'checkbox', id, 'data-key': 'box' + b.id, disabled: busy || !b.changes.length });
  check.checked = isChosen && b.changes.length > 0;
  check.addEventListener('change', () => {
    if (check.checked) current.chosen.add(b.id); else current.chosen.delete(b.id);
    render();
  });
  const n = rowsOf(b).length;
  const count = n === 1 ? t('restoreChange1') : n ? t('restoreChanges', n) : t('restoreNoChange');
  const state = result ? el('span', { class: 'state restore-state restore-' + result.kind, 'data-role': 'restore-result', text: result.text }) : null;
  const head = el('div', { class: 'restore-head' },
    el('label', { for: id }, check, el('span', { class: 'restore-name', text: t('panel' + b.id) }), el('span', { class: 'muted', text: ' · ' + count })),
    state);
  const box = el('section', { class: 'restore-box' + (b.cutsLink ? ' cuts-link' : ''), 'data-box': b.id }, head);
  if (b.cutsLink && b.warning) box.append(el('p', { class: 'note note-warn', 'data-role': 'restore-link-warning', text: say(b.warning) }));
  if (b.changes.length) {
    const rows = rowsOf(b).map((c) => el('tr', { 'data-field': c.field, 'data-item': c.item },
      el('th', { scope: 'row', text: [c.whole ? t('wholeModule') : place(b.id, c.item), t(LABELS[b.id] && LABELS[b.id][c.field] || c.field)].filter(Boolean).join(' · ') }),
      el('td', { class: 'from', text: shown(b.id, c.field, c.from) }),
      el('td', { class: 'arrow', 'aria-hidden': 'true', text: '→' }),
      el('td', { class: 'to', text: shown(b.id, c.field, c.to) })));
    const table = el('table', { class: 'changes' },
      el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: t('restoreField') }), el('th', { scope: 'col', text: t('restoreNow') }),
        el('th', { 'aria-hidden': 'true' }), el('th', { scope: 'col', text: t('restoreBackupValue') }))),
      el('tbody', {}, ...rows));
    if (rows.length <= FOLD_FROM) {
      box.append(table);
    } else {
      // a long list (every output renamed) stays folded until asked for
      const details = el('details', { open: current.unfolded.has(b.id) }, el('summary', { text: t('restoreShow', rows.length) }), table);
      details.addEventListener('toggle', () => { if (details.open) current.unfolded.add(b.id); else current.unfolded.delete(b.id); });
      box.append(details);
    }
  }
  return box;
}

// The rows of a box's changes. Sampling is one value of the whole module that every
// input carries: one row when it changes alike for all of them.
function rowsOf(b) {
  if (b.id !== 10) return b.changes;
  const sampl = b.changes.filter((c) => c.field === 'sampl');
  const inputs = new Set(b.changes.map((c) => c.item)).size;
  const alike = sampl.length > 1 && sampl.every((c) => c.from === sampl[0].from && c.to === sampl[0].to);
  if (!alike || sampl.length < inputs) return b.changes;
  return [{ ...sampl[0], item: 0, whole: true }, ...b.changes.filter((c) => c.field !== 'sampl')];
}

// The chosen boxes in the plan's order through /save.xml, one at a time; the ones that
// can cut the connection after the others have been read back.
async function applyChosen() {
  const { plan, chosen, results } = current;
  const todo = plan.boxes.filter((b) => chosen.has(b.id) && b.changes.length);
  if (!todo.length) return;
  if (todo.some((b) => b.cutsLink) && !(await ask(t('restoreLinkAsk'), t('restoreLinkGo'), t('confirmNo')))) return;
  dialog.dataset.busy = '1';
  current.summary = null;
  results.clear();
  for (const b of plan.boxes) if (b.changes.length) results.set(b.id, chosen.has(b.id) ? { kind: 'waiting', text: t('restoreWaiting') } : { kind: 'skipped', text: t('restoreSkipped') });
  render();
  discard();
  let lost = false;
  let failed = false;
  let restarts = false;
  const run = async (b) => {
    if (lost) { results.set(b.id, { kind: 'failed', text: t('restoreLost') }); return; }
    const r = await postSave(b.save);
    if (r.status === 0) {
      failed = true;
      lost = !!r.net;
      results.set(b.id, { kind: 'failed', text: r.net ? t('restoreLost') : r.failure ? t('saveFailure', r.failure) : t('restoreFailed') });
    } else {
      restarts = restarts || r.status === 4;
      results.set(b.id, { kind: 'done', text: t('restoreDone') });
    }
    render();
  };
  for (const b of todo) if (!b.cutsLink) await run(b);
  // what the module holds now (the program answers each save after reading it back)
  const checked = todo.filter((b) => !b.cutsLink);
  if (checked.length && !lost) {
    current.summary = { cls: 'note-muted', text: t('restoreChecking') };
    render();
    const again = await askPlan(current.file);
    if (again && again.fits) {
      const left = again.boxes.filter((b) => checked.some((c) => c.id === b.id));
      const n = left.reduce((sum, b) => sum + b.changes.length, 0);
      for (const b of left) {
        const old = plan.boxes.find((x) => x.id === b.id);
        old.changes = b.changes;
        old.save = b.save;
      }
      current.summary = n ? { cls: 'note-error', text: t('restoreLeft', n) } : { cls: failed ? 'note-error' : 'note-ok', text: failed ? t('restorePartly') : t('restoreVerified') };
    } else {
      current.summary = null;
    }
  }
  for (const b of todo) if (b.cutsLink) await run(b);
  if (failed && (!current.summary || current.summary.cls !== 'note-error')) current.summary = { cls: 'note-error', text: t('restorePartly') };
  delete dialog.dataset.busy;
  // what was chosen and still differs stays chosen for another try
  current.chosen = new Set(todo.filter((b) => b.changes.length).map((b) => b.id));
  render();
  if (restarts) { showBanner(t('savedEth')); waitForRestart(); return; }
  await reloadAll(20);
  await loadHeartbeat();
  mc.refresh();
}
