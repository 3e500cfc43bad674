// The monitor page against a simulated module: what it shows, switching outputs, and
// input changes arriving through the push stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, tile, waitFor, screenshot, percentile, SCREENS_DIR } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 201, simArgs: ['--inputs', '6', '--outputs', '4', '--kind', 'ETH', '--user-name', 'Kotelna'] });
  await env.page.goto(env.server.base + '/index.html');
  await tile(env.page, 'output', 4).waitFor();
});
after(async () => { if (env) await env.close(); });

test('shows the module identification and every shown input and output', async () => {
  const { page } = env;
  const hb = await (await fetch(env.server.base + '/iss.xml')).text();
  const device = /device="([^"]*)"/.exec(hb)[1];
  assert.ok(device.length > 0, 'the heartbeat names a device');
  assert.equal(await page.locator('#device').textContent().then((t) => t.startsWith(device)), true);
  // the firmware as the module numbers it (3.30), not as a tenth (3,3)
  assert.match(await page.locator('#device').textContent(), /· fw 3[,.]30$/);
  assert.equal(await page.locator('article.tile[data-kind="input"]').count(), 6);
  assert.equal(await page.locator('article.tile[data-kind="output"]').count(), 4);
  // states in words, matching the module
  await env.sim.control.ok('input 2 1');
  await waitFor(async () => (await tile(page, 'input', 2).getAttribute('data-state')) === 'on', 'input 2 on');
  assert.match(await tile(page, 'input', 2).locator('[data-role="state"]').textContent(), /^(zap\.|on)$/);
  assert.match(await tile(page, 'input', 1).locator('[data-role="state"]').textContent(), /^(vyp\.|off)$/);
  await screenshot(page, 'monitor');
  assert.deepEqual(env.console.errors, []);
});

test('clicking an output switch changes the module output and the tile follows', async () => {
  const { page, sim } = env;
  const sw = tile(page, 'output', 3).locator('[data-role="switch"]');
  assert.equal(await sim.control.ok('output 3'), '0');
  await sw.click();
  await waitFor(async () => (await sim.control.ok('output 3')) === '1', 'the simulator output 3 to go on');
  await waitFor(async () => (await tile(page, 'output', 3).getAttribute('data-state')) === 'on', 'the tile to show on');
  assert.equal(await sw.isChecked(), true);
  // and back, from the keyboard
  await sw.focus();
  await page.keyboard.press('Space');
  await waitFor(async () => (await sim.control.ok('output 3')) === '0', 'the simulator output 3 to go off');
  await waitFor(async () => (await tile(page, 'output', 3).getAttribute('data-state')) === 'off', 'the tile to show off');
  assert.deepEqual(env.console.errors, []);
});

test('all on and all off ask first, then switch every output of the module', async () => {
  const { page, sim } = env;
  assert.equal((await sim.control.status()).outputs, '0000');
  await page.click('#all-on');
  await page.locator('#confirm').waitFor();
  assert.match(await page.locator('#confirm-text').textContent(), /zapnout všechny|switch on all/i);
  await page.click('#confirm-no');
  await page.locator('#confirm').waitFor({ state: 'hidden' });
  assert.equal((await sim.control.status()).outputs, '0000', 'going back switches nothing');
  await page.click('#all-on');
  await page.click('#confirm-yes');
  await waitFor(async () => (await sim.control.status()).outputs === '1111', 'all outputs on');
  await waitFor(async () => (await page.locator('article.tile[data-kind="output"][data-state="on"]').count()) === 4, 'four tiles on');
  await page.click('#all-off');
  await page.locator('#confirm').waitFor();
  assert.match(await page.locator('#confirm-text').textContent(), /vypnout všechny|switch off all/i);
  await page.keyboard.press('Escape');   // the dialog's own way back
  await page.locator('#confirm').waitFor({ state: 'hidden' });
  assert.equal((await sim.control.status()).outputs, '1111', 'going back switches nothing');
  await page.click('#all-off');
  await page.click('#confirm-yes');
  await waitFor(async () => (await sim.control.status()).outputs === '0000', 'all outputs off');
  await waitFor(async () => (await page.locator('article.tile[data-kind="output"][data-state="off"]').count()) === 4, 'four tiles off');
  assert.deepEqual(env.console.errors, []);
});

test('input changes arrive through the push stream', async () => {
  const { page, sim } = env;
  // the stream is open: the status bar says the page gets live changes
  await waitFor(async () => /živé změny|live changes/.test(await page.locator('#status-link').textContent()), 'the push stream to open');
  // count what the page reads, to show the change did not come from a status read
  const times = [];
  for (let i = 0; i < 20; i++) {
    const want = i % 2 === 0 ? 'on' : 'off';
    await page.evaluate(() => { window.__seen = null; });
    // the page notes the moment the tile changes, so the time is the page's own
    await page.evaluate((w) => {
      const el = document.querySelector('article.tile[data-key="i5"]');
      const obs = new MutationObserver(() => { if (el.dataset.state === w && !window.__seen) { window.__seen = performance.now() + performance.timeOrigin; obs.disconnect(); } });
      obs.observe(el, { attributes: true, attributeFilter: ['data-state'] });
    }, want);
    const t0 = Date.now();
    await sim.control.ok(`input 5 ${want === 'on' ? 1 : 0}`);
    const seen = await waitFor(() => page.evaluate(() => window.__seen), `input 5 ${want} in the page`, 5000, 5);
    times.push(seen - t0);
  }
  const p50 = percentile(times, 50), p95 = percentile(times, 95);
  const line = `push latency over ${times.length} input changes: p50 ${p50.toFixed(0)} ms, p95 ${p95.toFixed(0)} ms`;
  console.log(line);
  fs.mkdirSync(SCREENS_DIR, { recursive: true });
  fs.writeFileSync(path.join(SCREENS_DIR, 'push-latency.txt'), line + '\n' + times.map((t) => t.toFixed(0)).join(' ') + '\n');
  // a status read once every few seconds could not give these times
  assert.ok(p95 < 1500, `p95 ${p95} ms is too slow for a push`);
  assert.deepEqual(env.console.errors, []);
});

test('the counter of an input follows its edges', async () => {
  const { page, sim } = env;
  await sim.control.ok('counter 1 0');
  await sim.control.ok('edges 1 1234');
  await waitFor(async () => /^1[\s\u00a0,]?234$/.test((await tile(page, 'input', 1).locator('[data-role="counter"]').textContent()).trim()),
    'counter 1 to show 1 234', 10000);
  assert.deepEqual(env.console.errors, []);
});

test('the page function TarvoFxSet updates one tile at once and ignores what it cannot show', async () => {
  const { page } = env;
  // what the desktop window runs in the page: TarvoFxSet(kind, index, state, picture);
  // the tiles are read in the same turn, before a status read can bring the real state back
  const r = await page.evaluate(() => {
    const states = () => [...document.querySelectorAll('article.tile')].map((t) => t.dataset.state);
    const before = states();
    const want = before[0] === 'on' ? 'off' : 'on';
    const ret = window.TarvoFxSet(0, 0, want === 'on', 9);
    const first = document.querySelector('article.tile[data-key="i1"]');
    return { ret, want, before, after: states(), state: first.dataset.state, src: first.querySelector('img').getAttribute('src') };
  });
  assert.equal(r.ret, true);
  assert.equal(r.state, r.want);
  assert.match(r.src, /pics\/9\.svg$/);
  assert.deepEqual(r.after.slice(1), r.before.slice(1), 'no other tile changed');
  for (const bad of ['TarvoFxSet(0,99,true,3)', 'TarvoFxSet(7,0,true,3)', 'TarvoFxSet(1,-1,false,4)', 'TarvoFxSet("x",null)']) {
    assert.equal(await page.evaluate(bad), false, bad);
  }
  assert.deepEqual(env.console.errors, []);
});

test('a switch the module refuses says so near the tile and keeps the confirmed state', async () => {
  const { page, sim } = env;
  assert.equal(await sim.control.ok('output 2'), '0');
  await sim.control.ok('fault nak on');
  try {
    await tile(page, 'output', 2).locator('[data-role="switch"]').click();
    const note = tile(page, 'output', 2).locator('.tmsg');
    await waitFor(async () => /odmítl|refused/.test(await note.textContent()) && (await note.isVisible()), 'the refusal note', 20000);
    assert.equal(await tile(page, 'output', 2).getAttribute('data-state'), 'off');
    assert.equal(await tile(page, 'output', 2).locator('[data-role="switch"]').isChecked(), false);
  } finally {
    await sim.control.ok('fault clear');
  }
  assert.equal(await sim.control.ok('output 2'), '0');
  assert.deepEqual(env.console.errors, []);
});

test('clearing the counters asks first, then the module counts from zero', async () => {
  const { page, sim } = env;
  await sim.control.ok('edges 3 5');
  await waitFor(async () => (await tile(page, 'input', 3).locator('[data-role="counter"]').textContent()).trim() === '5', 'counter 3 at 5', 10000);
  await page.click('#clear-counters');
  await page.locator('#confirm').waitFor();
  await page.click('#confirm-no');
  assert.notEqual(await sim.control.ok('counter 3'), '0', 'going back clears nothing');
  await page.click('#clear-counters');
  await page.click('#confirm-yes');
  await waitFor(async () => (await sim.control.ok('counter 3')) === '0', 'the module counter cleared', 10000);
  await waitFor(async () => (await tile(page, 'input', 3).locator('[data-role="counter"]').textContent()).trim() === '0', 'the tile shows 0', 10000);
  assert.deepEqual(env.console.errors, []);
});

test('a failed thermometer shows the failure, not its last value within limits', async () => {
  const { page, sim } = env;
  // the limits are watched, so a working thermometer reads "within limits"
  const r = await fetch(env.server.base + '/save.xml', {
    method: 'POST', headers: { 'X-Tarvo-Request': '1' }, body: '<root><set box="13" num1="1" num2="1" str1="125" str2="-55"/></root>',
  });
  assert.match(await r.text(), /status="1"/);
  const big = page.locator('[data-role="temperature"]');
  const alarm = page.locator('[data-role="alarm"]');
  await waitFor(async () => /^(v mezích|within limits)$/.test(await alarm.textContent()), 'within limits', 15000);
  assert.match(await big.textContent(), /^21[,.]5 °C$/);
  await sim.control.ok('temp fail');
  try {
    await waitFor(async () => (await page.locator('.temp').getAttribute('data-failed')) === '1', 'the failure shown', 20000);
    assert.match(await big.textContent(), /Teploměr nehlásí teplotu|No reading from the thermometer/);
    assert.equal(await alarm.count(), 0, 'no limit verdict without a reading');
    assert.match(await page.locator('.temp').textContent(), /21[,.]5 °C/, 'the last value stays as such');
    // the inputs and outputs are still current: it is the thermometer alone
    assert.doesNotMatch(await tile(page, 'input', 1).getAttribute('class'), /stale/);
    await screenshot(page, 'monitor-thermometer-failed');
  } finally {
    await sim.control.ok('temp ok');
  }
  await waitFor(async () => /^21[,.]5 °C$/.test(await big.textContent()), 'the value back', 20000);
  assert.match(await alarm.textContent(), /^(v mezích|within limits)$/);
  assert.deepEqual(env.console.errors, []);
});
