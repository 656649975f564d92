// A day's work with taps only at 400 px, and the pairing part of the
// settings, against the real program listening on every interface (so that
// it has pairing links) and reached from this computer. The tests run in
// order and share one diary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, newContext, serveFontService, text, texts, watchPage } from './helpers.mjs';
import { startFakeMessages } from './fake_messages.mjs';
import { binaryMissing, makeDataDir, prepareDataDir, removeDataDir, startServer } from './server.mjs';

const rules = [
  {
    match: 'oat bar and a banana',
    items: [
      { name: 'Oat bar', brand: 'Acme', kcal: 250, serving_size: 1, serving_unit: 'piece' },
      { name: 'Banana', brand: '', kcal: 105, serving_size: 1, serving_unit: 'piece' },
    ],
  },
  { match: 'ran 5k', items: [{ name: 'Running', brand: '', kcal: 300, serving_size: 25, serving_unit: 'min' }] },
];

// The smallest box a finger is sure to hit, in CSS pixels.
const FINGER = 44;

describe('taps at 400 px over the real program', { skip: binaryMissing() || false }, () => {
  let browser;
  let fake;
  let dataDir;
  let server;
  let context;
  let page;

  const get = async (p) => (await fetch(server.origin + p)).json();
  const stored = async () => ((await get('/api/today')).entries || []).map((e) => [e.type, e.description, e.kcal]);
  const rowCount = (n) => page.waitForFunction((count) => document.querySelectorAll('#entries-list .entry').length === count,
    n, { polling: 20 });
  const tapRow = (selector, description) => page.tap(`#entries-list .entry:has(.entry-desc:text-is("${description}")) ${selector}`);
  // Every visible element of `selector` is at least a finger's size.
  const assertFingerSized = async (selector) => {
    const boxes = await page.$$eval(selector, (nodes) => nodes.filter((n) => n.getClientRects().length > 0)
      .map((n) => { const r = n.getBoundingClientRect(); return [n.textContent, r.width, r.height]; }));
    assert.ok(boxes.length > 0, selector + ' is shown');
    for (const [label, width, height] of boxes) {
      assert.ok(width >= FINGER && height >= FINGER, `${selector} "${label}": ${width} x ${height}`);
    }
  };

  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeMessages(rules);
    dataDir = makeDataDir();
    const port = await prepareDataDir(dataDir);
    writeFileSync(path.join(dataDir, 'config.toml'), `listen_addr = ":${port}"\n`);
    server = await startServer({ dataDir, port, messagesUrl: fake.url });
    const saved = await fetch(server.origin + '/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ anthropic_api_key: 'sk-ant-e2e' }),
    });
    assert.equal(saved.status, 200);
    context = await newContext(browser, { viewport: { width: 400, height: 860 }, hasTouch: true, allowedOrigin: server.origin });
    page = await context.newPage();
    await watchPage(page);
    await serveFontService(page);
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => document.getElementById('header-date').textContent !== '', null, { polling: 20 });
  });

  after(async () => {
    await context?.close();
    await server?.stop();
    await fake?.close();
    await browser?.close();
    if (dataDir) removeDataDir(dataDir);
  });

  test('add, edit, delete, undo, days, weigh-in, trends and help, each by a tap on a control of a finger\'s size', async () => {
    await assertFingerSized('#nav-prev, #nav-next');
    await assertFingerSized('.shortcut, .touch-key');
    assert.deepEqual(await texts(page, '.touch-key'), ['trends', '? keys']);

    // Add: the text typed on the phone's keyboard and sent with its Enter.
    await page.tap('#main-input');
    await page.keyboard.type('oat bar and a banana');
    await page.keyboard.press('Enter');
    await rowCount(2);
    await page.tap('.shortcut:has-text("exercise")');
    assert.equal(await text(page, '#mode-label'), '[exercise]');
    await page.keyboard.type('ran 5k');
    await page.keyboard.press('Enter');
    await rowCount(3);
    await assertFingerSized('.entry-edit, .entry-delete');

    // Edit.
    await tapRow('.entry-edit', 'Banana');
    await page.waitForSelector('#edit-overlay.active');
    await page.fill('#e-kcal', '120');
    await page.tap('#edit-overlay .btn');
    await page.waitForSelector('#edit-overlay:not(.active)', { state: 'attached' });
    await page.waitForFunction(() => document.getElementById('sum-consumed').textContent === '370', null, { polling: 20 });

    // Delete, and undo while the notice shows.
    await tapRow('.entry-delete', 'Oat bar (Acme)');
    await rowCount(2);
    await page.waitForSelector('#input-box .notice-undo', { state: 'visible' });
    await assertFingerSized('#input-box .notice-undo');
    await page.tap('#input-box .notice-undo');
    await rowCount(3);
    assert.equal(await page.isVisible('#input-box .notice-undo'), false, 'gone with the notice');
    assert.deepEqual((await stored()).sort(), [['exercise', 'Running', 300], ['food', 'Banana', 120], ['food', 'Oat bar (Acme)', 250]]);

    // The day arrows.
    await page.tap('#nav-prev');
    await page.waitForFunction(() => document.getElementById('log-title').textContent !== "Today's Log", null, { polling: 20 });
    await page.tap('#nav-next');
    await page.waitForFunction(() => document.getElementById('log-title').textContent === "Today's Log", null, { polling: 20 });
    await rowCount(3);

    // A weigh-in, its delete and its undo inside the overlay.
    await page.tap('.shortcut:has-text("weigh-in")');
    await page.waitForSelector('#weighin-overlay.active');
    await page.fill('#w-weight', '79.4');
    await page.tap('#weighin-overlay .btn');
    await page.waitForFunction(() => document.getElementById('header-weight').textContent === '79.4', null, { polling: 20 });
    await page.tap('.shortcut:has-text("weigh-in")');
    await page.waitForSelector('.weight-item');
    await assertFingerSized('#weighin-overlay .overlay-close, .weight-delete');
    await page.tap('.weight-delete');
    await page.waitForSelector('#weighin-overlay .notice-undo', { state: 'visible' });
    await page.tap('#weighin-overlay .notice-undo');
    await page.waitForFunction(() => document.querySelectorAll('.weight-item').length === 1, null, { polling: 20 });
    assert.equal((await get('/api/weight-history')).length, 1, 'the weigh-in is back');
    await page.tap('#weighin-overlay .overlay-close');
    await page.waitForSelector('#weighin-overlay:not(.active)', { state: 'attached' });

    // Trends with a range chosen by a tap, then closed.
    await page.tap('.touch-key:has-text("trends")');
    await page.waitForSelector('#trends-overlay.active #kcal-chart svg');
    await assertFingerSized('.trends-range, #trends-overlay .overlay-close');
    await page.tap('.trends-range:has-text("30 days")');
    await page.waitForFunction(() => document.querySelector('.trends-range.selected').textContent === '1 30 days', null, { polling: 20 });
    await page.tap('#trends-overlay .overlay-close');
    await page.waitForSelector('#trends-overlay:not(.active)', { state: 'attached' });

    // The key help lists the taps first.
    await page.tap('.touch-key:has-text("keys")');
    await page.waitForSelector('#help-overlay.active');
    assert.equal(await page.$eval('#help-list > :first-child', (n) => n.textContent), 'Taps');
    const taps = await page.$$eval('#help-list .help-item.touch-help kbd', (n) => n.map((k) => k.textContent));
    for (const control of ['< / >', 'edit', 'x', '[ undo ]', 'trends', 'keys', '[photo]', '[x]']) assert.ok(taps.includes(control), control);
    await assertFingerSized('#help-overlay .overlay-close');
    await assertFingerSized('#photo-button');
    await page.tap('#help-overlay .overlay-close');
    await page.waitForSelector('#help-overlay:not(.active)', { state: 'attached' });

    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'nothing sticks out sideways');
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
  });

  test('the settings show the pairing link with its QR code; Forget paired devices shows the new one', async (t) => {
    const { links } = await get('/api/pairing');
    if (links.length === 0) {
      t.skip('this machine has no IPv4 address besides loopback');
      return;
    }
    const shown = async () => page.$$eval('#pairing .pairing-link', (items) => items.map((item) => [
      item.querySelector('.pairing-url').textContent, item.querySelector('svg path').getAttribute('d')]));
    const expected = (list) => list.map((l) => [l.url, /\sd="([^"]+)"/.exec(l.qr_svg)[1]]);

    await page.tap('.shortcut:has-text("settings")');
    await page.waitForSelector('#pairing .pairing-link svg');
    assert.deepEqual(await shown(), expected(links));
    assert.equal(await page.$eval('#pairing svg', (svg) => svg.getBoundingClientRect().width >= 120), true, 'large enough to scan');
    await assertFingerSized('#pairing-reset, #settings-overlay .overlay-close');

    await page.tap('#pairing-reset');
    await page.waitForFunction((old) => document.querySelector('#pairing .pairing-url')?.textContent !== old,
      links[0].url, { polling: 20 });
    const renewed = (await get('/api/pairing')).links;
    assert.notEqual(renewed[0].url, links[0].url);
    assert.deepEqual(await shown(), expected(renewed));
    assert.equal(await text(page, '#pairing .form-hint'), 'Paired devices forgotten: pair again with the new link.');
    await page.tap('#settings-overlay .overlay-close');
    await page.waitForSelector('#settings-overlay:not(.active)', { state: 'attached' });
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
  });
});
