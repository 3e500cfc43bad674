// Shared pieces of the browser tests: a simulated module (tarvo-sim) with its control
// port, tarvofx-server connected to it, and Debian's chromium driven by playwright-core.
// Every test file gets its own loopback network (127.201.x.y and up; the other tests use
// 127.0.0.x) and a random address in it, so files run in parallel, and runs in several
// build folders or work trees at once do not fight over the setup menu's fixed port 9999.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import https from 'node:https';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const BUILD_DIR = process.env.TARVO_BUILD_DIR || path.resolve(import.meta.dirname, '../../build');
export const SCREENS_DIR = process.env.TARVO_E2E_SCREENS || path.join(BUILD_DIR, 'e2e-screens');
const SIM = path.join(BUILD_DIR, 'sim/tarvo-sim');
const SERVER = process.env.TARVO_SERVER || path.join(BUILD_DIR, 'src/app/tarvofx-server');
const CHROMIUM = process.env.TARVO_CHROMIUM || '/usr/bin/chromium';

// Waits for a condition instead of sleeping: polls fn until it returns a truthy value.
export async function waitFor(fn, what, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}` + (last ? `: ${last.message}` : ''));
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function freePort(host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Programs still running when this process ends (a ctest time-out, Ctrl-C) are ended
// with it, so no simulator keeps its address for the next run.
const running = new Set();
process.on('exit', () => { for (const c of running) c.kill('SIGKILL'); });
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(1));

function startProcess(cmd, args, name, env = {}) {
  if (!fs.existsSync(cmd)) throw new Error(`${name} is not built: ${cmd} is missing`);
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const proc = { child, name, out: '', exited: null };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.out += d; });
  running.add(child);
  child.on('exit', (code, signal) => { proc.exited = { code, signal }; running.delete(child); });
  child.on('error', (e) => { proc.exited = { error: e.message }; });
  return proc;
}

async function stopProcess(proc) {
  if (!proc || proc.exited || proc.child.exitCode !== null) return;
  const gone = new Promise((r) => proc.child.once('exit', r));
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => { if (!proc.exited) proc.child.kill('SIGKILL'); }, 8000);
  await gone;
  clearTimeout(timer);
}

// A client of the simulator's control port: one connection per command, ended by
// "quit", so a reply can never be taken for another command's.
class SimControl {
  constructor(host, port) {
    this.host = host;
    this.port = port;
  }

  // Sends one command; resolves with its reply ("ok …" / "error: …", or the status text).
  send(command) {
    return new Promise((resolve, reject) => {
      let text = '';
      const s = net.connect(this.port, this.host, () => s.write(command + '\nquit\n'));
      s.setEncoding('utf8');
      s.setTimeout(10000, () => { s.destroy(); reject(new Error(`simulator did not answer "${command}"`)); });
      s.on('data', (d) => { text += d; });
      s.on('error', reject);
      s.on('close', () => {
        const reply = text.replace(/ok bye\n?$/, '').trim();
        if (process.env.TARVO_E2E_VERBOSE) console.log(`sim> ${command} -> ${JSON.stringify(reply)}`);
        resolve(reply);
      });
    });
  }

  async ok(command) {
    const r = await this.send(command);
    assert.match(r, /^ok/, `simulator command "${command}" failed: ${r}`);
    return r.replace(/^ok ?/, '');
  }

  async status() {
    const text = await this.send('status');
    const out = {};
    for (const m of text.matchAll(/([a-z-]+)=(\S+)/g)) out[m[1]] = m[2];
    return out;
  }

  close() {}
}

// Starts tarvo-sim on addr with the given extra options; its data, setup and control ports.
export async function startSim(addr, extra = []) {
  const proc = startProcess(SIM, ['--tcp', `${addr}:0`, '--control', `${addr}:0`, '--setup-port', '9999', '--no-pty', '--no-stdin', ...extra], 'tarvo-sim');
  await waitFor(() => proc.exited || /tarvo-sim ready/.test(proc.out), 'tarvo-sim to be ready');
  if (proc.exited) throw new Error(`tarvo-sim ended: ${proc.out}`);
  const ready = /tarvo-sim ready (.*)/.exec(proc.out);
  const ports = {};
  for (const m of ready[1].matchAll(/(\w+)=([\d.]+):(\d+)/g)) ports[m[1]] = Number(m[3]);
  return { proc, addr, ports, control: new SimControl(addr, ports.control) };
}

// A simulator on a free random address of 127.<network>.0.0/16: another run may hold
// port 9999 on the address tried first.
async function startSimSomewhere(network, simArgs) {
  for (let attempt = 1; ; attempt++) {
    const addr = `127.${network}.${1 + Math.floor(Math.random() * 254)}.${1 + Math.floor(Math.random() * 254)}`;
    try {
      return await startSim(addr, simArgs);
    } catch (e) {
      if (attempt >= 5 || !/cannot listen/.test(e.message)) throw e;
    }
  }
}

// A request over HTTPS that trusts exactly the given certificate; resolves with the
// status, headers and body.
export function httpsRequest(url, { ca, auth, headers = {}, method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, ca, auth, headers, timeout: 10000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url}`)));
    req.end();
  });
}

// The base64 SHA-256 of a certificate's public key, as chromium's
// --ignore-certificate-errors-spki-list takes it: the browser then trusts that one.
export function spkiHash(pem) {
  const key = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(key).digest('base64');
}

// Starts tarvofx-server connected to the simulator; resolves once the heartbeat answers.
// lan: the simulator's loopback address gets the rules of a network address (HTTPS
// only, credentials: user tarvofx, the given password); the result then also carries the
// certificate the program made and the fingerprint it announced.
// config: a config.xml to start with (its Root attributes), else none.
export async function startServer(sim, extra = [], { lan = null, config = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvofx-e2e-'));
  if (config) fs.writeFileSync(path.join(dir, 'config.xml'), `<?xml version="1.0" encoding="windows-1250"?><Root ${config}/>`);
  const port = await freePort(sim.addr);
  const conn = `provider=TCP_CLIENT;host=${sim.addr};port=${sim.ports.tcp};ConnectionTimeout=2000;KeepAlive=2000`;
  const env = lan ? { TARVOFX_LISTEN_AS_LAN: '1', TARVOFX_WEB_PASSWORD: lan.password } : { TARVOFX_LISTEN_AS_LAN: '' };
  const proc = startProcess(SERVER, ['--connect', conn, '--listen', sim.addr, '--web-port', String(port),
    '--config', path.join(dir, 'config.xml'), '--history', path.join(dir, 'history.sqlite'), ...extra], 'tarvofx-server', env);
  if (!lan) {
    const base = `http://${sim.addr}:${port}`;
    await waitFor(async () => {
      if (proc.exited) throw new Error(`tarvofx-server exited: ${JSON.stringify(proc.exited)}\n${proc.out}`);
      const r = await fetch(base + '/iss.xml');
      return r.status === 200;
    }, 'tarvofx-server to serve the heartbeat', 30000, 100);
    return { proc, base, dir, port };
  }
  const ready = await waitFor(() => {
    if (proc.exited) throw new Error(`tarvofx-server exited: ${JSON.stringify(proc.exited)}\n${proc.out}`);
    const url = /tarvofx-server ready (\S+)\n/.exec(proc.out);
    const fingerprint = /tarvofx-server certificate SHA256 ([0-9A-F:]+)\n/.exec(proc.out);
    return url && fingerprint && { url: url[1], fingerprint: fingerprint[1] };
  }, 'the ready line and the certificate line', 30000);
  const base = ready.url.replace(/\/$/, '');
  const certificate = fs.readFileSync(path.join(dir, 'web-certificate.pem'), 'utf8');
  const auth = `tarvofx:${lan.password}`;
  await waitFor(async () => (await httpsRequest(base + '/iss.xml', { ca: certificate, auth })).status === 200,
    'tarvofx-server to serve the heartbeat over HTTPS', 30000, 100);
  return { proc, base, dir, port, certificate, fingerprint: ready.fingerprint, auth };
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), ...extraArgs],
  });
}

// Collects console errors and uncaught page errors. A document the program answers with
// 400 while it has no data (iss/fresh/settings.xml) is the server's specified answer, and
// the browser logs it as a failed resource; callers name when such answers are expected.
export function watchConsole(page) {
  const errors = [];
  const watch = { errors, allowNoData: false };
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = (m.location() && m.location().url) || '';
    if (watch.allowNoData && /Failed to load resource.*400/.test(m.text()) && /\/(iss|is|fresh|settings)\.xml/.test(url)) return;
    errors.push(`${m.text()} (${url})`);
  });
  page.on('pageerror', (e) => errors.push('uncaught: ' + e.message));
  return watch;
}

// One module with the program and a browser page on it; close() undoes all of it. With
// lan ({ password }) the program serves HTTPS with credentials; the browser trusts its
// certificate alone and logs in with them.
// config and browserArgs go to the program and to chromium.
export async function setUp({ network, simArgs = [], viewport = { width: 1280, height: 900 }, colorScheme = 'light', lan = null,
  config = null, browserArgs = () => [] } = {}) {
  const env = { sim: null, server: null, browser: null };
  try {
    env.sim = await startSimSomewhere(network, simArgs);
    env.server = await startServer(env.sim, [], { lan, config: typeof config === 'function' ? config(env.sim) : config });
    env.browser = await launchBrowser([...(lan ? [`--ignore-certificate-errors-spki-list=${spkiHash(env.server.certificate)}`] : []),
      ...browserArgs(env.sim)]);
    env.context = await env.browser.newContext({ viewport, colorScheme,
      ...(lan ? { httpCredentials: { username: 'tarvofx', password: lan.password } } : {}) });
    env.page = await env.context.newPage();
    env.console = watchConsole(env.page);
  } catch (e) {
    await tearDown(env);
    throw e;
  }
  env.close = () => tearDown(env);
  return env;
}

async function tearDown(env) {
  if (env.browser) await env.browser.close().catch(() => {});
  if (env.sim && env.sim.control) env.sim.control.close();
  await stopProcess(env.server && env.server.proc);
  await stopProcess(env.sim && env.sim.proc);
  if (env.server && env.server.proc.out && process.env.TARVO_E2E_VERBOSE) console.log(env.server.proc.out);
  if (env.server && env.server.dir) fs.rmSync(env.server.dir, { recursive: true, force: true });
  // the program ends cleanly on SIGTERM; anything else (a sanitizer report, a crash) is a fault
  const ended = env.server && env.server.proc.exited;
  if (ended && !(ended.code === 0 && ended.signal === null)) {
    throw new Error(`tarvofx-server did not end cleanly: ${JSON.stringify(ended)}\n${env.server.proc.out.slice(-4000)}`);
  }
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENS_DIR, { recursive: true });
  const file = path.join(SCREENS_DIR, name + '.png');
  // what a person sees: the viewport, with the sticky header and status bar in place
  await page.screenshot({ path: file });
  return file;
}

// The tile of input or output n (1-based), as the page draws it.
export const tile = (page, kind, n) => page.locator(`article.tile[data-key="${kind === 'input' ? 'i' : 'o'}${n}"]`);

export function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

export async function noHorizontalScroll(page) {
  const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= inner, `page is ${scroll} px wide in a ${inner} px viewport`);
}

// The settings panels of a test's page; env() gives the set-up module (page, server).
export const SAVED = /^(Uloženo\. Modul nastavení převzal\.|Saved\. The module took the settings\.)$/;
export function settingsPanels(env) {
  const panel = (box) => env().page.locator(`section.panel[data-box="${box}"]`);
  const field = (box, key, item) => panel(box).locator(`${item ? `.item[data-item="${item}"] ` : ''}[data-key="${key}"]`);
  const msg = (box) => panel(box).locator('[data-role="panel-msg"]');
  async function openPanel(box) {
    await env().page.goto(env().server.base + '/index.html#/settings/' + box);
    await panel(box).waitFor();
  }
  async function saveAndWait(box) {
    const save = panel(box).locator('[data-role="save"]');
    assert.equal(await save.isEnabled(), true, 'Save is enabled after a change');
    await save.click();
    await waitFor(async () => SAVED.test(await msg(box).textContent()), `panel ${box} saved and read back`, 30000);
  }
  return { panel, field, msg, openPanel, saveAndWait };
}

// Another page of the test's browser at a viewport size, with its own console watch.
export async function viewportPage(env, viewport) {
  const page = await env.context.newPage();
  const watch = watchConsole(page);
  await page.setViewportSize(viewport);
  return { page, errors: watch.errors, watch };
}
