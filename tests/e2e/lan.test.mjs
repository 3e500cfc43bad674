// The program on a network address (its simulator's loopback address given the
// network's rules): the pages over HTTPS in chromium, which trusts exactly the
// certificate the program made and announced, with the program's credentials; the push
// stream over TLS; and a page of another site that navigates to a command while the
// user is logged in leaves the module's output as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setUp, tile, waitFor, screenshot, httpsRequest } from './support.mjs';

const password = 'e2e-Lan-pw';
let env;
let foreign;
let foreignUrl;

before(async () => {
  env = await setUp({ network: 211, simArgs: ['--inputs', '4', '--outputs', '8'], lan: { password } });
  // Another site, on another loopback address: one page that opens a command of ours.
  const host = env.sim.addr.replace(/\.\d+$/, (m) => '.' + ((Number(m.slice(1)) % 250) + 2));
  foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>elsewhere</title><p>another site</p>
<script>setTimeout(() => { location.href = ${JSON.stringify(env.server.base + '/set.xml?type=s&id=7')}; }, 100);</script>`);
  });
  await new Promise((resolve) => foreign.listen(0, host, resolve));
  foreignUrl = `http://${host}:${foreign.address().port}/`;
});
after(async () => {
  if (foreign) foreign.close();
  if (env) await env.close();
});

test('the ready line announces https:// and the certificate it serves', async () => {
  assert.match(env.server.base, /^https:\/\//);
  assert.match(env.server.fingerprint, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  const plain = await fetch(env.server.base.replace('https://', 'http://') + '/fresh.xml', { redirect: 'manual' });
  assert.equal(plain.status, 301, 'plain HTTP is sent to the https:// address');
  assert.doesNotMatch(await plain.text(), /<din/);
  const anonymous = await httpsRequest(env.server.base + '/fresh.xml', { ca: env.server.certificate });
  assert.equal(anonymous.status, 401);
});

test('the pages work over HTTPS: outputs switch, inputs arrive through the push stream', async () => {
  const { page, sim } = env;
  const response = await page.goto(env.server.base + '/index.html');
  assert.equal(response.status(), 200);
  const security = await response.securityDetails();
  assert.match(security.protocol, /^TLS 1\.[23]$/);
  await tile(page, 'output', 8).waitFor();
  const sw = tile(page, 'output', 2).locator('[data-role="switch"]');
  assert.equal(await sim.control.ok('output 2'), '0');
  await sw.click();
  await waitFor(async () => (await sim.control.ok('output 2')) === '1', 'the simulator output 2 to go on');
  await waitFor(async () => /živé změny|live changes/.test(await page.locator('#status-link').textContent()), 'the push stream to open');
  await sim.control.ok('input 3 1');
  await waitFor(async () => (await tile(page, 'input', 3).getAttribute('data-state')) === 'on', 'input 3 on in the page');
  await screenshot(page, 'lan-https');
  assert.deepEqual(env.console.errors, []);
});

test('a page of another site navigating to a command changes nothing', async () => {
  const { sim } = env;
  assert.equal(await sim.control.ok('output 7'), '0');
  const page = await env.context.newPage();
  await page.goto(foreignUrl);
  await page.waitForURL(/\/set\.xml/, { timeout: 10000, waitUntil: 'load' });
  await screenshot(page, 'lan-foreign-command');
  // The module did not see a command: output 7 is still off a while later.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await sim.control.ok('output 7'), '0', 'the module got the command of another site');
  assert.match(await page.content(), /Commands are accepted from this program's own pages only/);
  await page.close();
});
