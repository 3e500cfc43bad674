// The MQTT bridge's panel on the start page, against Debian's mosquitto started here:
// connected to which broker, the last message; the broker going away shows the retry
// and the last error in the page's language; without a bridge there is no panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startSim, startServer, launchBrowser, watchConsole, waitFor, screenshot } from './support.mjs';

const addr = `127.207.${1 + Math.floor(Math.random() * 254)}.${1 + Math.floor(Math.random() * 254)}`;
let sim, server, plain, broker, browser, page, consoleWatch, brokerPort;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvofx-e2e-mqtt-'));

function freePort(host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// mosquitto with a configuration of its own; resolves once it says it runs.
async function startBroker() {
  const log = path.join(dir, 'broker.log');
  fs.writeFileSync(log, '');
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'), [`listener ${brokerPort} ${addr}`, 'allow_anonymous true',
    'persistence false', `log_dest file ${log}`, 'log_type all', ...(process.getuid() === 0 ? ['user root'] : [])].join('\n') + '\n');
  const child = spawn('/usr/sbin/mosquitto', ['-c', path.join(dir, 'mosquitto.conf')], { stdio: 'ignore' });
  await waitFor(() => / running/.test(fs.readFileSync(log, 'utf8')), 'mosquitto to run');
  return child;
}

async function stopBroker() {
  if (!broker || broker.exitCode !== null) return;
  const gone = new Promise((r) => broker.once('exit', r));
  broker.kill('SIGTERM');
  await gone;
}

before(async () => {
  brokerPort = await freePort(addr);
  broker = await startBroker();
  sim = await startSim(addr, ['--inputs', '4', '--outputs', '2']);
  server = await startServer(sim, ['--mqtt', `mqtt://${addr}:${brokerPort}`, '--mqtt-commands']);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  consoleWatch = watchConsole(page);
  consoleWatch.allowNoData = true;  // the page may ask before the module has been read
  await page.goto(server.base + '/index.html');
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  // The programs end cleanly on SIGTERM.
  for (const p of [server, plain, sim]) {
    if (!p || p.proc.exited) continue;
    const gone = new Promise((r) => p.proc.child.once('exit', (code, signal) => r({ code, signal })));
    p.proc.child.kill('SIGTERM');
    const ended = await gone;
    if (p !== sim) assert.deepEqual(ended, { code: 0, signal: null }, p.proc.out.slice(-2000));
  }
  await stopBroker();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the panel names the broker, the state and the last message, in both languages', async () => {
  const panel = page.locator('#bridge');
  await panel.waitFor({ state: 'visible', timeout: 20000 });
  await waitFor(async () => /připojeno/.test(await panel.textContent()), 'connected', 20000);
  const text = await panel.textContent();
  assert.equal(await panel.locator('.pill').textContent(), 'připojeno');
  assert.match(text, new RegExp(`mqtt://${addr.replace(/\./g, '\\.')}:${brokerPort}`));
  assert.match(text, /tarvofx\/tarvo-0012-0345/);
  assert.match(text, /povoleny/);            // commands allowed
  assert.match(text, /homeassistant/);
  assert.match(text, /Poslední zpráva\s*\d\d:\d\d:\d\d/);
  await panel.scrollIntoViewIfNeeded();
  await screenshot(page, 'mqtt-panel-cs');
  await page.click('#lang-e');
  await waitFor(async () => /connected/.test(await panel.textContent()), 'the English texts');
  assert.match(await panel.textContent(), /Last message\s*\d\d:\d\d:\d\d/);
  await page.setViewportSize({ width: 360, height: 800 });
  await panel.scrollIntoViewIfNeeded();
  await screenshot(page, 'mqtt-panel-en-narrow');
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.deepEqual(consoleWatch.errors, []);
});

test('the broker going away shows the retry and the last error', async () => {
  const panel = page.locator('#bridge');
  await stopBroker();
  await waitFor(async () => /not connected/.test(await panel.textContent()), 'not connected', 20000);
  await waitFor(async () => /Last error.*(was lost|cannot be reached)/s.test(await panel.textContent()), 'the last error', 20000);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.click('#theme');
  await panel.scrollIntoViewIfNeeded();
  await screenshot(page, 'mqtt-panel-broker-away-dark');
  broker = await startBroker();
  await waitFor(async () => (await panel.locator('.pill').textContent()) === 'connected', 'connected again', 40000, 200)
    .catch(async (e) => { throw new Error(e.message + ': ' + (await panel.textContent())); });
  assert.deepEqual(consoleWatch.errors, []);
});

test('without a bridge there is no panel', async () => {
  plain = await startServer(sim, []);
  const p = await browser.newPage();
  const errors = watchConsole(p);
  errors.allowNoData = true;
  await p.goto(plain.base + '/index.html');
  await p.locator('#inputs article').first().waitFor({ timeout: 20000 });
  const r = await p.evaluate(async () => (await fetch('bridge.json')).json());
  assert.equal(r.enabled, false);
  assert.equal(await p.locator('#bridge').isHidden(), true);
  assert.deepEqual(errors.errors, []);
  await p.close();
});
