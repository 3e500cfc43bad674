// bridge.js: the MQTT bridge's small read-only panel: which broker, whether the bridge
// is connected, its topics, the last publish and the last error. It reads the program's
// /bridge.json every few seconds while a bridge is configured and shows nothing without one.
import { app, el, fmtTime } from './main.js';

const TEXTS = {
  cs: {
    title: 'MQTT', broker: 'Broker', base: 'Základní téma', commands: 'Příkazy', discovery: 'Objevování (Home Assistant)',
    lastPublish: 'Poslední zpráva', lastError: 'Poslední chyba', lastCommand: 'Odmítnutý příkaz',
    allowed: 'povoleny', readOnly: 'vypnuty (jen čtení)', off: 'vypnuto', never: 'zatím žádná',
    connected: 'připojeno', connecting: 'připojuji…', waiting: 'nepřipojeno, další pokus v {0}', waitingSoon: 'nepřipojeno, zkouším znovu',
    module: 'čekám na modul', error: 'neběží – opravte nastavení', stopped: 'zastaveno', disabled: 'vypnuto',
    moduleOnline: 'modul je online', moduleOffline: 'modul je offline',
  },
  en: {
    title: 'MQTT', broker: 'Broker', base: 'Base topic', commands: 'Commands', discovery: 'Discovery (Home Assistant)',
    lastPublish: 'Last message', lastError: 'Last error', lastCommand: 'Refused command',
    allowed: 'allowed', readOnly: 'off (read only)', off: 'off', never: 'none yet',
    connected: 'connected', connecting: 'connecting…', waiting: 'not connected, next try at {0}', waitingSoon: 'not connected, trying again',
    module: 'waiting for the module', error: 'not running – correct the settings', stopped: 'stopped', disabled: 'off',
    moduleOnline: 'the module is online', moduleOffline: 'the module is offline',
  },
};

let doc = null;

function t(key, ...args) {
  let s = (TEXTS[app.lang] || TEXTS.cs)[key] || key;
  args.forEach((a, i) => { s = s.split('{' + i + '}').join(String(a)); });
  return s;
}

function when(ms) { return typeof ms === 'number' && ms > 0 ? fmtTime(new Date(ms)) : null; }

export function init() { poll(); }

export function relabel() { render(); }

async function poll() {
  let next = null;
  try {
    const r = await fetch('bridge.json', { cache: 'no-store' });
    if (r.ok) next = await r.json();
  } catch (e) { next = null; }
  doc = next && typeof next === 'object' ? next : null;
  render();
  setTimeout(poll, doc && doc.enabled ? 5000 : 60000);
}

function stateText(d) {
  if (d.state === 'waiting') return when(d.nextAttempt) ? t('waiting', when(d.nextAttempt)) : t('waitingSoon');
  return t(['connected', 'connecting', 'module', 'error', 'stopped', 'disabled'].includes(d.state) ? d.state : 'connecting');
}

function row(label, value, cls) {
  return [el('dt', { text: label }), el('dd', { class: cls, text: value })];
}

function render() {
  const section = document.getElementById('bridge');
  if (!section) return;
  if (!doc || !doc.enabled) { section.hidden = true; return; }
  section.hidden = false;
  const d = doc;
  const ok = d.state === 'connected';
  const pillClass = ok ? 'pill-online' : d.state === 'error' ? 'pill-lost' : d.state === 'module' ? 'pill-offline' : 'pill-connecting';
  const pill = el('span', { class: 'pill ' + pillClass }, el('span', { class: 'dot', 'aria-hidden': 'true' }),
    el('span', { text: stateText(d) }));
  const head = el('div', { class: 'bridge-head' }, el('h2', { class: 'group-title', id: 'bridge-title', text: t('title') }), pill);
  if (ok && d.availability) head.append(el('span', { class: 'muted', text: t(d.availability === 'online' ? 'moduleOnline' : 'moduleOffline') }));
  const list = el('dl', { class: 'bridge-list' });
  list.append(...row(t('broker'), d.broker || '—'));
  if (d.base) list.append(...row(t('base'), d.base, 'mono'));
  list.append(...row(t('commands'), d.commands ? t('allowed') : t('readOnly')));
  list.append(...row(t('discovery'), d.discovery || t('off'), d.discovery ? 'mono' : ''));
  list.append(...row(t('lastPublish'), when(d.lastPublish) || t('never')));
  if (d.lastError) {
    const text = (app.lang === 'en' ? d.lastError.en : d.lastError.cs) || '';
    const at = when(d.lastError.time);
    list.append(...row(t('lastError'), (at ? at + ' – ' : '') + text, 'bridge-error'));
  }
  if (d.lastCommandError) {
    const at = when(d.lastCommandError.time);
    list.append(...row(t('lastCommand'), (at ? at + ' – ' : '') + d.lastCommandError.reason, 'bridge-error'));
  }
  section.replaceChildren(head, list);
}
