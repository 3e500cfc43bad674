// settings.js: one panel per box that the heartbeat's "panels" offers, in its order.
// Each panel shows what /settings.xml holds, marks changed fields, checks them before
// sending and posts a /save.xml document; the answer's status decides what follows
// (0 failed, 1 done, 2 language changed, 4 network changed and the module restarts).
// What is sent is what the person changed: a field left alone, or one its mode hides,
// goes back exactly as the module reported it. Values that belong to the whole module
// (sampling; "report changes" on old firmware) are one field, sent with every input.
import { app, t, el, fetchXml, parseNum, PICTURES, picUrl, ask, showBanner, setLang, loadHeartbeat, fmtDec, renderHeader } from './main.js';
import * as mc from './mc.js';
import * as backup from './backup.js';

const BAUDS = [110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];
// windows-1250 holds ASCII and these characters; names are stored in it on the module
const CP1250 = '€‚„…†‡‰Š‹ŚŤŽŹ‘’“”•–—™š›śťžź\u00a0ˇ˘Ł¤Ą¦§¨©Ş«¬\u00ad®Ż°±˛ł´µ¶·¸ąş»Ľ˝ľżŔÁÂĂÄĹĆÇČÉĘËĚÍÎĎĐŃŇÓÔŐÖ×ŘŮÚŰÜÝŢßŕáâăäĺćçčéęëěíîďđńňóôőö÷řůúűüýţ˙';
// Only the first 60 inputs have counters (and a counter mode).
const COUNTED_INPUTS = 60;
// Panels with more items than this get a filter.
const FILTER_FROM = 8;

let sets = new Map();      // box -> <set> element of /settings.xml
let loaded = false;
let loading = null;
let shownBox = null;
let requestedBox = null;  // the box the address asked for before the heartbeat arrived
const panels = new Map();  // box -> panel object (fields, elements)
let restartWatch = 0;

export function init() { backup.init(); }

export function heartbeatChanged() { renderTabs(); }

export function hasUnsaved() {
  for (const p of panels.values()) if (changedFields(p).length) return true;
  return false;
}

export function discard() {
  for (const p of panels.values()) resetPanel(p);
}

// The firmware version from the module's identification ("v0100.03.30": 3 and "30"),
// once the settings document has been read; null before.
export function firmwareVersion() {
  const m = /\bv\d+\.(\d+)\.(\d+)\b/.exec(attr(sets.get(12), 'info'));
  return m ? { major: Number(m[1]), minor: m[2].padStart(2, '0') } : null;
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
        // while a save is under way the program reads the module's settings back and
        // has none to give: ask once it has answered (another panel's or a language switch)
        await savesAnswered();
        const doc = await fetchXml('settings.xml');
        const next = new Map();
        for (const s of doc.documentElement.children) {
          if (s.nodeName !== 'set') continue;
          const b = parseNum(s.getAttribute('box'));
          if (b !== null) next.set(b, s);
        }
        sets = next;
        loaded = true;
        if (app.heartbeat) renderHeader();   // the exact firmware version is known now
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
  backup.relabel();
  // panels are rebuilt with the new texts; values being edited are carried over
  for (const [box, p] of panels) {
    const edits = p.fields.map((f) => f.get());
    const fresh = buildPanel(box);
    fresh.fields.forEach((f, i) => { if (edits[i] !== undefined) f.set(edits[i]); });
    if (p.filter && fresh.filter) { fresh.filter.value = p.filter.value; fresh.applyFilter(); }
    onEdit(fresh);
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

// A field of a panel. def: attr (the /save.xml attribute), kind (text, int, dec, ip,
// select, check, pic, value), label, orig (the value as the form shows it), raw (the
// document's value, sent back while the field is unchanged; orig when not given).
function makeField(def) {
  const f = Object.assign({ group: 0, off: false }, def);
  const id = 'f' + (++fieldSeq);
  f.id = id;
  f.wrap = el('div', { class: 'field kind-' + f.kind + (f.kind === 'check' ? ' check' : '') + (f.kind === 'value' ? ' value' : ''), 'data-key': f.attr });
  f.err = el('div', { class: 'err', id: id + '-err', 'aria-live': 'polite', hidden: true });
  const hintId = f.hint ? id + '-hint' : null;
  const described = [hintId, id + '-err'].filter(Boolean).join(' ');
  if (f.kind === 'select') {
    f.input = el('select', { id, 'aria-describedby': described },
      ...f.options.map(([v, label]) => el('option', { value: v, text: label })));
    f.get = () => f.input.value;
    f.set = (v) => { f.input.value = v; if (f.input.value !== v) { f.input.append(el('option', { value: v, text: v })); f.input.value = v; } };
    f.wrap.append(el('label', { for: id, text: f.label }), f.input);
  } else if (f.kind === 'check') {
    f.input = el('input', { type: 'checkbox', id, 'aria-describedby': described });
    f.get = () => (f.input.checked ? '1' : '0');
    f.set = (v) => { f.input.checked = v === '1'; };
    f.wrap.append(f.input, el('label', { for: id, text: f.label }));
  } else if (f.kind === 'pic') {
    makePictureField(f, id);
  } else if (f.kind === 'value') {
    // read-only text from the module: shown as text, so it wraps instead of being cut
    f.readonly = true;
    f.get = () => f.orig;
    f.set = () => {};
    f.input = el('span', { class: 'value', 'data-role': 'value', id, text: f.orig || '—' });
    f.wrap.append(el('span', { class: 'label', text: f.label }), f.input);
  } else {
    f.input = el('input', { type: 'text', id, inputmode: f.kind === 'int' ? 'numeric' : f.kind === 'dec' ? 'decimal' : null,
      autocomplete: 'off', spellcheck: 'false', 'aria-describedby': described });
    f.get = () => f.input.value.trim();
    f.set = (v) => { f.input.value = v; };
    f.wrap.append(el('label', { for: id, text: f.label }), f.input);
  }
  if (f.hint) f.wrap.append(el('div', { class: 'hint', id: hintId, text: f.hint }));
  f.wrap.append(f.err);
  if (f.raw === undefined) f.raw = f.orig;
  f.set(f.orig);
  f.orig = f.get();   // as the form holds it, so an untouched field never counts as changed
  return f;
}

// Pictures are chosen by sight. The 24 choices are made when the picker first opens: a
// module with 64 inputs and 32 outputs would otherwise carry thousands of them.
function makePictureField(f, id) {
  let value = '0';
  const summaryImg = el('img', { alt: '', src: picUrl(0), width: 40, height: 40 });
  const group = el('fieldset', { class: 'pics' }, el('legend', { text: f.label }));
  const showValue = () => {
    const n = Number(value);
    summaryImg.src = picUrl(PICTURES.includes(n) ? n : 0);
    if (f.radios) f.radios.forEach((r) => { r.checked = r.value === value; });
  };
  const details = el('details', {}, el('summary', {}, el('span', { class: 'label-text', text: f.label }), summaryImg), group);
  details.addEventListener('toggle', () => {
    if (!details.open || f.radios) return;
    f.radios = PICTURES.map((n) => {
      const r = el('input', { type: 'radio', name: id, value: String(n), 'aria-label': t('picN', n) });
      r.addEventListener('change', () => { if (r.checked) { value = r.value; showValue(); } });
      group.append(el('label', { title: t('picN', n) }, r, el('img', { alt: '', src: picUrl(n), width: 40, height: 40 })));
      return r;
    });
    showValue();
  });
  f.get = () => value;
  f.set = (v) => { value = String(v); showValue(); };
  f.input = group;
  f.focusTarget = () => details.querySelector('summary');
  f.wrap.append(details);
}

// A field counts as changed only while it is in effect: one its mode hides is sent as
// the module reported it.
function isChanged(f) { return !f.readonly && !f.off && f.get() !== f.orig; }

function showError(f, msg) {
  f.wrap.classList.toggle('invalid', !!msg);
  f.err.textContent = msg;
  f.err.hidden = !msg;
  if (f.input.setAttribute && f.kind !== 'pic') f.input.setAttribute('aria-invalid', msg ? 'true' : 'false');
}

// Only what the person changed is checked: a value the module reported is accepted as
// it is (a plain output may report a pulse length of 0).
function markField(p, f) {
  const changed = isChanged(f);
  f.wrap.classList.toggle('changed', changed);
  showError(f, changed ? check(f) : '');
}

function setOff(f, off) {
  f.off = off;
  f.wrap.classList.toggle('off', off);
}

function changedFields(p) { return p.fields.filter(isChanged); }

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

// Groups: the fields of one <set> element (one input, one output, or a whole panel);
// the module-wide group of the inputs panel is sent with every input instead.
function addGroup(p, fixed, defs, shared = false) {
  const g = { fixed, shared, fields: defs.map((d) => makeField(d)), refresh: () => {} };
  g.fields.forEach((f) => { f.group = p.groups.length; });
  p.groups.push(g);
  p.fields.push(...g.fields);
  return g;
}

// The two pictures of an item stay together on a card's line; in the table the pair
// dissolves into its two cells.
function fieldsGrid(g) {
  const grid = el('div', { class: 'fields' });
  let pair = null;
  for (const f of g.fields) {
    if (f.kind !== 'pic') { pair = null; grid.append(f.wrap); continue; }
    if (!pair) { pair = el('div', { class: 'pair' }); grid.append(pair); }
    pair.append(f.wrap);
  }
  return grid;
}

// Column widths of the compact table, by field kind; the table is used when the panel
// is wide enough for all of them, else every item is a card.
const COLUMN = { title: [5.5, '5.5rem'], text: [9, 'minmax(9rem, 2fr)'], check: [5, '5rem'], pic: [4.25, '4.25rem'],
  select: [9.5, 'minmax(9.5rem, 1.5fr)'], int: [4.5, '4.5rem'], dec: [4.5, '4.5rem'] };
const COLUMN_GAP = 8;

// The inputs or outputs as a table: a header row, one row per item, and a filter for
// long lists. items: [{ id, title, defs }].
function itemTable(p, body, kind, items) {
  const wrap = el('div', { class: 'items' });
  const first = items[0].defs;
  const cols = [COLUMN.title, ...first.map((d) => d.col || COLUMN[d.kind] || COLUMN.text)];
  wrap.style.setProperty('--cols', cols.map((c) => c[1]).join(' '));
  const minWidth = cols.reduce((a, c) => a + c[0] * 16, 0) + COLUMN_GAP * (cols.length - 1);
  wrap.append(el('div', { class: 'item-head', 'aria-hidden': 'true' },
    el('span', { text: t('colNumber') }), ...first.map((d) => el('span', { text: d.label }))));
  p.items = items.map((it) => {
    const g = addGroup(p, { num1: it.id }, it.defs);
    g.id = Number(it.id);
    g.nameField = g.fields.find((f) => f.attr === 'str1');
    g.row = el('div', { class: 'item', 'data-item': it.id },
      el('h3', {}, el('span', { class: 'item-no', text: it.title }), el('span', { class: 'item-name' })), fieldsGrid(g));
    g.showName = () => { const n = g.nameField ? g.nameField.get() : ''; g.row.querySelector('.item-name').textContent = n ? ' – ' + n : ''; };
    g.showName();
    if (it.setup) it.setup(g);
    wrap.append(g.row);
    return g;
  });
  if (items.length > FILTER_FROM) body.append(makeFilter(p, kind));
  body.append(wrap);
  if (typeof ResizeObserver === 'function') {
    // the layout changes in the next frame: a change of it (a scroll bar coming) is
    // then a new observation, not a loop within this one
    const fit = () => { wrap.classList.toggle('as-table', wrap.clientWidth >= minWidth); };
    new ResizeObserver(() => requestAnimationFrame(fit)).observe(wrap);
  }
}

function fold(text) { return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase(); }

// Words of the filter: a number or a range (5-8) finds items by number, anything else by
// name, without regard to case or accents. An item shows when any word finds it.
function matcher(text) {
  const words = fold(text).split(/[\s,;]+/).filter(Boolean);
  if (!words.length) return () => true;
  return (id, name) => words.some((w) => {
    const m = /^(\d+)(?:-(\d+))?$/.exec(w);
    if (m) {
      const a = Number(m[1]), b = m[2] ? Number(m[2]) : a;
      if (id >= Math.min(a, b) && id <= Math.max(a, b)) return true;
    }
    return fold(name).includes(w);
  });
}

function makeFilter(p, kind) {
  const id = 'f' + (++fieldSeq);
  const input = el('input', { type: 'search', id, 'data-role': 'filter', autocomplete: 'off', spellcheck: 'false' });
  const count = el('span', { class: 'muted', 'data-role': 'filter-count', 'aria-live': 'polite' });
  p.applyFilter = () => {
    const match = matcher(input.value);
    let shown = 0;
    for (const g of p.items) {
      const on = match(g.id, g.nameField ? g.nameField.get() : '');
      g.row.hidden = !on;
      if (on) shown++;
    }
    count.textContent = input.value.trim() ? t('filterCount', shown, p.items.length) : '';
  };
  p.filter = input;
  input.addEventListener('input', (e) => { e.stopPropagation(); p.applyFilter(); });
  input.addEventListener('change', (e) => e.stopPropagation());
  // Enter in the filter must not submit the panel
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') e.preventDefault(); });
  return el('div', { class: 'filter' }, el('label', { for: id, text: t(kind === 'input' ? 'filterInputs' : 'filterOutputs') }),
    el('div', { class: 'filter-row' }, input, count));
}

function buildPanel(box) {
  const s = sets.get(box);
  const p = { box, fields: [], groups: [], items: null, busy: false, keepMsg: false };
  const body = el('div', {});
  p.el = el('section', { class: 'panel', 'data-box': box, 'aria-labelledby': 'panel-title-' + box },
    el('h2', { id: 'panel-title-' + box, text: t('panel' + box) }), body);
  if (!s) {
    body.append(el('p', { class: 'muted', text: t('panelNoData') }));
    return p;
  }
  const old = app.heartbeat && app.heartbeat.old;
  const single = (defs, fixed = {}) => { const g = addGroup(p, fixed, defs); body.append(fieldsGrid(g)); return g; };
  const name = (attrName, value, bytes) => ({ attr: attrName, kind: 'text', label: t('name'), orig: value, bytes });
  const pic = (attrName, label, value) => ({ attr: attrName, kind: 'pic', label, orig: value });
  const flag = (attrName, label, value) => ({ attr: attrName, kind: 'check', label, orig: value === '1' || value === 'true' ? '1' : '0', raw: value });

  if (box === 10) {
    const items = [...s.getElementsByTagName('item')];
    if (!items.length) return p;
    // sampling (and, on old firmware, change reporting) is one value for the module
    const shared = old
      ? [{ ...flag('num6', t('changeAll'), attr(items[0], 'change', '0')), hint: t('changeAllHint') }]
      : [{ attr: 'num7', kind: 'int', label: t('sampling'), orig: attr(items[0], 'sampl', '10'), min: 0, max: 255, hint: t('samplingHint') }];
    const g = addGroup(p, {}, shared, true);
    body.append(el('div', { class: 'item shared', 'data-shared': '' }, el('h3', { text: t('wholeModule') }), fieldsGrid(g)));
    itemTable(p, body, 'input', items.map((it) => {
      const id = attr(it, 'id');
      const defs = [name('str1', attr(it, 'name'), 18), flag('num5', t('hidden'), attr(it, 'hide', '0'))];
      if (!old) defs.push(flag('num6', t('change'), attr(it, 'change', '0')));
      defs.push(pic('num2', t('picOn'), attr(it, 'on', '3')), pic('num3', t('picOff'), attr(it, 'off', '4')),
        { attr: 'num4', kind: 'select', label: t('counterMode'), orig: attr(it, 'cnt', '0'), options: [0, 1, 2, 3].map((n) => [String(n), t('cmo' + n)]) });
      return { id, title: t('input', id), defs, setup: (gr) => {
        if (Number(id) > COUNTED_INPUTS) setOff(gr.fields.find((f) => f.attr === 'num4'), true);
      } };
    }));
  } else if (box === 11) {
    const items = [...s.getElementsByTagName('item')];
    if (!items.length) return p;
    const modes = (old ? [0, 1, 2] : [0, 1, 2, 3, 4, 5, 6]).map((n) => [String(n), t('mode' + n)]);
    itemTable(p, body, 'output', items.map((it) => {
      const id = attr(it, 'id');
      return { id, title: t('output', id), defs: [
        name('str1', attr(it, 'name'), 18), flag('num4', t('hidden'), attr(it, 'hide', '0')),
        pic('num2', t('picOn'), attr(it, 'on', '3')), pic('num3', t('picOff'), attr(it, 'off', '4')),
        { attr: 'num6', kind: 'select', label: t('mode'), orig: attr(it, 'mde', '0'), options: modes, col: [12, 'minmax(12rem, 1.5fr)'] },
        { attr: 'num7', kind: 'int', label: t('length'), orig: attr(it, 'len', '1'), min: 1, max: 255, role: 'len' },
        { attr: 'num0', kind: 'dec', label: t('thermoX'), orig: tenthsText(attr(it, 'tx', '1250')), raw: attr(it, 'tx', '1250'), range: tempRange, tenths: true, role: 'thermo' },
        { attr: 'num5', kind: 'dec', label: t('thermoY'), orig: tenthsText(attr(it, 'ty', '-550')), raw: attr(it, 'ty', '-550'), range: tempRange, tenths: true, role: 'thermo' },
        { ...flag('num8', t('tend'), attr(it, 'tend', '0')), role: 'thermo', col: [6, '6rem'] },
        { attr: 'num9', kind: 'select', label: t('sensor'), orig: attr(it, 'nosns', '0'), options: [0, 1, 2].map((n) => [String(n), t('sensor' + n)]), role: 'thermo' },
      ], setup: (g) => {
        // a plain output has no length, and only thermostat modes have limits and a sensor
        const modeField = g.fields.find((f) => f.attr === 'num6');
        g.refresh = () => {
          const m = Number(modeField.get());
          for (const f of g.fields) {
            if (f.role === 'thermo') setOff(f, m < 3);
            if (f.role === 'len') setOff(f, m === 0);
          }
        };
        g.refresh();
      } };
    }));
  } else if (box === 13) {
    const it = s.getElementsByTagName('item')[0];
    single([
      flag('num4', t('hidden'), attr(it, 'hide', '0')),
      flag('num2', t('tEnabled'), attr(it, 'enbw', '0')),
      { ...flag('num3', t('tSound'), attr(it, 'snd', '0') === '0' ? '0' : '1'), raw: attr(it, 'snd', '0') },
      { attr: 'str2', kind: 'dec', label: t('tLow'), orig: degText(attr(it, 'tl', '-55')), raw: attr(it, 'tl', '-55'), range: tempRange },
      { attr: 'str1', kind: 'dec', label: t('tHigh'), orig: degText(attr(it, 'th', '125')), raw: attr(it, 'th', '125'), range: tempRange },
    ], { num1: attr(it, 'id', '1') });
  } else if (box === 12) {
    single([
      { attr: 'mac', kind: 'value', label: t('mac'), orig: attr(s, 'mac') },
      { attr: 'sn', kind: 'value', label: t('sn'), orig: attr(s, 'sn') },
      { attr: 'info', kind: 'value', label: t('info'), orig: attr(s, 'info') },
    ]);
    body.append(el('p', { class: 'muted', text: t('readOnly') }));
    return p;
  } else if (box === 8) {
    const g = single([
      { attr: 'str1', kind: 'text', label: t('location'), orig: attr(s, 'name'), bytes: 15 },
      { attr: 'str3', kind: 'select', label: t('units'), orig: attr(s, 'units', 'C'), options: [['C', '°C'], ['F', '°F'], ['K', 'K']] },
      { attr: 'str2', kind: 'select', label: t('language'), orig: attr(s, 'lang', 'c'), options: [['c', TEXTS_LANG.c], ['e', TEXTS_LANG.e]] },
    ]);
    if (old) setOff(g.fields[1], true);
  } else if (box === 16) {
    single([
      { attr: 'num1', kind: 'int', label: t('address'), orig: attr(s, 'addr', '49'), min: 0, max: 254 },
      { attr: 'num2', kind: 'select', label: t('baud'), orig: attr(s, 'spd', '10'), options: BAUDS.map((b, i) => [String(i), String(b)]) },
      { attr: 'num3', kind: 'select', label: t('protocol'), orig: attr(s, 'prot', '1'), options: [['1', t('prot1')], ['2', t('prot2')]] },
    ]);
  } else if (box === 1) {
    single([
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
  form.addEventListener('input', () => onEdit(p));
  form.addEventListener('change', () => onEdit(p));
  form.addEventListener('submit', (e) => { e.preventDefault(); save(p); });
  p.undo.addEventListener('click', () => resetPanel(p));
  updateActions(p);
  return p;
}

function resetPanel(p) {
  for (const f of p.fields) f.set(f.orig);
  p.keepMsg = false;
  onEdit(p);
}

const TEXTS_LANG = { c: 'čeština / Czech', e: 'angličtina / English' };

function onEdit(p) {
  if (!p.save) return;
  p.keepMsg = false;
  for (const g of p.groups) g.refresh();
  for (const f of p.fields) markField(p, f);
  if (p.items) for (const g of p.items) { g.showName(); g.row.classList.toggle('changed', g.fields.some(isChanged)); }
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

// The attributes of one group: what the person changed, as typed; everything else as
// the module reported it.
function groupAttrs(g) {
  const attrs = Object.entries(g.fixed);
  for (const f of g.fields) {
    if (f.readonly) continue;
    if (!isChanged(f)) { attrs.push([f.attr, f.raw]); continue; }
    let v = f.get();
    if (f.kind === 'dec') {
      const n = parseNum(v);
      v = f.tenths ? String(Math.round(n * 10)) : String(n);
    }
    attrs.push([f.attr, v]);
  }
  return attrs;
}

// The <set> elements of a save: one per changed group, each with the module-wide
// values; a module-wide change alone goes with the first item as the module has it.
function setsToSend(p) {
  const shared = p.groups.find((g) => g.shared);
  let groups = p.groups.filter((g) => !g.shared && g.fields.some(isChanged));
  if (!groups.length && shared && shared.fields.some(isChanged)) groups = [p.groups.find((g) => !g.shared)];
  const common = shared ? groupAttrs(shared) : [];
  return groups.map((g) => ({ box: p.box, attrs: groupAttrs(g).concat(common) }));
}

// Brings a marked field into view (past a filter that hides it) and focuses it.
function reveal(p, f) {
  const g = p.groups[f.group];
  if (g.row && g.row.hidden && p.filter) { p.filter.value = ''; p.applyFilter(); }
  const target = f.focusTarget ? f.focusTarget() : f.input;
  f.wrap.scrollIntoView({ block: 'center' });
  if (target && target.focus) target.focus({ preventScroll: true });
}

async function save(p) {
  const changed = changedFields(p);
  if (!changed.length || p.busy) return;
  let firstBad = null;
  for (const f of p.fields) {
    const msg = isChanged(f) ? check(f) : '';
    showError(f, msg);
    if (msg && !firstBad) firstBad = f;
  }
  if (firstBad) {
    p.keepMsg = true;
    setMsg(p, t('fixErrors'), 'error');
    reveal(p, firstBad);
    return;
  }
  if (p.box === 1 && !(await ask(t('ethWarn'), t('ethGo'), t('confirmNo')))) return;
  const body = buildDocument(setsToSend(p));
  p.busy = true;
  p.keepMsg = true;
  p.save.disabled = true;
  setMsg(p, t('saving'), '');
  const status = await postSave(body);
  p.busy = false;
  await afterSave(p, status);
}

// A save in flight: the program answers it once the module's settings are read back,
// and the documents are unavailable until then, so nothing else should ask for them.
let postsInFlight = 0;
export function saving() { return postsInFlight > 0; }
async function savesAnswered() {
  while (postsInFlight > 0) await new Promise((r) => setTimeout(r, 100));
}

// Posts a settings document; the result status (0, 1, 2, 4), or an error text.
export async function postSave(body) {
  postsInFlight++;
  try {
    return await postOnce(body);
  } finally {
    postsInFlight--;
  }
}

async function postOnce(body) {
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
export function waitForRestart() {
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
  // without the heartbeat the module is away: only the page's own texts can change
  if (!loaded && app.heartbeat) await load(3);
  const g = app.heartbeat ? sets.get(8) : null;
  if (!g) { setLang(letter === 'e' ? 'en' : 'cs'); return; }
  const body = buildDocument([{ box: 8, attrs: [['str1', attr(g, 'name')], ['str2', letter], ['str3', attr(g, 'units', 'C')]] }]);
  const r = await postSave(body);
  if (r.status === 2 || r.status === 1) {
    setLang(letter === 'e' ? 'en' : 'cs');
    await languageChanged();
  } else {
    showBanner(r.net ? t('saveNoServer') : t('saveFailed'), true);
    setTimeout(() => showBanner(''), 6000);
  }
}
