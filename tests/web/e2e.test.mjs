// The page against the real program and a fake Messages API, from a first
// run to a second day. The tests run in order and share one diary.
//
// The program runs first at UTC-12 and then, restarted on the same data, at
// UTC+12: the second run's today is always the day after the first run's,
// which gives the diary a past day without touching its file. The browser
// runs in the same zone as the program each time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  focusedId, launchBrowser, newContext, pageHtml, serveFontService, text, texts, until, watchPage,
} from './helpers.mjs';
import { startFakeMessages } from './fake_messages.mjs';
import { binaryMissing, makeDataDir, prepareDataDir, removeDataDir, startServer } from './server.mjs';

const FIRST = { tz: '<-12>12', timezoneId: 'Etc/GMT+12' };
const SECOND = { tz: '<+12>-12', timezoneId: 'Etc/GMT-12' };
const KEY = 'sk-ant-e2e-key';

const rules = [
  { match: 'fail', status: 400, error: { type: 'error', error: { type: 'invalid_request_error', message: 'prompt rejected' } } },
  {
    match: 'oat bar and a banana',
    items: [
      { name: 'Oat bar', brand: 'Acme', kcal: 250, serving_size: 1, serving_unit: 'piece' },
      { name: 'Banana', brand: '', kcal: 105, serving_size: 1, serving_unit: 'piece' },
    ],
  },
  { match: 'oat bar', items: [{ name: 'Oat bar', brand: 'Acme', kcal: 250, serving_size: 1, serving_unit: 'piece' }] },
  { match: 'ran 5k', items: [{ name: 'Running', brand: '', kcal: 300, serving_size: 25, serving_unit: 'min' }] },
  { match: 'pizza', items: [{ name: 'Pizza <large> & hot', brand: '', kcal: 1250, serving_size: 1, serving_unit: 'piece' }] },
];

const skip = binaryMissing();

describe('the page over the real program', { skip: skip || false }, () => {
  let browser;
  let fake;
  let dataDir;
  let port;
  let server;
  let context;
  let page;
  let firstDay;

  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeMessages(rules);
    dataDir = makeDataDir();
    port = await prepareDataDir(dataDir);
    server = await startServer({ dataDir, port, messagesUrl: fake.url, tz: FIRST.tz });
  });

  after(async () => {
    await server?.stop();
    await fake?.close();
    await browser?.close();
    if (dataDir) removeDataDir(dataDir);
  });

  // A fresh context for each test, in the zone of the running program; the
  // font service is answered by a stand-in.
  async function open(zone) {
    await context?.close();
    context = await newContext(browser, { timezoneId: zone.timezoneId, allowedOrigin: server.origin });
    page = await context.newPage();
    await watchPage(page);
    await serveFontService(page);
    await page.goto(server.origin + '/');
  }

  const dayShown = () => page.waitForFunction(() => document.getElementById('header-date').textContent !== '',
    null, { polling: 20 });
  const entryRows = () => page.$$eval('#entries-list .entry', (rows) => rows.map((row) => [
    row.querySelector('.entry-type').textContent, row.querySelector('.entry-desc').textContent,
    row.querySelector('.entry-kcal').textContent]));
  const totals = async () => [await text(page, '#sum-consumed'), await text(page, '#sum-burned'), await text(page, '#sum-net')];

  async function addFromKeyboard(description, rowsAfter) {
    await page.keyboard.type(description);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('#entries-list .entry').length === n,
      rowsAfter, { polling: 20 });
    await page.waitForFunction(() => !document.getElementById('main-input').disabled, null, { polling: 20 });
  }

  test('a first run shows the set-up screen; saving it shows the main screen', async () => {
    // The program serves the page as it is in the source tree; that its
    // script runs at all under the program's content policy shows below.
    const served = await fetch(server.origin + '/');
    assert.equal(await served.text(), pageHtml);
    await open(FIRST);
    await page.waitForSelector('#setup-screen.active');
    assert.equal(await page.isVisible('#main-screen'), false);
    await page.click('text=[ Start Tracking ]');
    await until(() => page.dialogs.length === 1, { what: 'alert' });
    assert.deepEqual(page.dialogs, ['API key is required']);

    await page.fill('#setup-apikey', KEY);
    await page.fill('#setup-weight', '82.5');
    await page.click('text=[ Start Tracking ]');
    await dayShown();
    assert.equal(await page.isVisible('#setup-screen'), false);
    assert.equal(await text(page, '#header-weight'), '82.5');
    assert.match(await text(page, '#header-target'), /^\d{1,3}(,\d{3})*$/);
    assert.match(await text(page, '#header-deficit'), /^[-+]\d/);
    assert.equal(await text(page, '#entries-list'), 'No entries yet.');
    assert.equal(await text(page, '#log-title'), "Today's Log");
    firstDay = await page.evaluate(() => state.today);

    const settings = readFileSync(path.join(dataDir, 'config.toml'), 'utf8');
    assert.match(settings, new RegExp(`^anthropic_api_key = "${KEY}"$`, 'm'));
    assert.match(settings, /^current_weight_kg = 82\.5$/m);
    const reply = await (await fetch(server.origin + '/api/settings')).json();
    assert.equal(reply.has_api_key, true);

    // With the key stored, a new page opens on the main screen.
    assert.deepEqual(page.problems, []);
    await open(FIRST);
    await dayShown();
    assert.equal(await page.isVisible('#setup-screen'), false);
    assert.deepEqual(page.problems, []);
  });

  test('food and exercise typed at the keyboard appear with their totals and bar', async () => {
    await open(FIRST);
    await dayShown();
    await page.keyboard.press('f');
    await addFromKeyboard('an oat bar and a banana', 2);
    await page.keyboard.press('Escape');
    await page.keyboard.press('e');
    await addFromKeyboard('ran 5k in 25 minutes', 3);

    assert.deepEqual(await entryRows(), [
      ['[F]', 'Oat bar (Acme)', '+250 kcal'],
      ['[F]', 'Banana', '+105 kcal'],
      ['[E]', 'Running', '-300 kcal'],
    ]);
    assert.deepEqual(await totals(), ['355', '300', '55']);
    const target = Number((await text(page, '#header-target')).replace(/,/g, ''));
    const pct = Math.round((55 / target) * 100);
    assert.equal(await text(page, '#progress-pct'), `${pct}% of target`);
    assert.equal(await text(page, '#progress-track'), '='.repeat(Math.round(pct * 0.4)) + '-'.repeat(40 - Math.round(pct * 0.4)));
    assert.equal(await page.inputValue('#main-input'), '');
    assert.equal(await focusedId(page), 'main-input');

    const [food, exercise] = fake.requests.slice(-2);
    assert.match(food.text, /an oat bar and a banana/);
    assert.match(exercise.text, /ran 5k in 25 minutes/);
    assert.equal(food.headers['x-api-key'], KEY);

    // A failed estimate keeps the text for another try.
    await addFromKeyboard('fail this one', 3);
    await until(() => page.dialogs.length === 1, { what: 'error alert' });
    assert.match(page.dialogs[0], /^Error: failed to estimate calories: /);
    assert.equal(await page.inputValue('#main-input'), 'fail this one');
    assert.equal(await page.isEnabled('#main-input'), true);

    // Markup in a stored description stays text; 1250 is grouped in the log.
    await page.fill('#main-input', '');
    await page.keyboard.press('Escape');
    await page.keyboard.press('f');
    await addFromKeyboard('a pizza', 4);
    assert.deepEqual((await entryRows())[3], ['[F]', 'Pizza <large> & hot', '+1,250 kcal']);
  });

  test('remembered foods are offered while typing and fill the input', async () => {
    await open(FIRST);
    await dayShown();
    await page.keyboard.press('f');
    await page.keyboard.type('oa');
    await page.waitForSelector('#autocomplete.active');
    assert.deepEqual(await page.$$eval('.ac-item', (rows) => rows.map((r) => r.textContent)), ['Oat bar - Acme250 kcal']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#main-input'), 'Oat bar (Acme)');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#entries-list .entry').length === 5, null, { polling: 20 });
    assert.deepEqual((await entryRows()).filter((r) => r[1] === 'Oat bar (Acme)').length, 2);

    // Exercise is never remembered: nothing is offered for it.
    await page.keyboard.type('pi');
    await page.waitForSelector('#autocomplete.active');
    assert.deepEqual(await texts(page, '.ac-name'), ['Pizza <large> & hot']);
    await page.fill('#main-input', 'ru');
    await page.keyboard.type('n');
    await page.waitForSelector('#autocomplete:not(.active)', { state: 'attached' });
  });

  test('deleting an entry removes it and its energy', async () => {
    await open(FIRST);
    await dayShown();
    const before = await entryRows();
    const banana = before.findIndex((r) => r[1] === 'Banana');
    await page.click(`#entries-list .entry:nth-child(${banana + 1}) .entry-delete`);
    await page.waitForFunction((n) => document.querySelectorAll('#entries-list .entry').length === n,
      before.length - 1, { polling: 20 });
    assert.equal((await entryRows()).some((r) => r[1] === 'Banana'), false);
    assert.deepEqual(await totals(), ['1,750', '300', '1,450']);
  });

  test('a weigh-in becomes the weight shown and is listed', async () => {
    await open(FIRST);
    await dayShown();
    await page.keyboard.press('w');
    await page.waitForSelector('#weight-history-list .dim');
    assert.equal(await text(page, '#weight-history-list'), 'No weigh-ins yet.');
    await page.fill('#w-weight', '72.4');
    await page.click('text=[ Log Weight ]');
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '72.4', null, { polling: 20 });
    assert.equal(await page.isVisible('#weighin-overlay'), false);

    await page.keyboard.press('Escape');
    await page.keyboard.press('w');
    await page.waitForSelector('.weight-item');
    const rows = await page.$$eval('.weight-item', (r) => r.map((row) => [...row.children].map((c) => c.textContent)));
    assert.deepEqual(rows, [[await page.evaluate(() => fmtDate(state.today)), '72.4 kg', 'x']]);
  });

  test('settings: the form shows the stored values, and an emptied field keeps its value', async () => {
    await open(FIRST);
    await dayShown();
    const targetBefore = await text(page, '#header-target');
    await page.keyboard.press('s');
    await page.waitForFunction(() => document.getElementById('s-age').value !== '', null, { polling: 20 });
    assert.deepEqual(await page.$$eval('#settings-overlay .form-input', (f) => f.map((x) => x.value)),
      ['', '72.4', '70', '175', '30', 'male', 'moderate', '0.5', 'profile']);
    await page.fill('#s-age', '60');
    await page.fill('#s-target', '');
    await page.selectOption('#s-activity', 'sedentary');
    await page.click('text=[ Save Settings ]');
    await page.waitForFunction((t) => document.getElementById('header-target').textContent !== t, targetBefore, { polling: 20 });

    const reply = await (await fetch(server.origin + '/api/settings')).json();
    assert.equal(reply.age, 60);
    assert.equal(reply.activity_level, 'sedentary');
    assert.equal(reply.target_weight_kg, 70);
    assert.equal(reply.has_api_key, true);
    assert.match(readFileSync(path.join(dataDir, 'config.toml'), 'utf8'), new RegExp(`^anthropic_api_key = "${KEY}"$`, 'm'));
  });

  test('on the next day: history, a click on a history row, and moving between days', async () => {
    await server.stop();
    server = await startServer({ dataDir, port, messagesUrl: fake.url, tz: SECOND.tz });
    await open(SECOND);
    await dayShown();
    const today = await page.evaluate(() => state.today);
    const dayAfter = (d, n) => new Date(Date.parse(d + 'T12:00:00Z') + n * 86400000).toISOString().slice(0, 10);
    assert.equal(today, dayAfter(firstDay, 1));
    assert.equal(await text(page, '#entries-list'), 'No entries yet.');
    await page.keyboard.press('f');
    await addFromKeyboard('an oat bar', 1);
    await page.keyboard.press('Escape');

    await page.keyboard.press('h');
    await page.waitForSelector('.history-item');
    const fmt = (d) => page.evaluate((x) => fmtDate(x), d);
    assert.deepEqual(await page.$$eval('.history-item', (r) => r.map((row) => [...row.children].map((c) => c.textContent))), [
      [await fmt(today), 'In: 250 | Out: 0 | Net: 250'],
      [await fmt(firstDay), 'In: 1,750 | Out: 300 | Net: 1,450'],
    ]);
    await page.click('.history-item:nth-child(2)');
    await page.waitForFunction((t) => document.getElementById('log-title').textContent === t, await fmt(firstDay), { polling: 20 });
    assert.equal(await page.isVisible('#history-overlay'), false);
    assert.equal((await entryRows()).length, 4);
    assert.deepEqual(await totals(), ['1,750', '300', '1,450']);

    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log", null, { polling: 20 });
    assert.deepEqual(await entryRows(), [['[F]', 'Oat bar (Acme)', '+250 kcal']]);
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(100);
    assert.equal(await text(page, '#log-title'), "Today's Log");

    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction((t) => document.getElementById('log-title').textContent === t,
      await fmt(dayAfter(firstDay, -1)), { polling: 20 });
    assert.equal(await text(page, '#entries-list'), 'No entries yet.');
    assert.deepEqual(await totals(), ['0', '0', '0']);
    assert.equal(await text(page, '#header-weight'), '72.4', 'the latest weigh-in on every day');
    await context.close();
  });
});
