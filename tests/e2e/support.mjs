// Shared pieces of the browser tests: a simulated module (tarvo-sim) with its control
// port, tarvofx-server connected to it, and Debian's chromium driven by playwright-core.
// Every test file gets its own loopback network (127.201.x.y and up; the other tests use
// 127.0.0.x) and a random address in it, so files run in parallel, and runs in several
// build folders or work trees at once do not fight over the setup menu's fixed port 9999.
import { spawn } from 'node:child_process';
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

function startProcess(cmd, args, name) {
  if (!fs.existsSync(cmd)) throw new Error(`${name} is not built: ${cmd} is missing`);
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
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

// Starts tarvofx-server connected to the simulator; resolves once the heartbeat answers.
export async function startServer(sim, extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvofx-e2e-'));
  const port = await freePort(sim.addr);
  const conn = `provider=TCP_CLIENT;host=${sim.addr};port=${sim.ports.tcp};ConnectionTimeout=2000;KeepAlive=2000`;
  const proc = startProcess(SERVER, ['--connect', conn, '--listen', sim.addr, '--web-port', String(port),
    '--config', path.join(dir, 'config.xml'), '--history', path.join(dir, 'history.sqlite'), ...extra], 'tarvofx-server');
  const base = `http://${sim.addr}:${port}`;
  await waitFor(async () => {
    if (proc.exited) throw new Error(`tarvofx-server exited: ${JSON.stringify(proc.exited)}\n${proc.out}`);
    const r = await fetch(base + '/iss.xml');
    return r.status === 200;
  }, 'tarvofx-server to serve the heartbeat', 30000, 100);
  return { proc, base, dir, port };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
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

// One module with the program and a browser page on it; close() undoes all of it.
export async function setUp({ network, simArgs = [], viewport = { width: 1280, height: 900 }, colorScheme = 'light' } = {}) {
  const env = { sim: null, server: null, browser: null };
  try {
    env.sim = await startSimSomewhere(network, simArgs);
    env.server = await startServer(env.sim);
    env.browser = await launchBrowser();
    env.context = await env.browser.newContext({ viewport, colorScheme });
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
