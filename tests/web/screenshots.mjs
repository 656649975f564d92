// Takes screenshots of the page over canned replies, for looking at the
// layout by eye: node tests/web/screenshots.mjs [folder] (default
// test-results/screenshots). Not a test; nothing here is asserted.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { Fake, dayReply, defaultSettings, launchBrowser, openPage, repoRoot } from './helpers.mjs';

const out = process.argv[2] || path.join(repoRoot, 'test-results', 'screenshots');
mkdirSync(out, { recursive: true });

const entries = [
  { id: 1, date: '2025-01-06', time: '07:45', type: 'food', description: 'Oat bar (Acme)', kcal: 250 },
  { id: 2, date: '2025-01-06', time: '08:05', type: 'food', description: 'Banana', kcal: 105 },
  { id: 3, date: '2025-01-06', time: '12:30', type: 'food', description: 'Chicken burrito with rice, beans and guacamole', kcal: 1250 },
  { id: 4, date: '2025-01-06', time: '18:10', type: 'exercise', description: 'Running', kcal: 300 },
];
const day = { ...dayReply({ entries, consumed: 1605, burned: 300, target: 2160, deficit: 550, weight: 79.4 }), target_measured: true };
// The same day with macros on its foods, and their totals.
const macroEntries = entries.map((e, i) => (e.type === 'food'
  ? { ...e, ...[{ protein_g: 10.2, carbs_g: 38, fat_g: 7.5 }, { protein_g: 1.3, carbs_g: 27 },
      { protein_g: 80.5, carbs_g: 85, fat_g: 52.5 }][i] }
  : e));
const macroDay = dayReply({ entries: macroEntries, consumed: 1605, burned: 300, target: 2160, deficit: 550, weight: 79.4 });
Object.assign(macroDay.summary, { protein_g: 92, carbs_g: 150, fat_g: 60, protein_target_g: 112 });
const importReply = {
  format: 'loseit-food', entries_added: 1243, entries_skipped: 12, weigh_ins_added: 0, weigh_ins_skipped: 0,
  first_date: '2022-03-01', last_date: '2025-01-05',
  errors: [{ line: 12, error: 'invalid date' }, { line: 97, error: 'kcal must be between 0 and 100000' }],
};
const history = [
  { date: '2025-01-06', total_consumed: 1605, total_burned: 300, target_kcal: 0, net_kcal: 1305 },
  { date: '2025-01-05', total_consumed: 2480, total_burned: 0, target_kcal: 0, net_kcal: 2480 },
  { date: '2025-01-03', total_consumed: 1850, total_burned: 650, target_kcal: 0, net_kcal: 1200 },
];
const weighIns = [
  { id: 3, date: '2025-01-06', weight_kg: 79.4 },
  { id: 2, date: '2025-01-05', weight_kg: 79.8 },
  { id: 1, date: '2025-01-01', weight_kg: 80 },
];
// A trends reply of `days` days up to 2025-01-06: a weight falling from 94 kg
// with the scale's day-to-day noise, weighed most mornings, its smoothed
// trend, a few days over the target and a measured expenditure.
function trendsOf(days) {
  const dates = Array.from({ length: days }, (_, i) => new Date(Date.UTC(2025, 0, 6) - (days - 1 - i) * 86400000).toISOString().slice(0, 10));
  const weights = [];
  let trend = null;
  let since = 0;
  dates.forEach((date, i) => {
    const back = days - 1 - i;
    since += 1;
    if (i % 7 === 3 || i % 11 === 5) return;
    const kg = Math.round((91 + back * 0.009 + Math.sin(i * 1.7) * 0.6 + ((i * 7) % 5) * 0.08) * 10) / 10;
    trend = trend === null ? kg : trend + (1 - 0.9 ** since) * (kg - trend);
    since = 0;
    weights.push({ date, weight_kg: kg, trend_kg: Math.round(trend * 100) / 100 });
  });
  return {
    from: dates[0],
    to: dates[days - 1],
    days: dates.map((date, i) => {
      const net = i % 9 === 4 ? 0 : 1500 + ((i * 37) % 900);
      return { date, consumed: net, burned: 0, net };
    }),
    weights,
    target_kcal: 2160,
    target_weight_kg: 78,
    kg_per_week: -0.06,
    projected_date: null,
    expenditure: { kcal: 2310, measured_kcal: 2310, profile_kcal: 2150, logged_days: 24, weigh_ins: 20, confidence: 'high' },
  };
}
const trends = trendsOf(90);
const suggestions = [
  { name: 'Oat bar', brand: 'Acme', kcal_per_serving: 250, serving_size: 1, serving_unit: 'piece' },
  { name: 'Oat milk', brand: '', kcal_per_serving: 1250, serving_size: 1000, serving_unit: 'ml' },
];

const browser = await launchBrowser();
const now = new Date('2025-01-06T19:00:00Z');
for (const width of [1280, 400]) {
  const viewport = { width, height: width > 500 ? 800 : 860 };
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}-${width}.png`), fullPage: true });

  let { context, page } = await openPage(browser, new Fake({ 'GET /api/settings': defaultSettings({ has_api_key: false }) }),
    { now, viewport, waitFor: 'none' });
  await page.waitForSelector('#setup-screen.active');
  await shot(page, 'setup');
  await context.close();

  const fake = new Fake({
    'GET /api/today': day, 'GET /api/history': history, 'GET /api/weight-history': weighIns,
    'GET /api/autocomplete': suggestions, 'GET /api/trends': trends,
    'GET /api/settings': defaultSettings({ target_from: 'measured' }),
  });
  ({ context, page } = await openPage(browser, fake, { now, viewport }));
  await shot(page, 'main');
  await page.keyboard.press('f');
  await page.keyboard.type('oa');
  await page.waitForSelector('#autocomplete.active');
  await page.keyboard.press('ArrowDown');
  await shot(page, 'suggestions');
  await page.keyboard.press('Escape');
  await page.keyboard.press('h');
  await page.waitForSelector('.history-item');
  await shot(page, 'history');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-age').value !== '');
  await shot(page, 'settings');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('w');
  await page.waitForSelector('.weight-item');
  await shot(page, 'weighin');
  await page.fill('#w-weight', '19.6');
  await page.focus('#w-weight');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#w-question.active');
  await shot(page, 'weighin-question');
  fake.set('DELETE /api/weighin/3', { status: 'deleted' });
  await page.click('.weight-delete');
  await page.waitForSelector('#w-notice-line.active');
  await shot(page, 'weighin-notice');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  fake.set('DELETE /api/entry/2', { status: 'deleted' });
  await page.click('#entries-list .entry:nth-child(2) .entry-delete');
  await page.waitForSelector('#notice-line.active');
  await shot(page, 'notice');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await shot(page, 'cursor');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#edit-overlay.active');
  await shot(page, 'edit');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.keyboard.press('?');
  await shot(page, 'help');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  fake.set('GET /api/trends', (req, url) => trendsOf(Number(url.searchParams.get('days'))));
  await page.keyboard.press('t');
  for (const [key, days] of [['1', 30], ['2', 90], ['3', 365]]) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => document.querySelectorAll('#kcal-chart .kcal-bar').length === n, days);
    await shot(page, 'trends-' + days);
  }
  await page.keyboard.press('Escape');
  fake.set('GET /api/today', macroDay);
  await page.evaluate(() => { mainInput.value = ''; hideAutocomplete(); });
  await page.evaluate(() => loadDay(state.today));
  await page.waitForSelector('#macro-line.active');
  await shot(page, 'macros');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#edit-overlay.active');
  await page.click('#e-portions .portion >> text=1\u00bd\u00d7');
  await shot(page, 'edit-macros');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  fake.set('POST /api/import', importReply);
  await page.keyboard.press('s');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#s-import')]);
  await chooser.setFiles({ name: 'loseit-export.csv', mimeType: 'text/csv', buffer: Buffer.from('Date,Name\n') });
  await page.waitForSelector('#import-preview .btn');
  await shot(page, 'import');
  await page.keyboard.press('Escape');
  const held = Fake.hold();
  fake.set('POST /api/entry', held);
  await page.keyboard.type('two eggs');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#loading.active');
  await shot(page, 'estimating');
  held.release({ entries: [] });
  await context.close();
}
await browser.close();
console.log('screenshots in ' + out);
