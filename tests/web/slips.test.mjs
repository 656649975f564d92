// The page over canned replies where the clock matters or the settings must
// be missing: a page left open past midnight, the notice's ten seconds, the
// set-up screen's focus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fake, dayReply, defaultSettings, focusedId, launchBrowser, openPage, text, texts, until } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const entry = (id, date, description) => ({ id, date, time: '09:00', type: 'food', description, kcal: 100 });
const DAYS = {
  '2025-01-06': [entry(1, '2025-01-06', 'Monday toast')],
  '2025-01-07': [entry(2, '2025-01-07', 'Tuesday tea')],
  '2025-01-08': [],
};

test('a page open past midnight moves to the new today; a past day on show stays; every day stays reachable', async () => {
  let serverToday = '2025-01-06';
  const fake = new Fake({
    'GET /api/today': () => dayReply({ date: serverToday, entries: DAYS[serverToday] }),
    'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9), entries: DAYS[req.path.slice(9)] || [] }),
  });
  const { context, page } = await openPage(browser, fake, { now: '2025-01-06T23:59:30Z', clock: 'paused' });
  const view = async () => [await text(page, '#header-date'), await text(page, '#log-title'),
    await texts(page, '#entries-list .entry-desc')];
  const shows = (header) => page.waitForFunction((h) => document.getElementById('header-date').textContent === h,
    header, { polling: 20 });
  assert.deepEqual(await view(), ['Mon, Jan 6, 2025', "Today's Log", ['Monday toast']]);

  // The minute's check finds the new date.
  serverToday = '2025-01-07';
  await page.clock.runFor(61_000);
  await shows('Tue, Jan 7, 2025');
  assert.deepEqual(await view(), ['Tue, Jan 7, 2025', "Today's Log", ['Tuesday tea']]);
  await page.keyboard.press('i');
  await page.keyboard.type('latte 120 kcal');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'add' });
  assert.deepEqual(fake.sent('POST /api/entry')[0].body, { type: 'food', description: 'latte', kcal: 120 },
    'an add after midnight goes to the new today');
  await page.waitForFunction(() => document.getElementById('main-input').value === '' &&
    !document.getElementById('main-input').disabled, null, { polling: 20 });
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowLeft');
  await shows('Mon, Jan 6, 2025');
  assert.deepEqual(await view(), ['Mon, Jan 6, 2025', 'Mon, Jan 6, 2025', ['Monday toast']]);

  // Monday stays on show when the date moves on again, noticed on focus.
  serverToday = '2025-01-08';
  await page.clock.setSystemTime(new Date('2025-01-08T00:00:30Z'));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.evaluate(() => state.today), '2025-01-08');
  assert.deepEqual(await view(), ['Mon, Jan 6, 2025', 'Mon, Jan 6, 2025', ['Monday toast']]);
  await page.keyboard.press('ArrowRight');
  await shows('Tue, Jan 7, 2025');
  assert.deepEqual(await view(), ['Tue, Jan 7, 2025', 'Tue, Jan 7, 2025', ['Tuesday tea']]);
  await page.keyboard.press('ArrowRight');
  await shows('Wed, Jan 8, 2025');
  assert.equal(await text(page, '#log-title'), "Today's Log");
  assert.equal(fake.sent('GET /api/day/2025-01-08').length, 0, 'today comes from /api/today');
  assert.deepEqual(page.problems.filter((p) => !p.startsWith('console: Failed to load resource')), []);
  await context.close();
});

test('the notice of a delete lasts ten seconds, or until the next key that changes something', async () => {
  const fake = new Fake({
    'GET /api/today': dayReply({ entries: [{ ...entry(7, '2025-01-06', 'Banana'), kcal: 105 }] }),
    'DELETE /api/entry/7': { status: 'deleted' },
  });
  const { context, page } = await openPage(browser, fake, { now: '2025-01-06T10:00:00Z', clock: 'paused' });
  const deleteIt = async () => {
    await page.click('.entry-delete');
    await page.waitForSelector('#notice-line', { state: 'visible' });
  };
  await deleteIt();
  assert.equal(await text(page, '#notice-line'), 'Deleted "Banana" (105 kcal) \u00b7 u to undo');
  await page.clock.runFor(9_000);
  assert.equal(await page.isVisible('#notice-line'), true);
  await page.clock.runFor(1_500);
  assert.equal(await page.isVisible('#notice-line'), false, 'gone after ten seconds');

  // Typing changes something; moving the cursor does not.
  await deleteIt();
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.isVisible('#notice-line'), true);
  await page.keyboard.press('i');
  await page.keyboard.type('x');
  assert.equal(await page.isVisible('#notice-line'), false, 'typing ends it');
  await context.close();
});

test('the set-up screen starts with its first field focused, and Tab stays on it', async () => {
  const fake = new Fake({ 'GET /api/settings': defaultSettings({ has_api_key: false }) });
  const { context, page } = await openPage(browser, fake, { waitFor: 'none' });
  await page.waitForSelector('#setup-screen.active');
  await page.waitForFunction(() => document.activeElement.id === 'setup-apikey', null, { polling: 20 });
  const ids = [];
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    ids.push(await focusedId(page));
  }
  // Eight fields and the button, then round to the key field again.
  assert.deepEqual(ids, ['setup-weight', 'setup-target', 'setup-height', 'setup-age', 'setup-sex',
    'setup-activity', 'setup-loss', '', 'setup-apikey', 'setup-weight']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'btn');
  await context.close();
});
