// The settings backup of the page: "Save to file" on one module downloads its backup,
// "Load from file" on another shows the differences field by field and applies the chosen
// boxes, each box's result shown; afterwards every value of the chosen boxes is equal, and
// the Ethernet settings follow only when ticked. A file that does not fit is refused with
// the reason. Screenshots: light, dark, phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, waitFor, screenshot, noHorizontalScroll, viewportPage, watchConsole } from './support.mjs';

let a;
let b;

// The module's settings as the program reads them: box -> text of its <set> element.
async function settingsOf(env) {
  const text = await (await fetch(env.server.base + '/settings.xml')).text();
  const out = {};
  for (const m of text.matchAll(/<set box="(\d+)"[^>]*?(\/>|>.*?<\/set>)/g)) out[m[1]] = m[0].replace(/ lang="."/, '');
  return out;
}

async function save(env, doc) {
  const r = await fetch(env.server.base + '/save.xml', { method: 'POST', body: doc, headers: { 'Content-Type': 'text/xml', 'X-Tarvo-Request': '1' } });
  assert.match(await r.text(), /status="[124]"/, 'the module took ' + doc);
}

const dialog = (page) => page.locator('#restore-dialog');
const box = (page, id) => dialog(page).locator(`section.restore-box[data-box="${id}"]`);

async function openSettings(page, env) {
  await page.goto(env.server.base + '/index.html#/settings/10');
  await page.locator('section.panel[data-box="10"]').waitFor();
}

async function loadFile(page, file) {
  await page.locator('#backup-file').setInputFiles(file);
  await dialog(page).waitFor({ state: 'visible' });
}

before(async () => {
  const args = ['--inputs', '4', '--outputs', '3', '--kind', 'ETH'];
  a = await setUp({ network: 231, simArgs: args });
  b = await setUp({ network: 232, simArgs: [...args, '--serial', '346'] });
  // the first module as a person set it up
  await save(a, '<root><set box="8" str1="Kotelna" str3="C"/></root>');
  await save(a, '<root><set box="10" num1="2" str1="Dveře" num2="7" num3="8" num4="2" num5="1" num6="1" num7="25"/></root>');
  await save(a, '<root><set box="11" num1="3" str1="Topení" num6="6" num7="12" num8="1" num0="215" num5="-50" num9="2"/>'
    + '<set box="11" num1="1" str1="Zvonek" num6="2" num7="9"/></root>');
  await save(a, '<root><set box="13" num4="0" num3="3" num2="1" str2="-10.5" str1="30"/></root>');
  await save(a, '<root><set box="1" ip1="10.0.0.7" ip2="255.255.0.0" ip3="10.0.0.1" ip4="8.8.8.8" ip5="0.0.0.0" '
    + 'num1="80" num2="10001" num3="3" num4="5000" num5="502"/></root>');
  // a network change restarts the module: its settings are back once the program has read them again
  await waitFor(async () => (await fetch(a.server.base + '/settings.xml')).status === 200, 'the settings after the restart', 30000);
});
after(async () => {
  if (b) await b.close();
  if (a) await a.close();
});

let file;

test('save to file downloads the module\'s backup', async () => {
  const { page } = a;
  await openSettings(page, a);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-role="backup-save"]').click()]);
  assert.match(download.suggestedFilename(), /^tarvo-0012-0345-settings-\d{8}-\d{4}\.xml$/);
  file = path.join(a.server.dir, download.suggestedFilename());
  await download.saveAs(file);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /<tarvofx-settings format="1" saved="/);
  assert.match(text, /<module id="tarvo-0012-0345" device="TARVO ETH 4\/3" kind="2" firmware="3.30" inputs="4" outputs="3"/);
  assert.match(text, /<item id="2" name="Dveře" hide="1" change="1" sampl="25" cnt="2" on="7" off="8" \/>/);
  assert.match(text, /<set box="1" ip="10.0.0.7"/);
  await waitFor(async () => /Backup saved|Záloha uložena/.test(await page.locator('#backup-msg').textContent()), 'the message');
  await screenshot(page, 'backup-saved');
  assert.deepEqual(a.console.errors, []);
});

test('load from file shows the differences and applies the chosen boxes', async () => {
  const { page } = b;
  await openSettings(page, b);
  await loadFile(page, file);
  const d = dialog(page);
  assert.match(await d.textContent(), /tarvo-0012-0345/);
  assert.match(await d.textContent(), /tarvo-0012-0346/);
  // field by field: input 2's name from empty to "Dveře"
  const row = box(page, 10).locator('tr[data-item="2"][data-field="name"]');
  assert.match(await row.locator('.to').textContent(), /Dveře/);
  assert.match(await row.locator('th').textContent(), /(Vstup|Input) 2/);
  // every box with changes is chosen, except the Ethernet settings, which warn
  for (const id of [8, 10, 11, 13]) assert.equal(await box(page, id).locator('input[type="checkbox"]').isChecked(), true, `box ${id}`);
  assert.equal(await box(page, 1).locator('input[type="checkbox"]').isChecked(), false, 'Ethernet not ticked');
  assert.match(await box(page, 1).locator('[data-role="restore-link-warning"]').textContent(), /restart/);
  await screenshot(page, 'backup-restore-light');

  // the thermometer stays as it is this time
  await box(page, 13).locator('input[type="checkbox"]').uncheck();
  await d.locator('[data-role="restore-apply"]').click();
  await waitFor(async () => (await d.locator('[data-role="restore-summary"]').count()) > 0
    && !/Čtu|Reading/.test(await d.locator('[data-role="restore-summary"]').textContent()), 'the check after the restore', 60000);
  assert.match(await d.locator('[data-role="restore-summary"]').textContent(), /Hotovo|Done/);
  for (const id of [8, 10, 11]) assert.match(await box(page, id).locator('[data-role="restore-result"]').textContent(), /obnoveno|done/, `box ${id}`);
  for (const id of [13, 1]) assert.match(await box(page, id).locator('[data-role="restore-result"]').textContent(), /nevybráno|not chosen/, `box ${id}`);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await screenshot(page, 'backup-restore-dark-results');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await d.locator('[data-role="restore-close"]').click();

  const [from, into] = [await settingsOf(a), await settingsOf(b)];
  for (const id of ['8', '10', '11']) assert.equal(into[id], from[id], `box ${id} is equal`);
  for (const id of ['13', '1']) assert.notEqual(into[id], from[id], `box ${id} was not chosen`);
  // the panels show what the module now holds
  await waitFor(async () => (await page.locator('section.panel[data-box="10"] .item[data-item="2"] [data-key="str1"] input').inputValue()) === 'Dveře',
    'the inputs panel read back');
  assert.deepEqual(b.console.errors, []);
});

test('the Ethernet settings follow when ticked, after a warning', async () => {
  const { page } = b;
  await openSettings(page, b);
  await loadFile(page, file);
  const d = dialog(page);
  // only what still differs is offered
  assert.equal(await box(page, 10).count(), 0, 'inputs have no change left');
  assert.match(await d.locator('[data-role="restore-unchanged"]').textContent(), /(Vstupy|Inputs)/);
  await box(page, 1).locator('input[type="checkbox"]').check();
  await d.locator('[data-role="restore-apply"]').click();
  // the page's own question: the connection may drop
  await page.locator('#confirm').waitFor({ state: 'visible' });
  assert.match(await page.locator('#confirm-text').textContent(), /spojení|connection/);
  await page.locator('#confirm-yes').click();
  await waitFor(async () => /obnoveno|done/.test(await box(page, 1).locator('[data-role="restore-result"]').textContent()), 'the Ethernet box applied', 60000);
  assert.match(await box(page, 13).locator('[data-role="restore-result"]').textContent(), /obnoveno|done/);
  b.console.allowNoData = true;  // the module restarts: the documents are away for a while
  const from = await settingsOf(a);
  await waitFor(async () => {
    const into = await settingsOf(b);
    return ['1', '8', '10', '11', '13'].every((id) => into[id] === from[id]);
  }, 'every value equal once the module is back', 60000, 500);
  assert.deepEqual(b.console.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});

test('a file that does not fit is refused with the reason', async () => {
  const { page } = b;
  const newer = path.join(b.server.dir, 'newer.xml');
  fs.writeFileSync(newer, fs.readFileSync(file, 'utf8').replace('format="1"', 'format="4"'));
  await openSettings(page, b);
  await loadFile(page, newer);
  assert.match(await dialog(page).locator('[data-role="restore-refusal"]').textContent(), /(novější verze|newer) Tarvo FX/);
  assert.equal(await dialog(page).locator('[data-role="restore-apply"]').count(), 0, 'nothing to apply');
  await screenshot(page, 'backup-refused');
  await dialog(page).locator('[data-role="restore-close"]').click();
  assert.equal(await dialog(page).isVisible(), false);
});

test('phone: the dialog fits a 360 px screen, in English', async () => {
  const { page, errors } = await viewportPage(a, { width: 360, height: 740 });
  await openSettings(page, a);
  await page.locator('#lang-e').click();
  await waitFor(async () => (await page.locator('#backup-load').textContent()) === 'Load from file', 'the English texts');
  const other = path.join(a.server.dir, 'other.xml');
  // the first module's own backup with two names changed
  fs.writeFileSync(other, fs.readFileSync(file, 'utf8').replace('name="Dveře"', 'name="Brána"').replace('name="Zvonek"', 'name="Světlo"'));
  await loadFile(page, other);
  await box(page, 10).locator('tr[data-field="name"]').waitFor();
  await noHorizontalScroll(page);
  const width = await dialog(page).evaluate((e) => e.getBoundingClientRect().width);
  assert.ok(width <= 360, `the dialog is ${width} px wide`);
  await screenshot(page, 'backup-restore-phone');
  await dialog(page).locator('[data-role="restore-close"]').click();
  assert.deepEqual(errors, []);
  await page.close();
});
