// A page of another site that navigates the browser to a command over plain HTTP,
// under a host name of ours: the browser sends neither Origin nor Sec-Fetch-Site (the
// name is no secure context), so only the program's demand for a sign of its own pages
// stops it. The module's output stays as it was; our own page still switches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setUp, tile, waitFor, screenshot } from './support.mjs';

let env;
let foreign;
let foreignPort;

before(async () => {
  env = await setUp({
    network: 212,
    simArgs: ['--inputs', '2', '--outputs', '8'],
    config: 'HostNames="tarvo.test"',
    // Both names lead to loopback addresses; to chromium they are ordinary sites.
    browserArgs: (sim) => [`--host-resolver-rules=MAP tarvo.test ${sim.addr}, MAP elsewhere.test ${sim.addr}`],
  });
  foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>elsewhere</title><p>another site</p>
<script>setTimeout(() => { location.href = 'http://tarvo.test:${env.server.port}/set.xml?type=s&id=7'; }, 100);</script>`);
  });
  await new Promise((resolve) => foreign.listen(0, env.sim.addr, resolve));
  foreignPort = foreign.address().port;
});
after(async () => {
  if (foreign) foreign.close();
  if (env) await env.close();
});

test('a navigation from another site to a command changes nothing; our page still does', async () => {
  const { page, sim } = env;
  await page.goto(`http://tarvo.test:${env.server.port}/index.html`);
  await tile(page, 'output', 8).waitFor();
  assert.equal(await sim.control.ok('output 7'), '0');
  const other = await env.context.newPage();
  await other.goto(`http://elsewhere.test:${foreignPort}/`);
  await other.waitForURL(/\/set\.xml/, { timeout: 10000, waitUntil: 'load' });
  await screenshot(other, 'crosssite-command');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await sim.control.ok('output 7'), '0', 'the module got the command of another site');
  assert.match(await other.content(), /own pages only/);
  await other.close();
  // Our own page under the same name sends the sign with its fetches.
  await tile(page, 'output', 7).locator('[data-role="switch"]').click();
  await waitFor(async () => (await sim.control.ok('output 7')) === '1', 'the simulator output 7 to go on');
});
