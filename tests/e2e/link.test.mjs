// The page when the module misbehaves: a silent module makes the values "not current",
// a dropped connection shows the link lost and then online again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, tile, waitFor } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 202, simArgs: ['--inputs', '4', '--outputs', '2'] });
  await env.page.goto(env.server.base + '/index.html');
  await tile(env.page, 'input', 1).waitFor();
});
after(async () => { if (env) await env.close(); });

test('a silent module turns the values not current, with the time of the last good value', async () => {
  const { page, sim } = env;
  await waitFor(async () => (await tile(page, 'input', 1).getAttribute('class')) === 'tile', 'current values first');
  env.console.allowNoData = true;   // a long silence may cost the program its data
  await sim.control.ok('fault silent on');
  try {
    // three failed poll cycles, each waiting out the module's reply time-outs
    await waitFor(async () => (await tile(page, 'input', 1).getAttribute('class')).includes('stale'), 'input 1 not current', 60000, 100);
    await waitFor(async () => (await tile(page, 'output', 1).getAttribute('class')).includes('stale'), 'output 1 not current', 20000, 100);
    const note = await tile(page, 'input', 1).locator('.stale-note').textContent();
    assert.match(note, /^(neaktuální od|not current since) \d\d:\d\d:\d\d$/);
    // the state is still shown in words, greyed, not replaced by zeros
    assert.match(await tile(page, 'input', 1).locator('[data-role="state"]').textContent(), /^(zap\.|vyp\.|on|off)$/);
  } finally {
    await sim.control.ok('fault silent off');
  }
  await waitFor(async () => !(await tile(page, 'input', 1).getAttribute('class')).includes('stale'), 'input 1 current again', 40000);
  assert.deepEqual(env.console.errors, []);
});

test('a dropped connection shows lost in the status bar, then online after the reconnection', async () => {
  const { page, sim } = env;
  await waitFor(async () => (await page.locator('#status-link').getAttribute('data-state')) === 'online', 'online first');
  env.console.allowNoData = true;
  await sim.control.ok('drop');
  await waitFor(async () => ['lost', 'reconnecting'].includes(await page.locator('#status-link').getAttribute('data-state')), 'the link lost', 20000);
  assert.match(await page.locator('#status-link').textContent(), /ztraceno|lost|znovu|reconnecting/);
  await waitFor(async () => (await page.locator('#status-link').getAttribute('data-state')) === 'online', 'online again', 60000, 100);
  await tile(page, 'input', 1).waitFor();
  assert.deepEqual(env.console.errors, []);
});

test('broken, missing and refused documents end in a visible state and the page recovers', async () => {
  const ctx = await env.browser.newContext();
  const p = await ctx.newPage();
  // the refused documents are logged by the browser as failed resources; uncaught
  // errors are what this test is about
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  let mode = 'malformed';
  await p.route('**/fresh.xml', (route) => {
    if (mode === 'malformed') return route.fulfill({ status: 200, contentType: 'text/xml', body: '<root><din id="1" name="x' });
    if (mode === 'wrong') return route.fulfill({ status: 200, contentType: 'text/xml', body: '<html><body>proxy error</body></html>' });
    if (mode === 'abort') return route.abort('connectionreset');
    return route.continue();
  });
  await p.route('**/events', (route) => route.abort('connectionrefused'));
  await p.goto(env.server.base + '/index.html');
  await waitFor(async () => /Program poslal poškozená data|The program sent damaged data/.test(await p.locator('#empty').textContent()), 'the damaged-data state');
  assert.equal(await p.locator('article.tile').count(), 0, 'no half-drawn tiles');
  mode = 'wrong';
  await waitFor(async () => /poškozená|damaged/.test(await p.locator('#empty').textContent()), 'still the damaged-data state');
  mode = 'abort';
  await waitFor(async () => /neodpovídá|does not answer/.test(await p.locator('#empty').textContent()), 'the no-answer state');
  mode = 'real';
  await tile(p, 'input', 1).waitFor({ timeout: 10000 });
  // without the stream the page reads the status once a second
  assert.match(await p.locator('#status-link').textContent(), /každou sekundu|every second/);
  mode = 'abort';
  await waitFor(async () => (await tile(p, 'input', 1).getAttribute('class')).includes('stale'), 'values not current when the program is gone');
  assert.equal(await p.locator('article.tile').count() > 0, true, 'the last values stay, greyed');
  assert.deepEqual(errors, []);
  await ctx.close();
  assert.deepEqual(env.console.errors, []);
});
