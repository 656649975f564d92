// Logging without the model, correcting and bringing back entries, and adding
// to a past day, against the real program and a fake Messages API. The tests
// run in order and share one diary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { text } from './helpers.mjs';
import { binaryMissing, openDiary } from './server.mjs';

const rules = [
  { match: 'oat bar', items: [{ name: 'Oat bar', brand: 'Acme', kcal: 250, serving_size: 1, serving_unit: 'piece' }] },
  { match: 'gibberish', items: [] },
];

describe('correcting the diary over the real program', { skip: binaryMissing() || false }, () => {
  let diary;
  let fake;
  let server;
  let page;

  before(async () => {
    diary = await openDiary(rules);
    ({ fake, server, page } = diary);
  });

  after(async () => { await diary?.close(); });

  const rows = () => page.$$eval('#entries-list .entry', (list) => list.map((row) => [
    row.querySelector('.entry-time').textContent, row.querySelector('.entry-type').textContent,
    row.querySelector('.entry-desc').textContent, row.querySelector('.entry-kcal').textContent]));
  const rowCount = (n) => page.waitForFunction((count) => document.querySelectorAll('#entries-list .entry').length === count,
    n, { polling: 20 });
  const idle = () => page.waitForFunction(() => !document.getElementById('main-input').disabled, null, { polling: 20 });
  const stored = async (date) => {
    const path = date ? '/api/day/' + date : '/api/today';
    const day = await (await fetch(server.origin + path)).json();
    return (day.entries || []).map((e) => [e.time, e.type, e.description, e.kcal]);
  };
  const typeIn = async (typed) => {
    await idle();
    await page.keyboard.press('Escape');
    await page.keyboard.press('i');
    await page.keyboard.type(typed);
  };
  const fromInput = async (typed) => {
    await typeIn(typed);
    await page.keyboard.press('Enter');
  };

  test('quick add and Shift+Enter on a suggestion log without a model request', async () => {
    await fromInput('latte 120 kcal');
    await rowCount(1);
    await fromInput('an oat bar');
    await rowCount(2);
    assert.equal(fake.requests.length, 1, 'only the oat bar was estimated');

    await typeIn('oa');
    await page.waitForSelector('#autocomplete.active');
    assert.equal(await text(page, '.ac-item'), 'Oat bar - Acme250 kcal');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+Enter');
    await rowCount(3);
    await idle();
    assert.equal(fake.requests.length, 1, 'the re-log asked no model');
    assert.deepEqual((await rows()).map((r) => r.slice(1)), [
      ['[F]', 'latte', '+120 kcal'], ['[F]', 'Oat bar (Acme)', '+250 kcal'], ['[F]', 'Oat bar (Acme)', '+250 kcal'],
    ]);
    assert.equal(await text(page, '#sum-consumed'), '620');
    // A quick-added food is remembered like an estimated one.
    const products = await (await fetch(server.origin + '/api/autocomplete?q=lat')).json();
    assert.deepEqual(products.map((p) => [p.name, p.kcal_per_serving]), [['latte', 120]]);
  });

  test('an entry is corrected from the keyboard: cursor, Enter, change, Enter', async () => {
    await page.keyboard.press('Escape');
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay.active');
    assert.equal(await page.inputValue('#e-desc'), 'Oat bar (Acme)');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Half an oat bar');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('125');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay:not(.active)', { state: 'attached' });
    await page.waitForFunction(() => document.getElementById('sum-consumed').textContent === '495', null, { polling: 20 });
    const [, edited] = await rows();
    assert.deepEqual(edited.slice(1), ['[F]', 'Half an oat bar', '+125 kcal']);
    assert.deepEqual((await stored()).map((e) => e.slice(2)),
      [['latte', 120], ['Half an oat bar', 125], ['Oat bar (Acme)', 250]]);

    // Escape leaves the entry as it was.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay.active');
    await page.keyboard.type(' and more');
    await page.keyboard.press('Escape');
    assert.deepEqual((await stored())[1].slice(2), ['Half an oat bar', 125]);
  });

  test('a deleted entry comes back with u as it was, without the model', async () => {
    const before = await stored();
    await page.keyboard.press('Escape');
    for (const key of ['k', 'k', 'k', 'j']) await page.keyboard.press(key);
    await page.keyboard.press('d');
    await rowCount(2);
    assert.deepEqual(await stored(), [before[0], before[2]]);
    await page.keyboard.press('u');
    await rowCount(3);
    // Back with its time, type, text and energy (its new id may order it
    // after entries of the same minute).
    const sorted = (list) => list.map((e) => JSON.stringify(e)).sort();
    assert.deepEqual(sorted(await stored()), sorted(before));
    assert.equal(fake.requests.length, 1);
  });

  test('with a past day on show an entry lands on that day; nothing recognised is said', async () => {
    const today = await stored();
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.getElementById('log-title').textContent !== "Today's Log", null, { polling: 20 });
    const yesterday = await page.evaluate(() => state.day.date);
    await fromInput('an oat bar for breakfast');
    await rowCount(1);
    await fromInput('tea 5 kcal');
    await rowCount(2);
    assert.deepEqual((await stored(yesterday)).map((e) => e.slice(1)),
      [['food', 'Oat bar (Acme)', 250], ['food', 'tea', 5]]);
    assert.deepEqual(await stored(), today);

    await fromInput('gibberish');
    await page.waitForSelector('#nothing-line', { state: 'visible' });
    assert.equal(await page.inputValue('#main-input'), 'gibberish');
    assert.equal((await stored(yesterday)).length, 2);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.dialogs, []);
  });

  test('a mistyped weigh-in is deleted from the keyboard, and the weight follows the one before', async () => {
    await page.fill('#main-input', '');
    for (const kg of ['91.7', '19.1']) {
      await idle();
      await page.keyboard.press('Escape');
      await page.keyboard.press('w');
      await page.fill('#w-weight', kg);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      if (kg === '19.1') {
        // Far from the latest weigh-in: asked about first, logged by a second Enter.
        await page.waitForSelector('#w-question', { state: 'visible' });
        assert.equal(await text(page, '#w-question'), '91.7 kg \u2192 19.1 kg: press Enter again to log it');
        await page.keyboard.press('Enter');
      }
      await page.waitForFunction((w) => document.getElementById('header-weight').textContent === w, kg, { polling: 20 });
    }
    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForFunction(() => document.querySelectorAll('.weight-delete').length === 2, null, { polling: 20 });
    await page.focus('#weighin-overlay .btn');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '91.7', null, { polling: 20 });
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 1, null, { polling: 20 });
    assert.deepEqual(await page.$$eval('.weight-item .bright', (n) => n.map((x) => x.textContent)), ['91.7 kg']);
    const settings = await (await fetch(server.origin + '/api/settings')).json();
    assert.equal(settings.current_weight_kg, 91.7);
    assert.deepEqual(page.dialogs, []);
  });
});
