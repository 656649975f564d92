// Macros, portions, copy and paste, and import from the settings overlay,
// against the real program and a fake Messages API that must see no
// request. The tests of each part run in order and share one diary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { RGB, colour, text, texts, until } from './helpers.mjs';
import { binaryMissing, openDiary } from './server.mjs';

const skip = binaryMissing() || false;

// Opens a diary with a target weight of 70 kg (a protein target of 112 g)
// and `entries` stored on the page's today.
async function diaryWith(entries) {
  const diary = await openDiary([]);
  const { page } = diary;
  diary.today = await page.evaluate(() => state.today);
  diary.get = async (path) => (await fetch(diary.server.origin + path)).json();
  const saved = await diary.post('/api/settings', { target_weight_kg: 70 });
  assert.equal(saved.status, 200);
  if (entries.length > 0) {
    const res = await diary.post('/api/entries', entries.map((e) => ({ ...e, date: diary.today })));
    assert.equal(res.status, 201);
  }
  await page.evaluate(() => loadDay(state.today));
  diary.rowCount = (n) => page.waitForFunction((count) => document.querySelectorAll('#entries-list .entry').length === count,
    n, { polling: 20 });
  await diary.rowCount(entries.length);
  return diary;
}

// An entry as stored, without what the store gives it.
const logged = ({ time, type, description, kcal, protein_g, carbs_g, fat_g }) =>
  JSON.stringify({ time, type, description, kcal, protein_g, carbs_g, fat_g });

const MEALS = [
  { type: 'food', description: 'Porridge', kcal: 380, time: '07:30', protein_g: 14.4, carbs_g: 60, fat_g: 8.2 },
  { type: 'food', description: 'Chicken and rice', kcal: 640, time: '12:45', protein_g: 52, carbs_g: 70.5, fat_g: 15 },
  { type: 'food', description: 'Apple', kcal: 95, time: '15:00' },
  { type: 'exercise', description: 'Cycling', kcal: 400, time: '18:00' },
  { type: 'food', description: 'Yogurt', kcal: 150, time: '21:00', protein_g: 25.6, carbs_g: 19.5 },
];

describe('macros, portions, copy and paste over the real program', { skip }, () => {
  let diary;
  let page;

  before(async () => {
    diary = await diaryWith(MEALS);
    ({ page } = diary);
  });

  after(async () => { await diary?.close(); });

  const macroLine = async () => ((await page.isVisible('#macro-line')) ? text(page, '#macro-line') : null);
  const showDay = async (delta) => {
    await page.keyboard.press('Escape');
    await page.evaluate((d) => navigateDay(d), delta);
    await page.waitForFunction(() => document.getElementById('header-date').textContent === fmtDate(state.day.date), null, { polling: 20 });
  };

  test('the macro line shows the day\'s totals and the protein target, and is absent without macros', async () => {
    assert.equal(await macroLine(), 'Protein 92 / 112 g \u00b7 Carbs 150 g \u00b7 Fat 23 g');
    assert.equal(await colour(page, '#macro-line'), RGB.text);

    // At 400 px, with four-digit figures, it takes at most two lines.
    const heavy = await diary.post('/api/entry', { type: 'food', description: 'Feast', kcal: 9000, protein_g: 1200, carbs_g: 2400, fat_g: 1800 });
    assert.equal(heavy.status, 201);
    await page.setViewportSize({ width: 400, height: 800 });
    await page.evaluate(() => loadDay(state.today));
    await page.waitForFunction(() => document.getElementById('macro-line').textContent.includes('1,292'), null, { polling: 20 });
    const lines = await page.$eval('#macro-line', (n) => Math.round(n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)));
    assert.ok(lines >= 1 && lines <= 2, `${lines} lines`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400), 'nothing wider than the screen');
    await page.setViewportSize({ width: 1280, height: 900 });
    const feast = (await diary.get('/api/today')).entries.find((e) => e.description === 'Feast');
    await fetch(diary.server.origin + '/api/entry/' + feast.id, { method: 'DELETE' });

    // A day without entries and a day whose entries know no macros: no line,
    // and the summary box as tall as before.
    await showDay(-1);
    assert.equal(await macroLine(), null);
    const apple = await diary.post('/api/entry', { type: 'food', description: 'Pear', kcal: 60, date: await page.evaluate(() => state.day.date) });
    assert.equal(apple.status, 201);
    await page.evaluate(() => loadDay(state.day.date));
    await diary.rowCount(1);
    assert.equal(await macroLine(), null);
    await showDay(1);
    assert.equal(await macroLine(), 'Protein 92 / 112 g \u00b7 Carbs 150 g \u00b7 Fat 23 g');
    assert.equal(diary.fake.requests.length, 0);
  });

  test('the portion buttons scale the kcal and macros the form opened with; Enter on one presses it', async () => {
    const patches = [];
    const onRequest = (req) => { if (req.method() === 'PATCH') patches.push(JSON.parse(req.postData())); };
    page.on('request', onRequest);
    const form = () => page.evaluate(() => ['e-kcal', 'e-protein', 'e-carbs', 'e-fat'].map((id) => document.getElementById(id).value));
    await page.keyboard.press('Escape');
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay.active');
    assert.deepEqual(await form(), ['380', '14.4', '60', '8.2']);
    assert.deepEqual(await texts(page, '#e-portions .portion'), ['\u00bd\u00d7', '1\u00d7', '1\u00bd\u00d7', '2\u00d7']);

    // Tab from the fat field reaches ½×, then 1×, 1½×; Enter presses each.
    await page.focus('#e-fat');
    const cases = [
      // Tabs from the field before, the button reached, the form after it
      [1, '\u00bd\u00d7', ['190', '7.2', '30', '4.1']],
      [2, '1\u00bd\u00d7', ['570', '21.6', '90', '12.3']],
      [1, '2\u00d7', ['760', '28.8', '120', '16.4']],
      [-2, '1\u00d7', ['380', '14.4', '60', '8.2']],
    ];
    for (const [tabs, button, after] of cases) {
      for (let i = 0; i < Math.abs(tabs); i++) await page.keyboard.press(tabs > 0 ? 'Tab' : 'Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), button);
      await page.keyboard.press('Enter');
      assert.deepEqual(await form(), after, button);
      assert.equal(await page.isVisible('#edit-overlay'), true, 'a portion saves nothing');
      assert.deepEqual(await texts(page, '#e-portions .portion.selected'), [button]);
    }
    // A portion scales from the opening values, not from what was typed.
    await page.fill('#e-kcal', '1000');
    await page.click('#e-portions .portion >> text=1\u00bd\u00d7');
    assert.deepEqual(await form(), ['570', '21.6', '90', '12.3']);

    // An emptied macro is removed, the others saved at their portion.
    await page.fill('#e-fat', '');
    await page.focus('#e-carbs');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay:not(.active)', { state: 'attached' });
    await page.waitForFunction(() => document.getElementById('sum-consumed').textContent === '1,455', null, { polling: 20 });
    assert.deepEqual(patches.at(-1), {
      description: 'Porridge', kcal: 570, type: 'food', time: '07:30', date: diary.today,
      protein_g: 21.6, carbs_g: 90, fat_g: null,
    });
    const porridge = (await diary.get('/api/today')).entries.find((e) => e.description === 'Porridge');
    assert.deepEqual([porridge.kcal, porridge.protein_g, porridge.carbs_g, 'fat_g' in porridge], [570, 21.6, 90, false]);

    // An entry without macros: the portions scale the kcal and the request
    // is the one of before.
    await page.keyboard.press('Escape');
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay.active');
    assert.deepEqual(await form(), ['95', '', '', '']);
    await page.click('#e-portions .portion >> text=2\u00d7');
    assert.deepEqual(await form(), ['190', '', '', '']);
    await page.focus('#e-kcal');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#edit-overlay:not(.active)', { state: 'attached' });
    await until(() => patches.length === 2);
    assert.deepEqual(patches[1], { description: 'Apple', kcal: 190, type: 'food', time: '15:00', date: diary.today });
    // The day on show follows the save before the next test copies it.
    await page.waitForFunction(() => state.day.entries.find((e) => e.description === 'Apple')?.kcal === 190,
      null, { polling: 20 });
    page.off('request', onRequest);
    assert.equal(diary.fake.requests.length, 0);
    assert.deepEqual(page.dialogs, []);
  });

  test('y, Y, p and u: entries copied and pasted onto another day, and the paste taken back', async () => {
    const todayBefore = (await diary.get('/api/today')).entries.map(logged);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Y');
    assert.equal(await text(page, '#notice-line'), 'Copied 5 entries');

    // Pasted onto yesterday, which has one entry already.
    await showDay(-1);
    const yesterday = await page.evaluate(() => state.day.date);
    const shownDate = await text(page, '#header-date');
    await page.keyboard.press('p');
    await diary.rowCount(6);
    assert.equal(await text(page, '#notice-line'), `Pasted 5 entries to ${shownDate} \u00b7 u to undo`);
    const pasted = (await diary.get('/api/day/' + yesterday)).entries;
    assert.deepEqual(pasted.filter((e) => e.description !== 'Pear').map(logged), todayBefore, 'the same entries, macros and times');
    assert.ok(pasted.every((e) => e.date === yesterday));
    assert.equal(await text(page, '#macro-line'), 'Protein 99 / 112 g \u00b7 Carbs 180 g \u00b7 Fat 15 g');

    // u removes the five and nothing else.
    await page.keyboard.press('u');
    await diary.rowCount(1);
    assert.deepEqual((await diary.get('/api/day/' + yesterday)).entries.map((e) => e.description), ['Pear']);

    // y copies the highlighted entry only; p pastes it onto the day on show.
    await page.keyboard.press('k');
    await page.keyboard.press('y');
    assert.equal(await text(page, '#notice-line'), 'Copied 1 entry');
    await showDay(1);
    await page.keyboard.press('p');
    await diary.rowCount(6);
    assert.equal(await text(page, '#notice-line'), `Pasted 1 entry to ${await text(page, '#header-date')} \u00b7 u to undo`);
    const today = (await diary.get('/api/today')).entries;
    assert.equal(today.filter((e) => e.description === 'Pear').length, 1);
    await page.keyboard.press('u');
    await diary.rowCount(5);
    assert.deepEqual((await diary.get('/api/today')).entries.map(logged), todayBefore);
    assert.equal((await diary.get('/api/day/' + yesterday)).entries.length, 1);

    // Nothing copied into the input, and the help lists the keys.
    assert.equal(await page.inputValue('#main-input'), '');
    await page.keyboard.press('?');
    const help = await texts(page, '#help-list kbd');
    assert.ok(help.includes('y / Y') && help.includes('p'), help.join(' | '));
    await page.keyboard.press('Escape');
    assert.equal(diary.fake.requests.length, 0, 'never a model call');
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
  });
});

describe('import from the settings overlay over the real program', { skip }, () => {
  let diary;
  let page;
  let choosers;
  let earlier;

  before(async () => {
    diary = await diaryWith([]);
    ({ page } = diary);
    earlier = await page.evaluate(() => isoDate(localNoon(state.today, -3)));
    // Listened to from the start, so that the browser hands every chooser
    // to the test (a listener added with the key press may come too late).
    choosers = [];
    page.on('filechooser', (chooser) => choosers.push(chooser));
  });

  after(async () => { await diary?.close(); });

  // Opens the settings, presses Import… from the keyboard and gives the
  // chooser the file; resolves once the dry run is shown.
  const choose = async (name, mimeType, body, shown = '#import-preview .btn') => {
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    await page.waitForSelector('#settings-overlay.active');
    await page.focus('#s-import');
    await page.keyboard.press('Enter');
    await until(() => choosers.length > 0, { what: 'the file chooser' });
    await choosers.shift().setFiles({ name, mimeType, buffer: Buffer.from(body) });
    await page.waitForSelector(shown);
  };

  test('a file is read as a dry run, Enter imports it, and the day and the history reload', async () => {
    const csv = 'date,time,type,description,kcal,protein_g,carbs_g,fat_g\n' +
      `${diary.today},08:00,food,"Eggs, two",150,12.6,1,10\n` +
      `${diary.today},13:00,food,Soup,220,,,\n` +
      '2026-13-40,09:00,food,Broken,100,,,\n' +
      `${earlier},19:00,exercise,Swim,300,,,\n`;
    await choose('diary.csv', 'text/csv', csv);
    assert.deepEqual(await texts(page, '#import-preview > div'), [
      'diary.csv (tallowen-csv)',
      '3 entries to add, 0 already there \u00b7 0 weigh-ins to add, 0 already there',
      `${await page.evaluate((d) => fmtDate(d), earlier)} to ${await page.evaluate((d) => fmtDate(d), diary.today)}`,
      'line 4: invalid date',
      'Enter imports, Escape cancels',
    ]);
    assert.equal((await diary.get('/api/today')).entries.length, 0, 'the dry run stored nothing');

    // Escape closes the overlay and imports nothing.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings-overlay'), false);
    assert.equal((await diary.get('/api/history')).length, 0);

    await choose('diary.csv', 'text/csv', csv);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#settings-overlay:not(.active)', { state: 'attached' });
    await diary.rowCount(2);
    assert.deepEqual(await texts(page, '#entries-list .entry-desc'), ['Eggs, two', 'Soup']);
    assert.equal(await text(page, '#sum-consumed'), '370');
    assert.equal(await text(page, '#macro-line'), 'Protein 13 / 112 g \u00b7 Carbs 1 g \u00b7 Fat 10 g');
    assert.equal(await text(page, '#notice-line'), 'Imported 3 entries and 0 weigh-ins');
    await page.keyboard.press('Escape');
    await page.keyboard.press('h');
    await page.waitForFunction(() => document.querySelectorAll('.history-item').length === 2, null, { polling: 20 });

    // The same file again adds nothing.
    await choose('diary.csv', 'text/csv', csv);
    assert.equal((await texts(page, '#import-preview > div'))[1],
      '0 entries to add, 3 already there \u00b7 0 weigh-ins to add, 0 already there');
    await page.keyboard.press('Escape');
    assert.equal((await diary.get('/api/today')).entries.length, 2);
    assert.equal(diary.fake.requests.length, 0);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
  });

  test('a file that fits no format is said so in the overlay, and Enter imports nothing', async () => {
    await choose('notes.txt', 'text/plain', 'shopping list\nmilk\n', '#import-preview .red');
    assert.equal(await text(page, '#import-preview'), 'Error: unknown file: the first line does not match an import format');
    await page.focus('#s-apikey');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#settings-overlay'), true);
    await page.keyboard.press('Escape');
    assert.equal((await diary.get('/api/history')).length, 2);
  });
});
