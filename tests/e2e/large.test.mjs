// A large module on a serial line (64 inputs, 32 outputs): the overview shows counters
// only where the module has them, the long settings panels are compact and can be
// filtered, no text is cut off, and at 1920 px the header lines up with the content.
// Screenshots in light, dark, on a 360 px phone and at 1920 px.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, tile, waitFor, screenshot, watchConsole, noHorizontalScroll, viewportPage } from './support.mjs';

let env;
const panelOf = (page, box) => page.locator(`section.panel[data-box="${box}"]`);

async function openPanel(page, box) {
  await page.goto(env.server.base + '/index.html#/settings/' + box);
  await panelOf(page, box).waitFor();
}

before(async () => {
  env = await setUp({ network: 208, simArgs: ['--inputs', '64', '--outputs', '32', '--kind', 'RS'] });
});
after(async () => { if (env) await env.close(); });

test('the overview shows counters for the first 60 inputs only', async () => {
  const { page } = env;
  await page.goto(env.server.base + '/index.html');
  await tile(page, 'input', 64).waitFor();
  await env.sim.control.ok('edges 60 3');
  await waitFor(async () => (await tile(page, 'input', 60).locator('[data-role="counter"]').textContent()) === '3', 'counter 60', 10000);
  for (const n of [61, 62, 63, 64]) {
    assert.equal(await tile(page, 'input', n).locator('[data-role="counter"]').count(), 0, `input ${n} has no counter`);
    assert.match(await tile(page, 'input', n).locator('.detail').textContent(), /bez čítače|no counter/);
  }
  assert.equal(await page.locator('article.tile[data-kind="input"] [data-role="counter"]').count(), 60);
  await screenshot(page, 'large-monitor');
  assert.deepEqual(env.console.errors, []);
});

test('the inputs and outputs panels are compact tables with a filter', async () => {
  const { page } = env;
  for (const [box, count, kind] of [[10, 64, 'input'], [11, 32, 'output']]) {
    await openPanel(page, box);
    const panel = panelOf(page, box);
    assert.equal(await panel.locator('.item[data-item]').count(), count);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    console.log(`${kind}s panel of a 64/32 module at 1280 px: ${height} px high`);
    assert.ok(height < count * 80 + 1200, `the ${kind}s panel is ${height} px high`);
    if (box === 10) await screenshot(page, 'large-inputs');
    else await screenshot(page, 'large-outputs');
    // the filter finds one by number, or by its name
    const filter = panel.locator('[data-role="filter"]');
    await filter.fill('17');
    await waitFor(async () => (await panel.locator('.item[data-item]:visible').count()) === 1, 'one item left');
    assert.equal(await panel.locator('.item[data-item]:visible').getAttribute('data-item'), '17');
    assert.match(await panel.locator('[data-role="filter-count"]').textContent(), /1 .*32|1 .*64/);
    await filter.fill('');
    assert.equal(await panel.locator('.item[data-item]:visible').count(), count);
  }
  // by name: rename output 9 and find it
  const panel = panelOf(page, 11);
  await panel.locator('.item[data-item="9"] [data-key="str1"] input').fill('Čerpadlo sever');
  await panel.locator('[data-role="save"]').click();
  await waitFor(async () => /Uloženo\.|Saved\./.test(await panel.locator('[data-role="panel-msg"]').textContent()), 'saved', 30000);
  await panel.locator('[data-role="filter"]').fill('cerpadlo');
  await waitFor(async () => (await panel.locator('.item[data-item]:visible').count()) === 1, 'found by name without its accents');
  assert.equal(await panel.locator('.item[data-item]:visible').getAttribute('data-item'), '9');
  await screenshot(page, 'large-outputs-filtered');
  // the inputs beyond 60 have no counter mode to set
  await openPanel(page, 10);
  assert.equal(await panelOf(page, 10).locator('.item[data-item="60"] [data-key="num4"]').isVisible(), true);
  assert.equal(await panelOf(page, 10).locator('.item[data-item="61"] [data-key="num4"]').isVisible(), false);
  assert.deepEqual(env.console.errors, []);
});

// Texts that do not fit their box: a value wider than its element, or a select whose
// longest choice is wider than the select.
function cutTexts(page, box) {
  return page.evaluate((b) => {
    const out = [];
    const panel = document.querySelector(`section.panel[data-box="${b}"]`);
    const probe = document.createElement('span');
    probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap';
    document.body.append(probe);
    for (const e of panel.querySelectorAll('input[type="text"], [data-role="value"], label, h2, .hint, .muted')) {
      if (e.offsetParent && e.scrollWidth > e.clientWidth + 1) out.push(`${e.tagName} "${e.value || e.textContent}" ${e.scrollWidth} > ${e.clientWidth}`);
    }
    for (const s of panel.querySelectorAll('select')) {
      probe.style.font = getComputedStyle(s).font;
      for (const o of s.options) {
        probe.textContent = o.textContent;
        // the text, its padding and the arrow
        if (probe.offsetWidth + 40 > s.clientWidth) out.push(`option "${o.textContent}" ${probe.offsetWidth} + 40 > ${s.clientWidth}`);
      }
    }
    probe.remove();
    return out;
  }, box);
}

test('no text is cut off in the device and serial-line panels, on a desktop and on a phone', async () => {
  for (const viewport of [{ width: 1280, height: 900 }, { width: 360, height: 740 }]) {
    const { page, errors } = await viewportPage(env, viewport);
    for (const box of [12, 16, 8, 13]) {
      await openPanel(page, box);
      assert.deepEqual(await cutTexts(page, box), [], `panel ${box} at ${viewport.width} px`);
    }
    await openPanel(page, 12);
    assert.match(await panelOf(page, 12).locator('[data-key="info"] [data-role="value"]').textContent(), /TARVO RS 64\/32; v\d+\.03\.30/);
    await screenshot(page, `large-device-${viewport.width}`);
    await openPanel(page, 16);
    await screenshot(page, `large-serial-${viewport.width}`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('at 1920 px the header, the tabs and the status bar line up with the content', async () => {
  const { page, errors } = await viewportPage(env, { width: 1920, height: 1080 });
  await page.goto(env.server.base + '/index.html');
  await tile(page, 'input', 1).waitFor();
  const left = (sel) => page.locator(sel).first().evaluate((e) => Math.round(e.getBoundingClientRect().left));
  const right = (sel) => page.locator(sel).first().evaluate((e) => Math.round(e.getBoundingClientRect().right));
  const content = await left('#inputs');
  assert.ok(content > 100, `the content is a column at 1920 px (left ${content})`);
  for (const sel of ['#location', '#status-link']) {
    const x = await left(sel);
    assert.ok(Math.abs(x - content) <= 2, `${sel} starts at ${x}, the content at ${content}`);
  }
  const tab = await page.locator('#nav-monitor').evaluate((e) => Math.round(e.getBoundingClientRect().left));
  assert.ok(Math.abs(tab - content) <= 2, `the first tab starts at ${tab}, the content at ${content}`);
  const contentRight = await right('#inputs');
  const toolsRight = await right('#theme');
  assert.ok(Math.abs(toolsRight - contentRight) <= 2, `the header tools end at ${toolsRight}, the content at ${contentRight}`);
  await screenshot(page, 'large-monitor-1920');
  await openPanel(page, 11);
  await screenshot(page, 'large-outputs-1920');
  assert.deepEqual(errors, []);
  await page.close();
});

test('dark theme and phone views of the long panels', async () => {
  const ctx = await env.browser.newContext({ colorScheme: 'dark', viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  const { errors } = watchConsole(page);
  await openPanel(page, 10);
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
  await screenshot(page, 'large-inputs-dark');
  await openPanel(page, 11);
  await panelOf(page, 11).locator('.item[data-item="2"] [data-key="num6"] select').selectOption('2');
  await panelOf(page, 11).locator('.item[data-item="3"] [data-key="num6"] select').selectOption('3');
  await panelOf(page, 11).locator('.item[data-item="3"] [data-key="num2"] summary').click();
  await screenshot(page, 'large-outputs-dark');
  await page.setViewportSize({ width: 360, height: 740 });
  await screenshot(page, 'large-outputs-phone-dark');
  assert.deepEqual(errors, []);
  await ctx.close();

  const { page: phone, watch } = await viewportPage(env, { width: 360, height: 740 });
  for (const box of [10, 11]) {
    await openPanel(phone, box);
    await noHorizontalScroll(phone);
    await screenshot(phone, box === 10 ? 'large-inputs-phone' : 'large-outputs-phone');
  }
  await phone.goto(env.server.base + '/index.html#/monitor');
  await tile(phone, 'input', 1).waitFor();
  await screenshot(phone, 'large-monitor-phone');
  assert.deepEqual(watch.errors, []);
  await phone.close();
});
