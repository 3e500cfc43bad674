// The serial-line panel, offered for modules on a serial line: the new address reaches
// the module and the program keeps talking to it there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, waitFor } from './support.mjs';

let env;
before(async () => {
  env = await setUp({ network: 204, simArgs: ['--inputs', '2', '--outputs', '2', '--kind', 'RS'] });
});
after(async () => { if (env) await env.close(); });

test('serial line: a new module address is saved and the module holds it', async () => {
  const { page, sim } = env;
  await page.goto(env.server.base + '/index.html#/settings/16');
  const panel = page.locator('section.panel[data-box="16"]');
  await panel.waitFor();
  const addr = panel.locator('[data-key="num1"] input');
  const before = Number((await sim.control.status()).address);
  assert.equal(await addr.inputValue(), String(before));
  await addr.fill('300');
  await panel.locator('[data-role="save"]').click();
  assert.match(await panel.locator('[data-key="num1"] .err').textContent(), /0.*254/);
  const next = before === 50 ? 51 : 50;
  await addr.fill(String(next));
  await panel.locator('[data-role="save"]').click();
  await waitFor(async () => Number((await sim.control.status()).address) === next, 'the simulator at the new address', 30000);
  await waitFor(async () => /Uloženo|Saved/.test(await panel.locator('[data-role="panel-msg"]').textContent()), 'saved and read back', 30000);
  assert.equal(await panel.locator('[data-key="num1"] input').inputValue(), String(next));
  assert.deepEqual(env.console.errors, []);
});
