// history.js: the History tab. What the module did over a chosen range: the temperature
// with the thermostat and alarm limits, the counters, an I/O timeline with one bar per
// input and output, and the event list with filters; CSV downloads of both. Charts are
// drawn by Debian's dygraphs (served by the program under javascript/dygraphs/) from
// /history.json, loaded when the tab is first shown. Dragging across a chart zooms all
// of them (and reads the finer data); a double click or "Whole range" goes back.
import { app, locale, fmtDec, fmtInt, el, unitText } from './main.js';

const TEXTS = {
  cs: {
    title: 'Historie', rangeLabel: 'Rozsah', r1h: 'Poslední hodina', r24h: '24 h', r7d: '7 dní', r30d: '30 dní', rCustom: 'Od–do',
    from: 'Od', to: 'Do', show: 'Zobrazit', refresh: 'Obnovit', unzoom: 'Celý rozsah',
    csv: 'Stáhnout CSV', eventsCsv: 'Stáhnout události (CSV)',
    temperature: 'Teplota', counters: 'Čítače', io: 'Vstupy a výstupy', events: 'Události',
    input: 'Vstup {0}', output: 'Výstup {0}', counter: 'Čítač {0}', inShort: 'V{0}', outShort: 'Q{0}',
    thermostat: 'Termostat {0}', alarmLow: 'Dolní mez hlídání', alarmHigh: 'Horní mez hlídání', low: 'zap. pod', high: 'vyp. nad',
    on: 'zap.', off: 'vyp.', changed: 'měnil se', hover: 'Najeďte na graf pro hodnoty; tažením přiblížíte.',
    kindinput: 'vstup', kindoutput: 'výstup', kindlink: 'spojení', kindcommand: 'příkaz',
    colTime: 'Čas', colKind: 'Druh', colNumber: 'Č.', colName: 'Název', colState: 'Stav', colCause: 'Příčina',
    polled: 'čtení', reported: 'hlášení modulu', command: 'příkaz', done: 'provedeno', refused: 'odmítnuto',
    online: 'spojeno', lost: 'ztraceno', offline: 'odpojeno', connecting: 'připojuji', proxy: 'proxy', 'no-answer': 'neodpovídá',
    filters: 'Zobrazit', noEvents: 'V tomto rozsahu nejsou žádné události.', more: 'Zobrazeno posledních {0} událostí; celý seznam je v CSV.',
    loading: 'Načítám historii…', noHistory: 'Historie zatím nic nezaznamenala. Začne, jakmile bude modul připojen.',
    noData: 'V tomto rozsahu nejsou žádná data.', failed: 'Historii se nepodařilo načíst ({0}). Zkuste Obnovit.',
    noLibrary: 'Grafy nelze zobrazit: chybí knihovna grafů (balíček libjs-dygraphs). Události jsou níže.',
    badRange: 'Začátek musí být před koncem.', rangeText: 'Od {0} do {1}', zoomed: '(přiblíženo)',
  },
  en: {
    title: 'History', rangeLabel: 'Range', r1h: 'Last hour', r24h: '24 h', r7d: '7 days', r30d: '30 days', rCustom: 'From–to',
    from: 'From', to: 'To', show: 'Show', refresh: 'Refresh', unzoom: 'Whole range',
    csv: 'Download CSV', eventsCsv: 'Download events (CSV)',
    temperature: 'Temperature', counters: 'Counters', io: 'Inputs and outputs', events: 'Events',
    input: 'Input {0}', output: 'Output {0}', counter: 'Counter {0}', inShort: 'I{0}', outShort: 'O{0}',
    thermostat: 'Thermostat {0}', alarmLow: 'Lower alarm limit', alarmHigh: 'Upper alarm limit', low: 'on below', high: 'off above',
    on: 'on', off: 'off', changed: 'changing', hover: 'Point at a chart for values; drag across it to zoom.',
    kindinput: 'input', kindoutput: 'output', kindlink: 'link', kindcommand: 'command',
    colTime: 'Time', colKind: 'Kind', colNumber: 'No.', colName: 'Name', colState: 'State', colCause: 'Cause',
    polled: 'polled', reported: 'reported by the module', command: 'command', done: 'done', refused: 'refused',
    online: 'online', lost: 'lost', offline: 'offline', connecting: 'connecting', proxy: 'proxy', 'no-answer': 'no answer',
    filters: 'Show', noEvents: 'No events in this range.', more: 'The newest {0} events are shown; the CSV file has them all.',
    loading: 'Reading the history…', noHistory: 'The history has recorded nothing yet. It starts once the module is connected.',
    noData: 'No data in this range.', failed: 'The history could not be read ({0}). Try Refresh.',
    noLibrary: 'Charts cannot be shown: the chart library (package libjs-dygraphs) is missing. The events are below.',
    badRange: 'The start must be before the end.', rangeText: 'From {0} to {1}', zoomed: '(zoomed)',
  },
};

function ht(key, ...args) {
  const table = TEXTS[app.lang] || TEXTS.cs;
  let s = key in table ? table[key] : key;
  args.forEach((a, i) => { s = s.split('{' + i + '}').join(String(a)); });
  return s;
}

const RANGES = [
  { id: '1h', key: 'r1h', ms: 3600000 },
  { id: '24h', key: 'r24h', ms: 86400000 },
  { id: '7d', key: 'r7d', ms: 7 * 86400000 },
  { id: '30d', key: 'r30d', ms: 30 * 86400000 },
  { id: 'custom', key: 'rCustom', ms: 0 },
];
const KINDS = ['input', 'output', 'link', 'command'];
const LANE = 0.7;  // the height of an "on" bar in a lane of height 1

const state = {
  built: false,
  visible: false,
  range: '1h',
  custom: null,      // { from, to } of the from–to choice
  zoom: null,        // { from, to } while zoomed into the range
  shown: null,       // { from, to } of the data on screen
  data: null,        // the last /history.json
  events: null,      // the last /events.json
  kinds: new Set(KINDS),
  charts: [],
  request: 0,        // answers to older requests are dropped
  library: null,     // the promise of dygraphs being loaded
};

let nodes = {};

// ---- the tab's frame ------------------------------------------------------------------

export function init() {
  // The theme switch changes the page's colours; the charts take theirs from it.
  new MutationObserver(() => { if (state.visible && state.data) drawCharts(); })
    .observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
}

export function setVisible(visible) {
  const was = state.visible;
  state.visible = visible;
  if (!visible) return;
  if (!state.built) build();
  if (!was) load();
}

export function relabel() {
  if (!state.built) return;
  for (const node of nodes.view.querySelectorAll('[data-ht]')) node.textContent = ht(node.dataset.ht);
  nodes.ranges.setAttribute('aria-label', ht('rangeLabel'));
  nodes.filters.querySelector('legend').textContent = ht('filters');
  renderRangeText();
  if (state.data) drawCharts();
  if (state.events) renderEvents();
}

function build() {
  state.built = true;
  const view = document.getElementById('view-history');
  const ranges = el('div', { class: 'seg', role: 'group', id: 'hist-ranges' });
  for (const r of RANGES) {
    ranges.append(el('button', { type: 'button', class: 'btn btn-small', 'data-range': r.id, 'data-ht': r.key,
      'aria-pressed': String(r.id === state.range), onclick: () => chooseRange(r.id), text: ht(r.key) }));
  }
  const from = el('input', { type: 'datetime-local', id: 'hist-from', step: '60' });
  const to = el('input', { type: 'datetime-local', id: 'hist-to', step: '60' });
  const custom = el('div', { class: 'hist-custom', id: 'hist-custom', hidden: true },
    el('label', {}, el('span', { 'data-ht': 'from', text: ht('from') }), from),
    el('label', {}, el('span', { 'data-ht': 'to', text: ht('to') }), to),
    el('button', { type: 'button', class: 'btn btn-small btn-primary', id: 'hist-apply', 'data-ht': 'show', text: ht('show'),
      onclick: applyCustom }),
    el('span', { class: 'msg error', id: 'hist-range-error', role: 'alert' }));
  const tools = el('div', { class: 'hist-tools' },
    el('button', { type: 'button', class: 'btn btn-small', id: 'hist-refresh', 'data-ht': 'refresh', text: ht('refresh'), onclick: () => load() }),
    el('button', { type: 'button', class: 'btn btn-small', id: 'hist-unzoom', 'data-ht': 'unzoom', text: ht('unzoom'), hidden: true,
      onclick: () => { state.zoom = null; load(); } }),
    el('a', { class: 'btn btn-small', id: 'hist-csv', download: '', href: 'history.csv', 'data-ht': 'csv', text: ht('csv') }),
    el('a', { class: 'btn btn-small', id: 'hist-events-csv', download: '', href: 'events.csv', 'data-ht': 'eventsCsv', text: ht('eventsCsv') }));
  const chart = (id, titleKey) => el('section', { class: 'hist-card', id: id + '-card', hidden: true },
    el('h2', { 'data-ht': titleKey, text: ht(titleKey) }),
    el('div', { class: 'hist-legend', id: id + '-legend', 'aria-live': 'off' }),
    el('div', { class: 'hist-chart', id }));
  const filters = el('fieldset', { class: 'hist-filters', id: 'hist-filters' }, el('legend', { text: ht('filters') }));
  for (const kind of KINDS) {
    const box = el('input', { type: 'checkbox', 'data-kind': kind, checked: true, onchange: onFilter });
    filters.append(el('label', { class: 'check' }, box, el('span', { 'data-ht': 'kind' + kind, text: ht('kind' + kind) })));
  }
  const head = el('tr', {});
  for (const key of ['colTime', 'colKind', 'colNumber', 'colName', 'colState', 'colCause'])
    head.append(el('th', { scope: 'col', 'data-ht': key, text: ht(key) }));
  const table = el('table', { class: 'hist-events' }, el('thead', {}, head), el('tbody', { id: 'hist-events-body' }));
  view.replaceChildren(
    el('div', { class: 'hist-bar' }, ranges, tools),
    custom,
    el('p', { class: 'hist-range muted', id: 'hist-range-text' }),
    el('p', { class: 'hist-note', id: 'hist-note', role: 'status', hidden: true }),
    chart('hist-temp', 'temperature'),
    el('section', { class: 'hist-card', id: 'hist-counters-card', hidden: true },
      el('h2', { 'data-ht': 'counters', text: ht('counters') }), el('div', { class: 'hist-grid', id: 'hist-counters' })),
    chart('hist-io', 'io'),
    el('p', { class: 'muted hist-hint', 'data-ht': 'hover', text: ht('hover') }),
    el('section', { class: 'hist-card', id: 'hist-events-card' },
      el('h2', { 'data-ht': 'events', text: ht('events') }), filters,
      el('div', { class: 'hist-table-wrap' }, table),
      el('p', { class: 'muted', id: 'hist-events-more' })));
  nodes = {
    view, ranges, custom, from, to, filters, note: document.getElementById('hist-note'),
    rangeText: document.getElementById('hist-range-text'), rangeError: document.getElementById('hist-range-error'),
    unzoom: document.getElementById('hist-unzoom'), csv: document.getElementById('hist-csv'),
    eventsCsv: document.getElementById('hist-events-csv'), eventsBody: document.getElementById('hist-events-body'),
    eventsMore: document.getElementById('hist-events-more'),
  };
}

function chooseRange(id) {
  state.range = id;
  state.zoom = null;
  for (const b of nodes.ranges.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.range === id));
  nodes.custom.hidden = id !== 'custom';
  if (id === 'custom') {
    const now = Date.now();
    if (!state.custom) state.custom = { from: now - 86400000, to: now };
    nodes.from.value = localInput(state.custom.from);
    nodes.to.value = localInput(state.custom.to);
    nodes.from.focus();
    return;
  }
  load();
}

function applyCustom() {
  const from = nodes.from.value ? new Date(nodes.from.value).getTime() : NaN;
  const to = nodes.to.value ? new Date(nodes.to.value).getTime() : NaN;
  if (!(from < to)) {
    nodes.rangeError.textContent = ht('badRange');
    return;
  }
  nodes.rangeError.textContent = '';
  state.custom = { from, to };
  state.zoom = null;
  load();
}

// "2024-07-01T14:05" in local time, as a datetime-local field holds it.
function localInput(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}

function currentRange() {
  if (state.zoom) return state.zoom;
  if (state.range === 'custom' && state.custom) return state.custom;
  const r = RANGES.find((x) => x.id === state.range) || RANGES[0];
  const to = Date.now();
  return { from: to - r.ms, to };
}

function onFilter(e) {
  const kind = e.target.dataset.kind;
  if (e.target.checked) state.kinds.add(kind); else state.kinds.delete(kind);
  updateLinks();
  loadEvents(state.shown || currentRange());
}

function kindsParam() { return state.kinds.size === KINDS.length ? '' : '&kinds=' + [...state.kinds].join(','); }

function updateLinks() {
  const r = state.shown || currentRange();
  nodes.csv.href = 'history.csv?from=' + r.from + '&to=' + r.to + '&points=10000';
  nodes.eventsCsv.href = 'events.csv?from=' + r.from + '&to=' + r.to + kindsParam();
}

function renderRangeText() {
  const r = state.shown;
  if (!r) { nodes.rangeText.textContent = ''; return; }
  nodes.rangeText.textContent = ht('rangeText', fmtDateTime(r.from), fmtDateTime(r.to)) + (state.zoom ? ' ' + ht('zoomed') : '');
}

function note(text) {
  nodes.note.hidden = !text;
  nodes.note.textContent = text || '';
}

// ---- reading -------------------------------------------------------------------------

async function fetchJson(path) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 15000);
  try {
    const res = await fetch(path, { cache: 'no-store', signal: ctrl.signal });
    const text = await res.text();
    if (res.status !== 200) throw new Error(text.trim() || 'HTTP ' + res.status);
    return JSON.parse(text);
  } finally {
    clearTimeout(timer);
  }
}

function loadLibrary() {
  if (state.library) return state.library;
  state.library = new Promise((resolve) => {
    if (window.Dygraph) { resolve(true); return; }
    const css = el('link', { rel: 'stylesheet', href: 'javascript/dygraphs/dygraph.min.css' });
    document.head.insertBefore(css, document.head.querySelector('link[href="history.css"]'));
    const script = el('script', { src: 'javascript/dygraphs/dygraph.min.js' });
    script.addEventListener('load', () => resolve(Boolean(window.Dygraph)));
    script.addEventListener('error', () => resolve(false));
    document.head.append(script);
  });
  return state.library;
}

async function load() {
  if (!state.built) return;
  const range = currentRange();
  const request = ++state.request;
  const started = performance.now();
  nodes.view.dataset.state = 'loading';
  nodes.unzoom.hidden = !state.zoom;
  const width = Math.max(100, Math.min(2000, Math.round(nodes.view.clientWidth || 800)));
  const library = loadLibrary();
  // Both documents are asked for at once; the event list is drawn after the charts.
  const events = fetchEvents(range);
  let data;
  try {
    data = await fetchJson('history.json?from=' + range.from + '&to=' + range.to + '&points=' + width);
  } catch (e) {
    if (request !== state.request) return;
    note(ht('failed', e.message || e));
    nodes.view.dataset.state = 'error';
    showEvents(events, request);
    return;
  }
  const fetched = performance.now();
  if (request !== state.request) return;
  state.data = data;
  state.shown = { from: data.from, to: data.to };
  renderRangeText();
  updateLinks();
  const haveLibrary = await library;
  if (request !== state.request) return;
  const notes = [];
  if (data.message) notes.push(data.message);
  if (!data.module) notes.push(ht('noHistory'));
  if (!haveLibrary) notes.push(ht('noLibrary'));
  note(notes.join(' '));
  if (haveLibrary) drawCharts();
  // For the tests and the benchmark: how long the answer and the drawing took.
  nodes.view.dataset.fetchMs = String(Math.round(fetched - started));
  nodes.view.dataset.drawMs = String(Math.round(performance.now() - started));
  await showEvents(events, request);
  if (request === state.request) nodes.view.dataset.state = 'drawn';
}

function fetchEvents(range) {
  return fetchJson('events.json?from=' + range.from + '&to=' + range.to + '&limit=500' + kindsParam())
    .then((answer) => ({ answer }), (error) => ({ error }));
}

async function showEvents(pending, request) {
  const { answer, error } = await pending;
  if (request !== state.request) return;
  if (error) {
    nodes.eventsMore.textContent = ht('failed', error.message || error);
    return;
  }
  state.events = answer;
  renderEvents();
}

function loadEvents(range) { return showEvents(fetchEvents(range), state.request); }

// ---- charts ---------------------------------------------------------------------------

// The theme's colours, read once per drawing: every read after the page changed would
// make the browser work out its styles again.
let colors = {};
function readColors() {
  const style = getComputedStyle(document.documentElement);
  const v = (name) => style.getPropertyValue(name).trim();
  colors = { border: v('--border'), accent: v('--accent'), warn: v('--warn-text'), danger: v('--danger'), on: v('--on-bg') };
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

const dateFormats = {};
function formatter(key, options) {
  const id = locale() + key;
  if (!dateFormats[id]) dateFormats[id] = new Intl.DateTimeFormat(locale(), options);
  return dateFormats[id];
}
function fmtDateTime(ms) {
  return formatter('dt', { day: 'numeric', month: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(new Date(ms));
}
// The event list's time: the year only when it is not this one.
function fmtEventTime(ms) {
  const d = new Date(ms);
  const options = { day: 'numeric', month: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false };
  if (d.getFullYear() !== new Date().getFullYear()) return fmtDateTime(ms);
  return formatter('et', options).format(d);
}
// An axis label: the time within a day and a half, else the day, with the time when
// the tick is not at midnight.
function fmtAxis(date, span) {
  const time = formatter('t', { hour: '2-digit', minute: '2-digit', hour12: false });
  if (span <= 36 * 3600000) return time.format(date);
  const day = formatter('d', { day: 'numeric', month: 'numeric' }).format(date);
  return date.getHours() === 0 && date.getMinutes() === 0 ? day : day + ' ' + time.format(date);
}

function seriesName(s) {
  if (s.label && s.label.trim()) return s.label;
  return ht(s.kind === 'input' ? 'input' : s.kind === 'output' ? 'output' : 'counter', s.number);
}

function destroyCharts() {
  for (const g of state.charts) g.destroy();
  state.charts = [];
}

// Options every chart shares: the range, the theme's colours, zoom and hover; extra
// may add to the axes.
function baseOptions(legend, extra) {
  const span = state.shown.to - state.shown.from;
  const axes = Object.assign({
    x: {
      axisLabelFormatter: (d) => fmtAxis(d, span),
      valueFormatter: (ms) => fmtDateTime(ms),
      pixelsPerLabel: 70,
    },
  }, extra.axes || {});
  return Object.assign({
    dateWindow: [state.shown.from, state.shown.to],
    labelsDiv: legend,
    legend: 'always',
    customBars: true,
    fillAlpha: 0.25,
    strokeWidth: 1.5,
    gridLineColor: colors.border,
    axisLineColor: colors.border,
    highlightCircleSize: 3,
    zoomCallback: function onZoom(minX, maxX) {
      if (this.isZoomed('x')) {
        state.zoom = { from: Math.floor(minX), to: Math.ceil(maxX) };
      } else if (state.zoom) {
        state.zoom = null;
      } else {
        drawCharts();  // a double click on the whole range: it stays the whole range
        return;
      }
      load();
    },
  }, extra, { axes });
}

// The rows of one value series: the value in force when the range begins, each point as
// [low, value, high], a gap where no value came for a while, and the last value drawn
// on to the end (not beyond now).
function valueRows(s, from, to) {
  const gap = Math.max(180000, 3 * (s.bucket || 0));
  const rows = [];
  let last = null;
  if (s.before && from - s.before[0] <= gap) {
    rows.push([new Date(from), [s.before[1], s.before[1], s.before[1]]]);
    last = { t: s.before[0], v: s.before[1] };
  }
  for (const [t, min, max, v] of s.points) {
    if (last && t - last.t > gap) rows.push([new Date(last.t + 1), null]);
    rows.push([new Date(t), [min, v, max]]);
    last = { t, v };
  }
  const end = Math.min(to, Date.now());
  if (last && end > last.t && end - last.t <= gap) rows.push([new Date(end), [last.v, last.v, last.v]]);
  return rows;
}

function drawCharts() {
  if (!window.Dygraph || !state.data) return;
  destroyCharts();
  readColors();
  const data = state.data;
  const { from, to } = state.shown;
  const series = data.series || [];
  const temp = series.find((s) => s.kind === 'temperature' && s.shown);
  drawTemperature(temp, data.limits || [], from, to);
  drawCounters(series.filter((s) => s.kind === 'counter' && s.shown && (s.points.length || s.before)), from, to);
  drawTimeline(series.filter((s) => (s.kind === 'input' || s.kind === 'output') && s.shown), from, to);
  const any = state.charts.length > 0;
  if (data.module && !any && !nodes.note.textContent) note(ht('noData'));
}

function drawTemperature(s, limits, from, to) {
  const card = document.getElementById('hist-temp-card');
  const rows = s ? valueRows(s, from, to) : [];
  card.hidden = rows.length === 0;
  if (!rows.length) return;
  const unit = unitText(s.unit);
  const labels = ['t', ht('temperature')];
  const lineColors = [colors.accent];
  const lines = [];
  for (const l of limits) {
    if (l.kind === 'thermostat') {
      lines.push([ht('thermostat', l.name && l.name.trim() ? l.name : l.output) + ' ' + ht('low'), l.low, colors.warn]);
      lines.push([ht('thermostat', l.name && l.name.trim() ? l.name : l.output) + ' ' + ht('high'), l.high, colors.warn]);
    } else {
      lines.push([ht('alarmLow'), l.low, colors.danger]);
      lines.push([ht('alarmHigh'), l.high, colors.danger]);
    }
  }
  // A limit is a series of its own, constant over the range: drawn by the library.
  const table = rows.slice();
  if (rows[0][0].getTime() > from) table.unshift([new Date(from), null]);
  if (rows[rows.length - 1][0].getTime() < to) table.push([new Date(to), null]);
  for (const row of table) for (const [, v] of lines) row.push([v, v, v]);
  const series = {};
  for (const [label, , color] of lines) { labels.push(label); lineColors.push(color); series[label] = { strokePattern: [6, 4], strokeWidth: 1 }; }
  const fmt = (v) => fmtDec(v, 1) + ' ' + unit;
  const g = new window.Dygraph(document.getElementById('hist-temp'), table, baseOptions(document.getElementById('hist-temp-legend'), {
    labels, colors: lineColors, series, connectSeparatedPoints: false,
    axes: { y: { valueFormatter: fmt, axisLabelFormatter: (v) => fmtDec(v, 1), axisLabelWidth: 44 } },
    legendFormatter: (d) => valueLegend(d, fmt),
  }));
  state.charts.push(g);
}

function drawCounters(list, from, to) {
  const card = document.getElementById('hist-counters-card');
  const box = document.getElementById('hist-counters');
  box.replaceChildren();
  card.hidden = list.length === 0;
  for (const s of list) {
    const legend = el('div', { class: 'hist-legend' });
    const chart = el('div', { class: 'hist-chart hist-small', 'data-series': s.name });
    const title = ht('counter', s.number) + (s.label && s.label.trim() ? ' · ' + s.label : '');
    box.append(el('div', { class: 'hist-sub' }, el('h3', { text: title }), legend, chart));
    const rows = valueRows(s, from, to);
    if (!rows.length) continue;
    const fmt = (v) => fmtInt(v);
    const g = new window.Dygraph(chart, rows, baseOptions(legend, {
      labels: ['t', title], colors: [colors.accent], stepPlot: true, includeZero: true, yRangePad: 6,
      // Counts are whole numbers: no tick between them.
      axes: { y: { valueFormatter: fmt, axisLabelFormatter: (v) => (Number.isInteger(v) ? fmtInt(v) : ''), axisLabelWidth: 56 } },
      legendFormatter: (d) => valueLegend(d, fmt),
    }));
    state.charts.push(g);
  }
}

function valueLegend(d, fmt) {
  if (d.x === null || d.x === undefined) return '&nbsp;';
  const parts = d.series.filter((v) => v.y !== null && v.y !== undefined && !isNaN(v.y))
    .map((v) => '<span class="hist-legend-item"><span class="hist-dot" style="background:' + v.color + '"></span>' +
      v.labelHTML + ': <b>' + escapeHtml(fmt(v.y)) + '</b></span>');
  return '<span class="hist-legend-time">' + escapeHtml(fmtDateTime(d.x)) + '</span> ' + parts.join(' ');
}

// One lane per input and output, the first at the top: a bar while on, a line while
// off; a bucket in which the state changed is drawn as a bar to its last state.
function drawTimeline(list, from, to) {
  const card = document.getElementById('hist-io-card');
  const container = document.getElementById('hist-io');
  const lanes = list.filter((s) => s.points.length || s.before);
  card.hidden = lanes.length === 0;
  if (!lanes.length) return;
  const n = lanes.length;
  const times = new Set([from, Math.min(to, Math.max(from, Date.now()))]);
  for (const s of lanes) for (const p of s.points) times.add(p[0]);
  const xs = [...times].filter((t) => t >= from && t <= to).sort((a, b) => a - b);
  const cursor = lanes.map(() => 0);
  const current = lanes.map((s) => (s.before ? { min: s.before[1], max: s.before[1], last: s.before[1] } : null));
  const meta = [];
  const rows = xs.map((t) => {
    const row = [new Date(t)];
    const states = [];
    lanes.forEach((s, i) => {
      let inBucket = null;
      while (cursor[i] < s.points.length && s.points[cursor[i]][0] <= t) {
        const [, min, max, last] = s.points[cursor[i]++];
        current[i] = { min, max, last };
        inBucket = current[i];
      }
      const c = inBucket || (current[i] && { min: current[i].last, max: current[i].last, last: current[i].last });
      const base = n - 1 - i;
      row.push(c ? [base, base + LANE * c.last, base + LANE * c.max] : null);
      states.push(c);
    });
    meta.push(states);
    return row;
  });
  const narrow = nodes.view.clientWidth < 560;
  const names = lanes.map((s) => (narrow ? ht(s.kind === 'input' ? 'inShort' : 'outShort', s.number) : seriesName(s)));
  const inputColor = colors.on, outputColor = colors.accent;
  container.style.height = Math.max(120, n * 26 + 40) + 'px';
  const labels = ['t', ...lanes.map((s, i) => names[i] + '\u200b'.repeat(i))];  // labels must differ
  const g = new window.Dygraph(container, rows, baseOptions(document.getElementById('hist-io-legend'), {
    labels, stepPlot: true, fillAlpha: 0.55, strokeWidth: 1,
    colors: lanes.map((s) => (s.kind === 'input' ? inputColor : outputColor)),
    valueRange: [-0.2, n], drawGrid: true,
    axes: {
      y: {
        drawGrid: false, axisLabelWidth: narrow ? 36 : 120,
        ticker: () => lanes.map((s, i) => ({ v: n - 1 - i + LANE / 2, label: escapeHtml(names[i]) })),
      },
    },
    legendFormatter: (d) => {
      if (d.x === null || d.x === undefined) return '&nbsp;';
      const row = d.dygraph.getSelection();
      const states = row >= 0 && meta[row] ? meta[row] : [];
      const parts = lanes.map((s, i) => {
        const c = states[i];
        if (!c) return '';
        const word = c.min !== c.max ? ht('changed') : ht(c.last ? 'on' : 'off');
        return '<span class="hist-legend-item"><span class="hist-dot" style="background:' + (s.kind === 'input' ? inputColor : outputColor) +
          '"></span>' + escapeHtml(seriesName(s)) + ': <b>' + escapeHtml(word) + '</b></span>';
      });
      return '<span class="hist-legend-time">' + escapeHtml(fmtDateTime(d.x)) + '</span> ' + parts.join(' ');
    },
  }));
  state.charts.push(g);
}

// ---- the event list -------------------------------------------------------------------

function renderEvents() {
  const list = state.events;
  const body = nodes.eventsBody;
  body.replaceChildren();
  const events = (list && list.events) || [];
  // The program's own words are translated; a link's reason and a command's text and
  // source stay as they came.
  const word = (w) => (w && Object.prototype.hasOwnProperty.call(TEXTS.en, w) ? ht(w) : w || '');
  for (const e of events) {
    const io = e.kind === 'input' || e.kind === 'output';
    body.append(el('tr', { 'data-kind': e.kind },
      el('td', { class: 'nowrap', text: fmtEventTime(e.t) }),
      el('td', { text: ht('kind' + e.kind) }),
      el('td', { class: 'num', text: e.number ? String(e.number) : '' }),
      el('td', { text: e.name || '' }),
      el('td', { text: word(e.state) }),
      el('td', { text: io ? word(e.cause) : e.cause || '' })));
  }
  if (!events.length) body.append(el('tr', {}, el('td', { colspan: '6', class: 'muted', text: ht('noEvents') })));
  nodes.eventsMore.textContent = list && list.truncated ? ht('more', fmtInt(events.length)) : '';
}
