// A module with firmware before 3.3: the heartbeat says old="1" and the panels hide what
// such firmware lacks (sampling, thermostat modes, temperature units).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, waitFor, screenshot } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 206, simArgs: ['--inputs', '4', '--outputs', '2', '--firmware', '3.20'] });
});
after(async () => { if (env) await env.close(); });

test('old firmware: the panels hide sampling, thermostat modes and units', async () => {
  const { page } = env;
  assert.match(await (await fetch(env.server.base + '/iss.xml')).text(), /old="1"/);
  await page.goto(env.server.base + '/index.html#/settings/10');
  const inputs = page.locator('section.panel[data-box="10"]');
  await inputs.waitFor();
  assert.equal(await inputs.locator('.item[data-item="1"] [data-key="str1"]').isVisible(), true);
  assert.equal(await inputs.locator('[data-key="num7"]').count(), 0, 'no sampling');
  await page.goto(env.server.base + '/index.html#/settings/11');
  const outputs = page.locator('section.panel[data-box="11"]');
  await outputs.waitFor();
  const modes = await outputs.locator('.item[data-item="1"] [data-key="num6"] option').evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(modes, ['0', '1', '2'], 'plain and pulse modes only');
  await page.goto(env.server.base + '/index.html#/settings/8');
  const general = page.locator('section.panel[data-box="8"]');
  await general.waitFor();
  assert.equal(await general.locator('[data-key="str3"]').isVisible(), false, 'no temperature units');
  assert.equal(await general.locator('[data-key="str1"]').isVisible(), true);
  assert.deepEqual(env.console.errors, []);
});

test('old firmware: "report changes" is one switch for all inputs, and a rename keeps what it says', async () => {
  const { page, sim } = env;
  assert.equal((await sim.control.status()).reporting, 'off');
  await page.goto(env.server.base + '/index.html#/settings/10');
  const inputs = page.locator('section.panel[data-box="10"]');
  await inputs.waitFor();
  const change = inputs.locator('[data-key="num6"]');
  assert.equal(await change.count(), 1, 'one switch');
  assert.equal(await inputs.locator('.item[data-item] [data-key="num6"]').count(), 0, 'not inside an input');
  await change.locator('input').check();
  await screenshot(page, 'oldfw-inputs');
  // a later input changed in the same save must not switch it back
  await inputs.locator('.item[data-item="3"] [data-key="str1"] input').fill('Vrata');
  await inputs.locator('[data-role="save"]').click();
  await waitFor(async () => /Uloženo\.|Saved\./.test(await inputs.locator('[data-role="panel-msg"]').textContent()), 'saved', 30000);
  assert.equal((await sim.control.status()).reporting, 'on', 'the module reports changes');
  assert.equal(await change.locator('input').isChecked(), true, 'read back');
  assert.equal(await inputs.locator('.item[data-item="3"] [data-key="str1"] input').inputValue(), 'Vrata');
  assert.deepEqual(env.console.errors, []);
});
