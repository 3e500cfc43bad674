// Layout, theme and keyboard: a phone-sized viewport has no horizontal scroll, the dark
// theme applies and is remembered, focus is visible, and the background page says
// what to do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { setUp, tile, screenshot, waitFor, watchConsole, noHorizontalScroll, viewportPage } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 205, simArgs: ['--inputs', '8', '--outputs', '8'] });
});
after(async () => { if (env) await env.close(); });

test('a 360 px phone viewport has no horizontal scroll, monitor and settings', async () => {
  const { page, errors } = await viewportPage(env, { width: 360, height: 740 });
  await page.goto(env.server.base + '/index.html');
  await tile(page, 'output', 8).waitFor();
  await noHorizontalScroll(page);
  // one column of tiles
  const xs = await page.locator('article.tile').evaluateAll((ts) => [...new Set(ts.map((t) => Math.round(t.getBoundingClientRect().left)))]);
  assert.equal(xs.length, 1, 'tiles stand in one column');
  await screenshot(page, 'phone-monitor');
  for (const box of [10, 11, 13, 8, 12]) {
    await page.goto(env.server.base + '/index.html#/settings/' + box);
    await page.locator(`section.panel[data-box="${box}"]`).waitFor();
    await noHorizontalScroll(page);
  }
  await screenshot(page, 'phone-settings');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the dark theme applies, from the switch and remembered', async () => {
  const { page } = env;
  await page.goto(env.server.base + '/index.html');
  await tile(page, 'input', 1).waitFor();
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  await page.click('#theme');
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
  const dark = await bg();
  assert.notEqual(dark, light);
  const lum = (c) => c.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0);
  assert.ok(lum(dark) < 120, `dark background ${dark}`);
  await page.reload();
  await tile(page, 'input', 1).waitFor();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark', 'the choice is remembered');
  await screenshot(page, 'dark-monitor');
  await page.goto(env.server.base + '/index.html#/settings/11');
  await page.locator('section.panel[data-box="11"]').waitFor();
  await screenshot(page, 'dark-settings');
  await page.click('#theme');
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  assert.deepEqual(env.console.errors, []);
});

test('the system preference chooses the theme until the switch is used', async () => {
  const ctx = await env.browser.newContext({ colorScheme: 'dark' });
  const page = await ctx.newPage();
  const { errors } = watchConsole(page);
  await page.goto(env.server.base + '/index.html');
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
  await tile(page, 'input', 1).waitFor();
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the keyboard reaches the controls with a visible focus ring', async () => {
  const { page } = env;
  await page.goto(env.server.base + '/index.html');
  await tile(page, 'output', 1).waitFor();
  const seen = new Set();
  for (let i = 0; i < 40 && !seen.has('switch'); i++) {
    await page.keyboard.press('Tab');
    const f = await page.evaluate(() => {
      const a = document.activeElement;
      if (a === document.body) return null;
      const s = getComputedStyle(a);
      return { id: a.id, role: a.dataset.role || a.getAttribute('role') || a.tagName, outline: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    if (!f) continue;
    seen.add(f.role);
    assert.notEqual(f.outline, 'none', `focus on ${f.id || f.role} is visible`);
    assert.ok(f.width >= 2, `focus ring on ${f.id || f.role} is ${f.width} px`);
  }
  assert.ok(seen.has('switch'), 'an output switch is reachable by Tab');
  assert.deepEqual(env.console.errors, []);
});

test('the background page says what to do and shows the splash while loading', async () => {
  const page = await env.context.newPage();
  const { errors } = watchConsole(page);
  const file = 'file://' + path.resolve(import.meta.dirname, '../../Web/Background.html');
  await page.goto(file + '?loading');
  assert.equal(await page.locator('#splash').textContent(), 'Initializing...');
  assert.match(await page.locator('body').textContent(), /tarvofx-server --connect/);
  await page.goto(file);
  assert.equal(await page.locator('#splash').count(), 0);
  // served by the program too
  await page.goto(env.server.base + '/Background.html?x-loading');
  await waitFor(async () => (await page.locator('#splash').count()) === 1, 'the splash from the served page');
  assert.deepEqual(errors, []);
  await page.close();
});
