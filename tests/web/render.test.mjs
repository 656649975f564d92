// How the page draws the server's replies and what it sends back, with the
// API answered by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Fake, RGB, colour, dayReply, defaultSettings, hasClass, launchBrowser, openPage, pageHtml, text, texts, until,
} from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');

// A second top-level function of the same name silently replaces the first,
// so each name is declared once.
test('the page script declares each top-level name once', () => {
  const script = pageHtml.match(/<script>([\s\S]*?)<\/script>/)[1];
  const names = [...script.matchAll(/^(?:async function|function|const|let|class) ([\w$]+)/gm)].map((m) => m[1]);
  assert.ok(names.length > 100, 'the declarations are found');
  assert.deepEqual(names.filter((name, i) => names.indexOf(name) !== i), []);
});

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function shown(page, id) {
  return page.$eval('#' + id, (n) => getComputedStyle(n).display !== 'none');
}

test('before any day arrives the page shows its fixed texts and only asks for the font', async () => {
  const held = Fake.hold();
  const fake = new Fake({ 'GET /api/today': held });
  const { context, page } = await openPage(browser, fake, { now: NOW, waitFor: 'none' });
  await page.waitForFunction(() => !document.getElementById('main-screen').classList.contains('hidden'));

  const values = {};
  for (const id of ['header-date', 'header-weight', 'header-target', 'header-deficit', 'log-title',
    'entries-list', 'sum-consumed', 'sum-burned', 'sum-net', 'progress-track', 'progress-pct',
    'mode-label']) {
    values[id] = await text(page, '#' + id);
  }
  assert.deepEqual(values, {
    'header-date': '', 'header-weight': '--', 'header-target': '--', 'header-deficit': '--',
    'log-title': "Today's Log", 'entries-list': 'No entries yet. Start typing below!',
    'sum-consumed': '0', 'sum-burned': '0', 'sum-net': '0', 'progress-track': '',
    'progress-pct': '0%', 'mode-label': '[food]',
  });
  assert.deepEqual(await texts(page, '.stats-row > span'),
    ['Weight: -- kg', 'Target: -- kcal/day', 'Deficit: -- kcal']);
  assert.deepEqual(await texts(page, '.shortcut'), ['food', 'exercise', 'weigh-in', 'history', 'settings']);
  assert.deepEqual(await texts(page, '.shortcut kbd'), ['f', 'e', 'w', 'h', 's']);
  assert.equal(await page.getAttribute('#main-input', 'placeholder'), 'ate a banana and a protein shake...');
  assert.equal(await page.getAttribute('#main-input', 'autocomplete'), 'off');
  for (const id of ['setup-screen', 'history-overlay', 'settings-overlay', 'weighin-overlay', 'loading', 'autocomplete']) {
    assert.equal(await shown(page, id), false, id + ' hidden');
  }

  const head = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    firstRule: document.styleSheets[0].cssRules[0].cssText,
    font: getComputedStyle(document.body).fontFamily,
  }));
  assert.deepEqual(head, {
    title: 'Tallowen', lang: 'en', charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    firstRule: '@import url("https://fonts.bunny.net/css?family=jetbrains-mono:400,700&display=swap");',
    font: '"JetBrains Mono", "Courier New", monospace',
  });
  // The font service is the one address beyond the page's own server.
  assert.deepEqual(context.foreignRequests,
    ['https://fonts.bunny.net/css?family=jetbrains-mono:400,700&display=swap']);
  held.release(dayReply());
  await context.close();
});

test('header values, totals and the 40-cell bar follow the day reply', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const header = [
    // weight, deficit, target -> shown weight, deficit, target
    [0, 0, 2160, '--', '-0', '2,160'],
    [80, 550, 1200, '80.0', '-550', '1,200'],
    [79.44, -550, 2500, '79.4', '+550', '2,500'],
    [102.25, 1234, 0, '102.3', '-1,234', '0'],
    [75, -1234, 1800, '75.0', '+1,234', '1,800'],
  ];
  for (const [weight, deficit, target, w, d, t] of header) {
    fake.set('GET /api/today', dayReply({ weight, deficit, target }));
    await page.evaluate(() => loadDay(state.today));
    assert.deepEqual(
      [await text(page, '#header-weight'), await text(page, '#header-deficit'), await text(page, '#header-target')],
      [w, d, t], `weight ${weight}, deficit ${deficit}`);
  }

  // "(measured)" follows the target only while the day says a measured one
  // is in force.
  for (const [measured, shown] of [[true, 'Target: 2,160 (measured) kcal/day'], [false, 'Target: 2,160 kcal/day'],
    [undefined, 'Target: 2,160 kcal/day'], ['true', 'Target: 2,160 kcal/day']]) {
    fake.set('GET /api/today', { ...dayReply(), target_measured: measured });
    await page.evaluate(() => loadDay(state.today));
    assert.equal(await page.textContent('.stats-row span:nth-child(2)'), shown, String(measured));
    assert.equal(await text(page, '#header-target'), '2,160');
  }

  fake.set('GET /api/today', dayReply({ consumed: 1850, burned: 300, net: 1550 }));
  await page.evaluate(() => loadDay(state.today));
  assert.deepEqual(
    [await text(page, '#sum-consumed'), await text(page, '#sum-burned'), await text(page, '#sum-net')],
    ['1,850', '300', '1,550']);
  assert.equal(await text(page, '#header-date'), 'Mon, Jan 6, 2025');

  const bar = [
    // net, target -> percentage text, filled cells, over the target
    [-500, 1000, '-50%', 0, false],
    [10, 1000, '1%', 0, false],
    [15, 1000, '2%', 1, false], // 1.5 rounds up
    [-15, 1000, '-1%', 0, false], // -1.5 rounds up too
    [-5, 1000, '0%', 0, false], // -0.5 rounds to zero, shown without a sign
    [20, 1000, '2%', 1, false],
    [500, 1000, '50%', 20, false],
    [980, 1000, '98%', 39, false],
    [990, 1000, '99%', 40, false],
    [1000, 1000, '100%', 40, false],
    [1010, 1000, '101%', 40, true],
    [1500, 1000, '150%', 40, true],
    [4000, 1000, '150%', 40, true],
    [500, 0, '0%', 0, false],
    [500, -100, '0%', 0, false],
  ];
  for (const [net, target, pct, filled, over] of bar) {
    fake.set('GET /api/today', dayReply({ consumed: Math.max(net, 0), burned: Math.max(-net, 0), net, target }));
    await page.evaluate(() => loadDay(state.today));
    const drawn = await page.$eval('#progress-track', (track) => [...track.children].map((run) => ({
      text: run.textContent, color: getComputedStyle(run).color,
    })));
    const label = `net ${net} of ${target}`;
    assert.deepEqual(drawn, [
      { text: '='.repeat(filled), color: over ? RGB.red : RGB.green },
      { text: '-'.repeat(40 - filled), color: RGB.dim },
    ], label);
    assert.equal(await text(page, '#progress-pct'), pct + ' of target', label);
    assert.equal(await colour(page, '#progress-pct'), over ? RGB.red : RGB.amber, label);
  }
  await context.close();
});

test('formatters: grouped numbers in the browser locale, dates the same in every zone', async () => {
  const dates = [
    ['2025-01-06', 'Mon, Jan 6, 2025'],
    ['2024-02-29', 'Thu, Feb 29, 2024'],
    ['2025-12-31', 'Wed, Dec 31, 2025'],
    ['2025-03-30', 'Sun, Mar 30, 2025'],
    ['2025-11-02', 'Sun, Nov 2, 2025'],
  ];
  const zones = [
    ['UTC', 'en-US'], ['Pacific/Kiritimati', 'en-US'], ['Pacific/Pago_Pago', 'en-US'],
    ['America/New_York', 'en-US'], ['Europe/Berlin', 'de-DE'],
  ];
  for (const [timezoneId, locale] of zones) {
    const { context, page } = await openPage(browser, new Fake(), { now: NOW, timezoneId, locale });
    const got = await page.evaluate((ds) => ds.map((d) => fmtDate(d)), dates.map((d) => d[0]));
    assert.deepEqual(got, dates.map((d) => d[1]), timezoneId);
    const kcal = await page.evaluate(() => [1234, -1234, 0, 1234567, 999].map(fmtKcal));
    assert.deepEqual(kcal, locale === 'de-DE'
      ? ['1.234', '-1.234', '0', '1.234.567', '999']
      : ['1,234', '-1,234', '0', '1,234,567', '999'], locale);
    await context.close();
  }
});

const MARKUP = `<img src=x onerror="window.__injected=1"> & <b>bold</b>`;

test('entry rows show every reply text literally, and delete reloads the day', async () => {
  const fake = new Fake({
    'GET /api/today': dayReply({
      entries: [
        { id: 7, date: '2025-01-06', time: '08:05', type: 'food', description: 'Oat bar (Acme)', kcal: 1250 },
        { id: 8, date: '2025-01-06', time: '12:30', type: 'exercise', description: 'Running', kcal: 300 },
        { id: 9, date: '2025-01-06', time: '13:00', type: 'food', description: MARKUP, kcal: 5 },
      ],
    }),
    'DELETE /api/entry/8': { status: 'deleted' },
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const rows = await page.$$eval('#entries-list .entry', (list) => list.map((row) => [...row.children].map(
    (c) => `${c.className}|${c.textContent}${c.title ? '|' + c.title : ''}`)));
  assert.deepEqual(rows, [
    ['entry-time|08:05', 'entry-type food|[F]', 'entry-desc|Oat bar (Acme)', 'entry-kcal positive|+1,250 kcal', 'entry-edit|edit', 'entry-delete|x|Delete'],
    ['entry-time|12:30', 'entry-type exercise|[E]', 'entry-desc|Running', 'entry-kcal negative|-300 kcal', 'entry-edit|edit', 'entry-delete|x|Delete'],
    ['entry-time|13:00', 'entry-type food|[F]', 'entry-desc|' + MARKUP, 'entry-kcal positive|+5 kcal', 'entry-edit|edit', 'entry-delete|x|Delete'],
  ]);
  assert.equal(await page.$$eval('#entries-list img, #entries-list b', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await colour(page, '.entry-kcal.negative'), RGB.amber);
  assert.equal(await colour(page, '.entry-type.food'), RGB.green);

  fake.set('GET /api/today', dayReply({ entries: [] }));
  const loadsBefore = fake.sent('GET /api/today').length;
  await page.click('.entry:nth-child(2) .entry-delete');
  await page.waitForFunction(() => document.querySelector('#entries-list .empty-log'));
  assert.equal(await text(page, '#entries-list'), 'No entries yet.');
  const [del] = fake.sent('DELETE /api/entry/8');
  assert.equal(del.body, undefined);
  assert.equal(del.contentType, 'application/json');
  assert.equal(fake.sent('GET /api/today').length, loadsBefore + 1);
  await context.close();
});

test('a failed day load leaves the view; a reply without settings, or without both height and age, shows the set-up', async () => {
  const good = dayReply({ entries: [{ id: 1, time: '09:00', type: 'food', description: 'Toast', kcal: 120 }], consumed: 120, net: 120, target: 1200 });
  const fake = new Fake({ 'GET /api/today': good });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const view = () => page.evaluate(() => ['entries-list', 'sum-consumed', 'progress-track', 'progress-pct', 'header-target']
    .map((id) => document.getElementById(id).textContent));
  const before = await view();

  for (const [name, reply] of [
    ['error object', Fake.status(500, { error: 'database is locked (5) (SQLITE_BUSY)' })],
    ['no connection', Fake.abort],
    ['not JSON', Fake.raw('<html>oops</html>')],
  ]) {
    fake.set('GET /api/today', reply);
    await page.evaluate(() => loadDay(state.today).catch(() => 'failed'));
    assert.deepEqual(await view(), before, name);
    assert.equal(await hasClass(page, '#setup-screen', 'active'), false, name);
  }
  assert.deepEqual(page.dialogs, []);

  const triggers = [
    ['no config', null, true],
    ['height and age zero', defaultSettings({ height_cm: 0, age: 0 }), true],
    ['height and age absent', { has_api_key: true }, true],
    // Entries can still be logged with a given kcal: these keep the diary.
    ['only height zero', defaultSettings({ height_cm: 0 }), false],
    ['only age zero', defaultSettings({ age: 0 }), false],
    ['no key', defaultSettings({ has_api_key: false }), false],
    ['all set', defaultSettings(), false],
  ];
  for (const [name, config, setup] of triggers) {
    fake.set('GET /api/today', dayReply({ config }));
    await page.evaluate(() => loadDay(state.today));
    assert.equal(await hasClass(page, '#setup-screen', 'active'), setup, name);
    assert.equal(await hasClass(page, '#main-screen', 'hidden'), setup, name);
    await page.evaluate(() => showMain());
  }
  await context.close();
});

test("today is the browser's local date, and days move on the local calendar", async () => {
  const cases = [
    // zone, browser clock, today, the day before, the day before that
    ['America/Los_Angeles', '2025-01-07T05:00:00Z', '2025-01-06', '2025-01-05', '2025-01-04'],
    ['Pacific/Kiritimati', '2025-01-06T12:00:00Z', '2025-01-07', '2025-01-06', '2025-01-05'],
    ['UTC', '2025-03-01T10:00:00Z', '2025-03-01', '2025-02-28', '2025-02-27'],
    ['UTC', '2024-03-01T10:00:00Z', '2024-03-01', '2024-02-29', '2024-02-28'],
    ['Asia/Tokyo', '2024-12-31T16:00:00Z', '2025-01-01', '2024-12-31', '2024-12-30'],
    ['Europe/Berlin', '2025-03-31T10:00:00Z', '2025-03-31', '2025-03-30', '2025-03-29'],
    ['America/New_York', '2025-11-03T15:00:00Z', '2025-11-03', '2025-11-02', '2025-11-01'],
  ];
  for (const [timezoneId, now, today, before1, before2] of cases) {
    const label = `${timezoneId} at ${now}`;
    const fake = new Fake({ 'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9) }) });
    const { context, page } = await openPage(browser, fake, { now: new Date(now), timezoneId });
    assert.equal(await page.evaluate(() => state.today), today, label);
    assert.equal(await text(page, '#header-date'), await page.evaluate((d) => fmtDate(d), today), label);

    const dayLoads = () => fake.requests.filter((r) => r.path.startsWith('/api/day/') || r.path === '/api/today')
      .map((r) => r.path);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction((d) => document.getElementById('log-title').textContent === fmtDate(d), before1);
    await page.click('#nav-prev');
    await page.waitForFunction((d) => document.getElementById('log-title').textContent === fmtDate(d), before2);
    await page.click('#nav-next');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log");
    await page.keyboard.press('ArrowRight');
    await page.click('#nav-next');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(dayLoads(), ['/api/today', `/api/day/${before1}`, `/api/day/${before2}`,
      `/api/day/${before1}`, '/api/today'], label);
    await context.close();
  }
});

test('when day loads overlap, the view ends on the day asked for last', async () => {
  const held = Fake.hold();
  const fake = new Fake({ 'GET /api/day/2025-01-05': held });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('ArrowLeft');
  await until(() => fake.sent('GET /api/day/2025-01-05').length === 1, { what: 'held load' });
  await page.keyboard.press('ArrowRight');
  await until(() => fake.sent('GET /api/today').length === 2, { what: 'second load' });
  held.release(dayReply({ date: '2025-01-05', weight: 99 }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await text(page, '#log-title'), "Today's Log");
  assert.equal(await text(page, '#header-weight'), '80.0');
  assert.equal(await page.evaluate(() => state.day.date), '2025-01-06');
  await context.close();
});

test('narrow screens stack the header items; a tall overlay scrolls', async () => {
  for (const [width, stacked, fontSize, gap] of [[1280, false, '14px', '16px'], [500, true, '12px', '8px'], [400, true, '12px', '8px'], [501, false, '14px', '16px']]) {
    const { context, page } = await openPage(browser, new Fake(), { now: NOW, viewport: { width, height: 300 } });
    const tops = await page.$$eval('.stats-row > span', (s) => s.map((n) => Math.round(n.getBoundingClientRect().top)));
    assert.equal(new Set(tops).size === 3, stacked, `${width}px: ${tops}`);
    assert.equal(await page.$eval('body', (b) => getComputedStyle(b).fontSize), fontSize);
    assert.equal(await page.$eval('.shortcuts', (s) => getComputedStyle(s).columnGap), gap);
    // Nothing sticks out sideways.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `${width}px width`);

    await page.keyboard.press('s');
    const scroll = await page.$eval('#settings-overlay', (o) => ({ tall: o.scrollHeight > o.clientHeight, overflow: getComputedStyle(o).overflowY }));
    assert.deepEqual(scroll, { tall: true, overflow: 'auto' });
    await context.close();
  }
});

test('under its content policy the page runs with no violation or console error, its controls bound by the script', async () => {
  const tea = { id: 7, time: '08:00', type: 'food', description: 'Tea', kcal: 5 };
  const fake = new Fake({
    'GET /api/today': dayReply({ entries: [tea], consumed: 5 }),
    'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9) }),
    'GET /api/autocomplete': [{ name: 'Tea', brand: '', kcal_per_serving: 5, serving_size: 1, serving_unit: 'cup' }],
    'GET /api/weight-history': [{ id: 1, date: '2025-01-05', weight_kg: 80 }],
    'GET /api/history': [{ date: '2025-01-06', total_consumed: 5, total_burned: 0, target_kcal: 0, net_kcal: 5 }],
    'DELETE /api/entry/7': { status: 'deleted' },
  });
  const { context, page } = await openPage(browser, fake, { now: NOW, serveFonts: true });
  const blur = () => page.evaluate(() => document.activeElement.blur());

  await page.click('#nav-prev');
  await until(() => fake.sent('GET /api/day/2025-01-05').length === 1, { what: 'previous day' });
  await page.waitForFunction(() => document.getElementById('log-title').textContent === 'Sun, Jan 5, 2025');
  await page.click('#nav-next');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log");

  for (const [key, name] of [['h', 'history'], ['w', 'weighin'], ['s', 'settings']]) {
    await blur();
    await page.keyboard.press(key);
    await page.click(`#${name}-overlay .overlay-close`);
    assert.equal(await page.isVisible(`#${name}-overlay`), false, name + ' closed by its [x]');
  }
  await blur();
  await page.keyboard.press('w');
  await page.fill('#w-weight', '79.5');
  await page.click('#weighin-overlay .btn');
  await until(() => fake.sent('POST /api/weighin').length === 1, { what: 'weigh-in' });
  await page.waitForSelector('#weighin-overlay:not(.active)', { state: 'attached' });
  await blur();
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-age').value !== '');
  await page.click('#settings-overlay .btn');
  await until(() => fake.sent('POST /api/settings').length === 1, { what: 'settings save' });
  await page.waitForSelector('#settings-overlay:not(.active)', { state: 'attached' });

  await page.keyboard.type('te');
  await page.waitForSelector('#autocomplete.active');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'entry' });
  await page.click('.entry-delete');
  await until(() => fake.sent('DELETE /api/entry/7').length === 1, { what: 'delete' });

  fake.set('GET /api/settings', defaultSettings({ has_api_key: false }));
  await page.reload();
  await page.waitForSelector('#setup-screen.active');
  await page.fill('#setup-apikey', 'sk-ant-1');
  await page.click('#setup-screen .btn');
  await page.waitForSelector('#setup-screen:not(.active)', { state: 'attached' });
  assert.equal(fake.sent('POST /api/settings').length, 2);

  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.dialogs, []);
  assert.ok(page.fontRequests.some((url) => url.endsWith('.woff2')), 'the font file is asked for');
  await context.close();
});
