// ml.js: the link view. How the program's requests to the module fare, from
// /link.json: the round trip (median and 95th percentile of the recent answers), the
// failures of the last minute, the reconnections today and the last error. Read every
// two seconds while the view is shown, and not at all otherwise.
import { app, t, el, fmtDec, fmtInt, fmtTime } from './main.js';

const EVERY_MS = 2000;
const KINDS = ['timeout', 'checksum', 'refused', 'hangup'];
const FAIL_KEYS = { timeout: 'failTimeout', checksum: 'failChecksum', refused: 'failRefused', hangup: 'failHangup' };
const STATE_KEYS = { online: 'linkOnline', 'no-answer': 'linkNoAnswer', proxy: 'linkProxy', lost: 'linkLost',
  connecting: 'linkConnecting', offline: 'linkOffline' };

let visible = false;
let timer = 0;
let figures = null;   // the last /link.json
let readAt = null;    // when it came
let failed = false;   // the last read failed

export function show() {
  if (visible) return;
  visible = true;
  draw();
  load();
}

export function hide() {
  visible = false;
  clearTimeout(timer);
}

async function load() {
  clearTimeout(timer);
  if (!visible) return;
  try {
    const res = await fetch('link.json', { cache: 'no-store' });
    if (res.status !== 200) throw new Error('HTTP ' + res.status);
    const j = await res.json();
    if (!j || typeof j !== 'object' || typeof j.requests !== 'number') throw new Error('unexpected link figures');
    figures = j;
    readAt = new Date();
    failed = false;
  } catch (e) {
    failed = true;
  }
  draw();
  if (visible) timer = setTimeout(load, EVERY_MS);
}

function ms(v) { return typeof v === 'number' ? fmtDec(v, v < 10 ? 2 : 1) + '\u00a0ms' : null; }

function card(role, label, value, note) {
  return el('div', { class: 'lv-card', 'data-role': role },
    el('span', { class: 'lv-label', text: label }),
    el('span', { class: 'lv-value', text: value }),
    note ? el('span', { class: 'lv-note muted', text: note }) : null);
}

function draw() {
  const box = document.getElementById('linkview');
  if (!box) return;
  const head = el('h2', { class: 'lv-title', text: t('lvTitle') });
  if (!figures) {
    box.replaceChildren(head, el('div', { class: 'empty', text: failed ? t('lvNoData') : '…' }));
    return;
  }
  const f = figures;
  const state = STATE_KEYS[f.state] ? t(STATE_KEYS[f.state]) : f.state;
  const since = f.state === 'no-answer' && f.since ? t('noAnswerSince', fmtTime(new Date(f.since))) : null;
  const median = ms(f.roundTripMedianMs), p95 = ms(f.roundTripP95Ms);
  const last = f.lastError && FAIL_KEYS[f.lastError.kind]
    ? t(FAIL_KEYS[f.lastError.kind]) : t('lvNone');
  const lastAt = f.lastError ? t('lvAt', fmtTime(new Date(f.lastError.time))) : null;
  const cards = el('div', { class: 'lv-cards' },
    card('state', t('lvState'), state, since),
    card('round-trip', t('lvRoundTrip'), median ? t('lvMedian') + ' ' + median : t('lvNoAnswers'),
      p95 ? t('lvP95') + ' ' + p95 : null),
    card('failures', t('lvFailures'), fmtInt(f.failuresPerMinute)),
    card('reconnections', t('lvReconnections'), fmtInt(f.reconnectionsToday)),
    card('last-error', t('lvLastError'), last, lastAt));
  const kinds = el('dl', { class: 'lv-kinds' },
    el('dt', { text: t('lvRequests') }), el('dd', { 'data-role': 'requests', text: fmtInt(f.requests) }),
    ...KINDS.flatMap((k) => [el('dt', { text: t(FAIL_KEYS[k]) }),
      el('dd', { 'data-kind': k, text: fmtInt(f.failures && typeof f.failures[k] === 'number' ? f.failures[k] : 0) })]));
  const foot = el('p', { class: 'muted lv-updated', role: 'status',
    text: (failed ? t('lvNoData') + ' ' : '') + (readAt ? t('lvUpdated', fmtTime(readAt)) : '') });
  box.replaceChildren(head, cards, el('h3', { class: 'lv-sub', text: t('lvByKind') }), kinds, foot);
  box.dataset.state = f.state;
  box.dataset.lang = app.lang;
}

export function relabel() { if (visible) draw(); }
