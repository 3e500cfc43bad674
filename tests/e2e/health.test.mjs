// The page when the module stops answering: the banner with the time of its last answer
// appears at once (the answer time-out and a little) and goes with its first good
// answer, the values greyed meanwhile, not replaced; the Link view draws the link's
// figures and keeps them live; a switch whose answer is lost says it is not confirmed,
// and the tile then shows what the module holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, tile, waitFor, screenshot, viewportPage, noHorizontalScroll } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 209, simArgs: ['--inputs', '4', '--outputs', '2', '--user-name', 'Dilna'] });
  await env.page.goto(env.server.base + '/index.html');
  await tile(env.page, 'input', 1).waitFor();
  await waitFor(async () => (await env.page.locator('#link').getAttribute('data-state')) === 'online', 'online first');
});
after(async () => { if (env) await env.close(); });

const BANNER = /^(Modul neodpovídá od|Module not answering since) \d\d:\d\d:\d\d$/;

async function silentLook(page) {
  return page.evaluate(() => ({
    silent: document.body.classList.contains('module-silent'),
    filter: getComputedStyle(document.querySelector('article.tile img')).filter,
  }));
}

test('a silent module: the banner at once, the values greyed, gone with the first answer', async () => {
  const { page, sim } = env;
  env.console.allowNoData = true;
  const state = await tile(page, 'input', 1).locator('[data-role="state"]').textContent();
  const silentAt = Date.now();
  await sim.control.ok('fault silent on');
  try {
    await page.locator('#noanswer').waitFor({ state: 'visible', timeout: 15000 });
    const shownMs = Date.now() - silentAt;
    console.log(`# the page shows the silent module after ${shownMs} ms`);
    assert.ok(shownMs <= 3500, `banner after ${shownMs} ms`);
    assert.match(await page.locator('#noanswer-text').textContent(), BANNER);
    assert.equal(await page.locator('#link').getAttribute('data-state'), 'no-answer');
    const look = await silentLook(page);
    assert.equal(look.silent, true);
    assert.match(look.filter, /grayscale/);
    // the last values stay, in words
    assert.equal(await tile(page, 'input', 1).locator('[data-role="state"]').textContent(), state);
    await screenshot(page, 'health-silent-light');
    await page.locator('#theme').click();
    await screenshot(page, 'health-silent-dark');
    await page.locator('#theme').click();
    const phone = await viewportPage(env, { width: 360, height: 740 });
    phone.watch.allowNoData = true;
    await phone.page.goto(env.server.base + '/index.html');
    await phone.page.locator('#noanswer').waitFor({ state: 'visible', timeout: 15000 });
    assert.match(await phone.page.locator('#noanswer-text').textContent(), BANNER);
    await noHorizontalScroll(phone.page);
    await screenshot(phone.page, 'health-silent-phone');
    await phone.page.close();
    assert.deepEqual(phone.errors, []);
  } finally {
    await sim.control.ok('fault silent off');
  }
  const backAt = Date.now();
  await page.locator('#noanswer').waitFor({ state: 'hidden', timeout: 15000 });
  console.log(`# the banner goes ${Date.now() - backAt} ms after the module answers again`);
  assert.equal((await silentLook(page)).silent, false);
  await waitFor(async () => (await page.locator('#link').getAttribute('data-state')) === 'online', 'online again');
  assert.deepEqual(env.console.errors, []);
});

test('the Link view draws the link figures and keeps them live', async () => {
  const { page } = env;
  await page.locator('#nav-link').click();
  const view = page.locator('#linkview');
  const value = (role) => view.locator(`[data-role="${role}"] .lv-value`).textContent();
  await waitFor(async () => /^(medián|median) [\d,.]+\u00a0ms$/.test(await value('round-trip')), 'the round trip');
  assert.match(await view.locator('[data-role="round-trip"] .lv-note').textContent(), /^(95 % odpovědí do|95 % of answers within) [\d,.]+\u00a0ms$/);
  assert.match(await value('failures'), /^\d+$/);
  assert.match(await value('reconnections'), /^\d+$/);
  // the silence of the test before: time-outs, the last of them with its time
  assert.match(await value('last-error'), /^(modul neodpověděl včas|no answer in time)$/);
  assert.match(await view.locator('[data-role="last-error"] .lv-note').textContent(), /^(v|at) \d\d:\d\d:\d\d$/);
  assert.ok(Number((await view.locator('dd[data-kind="timeout"]').textContent()).replace(/\D/g, '')) >= 1);
  assert.match(await value('state'), /^(spojeno|online)$/);
  const requests = async () => Number((await view.locator('[data-role="requests"]').textContent()).replace(/\D/g, ''));
  const before = await requests();
  await waitFor(async () => (await requests()) > before, 'the figures updated live', 10000);
  await screenshot(page, 'health-link-light');
  await page.locator('#theme').click();
  await screenshot(page, 'health-link-dark');
  await page.locator('#theme').click();
  const phone = await viewportPage(env, { width: 360, height: 740 });
  await phone.page.goto(env.server.base + '/index.html#/link');
  await phone.page.locator('#linkview [data-role="round-trip"]').waitFor();
  await noHorizontalScroll(phone.page);
  await screenshot(phone.page, 'health-link-phone');
  await phone.page.close();
  assert.deepEqual(phone.errors, []);
  await page.locator('#nav-monitor').click();
  assert.deepEqual(env.console.errors, []);
});

test('a switch whose answer is lost is not confirmed, and the tile shows what the module holds', async () => {
  const { page, sim } = env;
  const out = tile(page, 'output', 1);
  await waitFor(async () => (await out.getAttribute('data-state')) === 'off', 'output 1 off first');
  // the module takes the switch but its answers come after the program's time-out
  await sim.control.ok('fault late on 3000 inst=32');
  try {
    await out.locator('[data-role="switch"]').click();
    await waitFor(async () => /není potvrzené|not confirmed/.test(await out.locator('.tmsg').textContent()), 'not confirmed', 20000);
    // never the command's echo: the module's own reading turns the tile on
    await waitFor(async () => (await out.getAttribute('data-state')) === 'on', 'the tile follows the module', 10000);
    await screenshot(page, 'health-not-confirmed');
  } finally {
    await sim.control.ok('fault late off');
  }
  await out.locator('[data-role="switch"]').click();
  await waitFor(async () => (await out.getAttribute('data-state')) === 'off', 'switched off again', 10000);
  assert.deepEqual(env.console.errors, []);
});
