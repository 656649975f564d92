// The trends overlay and the download links against the real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { binaryMissing, openDiary } from './server.mjs';

describe('trends and downloads over the real program', { skip: binaryMissing() || false }, () => {
  let diary;
  let page;
  let post;

  before(async () => {
    diary = await openDiary();
    ({ page, post } = diary);
  });

  after(async () => { await diary?.close(); });

  const bars = () => page.$$eval('#kcal-chart .kcal-bar', (b) => b.map((bar) => bar.classList.contains('over')));

  test('t draws the stored days and weigh-ins; 1, 2 and 3 change the range; Escape closes', async () => {
    const today = await page.evaluate(() => state.today);
    const daysAgo = (n) => new Date(Date.parse(today + 'T12:00:00Z') - n * 86400000).toISOString().slice(0, 10);
    for (const [ago, kcal] of [[0, 900], [2, 5000], [45, 1200]]) {
      assert.equal((await post('/api/entry', { description: 'meal', type: 'food', kcal, date: daysAgo(ago) })).status, 201);
    }
    assert.equal((await post('/api/weighin', { weight_kg: 79.5 })).status, 201);

    await page.keyboard.press('t');
    await page.waitForFunction(() => document.querySelectorAll('#kcal-chart .kcal-bar').length === 90, null, { polling: 20 });
    const over = (await bars()).flatMap((o, i) => (o ? [i] : []));
    assert.deepEqual(over, [87], 'the 5000 kcal day two days back is over the target');
    assert.equal(await page.$$eval('#weight-chart .weight-point', (p) => p.length), 1);
    assert.match(await page.textContent('#trends-summary'), /^pace needs two weigh-ins · no projection possible · 7-day average net 843 kcal$/);

    for (const [key, count] of [['1', 30], ['3', 365], ['2', 90]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((n) => document.querySelectorAll('#kcal-chart .kcal-bar').length === n, count, { polling: 20 });
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#trends-overlay'), false);
    assert.deepEqual(page.problems, []);
  });

  test('a diary of 24 logged days and 8 weigh-ins: the trends say the measured expenditure, and Target from uses it', async () => {
    await page.keyboard.press('Escape');
    const today = await page.evaluate(() => state.today);
    const daysAgo = (n) => new Date(Date.parse(today + 'T12:00:00Z') - n * 86400000).toISOString().slice(0, 10);
    for (let ago = 1; ago <= 24; ago++) {
      assert.equal((await post('/api/entry', { description: 'meals', type: 'food', kcal: 2000, date: daysAgo(ago) })).status, 201);
    }
    for (let ago = 1; ago <= 22; ago += 3) {
      assert.equal((await post('/api/weighin', { weight_kg: 80, date: daysAgo(ago) })).status, 201);
    }
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('t');
    await page.waitForFunction(() => /measured over/.test(document.getElementById('trends-expenditure').textContent), null, { polling: 20 });
    assert.match(await page.textContent('#trends-expenditure'),
      /^Expenditure about [\d,]+ kcal\/day \(measured over 24 days, high confidence; the profile says [\d,]+\)$/);
    await page.keyboard.press('Escape');

    const header = () => page.textContent('.stats-row span:nth-child(2)');
    await page.evaluate(() => loadDay(state.today));
    assert.match(await header(), /^Target: [\d,]+ kcal\/day$/);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('s');
    await page.waitForFunction(() => document.getElementById('s-target-from').value === 'profile', null, { polling: 20 });
    await page.selectOption('#s-target-from', 'measured');
    await page.click('text=[ Save Settings ]');
    await page.waitForFunction(() => document.getElementById('header-target-from').textContent === ' (measured)', null, { polling: 20 });
    assert.match(await header(), /^Target: [\d,]+ \(measured\) kcal\/day$/);
    assert.equal((await (await fetch(diary.server.origin + '/api/settings')).json()).target_from, 'measured');
    assert.deepEqual(page.problems, []);
  });

  test('the settings links download the CSV export and the backup', async () => {
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    const today = await page.evaluate(() => state.today);
    for (const [link, name] of [['Export CSV', `tallowen-${today}.csv`], ['Download backup', `tallowen-${today}.db`]]) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(`text=${link}`)]);
      assert.equal(download.suggestedFilename(), name);
      const bytes = readFileSync(await download.path());
      if (name.endsWith('.csv')) assert.match(bytes.toString('utf8'), /^date,time,type,description,kcal,protein_g,carbs_g,fat_g\r\n/);
      else assert.equal(bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
    }
    assert.deepEqual(page.problems, []);
  });
});
