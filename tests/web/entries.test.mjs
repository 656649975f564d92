// Correcting the day's log from the keyboard (the entry cursor, the edit
// form, delete and undo) and logging without the model (quick add, re-log of
// a suggestion), with the API answered by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fake, dayReply, focusedId, launchBrowser, openPage, text, until, waitForNotice } from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');
const ENTRIES = [
  { id: 7, date: '2025-01-06', time: '08:05', type: 'food', description: 'Pizza', kcal: 2240 },
  { id: 8, date: '2025-01-06', time: '12:30', type: 'exercise', description: 'Running', kcal: 300 },
  { id: 9, date: '2025-01-06', time: '13:00', type: 'food', description: 'Tea', kcal: 5 },
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function openDay(fake) {
  return openPage(browser, fake, { now: NOW });
}

const selected = (page) => page.$$eval('#entries-list .entry',
  (rows) => rows.findIndex((r) => r.classList.contains('selected')));
const prevented = (page) => page.evaluate(() => window.__prevented);
async function watchDefaults(page) {
  await page.evaluate(() => {
    window.addEventListener('keydown', (ev) => { window.__prevented = ev.defaultPrevented; });
  });
}

test('the entry cursor: arrows and j/k move it within the log, and only over entries', async () => {
  const fake = new Fake({ 'GET /api/today': dayReply({ entries: ENTRIES }), 'GET /api/day/*': dayReply({ entries: [] }) });
  const { context, page } = await openDay(fake);
  await watchDefaults(page);
  const moves = [
    // key, highlighted row afterwards
    ['ArrowUp', 2], ['ArrowUp', 1], ['k', 0], ['k', 0],
    ['ArrowDown', 1], ['j', 2], ['j', 2], ['ArrowDown', 2],
  ];
  for (const [key, row] of moves) {
    await page.keyboard.press(key);
    assert.equal(await selected(page), row, key);
    assert.equal(await prevented(page), true, key);
  }
  // In the input the arrows belong to the input and the suggestions.
  await page.keyboard.press('i');
  await page.keyboard.press('ArrowUp');
  assert.equal(await selected(page), 2);

  // Another day starts without a highlight; an empty log takes no key.
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('log-title').textContent !== "Today's Log");
  for (const key of ['ArrowDown', 'j', 'Enter', 'd', 'Delete', 'u']) {
    await page.keyboard.press(key);
    assert.equal(await prevented(page), false, key);
  }
  assert.equal(await page.isVisible('#edit-overlay'), false);
  assert.equal(fake.requests.filter((r) => r.method !== 'GET').length, 0);
  await context.close();
});

test('the edit form: Enter opens it filled, Escape sends nothing, Enter saves; a refusal keeps it open', async () => {
  const fake = new Fake({
    'GET /api/today': dayReply({ entries: ENTRIES }),
    'PATCH /api/entry/7': Fake.status(400, { error: 'kcal must be between 0 and 100000' }),
  });
  const { context, page } = await openDay(fake);
  const form = () => page.evaluate(() => ['e-desc', 'e-kcal', 'e-type', 'e-time', 'e-date']
    .map((id) => document.getElementById(id).value));

  await page.keyboard.press('j');
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#edit-overlay'), true);
  assert.equal(await text(page, '#edit-overlay .title'), 'Edit Entry');
  assert.deepEqual(await form(), ['Pizza', '2240', 'food', '08:05', '2025-01-06']);
  assert.equal(await focusedId(page), 'e-desc');
  await page.keyboard.type(' slices');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#edit-overlay'), false);
  assert.equal(fake.sent('PATCH /api/entry/7').length, 0);

  // Opened again, it shows the entry, not what was typed before.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Enter');
  assert.deepEqual(await form(), ['Pizza', '2240', 'food', '08:05', '2025-01-06']);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('999999');
  await page.keyboard.press('Enter');
  await waitForNotice(page, '#edit-overlay .notice', 'Error: kcal must be between 0 and 100000');
  assert.deepEqual(page.dialogs, []);
  assert.equal(await page.isVisible('#edit-overlay'), true, 'a refused edit keeps the form');

  fake.set('PATCH /api/entry/7', { ...ENTRIES[0], kcal: 1120 });
  const loads = fake.sent('GET /api/today').length;
  await page.fill('#e-kcal', '1120');
  await page.fill('#e-desc', '  two slices of pizza ');
  await page.selectOption('#e-type', 'exercise');
  await page.fill('#e-time', '19:45');
  await page.fill('#e-date', '2025-01-04');
  await page.focus('#e-date');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('GET /api/today').length === loads + 1, { what: 'reload' });
  assert.deepEqual(fake.sent('PATCH /api/entry/7').at(-1).body, {
    description: 'two slices of pizza', kcal: 1120, type: 'exercise', time: '19:45', date: '2025-01-04',
  });
  assert.equal(await page.isVisible('#edit-overlay'), false);
  assert.equal(await focusedId(page), 'main-input');

  // A click on a row's text opens the form for that row.
  await page.click('#entries-list .entry:nth-child(3) .entry-desc');
  assert.equal(await selected(page), 2);
  assert.deepEqual(await form(), ['Tea', '5', 'food', '13:00', '2025-01-06']);
  await context.close();
});

test('delete from the keyboard, and u brings the deleted entries back as they were, newest first', async () => {
  const held = Fake.hold();
  const fake = new Fake({
    'GET /api/today': dayReply({ entries: ENTRIES }),
    'DELETE /api/entry/8': held,
    'DELETE /api/entry/9': { status: 'deleted' },
  });
  const { context, page } = await openDay(fake);
  const replies = (path, n) => until(async () => (await page.repliesRead(path)) === n, { what: path });
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('Delete');
  await until(() => fake.sent('DELETE /api/entry/8').length === 1, { what: 'Delete' });
  // A second press while the first delete is on its way sends nothing.
  await page.keyboard.press('d');
  const loads = fake.sent('GET /api/today').length;
  held.release({ status: 'deleted' });
  await replies('/api/entry/8', 1);
  await until(() => fake.sent('GET /api/today').length === loads + 1, { what: 'reload' });
  assert.equal(fake.sent('DELETE /api/entry/8').length, 1);

  for (const key of ['d', 'Backspace']) {
    fake.set('GET /api/today', dayReply({ entries: [ENTRIES[0], ENTRIES[2]] }));
    await page.evaluate(() => loadDay(state.today));
    await page.keyboard.press('j');
    const n = fake.sent('DELETE /api/entry/9').length + 1;
    await page.keyboard.press(key);
    await until(() => fake.sent('DELETE /api/entry/9').length === n, { what: key });
    await replies('/api/entry/9', n);
  }

  await page.keyboard.press('u');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'undo' });
  assert.deepEqual(fake.sent('POST /api/entry')[0].body,
    { type: 'food', description: 'Tea', kcal: 5, date: '2025-01-06', time: '13:00' });
  await replies('/api/entry', 1);
  await page.keyboard.press('u');
  await page.keyboard.press('u');
  await until(() => fake.sent('POST /api/entry').length === 3, { what: 'the older undos' });
  assert.deepEqual(fake.sent('POST /api/entry').slice(1).map((r) => r.body.description), ['Tea', 'Running']);
  await replies('/api/entry', 3);
  await page.keyboard.press('u');
  assert.equal(fake.sent('POST /api/entry').length, 3, 'one undo per delete');

  // A failed delete leaves nothing to undo and says why.
  fake.set('DELETE /api/entry/7', Fake.status(404, { error: 'entry not found' }));
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  await page.keyboard.press('d');
  await waitForNotice(page, '#notice-line', 'Error: entry not found');
  assert.deepEqual(page.dialogs, []);
  await page.keyboard.press('u');
  assert.equal(fake.sent('POST /api/entry').length, 3);
  await context.close();
});

test('what Enter sends: quick add with its energy, the date of a past day on show', async () => {
  const fake = new Fake({ 'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9) }) });
  const { context, page } = await openDay(fake);
  const cases = [
    // mode, typed text, body sent
    ['food', 'latte 120 kcal', { description: 'latte', kcal: 120 }],
    ['food', '120kcal latte', { description: 'latte', kcal: 120 }],
    ['food', '  oat milk latte 120KCAL ', { description: 'oat milk latte', kcal: 120 }],
    ['food', '0 Kcal water', { description: 'water', kcal: 0 }],
    ['exercise', 'rowing 30 min 250 kcal', { description: 'rowing 30 min', kcal: 250 }],
    ['food', '120 kcal', { description: '120 kcal' }],
    ['food', 'latte 1.5 kcal', { description: 'latte 1.5 kcal' }],
    ['food', 'latte120 kcal', { description: 'latte120 kcal' }],
    ['food', 'kcal 120 latte', { description: 'kcal 120 latte' }],
    ['food', 'a latte with 120 kcal or so', { description: 'a latte with 120 kcal or so' }],
  ];
  for (const [mode, typed, body] of cases) {
    await page.keyboard.press('Escape');
    await page.keyboard.press(mode[0]);
    await page.fill('#main-input', typed);
    const sent = fake.sent('POST /api/entry').length;
    await page.keyboard.press('Enter');
    await until(() => fake.sent('POST /api/entry').length === sent + 1, { what: typed });
    assert.deepEqual(fake.sent('POST /api/entry').at(-1).body, { type: mode, ...body }, typed);
    await page.waitForFunction(() => !document.getElementById('main-input').disabled);
  }

  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === 'Sat, Jan 4, 2025');
  await page.keyboard.press('f');
  await page.keyboard.type('tea 5 kcal');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === cases.length + 1, { what: 'past day add' });
  assert.deepEqual(fake.sent('POST /api/entry').at(-1).body,
    { type: 'food', description: 'tea', kcal: 5, date: '2025-01-04' });
  await context.close();
});

test('Shift+Enter logs the highlighted suggestion at its energy; Enter still only fills it', async () => {
  const suggestions = [
    { name: 'Oat bar', brand: 'Acme', kcal_per_serving: 1250, serving_size: 1, serving_unit: 'piece' },
    { name: 'Oat milk', brand: '', kcal_per_serving: 90, serving_size: 250, serving_unit: 'ml' },
  ];
  const fake = new Fake({ 'GET /api/autocomplete': suggestions });
  const { context, page } = await openDay(fake);
  const logged = [];
  for (const [downs, body] of [
    [1, { type: 'food', description: 'Oat bar (Acme)', kcal: 1250 }],
    [2, { type: 'food', description: 'Oat milk', kcal: 90 }],
  ]) {
    await page.fill('#main-input', '');
    await page.focus('#main-input');
    await page.keyboard.type('oa');
    await page.waitForSelector('#autocomplete.active');
    for (let i = 0; i < downs; i++) await page.keyboard.press('ArrowDown');
    const asked = fake.sent('GET /api/autocomplete').length;
    await page.keyboard.press('Shift+Enter');
    logged.push(body);
    await until(() => fake.sent('POST /api/entry').length === logged.length, { what: body.description });
    await page.waitForFunction(() => !document.getElementById('main-input').disabled);
    assert.equal(await page.inputValue('#main-input'), '');
    assert.equal(await page.isVisible('#autocomplete'), false);
    assert.equal(fake.sent('GET /api/autocomplete').length, asked, 'no new suggestion request');
  }
  assert.deepEqual(fake.sent('POST /api/entry').map((r) => r.body), logged);

  // A remembered product is logged as food in exercise mode too.
  await page.keyboard.type('oa');
  await page.waitForSelector('#autocomplete.active');
  await page.keyboard.press('Escape');
  await page.keyboard.press('e');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Shift+Enter');
  logged.push({ type: 'food', description: 'Oat bar (Acme)', kcal: 1250 });
  await until(() => fake.sent('POST /api/entry').length === logged.length, { what: 'in exercise mode' });
  assert.deepEqual(fake.sent('POST /api/entry').at(-1).body, logged.at(-1));
  await page.waitForFunction(() => !document.getElementById('main-input').disabled);
  await page.keyboard.press('Escape');
  await page.keyboard.press('f');

  // Without a highlight Shift+Enter adds the text like Enter.
  await page.fill('#main-input', 'oa');
  await page.waitForSelector('#autocomplete.active');
  await page.keyboard.press('Shift+Enter');
  await until(() => fake.sent('POST /api/entry').length === 4, { what: 'plain add' });
  assert.deepEqual(fake.sent('POST /api/entry')[3].body, { type: 'food', description: 'oa' });
  await context.close();
});

test('an estimate that recognised nothing keeps the text and says so until the next change', async () => {
  const fake = new Fake({ 'POST /api/entry': { entries: null } });
  const { context, page } = await openDay(fake);
  const line = () => page.isVisible('#nothing-line');
  assert.equal(await line(), false);
  const loads = fake.sent('GET /api/today').length;
  await page.keyboard.press('i');
  await page.keyboard.type('asdf qwer');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#nothing-line', { state: 'visible' });
  assert.equal(await page.inputValue('#main-input'), 'asdf qwer');
  assert.equal(await focusedId(page), 'main-input');
  assert.equal(fake.sent('GET /api/today').length, loads, 'nothing stored, nothing reloaded');
  assert.match(await text(page, '#nothing-line'), /^Nothing recognised/);
  await page.keyboard.type('!');
  assert.equal(await line(), false);

  fake.set('POST /api/entry', { entries: [] });
  await page.keyboard.press('Enter');
  await page.waitForSelector('#nothing-line', { state: 'visible' });
  fake.set('POST /api/entry', { entries: [{ id: 3 }] });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('main-input').value === '');
  assert.equal(await line(), false);
  assert.deepEqual(page.dialogs, []);
  await context.close();
});
