// The History tab against a simulated module: after a few changes it draws the
// temperature with its limits, the counters and the I/O timeline, pointing at a chart
// shows values, dragging zooms, the event list filters, the CSV downloads hold the rows;
// in both themes and at phone width, with a clean console.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setUp, waitFor, screenshot } from './support.mjs';

let env;

async function events(query = '') {
  const r = await fetch(env.server.base + '/events.json' + query);
  assert.equal(r.status, 200);
  return (await r.json()).events;
}

// The tab as a person opens it, once its charts are drawn.
async function openHistory(page) {
  await page.goto(env.server.base + '/index.html#/history');
  await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the history to be drawn');
}

before(async () => {
  env = await setUp({ network: 207, simArgs: ['--inputs', '4', '--outputs', '3', '--kind', 'ETH', '--user-name', 'Kotelna'] });
  const { sim, server } = env;
  // Names from the module, and the thermometer's alarm limits.
  const save = await fetch(server.base + '/save.xml', {
    method: 'POST', headers: { 'Content-Type': 'text/xml', 'X-Tarvo-Request': '1' },
    body: '<root><set box="10" num1="1" str1="Dveře" num2="3" num3="4" num4="0" num5="0" num6="0" num7="10"/>' +
      '<set box="13" num1="1" num4="0" num2="1" num3="0" str2="18.0" str1="25.0"/></root>',
  });
  assert.match(await save.text(), /status="[1-4]"/);
  await waitFor(async () => (await (await fetch(server.base + '/history.json?series=in1')).text()).includes('"label":"Dveře"'),
    'the name to reach the history', 20000);
  // A few changes: inputs, a counter, the temperature, an output switched from the page.
  await sim.control.ok('input 1 1');
  await sim.control.ok('edges 3 5');
  await sim.control.ok('temp 23.5');
  await waitFor(async () => (await events('?kinds=input')).some((e) => e.number === 1 && e.state === 'on'), 'input 1 on in the history');
  await sim.control.ok('input 1 0');
  assert.match(await (await fetch(server.base + '/set.xml?type=s&id=2', { headers: { 'X-Tarvo-Request': '1' } })).text(), /status="1"/);
  await waitFor(async () => {
    const list = await events();
    return list.some((e) => e.kind === 'output' && e.number === 2 && e.state === 'on' && e.cause === 'command') &&
      list.filter((e) => e.kind === 'input' && e.number === 1).length >= 3;
  }, 'the changes in the history', 20000);
});
after(async () => { if (env) await env.close(); });

test('the History tab draws the charts after a few simulated changes', async () => {
  const { page } = env;
  await page.goto(env.server.base + '/index.html');
  await page.click('#nav-history');
  await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the history to be drawn');
  assert.equal(await page.getAttribute('#nav-history', 'aria-current'), 'page');
  assert.equal(await page.isHidden('#view-monitor'), true);
  for (const card of ['#hist-temp-card', '#hist-counters-card', '#hist-io-card', '#hist-events-card'])
    assert.equal(await page.isVisible(card), true, card + ' shows');
  assert.ok(await page.locator('#hist-temp canvas').count() > 0, 'the temperature chart is drawn');
  assert.ok(await page.locator('#hist-counters .hist-chart').count() >= 4, 'one chart per counter');
  // The timeline names its lanes as the module does, the limits are series of their own.
  assert.match(await page.locator('#hist-io').textContent(), /Dveře/);
  assert.match(await page.locator('#hist-io').textContent(), /Výstup 2/);
  // The event list: input 1 on and off, the command, the output it switched.
  const rows = await page.locator('#hist-events-body tr').allTextContents();
  assert.ok(rows.some((r) => /vstup1Dveřezap\.čtení/.test(r)), rows.join('\n'));
  assert.ok(rows.some((r) => /výstup2Výstup 2|výstup2zap\.příkaz/.test(r) || /výstup2.*zap\..*příkaz/.test(r)), rows.join('\n'));
  assert.ok(rows.some((r) => /příkaz2id=2&type=sprovedenoweb/.test(r)), rows.join('\n'));
  const timing = { fetch: await page.getAttribute('#view-history', 'data-fetch-ms'), draw: await page.getAttribute('#view-history', 'data-draw-ms') };
  console.log(`history tab: answer ${timing.fetch} ms, drawn ${timing.draw} ms after the request`);
  await screenshot(page, 'history-light');
  assert.deepEqual(env.console.errors, []);
});

test('pointing at a chart shows the values at that time', async () => {
  const { page } = env;
  await openHistory(page);
  const box = await page.locator('#hist-temp canvas').first().boundingBox();
  await page.mouse.move(box.x + box.width * 0.9, box.y + box.height / 2);
  await waitFor(async () => /°C/.test(await page.locator('#hist-temp-legend').textContent()), 'a temperature in the legend');
  const legend = await page.locator('#hist-temp-legend').textContent();
  assert.match(legend, /Teplota: \d+,\d °C/, legend);
  assert.match(legend, /Horní mez hlídání: 25,0 °C/, legend);
  await page.locator('#hist-io-card').scrollIntoViewIfNeeded();
  const io = await page.locator('#hist-io canvas').first().boundingBox();
  await page.mouse.move(io.x + io.width * 0.97, io.y + io.height / 2);
  await waitFor(async () => /Dveře: (vyp\.|zap\.|měnil se)/.test(await page.locator('#hist-io-legend').textContent()), 'the states in the legend');
  await screenshot(page, 'history-hover');
  assert.deepEqual(env.console.errors, []);
});

test('dragging across a chart zooms every chart and reads the finer data', async () => {
  const { page } = env;
  await openHistory(page);
  const before = await page.locator('#hist-range-text').textContent();
  await page.locator('#hist-io-card').scrollIntoViewIfNeeded();
  const box = await page.locator('#hist-io canvas').first().boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.55, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.75, y, { steps: 8 });
  await page.mouse.move(box.x + box.width * 0.98, y, { steps: 8 });
  await page.mouse.up();
  await waitFor(async () => (await page.locator('#hist-range-text').textContent()).includes('přiblíženo'), 'the zoomed range');
  await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the zoomed data drawn');
  assert.notEqual(await page.locator('#hist-range-text').textContent(), before);
  assert.equal(await page.isVisible('#hist-unzoom'), true);
  await page.click('#hist-unzoom');
  await waitFor(async () => !(await page.locator('#hist-range-text').textContent()).includes('přiblíženo'), 'the whole range again');
  assert.equal(await page.isVisible('#hist-unzoom'), false);
  assert.deepEqual(env.console.errors, []);
});

test('the event list filters by kind and the CSV downloads have the rows', async () => {
  const { page } = env;
  await openHistory(page);
  await page.uncheck('#hist-filters input[data-kind="input"]');
  await page.uncheck('#hist-filters input[data-kind="output"]');
  await waitFor(async () => {
    const kinds = await page.locator('#hist-events-body tr').evaluateAll((rows) => rows.map((r) => r.dataset.kind));
    return kinds.length > 0 && kinds.every((k) => k === 'link' || k === 'command');
  }, 'only link and command events');
  await page.check('#hist-filters input[data-kind="input"]');
  await page.check('#hist-filters input[data-kind="output"]');
  await waitFor(async () => (await page.locator('#hist-events-body tr[data-kind="input"]').count()) > 0, 'inputs again');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hist-csv')]);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.match(download.suggestedFilename(), /^tarvofx-history-tarvo-0012-0345-\d{8}-\d{4}\.csv$/);
  const lines = csv.replace(/^\uFEFF/, '').trim().split(/\r\n/);
  assert.match(lines[0], /^čas;/, 'Czech: separated by ";"');
  const header = lines[0].split(';');
  assert.ok(header.includes('in1 Dveře') && header.includes('temp °C') && header.includes('cnt3'), lines[0]);
  const in1 = header.indexOf('in1 Dveře'), cnt3 = header.indexOf('cnt3'), temp = header.indexOf('temp °C');
  const rows = lines.slice(1).map((l) => l.split(';'));
  assert.ok(rows.length >= 4, csv);
  for (const r of rows) assert.match(r[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/, r[0]);
  assert.deepEqual([...new Set(rows.map((r) => r[in1]))].filter(Boolean).sort(), ['0', '1'], 'input 1 went on and off');
  assert.equal(rows[rows.length - 1][cnt3], '5', 'five edges counted');
  assert.ok(rows.some((r) => r[temp] === '23,5'), 'a decimal comma');

  const [eventsDownload] = await Promise.all([page.waitForEvent('download'), page.click('#hist-events-csv')]);
  const ev = fs.readFileSync(await eventsDownload.path(), 'utf8').replace(/^\uFEFF/, '').trim().split(/\r\n/);
  assert.equal(ev[0], 'čas;druh;číslo;název;stav;příčina');
  assert.ok(ev.some((l) => /;vstup;1;Dveře;zap;čtení$/.test(l)), ev.join('\n'));
  assert.ok(ev.some((l) => /;výstup;2;;zap;příkaz$/.test(l)), ev.join('\n'));
  assert.deepEqual(env.console.errors, []);
});

test('both themes and a phone', async () => {
  const { page } = env;
  await openHistory(page);
  await page.click('#theme');
  await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === 'dark', 'the dark theme');
  await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the history drawn again');
  // The chart's axis labels take the theme's muted colour.
  const color = await page.locator('#view-history .dygraph-axis-label').first().evaluate((n) => getComputedStyle(n).color);
  assert.notEqual(color, 'rgb(0, 0, 0)');
  await screenshot(page, 'history-dark');
  await page.click('#theme');

  const phone = await env.browser.newContext({ viewport: { width: 360, height: 780 }, colorScheme: 'light' });
  const small = await phone.newPage();
  const errors = [];
  small.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  small.on('pageerror', (e) => errors.push(e.message));
  await small.goto(env.server.base + '/index.html#/history');
  await waitFor(async () => (await small.getAttribute('#view-history', 'data-state')) === 'drawn', 'the phone page drawn');
  assert.ok(await small.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing wider than the phone');
  assert.match(await small.locator('#hist-io').textContent(), /V1/, 'short lane names on a phone');
  await screenshot(small, 'history-phone');
  await small.locator('#hist-events-card').scrollIntoViewIfNeeded();
  await screenshot(small, 'history-phone-events');
  await phone.close();
  assert.deepEqual(errors, []);
  assert.deepEqual(env.console.errors, []);
});
