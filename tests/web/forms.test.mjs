// The screens' forms and overlays: start-up, set-up, settings, weigh-in and
// history, with the API answered by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Fake, dayReply, defaultSettings, focusedId, launchBrowser, newContext, openPage, text, texts,
  until, waitForDayLoad, waitForNotice, ORIGIN,
} from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');
const MARKUP = `<img src=x onerror="window.__injected=1"> & <b>bold</b>`;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function shown(page, id) {
  return page.$eval('#' + id, (n) => getComputedStyle(n).display !== 'none');
}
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

  // The set-up form as it first appears: the profile of the settings reply.
  fake.set('GET /api/settings', defaultSettings({ has_api_key: false, age: 41 }));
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
    ['Age', 'setup-age', 'number', '41', null, ''],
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
  assert.deepEqual(await values(), ['', '', '', '', '', 'male', 'sedentary', '', ''], 'first option before filling');

  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-age').value === '41');
  // A reply without target_from leaves its list without a choice.
  assert.deepEqual(await values(), ['', '79.4', '70', '180', '41', 'female', 'active', '0.25', '']);
  assert.deepEqual(await texts(page, '#settings-overlay .form-label'), ['API Key', 'Current Weight (kg)',
    'Target Weight (kg)', 'Height (cm)', 'Age', 'Sex', 'Activity Level', 'Weekly Loss (kg)', 'Target from']);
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

test('settings overlay: the target\'s source is shown as stored and saved with the other settings', async () => {
  const fake = new Fake({ 'GET /api/settings': defaultSettings({ target_from: 'measured' }) });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-target-from').value === 'measured');
  assert.deepEqual(await page.$$eval('#s-target-from option', (o) => o.map((x) => `${x.value}:${x.textContent}`)),
    ['profile:profile', 'measured:measured expenditure']);
  await page.selectOption('#s-target-from', 'profile');
  await page.click('text=[ Save Settings ]');
  await until(() => fake.sent('POST /api/settings').length === 1, { what: 'save' });
  const body = fake.sent('POST /api/settings')[0].body;
  assert.equal(body.target_from, 'profile');
  assert.equal(body.activity_level, 'moderate');
  await page.waitForSelector('#settings-overlay', { state: 'hidden' });
  // An unknown stored value shows no choice and is not sent back.
  fake.set('GET /api/settings', defaultSettings({ target_from: 'other' }));
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-target-from').selectedIndex === -1);
  await page.click('text=[ Save Settings ]');
  await until(() => fake.sent('POST /api/settings').length === 2, { what: 'second save' });
  assert.equal('target_from' in fake.sent('POST /api/settings')[1].body, false);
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
    ['dim|Mon, Jan 6, 2025', 'bright|79.4 kg', 'weight-delete|x'],
    ['dim|Sun, Jan 5, 2025', 'bright|79.9 kg', 'weight-delete|x'],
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

test('a failed save says why and keeps its form open with what was typed', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const failures = [
    ['refused', Fake.status(400, { error: 'invalid API key' }), 'Error: invalid API key'],
    ['no connection', Fake.abort, 'Network error: Failed to fetch'],
  ];
  const forms = [
    // overlay key, field, value, button, request, overlay, its notice line
    ['s', '#s-apikey', 'sk-ant\u00e9', 'text=[ Save Settings ]', 'POST /api/settings', 'settings-overlay', '#settings-overlay .notice'],
    ['w', '#w-weight', '72.4', 'text=[ Log Weight ]', 'POST /api/weighin', 'weighin-overlay', '#w-notice-line'],
  ];
  for (const [key, field, value, button, request, overlay, notice] of forms) {
    for (const [name, reply, message] of failures) {
      fake.set(request, reply);
      page.dialogs.length = 0;
      await page.evaluate(() => document.activeElement.blur());
      if (!(await page.isVisible('#' + overlay))) await page.keyboard.press(key);
      await page.fill(field, value);
      const loads = fake.sent('GET /api/today').length;
      await page.click(button);
      await waitForNotice(page, notice, message);
      assert.deepEqual(page.dialogs, [], `${request} ${name}`);
      assert.equal(await shown(page, overlay), true, `${request} ${name}: still open`);
      assert.equal(await page.inputValue(field), value);
      assert.equal(fake.sent('GET /api/today').length, loads, 'no reload as if saved');
    }
    await page.keyboard.press('Escape');
  }

  // The set-up screen stays until its save is taken.
  fake.set('GET /api/settings', defaultSettings({ has_api_key: false }));
  fake.set('POST /api/settings', Fake.status(400, { error: 'invalid API key' }));
  await page.reload();
  await page.waitForSelector('#setup-screen.active');
  page.dialogs.length = 0;
  await page.fill('#setup-apikey', 'sk ant');
  await page.click('text=[ Start Tracking ]');
  await until(() => page.dialogs.length === 1, { what: 'set-up refusal' });
  assert.deepEqual(page.dialogs, ['Error: invalid API key']);
  assert.equal(await shown(page, 'setup-screen'), true);
  assert.equal(await shown(page, 'main-screen'), false);
  await context.close();
});

test('a failed load says why in the notice line of what is on show, and the view keeps what it showed', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const loads = [
    // what fails, its reply, the key that loads it, the notice line on show
    ['GET /api/history', Fake.status(500, { error: 'database is locked' }), 'h', '#history-overlay .notice', 'Error: database is locked'],
    ['GET /api/settings', Fake.abort, 's', '#settings-overlay .notice', 'Network error: Failed to fetch'],
    ['GET /api/trends', Fake.status(500, { error: 'boom' }), 't', '#trends-overlay .notice', 'Error: boom'],
    ['GET /api/weight-history', Fake.abort, 'w', '#w-notice-line', 'Network error: Failed to fetch'],
    ['GET /api/day', Fake.abort, 'ArrowLeft', '#notice-line', 'Network error: Failed to fetch'],
    ['GET /api/today', Fake.status(500, { error: 'disk I/O error' }), 'ArrowRight', '#notice-line', 'Error: disk I/O error'],
  ];
  for (const [request, reply, key, notice, message] of loads) {
    fake.set(request, reply);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(key);
    await waitForNotice(page, notice, message);
    await page.keyboard.press('Escape');
  }
  assert.equal(await text(page, '#header-date'), 'Mon, Jan 6, 2025', 'the day on show stays');
  assert.deepEqual(page.dialogs, []);
  await context.close();
});

test('weigh-in rows: a delete control on each, reachable with Tab, that reloads list and day and leaves the focus on the weight', async () => {
  const weighIns = [
    { id: 12, date: '2025-01-06', weight_kg: 19.1, created_at: '2025-01-06T06:45:12Z' },
    { id: 11, date: '2025-01-05', weight_kg: 79.9, created_at: '2025-01-05T06:45:12Z' },
    { id: 10, date: '2025-01-04', weight_kg: 80.2, created_at: '2025-01-04T06:45:12Z' },
  ];
  const fake = new Fake({
    'GET /api/weight-history': weighIns,
    'DELETE /api/weighin/12': { status: 'deleted' },
    'DELETE /api/weighin/11': Fake.status(404, { error: 'weigh-in not found' }),
  });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('w');
  await page.waitForSelector('.weight-delete');
  assert.deepEqual(await page.$$eval('.weight-delete', (b) => b.map((x) => x.getAttribute('aria-label'))), [
    'Delete the weigh-in of Mon, Jan 6, 2025', 'Delete the weigh-in of Sun, Jan 5, 2025',
    'Delete the weigh-in of Sat, Jan 4, 2025']);

  await page.click('#weighin-overlay .btn');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
    'Delete the weigh-in of Mon, Jan 6, 2025');
  fake.set('GET /api/weight-history', weighIns.slice(1));
  const loads = fake.sent('GET /api/today').length;
  await page.keyboard.press('Enter');
  await until(() => fake.sent('GET /api/today').length === loads + 1, { what: 'day reload' });
  await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 2);
  assert.equal(fake.sent('DELETE /api/weighin/12').length, 1);
  assert.equal(fake.sent('DELETE /api/weighin/12')[0].body, undefined);
  assert.equal(await shown(page, 'weighin-overlay'), true);
  // The focus goes to the weight field, so that a second Enter deletes
  // nothing more; the notice says how to take the delete back.
  assert.equal(await focusedId(page), 'w-weight');
  assert.equal(await text(page, '#w-notice-line'), 'Deleted weigh-in 19.1 kg of Mon, Jan 6, 2025 \u00b7 u to undo');
  await page.keyboard.press('Enter');
  assert.equal(fake.sent('DELETE /api/weighin/11').length, 0);
  await page.focus('#weighin-overlay .btn');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await waitForNotice(page, '#w-notice-line', 'Error: weigh-in not found');
  assert.deepEqual(page.dialogs, []);
  await context.close();
});

test('settings overlay: export and backup are plain download links, next after the save button with Tab', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('s');
  const links = await page.$$eval('#settings-overlay a', (a) => a.map((x) => [x.textContent, x.getAttribute('href'), x.hasAttribute('download')]));
  assert.deepEqual(links, [['Export CSV', '/api/export?format=csv', true], ['Download backup', '/api/backup', true]]);
  await page.focus('#settings-overlay .btn');
  const reached = [];
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.textContent));
  }
  assert.deepEqual(reached, ['Export CSV', 'Download backup']);
  await context.close();
});
