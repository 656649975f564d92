// Runs the built program for the end-to-end tests: a fresh data folder, a
// free loopback port written into config.toml, and the Messages API pointed
// at a local fake.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, until } from './helpers.mjs';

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
