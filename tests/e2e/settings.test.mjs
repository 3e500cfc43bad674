// The settings panels against a simulated module: each panel changes a value, saves it,
// and the module holds it (read back from the module, and from the simulator's own
// state where it shows it); the language switch; a failed save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, tile, waitFor, screenshot, settingsPanels } from './support.mjs';

let env;
const { panel, field, msg, openPanel, saveAndWait } = settingsPanels(() => env);

before(async () => {
  env = await setUp({ network: 203, simArgs: ['--inputs', '4', '--outputs', '3', '--kind', 'ETH'] });
});
after(async () => { if (env) await env.close(); });

test('panels follow the heartbeat in its order', async () => {
  await openPanel(10);
  const boxes = await env.page.locator('#panel-tabs a').evaluateAll((as) => as.map((a) => Number(a.dataset.box)));
  const hb = await (await fetch(env.server.base + '/iss.xml')).text();
  assert.deepEqual(boxes, /panels="([^"]*)"/.exec(hb)[1].split(',').map(Number));
  // Save stays disabled until something changed
  assert.equal(await panel(10).locator('[data-role="save"]').isDisabled(), true);
});

test('inputs: a new name is saved and the module holds it', async () => {
  await openPanel(10);
  const input = field(10, 'str1', 2).locator('input');
  await input.fill('Dveře sklep');
  assert.match(await field(10, 'str1', 2).getAttribute('class'), /\bchanged\b/);
  await screenshot(env.page, 'settings-inputs');
  await saveAndWait(10);
  assert.equal(await field(10, 'str1', 2).locator('input').inputValue(), 'Dveře sklep');
  await env.page.goto(env.server.base + '/index.html#/monitor');
  await waitFor(async () => (await tile(env.page, 'input', 2).locator('.name').textContent()) === 'Dveře sklep', 'the tile shows the new name');
  assert.deepEqual(env.console.errors, []);
});

test('inputs: a name too long for the module is refused next to the field', async () => {
  await openPanel(10);
  await field(10, 'str1', 1).locator('input').fill('Název delší než osmnáct bajtů');
  await panel(10).locator('[data-role="save"]').click();
  await waitFor(async () => (await field(10, 'str1', 1).locator('.err').textContent()).length > 0, 'the message next to the field');
  assert.match(await field(10, 'str1', 1).locator('.err').textContent(), /18/);
  assert.match(await msg(10).textContent(), /Opravte|Correct/);
  // a character windows-1250 cannot hold is named
  await field(10, 'str1', 1).locator('input').fill('Čerpadlo 日');
  assert.match(await field(10, 'str1', 1).locator('.err').textContent(), /„日“|“日”/);
  await panel(10).getByRole('button', { name: /Vrátit změny|Undo changes/ }).click();
  assert.equal(await field(10, 'str1', 1).locator('.err').isVisible(), false);
});

test('outputs: the mode is saved and the monitor shows its pulse button', async () => {
  await openPanel(11);
  await field(11, 'num6', 1).locator('select').selectOption('2');
  await field(11, 'num7', 1).locator('input').fill('5');
  await saveAndWait(11);
  assert.equal(await field(11, 'num6', 1).locator('select').inputValue(), '2');
  assert.equal(await field(11, 'num7', 1).locator('input').inputValue(), '5');
  await env.page.goto(env.server.base + '/index.html#/monitor');
  await tile(env.page, 'output', 1).locator('[data-role="pulse"]').waitFor();
  assert.match(await tile(env.page, 'output', 1).locator('[data-role="mode"]').textContent(), /0[,.]5 s/);
  // the pulse button sends the pulse; the module confirms it and the output rests off
  await tile(env.page, 'output', 1).locator('[data-role="pulse"]').click();
  await waitFor(async () => /Impuls odeslán|Pulse sent/.test(await tile(env.page, 'output', 1).locator('.tmsg').textContent()), 'the module confirmed the pulse', 10000);
  await waitFor(async () => (await env.sim.control.ok('output 1')) === '0', 'output 1 at rest after the pulse', 10000);
  assert.deepEqual(env.console.errors, []);
});

test('thermometer: a new upper limit is saved and read back', async () => {
  await openPanel(13);
  await field(13, 'str1').locator('input').fill('30,5');
  await saveAndWait(13);
  assert.equal(await field(13, 'str1').locator('input').inputValue(), '30.5');
  assert.deepEqual(env.console.errors, []);
});

test('general: the temperature unit reaches the module and the location name the header', async () => {
  await openPanel(8);
  await field(8, 'str3').locator('select').selectOption('F');
  await field(8, 'str1').locator('input').fill('Kotelna');
  await saveAndWait(8);
  assert.equal((await env.sim.control.status()).units, 'F');
  await waitFor(async () => (await env.page.locator('#location').textContent()) === 'Kotelna', 'the header shows the location');
  assert.deepEqual(env.console.errors, []);
});

test('device: identification is shown read only', async () => {
  await openPanel(12);
  const sn = field(12, 'sn').locator('[data-role="value"]');
  assert.match(await sn.textContent(), /^\d{4,}\/\d{4,}$/);
  assert.equal(await panel(12).locator('input, select').count(), 0, 'nothing to edit');
  assert.equal(await panel(12).locator('[data-role="save"]').count(), 0);
});

test('a failed save shows its message and keeps the form as typed', async () => {
  await openPanel(10);
  env.console.allowNoData = true;   // a module that refuses everything cannot be read back either
  await env.sim.control.ok('fault nak on');
  await field(10, 'str1', 3).locator('input').fill('Nepřijde');
  await panel(10).locator('[data-role="save"]').click();
  await waitFor(async () => /nepřevzal|did not take/.test(await msg(10).textContent()), 'the failure message', 30000);
  assert.equal(await field(10, 'str1', 3).locator('input').inputValue(), 'Nepřijde');
  await env.sim.control.ok('fault clear');
  await panel(10).getByRole('button', { name: /Vrátit změny|Undo changes/ }).click();
  // the program reads the module again once it answers
  await waitFor(async () => (await fetch(env.server.base + '/settings.xml')).status === 200, 'the settings back', 30000, 200);
  env.console.allowNoData = false;
  assert.deepEqual(env.console.errors, []);
});

test('the language switch to English changes the texts', async () => {
  await env.page.goto(env.server.base + '/index.html#/monitor');
  await tile(env.page, 'input', 1).waitFor();
  if ((await env.page.locator('html').getAttribute('lang')) === 'en') {
    await env.page.click('#lang-c');
    await waitFor(async () => (await env.page.locator('#nav-monitor').textContent()) === 'Přehled', 'Czech first');
  }
  await env.page.click('#lang-e');
  await waitFor(async () => (await env.page.locator('#nav-monitor').textContent()) === 'Monitor', 'English texts', 20000);
  assert.equal(await env.page.locator('#nav-settings').textContent(), 'Settings');
  assert.match(await tile(env.page, 'input', 1).locator('[data-role="state"]').textContent(), /^(on|off)$/);
  // the program holds the letter (its heartbeat is back once the module's settings are read again)
  await waitFor(async () => /lang="e"/.test(await (await fetch(env.server.base + '/iss.xml')).text()), 'the heartbeat in English', 20000, 200);
  // the choice survives a reload: it is the program's
  await env.page.reload();
  await waitFor(async () => (await env.page.locator('#nav-monitor').textContent()) === 'Monitor', 'English after reload');
  assert.deepEqual(env.console.errors, []);
});

test('Ethernet: saving warns first, the module restarts and the new value is read back', async () => {
  await openPanel(1);
  env.console.allowNoData = true;   // the module restarts: no data for a while
  const before = await field(1, 'num5').locator('input').inputValue();
  const next = before === '503' ? '504' : '503';
  await field(1, 'num5').locator('input').fill(next);
  await field(1, 'ip1').locator('input').fill('300.1.1.1');
  await panel(1).locator('[data-role="save"]').click();
  assert.match(await field(1, 'ip1').locator('.err').textContent(), /IPv4/);
  await panel(1).getByRole('button', { name: /Vrátit změny|Undo changes/ }).click();
  await field(1, 'num5').locator('input').fill(next);
  await panel(1).locator('[data-role="save"]').click();
  await env.page.locator('#confirm').waitFor();
  assert.match(await env.page.locator('#confirm-text').textContent(), /restart/i);
  await env.page.click('#confirm-yes');
  await waitFor(async () => /restart/i.test(await msg(1).textContent()), 'the restart message', 30000);
  // the page reloads itself once the program is back with the module
  await waitFor(async () => (await field(1, 'num5').locator('input').inputValue().catch(() => '')) === next, 'the new Modbus port read back', 90000, 200);
  assert.deepEqual(env.console.errors, []);
});
