// Slips that used to lose or misfile data, against the real program: the
// keyboard inside overlays, undo of several deletes, weigh-ins on a past
// day, the 24-hour edit time and overlays taller than the window. The tests
// run in order and share one diary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusedId, text, texts } from './helpers.mjs';
import { binaryMissing, openDiary } from './server.mjs';

const ENTRIES = [
  { type: 'food', description: 'Oat bar', kcal: 250, time: '07:45' },
  { type: 'food', description: 'Banana', kcal: 105, time: '08:05' },
  { type: 'exercise', description: 'Running', kcal: 300, time: '18:10' },
];

describe('slips over the real program', { skip: binaryMissing() || false }, () => {
  let diary;
  let server;
  let page;
  let today;

  const get = async (path) => (await fetch(server.origin + path)).json();
  const stored = async () => ((await get('/api/today')).entries || [])
    .map((e) => [e.time, e.type, e.description, e.kcal, e.date]);
  const rowCount = (n) => page.waitForFunction((count) => document.querySelectorAll('#entries-list .entry').length === count,
    n, { polling: 20 });
  const focusInside = (selector) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), selector);
  const daysAgo = (n) => page.evaluate((d) => isoDate(localNoon(state.today, -d)), n);

  before(async () => {
    diary = await openDiary([]);
    ({ server, page } = diary);
    today = await page.evaluate(() => state.today);
    for (const e of ENTRIES) {
      const res = await diary.post('/api/entry', e);
      assert.equal(res.status, 201);
    }
    await page.evaluate(() => loadDay(state.today));
    await rowCount(3);
  });

  after(async () => { await diary?.close(); });

  test('Tab and Shift+Tab stay inside every overlay, and the keys of the old slips delete nothing', async () => {
    const overlays = [
      // how it opens, the overlay, the controls Tab reaches in it
      ['w', '#weighin-overlay', 3],
      ['h', '#history-overlay', 0],
      ['s', '#settings-overlay', 11],
      ['t', '#trends-overlay', 0],
      ['?', '#help-overlay', 0],
      ['j Enter', '#edit-overlay', 6],
    ];
    for (const [keys, overlay, controls] of overlays) {
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      for (const key of keys.split(' ')) await page.keyboard.press(key);
      await page.waitForSelector(overlay + '.active');
      assert.equal(await page.evaluate(() => document.getElementById('main-screen').inert), true, overlay);
      // Round the overlay's controls and further, both ways.
      for (const step of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < controls + 3; i++) {
          await page.keyboard.press(step);
          if (controls > 0) assert.equal(await focusInside(overlay), true, `${overlay} ${step} ${i}`);
          assert.equal(await focusInside('#main-screen'), false, `${overlay} ${step} ${i}`);
        }
      }
      await page.keyboard.press('Escape');
      assert.equal(await focusedId(page), 'main-input', overlay + ' closed');
      assert.equal(await page.evaluate(() => document.getElementById('main-screen').inert), false, overlay);
    }

    const slips = [
      ['w', 'Tab', 'Tab', 'Enter'],
      ['h', 'Tab', 'Tab', 'Tab', 'Enter'],
      ['t', 'Tab', 'Enter', 'Shift+Tab', 'Enter'],
      ['?', 'Tab', 'Space', 'Enter'],
    ];
    for (const keys of slips) {
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      for (const key of keys) await page.keyboard.press(key);
      await page.keyboard.press('Escape');
    }
    // A weight typed after one Tab goes into the overlay, not the food input.
    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForSelector('#weighin-overlay.active');
    await page.keyboard.press('Tab');
    await page.keyboard.type('91.9');
    assert.equal(await page.inputValue('#w-weight'), '91.9');
    assert.equal(await page.inputValue('#main-input'), '');
    await page.keyboard.press('Escape');

    assert.equal((await stored()).length, 3, 'no entry deleted');
    assert.equal(await page.$$eval('#entries-list .entry', (rows) => rows.length), 3);
    assert.deepEqual(page.dialogs, []);
  });

  test('a weigh-in filed on a past day keeps the current weight; a far-off weight is asked about first', async () => {
    const lastWeek = await daysAgo(7);
    const yesterday = await daysAgo(1);
    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForSelector('#weight-history-list .dim');
    assert.equal(await page.inputValue('#w-date'), today, 'the date starts at today');
    await page.fill('#w-weight', '91.9');
    await page.focus('#w-weight');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '91.9', null, { polling: 20 });

    // Filed a week back: stored on that day, and the weight shown stays.
    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 1, null, { polling: 20 });
    await page.fill('#w-date', lastWeek);
    await page.fill('#w-weight', '92.4');
    await page.focus('#w-weight');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#weighin-overlay:not(.active)', { state: 'attached' });

    // A slip of 91.9 to 19.6 is asked about; a change withdraws the question.
    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 2, null, { polling: 20 });
    await page.fill('#w-date', yesterday);
    await page.fill('#w-weight', '19.6');
    await page.focus('#w-weight');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#w-question', { state: 'visible' });
    assert.equal(await text(page, '#w-question'), '91.9 kg \u2192 19.6 kg: press Enter again to log it');
    await page.keyboard.press('Backspace');
    assert.equal(await page.isVisible('#w-question'), false, 'a change withdraws the question');
    await page.keyboard.type('6');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#w-question', { state: 'visible' });
    assert.equal(await page.isVisible('#weighin-overlay'), true, 'nothing sent yet');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#weighin-overlay:not(.active)', { state: 'attached' });

    const history = await get('/api/weight-history');
    assert.deepEqual(history.map((w) => [w.date, w.weight_kg]), [[today, 91.9], [yesterday, 19.6], [lastWeek, 92.4]]);
    assert.equal((await get('/api/settings')).current_weight_kg, 91.9);
    assert.equal(await text(page, '#header-weight'), '91.9');
    assert.deepEqual(page.dialogs, []);
  });

  test('three deletes, three u: each comes back as it was, newest first, and the notice says so', async () => {
    const before = await stored();
    await page.keyboard.press('Escape');
    // An entry by its x, another by its key.
    await page.click('#entries-list .entry:nth-child(2) .entry-delete');
    await rowCount(2);
    assert.equal(await text(page, '#notice-line'), 'Deleted "Banana" (105 kcal) \u00b7 u to undo');
    assert.equal(await page.isVisible('#notice-line'), true);
    await page.keyboard.press('Escape');
    for (const key of ['k', 'k', 'k', 'd']) await page.keyboard.press(key);
    await rowCount(1);
    assert.equal(await text(page, '#notice-line'), 'Deleted "Oat bar" (250 kcal) \u00b7 u to undo');

    // A weigh-in by its control; the focus goes to the weight field.
    await page.keyboard.press('w');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 3, null, { polling: 20 });
    await page.focus('#weighin-overlay .btn');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 2, null, { polling: 20 });
    assert.equal(await focusedId(page), 'w-weight');
    const shownDate = await page.evaluate(() => fmtDate(state.today));
    assert.equal(await text(page, '#w-notice-line'), `Deleted weigh-in 91.9 kg of ${shownDate} \u00b7 u to undo`);
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '19.6', null, { polling: 20 });

    // u in the overlay brings the weigh-in back, and with it the weight.
    await page.keyboard.press('u');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 3, null, { polling: 20 });
    assert.equal(await page.isVisible('#w-notice-line'), false, 'u ends the notice');
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '91.9', null, { polling: 20 });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.keyboard.press('u');
    await rowCount(2);
    assert.deepEqual(await texts(page, '#entries-list .entry-desc'), ['Oat bar', 'Running']);
    await page.keyboard.press('u');
    await rowCount(3);
    await page.keyboard.press('u');

    assert.deepEqual(await stored(), before);
    assert.deepEqual((await get('/api/weight-history')).map((w) => w.weight_kg), [91.9, 19.6, 92.4]);
    assert.equal((await get('/api/settings')).current_weight_kg, 91.9);
    assert.equal(await page.$$eval('#entries-list .entry', (rows) => rows.length), 3, 'a fourth u adds nothing');
    assert.deepEqual(page.dialogs, []);
  });

  test('the edit form takes the time as 24-hour HH:MM, also typed without the colon', async () => {
    await page.keyboard.press('Escape');
    for (const [typed, kept] of [['2130', '21:30'], ['7:05', '07:05']]) {
      await page.click('#entries-list .entry-desc >> text=Running');
      await page.waitForSelector('#edit-overlay.active');
      assert.equal(await page.getAttribute('#e-time', 'type'), 'text');
      await page.fill('#e-time', typed);
      await page.focus('#e-time');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#edit-overlay:not(.active)', { state: 'attached' });
      await page.waitForFunction((t) => [...document.querySelectorAll('.entry-time')].some((n) => n.textContent === t),
        kept, { polling: 20 });
      const running = (await stored()).find((e) => e[2] === 'Running');
      assert.equal(running[0], kept, typed);
    }
    assert.deepEqual(page.dialogs, []);
  });

  test('the key help scrolls by key at 400 x 800, down to its last row', async () => {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.keyboard.press('Escape');
    await page.keyboard.press('?');
    await page.waitForSelector('#help-overlay.active');
    const lastRowBottom = () => page.$eval('#help-list .help-item:last-child', (n) => n.getBoundingClientRect().bottom);
    assert.ok(await lastRowBottom() > 800, 'taller than the window');
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.querySelector('#help-list .help-item:last-child').getBoundingClientRect().bottom <= 800,
      null, { polling: 20 });
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.getElementById('help-overlay').scrollTop === 0, null, { polling: 20 });
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 1280, height: 900 });
  });
});
