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
// ([day, kg] or [day, kg, trend kg]) and nets (by day number from the start;
// other days are zero), and the expenditure when given.
function trendsReply({ days = 90, weights = [], nets = {}, target = 2000, targetKg = 70, pace = null, projected = null, expenditure } = {}) {
  const to = Date.UTC(2025, 0, 6);
  const date = (i) => new Date(to - (days - 1 - i) * 86400000).toISOString().slice(0, 10);
  return {
    from: date(0),
    to: date(days - 1),
    days: Array.from({ length: days }, (_, i) => ({
      date: date(i), consumed: Math.max(0, nets[i] || 0), burned: Math.max(0, -(nets[i] || 0)), net: nets[i] || 0,
    })),
    weights: weights.map(([i, kg, trend]) => ({ date: date(i), weight_kg: kg, ...(trend === undefined ? {} : { trend_kg: trend }) })),
    target_kcal: target,
    target_weight_kg: targetKg,
    kg_per_week: pace,
    projected_date: projected,
    ...(expenditure === undefined ? {} : { expenditure }),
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
    points: 4, line: 1, targetLine: 0, bars: 90, over: [3, 89], kcalTarget: 1,
    // The range's ends and the months that fit; January 1 is too near the end.
    dates: ['Oct 9, 2024', 'Jan 6, 2025', 'Nov', 'Dec', 'Oct 9, 2024', 'Jan 6, 2025', 'Nov', 'Dec'],
    weights: ['82', '81', '80'],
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
    ['one', trendsReply({ weights: [[50, 80]], targetKg: 0 }), { points: 1, line: 0, weights: ['80.2', '80.0', '79.8'] },
      'pace needs two weigh-ins \u00b7 no projection possible \u00b7 7-day average net 0 kcal'],
    ['rising', trendsReply({ weights: [[0, 80], [89, 81]], pace: 0.0786, nets: { 89: 2100, 88: 2100 } }),
      { points: 2, line: 1, weights: ['81.0', '80.5', '80.0'] },
      '+0.08 kg/week \u00b7 no projection possible \u00b7 7-day average net 600 kcal'],
    ['flat', trendsReply({ weights: [[0, 80], [89, 80]], pace: 0 }), { points: 2, line: 1, weights: ['80.2', '80.0', '79.8'] },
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

// The weight chart as drawn: the axis line, the tick labels, the target's
// line and label, the points, the trend line's vertices and the text boxes,
// all in page pixels.
const weightChart = (page) => page.evaluate(() => {
  const box = (n) => { const r = n.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
  const svg = document.querySelector('#weight-chart svg');
  const origin = svg.getBoundingClientRect();
  const line = svg.querySelector('.weight-line');
  return {
    svg: box(svg),
    axisY: origin.top + Number(svg.querySelector('.axis').getAttribute('y1')),
    ticks: [...svg.querySelectorAll('.label-weight')].map((t) => ({ text: t.textContent, box: box(t) })),
    targetLine: svg.querySelectorAll('.target-line').length,
    target: [...svg.querySelectorAll('.label-target')].map((t) => ({ text: t.textContent, box: box(t) })),
    points: [...svg.querySelectorAll('.weight-point')].map((p) => origin.top + Number(p.getAttribute('cy'))),
    line: line ? line.getAttribute('points').split(' ').map((p) => origin.top + Number(p.split(',')[1])) : [],
  };
});

test('the weight axis fits the weights with three to five round ticks; the target is a line on it or a label at its edge', async () => {
  // Noisy weigh-ins from 94.1 down to 91.3 around a smoothly falling trend.
  const noisy = [[0, 94.1, 93.9], [10, 93.2, 93.6], [20, 93.8, 93.3], [30, 92.6, 93.0], [45, 92.9, 92.6],
    [60, 91.7, 92.2], [75, 92.0, 91.9], [89, 91.3, 91.6]];
  const cases = [
    // target, the label wanted ('' for none), whether it is a line, where the label sits
    [70, 'target 70.0 \u2193', false, 'bottom'],
    [92.5, 'target 92.5', true, 'on the line'],
    [110, 'target 110.0 \u2191', false, 'top'],
    [0, '', false, ''],
  ];
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW, serveFonts: true });
  for (const [targetKg, label, isLine, where] of cases) {
    fake.set('GET /api/trends', trendsReply({ weights: noisy, targetKg }));
    await page.evaluate(() => document.activeElement.blur());
    const read = await page.repliesRead('/api/trends');
    await page.keyboard.press('t');
    await until(async () => await page.repliesRead('/api/trends') > read, { what: 'target ' + targetKg });
    const c = await weightChart(page);
    assert.deepEqual(c.ticks.map((t) => t.text), ['94', '93', '92', '91'], 'round ticks top down, target ' + targetKg);
    for (const t of c.ticks) {
      const middle = (t.box.top + t.box.bottom) / 2;
      assert.ok(t.box.top >= c.svg.top && middle <= c.axisY + 1 && t.box.left >= c.svg.left, 'tick inside ' + t.text);
    }
    // The axis is the weights' own: their span fills most of the height
    // between the chart's top and its axis line.
    const all = [...c.points, ...c.line];
    assert.ok(Math.min(...all) > c.svg.top && Math.max(...all) < c.axisY);
    assert.ok(Math.max(...c.points) - Math.min(...c.points) > 0.6 * (c.axisY - c.svg.top), 'weights fill the axis');
    // The line is the trend: it falls steadily while the weigh-ins do not.
    assert.equal(c.line.length, noisy.length);
    assert.ok(c.line.every((y, i) => i === 0 || y > c.line[i - 1]), 'trend line falls');
    assert.ok(!c.points.every((y, i) => i === 0 || y > c.points[i - 1]), 'points are the noisy weigh-ins');

    assert.deepEqual(c.target.map((t) => t.text), label ? [label] : []);
    assert.equal(c.targetLine, isLine ? 1 : 0);
    if (where === 'bottom') {
      const t = c.target[0].box;
      assert.ok(t.top > Math.max(...all) && t.bottom <= c.axisY + 1, 'under every point, above the axis');
    } else if (where === 'top') {
      const t = c.target[0].box;
      assert.ok(t.top >= c.svg.top && t.bottom < Math.min(...all), 'at the top, over every point');
    }
    await page.keyboard.press('Escape');
  }

  // A narrow spread still gets at least three ticks, a wide one at most five.
  for (const [weights, ticks] of [
    [[[0, 80.0], [89, 80.1]], ['80.4', '80.2', '80.0', '79.8']],
    [[[0, 120], [89, 60]], ['120', '100', '80', '60']],
    [[[0, 80.3], [89, 81.9]], ['82.0', '81.5', '81.0', '80.5', '80.0']],
  ]) {
    fake.set('GET /api/trends', trendsReply({ weights, targetKg: 0 }));
    await page.evaluate(() => document.activeElement.blur());
    const read = await page.repliesRead('/api/trends');
    await page.keyboard.press('t');
    await until(async () => await page.repliesRead('/api/trends') > read, { what: String(weights) });
    assert.deepEqual((await weightChart(page)).ticks.map((t) => t.text), ticks);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(page.problems, []);
  await context.close();
});

test('date labels of both charts never overlap: the range\'s ends and the months that fit, at 400 and 1280 px', async () => {
  const labels = (page) => page.evaluate(() => [...document.querySelectorAll('.chart svg')].map((svg) => {
    const s = svg.getBoundingClientRect();
    return {
      svg: [s.left, s.right],
      labels: [...svg.querySelectorAll('.label-date')].map((t) => {
        const r = t.getBoundingClientRect();
        return { text: t.textContent, month: t.classList.contains('label-month'), left: r.left, right: r.right };
      }),
    };
  }));
  const first = { 30: 'Dec 8, 2024', 90: 'Oct 9, 2024', 365: 'Jan 8, 2024' };
  const months = {};
  for (const width of [400, 1280]) {
    const fake = new Fake({
      // Weigh-ins only in the last days of the range: the weight chart's
      // dates are still the range's, not the weigh-ins'.
      'GET /api/trends': (req, url) => {
        const days = Number(url.searchParams.get('days'));
        return trendsReply({ days, weights: [[days - 3, 80.4], [days - 2, 80.1], [days - 1, 80]], nets: { 0: 1500, [days - 1]: 2500 } });
      },
    });
    const { context, page } = await openPage(browser, fake, { now: NOW, viewport: { width, height: 900 }, serveFonts: true });
    await page.keyboard.press('t');
    for (const [key, days] of [['1', 30], ['2', 90], ['3', 365]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((n) => document.querySelectorAll('#kcal-chart .kcal-bar').length === n, days);
      for (const [i, chart] of (await labels(page)).entries()) {
        const what = `${width} px, ${days} days, chart ${i}`;
        const ends = chart.labels.filter((l) => !l.month).map((l) => l.text);
        assert.deepEqual(ends, [first[days], 'Jan 6, 2025'], what);
        for (const [j, a] of chart.labels.entries()) {
          assert.ok(a.left >= chart.svg[0] && a.right <= chart.svg[1], `${what}: ${a.text} inside`);
          for (const b of chart.labels.slice(j + 1)) {
            assert.ok(a.right <= b.left || b.right <= a.left, `${what}: ${a.text} and ${b.text} overlap`);
          }
        }
        months[`${width}/${days}/${i}`] = chart.labels.filter((l) => l.month).map((l) => l.text);
      }
    }
    assert.deepEqual(page.problems, []);
    await context.close();
  }
  // Months are left out only where they do not fit; both charts show the
  // same ones, under the same days.
  for (const width of [400, 1280]) {
    for (const days of [30, 90, 365]) assert.deepEqual(months[`${width}/${days}/1`], months[`${width}/${days}/0`]);
  }
  assert.ok(months['1280/365/0'].length >= 6, months['1280/365/0'].join());
  assert.ok(months['400/365/0'].length >= 2, months['400/365/0'].join());
  assert.deepEqual(months['1280/90/0'], ['Nov', 'Dec']);
});

test('the line of figures says the expenditure: measured with its confidence, or what it needs', async () => {
  const cases = [
    [{ kcal: 2310, measured_kcal: 2310, profile_kcal: 2150, logged_days: 24, weigh_ins: 20, confidence: 'high' },
      'Expenditure about 2,310 kcal/day (measured over 24 days, high confidence; the profile says 2,150)'],
    [{ kcal: 2262, measured_kcal: 2400, profile_kcal: 2150, logged_days: 14, weigh_ins: 8, confidence: 'medium' },
      'Expenditure about 2,262 kcal/day (measured over 14 days, medium confidence; the profile says 2,150)'],
    [{ kcal: 2180, measured_kcal: 2450, profile_kcal: 2150, logged_days: 7, weigh_ins: 2, confidence: 'low' },
      'Expenditure about 2,180 kcal/day (measured over 7 days, low confidence; the profile says 2,150)'],
    [{ kcal: 2150, measured_kcal: null, profile_kcal: 2150, logged_days: 0, weigh_ins: 0, confidence: 'none' },
      'Expenditure 2,150 kcal/day from your profile: log food on 7 days and weigh in twice to measure it'],
    [{ kcal: 2150, measured_kcal: null, profile_kcal: 2150, logged_days: 12, weigh_ins: 1, confidence: 'none' },
      'Expenditure 2,150 kcal/day from your profile: weigh in twice to measure it'],
    [{ kcal: 2150, measured_kcal: null, profile_kcal: 2150, logged_days: 6, weigh_ins: 9, confidence: 'none' },
      'Expenditure 2,150 kcal/day from your profile: log food on 7 days to measure it'],
    [undefined, null],
  ];
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW, viewport: { width: 400, height: 860 } });
  for (const [expenditure, want] of cases) {
    fake.set('GET /api/trends', trendsReply({ weights: [[0, 80], [89, 79]], pace: -0.08, expenditure }));
    await page.evaluate(() => document.activeElement.blur());
    const read = await page.repliesRead('/api/trends');
    await page.keyboard.press('t');
    await until(async () => await page.repliesRead('/api/trends') > read, { what: String(want) });
    assert.equal(await text(page, '#trends-expenditure'), want ?? '');
    assert.equal(await text(page, '#trends-summary'),
      '\u22120.08 kg/week \u00b7 no projection possible \u00b7 7-day average net 0 kcal');
    // The sentence wraps inside the overlay at 400 px.
    const fits = await page.evaluate(() => {
      const line = document.getElementById('trends-expenditure');
      return line.scrollWidth <= line.clientWidth;
    });
    assert.equal(fits, true);
    await page.keyboard.press('Escape');
  }
  await context.close();
});
