// Runs the built program for the end-to-end tests: a fresh data folder, a
// free loopback port written into config.toml, and the Messages API pointed
// at a local fake.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, newContext, repoRoot, serveFontService, until, watchPage } from './helpers.mjs';
import { startFakeMessages } from './fake_messages.mjs';

export function binaryPath() {
  return process.env.TALLOWEN_BINARY || path.join(repoRoot, 'build', 'tallowen');
}

export function binaryMissing() {
  return existsSync(binaryPath()) ? null : `no program at ${binaryPath()} (build it, or set TALLOWEN_BINARY)`;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function makeDataDir() {
  return mkdtempSync(path.join(os.tmpdir(), 'tallowen-web-'));
}

export function removeDataDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// Writes the listen address into a data folder that has no settings yet.
export async function prepareDataDir(dir) {
  const port = await freePort();
  writeFileSync(path.join(dir, 'config.toml'), `listen_addr = "127.0.0.1:${port}"\n`);
  return port;
}

// Starts the program on `port` over `dataDir`, with `tz` as its time zone,
// and resolves once it answers HTTP.
export async function startServer({ dataDir, port, messagesUrl, tz = 'UTC' }) {
  const env = { ...process.env, TALLOWEN_DATA_DIR: dataDir, HOME: dataDir, TZ: tz, ANTHROPIC_BASE_URL: messagesUrl };
  delete env.ANTHROPIC_API_KEY;
  const child = spawn(binaryPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  const origin = `http://127.0.0.1:${port}`;
  await until(async () => {
    if (exited) throw new Error(`program ended (${JSON.stringify(exited)}): ${stdout}${stderr}`);
    try {
      const res = await fetch(origin + '/api/settings');
      await res.arrayBuffer();
      return res.ok;
    } catch {
      return false;
    }
  }, { timeout: 10000, what: 'the program to answer' });
  return {
    origin,
    log: () => stderr,
    stop: async () => {
      if (!exited) child.kill('SIGTERM');
      await exit;
    },
  };
}

// A diary ready for use: the program over a fresh data folder with a key
// set, the fake Messages API answering by `rules`, and one page open on it
// with today shown. close() ends all of it.
export async function openDiary(rules = []) {
  const diary = { browser: await launchBrowser(), fake: await startFakeMessages(rules), dataDir: makeDataDir() };
  diary.close = async () => {
    await diary.context?.close();
    await diary.server?.stop();
    await diary.fake.close();
    await diary.browser.close();
    removeDataDir(diary.dataDir);
  };
  try {
    await startDiary(diary);
  } catch (err) {
    await diary.close();
    throw err;
  }
  return diary;
}

async function startDiary(diary) {
  const port = await prepareDataDir(diary.dataDir);
  diary.server = await startServer({ dataDir: diary.dataDir, port, messagesUrl: diary.fake.url });
  const origin = diary.server.origin;
  diary.post = (path, body) => fetch(origin + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const saved = await diary.post('/api/settings', { anthropic_api_key: 'sk-ant-e2e' });
  if (saved.status !== 200) throw new Error('settings not saved: ' + saved.status);
  diary.context = await newContext(diary.browser, { allowedOrigin: origin });
  diary.page = await diary.context.newPage();
  await watchPage(diary.page);
  await serveFontService(diary.page);
  await diary.page.goto(origin + '/');
  await diary.page.waitForFunction(() => document.getElementById('header-date').textContent !== '', null, { polling: 20 });
}
