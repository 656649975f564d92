// The touch controls of narrow screens and the pairing part of the
// settings, with the API answered by canned JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fake, dayReply, launchBrowser, openPage, pageHtml, text } from './helpers.mjs';

const NOW = new Date('2025-01-06T10:00:00Z');
const ENTRIES = [
  { id: 1, date: '2025-01-06', time: '07:45', type: 'food', description: 'Oat bar (Acme)', kcal: 250 },
  { id: 2, date: '2025-01-06', time: '18:10', type: 'exercise', description: 'Running', kcal: 300 },
];
// What the page adds for fingers only.
const TOUCH_ONLY = '.entry-edit, .notice-undo, .touch-key, .touch-help';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The page without its rules for narrow screens: the block of the
// `max-width: 600px` query cut out with its braces.
function withoutNarrowRules(html) {
  const start = html.indexOf('@media (max-width: 600px) {');
  assert.ok(start > 0, 'the page has rules for narrow screens');
  let depth = 0;
  for (let i = html.indexOf('{', start); i < html.length; i++) {
    if (html[i] === '{') depth++;
    else if (html[i] === '}' && --depth === 0) return html.slice(0, start) + html.slice(i + 1);
  }
  throw new Error('unbalanced braces');
}

// The box of every element but the touch-only ones in the day view (a
// notice on show), the key help and the settings, by the element's place in
// the document; `bare` takes the touch-only elements out of the page first,
// as a page without them would be.
async function layoutAt1280(html, bare) {
  const fake = new Fake({ 'GET /api/today': dayReply({ entries: ENTRIES, consumed: 250, burned: 300 }), 'DELETE /api/entry/2': { status: 'deleted' } });
  fake.html = html;
  const { context, page } = await openPage(browser, fake, { now: NOW, serveFonts: true });
  await page.click('#entries-list .entry:nth-child(2) .entry-delete');
  await page.waitForSelector('#notice-line.active');
  const displays = await page.$$eval(TOUCH_ONLY, (nodes) => nodes.map((n) => getComputedStyle(n).display));
  if (bare) await page.evaluate((sel) => { for (const n of document.querySelectorAll(sel)) n.remove(); }, TOUCH_ONLY);
  const boxes = async (root) => page.$$eval(root + ' *', (nodes, sel) => nodes.filter((n) => !n.closest(sel)).map((n) => {
    const r = n.getBoundingClientRect();
    return [n.tagName, n.id, n.className.baseVal ?? n.className, r.x, r.y, r.width, r.height].join(' ');
  }), TOUCH_ONLY);
  const layout = { main: await boxes('#main-screen') };
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('?');
  layout.help = await boxes('#help-overlay');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.waitForFunction(() => document.getElementById('s-age').value !== '');
  layout.settings = await boxes('#settings-overlay');
  assert.deepEqual(page.problems, []);
  await context.close();
  return { displays, layout };
}

test('at 1280 px the touch controls are not shown and nothing else moves for them', async () => {
  const now = await layoutAt1280(pageHtml, false);
  assert.ok(now.displays.length >= 4 && now.displays.every((d) => d === 'none'), now.displays.join());
  const without = await layoutAt1280(withoutNarrowRules(pageHtml), true);
  for (const part of ['main', 'help', 'settings']) {
    assert.ok(now.layout[part].length > 10, part);
    assert.deepEqual(now.layout[part], without.layout[part], part);
  }
});

// A QR code's text as the server draws it, with parts that must never reach
// the page: a script, handlers, a style, a foreign element and path data
// that is not path data.
const HOSTILE_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" onload="window.__injected=1">' +
  '<script>window.__injected=2</script><rect width="29" height="29" fill="#fff" style="fill:red" onclick="x()"/>' +
  '<path fill="#000" d="M4 4h7v1h-7z"/><path d="url(javascript:x)"/><foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.__injected=3"/></foreignObject></svg>';

test('the settings draw only the shapes of the QR code, show nothing when refused, and Forget renews the link', async () => {
  const url = 'http://192.0.2.7:8080/pair?code=' + 'a'.repeat(64);
  const fake = new Fake({
    'GET /api/pairing': { links: [{ url, qr_svg: HOSTILE_SVG }, { url: url.replace('7', '8'), qr_svg: '<b>not svg</b>' }] },
    'POST /api/pairing/reset': { status: 'reset' },
  });
  const { context, page } = await openPage(browser, fake, { now: NOW, viewport: { width: 400, height: 860 }, serveFonts: true });
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('s');
  await page.waitForSelector('#pairing .pairing-link svg');
  const drawn = await page.$$eval('#pairing .pairing-link', (items) => items.map((item) => [
    item.querySelector('.pairing-url').textContent,
    [...item.querySelectorAll('svg, svg *')].map((n) => n.tagName + [...n.attributes].map((a) => ` ${a.name}=${a.value}`).join('')),
  ]));
  assert.deepEqual(drawn, [
    [url, [
      'svg class=pairing-qr viewBox=0 0 29 29 width=116 height=116 shape-rendering=crispEdges role=img aria-label=QR code of the pairing link',
      'rect width=29 height=29 fill=#fff',
      'path d=M4 4h7v1h-7z fill=#000',
    ]],
    [url.replace('7', '8'), []],
  ]);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(page.problems, []);

  fake.set('GET /api/pairing', { links: [{ url: url.replace('a', 'b'), qr_svg: HOSTILE_SVG }] });
  await page.click('#pairing-reset');
  await page.waitForSelector('#pairing .form-hint');
  assert.equal(fake.sent('POST /api/pairing/reset').length, 1);
  assert.equal(await text(page, '#pairing .pairing-url'), url.replace('a', 'b'));
  await page.keyboard.press('Escape');

  // Refused, as on a paired phone, or nothing to pair: no part and no alert.
  for (const reply of [Fake.status(403, { error: 'pairing is managed on the computer that runs Tallowen' }), { links: [] }]) {
    fake.set('GET /api/pairing', reply);
    await page.evaluate(() => document.activeElement.blur());
    const read = await page.repliesRead('/api/pairing');
    await page.keyboard.press('s');
    await page.waitForFunction((n) => window.__repliesRead['/api/pairing'] > n, read, { polling: 20 });
    assert.equal(await page.$eval('#pairing', (n) => n.childElementCount + getComputedStyle(n).display), '0none');
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(page.dialogs, []);
  await context.close();
});
