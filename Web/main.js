// main.js: the web interface's entry. Holds the texts of both languages, reads the XML
// documents of the program, and starts the monitor, the menu with its live updates and
// the settings. Every failure of a document ends in a visible state and a retry.
import * as mc from './mc.js';
import * as ml from './ml.js';
import * as mm from './mm.js';
import * as settings from './settings.js';
import * as bridge from './bridge.js';
import * as historyTab from './history.js';

export const TEXTS = {
  cs: {
    skip: 'Přeskočit na obsah', navMonitor: 'Přehled', navSettings: 'Nastavení', navHistory: 'Historie', navLink: 'Spojení', navLabel: 'Hlavní nabídka',
    panelsLabel: 'Panely nastavení',
    themeDark: 'Tmavý vzhled', themeLight: 'Světlý vzhled', langLabel: 'Jazyk',
    inputs: 'Vstupy', outputs: 'Výstupy', input: 'Vstup {0}', output: 'Výstup {0}',
    on: 'zap.', off: 'vyp.', pending: 'čeká…', pendingLong: 'Čeká na potvrzení modulu', stateOf: 'Stav: {0}',
    counter: 'Čítač', cmo0: 'počítá náběžné hrany', cmo1: 'počítá sestupné hrany', cmo2: 'počítá obě hrany', cmo3: 'čítač vypnut',
    modePlain: 'běžný výstup', modePulse: 'impuls {0} s', modePulseRestOn: 'impuls {0} s, v klidu zap.',
    modeThermo: 'termostat {0}–{1} {2}', switchLabel: '{0}: přepnout', pulse: 'Impuls', pulseLabel: '{0}: impuls',
    pulseSent: 'Impuls odeslán.', switchFailed: 'Modul přepnutí nepotvrdil. Zkuste to znovu.',
    commandFailed: 'Modul příkaz nepotvrdil. Zkuste to znovu.', commandNoServer: 'Program neodpovídá. Zkontrolujte, že běží.',
    allOn: 'Vše zapnout', allOff: 'Vše vypnout', clearCounters: 'Vynulovat čítače',
    confirmClear: 'Opravdu vynulovat všechny čítače vstupů? Hodnoty nelze vrátit.', confirmYes: 'Ano', confirmNo: 'Zpět',
    confirmAllOn: 'Opravdu zapnout všechny výstupy modulu najednou?', confirmAllOff: 'Opravdu vypnout všechny výstupy modulu najednou?',
    noCounter: 'bez čítače',
    allOnDone: 'Všechny výstupy zapnuty.', allOffDone: 'Všechny výstupy vypnuty.', clearDone: 'Čítače vynulovány.',
    notCurrent: 'neaktuální', notCurrentSince: 'neaktuální od {0}',
    noData: 'Žádná data z modulu – připojuji znovu…', noDataShort: 'Žádná data z modulu',
    noServer: 'Program Tarvo FX neodpovídá – zkouším znovu…', badDoc: 'Program poslal poškozená data – zkouším znovu…',
    noShown: 'Modul nemá žádné zobrazené vstupy ani výstupy. Zobrazit je můžete v Nastavení.',
    temperature: 'Teplota', limits: 'Meze {0} až {1} {2}', alarmOff: 'hlídání mezí vypnuto',
    tempFailed: 'Teploměr nehlásí teplotu', tempLast: 'poslední hodnota {0} v {1}', tempCheck: 'Zkontrolujte čidlo a jeho připojení.',
    alarmHigh: 'nad horní mezí', alarmLow: 'pod dolní mezí', alarmOk: 'v mezích',
    linkOnline: 'spojeno', linkProxy: 'spojeno přes proxy', linkLost: 'spojení ztraceno', linkConnecting: 'připojuji…',
    linkReconnecting: 'připojuji znovu…', linkOffline: 'odpojeno', linkNoAnswer: 'modul neodpovídá', statusLink: 'Spojení s modulem: {0}',
    noAnswerSince: 'Modul neodpovídá od {0}', noAnswer: 'Modul neodpovídá',
    noAnswerHint: 'Hodnoty jsou poslední přečtené; obnoví se s první odpovědí modulu.',
    switchNotConfirmed: 'Odpověď modulu se ztratila: přepnutí není potvrzené. Dlaždice ukáže, co modul hlásí.',
    commandNotConfirmed: 'Odpověď modulu se ztratila: příkaz není potvrzený. Přehled ukáže, co modul hlásí.',
    commandRefused: 'Modul příkaz odmítl.', switchRefused: 'Modul přepnutí odmítl. Stav zůstává, jak ho modul hlásí.', commandNotSent: 'Modul není připojen, příkaz nebyl odeslán.',
    lvTitle: 'Kvalita spojení s modulem', lvState: 'Stav', lvRoundTrip: 'Doba odezvy', lvMedian: 'medián', lvP95: '95 % odpovědí do',
    lvFailures: 'Chyby za poslední minutu', lvReconnections: 'Opětovná připojení dnes', lvLastError: 'Poslední chyba',
    lvNone: 'žádná', lvRequests: 'Požadavky celkem', lvByKind: 'Požadavky a chyby podle druhu', lvAt: 'v {0}', lvNoAnswers: 'zatím bez odpovědi',
    lvNoData: 'Údaje o spojení nejsou k dispozici – zkouším znovu…', lvUpdated: 'Aktualizováno {0}',
    failTimeout: 'modul neodpověděl včas', failChecksum: 'poškozená odpověď', failRefused: 'modul odmítl', failHangup: 'spojení zavěšeno',
    statusTime: 'Poslední data {0}', liveStream: 'živé změny', livePoll: 'čtení každou sekundu',
    // settings
    panel1: 'Ethernet', panel8: 'Obecné', panel10: 'Vstupy', panel11: 'Výstupy', panel12: 'Zařízení',
    panel13: 'Teploměr', panel16: 'Sériová linka',
    save: 'Uložit', saving: 'Ukládám…', reset: 'Vrátit změny', unchanged: 'Beze změn.', changedCount: 'Změněno polí: {0}',
    savedOk: 'Uloženo. Modul nastavení převzal.', saveFailed: 'Modul nastavení nepřevzal. Formulář zůstává, jak jste ho vyplnili; zkuste to znovu.',
    saveNoServer: 'Program neodpovídá, nastavení nebylo odesláno. Zkontrolujte, že běží, a zkuste to znovu.',
    saveFailure: 'Program hlásí chybu: {0}',
    savedLang: 'Uloženo. Přepínám jazyk…', savedEth: 'Modul se restartuje s novým nastavením sítě, připojuji znovu…',
    reloadWait: 'Načítám nastavení z modulu…', settingsNoData: 'Nastavení zatím nejsou k dispozici – zkouším znovu…',
    panelNoData: 'Tento panel nemá od modulu žádná data.',
    fixErrors: 'Opravte označená pole.', unsavedLeave: 'Máte neuložené změny. Opustit je?', leave: 'Opustit', stay: 'Zůstat',
    ethWarn: 'Uložení nastavení sítě restartuje modul a spojení se na chvíli přeruší. Pokračovat?', ethGo: 'Uložit a restartovat',
    name: 'Název', hidden: 'Skrýt v přehledu', picOn: 'Obrázek pro zap.', picOff: 'Obrázek pro vyp.', picN: 'obrázek {0}',
    counterMode: 'Režim čítače', change: 'Hlásit změny', sampling: 'Vzorkování',
    wholeModule: 'Pro celý modul', samplingHint: 'Jedna hodnota pro všechny vstupy modulu.',
    changeAll: 'Hlásit změny vstupů', changeAllHint: 'Jeden přepínač pro všechny vstupy (firmware před 3.30).',
    filterInputs: 'Najít vstup: číslo, rozsah (např. 5-8) nebo název', filterOutputs: 'Najít výstup: číslo, rozsah (např. 5-8) nebo název',
    filterCount: 'Zobrazeno {0} z {1}', colNumber: 'Číslo',
    mode: 'Režim', length: 'Délka (×0,1\u00a0s)', thermoX: 'Mez 1 (°)', thermoY: 'Mez 2 (°)', tend: 'Příznak termostatu',
    sensor: 'Čidlo', sensor0: 'bez čidla', sensor1: 'čidlo (lichá)', sensor2: 'čidlo (sudá)',
    mode0: 'běžný výstup', mode1: 'impuls, v klidu zap.', mode2: 'impuls, v klidu vyp.', mode3: 'termostat 1', mode4: 'termostat 2',
    mode5: 'termostat 3', mode6: 'termostat 4',
    location: 'Název místa', units: 'Jednotky teploty', language: 'Jazyk rozhraní', langC: 'čeština', langE: 'angličtina',
    mac: 'MAC adresa', sn: 'Výrobní číslo', info: 'Identifikace', readOnly: 'Tyto údaje jen ke čtení pocházejí z modulu.',
    tSound: 'Zvuk při překročení', tEnabled: 'Hlídat meze', tLow: 'Dolní mez (°)', tHigh: 'Horní mez (°)',
    address: 'Adresa modulu', baud: 'Rychlost linky (Bd)', protocol: 'Protokol', prot1: 'binární + textová identifikace', prot2: 'jen binární',
    ip: 'IP adresa', mask: 'Maska sítě', gate: 'Brána', dns: 'DNS server', rip: 'Cílová IP adresa', wport: 'Port webového serveru',
    lport: 'Datový port', rport: 'Cílový port', ethMode: 'Režim', mport: 'Port Modbus', lportHint: 'Hodnota 1 vrátí tovární nastavení sítě.',
    errInt: 'Zadejte celé číslo od {0} do {1}.', errNum: 'Zadejte číslo od {0} do {1}.', errIp: 'Zadejte IPv4 adresu, např. 192.168.1.50.',
    errBytes: 'Nejvýše {0} bajtů (teď {1}).', errChars: 'Znak „{0}“ modul neumí uložit.',
    errMask: 'Maska musí být souvislá, např. 255.255.255.0.',
  },
  en: {
    skip: 'Skip to content', navMonitor: 'Monitor', navSettings: 'Settings', navHistory: 'History', navLink: 'Link', navLabel: 'Main menu',
    panelsLabel: 'Settings panels',
    themeDark: 'Dark theme', themeLight: 'Light theme', langLabel: 'Language',
    inputs: 'Inputs', outputs: 'Outputs', input: 'Input {0}', output: 'Output {0}',
    on: 'on', off: 'off', pending: 'pending…', pendingLong: 'Waiting for the module to confirm', stateOf: 'State: {0}',
    counter: 'Counter', cmo0: 'counts rising edges', cmo1: 'counts falling edges', cmo2: 'counts both edges', cmo3: 'counter off',
    modePlain: 'plain output', modePulse: 'pulse {0} s', modePulseRestOn: 'pulse {0} s, rests on',
    modeThermo: 'thermostat {0}–{1} {2}', switchLabel: '{0}: switch', pulse: 'Pulse', pulseLabel: '{0}: pulse',
    pulseSent: 'Pulse sent.', switchFailed: 'The module did not confirm the switch. Try again.',
    commandFailed: 'The module did not confirm the command. Try again.', commandNoServer: 'The program does not answer. Check that it is running.',
    allOn: 'All on', allOff: 'All off', clearCounters: 'Clear counters',
    confirmClear: 'Clear the counters of all inputs? The values cannot be restored.', confirmYes: 'Yes', confirmNo: 'Back',
    confirmAllOn: 'Switch on all outputs of the module at once?', confirmAllOff: 'Switch off all outputs of the module at once?',
    noCounter: 'no counter',
    allOnDone: 'All outputs switched on.', allOffDone: 'All outputs switched off.', clearDone: 'Counters cleared.',
    notCurrent: 'not current', notCurrentSince: 'not current since {0}',
    noData: 'No data from the module — reconnecting…', noDataShort: 'No data from the module',
    noServer: 'The Tarvo FX program does not answer — trying again…', badDoc: 'The program sent damaged data — trying again…',
    noShown: 'The module has no shown inputs or outputs. You can show them in Settings.',
    temperature: 'Temperature', limits: 'Limits {0} to {1} {2}', alarmOff: 'limit alarm off',
    tempFailed: 'No reading from the thermometer', tempLast: 'last value {0} at {1}', tempCheck: 'Check the sensor and its wiring.',
    alarmHigh: 'above the upper limit', alarmLow: 'below the lower limit', alarmOk: 'within limits',
    linkOnline: 'online', linkProxy: 'online through proxy', linkLost: 'link lost', linkConnecting: 'connecting…',
    linkReconnecting: 'reconnecting…', linkOffline: 'offline', linkNoAnswer: 'module not answering', statusLink: 'Module link: {0}',
    noAnswerSince: 'Module not answering since {0}', noAnswer: 'Module not answering',
    noAnswerHint: 'The values are the last read; they come back with the module’s first answer.',
    switchNotConfirmed: 'The module’s answer was lost: the switch is not confirmed. The tile shows what the module reports.',
    commandNotConfirmed: 'The module’s answer was lost: the command is not confirmed. The monitor shows what the module reports.',
    commandRefused: 'The module refused the command.', switchRefused: 'The module refused the switch. The state stays as the module reports it.', commandNotSent: 'The module is not connected; nothing was sent.',
    lvTitle: 'Quality of the link to the module', lvState: 'State', lvRoundTrip: 'Round trip', lvMedian: 'median', lvP95: '95 % of answers within',
    lvFailures: 'Failures in the last minute', lvReconnections: 'Reconnections today', lvLastError: 'Last error',
    lvNone: 'none', lvRequests: 'Requests in all', lvByKind: 'Requests and failures by kind', lvAt: 'at {0}', lvNoAnswers: 'no answers yet',
    lvNoData: 'The link figures are not available — trying again…', lvUpdated: 'Updated {0}',
    failTimeout: 'no answer in time', failChecksum: 'damaged answer', failRefused: 'refused by the module', failHangup: 'link hung up',
    statusTime: 'Last data {0}', liveStream: 'live changes', livePoll: 'reading every second',
    panel1: 'Ethernet', panel8: 'General', panel10: 'Inputs', panel11: 'Outputs', panel12: 'Device',
    panel13: 'Thermometer', panel16: 'Serial line',
    save: 'Save', saving: 'Saving…', reset: 'Undo changes', unchanged: 'No changes.', changedCount: 'Changed fields: {0}',
    savedOk: 'Saved. The module took the settings.', saveFailed: 'The module did not take the settings. The form stays as you filled it in; try again.',
    saveNoServer: 'The program does not answer; nothing was sent. Check that it is running and try again.',
    saveFailure: 'The program reports an error: {0}',
    savedLang: 'Saved. Switching the language…', savedEth: 'The module restarts with its new network settings, reconnecting…',
    reloadWait: 'Reading the settings from the module…', settingsNoData: 'The settings are not available yet — trying again…',
    panelNoData: 'This panel has no data from the module.',
    fixErrors: 'Correct the marked fields.', unsavedLeave: 'You have unsaved changes. Leave them?', leave: 'Leave', stay: 'Stay',
    ethWarn: 'Saving the network settings restarts the module and the connection drops for a while. Continue?', ethGo: 'Save and restart',
    name: 'Name', hidden: 'Hide on the monitor', picOn: 'Picture when on', picOff: 'Picture when off', picN: 'picture {0}',
    counterMode: 'Counter mode', change: 'Report changes', sampling: 'Sampling',
    wholeModule: 'For the whole module', samplingHint: 'One value for all inputs of the module.',
    changeAll: 'Report input changes', changeAllHint: 'One switch for all inputs (firmware before 3.30).',
    filterInputs: 'Find an input: number, range (e.g. 5-8) or name', filterOutputs: 'Find an output: number, range (e.g. 5-8) or name',
    filterCount: 'Showing {0} of {1}', colNumber: 'Number',
    mode: 'Mode', length: 'Length (×0.1\u00a0s)', thermoX: 'Limit 1 (°)', thermoY: 'Limit 2 (°)', tend: 'Thermostat flag',
    sensor: 'Sensor', sensor0: 'no sensor', sensor1: 'sensor (odd)', sensor2: 'sensor (even)',
    mode0: 'plain output', mode1: 'pulse, rests on', mode2: 'pulse, rests off', mode3: 'thermostat 1', mode4: 'thermostat 2',
    mode5: 'thermostat 3', mode6: 'thermostat 4',
    location: 'Location name', units: 'Temperature units', language: 'Interface language', langC: 'Czech', langE: 'English',
    mac: 'MAC address', sn: 'Serial number', info: 'Identification', readOnly: 'These read-only values come from the module.',
    tSound: 'Sound when exceeded', tEnabled: 'Watch the limits', tLow: 'Lower limit (°)', tHigh: 'Upper limit (°)',
    address: 'Module address', baud: 'Line speed (Bd)', protocol: 'Protocol', prot1: 'binary + text identity', prot2: 'binary only',
    ip: 'IP address', mask: 'Network mask', gate: 'Gateway', dns: 'DNS server', rip: 'Destination IP address', wport: 'Web server port',
    lport: 'Data port', rport: 'Destination port', ethMode: 'Mode', mport: 'Modbus port', lportHint: 'The value 1 restores the factory network settings.',
    errInt: 'Enter a whole number from {0} to {1}.', errNum: 'Enter a number from {0} to {1}.', errIp: 'Enter an IPv4 address, for example 192.168.1.50.',
    errBytes: 'At most {0} bytes (now {1}).', errChars: 'The module cannot store the character “{0}”.',
    errMask: 'The mask must be contiguous, for example 255.255.255.0.',
  },
};

// The interface's shared state; the scripts read it, main.js and mm.js change it.
export const app = {
  lang: rememberedLang(),  // 'cs' or 'en'; the heartbeat's letter decides once it arrives
  heartbeat: null,         // { lang, panels, device, unit, ver, location, old, silentSince }
  linkState: 'connecting',
  silentSince: null,       // Date of the module's last good answer while it does not answer
};

function rememberedLang() {
  try { return localStorage.getItem('tarvofx.lang') === 'en' ? 'en' : 'cs'; } catch (e) { return 'cs'; }
}

export function t(key, ...args) {
  const table = TEXTS[app.lang] || TEXTS.cs;
  let s = key in table ? table[key] : (TEXTS.cs[key] !== undefined ? TEXTS.cs[key] : key);
  args.forEach((a, i) => { s = s.split('{' + i + '}').join(String(a)); });
  return s;
}

export function locale() { return app.lang === 'en' ? 'en-GB' : 'cs-CZ'; }

export function fmtInt(n) { return new Intl.NumberFormat(locale(), { maximumFractionDigits: 0 }).format(n); }

export function fmtDec(n, digits = 1) {
  return new Intl.NumberFormat(locale(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n);
}

export function fmtTime(date) { return date.toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }); }

export function unitText(letter) { return letter === 'F' ? '°F' : letter === 'K' ? 'K' : '°C'; }

// Numbers from the documents may carry the server's decimal comma.
export function parseNum(text) {
  if (text === null || text === undefined) return null;
  const s = String(text).trim().replace(',', '.');
  if (s === '' || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s)) return null;
  const v = Number(s);
  return Number.isFinite(v) ? v : null;
}

export function parseIntAttr(el, name, def = null) {
  const v = parseNum(el.getAttribute(name));
  return v === null || !Number.isInteger(v) ? def : v;
}

export class DocError extends Error {
  constructor(kind, message, status = 0) { super(message); this.kind = kind; this.status = status; }
}

// Fetches a document of the program and parses it. Throws DocError with kind 'net'
// (no answer), 'http' (a status other than 200), 'malformed' or 'failure' (the
// program's <Failure> text).
export async function fetchXml(path, options = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), options.timeoutMs || 8000);
  let res;
  try {
    // X-Tarvo-Request tells the program the request comes from its own page: commands
    // without it (or another sign of the same origin) are refused.
    const headers = { 'X-Tarvo-Request': '1' };
    if (options.body) headers['Content-Type'] = 'text/xml; charset=utf-8';
    res = await fetch(path, { cache: 'no-store', method: options.method || 'GET', body: options.body,
      headers, signal: ctrl.signal });
  } catch (e) {
    clearTimeout(timer);
    throw new DocError('net', String(e && e.message || e));
  }
  let text;
  try { text = await res.text(); } catch (e) { clearTimeout(timer); throw new DocError('net', String(e)); }
  clearTimeout(timer);
  if (res.status !== 200) throw new DocError('http', 'HTTP ' + res.status, res.status);
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  const root = doc.documentElement;
  if (!root || doc.getElementsByTagName('parsererror').length) throw new DocError('malformed', 'malformed document');
  if (root.nodeName === 'Failure') throw new DocError('failure', root.textContent || '');
  if (root.nodeName !== 'root') throw new DocError('malformed', 'unexpected root ' + root.nodeName);
  return doc;
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

export function picUrl(n) {
  const v = Number.isInteger(n) && n >= 0 && n <= 255 ? n : 0;
  return 'pics/' + v + '.svg';
}

// Pictures the set holds; any other number falls back to picture 0.
export const PICTURES = Array.from({ length: 24 }, (_, i) => i + 1);

export function setPicture(img, n) {
  const url = picUrl(PICTURES.includes(n) ? n : 0);
  if (img.getAttribute('src') !== url) img.setAttribute('src', url);
}

// A modal question on the page's own dialog; resolves true for the confirming button.
export function ask(text, yes, no) {
  const dlg = document.getElementById('confirm');
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-yes').textContent = yes || t('confirmYes');
  document.getElementById('confirm-no').textContent = no || t('confirmNo');
  return new Promise((resolve) => {
    const done = () => { dlg.removeEventListener('close', done); resolve(dlg.returnValue === 'ok'); };
    dlg.addEventListener('close', done);
    dlg.returnValue = '';
    dlg.showModal();
    document.getElementById('confirm-no').focus();
  });
}

export function showBanner(text, isError = false) {
  const b = document.getElementById('banner');
  if (!text) { b.hidden = true; b.textContent = ''; return; }
  b.textContent = text;
  b.classList.toggle('error', isError);
  b.hidden = false;
}

export function docErrorText(err) {
  if (err && err.kind === 'net') return t('noServer');
  if (err && err.kind === 'malformed') return t('badDoc');
  return t('noData');
}

function parseHeartbeat(doc) {
  const hb = doc.getElementsByTagName('heartbeat')[0];
  if (!hb) throw new DocError('malformed', 'no heartbeat');
  const known = [1, 8, 10, 11, 12, 13, 16];
  const panels = [];
  for (const p of (hb.getAttribute('panels') || '').split(',')) {
    const n = parseNum(p);
    if (known.includes(n) && !panels.includes(n)) panels.push(n);
  }
  return {
    lang: hb.getAttribute('lang') === 'e' ? 'en' : 'cs',
    panels,
    device: hb.getAttribute('device') || '',
    unit: hb.getAttribute('unit') || 'C',
    ver: parseIntAttr(hb, 'ver', 0),
    location: hb.getAttribute('location') || '',
    old: hb.getAttribute('old') === '1',
    silentSince: hb.getAttribute('link') === 'no-answer' ? parseTime(hb.getAttribute('since')) : null,
  };
}

// An ISO time of the program's; an invalid one is "now" (the module is silent all the same).
export function parseTime(text) {
  const d = new Date(text || '');
  return Number.isNaN(d.getTime()) ? new Date() : d;
}

// Reads the heartbeat; true when it arrived. The texts follow its language letter.
export async function loadHeartbeat() {
  try {
    const hb = parseHeartbeat(await fetchXml('iss.xml'));
    const langChanged = hb.lang !== app.lang;
    app.heartbeat = hb;
    if (langChanged) setLang(hb.lang);
    renderHeader();
    settings.heartbeatChanged();
    return true;
  } catch (err) {
    mc.showNoData(err);
    return false;
  }
}

export function setLang(lang) {
  app.lang = lang === 'en' ? 'en' : 'cs';
  try { localStorage.setItem('tarvofx.lang', app.lang); } catch (e) { /* storage may be off */ }
  applyTexts();
}

// The firmware as the module numbers it, in hundredths (3.30, Czech 3,30): exactly from
// the identification text once the settings brought it, else from the heartbeat's tenths.
function firmwareText(hb) {
  const exact = settings.firmwareVersion();
  if (exact) return exact.major + (app.lang === 'en' ? '.' : ',') + exact.minor;
  return hb.ver ? fmtDec(hb.ver / 10, 2) : '';
}

export function renderHeader() {
  const hb = app.heartbeat;
  document.getElementById('location').textContent = hb && hb.location.trim() ? hb.location : 'Tarvo FX';
  const fw = hb ? firmwareText(hb) : '';
  const ver = fw ? ' · fw ' + fw : '';
  document.getElementById('device').textContent = hb ? hb.device + ver : '';
  document.title = (hb && hb.location.trim() ? hb.location + ' – ' : '') + 'Tarvo FX';
}

// Re-labels everything after a language change, in place: no reload, no lost place.
export function applyTexts() {
  document.documentElement.lang = app.lang;
  for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  document.getElementById('nav').setAttribute('aria-label', t('navLabel'));
  document.getElementById('panel-tabs').setAttribute('aria-label', t('panelsLabel'));
  document.getElementById('lang-group').setAttribute('aria-label', t('langLabel'));
  document.getElementById('lang-c').setAttribute('aria-pressed', String(app.lang === 'cs'));
  document.getElementById('lang-e').setAttribute('aria-pressed', String(app.lang === 'en'));
  document.getElementById('lang-c').title = TEXTS.cs.langC;
  document.getElementById('lang-e').title = TEXTS.en.langE;
  renderThemeButton();
  if (app.heartbeat) renderHeader();
  mc.relabel();
  mm.relabel();
  ml.relabel();
  settings.relabel();
  bridge.relabel();
  historyTab.relabel();
}

function currentTheme() { return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light'; }

function renderThemeButton() {
  const b = document.getElementById('theme');
  const dark = currentTheme() === 'dark';
  const label = dark ? t('themeLight') : t('themeDark');
  b.replaceChildren(el('span', { 'aria-hidden': 'true', text: dark ? '☀' : '☾' }), el('span', { class: 'btn-label', text: ' ' + label }));
  b.setAttribute('aria-label', label);
  b.title = label;
  b.setAttribute('aria-pressed', String(dark));
}

export function setTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme === 'dark' ? 'dark' : 'light');
  try { localStorage.setItem('tarvofx.theme', currentTheme()); } catch (e) { /* storage may be off */ }
  renderThemeButton();
}

// The sticky column heads of the long settings tables stand just below the header.
function trackHeaderHeight() {
  const header = document.querySelector('header.top');
  const note = () => document.documentElement.style.setProperty('--header-h', header.offsetHeight + 'px');
  note();
  if (typeof ResizeObserver === 'function') new ResizeObserver(note).observe(header);
}

async function boot() {
  applyTexts();
  trackHeaderHeight();
  document.getElementById('theme').addEventListener('click', () => setTheme(currentTheme() === 'dark' ? 'light' : 'dark'));
  document.getElementById('lang-c').addEventListener('click', () => settings.switchLanguage('c'));
  document.getElementById('lang-e').addEventListener('click', () => settings.switchLanguage('e'));
  mc.init();
  historyTab.init();
  mm.init();
  settings.init();
  bridge.init();
  // Without the heartbeat (the module away) the page still starts: the push stream
  // tells the link state and the language, and the heartbeat follows the first good
  // status document.
  await loadHeartbeat();
  mm.start();
}

window.addEventListener('error', (e) => { showBanner(t('badDoc'), true); console.warn('tarvofx:', e.message); });
window.addEventListener('unhandledrejection', (e) => { e.preventDefault(); console.warn('tarvofx:', e.reason); });

boot().catch((e) => { console.warn('tarvofx: start failed', e); showBanner(t('noServer'), true); });
