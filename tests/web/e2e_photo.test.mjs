// A meal from a photo against the real program and a fake Messages API:
// the photo pasted, drawn upright and scaled, looked over, corrected and
// stored; a text sent to the same review; a failure shown in the overlay.
// The tests run in order and share one diary.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { text } from './helpers.mjs';
import { binaryMissing, openDiary } from './server.mjs';

const rice = (g) => ({ name: 'Rice', brand: '', kcal: Math.round(1.3 * g), serving_size: g, serving_unit: 'g', protein_g: 0.027 * g, carbs_g: 0.28 * g, fat_g: 0.003 * g });
const chicken = { name: 'Chicken breast', brand: '', kcal: 248, serving_size: 150, serving_unit: 'g', protein_g: 46, carbs_g: 0, fat_g: 5.4 };
const rules = [
  { match: 'the rice was about 300 g', items: [rice(300), chicken] },
  { match: 'my lunch', items: [rice(200), chicken] },
  { match: 'two eggs', items: [{ name: 'Eggs', brand: '', kcal: 156, serving_size: 2, serving_unit: 'piece', protein_g: 12.6, carbs_g: 1.1, fat_g: 10.6 }] },
  { match: 'broken', status: 500, error: { type: 'error', error: { type: 'api_error', message: 'Internal server error' } } },
];

// The width and height in a JPEG's frame header, and whether it holds an
// Exif segment.
function jpegFacts(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'a JPEG');
  let exif = false;
  for (let at = 2; at + 4 < bytes.length;) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker === 0xffe1 && bytes.subarray(at + 4, at + 8).toString('latin1') === 'Exif') exif = true;
    if (marker >= 0xffc0 && marker <= 0xffc3) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7), exif };
    }
    at += 2 + length;
  }
  throw new Error('no frame header');
}

describe('a meal from a photo over the real program', { skip: binaryMissing() || false }, () => {
  let diary;
  let fake;
  let server;
  let page;

  before(async () => {
    diary = await openDiary(rules);
    ({ fake, server, page } = diary);
  });

  after(async () => { await diary?.close(); });

  const rowCount = (n) => page.waitForFunction((count) => document.querySelectorAll('#review-rows .review-row').length === count
    && !document.getElementById('review-loading').classList.contains('active'), n, { polling: 20 });
  const field = (row, name) => page.locator('#review-rows .review-row').nth(row).locator('.review-' + name);
  const stored = async () => {
    const day = await (await fetch(server.origin + '/api/today')).json();
    return (day.entries || []).map((e) => [e.description, e.kcal, e.protein_g]);
  };

  // A 2000×1000 JPEG, red on its left half and blue on its right, whose
  // Exif orientation (6) says to turn it a quarter right: upright it stands
  // 1000×2000 with the red on top.
  const turnedJpeg = () => page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 2000;
    canvas.height = 1000;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#f00';
    ctx.fillRect(0, 0, 1000, 1000);
    ctx.fillStyle = '#00f';
    ctx.fillRect(1000, 0, 1000, 1000);
    const plain = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.9))).arrayBuffer());
    const tiff = [0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0];
    const body = [...new TextEncoder().encode('Exif\0\0'), ...tiff];
    const app1 = [0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
    const bytes = new Uint8Array([...plain.subarray(0, 2), ...app1, ...plain.subarray(2)]);
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  });

  test('a pasted photo goes upright and scaled, is corrected, asked again and stored', async () => {
    const original = await turnedJpeg();
    await page.keyboard.press('i');
    await page.keyboard.type('my lunch');
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'plate.jpg', { type: 'image/jpeg' }));
      document.getElementById('main-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, original);
    await page.waitForSelector('#review-overlay.active');
    await rowCount(2);

    assert.equal(fake.requests.length, 1);
    const content = fake.requests[0].body.messages[0].content;
    assert.deepEqual(content.map((block) => block.type), ['image', 'text']);
    assert.equal(content[0].source.type, 'base64');
    assert.equal(content[0].source.media_type, 'image/jpeg');
    assert.equal(content[1].text, 'Estimate calories for this food: my lunch');
    const sent = Buffer.from(content[0].source.data, 'base64');
    assert.deepEqual(jpegFacts(sent), { width: 784, height: 1568, exif: false });
    // Red on top, blue below: drawn upright.
    const colours = await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
      return { top: at(392, 300), bottom: at(392, 1268) };
    }, content[0].source.data);
    assert.ok(colours.top[0] > 200 && colours.top[2] < 60, 'red on top: ' + colours.top);
    assert.ok(colours.bottom[2] > 200 && colours.bottom[0] < 60, 'blue below: ' + colours.bottom);

    assert.equal(await field(0, 'name').inputValue(), 'Rice');
    assert.equal(await field(0, 'amount').inputValue(), '200');
    assert.equal(await field(0, 'kcal').inputValue(), '260');
    assert.equal(await text(page, '#review-total'), 'Total: 508 kcal');
    // A new amount takes its energy and macros with it; 2× doubles a row.
    await field(0, 'amount').fill('100');
    assert.equal(await field(0, 'kcal').inputValue(), '130');
    assert.equal(await field(0, 'protein').inputValue(), '2.7');
    await page.locator('#review-rows .review-row').nth(1).locator('.review-portion', { hasText: '2×' }).click();
    assert.equal(await field(1, 'amount').inputValue(), '300');
    assert.equal(await field(1, 'kcal').inputValue(), '496');
    await page.locator('#review-rows .review-row').nth(1).locator('.review-portion', { hasText: '1×' }).first().click();
    assert.equal(await field(1, 'kcal').inputValue(), '248');

    await page.locator('#review-correction').fill('the rice was about 300 g');
    await page.locator('#review-correction').press('Enter');
    await page.waitForFunction(() => document.querySelector('#review-rows .review-amount')?.value === '300', null, { polling: 20 });
    await rowCount(2);
    assert.equal(fake.requests.length, 2);
    const again = fake.requests[1].body.messages[0].content;
    assert.equal(again[0].source.data, content[0].source.data, 'the same photo');
    assert.match(again[1].text, /^Estimate calories for this food: my lunch\n\nYour previous answer: \{"items":\[\{"name":"Rice","brand":"","kcal":130,"serving_size":100,"serving_unit":"g","protein_g":2\.7/);
    assert.match(again[1].text, /\nThe user's correction: the rice was about 300 g$/);
    assert.equal(await page.locator('#review-correction').inputValue(), '');

    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => !document.getElementById('review-overlay').classList.contains('active'), null, { polling: 20 });
    await page.waitForFunction(() => document.querySelectorAll('#entries-list .entry').length === 2, null, { polling: 20 });
    assert.deepEqual(await stored(), [['Rice', 390, 8.1], ['Chicken breast', 248, 46]]);
    assert.equal(await page.inputValue('#main-input'), '');
    assert.equal(fake.requests.length, 2, 'storing asks nothing');

    // The photo, in base64 or as bytes, is in no file of the data folder.
    const photoB64 = content[0].source.data.slice(1000, 1064);
    const photoBytes = sent.subarray(sent.length >> 1, (sent.length >> 1) + 64);
    for (const name of readdirSync(diary.dataDir)) {
      const bytes = readFileSync(path.join(diary.dataDir, name));
      assert.equal(bytes.indexOf(photoB64), -1, name);
      assert.equal(bytes.indexOf(photoBytes), -1, name);
      assert.equal(bytes.indexOf(Buffer.from(original, 'base64').subarray(4000, 4064)), -1, name);
    }
  });

  test('c opens the chooser for images; Alt+Enter reviews a text; Escape stores nothing', async () => {
    // Out of the input, with nothing on its way that would put the focus back.
    await page.waitForFunction(() => !document.querySelector('.overlay.active') &&
      !document.getElementById('main-input').disabled, null, { polling: 20 });
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => document.activeElement === document.body, null, { polling: 20 });
    // c clicks the file input, which opens the browser's chooser: the click
    // is what the page does (whether the headless browser then shows its
    // chooser at once is its own affair, and it does not always).
    await page.evaluate(() => {
      window.photoClicks = 0;
      const file = document.getElementById('photo-file');
      file.addEventListener('click', (ev) => { window.photoClicks++; ev.preventDefault(); });
    });
    await page.keyboard.press('c');
    await page.waitForFunction(() => window.photoClicks === 1, null, { polling: 20 });
    assert.equal(await page.getAttribute('#photo-file', 'accept'), 'image/*');

    await page.fill('#main-input', 'two eggs');
    await page.focus('#main-input');
    await page.keyboard.press('Alt+Enter');
    await rowCount(1);
    assert.equal(await page.isVisible('#review-thumb'), false, 'no thumbnail without a photo');
    const content = fake.requests.at(-1).body.messages[0].content;
    assert.deepEqual(content.map((block) => block.type), ['text']);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#review-overlay'), false);
    assert.equal((await stored()).length, 2);
    assert.equal(await page.inputValue('#main-input'), 'two eggs', 'the text stays');

    // A failed estimate is shown in the overlay, which stays open.
    await page.fill('#main-input', 'something broken');
    await page.focus('#main-input');
    await page.keyboard.press('Alt+Enter');
    await page.waitForSelector('#review-error.active');
    assert.match(await text(page, '#review-error'), /^Error: failed to estimate calories: anthropic API error: POST .*: 500 Internal Server Error/);
    assert.equal(await page.isVisible('#review-overlay'), true);
    await page.keyboard.press('Escape');
    assert.equal((await stored()).length, 2);
  });
});
