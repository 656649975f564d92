// The trends overlay: charts of weight and daily net kcal drawn from the
// trends reply, its ranges and its line of figures, with the API answered by
// canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fake, launchBrowser, openPage, text, texts, until } from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A trends reply of `days` days up to 2025-01-06 with the given weigh-ins
// and nets (by day number from the start; other days are zero).
function trendsReply({ days = 90, weights = [], nets = {}, target = 2000, targetKg = 70, pace = null, projected = null } = {}) {
  const to = Date.UTC(2025, 0, 6);
  const date = (i) => new Date(to - (days - 1 - i) * 86400000).toISOString().slice(0, 10);
  return {
    from: date(0),
    to: date(days - 1),
    days: Array.from({ length: days }, (_, i) => ({
      date: date(i), consumed: Math.max(0, nets[i] || 0), burned: Math.max(0, -(nets[i] || 0)), net: nets[i] || 0,
    })),
    weights: weights.map(([i, kg]) => ({ date: date(i), weight_kg: kg })),
    target_kcal: target,
    target_weight_kg: targetKg,
    kg_per_week: pace,
    projected_date: projected,
  };
}

const chart = (page) => page.evaluate(() => {
  const labels = (cls) => [...document.querySelectorAll('#trends-overlay .' + cls)].map((n) => n.textContent);
  return {
    points: document.querySelectorAll('#weight-chart .weight-point').length,
    line: document.querySelectorAll('#weight-chart .weight-line').length,
    targetLine: document.querySelectorAll('#weight-chart .target-line').length,
    bars: document.querySelectorAll('#kcal-chart .kcal-bar').length,
    over: [...document.querySelectorAll('#kcal-chart .kcal-bar')].flatMap((b, i) => (b.classList.contains('over') ? [i] : [])),
    kcalTarget: document.querySelectorAll('#kcal-chart .kcal-target').length,
    dates: labels('label-date'),
    weights: labels('label-weight'),
    summary: document.getElementById('trends-summary').textContent,
  };
});

test('t opens the trends: one point per weigh-in, one bar per day, labels and the line of figures', async () => {
  const reply = trendsReply({
    weights: [[0, 82.4], [30, 81], [61, 81.6], [89, 79.9]],
    nets: { 3: 2500, 40: 1800, 88: -300, 89: 2001 },
    pace: -0.4123, projected: '2027-03-03',
  });
  const fake = new Fake({ 'GET /api/trends': reply });
  const { context, page } = await openPage(browser, fake, { now: NOW, serveFonts: true });
  await page.keyboard.press('t');
  await page.waitForSelector('#weight-chart svg');
  assert.deepEqual(fake.sent('GET /api/trends').map((r) => r.query), ['?days=90']);
  assert.equal(await text(page, '#trends-overlay .title'), 'Trends');
  assert.deepEqual(await chart(page), {
    points: 4, line: 1, targetLine: 1, bars: 90, over: [3, 89], kcalTarget: 1,
    dates: ['Oct 9, 2024', 'Jan 6, 2025', 'Oct 9, 2024', 'Jan 6, 2025'],
    weights: ['82.4', '79.9'],
    summary: '\u22120.4 kg/week \u00b7 target around Mar 3, 2027 \u00b7 7-day average net 243 kcal',
  });
  // Points run left to right in date order; a lower weight is drawn lower.
  const points = await page.$$eval('.weight-point', (c) => c.map((p) => [Number(p.getAttribute('cx')), Number(p.getAttribute('cy'))]));
  assert.ok(points.every((p, i) => i === 0 || p[0] > points[i - 1][0]));
  assert.ok(points[3][1] > points[0][1]);
  assert.equal(await text(page, '#trends-ranges .selected'), '2 90 days');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#trends-overlay'), false);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test('keys 1, 2 and 3 choose the range; only the reply asked for last is drawn', async () => {
  const held = Fake.hold();
  const fake = new Fake({
    'GET /api/trends': (req, url) => (url.searchParams.get('days') === '30' ? held
      : trendsReply({ days: Number(url.searchParams.get('days')), weights: [[0, 80], [5, 79]] })),
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('t');
  await page.waitForFunction(() => document.querySelectorAll('.kcal-bar').length === 90);
  await page.keyboard.press('1');
  await until(() => fake.sent('GET /api/trends').length === 2, { what: '30 days asked' });
  await page.keyboard.press('3');
  await page.waitForFunction(() => document.querySelectorAll('.kcal-bar').length === 365);
  assert.equal(await text(page, '#trends-ranges .selected'), '3 365 days');
  const read = await page.repliesRead('/api/trends');
  held.release(trendsReply({ days: 30 }));
  await until(async () => await page.repliesRead('/api/trends') > read, { what: 'late reply read' });
  assert.equal((await chart(page)).bars, 365, 'the late 30-day reply is dropped');
  await page.keyboard.press('2');
  await page.waitForFunction(() => document.querySelectorAll('.kcal-bar').length === 90);
  assert.deepEqual(fake.sent('GET /api/trends').map((r) => r.query), ['?days=90', '?days=30', '?days=365', '?days=90']);
  // The range keys act only in the trends overlay.
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('1');
  assert.equal(fake.sent('GET /api/trends').length, 4);
  await context.close();
});

test('few weigh-ins: a message for none, a point and no line for one, and what the line of figures says', async () => {
  const cases = [
    ['none', trendsReply({ weights: [] }), { points: 0, line: 0, weights: [] },
      'pace needs two weigh-ins \u00b7 no projection possible \u00b7 7-day average net 0 kcal'],
    ['one', trendsReply({ weights: [[50, 80]], targetKg: 0 }), { points: 1, line: 0, weights: ['80.0'] },
      'pace needs two weigh-ins \u00b7 no projection possible \u00b7 7-day average net 0 kcal'],
    ['rising', trendsReply({ weights: [[0, 80], [89, 81]], pace: 0.0786, nets: { 89: 2100, 88: 2100 } }),
      { points: 2, line: 1, weights: ['81.0', '80.0'] },
      '+0.08 kg/week \u00b7 no projection possible \u00b7 7-day average net 600 kcal'],
    ['flat', trendsReply({ weights: [[0, 80], [89, 80]], pace: 0 }), { points: 2, line: 1, weights: ['80.0'] },
      '0.0 kg/week \u00b7 no projection possible \u00b7 7-day average net 0 kcal'],
  ];
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  for (const [name, reply, want, summary] of cases) {
    fake.set('GET /api/trends', reply);
    await page.evaluate(() => document.activeElement.blur());
    const read = await page.repliesRead('/api/trends');
    await page.keyboard.press('t');
    await until(async () => await page.repliesRead('/api/trends') > read, { what: name });
    assert.equal(await text(page, '#trends-summary'), summary, name);
    const got = await chart(page);
    assert.deepEqual({ points: got.points, line: got.line, weights: got.weights }, want, name);
    if (name === 'none') assert.deepEqual(await texts(page, '#weight-chart .chart-empty'), ['No weigh-ins in this range.']);
    if (name === 'one') assert.equal(got.targetLine, 0, 'no target line without a target');
    await page.keyboard.press('Escape');
  }
  await context.close();
});

test('at 400 px the charts fit the screen and their text keeps its size', async () => {
  const fake = new Fake({ 'GET /api/trends': trendsReply({ weights: [[0, 82], [89, 80]], nets: { 5: 2500 } }) });
  const { context, page } = await openPage(browser, fake, { now: NOW, viewport: { width: 400, height: 860 } });
  await page.keyboard.press('t');
  await page.waitForSelector('#kcal-chart svg');
  const sizes = await page.evaluate(() => [...document.querySelectorAll('.chart svg')].map((svg) => {
    const box = svg.getBoundingClientRect();
    const label = svg.querySelector('text').getBoundingClientRect();
    return { left: box.left >= 0, right: box.right <= window.innerWidth, textHeight: Math.round(label.height) };
  }));
  for (const size of sizes) {
    assert.equal(size.left && size.right, true);
    assert.ok(size.textHeight >= 11, 'label height ' + size.textHeight);
  }
  await context.close();
});
