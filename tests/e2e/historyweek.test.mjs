// A week of history in the browser: an 8/8 module whose file holds 7 days of 10-second
// samples of the temperature and the eight counters (60 480 per series) and an input
// that changed every minute. Prints the answer time of /history.json and the time until
// the tab has drawn it in chromium; the limits asserted are generous (a shared machine),
// the targets are 50 ms and 300 ms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { setUp, waitFor, screenshot, percentile } from './support.mjs';

const DAY = 86400000;
let env;
let now;

before(async () => {
  env = await setUp({ network: 209, simArgs: ['--inputs', '8', '--outputs', '8', '--user-name', 'Sklad'] });
  const base = env.server.base;
  await waitFor(async () => (await (await fetch(base + '/history.json')).text()).includes('"name":"cnt8"'), 'the series of the module', 20000);
  // Seeded with the sqlite3 tool beside the running program (the file is in WAL mode).
  now = Date.now();
  const start = now - 7 * DAY;
  const file = path.join(env.server.dir, 'history.sqlite');
  execFileSync('sqlite3', [file, `
    PRAGMA busy_timeout = 10000;
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 60479)
    INSERT OR IGNORE INTO sample(series, t, value, cause)
      SELECT s.id, ${start} + n.i * 10000,
             CASE s.kind WHEN 3 THEN 20 + (n.i % 360) / 36.0 ELSE n.i * s.number END, NULL
      FROM n, series s WHERE s.kind IN (2, 3);
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10079)
    INSERT OR IGNORE INTO sample(series, t, value, cause)
      SELECT s.id, ${start} + n.i * 60000 + 5, n.i % 2, 0 FROM n, series s WHERE s.kind = 0 AND s.number = 1;
    -- the rollups the program keeps with every sample it writes
    INSERT OR REPLACE INTO rollup(series, level, t, min, max, last, last_t, n)
      SELECT x.series, l.w, x.t / l.w * l.w, min(x.value), max(x.value), 0, max(x.t), count(*)
      FROM sample x, (SELECT 60000 AS w UNION ALL SELECT 300000 UNION ALL SELECT 1800000 UNION ALL SELECT 10800000) l
      GROUP BY x.series, l.w, x.t / l.w * l.w;
    UPDATE rollup SET last = (SELECT value FROM sample s WHERE s.series = rollup.series AND s.t = rollup.last_t);
    COMMIT;`]);
});
after(async () => { if (env) await env.close(); });

test('a week of 10-second samples: the answer and the drawing in chromium', async () => {
  const { page, server } = env;
  const url = `${server.base}/history.json?from=${now - 7 * DAY}&to=${now}&points=1200`;
  const answer = [];
  let json;
  for (let i = 0; i < 7; i++) {
    const t0 = performance.now();
    const r = await fetch(url);
    json = await r.json();
    answer.push(performance.now() - t0);
  }
  const eventsTimes = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const r = await fetch(`${server.base}/events.json?from=${now - 7 * DAY}&to=${now}&limit=500`);
    assert.equal((await r.json()).events.length, 500);
    eventsTimes.push(performance.now() - t0);
  }
  console.log(`/events.json, the newest 500 of the week: median ${percentile(eventsTimes, 50).toFixed(1)} ms`);
  const temp = json.series.find((s) => s.name === 'temp');
  assert.ok(temp.samples >= 60480, `the week is in the file: ${temp.samples}`);
  assert.ok(temp.points.length <= 1200 && temp.bucket > 0, 'reduced to the points asked');
  assert.ok(json.series.find((s) => s.name === 'in1').points.length <= 1200);

  await page.goto(server.base + '/index.html#/history');
  await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the last hour drawn');
  const drawn = [], fetched = [];
  for (let i = 0; i < 5; i++) {
    await page.click(i === 0 ? '#hist-ranges button[data-range="7d"]' : '#hist-refresh');
    await waitFor(async () => (await page.getAttribute('#view-history', 'data-state')) === 'drawn', 'the week drawn', 30000);
    drawn.push(Number(await page.getAttribute('#view-history', 'data-draw-ms')));
    fetched.push(Number(await page.getAttribute('#view-history', 'data-fetch-ms')));
  }
  const median = (v) => percentile(v, 50);
  console.log(`/history.json, 9 value series of 60480 samples + 1 input of 10080 changes over 7 days, 1200 points: ` +
    `median ${median(answer).toFixed(1)} ms (target 50 ms)`);
  console.log(`History tab, 7 days: answer ${median(fetched)} ms, drawn ${median(drawn)} ms after the request (target 300 ms)`);
  assert.ok(median(answer) < 1000, 'the answer in reasonable time');
  assert.ok(median(drawn) < 3000, 'drawn in reasonable time');
  assert.equal(await page.locator('#hist-counters .hist-chart').count(), 8);
  await screenshot(page, 'history-week');
  await page.locator('#hist-io-card').scrollIntoViewIfNeeded();
  await screenshot(page, 'history-week-io');
  assert.deepEqual(env.console.errors, []);
});
