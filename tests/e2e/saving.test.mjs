// Saving settings against a module that reports a pulse length of 0 for its plain
// outputs: hidden fields are not checked and what the module reported is sent back as
// it is; sampling is one value for the whole module; a save and a language switch wait
// for the program to read the settings back, so the console stays clean; a page opened
// while the module is away still speaks the language that is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, waitFor, screenshot, watchConsole, settingsPanels } from './support.mjs';

let env;
const { panel, field, msg, openPanel, saveAndWait } = settingsPanels(() => env);

// The module's settings as the program reads them from it: box -> items (or the set's attributes).
async function moduleSettings() {
  const text = await (await fetch(env.server.base + '/settings.xml')).text();
  const out = {};
  for (const m of text.matchAll(/<set box="(\d+)"([^>]*?)(\/>|>(.*?)<\/set>)/g)) {
    const attrs = (s) => Object.fromEntries([...s.matchAll(/(\w+)="([^"]*)"/g)].map((a) => [a[1], a[2]]));
    out[m[1]] = { attrs: attrs(m[2]), items: [...(m[4] || '').matchAll(/<item([^>]*)\/>/g)].map((i) => attrs(i[1])) };
  }
  return out;
}

before(async () => {
  env = await setUp({ network: 207, simArgs: ['--inputs', '8', '--outputs', '12', '--kind', 'ETH', '--pulse-length', '0'] });
});
after(async () => { if (env) await env.close(); });

test('outputs: a rename saves although plain outputs report length 0, and the 0 goes back as it is', async () => {
  assert.equal((await moduleSettings())['11'].items[1].len, '0', 'the module reports length 0');
  await openPanel(11);
  await field(11, 'str1', 2).locator('input').fill('Čerpadlo');
  await saveAndWait(11);
  assert.equal(await panel(11).locator('.field.invalid').count(), 0, 'no field marked');
  const out2 = (await moduleSettings())['11'].items[1];
  assert.equal(out2.name, 'Čerpadlo');
  assert.equal(out2.len, '0', 'the reported length is kept');
  assert.equal(out2.mde, '0');
  assert.deepEqual(env.console.errors, []);
});

test('outputs: a wrong value is marked, and the message brings its field into view and focus', async () => {
  await openPanel(11);
  const name1 = field(11, 'str1', 1).locator('input');
  await name1.fill('Název delší než osmnáct bajtů');
  const save = panel(11).locator('[data-role="save"]');
  await save.scrollIntoViewIfNeeded();
  await save.click();
  assert.match(await msg(11).textContent(), /Opravte označená pole\.|Correct the marked fields\./);
  await waitFor(() => name1.evaluate((e) => document.activeElement === e), 'the marked field focused');
  const where = await name1.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const top = document.querySelector('header.top').getBoundingClientRect().bottom;
    return { top: r.top, bottom: r.bottom, headerBottom: top, height: window.innerHeight };
  });
  assert.ok(where.top >= where.headerBottom && where.bottom <= where.height, `the field is in view: ${JSON.stringify(where)}`);
  // only that field is marked: the hidden lengths of the plain outputs are not checked
  assert.equal(await panel(11).locator('.field.invalid').count(), 1);
  await screenshot(env.page, 'settings-outputs-marked');
  await panel(11).getByRole('button', { name: /Vrátit změny|Undo changes/ }).click();
  assert.deepEqual(env.console.errors, []);
});

test('inputs: sampling is shown once for the module, and a rename of another input keeps it', async () => {
  await openPanel(10);
  assert.equal(await panel(10).locator('[data-key="num7"]').count(), 1, 'one sampling field');
  assert.equal(await panel(10).locator('.item[data-item] [data-key="num7"]').count(), 0, 'not inside an input');
  const before = await env.sim.control.status();
  const want = before.sampling === '40' ? '41' : '40';
  await panel(10).locator('[data-key="num7"] input').fill(want);
  await field(10, 'str1', 5).locator('input').fill('Brána');
  await saveAndWait(10);
  assert.equal((await env.sim.control.status()).sampling, want, 'the module holds the new sampling');
  const inputs = (await moduleSettings())['10'].items;
  assert.equal(inputs[4].name, 'Brána');
  assert.deepEqual([...new Set(inputs.map((i) => i.sampl))], [want]);
  assert.equal(await panel(10).locator('[data-key="num7"] input').inputValue(), want, 'read back into the form');
  // sampling alone is saved too
  const next = want === '40' ? '33' : '40';
  await panel(10).locator('[data-key="num7"] input').fill(next);
  await saveAndWait(10);
  assert.equal((await env.sim.control.status()).sampling, next);
  assert.equal((await moduleSettings())['10'].items[4].name, 'Brána', 'names untouched');
  assert.deepEqual(env.console.errors, []);
});

test('a language switch and back leaves no console error', async () => {
  const { page } = env;
  await page.goto(env.server.base + '/index.html#/monitor');
  await page.locator('article.tile').first().waitFor();
  for (const [button, nav, letter] of [['#lang-e', 'Monitor', 'e'], ['#lang-c', 'Přehled', 'c'], ['#lang-e', 'Monitor', 'e']]) {
    await page.click(button);
    await waitFor(async () => (await page.locator('#nav-monitor').textContent()) === nav, `the texts in ${letter}`, 20000);
    await waitFor(async () => new RegExp(`lang="${letter}"`).test(await (await fetch(env.server.base + '/iss.xml')).text()), 'the heartbeat', 20000, 200);
  }
  assert.deepEqual(env.console.errors, []);
});

test('a page opened while the module is away comes up in the language that is set', async () => {
  // English is set (the test before); the module goes away and a new browser opens the page
  assert.match(await (await fetch(env.server.base + '/iss.xml')).text(), /lang="e"/);
  await env.sim.control.send('shutdown');
  await waitFor(async () => (await fetch(env.server.base + '/iss.xml')).status === 400, 'the documents gone', 20000, 100);
  const ctx = await env.browser.newContext();
  const page = await ctx.newPage();
  const watch = watchConsole(page);
  watch.allowNoData = true;   // the module is away: the documents answer 400
  await page.goto(env.server.base + '/index.html');
  await waitFor(async () => (await page.locator('#nav-monitor').textContent()) === 'Monitor', 'English texts', 15000);
  await waitFor(async () => /^No data from the module|^The Tarvo FX program/.test(await page.locator('#empty').textContent()), 'the empty state in English');
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  await screenshot(page, 'outage-english');
  assert.deepEqual(watch.errors, []);
  await ctx.close();
});
