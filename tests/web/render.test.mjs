// How the page draws the server's replies and what it sends back, with the
// API answered by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Fake, RGB, colour, dayReply, defaultSettings, focusedId, hasClass, launchBrowser, newContext,
  openPage, text, texts, until, waitForDayLoad, ORIGIN,
} from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');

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
    palette: ['bg', 'bg2', 'border', 'green', 'amber', 'red', 'dim', 'text', 'bright']
      .map((v) => getComputedStyle(document.documentElement).getPropertyValue('--' + v).trim()),
  }));
  assert.deepEqual(head, {
    title: 'Tallowen', lang: 'en', charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    firstRule: '@import url("https://fonts.bunny.net/css?family=jetbrains-mono:400,700&display=swap");',
    font: '"JetBrains Mono", "Courier New", monospace',
    palette: ['#0d1117', '#161b22', '#30363d', '#3fb950', '#d29922', '#f85149', '#484f58', '#c9d1d9', '#f0f6fc'],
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
    await page.evaluate(() => loadDay(todayStr));
    assert.deepEqual(
      [await text(page, '#header-weight'), await text(page, '#header-deficit'), await text(page, '#header-target')],
      [w, d, t], `weight ${weight}, deficit ${deficit}`);
  }

  fake.set('GET /api/today', dayReply({ consumed: 1850, burned: 300, net: 1550 }));
  await page.evaluate(() => loadDay(todayStr));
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
    await page.evaluate(() => loadDay(todayStr));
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
  const { context, page } = await openPage(browser, new Fake(), { now: NOW });
  assert.equal(await page.evaluate(() => escHtml(`<b class="x">Tom & 'Jerry'</b>`)),
    '&lt;b class=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;');
  await context.close();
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
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const rows = await page.$$eval('#entries-list .entry', (list) => list.map((row) => [...row.children].map(
    (c) => `${c.className}|${c.textContent}${c.title ? '|' + c.title : ''}`)));
  assert.deepEqual(rows, [
    ['entry-time|08:05', 'entry-type food|[F]', 'entry-desc|Oat bar (Acme)', 'entry-kcal positive|+1,250 kcal', 'entry-delete|x|Delete'],
    ['entry-time|12:30', 'entry-type exercise|[E]', 'entry-desc|Running', 'entry-kcal negative|-300 kcal', 'entry-delete|x|Delete'],
    ['entry-time|13:00', 'entry-type food|[F]', 'entry-desc|' + MARKUP, 'entry-kcal positive|+5 kcal', 'entry-delete|x|Delete'],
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

test('a failed day load leaves the view; a reply without height and age shows the set-up', async () => {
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
    await page.evaluate(() => loadDay(todayStr).catch(() => 'failed'));
    assert.deepEqual(await view(), before, name);
    assert.equal(await hasClass(page, '#setup-screen', 'active'), false, name);
  }
  assert.deepEqual(page.dialogs, []);

  const triggers = [
    ['no config', null, true],
    ['height and age zero', defaultSettings({ height_cm: 0, age: 0 }), true],
    ['height and age absent', { has_api_key: true }, true],
    ['only height zero', defaultSettings({ height_cm: 0 }), false],
    ['only age zero', defaultSettings({ age: 0 }), false],
    ['no key', defaultSettings({ has_api_key: false }), false],
  ];
  for (const [name, config, setup] of triggers) {
    fake.set('GET /api/today', dayReply({ config }));
    await page.evaluate(() => loadDay(todayStr));
    assert.equal(await hasClass(page, '#setup-screen', 'active'), setup, name);
    assert.equal(await hasClass(page, '#main-screen', 'hidden'), setup, name);
    await page.evaluate(() => showMain());
  }
  await context.close();
});

test('start-up chooses the set-up screen from the settings reply', async () => {
  const cases = [
    ['no key', defaultSettings({ has_api_key: false }), true],
    ['height zero', defaultSettings({ height_cm: 0 }), true],
    ['age zero', defaultSettings({ age: 0 }), true],
    ['all set', defaultSettings(), false],
    ['settings unreachable', Fake.abort, false],
    ['settings not JSON', Fake.raw(''), false],
  ];
  const fake = new Fake();
  const context = await newContext(browser, { allowedOrigin: ORIGIN });
  await fake.attach(context);
  const page = await context.newPage();
  await page.clock.setFixedTime(NOW);
  for (const [name, settings, setup] of cases) {
    fake.set('GET /api/settings', settings);
    fake.requests = [];
    await page.goto(ORIGIN + '/');
    await until(() => fake.sent('GET /api/settings').length === 1, { what: 'settings request' });
    if (setup) {
      await page.waitForSelector('#setup-screen.active');
    } else {
      await waitForDayLoad(page);
    }
    assert.equal(await shown(page, 'setup-screen'), setup, name);
    assert.equal(await shown(page, 'main-screen'), !setup, name);
    assert.equal(fake.sent('GET /api/today').length, setup ? 0 : 1, name);
  }

  // The set-up form as it first appears.
  fake.set('GET /api/settings', defaultSettings({ has_api_key: false }));
  await page.goto(ORIGIN + '/');
  await page.waitForSelector('#setup-screen.active');
  const form = await page.$$eval('#setup-screen .form-row', (rows) => rows.map((row) => {
    const field = row.querySelector('.form-input');
    return [row.querySelector('.form-label').textContent, field.id, field.type, field.value,
      field.getAttribute('step'), field.placeholder || ''];
  }));
  assert.deepEqual(form, [
    ['Anthropic API Key', 'setup-apikey', 'password', '', null, 'sk-ant-...'],
    ['Current Weight (kg)', 'setup-weight', 'number', '80', '0.1', ''],
    ['Target Weight (kg)', 'setup-target', 'number', '70', '0.1', ''],
    ['Height (cm)', 'setup-height', 'number', '175', null, ''],
    ['Age', 'setup-age', 'number', '30', null, ''],
    ['Sex', 'setup-sex', 'select-one', 'male', null, ''],
    ['Activity Level', 'setup-activity', 'select-one', 'moderate', null, ''],
    ['Weekly Loss Target (kg)', 'setup-loss', 'number', '0.5', '0.1', ''],
  ]);
  assert.deepEqual(await page.$$eval('#setup-activity option', (o) => o.map((x) => `${x.value}:${x.textContent}`)),
    ['sedentary:Sedentary', 'light:Light', 'moderate:Moderate', 'active:Active']);
  assert.deepEqual(await page.$$eval('#setup-sex option', (o) => o.map((x) => `${x.value}:${x.textContent}`)),
    ['male:Male', 'female:Female']);
  assert.equal(await text(page, '#setup-screen .title'), 'Tallowen - First Run Setup');
  assert.equal(await text(page, '#setup-screen .dim'), 'Configure your profile to get started.');
  await context.close();
});

test('set-up save: the key is required and always sent, number fields are parsed', async () => {
  const fake = new Fake({ 'GET /api/settings': defaultSettings({ has_api_key: false }) });
  const { context, page } = await openPage(browser, fake, { now: NOW, waitFor: 'none' });
  await page.waitForSelector('#setup-screen.active');

  await page.click('text=[ Start Tracking ]');
  await until(() => page.dialogs.length === 1, { what: 'alert' });
  assert.deepEqual(page.dialogs, ['API key is required']);
  assert.equal(fake.sent('POST /api/settings').length, 0);
  assert.equal(await shown(page, 'setup-screen'), true);

  await page.fill('#setup-apikey', ' sk-ant-test ');
  await page.fill('#setup-height', '180.9');
  await page.fill('#setup-age', '');
  await page.fill('#setup-weight', '81.25');
  await page.selectOption('#setup-sex', 'female');
  await page.selectOption('#setup-activity', 'light');
  await page.click('text=[ Start Tracking ]');
  await waitForDayLoad(page);
  assert.deepEqual(fake.sent('POST /api/settings').map((r) => r.body), [{
    current_weight_kg: 81.25, target_weight_kg: 70, height_cm: 180, age: null, sex: 'female',
    activity_level: 'light', weekly_loss_kg: 0.5, anthropic_api_key: ' sk-ant-test ',
  }]);
  assert.equal(await shown(page, 'setup-screen'), false);
  assert.equal(await shown(page, 'main-screen'), true);
  assert.equal(fake.sent('GET /api/today').length, 1);
  await context.close();
});

test('settings overlay: filled from the reply, sends null for emptied numbers and the key only when typed', async () => {
  const fake = new Fake({
    'GET /api/settings': defaultSettings({
      current_weight_kg: 79.4, target_weight_kg: 70, height_cm: 180, age: 41, sex: 'female',
      activity_level: 'active', weekly_loss_kg: 0.25,
    }),
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const values = () => page.$$eval('#settings-overlay .form-input', (f) => f.map((x) => x.value));
  assert.deepEqual(await values(), ['', '', '', '', '', 'male', 'sedentary', ''], 'first option before filling');

  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-age').value === '41');
  assert.deepEqual(await values(), ['', '79.4', '70', '180', '41', 'female', 'active', '0.25']);
  assert.deepEqual(await texts(page, '#settings-overlay .form-label'), ['API Key', 'Current Weight (kg)',
    'Target Weight (kg)', 'Height (cm)', 'Age', 'Sex', 'Activity Level', 'Weekly Loss (kg)']);
  assert.equal(await page.getAttribute('#s-apikey', 'placeholder'), null);
  assert.notEqual(await focusedId(page), 'main-input', 'opening moves no focus');

  await page.fill('#s-target', '');
  await page.fill('#s-loss', '');
  await page.type('#s-loss', 'abc'); // a number field takes no letters: left empty
  await page.fill('#s-age', '41.9');
  const loads = fake.sent('GET /api/today').length;
  await page.click('text=[ Save Settings ]');
  await until(() => fake.sent('GET /api/today').length === loads + 1, { what: 'reload' });
  assert.deepEqual(fake.sent('POST /api/settings').pop().body, {
    current_weight_kg: 79.4, target_weight_kg: null, height_cm: 180, age: 41, sex: 'female',
    activity_level: 'active', weekly_loss_kg: null,
  });
  assert.equal(await shown(page, 'settings-overlay'), false);
  assert.equal(await focusedId(page), 'main-input');

  // A typed key goes along and stays in the field; an unknown stored sex
  // leaves the list without a choice, sent as an empty text.
  fake.set('GET /api/settings', defaultSettings({ sex: 'other' }));
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-sex').selectedIndex === -1);
  await page.fill('#s-apikey', 'sk-ant-new');
  await page.click('text=[ Save Settings ]');
  await until(() => fake.sent('POST /api/settings').length === 2, { what: 'second save' });
  const second = fake.sent('POST /api/settings')[1].body;
  assert.equal(second.anthropic_api_key, 'sk-ant-new');
  assert.equal(second.sex, '');
  assert.equal(await page.inputValue('#s-apikey'), 'sk-ant-new');
  await context.close();
});

test('weigh-in overlay: ten recent rows, positive weights only, field kept', async () => {
  const weighIns = Array.from({ length: 90 }, (_, i) => ({
    id: 90 - i,
    date: new Date(Date.UTC(2025, 0, 6) - i * 86400000).toISOString().slice(0, 10),
    weight_kg: i === 0 ? 79.44 : 80 - i / 10,
    created_at: '2025-01-06T06:45:12Z',
  }));
  const fake = new Fake({ 'GET /api/weight-history': [] });
  const { context, page } = await openPage(browser, fake, { now: NOW });

  await page.keyboard.press('w');
  await page.waitForSelector('#weight-history-list .dim');
  assert.equal(await text(page, '#weight-history-list'), 'No weigh-ins yet.');
  assert.equal(await text(page, '#weighin-overlay .title'), 'Log Weigh-In');
  await page.click('#weighin-overlay .overlay-close');

  fake.set('GET /api/weight-history', weighIns);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('w');
  await page.waitForSelector('#weight-history-list .weight-item');
  const rows = await page.$$eval('.weight-item', (r) => r.map((row) => [...row.children].map((c) => `${c.className}|${c.textContent}`)));
  assert.equal(rows.length, 10);
  assert.deepEqual(rows.slice(0, 2), [
    ['dim|Mon, Jan 6, 2025', 'bright|79.4 kg'],
    ['dim|Sun, Jan 5, 2025', 'bright|79.9 kg'],
  ]);

  // An error reply keeps the list as it was.
  fake.set('GET /api/weight-history', Fake.status(500, { error: 'disk I/O error' }));
  await page.evaluate(() => loadWeightHistory());
  assert.equal((await texts(page, '.weight-item')).length, 10);

  for (const value of ['', '0', '-3', '0.0']) {
    await page.fill('#w-weight', value);
    await page.click('text=[ Log Weight ]');
  }
  assert.equal(fake.sent('POST /api/weighin').length, 0);
  assert.equal(await shown(page, 'weighin-overlay'), true);
  assert.deepEqual(page.dialogs, []);

  const loads = fake.sent('GET /api/today').length;
  await page.fill('#w-weight', '72.4');
  await page.click('text=[ Log Weight ]');
  await until(() => fake.sent('GET /api/today').length === loads + 1, { what: 'reload' });
  assert.deepEqual(fake.sent('POST /api/weighin').map((r) => r.body), [{ weight_kg: 72.4 }]);
  assert.equal(await shown(page, 'weighin-overlay'), false);
  assert.equal(await focusedId(page), 'main-input');
  assert.equal(await page.inputValue('#w-weight'), '72.4');
  await context.close();
});

test('history overlay: rows of totals, and a click loads that day', async () => {
  const fake = new Fake({
    'GET /api/history': [
      { date: '2025-01-06', total_consumed: 1850, total_burned: 300, target_kcal: 0, net_kcal: 1550 },
      { date: '2025-01-04', total_consumed: 900, total_burned: 1200, target_kcal: 0, net_kcal: -300 },
      { date: MARKUP, total_consumed: 0, total_burned: 0, target_kcal: 0, net_kcal: 0 },
    ],
    'GET /api/day/*': (req) => dayReply({ date: req.path.slice('/api/day/'.length) }),
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('h');
  await page.waitForSelector('.history-item');
  const rows = await page.$$eval('.history-item', (r) => r.map((row) => [...row.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [
    ['Mon, Jan 6, 2025', 'In: 1,850 | Out: 300 | Net: 1,550'],
    ['Sat, Jan 4, 2025', 'In: 900 | Out: 1,200 | Net: -300'],
    ['Invalid Date', 'In: 0 | Out: 0 | Net: 0'],
  ]);
  assert.equal(await text(page, '#history-overlay .title'), 'History (Last 30 Days)');

  await page.click('.history-item:nth-child(2)');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === 'Sat, Jan 4, 2025');
  assert.equal(fake.sent('GET /api/day/2025-01-04').length, 1);
  assert.equal(await text(page, '#header-date'), 'Sat, Jan 4, 2025');
  assert.equal(await shown(page, 'history-overlay'), false);
  assert.equal(await focusedId(page), 'main-input');

  const todayLoads = fake.sent('GET /api/today').length;
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('h');
  await page.click('.history-item:nth-child(1)');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log");
  assert.equal(fake.sent('GET /api/today').length, todayLoads + 1);

  // An empty list says so; an error reply leaves the list as it was.
  fake.set('GET /api/history', []);
  await page.evaluate(() => loadHistory());
  assert.equal(await text(page, '#history-list'), 'No history yet.');
  fake.set('GET /api/history', Fake.status(500, { error: 'boom' }));
  await page.evaluate(() => loadHistory());
  assert.equal(await text(page, '#history-list'), 'No history yet.');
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
    assert.equal(await page.evaluate(() => todayStr), today, label);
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
  assert.equal(await page.evaluate(() => currentDate), '2025-01-06');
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
