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
    const today = await page.evaluate(() => todayStr);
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

  test('the settings links download the CSV export and the backup', async () => {
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    const today = await page.evaluate(() => todayStr);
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
