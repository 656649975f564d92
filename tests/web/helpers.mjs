// Shared pieces of the page tests: the browser, the page served with canned
// API replies, and small waits.
import { createHash } from 'node:crypto';
import { accessSync, constants, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const pageHtml = readFileSync(path.join(repoRoot, 'web', 'index.html'), 'utf8');

// The content policy that the canned page runs under, in the form the
// program sends (its own inline scripts and styles admitted by their
// SHA-256, the font service for style and fonts, requests only to its own
// origin), so that a script or style the policy would block shows here too.
// The tests over the real program run under the program's own.
export const FONT_ORIGIN = 'https://fonts.bunny.net';
function inlineHashes(html, tag) {
  const found = [...html.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g'))];
  return found.map((m) => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`).join(' ');
}
// The policy for a page of the text `html`.
export function pagePolicy(html) {
  return `default-src 'none'; script-src ${inlineHashes(html, 'script')}; ` +
    `style-src ${inlineHashes(html, 'style')} ${FONT_ORIGIN}; font-src ${FONT_ORIGIN}; connect-src 'self'; ` +
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
export const PAGE_POLICY = pagePolicy(pageHtml);
export const PAGE_HEADERS = {
  'content-security-policy': PAGE_POLICY,
  'x-frame-options': 'DENY',
  'referrer-policy': 'no-referrer',
};

// Origin of the canned tests; every request to it is answered by a route.
export const ORIGIN = 'http://tallowen.test';

// The system's Chromium: TALLOWEN_CHROMIUM, else the first of the usual
// names on PATH. A browser is never downloaded.
export function chromiumPath() {
  if (process.env.TALLOWEN_CHROMIUM) return process.env.TALLOWEN_CHROMIUM;
  const names = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here; keep looking
      }
    }
  }
  throw new Error('Chromium not found: install it (scripts/install-deps --test) or set TALLOWEN_CHROMIUM');
}

// One headless browser, kept off the network. Playwright adds --no-sandbox
// on its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
    ],
  });
}

// A context as the tests want it: English number and date forms, a fixed
// zone, and every request that leaves `allowedOrigin` (the web font among
// them) refused at once, so a test never waits on the network.
// The refused addresses are kept in context.foreignRequests. `hasTouch`
// gives the pages a touch screen, for page.tap.
export async function newContext(browser, { timezoneId = 'UTC', locale = 'en-US', viewport, allowedOrigin, hasTouch = false } = {}) {
  const context = await browser.newContext({
    locale,
    timezoneId,
    viewport: viewport || { width: 1280, height: 900 },
    hasTouch,
  });
  context.foreignRequests = [];
  if (allowedOrigin) {
    await context.route((url) => url.origin !== allowedOrigin, (route) => {
      context.foreignRequests.push(route.request().url());
      return route.abort('internetdisconnected');
    });
  }
  return context;
}

export function dayReply({
  date = '2025-01-06', entries = [], consumed = 0, burned = 0, net,
  target = 2160, deficit = 550, weight = 80, config = defaultSettings(),
} = {}) {
  const reply = {
    date,
    entries,
    summary: {
      date, total_consumed: consumed, total_burned: burned, target_kcal: target,
      net_kcal: net === undefined ? consumed - burned : net,
    },
    target_kcal: target,
    deficit,
    weight,
  };
  if (config !== null) reply.config = config;
  return reply;
}

export function defaultSettings(overrides = {}) {
  return {
    current_weight_kg: 80, target_weight_kg: 70, height_cm: 175, age: 30, sex: 'male',
    activity_level: 'moderate', weekly_loss_kg: 0.5, listen_addr: ':8080', has_api_key: true,
    ...overrides,
  };
}

// A stand-in for the server's JSON API. `replies` maps "METHOD /path" (the
// path without its query) to a reply: a JSON value, or a function of the
// request giving one. A reply may also be Fake.abort (the request fails),
// Fake.raw(text) (a body that is not JSON), Fake.status(code, value),
// Fake.hold() (answered when the test releases it) or a promise of any of
// these. Unknown paths answer 404 with an error object. Every request is kept
// in `requests` as { method, path, query, body, contentType }.
export class Fake {
  static abort = Symbol('abort');
  static raw(text) { return { [RAW]: text }; }
  static status(code, value) { return { [STATUS]: code, value }; }
  static hold() {
    let release;
    const promise = new Promise((resolve) => { release = resolve; });
    promise.release = release;
    return promise;
  }

  constructor(replies = {}) {
    this.replies = {
      'GET /api/settings': defaultSettings(),
      'GET /api/today': dayReply(),
      'GET /api/history': [],
      'GET /api/weight-history': [],
      'GET /api/autocomplete': [],
      'GET /api/pairing': { links: [] },
      'POST /api/settings': defaultSettings(),
      'POST /api/weighin': { id: 1 },
      'POST /api/entry': { entries: [{ id: 1 }] },
      ...replies,
    };
    this.requests = [];
  }

  set(key, reply) { this.replies[key] = reply; }

  // Requests whose "METHOD path" (without query) equals `key`.
  sent(key) {
    return this.requests.filter((r) => `${r.method} ${r.path}` === key);
  }

  async attach(context) {
    await context.route((url) => url.origin === ORIGIN, (route) => this.#serve(route));
  }

  async #serve(route) {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/' && req.method() === 'GET') {
      // `html`, when set, is served in place of the page, under its own policy.
      const html = this.html ?? pageHtml;
      const headers = html === pageHtml ? PAGE_HEADERS : { ...PAGE_HEADERS, 'content-security-policy': pagePolicy(html) };
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', headers, body: html });
    }
    const text = req.postData();
    this.requests.push({
      method: req.method(),
      path: url.pathname,
      query: url.search,
      body: text === null ? undefined : jsonOrText(text),
      contentType: req.headers()['content-type'],
    });
    const key = `${req.method()} ${url.pathname}`;
    let reply = Object.hasOwn(this.replies, key)
      ? this.replies[key]
      : key.startsWith('GET /api/day/') && this.replies['GET /api/day/*'] !== undefined
        ? this.replies['GET /api/day/*']
        : Fake.status(404, { error: 'no canned reply for ' + key });
    if (typeof reply === 'function') reply = reply(this.requests[this.requests.length - 1], url);
    reply = await reply;
    try {
      if (reply === Fake.abort) return await route.abort('connectionrefused');
      if (reply && reply[RAW] !== undefined) {
        return await route.fulfill({ status: 200, contentType: 'text/html', body: reply[RAW] });
      }
      let status = 200;
      if (reply && reply[STATUS] !== undefined) {
        status = reply[STATUS];
        reply = reply.value;
      }
      return await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(reply) + '\n' });
    } catch {
      // The page went away while the reply was held; nothing to answer.
    }
  }
}

// A request body as JSON, or as its text when it is none (an imported file).
function jsonOrText(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const RAW = Symbol('raw');
const STATUS = Symbol('status');

// Opens the page over `fake` in a new context. `now` fixes the browser's
// clock (timers still run); `clock: 'paused'` installs a paused clock that
// the test moves on with page.clock.runFor; `serveFonts` answers the font
// service (serveFontService) and keeps its requests in page.fontRequests.
export async function openPage(browser, fake, { now, timezoneId, locale, viewport, clock, waitFor = 'day', serveFonts = false } = {}) {
  const context = await newContext(browser, { timezoneId, locale, viewport, allowedOrigin: ORIGIN });
  await fake.attach(context);
  const page = await context.newPage();
  if (clock === 'paused') {
    // The installed clock runs until the pause, which cannot go back in time:
    // start it a minute early, before any page is loaded, so that a slow
    // machine still reaches `now` forward.
    const at = new Date(now || '2025-01-06T10:00:00Z');
    await page.clock.install({ time: new Date(at.getTime() - 60_000) });
    await page.clock.pauseAt(at);
  } else if (now) {
    await page.clock.setFixedTime(now);
  }
  await watchPage(page);
  if (serveFonts) page.fontRequests = await serveFontService(page);
  await page.goto(ORIGIN + '/');
  if (waitFor === 'day') await waitForDayLoad(page);
  return { context, page };
}

// Keeps what a page shows of itself: its alerts in page.dialogs (each one
// accepted), its console errors, uncaught exceptions and content-policy
// violations in page.problems; page.repliesRead(path) counts the JSON replies
// to requests for `path` that the page has read and acted on.
export async function watchPage(page) {
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push('console: ' + msg.text());
  });
  page.on('pageerror', (err) => page.problems.push('uncaught: ' + err.message));
  await page.exposeFunction('__policyViolation', (what) => page.problems.push('policy: ' + what));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (ev) => {
      window.__policyViolation(`${ev.effectiveDirective} blocked ${ev.blockedURI || 'inline'}`);
    });
    // Counted a task after the reply is parsed, when the page's own
    // continuations of that reply have run.
    const json = Response.prototype.json;
    const read = {};
    window.__repliesRead = read;
    Response.prototype.json = function readJSON() {
      const path = new URL(this.url).pathname;
      return json.call(this).finally(() => setTimeout(() => { read[path] = (read[path] || 0) + 1; }));
    };
  });
  page.repliesRead = (path) => page.evaluate((p) => window.__repliesRead[p] || 0, path);
}

// Answers the font service for `page` instead of refusing it: its
// stylesheet names one font file, which comes back empty (so the font fails
// to decode and the fallback shows, as without network). The addresses asked
// for are kept in the returned list.
export async function serveFontService(page) {
  const asked = [];
  const fontFile = FONT_ORIGIN + '/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2';
  await page.route((url) => url.origin === FONT_ORIGIN, (route) => {
    const url = route.request().url();
    asked.push(url);
    if (url === fontFile) return route.fulfill({ status: 200, contentType: 'font/woff2', body: '' });
    return route.fulfill({
      status: 200,
      contentType: 'text/css',
      body: `@font-face { font-family: "JetBrains Mono"; font-weight: 400; src: url(${fontFile}) format("woff2"); }\n`,
    });
  });
  return asked;
}

// Waits until a day reply has been drawn (the header date is set). Polls on
// an interval, which also works under a paused page clock (frame polling
// does not).
export async function waitForDayLoad(page) {
  await page.waitForFunction(() => document.getElementById('header-date').textContent !== '', null, { polling: 20 });
}

// Waits until `fn` holds, polling; for conditions on the node side.
export async function until(fn, { timeout = 5000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Waits until the notice line `selector` is on screen and says `message`,
// as a failed request is told.
export async function waitForNotice(page, selector, message) {
  await page.waitForFunction(([s, m]) => {
    const line = document.querySelector(s);
    return line !== null && line.textContent === m && line.checkVisibility();
  }, [selector, message], { polling: 20, timeout: 5000 });
}

// Text of each element matching `selector`.
export function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
}

export function text(page, selector) {
  return page.textContent(selector);
}

export function hasClass(page, selector, cls) {
  return page.$eval(selector, (n, c) => n.classList.contains(c), cls);
}

export function focusedId(page) {
  return page.evaluate(() => document.activeElement && document.activeElement.id);
}

// Computed colour of an element as rgb(...) text.
export function colour(page, selector) {
  return page.$eval(selector, (n) => getComputedStyle(n).color);
}

// The nine palette colours as getComputedStyle reports them.
export const RGB = {
  bg: 'rgb(13, 17, 23)',
  bg2: 'rgb(22, 27, 34)',
  border: 'rgb(48, 54, 61)',
  green: 'rgb(63, 185, 80)',
  amber: 'rgb(210, 153, 34)',
  red: 'rgb(248, 81, 73)',
  dim: 'rgb(72, 79, 88)',
  text: 'rgb(201, 209, 217)',
  bright: 'rgb(240, 246, 252)',
};
