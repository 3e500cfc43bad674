// mm.js: the menu and the live picture. Navigation between the monitor and the settings
// panels (the address's hash), the page function TarvoFxSet that the program calls on
// every input or output change, and the push stream /events with a fallback to reading
// /fresh.xml once a second. The link state is always shown in the pill and status bar.
import { app, t, fmtTime, loadHeartbeat, setLang, ask } from './main.js';
import * as mc from './mc.js';
import * as settings from './settings.js';

const LINK_STATES = ['online', 'proxy', 'lost', 'connecting', 'reconnecting', 'offline'];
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

function hashOf(r) { return r.view === 'settings' ? '#/settings' + (r.box ? '/' + r.box : '') : '#/monitor'; }

function route(r, focus) {
  currentRoute = r;
  const monitor = r.view === 'monitor';
  document.getElementById('view-monitor').hidden = !monitor;
  document.getElementById('view-settings').hidden = monitor;
  const navM = document.getElementById('nav-monitor'), navS = document.getElementById('nav-settings');
  if (monitor) { navM.setAttribute('aria-current', 'page'); navS.removeAttribute('aria-current'); }
  else { navS.setAttribute('aria-current', 'page'); navM.removeAttribute('aria-current'); }
  if (!monitor) settings.show(r.box);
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
    if (d && LINK_STATES.includes(d.state)) { linkFromStream = true; setLink(d.state); }
  });
  source.addEventListener('lang', (e) => {
    const d = parseData(e);
    if (d && (d.lang === 'c' || d.lang === 'e')) {
      const lang = d.lang === 'e' ? 'en' : 'cs';
      // the stream tells the language also while the module is away (no documents then)
      if (lang !== app.lang) { setLang(lang); if (app.heartbeat) settings.reloadAll(); }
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

async function poll() {
  clearTimeout(pollTimer);
  const ok = await mc.refresh();
  if (ok && !app.heartbeat) await loadHeartbeat();
  schedulePoll(streamUp ? 3000 : 1000);
}

function onFresh(ok, err) {
  if (!streamUp || !linkFromStream) {
    // until the stream tells the link state, the documents are our only view of it
    if (ok) setLink(app.heartbeat && app.linkState === 'proxy' ? 'proxy' : 'online', true);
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
  const key = { online: 'linkOnline', proxy: 'linkProxy', lost: 'linkLost', connecting: 'linkConnecting',
    reconnecting: 'linkReconnecting', offline: 'linkOffline' }[s] || 'linkConnecting';
  const pill = document.getElementById('link');
  pill.className = 'pill pill-' + s;
  pill.dataset.state = s;
  document.getElementById('link-text').textContent = t(key);
  const bar = document.getElementById('status-link');
  bar.dataset.state = s;
  bar.textContent = t('statusLink', t(key)) + ' · ' + (streamUp ? t('liveStream') : t('livePoll'));
  renderStatusTime();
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
