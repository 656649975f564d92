// Keyboard, the entry input and the suggestions list, with the API answered
// by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fake, dayReply, defaultSettings, focusedId, launchBrowser, openPage, text, texts, until, waitForNotice } from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');
const MARKUP = `<img src=x onerror="window.__injected=1">&amp;`;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Records, for every key-down, whether the page suppressed its default.
async function watchDefaults(page) {
  await page.evaluate(() => {
    window.addEventListener('keydown', (ev) => { window.__prevented = ev.defaultPrevented; });
  });
}
const prevented = (page) => page.evaluate(() => window.__prevented);

const state = (page) => page.evaluate(() => ({
  mode: document.getElementById('mode-label').textContent,
  placeholder: document.getElementById('main-input').placeholder,
  value: document.getElementById('main-input').value,
  focus: document.activeElement.id || document.activeElement.tagName,
  overlay: document.querySelector('.overlay.active')?.id || null,
}));

async function reset(page) {
  await page.evaluate(() => {
    document.querySelectorAll('.overlay.active').forEach((o) => closeOverlay(o.id.replace(/-overlay$/, '')));
    setMode('food');
    const input = document.getElementById('main-input');
    input.value = '';
    input.blur();
  });
}

test('shortcut keys act while the input has no focus, and swallow their letter', async () => {
  const fake = new Fake({ 'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9) }) });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await watchDefaults(page);
  const food = { mode: '[food]', placeholder: 'ate a banana and a protein shake...', value: '', overlay: null };
  const exercise = { mode: '[exercise]', placeholder: 'ran 5k in 25 minutes...', value: '', overlay: null };
  const cases = [
    // key, state afterwards, default suppressed
    ['f', { ...food, focus: 'main-input' }, true, 'e'],
    ['e', { ...exercise, focus: 'main-input' }, true],
    ['Control+e', { ...exercise, focus: 'main-input' }, true],
    ['w', { ...food, focus: 'BODY', overlay: 'weighin-overlay' }, true],
    ['h', { ...food, focus: 'BODY', overlay: 'history-overlay' }, true],
    ['s', { ...food, focus: 'BODY', overlay: 'settings-overlay' }, true],
    ['/', { ...food, focus: 'main-input' }, true],
    ['i', { ...food, focus: 'main-input' }, true],
    ['ArrowLeft', { ...food, focus: 'BODY' }, true],
    ['Shift+F', { ...food, focus: 'BODY' }, false],
    ['x', { ...food, focus: 'BODY' }, false],
    ['Enter', { ...food, focus: 'BODY' }, false],
  ];
  for (const [key, want, suppressed, startMode] of cases) {
    await reset(page);
    if (startMode === 'e') await page.evaluate(() => { setMode('exercise'); document.activeElement.blur(); });
    await page.keyboard.press(key);
    assert.deepEqual(await state(page), want, key);
    assert.equal(await prevented(page), suppressed, key + ' default');
  }
  await until(() => fake.sent('GET /api/day/2025-01-05').length === 1, { what: 'ArrowLeft load' });
  await page.waitForFunction(() => document.getElementById('log-title').textContent === 'Sun, Jan 5, 2025');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log");
  const loads = fake.requests.length;
  await page.keyboard.press('ArrowRight');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(fake.requests.length, loads, 'no day after today');
  await context.close();
});

test('in the focused input the letters type; Escape takes the focus out again', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await watchDefaults(page);
  await page.keyboard.press('i');
  await page.keyboard.type('fewhs/i');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await prevented(page), false);
  assert.deepEqual(await state(page), {
    mode: '[food]', placeholder: 'ate a banana and a protein shake...', value: 'fewhs/i',
    focus: 'main-input', overlay: null,
  });
  assert.equal(fake.requests.filter((r) => r.path.startsWith('/api/day/')).length, 0);

  await page.keyboard.press('Escape');
  assert.equal(await prevented(page), false);
  assert.equal(await focusedId(page), '');
  await page.keyboard.press('h');
  assert.equal((await state(page)).overlay, 'history-overlay');
  assert.equal(await page.inputValue('#main-input'), 'fewhs/i');

  // A click anywhere in the input box puts the focus back.
  await page.keyboard.press('Escape');
  await page.click('#mode-label');
  assert.equal(await focusedId(page), 'main-input');
  await page.evaluate(() => document.activeElement.blur());
  await page.click('.input-prompt');
  assert.equal(await focusedId(page), 'main-input');
  await context.close();
});

test('with an overlay open only Escape acts: it closes the overlay and focuses the input', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await watchDefaults(page);
  for (const [key, overlay] of [['w', 'weighin-overlay'], ['h', 'history-overlay'], ['s', 'settings-overlay']]) {
    await reset(page);
    await page.keyboard.press(key);
    for (const other of ['h', 'f', 'ArrowLeft', 'w', 's']) await page.keyboard.press(other);
    assert.deepEqual(await state(page), {
      mode: '[food]', placeholder: 'ate a banana and a protein shake...', value: '', focus: 'BODY', overlay,
    }, key);
    await page.keyboard.press('Escape');
    assert.equal(await prevented(page), false);
    assert.equal((await state(page)).overlay, null, key);
    assert.equal(await focusedId(page), 'main-input', key);
  }
  assert.equal(fake.requests.filter((r) => r.path.startsWith('/api/day/')).length, 0);

  // Keys go to the overlay's fields; Enter there saves nothing.
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.click('#s-apikey');
  await page.keyboard.type('sk-fewhs');
  await page.keyboard.press('Enter');
  await page.click('#s-weight');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#s-apikey'), 'sk-fewhs');
  assert.equal(fake.sent('POST /api/settings').length, 0);
  assert.equal((await state(page)).overlay, 'settings-overlay');
  await page.click('#settings-overlay .overlay-close');
  assert.equal((await state(page)).overlay, null);
  assert.equal(await focusedId(page), 'main-input');
  await context.close();
});

test('on the set-up screen every key types into the focused field', async () => {
  const fake = new Fake({ 'GET /api/settings': defaultSettings({ has_api_key: false }) });
  const { context, page } = await openPage(browser, fake, { now: NOW, waitFor: 'none' });
  await page.waitForSelector('#setup-screen.active');
  await page.click('#setup-apikey');
  await page.keyboard.type('fewhs/i');
  for (const key of ['ArrowLeft', 'ArrowRight', 'Escape', 'Enter']) await page.keyboard.press(key);
  assert.equal(await page.inputValue('#setup-apikey'), 'fewhs/i');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('h');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.$$eval('.overlay.active', (o) => o.length), 0);
  assert.equal(fake.requests.filter((r) => r.path !== '/api/settings').length, 0);
  assert.deepEqual(page.dialogs, []);
  await context.close();
});

test('suggestions are asked for 200 ms after typing stops, from two UTF-16 units, in food mode only', async () => {
  const fake = new Fake({ 'GET /api/autocomplete': [] });
  const { context, page } = await openPage(browser, fake, { now: NOW, clock: 'paused' });
  const asked = () => fake.sent('GET /api/autocomplete').map((r) => r.query);
  // A request that the page would have made has reached the fake by then.
  const settle = () => new Promise((r) => setTimeout(r, 50));
  await page.keyboard.press('f');

  await page.keyboard.type('o');
  await page.clock.runFor(1000);
  await settle();
  assert.deepEqual(asked(), [], 'one character asks nothing');

  await page.keyboard.type('a');
  await page.clock.runFor(199);
  await settle();
  assert.deepEqual(asked(), [], 'not before 200 ms');
  await page.clock.runFor(1);
  await until(() => asked().length === 1, { what: 'first request' });
  assert.deepEqual(asked(), ['?q=oa']);

  // Typing within the pause restarts it; the text at the end is sent.
  for (const ch of 't b&') {
    await page.keyboard.type(ch);
    await page.clock.runFor(150);
  }
  await page.clock.runFor(50);
  await until(() => asked().length === 2, { what: 'second request' });
  assert.deepEqual(asked(), ['?q=oa', '?q=oat%20b%26']);

  for (const [typed, sends] of [['\u{1F34E}', true], ['é', false], ['  ', true]]) {
    await page.fill('#main-input', '');
    await page.keyboard.type(typed);
    const before = asked().length;
    await page.clock.runFor(250);
    if (sends) await until(() => asked().length === before + 1, { what: 'request for ' + typed });
    else {
      await settle();
      assert.equal(asked().length, before, typed);
    }
  }
  assert.equal(asked().at(-2), '?q=%F0%9F%8D%8E');

  const before = asked().length;
  await page.keyboard.press('Escape');
  await page.keyboard.press('e');
  await page.keyboard.type('running');
  await page.clock.runFor(1000);
  await settle();
  assert.equal(asked().length, before, 'exercise mode asks nothing');
  await context.close();
});

const SUGGESTIONS = [
  { name: 'Oat bar', brand: 'Acme', kcal_per_serving: 1250, serving_size: 1, serving_unit: 'piece' },
  { name: 'Oat milk', brand: '', kcal_per_serving: 90, serving_size: 250, serving_unit: 'ml' },
  { name: MARKUP, brand: '<i>x</i>', kcal_per_serving: 5, serving_size: 1, serving_unit: 'g' },
];

async function suggest(page, typed = 'oa') {
  await page.fill('#main-input', '');
  await page.focus('#main-input');
  await page.keyboard.type(typed);
  await page.waitForSelector('#autocomplete.active');
}

const acView = (page) => page.evaluate(() => ({
  shown: document.getElementById('autocomplete').classList.contains('active'),
  selected: [...document.querySelectorAll('.ac-item')].findIndex((r) => r.classList.contains('selected')),
  acIndex: state.suggest.selected,
  value: document.getElementById('main-input').value,
}));

test('the suggestion list: labels, energies and the keys that move through it', async () => {
  const fake = new Fake({ 'GET /api/autocomplete': SUGGESTIONS });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await watchDefaults(page);
  await suggest(page);
  const rows = await page.$$eval('.ac-item', (r) => r.map((row) => [...row.children].map((c) => `${c.className}|${c.textContent}`)));
  assert.deepEqual(rows, [
    ['ac-name|Oat bar - Acme', 'ac-kcal|1250 kcal'],
    ['ac-name|Oat milk', 'ac-kcal|90 kcal'],
    ['ac-name|' + MARKUP + ' - <i>x</i>', 'ac-kcal|5 kcal'],
  ]);
  assert.equal(await page.$$eval('#autocomplete img, #autocomplete i', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  const moves = [
    ['ArrowDown', 0], ['ArrowDown', 1], ['ArrowDown', 2], ['ArrowDown', 2],
    ['ArrowUp', 1], ['ArrowUp', 0], ['ArrowUp', -1], ['ArrowUp', -1],
  ];
  for (const [key, index] of moves) {
    await page.keyboard.press(key);
    const view = await acView(page);
    assert.deepEqual([view.shown, view.selected, view.acIndex], [true, index, index], `${key} to ${index}`);
    assert.equal(await prevented(page), true, key);
  }

  // Typing clears the highlight. The reply to the text typed is held until
  // a suggestion has been chosen.
  const late = Fake.hold();
  fake.set('GET /api/autocomplete', late);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.type('t');
  assert.deepEqual(await acView(page), { shown: true, selected: -1, acIndex: -1, value: 'oat' });
  await until(() => fake.sent('GET /api/autocomplete').length === 2, { what: 'second request' });

  // Enter on a highlighted row fills the input and adds nothing; a reply
  // that comes after the choice does not open the list again. The next
  // Enter adds the filled text.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await acView(page), { shown: false, selected: -1, acIndex: -1, value: 'Oat bar (Acme)' });
  assert.equal(fake.sent('POST /api/entry').length, 0);
  const read = await page.repliesRead('/api/autocomplete');
  late.release(SUGGESTIONS);
  await until(async () => await page.repliesRead('/api/autocomplete') > read, { what: 'late reply read' });
  assert.equal((await acView(page)).shown, false, 'a reply after the choice stays hidden');
  fake.set('GET /api/autocomplete', SUGGESTIONS);
  await page.waitForTimeout(300);
  assert.equal(fake.sent('GET /api/autocomplete').length, 2, 'choosing asks for no suggestions');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'entry' });
  assert.deepEqual(fake.sent('POST /api/entry')[0].body, { type: 'food', description: 'Oat bar (Acme)' });
  await page.waitForFunction(() => !document.getElementById('main-input').disabled);

  // Tab with none highlighted takes the first; a row without a brand fills
  // its name alone; a press of the mouse button chooses a row.
  await suggest(page);
  await page.keyboard.press('Tab');
  assert.equal(await prevented(page), true);
  assert.deepEqual(await acView(page), { shown: false, selected: -1, acIndex: -1, value: 'Oat bar (Acme)' });
  assert.equal(await focusedId(page), 'main-input');
  await suggest(page);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Tab');
  assert.equal((await acView(page)).value, 'Oat milk');
  await suggest(page);
  await page.hover('.ac-item:nth-child(2)');
  await page.mouse.down();
  assert.equal((await acView(page)).value, 'Oat milk');
  assert.equal(await focusedId(page), 'main-input');
  await page.mouse.up();
  assert.equal(await focusedId(page), 'main-input');

  // Without suggestions the arrows and Tab keep their default actions.
  assert.equal((await acView(page)).shown, false);
  for (const key of ['ArrowUp', 'ArrowDown']) {
    await page.keyboard.press(key);
    assert.equal(await prevented(page), false, key);
  }
  await page.keyboard.press('Tab');
  assert.equal(await prevented(page), false);
  assert.notEqual(await focusedId(page), 'main-input');
  assert.equal(fake.sent('POST /api/entry').length, 1);
  await context.close();
});

test('the suggestion list hides on an empty or failed reply, and at once on Enter', async () => {
  const fake = new Fake({ 'GET /api/autocomplete': SUGGESTIONS });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  for (const [name, reply] of [['empty', []], ['error', Fake.status(500, { error: 'x' })], ['no connection', Fake.abort], ['not JSON', Fake.raw('<p>')]]) {
    await suggest(page);
    fake.set('GET /api/autocomplete', reply);
    const sent = fake.sent('GET /api/autocomplete').length;
    await page.keyboard.type('t');
    await until(() => fake.sent('GET /api/autocomplete').length === sent + 1, { what: name });
    await page.waitForSelector('#autocomplete:not(.active)', { state: 'attached' });
    assert.deepEqual(await page.evaluate(() => [state.suggest.results.length, state.suggest.selected]), [0, -1], name);
    fake.set('GET /api/autocomplete', SUGGESTIONS);
  }
  // Deleting down to one character hides the list without asking.
  await suggest(page);
  const sent = fake.sent('GET /api/autocomplete').length;
  await page.keyboard.press('Backspace');
  await page.waitForSelector('#autocomplete:not(.active)', { state: 'attached' });
  assert.equal(fake.sent('GET /api/autocomplete').length, sent);

  const held = Fake.hold();
  fake.set('POST /api/entry', held);
  await suggest(page);
  await page.keyboard.press('Enter');
  assert.equal((await acView(page)).shown, false, 'hidden before the reply');
  await page.waitForTimeout(300);
  assert.equal((await acView(page)).shown, false, 'no suggestions while estimating');
  held.release({ entries: [] });
  await page.waitForFunction(() => !document.getElementById('main-input').disabled);
  assert.deepEqual(page.dialogs, []);
  await context.close();
});

test('only the reply to the newest suggestion request is drawn, and none after an entry was sent', async () => {
  const held = {};
  const fake = new Fake({ 'GET /api/autocomplete': (req) => { held[req.query] = Fake.hold(); return held[req.query]; } });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const asked = (query) => until(() => Object.hasOwn(held, query), { what: 'request ' + query });
  const answer = async (query, reply) => {
    const read = await page.repliesRead('/api/autocomplete');
    held[query].release(reply);
    await until(async () => await page.repliesRead('/api/autocomplete') > read, { what: 'reply to ' + query });
  };
  await page.focus('#main-input');
  await page.fill('#main-input', 'oa');
  await asked('?q=oa');
  await page.fill('#main-input', 'oat');
  await asked('?q=oat');
  await answer('?q=oat', [SUGGESTIONS[0]]);
  assert.deepEqual(await texts(page, '.ac-name'), ['Oat bar - Acme']);
  await answer('?q=oa', SUGGESTIONS);
  assert.deepEqual(await texts(page, '.ac-name'), ['Oat bar - Acme'], 'the older reply, come later, is dropped');

  await page.fill('#main-input', 'oat milk');
  await asked('?q=oat%20milk');
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'entry' });
  await answer('?q=oat%20milk', SUGGESTIONS);
  assert.equal((await acView(page)).shown, false, 'no list for a text already sent');
  await context.close();
});

test('adding an entry: the loading line, the body, and the input afterwards', async () => {
  const fake = new Fake({ 'GET /api/day/*': (req) => dayReply({ date: req.path.slice(9) }) });
  const { context, page } = await openPage(browser, fake, { now: NOW });
  const busy = () => page.evaluate(() => ({
    loading: getComputedStyle(document.getElementById('loading')).display !== 'none',
    disabled: document.getElementById('main-input').disabled,
    value: document.getElementById('main-input').value,
    focus: document.activeElement.id,
  }));

  const held = Fake.hold();
  fake.set('POST /api/entry', held);
  await page.keyboard.press('e');
  await page.keyboard.type('  ran 5k in 25 minutes ');
  const loads = fake.sent('GET /api/today').length;
  await page.keyboard.press('Enter');
  await until(() => fake.sent('POST /api/entry').length === 1, { what: 'entry' });
  assert.deepEqual({ ...await busy(), focus: undefined },
    { loading: true, disabled: true, value: '  ran 5k in 25 minutes ', focus: undefined });
  assert.equal(await text(page, '#loading'), 'Estimating calories...');
  assert.equal(await page.$eval('#loading .blink', (n) => getComputedStyle(n).animationName), 'blink');
  await page.evaluate(() => addEntry('a second one'));
  assert.equal(fake.sent('POST /api/entry').length, 1, 'one entry at a time');
  assert.deepEqual(fake.sent('POST /api/entry')[0].body, { type: 'exercise', description: 'ran 5k in 25 minutes' });
  assert.equal(fake.sent('POST /api/entry')[0].contentType, 'application/json');
  held.release({ entries: [{ id: 1 }] });
  await page.waitForFunction(() => !document.getElementById('main-input').disabled);
  assert.deepEqual(await busy(), { loading: false, disabled: false, value: '', focus: 'main-input' });
  assert.equal(fake.sent('GET /api/today').length, loads + 1);
  assert.equal(await text(page, '#mode-label'), '[exercise]', 'the mode stays');

  // Blank text sends nothing.
  await page.keyboard.type('   ');
  await page.keyboard.press('Enter');
  await page.evaluate(() => addEntry('\t '));
  assert.equal(fake.sent('POST /api/entry').length, 1);

  const failures = [
    ['error reply', Fake.status(500, { error: 'failed to estimate calories: Anthropic API key not configured - go to settings to add it' }),
      'Error: failed to estimate calories: Anthropic API key not configured - go to settings to add it'],
    ['no connection', Fake.abort, 'Network error: Failed to fetch'],
    ['not JSON', Fake.raw('<html>'), /^Network error: .*JSON/],
  ];
  for (const [name, reply, alert] of failures) {
    fake.set('POST /api/entry', reply);
    page.dialogs.length = 0;
    await page.fill('#main-input', 'two eggs');
    await page.keyboard.press('Enter');
    await until(() => page.dialogs.length === 1, { what: name + ' alert' });
    if (alert instanceof RegExp) assert.match(page.dialogs[0], alert, name);
    else assert.equal(page.dialogs[0], alert, name);
    await page.waitForFunction(() => !document.getElementById('main-input').disabled);
    assert.deepEqual(await busy(), { loading: false, disabled: false, value: 'two eggs', focus: 'main-input' }, name);
  }

  // A reload that fails after a stored entry is a failed load, told in the
  // notice line.
  fake.set('POST /api/entry', { entries: [{ id: 2 }] });
  fake.set('GET /api/today', Fake.abort);
  page.dialogs.length = 0;
  await page.keyboard.press('Enter');
  await waitForNotice(page, '#notice-line', 'Network error: Failed to fetch');
  assert.deepEqual(page.dialogs, []);

  // With a past day on show, that day is the one reloaded.
  fake.set('GET /api/today', dayReply());
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('log-title').textContent === 'Sun, Jan 5, 2025');
  await page.keyboard.press('i');
  await page.keyboard.type('tea');
  const pastLoads = fake.sent('GET /api/day/2025-01-05').length;
  await page.keyboard.press('Enter');
  await until(() => fake.sent('GET /api/day/2025-01-05').length === pastLoads + 1, { what: 'past day reload' });
  assert.deepEqual(await texts(page, '#log-title'), ['Sun, Jan 5, 2025']);
  await context.close();
});

test('? opens the key help, which names every key the page answers to', async () => {
  const fake = new Fake();
  const { context, page } = await openPage(browser, fake, { now: NOW });
  await page.keyboard.press('?');
  assert.equal((await state(page)).overlay, 'help-overlay');
  assert.equal(await text(page, '#help-overlay .title'), 'Keys');
  const shown = (await texts(page, '#help-list kbd')).join(' ').split(/[\s,]+/);
  const arrows = { ArrowLeft: '\u2190', ArrowRight: '\u2192', ArrowDown: '\u2193', ArrowUp: '\u2191' };
  const keys = await page.evaluate(() => [
    ...Object.keys(SHORTCUT_KEYS), ...Object.keys(INPUT_KEYS),
    ...Object.values(OVERLAY_KEYS).flatMap((table) => Object.keys(table)), 'Shift+Enter', 'Escape',
  ]);
  for (const key of keys) assert.ok(shown.includes(arrows[key] || key), key + ' is in the help');
  await page.keyboard.press('Escape');
  assert.equal((await state(page)).overlay, null);
  assert.deepEqual(await texts(page, '.shortcut'), ['food', 'exercise', 'weigh-in', 'history', 'settings']);
  await context.close();
});
