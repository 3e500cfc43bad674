// mc.js: monitor and control. One tile per shown input and output, the thermometer,
// and the quick commands of /set.xml. Tiles are updated in place; a switched output
// shows "pending" until the module confirms and never a state it did not confirm.
import { app, t, el, fmtInt, fmtDec, fmtTime, unitText, parseNum, parseIntAttr, fetchXml, setPicture, ask, docErrorText } from './main.js';

const tiles = new Map();   // 'i3' / 'o2' -> { el, data, lastGood, pending, msgTimer }
let temp = null;           // { el, data, lastGood }
let units = 'C';
let haveData = false;
let lastData = null;       // time of the last good status document
let onFresh = null;

// Only the first 60 inputs of a module have counters; the document gives 0 for the rest.
const COUNTED_INPUTS = 60;

export function init() {
  // every command for all outputs or all counters asks first: one click changes the machine
  const confirmed = (id, question, label, type, doneKey) => document.getElementById(id).addEventListener('click', async () => {
    if (await ask(t(question), t(label), t('confirmNo'))) quick(type, doneKey);
  });
  confirmed('all-on', 'confirmAllOn', 'allOn', 'S', 'allOnDone');
  confirmed('all-off', 'confirmAllOff', 'allOff', 'R', 'allOffDone');
  confirmed('clear-counters', 'confirmClear', 'clearCounters', 'c', 'clearDone');
}

export function setFreshListener(fn) { onFresh = fn; }
export function lastDataTime() { return lastData; }

// Reads /fresh.xml and draws it; false when no document could be had.
export async function refresh() {
  let doc;
  try {
    doc = await fetchXml('fresh.xml');
  } catch (err) {
    showNoData(err);
    return false;
  }
  const parsed = parseStatus(doc);
  if (!parsed.din.length && !parsed.dout.length && !parsed.temp && !parsed.hasStatus) {
    // an empty root: the program has no valid data right now
    showNoData(null);
    return false;
  }
  draw(parsed);
  return true;
}

function parseStatus(doc) {
  const out = { din: [], dout: [], temp: null, hasStatus: false };
  for (const e of doc.getElementsByTagName('din')) {
    const id = parseIntAttr(e, 'id');
    if (id === null || id < 1) continue;
    out.din.push({ id, name: e.getAttribute('name') || '', stale: e.getAttribute('sts') === '1',
      val: e.getAttribute('val') === '1', pic: parseIntAttr(e, 'pic', 0), cmo: parseIntAttr(e, 'cmo', 0),
      cnt: parseIntAttr(e, 'cnt', 0) });
  }
  for (const e of doc.getElementsByTagName('dout')) {
    const id = parseIntAttr(e, 'id');
    if (id === null || id < 1) continue;
    const pars = (e.getAttribute('pars') || '').split(';').map(parseNum);
    out.dout.push({ id, name: e.getAttribute('name') || '', stale: e.getAttribute('sts') === '1',
      val: e.getAttribute('val') === '1', pic: parseIntAttr(e, 'pic', 0), mde: parseIntAttr(e, 'mde', 0),
      x: pars[2], y: pars[3], len: pars[4] === null || pars[4] === undefined ? 1 : pars[4] });
  }
  const te = doc.getElementsByTagName('temp')[0];
  if (te) {
    out.temp = { stale: te.getAttribute('sts') === '1', val: parseNum(te.getAttribute('val')),
      tenb: parseIntAttr(te, 'tenb', 0), th: parseNum(te.getAttribute('th')), tl: parseNum(te.getAttribute('tl')) };
  }
  const st = doc.getElementsByTagName('status')[0];
  if (st) { out.hasStatus = true; units = st.getAttribute('units') || units; }
  return out;
}

function draw(p) {
  haveData = true;
  lastData = new Date();
  document.getElementById('empty').hidden = true;
  document.getElementById('mc-toolbar').hidden = false;
  document.getElementById('all-on').hidden = document.getElementById('all-off').hidden = !p.dout.length;
  document.getElementById('clear-counters').hidden = !p.din.some((d) => d.id <= COUNTED_INPUTS);
  syncGroup('i', p.din, document.getElementById('inputs'), document.getElementById('inputs-title'));
  syncGroup('o', p.dout, document.getElementById('outputs'), document.getElementById('outputs-title'));
  // a thermometer alone without readings is a failed sensor, not a silent module
  if (p.temp) p.temp.othersCurrent = p.din.concat(p.dout).some((d) => !d.stale) || !(p.din.length + p.dout.length);
  drawTemp(p.temp);
  if (!p.din.length && !p.dout.length && !p.temp) {
    const e = document.getElementById('empty');
    e.textContent = t('noShown');
    e.hidden = false;
  }
  if (onFresh) onFresh(true);
}

// Keeps the tiles of one kind in module order, rebuilding only when the set of shown
// ids changed (a settings save); otherwise each tile updates in place.
function syncGroup(kind, items, grid, title) {
  title.hidden = !items.length;
  const ids = items.map((d) => kind + d.id);
  const current = [...grid.children].map((c) => c.dataset.key);
  if (ids.join() !== current.join()) {
    for (const key of current) if (!ids.includes(key)) tiles.delete(key);
    grid.replaceChildren(...items.map((d) => (tiles.get(kind + d.id) || makeTile(kind, d)).el));
  }
  for (const d of items) updateTile(tiles.get(kind + d.id), d, false);
}

function makeTile(kind, d) {
  const img = el('img', { alt: '', width: 48, height: 48 });
  img.addEventListener('error', () => { if (!img.src.endsWith('/0.svg')) img.src = 'pics/0.svg'; });
  const tile = { kind, id: d.id, data: null, lastGood: null, pending: false, msgTimer: 0,
    el: el('article', { class: 'tile', 'data-key': kind + d.id, 'data-kind': kind === 'i' ? 'input' : 'output', 'data-id': d.id }),
    img, name: el('span', { class: 'name' }), state: el('span', { class: 'state', 'data-role': 'state' }),
    sub: el('span', { class: 'sub' }), detail: el('div', { class: 'detail' }), stale: el('div', { class: 'stale-note', hidden: true }),
    msg: el('div', { class: 'tmsg', role: 'status', 'aria-live': 'polite', hidden: true }) };
  tile.el.append(img, tile.name, tile.state, tile.sub, tile.detail);
  if (kind === 'o') {
    tile.ctl = el('div', { class: 'ctl' });
    tile.el.append(tile.ctl);
  }
  tile.el.append(tile.stale, tile.msg);
  tiles.set(kind + d.id, tile);
  return tile;
}

function updateTile(tile, d, pushed) {
  const prev = tile.data;
  tile.data = Object.assign({}, prev || {}, d);
  const data = tile.data;
  if (!data.stale) tile.lastGood = new Date();
  tile.name.textContent = data.name.trim() || t(tile.kind === 'i' ? 'input' : 'output', data.id);
  tile.sub.textContent = t(tile.kind === 'i' ? 'input' : 'output', data.id);
  tile.sub.hidden = !data.name.trim();   // an unnamed tile already carries its number as the name
  setPicture(tile.img, data.pic);
  tile.el.classList.toggle('stale', !!data.stale);
  tile.stale.hidden = !data.stale;
  tile.stale.textContent = tile.lastGood ? t('notCurrentSince', fmtTime(tile.lastGood)) : t('notCurrent');
  renderState(tile);
  if (tile.kind === 'i' && data.id > COUNTED_INPUTS) {
    tile.detail.replaceChildren(el('span', { text: t('noCounter') }));
  } else if (tile.kind === 'i') {
    tile.detail.replaceChildren(
      el('span', {}, t('counter') + ': ', el('b', { 'data-role': 'counter', text: fmtInt(data.cnt) })),
      el('span', { text: t('cmo' + (data.cmo >= 0 && data.cmo <= 3 ? data.cmo : 0)) }));
  } else {
    tile.detail.replaceChildren(el('span', { 'data-role': 'mode', text: modeText(data) }));
    renderControl(tile);
  }
  if (pushed && prev && prev.val !== data.val) {
    tile.el.classList.remove('flash');
    void tile.el.offsetWidth;   // restart the animation
    tile.el.classList.add('flash');
  }
}

function renderState(tile) {
  const s = tile.state;
  if (tile.pending) {
    s.className = 'state state-pending';
    s.textContent = t('pending');
    s.title = t('pendingLong');
  } else {
    s.className = 'state ' + (tile.data.val ? 'state-on' : 'state-off');
    s.removeAttribute('title');
    s.textContent = t(tile.data.val ? 'on' : 'off');
  }
  tile.el.dataset.state = tile.pending ? 'pending' : tile.data.val ? 'on' : 'off';
}

function modeText(d) {
  if (d.mde === 1 || d.mde === 2) return t(d.mde === 1 ? 'modePulseRestOn' : 'modePulse', fmtDec(d.len / 10, 1));
  if (d.mde >= 3 && d.mde <= 6 && d.x !== null && d.x !== undefined && d.y !== null && d.y !== undefined) {
    const lo = Math.min(d.x, d.y) / 10, hi = Math.max(d.x, d.y) / 10;
    return t('modeThermo', fmtDec(lo, 1), fmtDec(hi, 1), unitText(units));
  }
  return t('modePlain');
}

function renderControl(tile) {
  const d = tile.data;
  const pulse = d.mde === 1 || d.mde === 2;
  const label = tile.name.textContent;
  if (pulse) {
    if (!tile.pulseBtn) {
      tile.pulseBtn = el('button', { type: 'button', class: 'btn', 'data-role': 'pulse' });
      tile.pulseBtn.addEventListener('click', () => pulseOutput(tile));
      tile.ctl.replaceChildren(tile.pulseBtn);
      tile.sw = null;
    }
    tile.pulseBtn.textContent = t('pulse');
    tile.pulseBtn.setAttribute('aria-label', t('pulseLabel', label));
    tile.pulseBtn.disabled = tile.pending;
  } else {
    if (!tile.sw) {
      tile.sw = el('input', { type: 'checkbox', role: 'switch', 'data-role': 'switch' });
      tile.sw.addEventListener('click', (e) => { e.preventDefault(); switchOutput(tile); });
      tile.swLabel = el('span', {});
      tile.ctl.replaceChildren(el('label', { class: 'switch' }, tile.sw, tile.swLabel));
      tile.pulseBtn = null;
    }
    // preventDefault on click keeps the box at the confirmed state until the module answers
    tile.sw.checked = !!d.val;
    tile.sw.disabled = tile.pending;
    tile.sw.setAttribute('aria-label', t('switchLabel', label));
    tile.swLabel.textContent = t(d.val ? 'on' : 'off');
  }
}

function tileMessage(tile, text, isError = true) {
  clearTimeout(tile.msgTimer);
  tile.msg.textContent = text;
  tile.msg.style.color = isError ? '' : 'var(--ok-text)';
  tile.msg.hidden = !text;
  if (text) tile.msgTimer = setTimeout(() => { tile.msg.hidden = true; }, 6000);
}

function setPending(tile, on) {
  tile.pending = on;
  renderState(tile);
  renderControl(tile);
}

// Sends one /set.xml command; the result element or null when the program did not answer.
async function command(params) {
  try {
    const doc = await fetchXml('set.xml?' + new URLSearchParams(params).toString());
    const r = doc.getElementsByTagName('result')[0];
    return r ? { ok: r.getAttribute('status') === '1', el: r, outcome: r.getAttribute('outcome') } : { ok: false, el: null };
  } catch (err) {
    return { ok: false, el: null, net: err.kind === 'net' };
  }
}

// What a failed command's result says, in the person's words. An answer that was lost
// leaves the state unknown: the status is read at once, and the tiles show what the
// module holds, never the command's intent.
function failureText(r, notConfirmedKey, failedKey, refusedKey = 'commandRefused') {
  if (r.net) return t('commandNoServer');
  if (r.outcome === 'not-confirmed') {
    setTimeout(() => refresh(), 0);
    return t(notConfirmedKey);
  }
  if (r.outcome === 'refused') return t(refusedKey);
  if (r.outcome === 'not-sent') return t('commandNotSent');
  return t(failedKey);
}

function applyResult(tile, r) {
  const val = r.el.getAttribute('val');
  const pic = parseIntAttr(r.el, 'pic', null);
  if (val === '0' || val === '1') {
    const d = { id: tile.id, val: val === '1' };
    if (pic !== null) d.pic = pic;
    updateTile(tile, d, true);
  }
}

async function switchOutput(tile) {
  if (tile.pending || !tile.data) return;
  const want = !tile.data.val;
  setPending(tile, true);
  tileMessage(tile, '');
  const r = await command({ type: want ? 's' : 'r', id: tile.id });
  setPending(tile, false);
  if (r.ok) applyResult(tile, r);
  else tileMessage(tile, failureText(r, 'switchNotConfirmed', 'switchFailed', 'switchRefused'));
  if (tile.sw) tile.sw.focus();
}

async function pulseOutput(tile) {
  if (tile.pending || !tile.data) return;
  setPending(tile, true);
  tileMessage(tile, '');
  const r = await command({ type: 'p', id: tile.id, pt: tile.data.mde === 2 ? '1' : '0', len: Math.round(tile.data.len) });
  setPending(tile, false);
  if (r.ok) { applyResult(tile, r); tileMessage(tile, t('pulseSent'), false); } else tileMessage(tile, failureText(r, 'commandNotConfirmed', 'commandFailed'));
  if (tile.pulseBtn) tile.pulseBtn.focus();
}

async function quick(type, doneKey) {
  const msg = document.getElementById('toolbar-msg');
  const buttons = ['all-on', 'all-off', 'clear-counters'].map((id) => document.getElementById(id));
  buttons.forEach((b) => { b.disabled = true; });
  msg.textContent = '';
  const r = await command({ type });
  buttons.forEach((b) => { b.disabled = false; });
  msg.className = 'msg ' + (r.ok ? 'ok' : 'error');
  const text = r.ok ? t(doneKey) : failureText(r, 'commandNotConfirmed', 'commandFailed');
  msg.textContent = text;
  setTimeout(() => { if (msg.textContent === text) msg.textContent = ''; }, 6000);
  await refresh();
}

// The thermometer: a large value with its limits and the alarm verdict. A document that
// marks the reading not current (sts 1) means no reading: that is said instead of the
// last value, and no verdict is given. Without any document the last picture stays greyed.
function drawTemp(d) {
  const wrap = document.getElementById('temp');
  if (!d) { wrap.replaceChildren(); temp = null; return; }
  if (!temp) temp = { lastGood: null, lastVal: null };
  temp.data = d;
  if (!d.stale && d.val !== null) { temp.lastGood = new Date(); temp.lastVal = d.val; }
  const u = unitText(units);
  const failed = d.stale && !d.noDocument;
  const parts = [el('span', { class: 'label', text: t('temperature') })];
  if (failed) {
    parts.push(el('span', { class: 'big failed', 'data-role': 'temperature', text: t('tempFailed') }));
    if (temp.lastGood) parts.push(el('span', { class: 'muted', text: t('tempLast', fmtDec(temp.lastVal, 1) + ' ' + u, fmtTime(temp.lastGood)) }));
    if (d.othersCurrent) parts.push(el('span', { text: t('tempCheck') }));
  } else {
    parts.push(el('span', { class: 'big', 'data-role': 'temperature', text: d.val === null ? '–' : fmtDec(d.val, 1) + ' ' + u }));
  }
  if (d.tl !== null && d.th !== null) parts.push(el('span', { text: t('limits', fmtDec(d.tl, 1), fmtDec(d.th, 1), u) }));
  if (!failed) {
    let alarm = t('alarmOff'), cls = 'alarm';
    if (d.tenb) {
      if (d.val !== null && d.th !== null && d.val > d.th) { alarm = t('alarmHigh'); cls += ' alarm-on'; }
      else if (d.val !== null && d.tl !== null && d.val < d.tl) { alarm = t('alarmLow'); cls += ' alarm-on'; }
      else alarm = t('alarmOk');
    }
    parts.push(el('span', { class: cls, 'data-role': 'alarm', text: alarm }));
    if (d.stale) parts.push(el('span', { class: 'muted', text: temp.lastGood ? t('notCurrentSince', fmtTime(temp.lastGood)) : t('notCurrent') }));
  }
  wrap.replaceChildren(el('div', { class: 'temp' + (d.stale ? ' stale' : '') + (failed ? ' failed' : ''),
    'data-stale': d.stale ? '1' : '0', 'data-failed': failed ? '1' : '0' }, ...parts));
}

// No document: keep what is drawn but mark it not current; with nothing drawn, say so.
export function showNoData(err) {
  const text = docErrorText(err);
  if (!haveData) {
    const e = document.getElementById('empty');
    e.textContent = text;
    e.hidden = false;
    document.getElementById('mc-toolbar').hidden = true;
  } else {
    for (const tile of tiles.values()) {
      if (tile.data && !tile.data.stale) updateTile(tile, { stale: true }, false);
    }
    if (temp && temp.data && !temp.data.stale) drawTemp(Object.assign({}, temp.data, { stale: true, noDocument: true }));
  }
  if (onFresh) onFresh(false, err);
}

// TarvoFxSet's work: one tile at once. index is 0-based over all inputs or outputs.
export function setFromPush(kind, index, state, picture) {
  const k = Number(kind), i = Number(index);
  if ((k !== 0 && k !== 1) || !Number.isInteger(i) || i < 0) return false;
  const tile = tiles.get((k === 0 ? 'i' : 'o') + (i + 1));
  if (!tile) return false;
  const d = { id: i + 1, val: state === true || state === 1 || state === '1' || state === 'true', stale: false };
  const pic = Number(picture);
  if (Number.isInteger(pic)) d.pic = pic;
  updateTile(tile, d, true);
  return true;
}

export function relabel() {
  for (const tile of tiles.values()) if (tile.data) updateTile(tile, {}, false);
  if (temp && temp.data) drawTemp(temp.data);
  const e = document.getElementById('empty');
  if (!e.hidden && haveData) e.textContent = t('noShown');
}

export function hasData() { return haveData; }
export { parseNum };
