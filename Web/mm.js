// mm.js: the menu and the live picture. Navigation between the monitor and the settings
// panels (the address's hash), the page function TarvoFxSet that the program calls on
// every input or output change, and the push stream /events with a fallback to reading
// /fresh.xml once a second. The link state is always shown in the pill and status bar;
// a module that stops answering is shown at once, with the time of its last answer,
// and its values greyed until it answers again.
import { app, t, fmtTime, fetchXml, loadHeartbeat, parseTime, setLang, ask } from './main.js';
import * as mc from './mc.js';
import * as ml from './ml.js';
import * as settings from './settings.js';
import * as historyTab from './history.js';

const LINK_STATES = ['online', 'no-answer', 'proxy', 'lost', 'connecting', 'reconnecting', 'offline'];
let source = null;         // EventSource while the stream is wanted
let streamUp = false;      // the stream is open right now
let linkFromStream = false; // the stream has told the link state since it opened
let pollTimer = 0;
let pushRefreshTimer = 0;
let started = false;
let currentRoute = null;
let reloadingHeartbeat = false;

export function init() {
  window.addEventListener('hashchange', onHashChange);
  window.addEventListener('beforeunload', (e) => {
    if (settings.hasUnsaved()) { e.preventDefault(); e.returnValue = ''; }
  });
  mc.setFreshListener(onFresh);
  route(parseHash(), false);
  renderLink();
}

export function start() {
  if (started) return;
  started = true;
  openStream();
  schedulePoll(0);
}

function parseHash() {
  const m = /^#\/settings(?:\/(\d+))?$/.exec(location.hash);
  if (m) return { view: 'settings', box: m[1] ? Number(m[1]) : null };
  if (location.hash === '#/history') return { view: 'history', box: null };
  if (location.hash === '#/link') return { view: 'link', box: null };
  return { view: 'monitor', box: null };
}

async function onHashChange() {
  const next = parseHash();
  if (currentRoute && currentRoute.view === 'settings' && settings.hasUnsaved() &&
      (next.view !== 'settings' || next.box !== currentRoute.box)) {
    const leave = await ask(t('unsavedLeave'), t('leave'), t('stay'));
    if (!leave) {
      history.replaceState(null, '', hashOf(currentRoute));
      return;
    }
    settings.discard();
  }
  route(next, true);
}

function hashOf(r) { return r.view === 'settings' ? '#/settings' + (r.box ? '/' + r.box : '') : '#/' + r.view; }

function route(r, focus) {
  currentRoute = r;
  for (const view of ['monitor', 'settings', 'history', 'link']) {
    document.getElementById('view-' + view).hidden = view !== r.view;
    const nav = document.getElementById('nav-' + view);
    if (view === r.view) nav.setAttribute('aria-current', 'page');
    else nav.removeAttribute('aria-current');
  }
  if (r.view === 'settings') settings.show(r.box);
  historyTab.setVisible(r.view === 'history');
  if (r.view === 'link') ml.show();
  else ml.hide();
  if (focus) document.getElementById('content').focus({ preventScroll: true });
}

// ---- push stream -------------------------------------------------------------------

function openStream() {
  if (typeof EventSource !== 'function') return;
  try {
    source = new EventSource('events');
  } catch (e) {
    source = null;
    return;
  }
  source.addEventListener('open', () => { streamUp = true; linkFromStream = false; renderLink(); schedulePoll(0); });
  source.addEventListener('error', () => {
    // EventSource retries on its own while the server still speaks the stream; a
    // closed source (no stream at all) is replaced by polling and a later retry.
    streamUp = false;
    renderLink();
    if (source && source.readyState === 2) {
      source.close();
      source = null;
      setTimeout(openStream, 10000);
    }
    schedulePoll(1000);
  });
  source.addEventListener('io', (e) => {
    const d = parseData(e);
    if (!d) return;
    window.TarvoFxSet(d.kind, d.index, d.state, d.picture);
  });
  source.addEventListener('link', (e) => {
    const d = parseData(e);
    if (!d || !LINK_STATES.includes(d.state)) return;
    linkFromStream = true;
    app.silentSince = d.state === 'no-answer' ? parseTime(d.since) : null;
    setLink(d.state);
  });
  source.addEventListener('lang', (e) => {
    const d = parseData(e);
    if (d && (d.lang === 'c' || d.lang === 'e')) {
      const lang = d.lang === 'e' ? 'en' : 'cs';
      // the stream tells the language also while the module is away (no documents then)
      // a save of ours reloads the settings itself once the module's are read back
      if (lang !== app.lang) { setLang(lang); if (app.heartbeat && !settings.saving()) settings.reloadAll(); }
    }
  });
  source.addEventListener('resync', () => { refreshEverything(); });
}

function parseData(e) {
  try {
    const d = JSON.parse(e.data);
    return d && typeof d === 'object' ? d : null;
  } catch (err) {
    return null;
  }
}

async function refreshEverything() {
  if (reloadingHeartbeat) return;
  reloadingHeartbeat = true;
  try { await loadHeartbeat(); } finally { reloadingHeartbeat = false; }
  await mc.refresh();
}

// The status document is read once a second without the stream; with it, every few
// seconds (counters, temperature and staleness are not pushed) and soon after a push.
function schedulePoll(delay) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, delay);
}

// Without the stream the heartbeat tells whether the module answers.
async function readHealth() {
  try {
    const hb = (await fetchXml('iss.xml')).getElementsByTagName('heartbeat')[0];
    app.silentSince = hb && hb.getAttribute('link') === 'no-answer' ? parseTime(hb.getAttribute('since')) : null;
  } catch (err) {
    // the status read below says what is wrong
  }
}

async function poll() {
  clearTimeout(pollTimer);
  // while a save of ours runs the module's settings are being read again and the
  // documents are unavailable; the save reads everything anew when it is answered
  if (settings.saving()) {
    schedulePoll(500);
    return;
  }
  if (!streamUp || !linkFromStream) await readHealth();
  const ok = await mc.refresh();
  if (ok && !app.heartbeat) await loadHeartbeat();
  schedulePoll(streamUp ? 3000 : 1000);
}

function onFresh(ok, err) {
  if (!streamUp || !linkFromStream) {
    // until the stream tells the link state, the documents are our only view of it
    if (ok) setLink(app.heartbeat && app.linkState === 'proxy' ? 'proxy' : app.silentSince ? 'no-answer' : 'online', true);
    else setLink(err && err.kind === 'net' ? 'offline' : 'reconnecting', true);
  }
  renderStatusTime();
}

function setLink(state, derived = false) {
  if (derived && streamUp && linkFromStream && (state === 'reconnecting' || state === 'offline')) return;
  const was = app.linkState;
  app.linkState = state;
  renderLink();
  if (state === 'online' && was !== 'online' && was !== 'proxy') {
    // back after a loss: the configuration may have changed meanwhile
    refreshEverything();
  }
}

function renderLink() {
  const s = app.linkState;
  const key = { online: 'linkOnline', 'no-answer': 'linkNoAnswer', proxy: 'linkProxy', lost: 'linkLost',
    connecting: 'linkConnecting', reconnecting: 'linkReconnecting', offline: 'linkOffline' }[s] || 'linkConnecting';
  renderSilence(s === 'no-answer');
  const pill = document.getElementById('link');
  pill.className = 'pill pill-' + s;
  pill.dataset.state = s;
  document.getElementById('link-text').textContent = t(key);
  const bar = document.getElementById('status-link');
  bar.dataset.state = s;
  bar.textContent = t('statusLink', t(key)) + ' · ' + (streamUp ? t('liveStream') : t('livePoll'));
  renderStatusTime();
}

// The banner above the page and the greyed values while the module does not answer.
function renderSilence(silent) {
  document.body.classList.toggle('module-silent', silent);
  const banner = document.getElementById('noanswer');
  banner.hidden = !silent;
  if (!silent) return;
  document.getElementById('noanswer-text').textContent =
    app.silentSince ? t('noAnswerSince', fmtTime(app.silentSince)) : t('noAnswer');
  document.getElementById('noanswer-hint').textContent = t('noAnswerHint');
}

function renderStatusTime() {
  const at = mc.lastDataTime();
  document.getElementById('status-time').textContent = at ? t('statusTime', fmtTime(at)) : '';
}

export function relabel() { if (document.getElementById('link')) renderLink(); }

// The page function the program calls on every input or output change:
// kind 0 input, 1 output; index 0-based; state true/false; picture the number to show.
window.TarvoFxSet = function TarvoFxSet(kind, index, state, picture) {
  try {
    const done = mc.setFromPush(kind, index, state, picture);
    if (done && Number(kind) === 0) {
      // the counter of an input moves with it; read it soon, once per burst
      clearTimeout(pushRefreshTimer);
      pushRefreshTimer = setTimeout(() => mc.refresh(), 300);
    }
    return done;
  } catch (e) {
    return false;
  }
};
