// settings.js: one panel per box that the heartbeat's "panels" offers, in its order.
// Each panel shows what /settings.xml holds, marks changed fields, checks them before
// sending and posts a /save.xml document; the answer's status decides what follows
// (0 failed, 1 done, 2 language changed, 4 network changed and the module restarts).
import { app, t, el, fetchXml, parseNum, PICTURES, picUrl, ask, showBanner, setLang, loadHeartbeat, fmtDec } from './main.js';
import * as mc from './mc.js';

const BAUDS = [110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];
// windows-1250 holds ASCII and these characters; names are stored in it on the module
const CP1250 = '€‚„…†‡‰Š‹ŚŤŽŹ‘’“”•–—™š›śťžź\u00a0ˇ˘Ł¤Ą¦§¨©Ş«¬\u00ad®Ż°±˛ł´µ¶·¸ąş»Ľ˝ľżŔÁÂĂÄĹĆÇČÉĘËĚÍÎĎĐŃŇÓÔŐÖ×ŘŮÚŰÜÝŢßŕáâăäĺćçčéęëěíîďđńňóôőö÷řůúűüýţ˙';

let sets = new Map();      // box -> <set> element of /settings.xml
let loaded = false;
let loading = null;
let shownBox = null;
let requestedBox = null;  // the box the address asked for before the heartbeat arrived
const panels = new Map();  // box -> panel object (fields, elements)
let restartWatch = 0;

export function init() {}

export function heartbeatChanged() { renderTabs(); }

export function hasUnsaved() {
  for (const p of panels.values()) if (changedFields(p).length) return true;
  return false;
}

export function discard() {
  for (const p of panels.values()) for (const f of p.fields) { f.set(f.orig); markField(p, f); }
  for (const p of panels.values()) updateActions(p);
}

function offered() { return app.heartbeat ? app.heartbeat.panels : []; }

function renderTabs() {
  const nav = document.getElementById('panel-tabs');
  const boxes = offered();
  const want = boxes.join();
  if (nav.dataset.boxes !== want) {
    nav.dataset.boxes = want;
    nav.replaceChildren(...boxes.map((b) => el('a', { href: '#/settings/' + b, 'data-box': b, text: t('panel' + b) })));
  }
  for (const a of nav.children) {
    a.textContent = t('panel' + a.dataset.box);
    if (Number(a.dataset.box) === shownBox) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  if (!document.getElementById('view-settings').hidden) show(shownBox);
}

// Shows one panel (the first offered one when box is null or not offered).
export async function show(box) {
  const boxes = offered();
  if (box !== null && box !== undefined) requestedBox = box;
  if (!boxes.length) return;
  if (!boxes.includes(box)) box = boxes.includes(requestedBox) ? requestedBox : boxes[0];
  shownBox = box;
  for (const a of document.getElementById('panel-tabs').children) {
    if (Number(a.dataset.box) === box) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  const host = document.getElementById('panels');
  if (!loaded) {
    host.replaceChildren(el('div', { class: 'empty', text: t('reloadWait') }));
    await load();
    if (shownBox !== box) return;
  }
  if (!loaded) {
    host.replaceChildren(el('div', { class: 'empty', text: t('settingsNoData') }));
    setTimeout(() => { if (shownBox === box && !document.getElementById('view-settings').hidden) show(box); }, 2000);
    return;
  }
  let p = panels.get(box);
  if (!p) { p = buildPanel(box); panels.set(box, p); }
  if (host.firstChild !== p.el) host.replaceChildren(p.el);
}

// Reads /settings.xml; after a save the module's configuration is read back first,
// so the document may be missing for a while.
async function load(tries = 1) {
  if (loading) return loading;
  loading = (async () => {
    for (let i = 0; i < tries; i++) {
      try {
        const doc = await fetchXml('settings.xml');
        const next = new Map();
        for (const s of doc.documentElement.children) {
          if (s.nodeName !== 'set') continue;
          const b = parseNum(s.getAttribute('box'));
          if (b !== null) next.set(b, s);
        }
        sets = next;
        loaded = true;
        return true;
      } catch (err) {
        if (i + 1 < tries) await new Promise((r) => setTimeout(r, 1000));
      }
    }
    return false;
  })();
  try { return await loading; } finally { loading = null; }
}

// After a save or a language change: forget every panel and draw the shown one anew.
export async function reloadAll(tries = 1) {
  const ok = await load(tries);
  if (ok) {
    panels.clear();
    if (!document.getElementById('view-settings').hidden && shownBox !== null) show(shownBox);
  }
  return ok;
}

export function relabel() {
  renderTabs();
  // panels are rebuilt with the new texts; values being edited are carried over
  for (const [box, p] of panels) {
    const edits = p.fields.map((f) => f.get());
    const fresh = buildPanel(box);
    fresh.fields.forEach((f, i) => { if (edits[i] !== undefined) { f.set(edits[i]); markField(fresh, f); } });
    updateActions(fresh);
    panels.set(box, fresh);
    if (p.el.parentNode) p.el.replaceWith(fresh.el);
  }
}

// ---- the fields ----------------------------------------------------------------------

function cp1250Check(text) {
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x20) return ch;
    if (c >= 0x80 && !CP1250.includes(ch)) return ch;
  }
  return null;
}

function ipOk(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text.trim());
  return !!m && m.slice(1).every((x) => Number(x) <= 255);
}

function maskOk(text) {
  const n = text.trim().split('.').reduce((acc, x) => acc * 256 + Number(x), 0);
  const inv = (~n) >>> 0;
  return ((inv + 1) & inv) === 0;
}

function tempRange() {
  const u = app.heartbeat ? app.heartbeat.unit : 'C';
  return u === 'F' ? [-67, 257] : u === 'K' ? [218, 398] : [-55, 125];
}

// The error text for a field's current value, or '' when it is fine.
function check(f) {
  const v = f.get();
  if (f.readonly) return '';
  if (f.kind === 'text') {
    const bad = cp1250Check(v);
    if (bad) return t('errChars', bad);
    if (v.length > f.bytes) return t('errBytes', f.bytes, v.length);
  } else if (f.kind === 'int') {
    const n = parseNum(v);
    if (n === null || !Number.isInteger(n) || n < f.min || n > f.max) return t('errInt', f.min, f.max);
  } else if (f.kind === 'dec') {
    const n = parseNum(v);
    const [lo, hi] = f.range ? f.range() : [f.min, f.max];
    if (n === null || n < lo || n > hi) return t('errNum', fmtDec(lo, 1), fmtDec(hi, 1));
  } else if (f.kind === 'ip') {
    if (!ipOk(v)) return t('errIp');
    if (f.mask && !maskOk(v)) return t('errMask');
  }
  return '';
}

let fieldSeq = 0;

function makeField(def) {
  const f = Object.assign({ group: 0 }, def);
  const id = 'f' + (++fieldSeq);
  f.wrap = el('div', { class: 'field' + (f.kind === 'check' ? ' check' : ''), 'data-key': f.attr });
  f.err = el('div', { class: 'err', id: id + '-err', 'aria-live': 'polite', hidden: true });
  const hintId = f.hint ? id + '-hint' : null;
  if (f.kind === 'select') {
    f.input = el('select', { id, 'aria-describedby': [hintId, id + '-err'].filter(Boolean).join(' ') },
      ...f.options.map(([v, label]) => el('option', { value: v, text: label })));
    f.get = () => f.input.value;
    f.set = (v) => { f.input.value = v; if (f.input.value !== v) { f.input.append(el('option', { value: v, text: v })); f.input.value = v; } };
    f.wrap.append(el('label', { for: id, text: f.label }), f.input);
  } else if (f.kind === 'check') {
    f.input = el('input', { type: 'checkbox', id });
    f.get = () => (f.input.checked ? '1' : '0');
    f.set = (v) => { f.input.checked = v === '1'; };
    f.wrap.append(f.input, el('label', { for: id, text: f.label }));
  } else if (f.kind === 'pic') {
    const summaryImg = el('img', { alt: '', src: picUrl(0), width: 40, height: 40 });
    const group = el('fieldset', { class: 'pics' }, el('legend', { text: f.label }));
    f.radios = PICTURES.map((n) => {
      const r = el('input', { type: 'radio', name: id, value: String(n), 'aria-label': t('picN', n) });
      group.append(el('label', { title: t('picN', n) }, r, el('img', { alt: '', src: picUrl(n), width: 40, height: 40 })));
      return r;
    });
    f.get = () => { const r = f.radios.find((x) => x.checked); return r ? r.value : f.other || '0'; };
    f.set = (v) => {
      const r = f.radios.find((x) => x.value === v);
      f.radios.forEach((x) => { x.checked = x === r; });
      if (!r) f.other = v;
      summaryImg.src = picUrl(PICTURES.includes(Number(v)) ? Number(v) : 0);
    };
    f.input = group;
    const details = el('details', {}, el('summary', { class: 'label' }, f.label + ' ', summaryImg), group);
    f.wrap.append(details);
  } else {
    f.input = el('input', { type: 'text', id, inputmode: f.kind === 'int' ? 'numeric' : f.kind === 'dec' ? 'decimal' : null,
      autocomplete: 'off', spellcheck: 'false', readonly: f.readonly || null,
      'aria-describedby': [hintId, id + '-err'].filter(Boolean).join(' ') });
    f.get = () => f.input.value.trim();
    f.set = (v) => { f.input.value = v; };
    f.wrap.append(el('label', { for: id, text: f.label }), f.input);
  }
  if (f.hint) f.wrap.append(el('div', { class: 'hint', id: hintId, text: f.hint }));
  f.wrap.append(f.err);
  f.set(f.orig);
  return f;
}

function markField(p, f) {
  const changed = f.get() !== f.orig;
  f.wrap.classList.toggle('changed', changed);
  if (!changed && !f.wrap.classList.contains('invalid')) return;
  const msg = changed ? check(f) : '';
  f.wrap.classList.toggle('invalid', !!msg);
  f.err.textContent = msg;
  f.err.hidden = !msg;
  if (f.input.setAttribute) f.input.setAttribute('aria-invalid', msg ? 'true' : 'false');
}

function changedFields(p) { return p.fields.filter((f) => !f.readonly && f.get() !== f.orig); }

function updateActions(p) {
  if (!p.save) return;
  const n = changedFields(p).length;
  p.save.disabled = n === 0 || p.busy;
  if (!p.busy && !p.keepMsg) setMsg(p, n ? t('changedCount', n) : '', '');
}

function setMsg(p, text, cls) {
  p.msg.textContent = text;
  p.msg.className = 'msg ' + (cls || '');
}

function attr(s, name, def = '') {
  const v = s ? s.getAttribute(name) : null;
  return v === null ? def : v;
}

// Degrees from the document's tenths (thermostat) or degrees (thermometer), as typed.
function tenthsText(v) { const n = parseNum(v); return n === null ? '' : String(n / 10); }
function degText(v) { const n = parseNum(v); return n === null ? '' : String(Math.round(n * 10) / 10); }

// ---- the panels --------------------------------------------------------------------

function buildPanel(box) {
  const s = sets.get(box);
  const p = { box, fields: [], groups: [], busy: false, keepMsg: false };
  const body = el('div', {});
  p.el = el('section', { class: 'panel', 'data-box': box, 'aria-labelledby': 'panel-title-' + box },
    el('h2', { id: 'panel-title-' + box, text: t('panel' + box) }), body);
  if (!s) {
    body.append(el('p', { class: 'muted', text: t('panelNoData') }));
    return p;
  }
  const old = app.heartbeat && app.heartbeat.old;
  const group = (title, fixed, defs, id) => {
    const g = { fixed, fields: defs.map((d) => makeField(d)) };
    g.fields.forEach((f) => { f.group = p.groups.length; });
    p.groups.push(g);
    p.fields.push(...g.fields);
    const grid = el('div', { class: 'fields' }, ...g.fields.map((f) => f.wrap));
    body.append(title ? el('div', { class: 'item', 'data-item': id }, el('h3', { text: title }), grid) : grid);
    return g;
  };
  const name = (attrName, value, bytes) => ({ attr: attrName, kind: 'text', label: t('name'), orig: value, bytes });
  const pic = (attrName, label, value) => ({ attr: attrName, kind: 'pic', label, orig: value });
  const flag = (attrName, label, value) => ({ attr: attrName, kind: 'check', label, orig: value === '1' || value === 'true' ? '1' : '0' });

  if (box === 10) {
    for (const it of s.getElementsByTagName('item')) {
      const id = attr(it, 'id');
      const defs = [name('str1', attr(it, 'name'), 18), flag('num5', t('hidden'), attr(it, 'hide', '0')),
        pic('num2', t('picOn'), attr(it, 'on', '3')), pic('num3', t('picOff'), attr(it, 'off', '4')),
        { attr: 'num4', kind: 'select', label: t('counterMode'), orig: attr(it, 'cnt', '0'), options: [0, 1, 2, 3].map((n) => [String(n), t('cmo' + n)]) },
        flag('num6', t('change'), attr(it, 'change', '0'))];
      defs.push({ attr: 'num7', kind: 'int', label: t('sampling'), orig: attr(it, 'sampl', '10'), min: 0, max: 255, hidden: old });
      const g = group(t('input', id) + (attr(it, 'name').trim() ? ' – ' + attr(it, 'name') : ''), { num1: id }, defs, id);
      g.fields.forEach((f) => { if (f.hidden) f.wrap.hidden = true; });
    }
  } else if (box === 11) {
    for (const it of s.getElementsByTagName('item')) {
      const id = attr(it, 'id');
      const modes = (old ? [0, 1, 2] : [0, 1, 2, 3, 4, 5, 6]).map((n) => [String(n), t('mode' + n)]);
      const g = group(t('output', id) + (attr(it, 'name').trim() ? ' – ' + attr(it, 'name') : ''), { num1: id }, [
        name('str1', attr(it, 'name'), 18), flag('num4', t('hidden'), attr(it, 'hide', '0')),
        pic('num2', t('picOn'), attr(it, 'on', '3')), pic('num3', t('picOff'), attr(it, 'off', '4')),
        { attr: 'num6', kind: 'select', label: t('mode'), orig: attr(it, 'mde', '0'), options: modes },
        { attr: 'num7', kind: 'int', label: t('length'), orig: attr(it, 'len', '1'), min: 1, max: 255, role: 'len' },
        { attr: 'num0', kind: 'dec', label: t('thermoX'), orig: tenthsText(attr(it, 'tx', '1250')), range: tempRange, tenths: true, role: 'thermo' },
        { attr: 'num5', kind: 'dec', label: t('thermoY'), orig: tenthsText(attr(it, 'ty', '-550')), range: tempRange, tenths: true, role: 'thermo' },
        flag('num8', t('tend'), attr(it, 'tend', '0')),
        { attr: 'num9', kind: 'select', label: t('sensor'), orig: attr(it, 'nosns', '0'), options: [0, 1, 2].map((n) => [String(n), t('sensor' + n)]) },
      ], id);
      g.fields.find((f) => f.attr === 'num8').role = 'thermo';
      g.fields.find((f) => f.attr === 'num9').role = 'thermo';
      const modeField = g.fields.find((f) => f.attr === 'num6');
      const showByMode = () => {
        const m = Number(modeField.get());
        for (const f of g.fields) {
          if (f.role === 'thermo') f.wrap.hidden = m < 3;
          if (f.role === 'len') f.wrap.hidden = m === 0;
        }
      };
      modeField.input.addEventListener('change', showByMode);
      showByMode();
    }
  } else if (box === 13) {
    const it = s.getElementsByTagName('item')[0];
    group(null, { num1: attr(it, 'id', '1') }, [
      flag('num4', t('hidden'), attr(it, 'hide', '0')),
      flag('num2', t('tEnabled'), attr(it, 'enbw', '0')),
      flag('num3', t('tSound'), attr(it, 'snd', '0') === '0' ? '0' : '1'),
      { attr: 'str2', kind: 'dec', label: t('tLow'), orig: degText(attr(it, 'tl', '-55')), range: tempRange },
      { attr: 'str1', kind: 'dec', label: t('tHigh'), orig: degText(attr(it, 'th', '125')), range: tempRange },
    ]);
  } else if (box === 12) {
    group(null, {}, [
      { attr: 'mac', kind: 'text', label: t('mac'), orig: attr(s, 'mac'), readonly: true },
      { attr: 'sn', kind: 'text', label: t('sn'), orig: attr(s, 'sn'), readonly: true },
      { attr: 'info', kind: 'text', label: t('info'), orig: attr(s, 'info'), readonly: true },
    ]);
    body.append(el('p', { class: 'muted', text: t('readOnly') }));
    return p;
  } else if (box === 8) {
    const g = group(null, {}, [
      { attr: 'str1', kind: 'text', label: t('location'), orig: attr(s, 'name'), bytes: 15 },
      { attr: 'str3', kind: 'select', label: t('units'), orig: attr(s, 'units', 'C'), options: [['C', '°C'], ['F', '°F'], ['K', 'K']] },
      { attr: 'str2', kind: 'select', label: t('language'), orig: attr(s, 'lang', 'c'), options: [['c', TEXTS_LANG.c], ['e', TEXTS_LANG.e]] },
    ]);
    if (old) g.fields[1].wrap.hidden = true;
  } else if (box === 16) {
    group(null, {}, [
      { attr: 'num1', kind: 'int', label: t('address'), orig: attr(s, 'addr', '49'), min: 0, max: 254 },
      { attr: 'num2', kind: 'select', label: t('baud'), orig: attr(s, 'spd', '10'), options: BAUDS.map((b, i) => [String(i), String(b)]) },
      { attr: 'num3', kind: 'select', label: t('protocol'), orig: attr(s, 'prot', '1'), options: [['1', t('prot1')], ['2', t('prot2')]] },
    ]);
  } else if (box === 1) {
    group(null, {}, [
      { attr: 'ip1', kind: 'ip', label: t('ip'), orig: attr(s, 'ip') },
      { attr: 'ip2', kind: 'ip', label: t('mask'), orig: attr(s, 'mask'), mask: true },
      { attr: 'ip3', kind: 'ip', label: t('gate'), orig: attr(s, 'gate') },
      { attr: 'ip4', kind: 'ip', label: t('dns'), orig: attr(s, 'dip') },
      { attr: 'num1', kind: 'int', label: t('wport'), orig: attr(s, 'wport', '80'), min: 1, max: 65535 },
      { attr: 'num2', kind: 'int', label: t('lport'), orig: attr(s, 'lport', '10001'), min: 1, max: 65535, hint: t('lportHint') },
      { attr: 'ip5', kind: 'ip', label: t('rip'), orig: attr(s, 'rip') },
      { attr: 'num4', kind: 'int', label: t('rport'), orig: attr(s, 'rport', '0'), min: 0, max: 65535 },
      { attr: 'num3', kind: 'int', label: t('ethMode'), orig: attr(s, 'mode', '0'), min: 0, max: 255 },
      { attr: 'num5', kind: 'int', label: t('mport'), orig: attr(s, 'mport', '502'), min: 0, max: 65535 },
    ]);
  }

  p.save = el('button', { type: 'submit', class: 'btn btn-primary', 'data-role': 'save', text: t('save') });
  p.undo = el('button', { type: 'button', class: 'btn', text: t('reset') });
  p.msg = el('span', { class: 'msg', role: 'status', 'aria-live': 'polite', 'data-role': 'panel-msg' });
  const form = el('form', { novalidate: true }, ...p.el.childNodes);
  form.append(el('div', { class: 'panel-actions' }, p.save, p.undo, p.msg));
  p.el.replaceChildren(form);
  form.addEventListener('input', (e) => onEdit(p, e));
  form.addEventListener('change', (e) => onEdit(p, e));
  form.addEventListener('submit', (e) => { e.preventDefault(); save(p); });
  p.undo.addEventListener('click', () => { for (const f of p.fields) { f.set(f.orig); markField(p, f); } p.keepMsg = false; updateActions(p); });
  updateActions(p);
  return p;
}

const TEXTS_LANG = { c: 'čeština / Czech', e: 'angličtina / English' };

function onEdit(p) {
  p.keepMsg = false;
  for (const f of p.fields) {
    if (f.kind === 'pic') {
      const img = f.wrap.querySelector('summary img');
      const n = Number(f.get());
      if (img) img.src = picUrl(PICTURES.includes(n) ? n : 0);
    }
    markField(p, f);
  }
  updateActions(p);
}

function buildDocument(groups) {
  const doc = document.implementation.createDocument(null, 'root', null);
  for (const { box, attrs } of groups) {
    const s = doc.createElement('set');
    s.setAttribute('box', String(box));
    for (const [k, v] of attrs) s.setAttribute(k, v);
    doc.documentElement.append(s);
  }
  return new XMLSerializer().serializeToString(doc);
}

function groupAttrs(g) {
  const attrs = Object.entries(g.fixed);
  for (const f of g.fields) {
    if (f.readonly) continue;
    let v = f.get();
    if (f.kind === 'dec') {
      const n = parseNum(v);
      v = f.tenths ? String(Math.round(n * 10)) : String(n);
    }
    attrs.push([f.attr, v]);
  }
  return attrs;
}

async function save(p) {
  const changed = changedFields(p);
  if (!changed.length || p.busy) return;
  // check every field of the groups being sent, not only the changed ones
  const groups = [...new Set(changed.map((f) => f.group))].map((i) => p.groups[i]);
  let firstBad = null;
  for (const g of groups) {
    for (const f of g.fields) {
      const msg = check(f);
      f.wrap.classList.toggle('invalid', !!msg);
      f.err.textContent = msg;
      f.err.hidden = !msg;
      if (msg && !firstBad) firstBad = f;
    }
  }
  if (firstBad) {
    p.keepMsg = true;
    setMsg(p, t('fixErrors'), 'error');
    if (firstBad.input.focus) firstBad.input.focus();
    return;
  }
  if (p.box === 1 && !(await ask(t('ethWarn'), t('ethGo'), t('confirmNo')))) return;
  const body = buildDocument(groups.map((g) => ({ box: p.box, attrs: groupAttrs(g) })));
  p.busy = true;
  p.keepMsg = true;
  p.save.disabled = true;
  setMsg(p, t('saving'), '');
  const status = await post(body);
  p.busy = false;
  await afterSave(p, status);
}

// Posts a settings document; the result status (0, 1, 2, 4), or an error text.
async function post(body) {
  try {
    const doc = await fetchXml('save.xml', { method: 'POST', body, timeoutMs: 30000 });
    const r = doc.getElementsByTagName('result')[0];
    const n = r ? parseNum(r.getAttribute('status')) : null;
    return n === null ? { status: 0 } : { status: n };
  } catch (err) {
    if (err.kind === 'failure') return { status: 0, failure: err.message };
    return { status: 0, net: err.kind === 'net' };
  }
}

async function afterSave(p, r) {
  if (r.status === 0) {
    setMsg(p, r.failure ? t('saveFailure', r.failure) : r.net ? t('saveNoServer') : t('saveFailed'), 'error');
    updateActions(p);
    p.keepMsg = true;
    return;
  }
  if (r.status === 4) {
    setMsg(p, t('savedEth'), 'ok');
    showBanner(t('savedEth'));
    waitForRestart();
    return;
  }
  if (r.status === 2) {
    setMsg(p, t('savedLang'), 'ok');
    await languageChanged();
    return;
  }
  setMsg(p, t('reloadWait'), '');
  await readBack(p.box);
}

// The module holds the new values once the program has read its configuration again.
async function readBack(box) {
  const ok = await reloadAll(20);
  await loadHeartbeat();
  mc.refresh();
  const target = panels.get(box) || panels.get(shownBox);
  if (target && target.msg) { target.keepMsg = true; setMsg(target, ok ? t('savedOk') : t('settingsNoData'), ok ? 'ok' : 'error'); }
}

async function languageChanged() {
  // the program reads the module's settings again first; the heartbeat follows them
  await reloadAll(20);
  await loadHeartbeat();
  await mc.refresh();
  const target = panels.get(shownBox);
  if (target && target.msg) { target.keepMsg = true; setMsg(target, t('savedOk'), 'ok'); }
}

// A network change restarts the module; the program reconnects after a while. Wait for
// the documents to go and come back (or to come back after a long quiet), then reload.
function waitForRestart() {
  clearTimeout(restartWatch);
  const started = Date.now();
  let sawLoss = false;
  const tick = async () => {
    let ok = false;
    try { await fetchXml('iss.xml', { timeoutMs: 3000 }); ok = true; } catch (e) { sawLoss = true; }
    if (ok && (sawLoss || Date.now() - started > 30000)) { showBanner(''); location.reload(); return; }
    restartWatch = setTimeout(tick, 2000);
  };
  restartWatch = setTimeout(tick, 2000);
}

// The header's language buttons: the language lives in the general settings (box 8).
export async function switchLanguage(letter) {
  if ((letter === 'e' ? 'en' : 'cs') === app.lang && app.heartbeat) return;
  if (!loaded) await load(3);
  const g = sets.get(8);
  if (!g) { setLang(letter === 'e' ? 'en' : 'cs'); return; }
  const body = buildDocument([{ box: 8, attrs: [['str1', attr(g, 'name')], ['str2', letter], ['str3', attr(g, 'units', 'C')]] }]);
  const r = await post(body);
  if (r.status === 2 || r.status === 1) {
    setLang(letter === 'e' ? 'en' : 'cs');
    await languageChanged();
  } else {
    showBanner(r.net ? t('saveNoServer') : t('saveFailed'), true);
    setTimeout(() => showBanner(''), 6000);
  }
}
