// Shared set-up for the page tests and the list benchmark: a real lumbra-bridge with private
// folders, a real Chromium, and the page served by the bridge.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
// What the page says and opens on the platform of the bridge under test
// (LUMBRA_BRIDGE_PLATFORM: linux or windows).
export const PLATFORM_TEXTS = {
  linux: { brand: 'Lumbra Corvane · Linux', ollamaPage: 'https://ollama.com/download/linux' },
  windows: { brand: 'Lumbra Corvane · Windows', ollamaPage: 'https://ollama.com/download/windows' },
}[process.env.LUMBRA_BRIDGE_PLATFORM || 'linux'];

export const BRIDGE = process.env.LUMBRA_BRIDGE ||
  path.join(ROOT, process.env.LUMBRA_BUILD_DIR || 'build', 'bin', 'lumbra-bridge');
const SHIM = path.join(here, 'shim.js');

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.LUMBRA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // playwright gives every launch a new, empty profile directory of its own
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Starts lumbra-bridge on a free port with its own config, data, state, cache and temp folders.
// `update` ({url, caFile}, e.g. from startUpdateServer) replaces the maker's version file.
export async function startBridge({ update } = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'lumbra-page-'));
  const env = { ...process.env };
  for (const [key, sub] of [['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'data'], ['XDG_STATE_HOME', 'state'],
    ['XDG_CACHE_HOME', 'cache'], ['TMPDIR', 'tmp']]) {
    env[key] = path.join(dir, sub);
    await fs.mkdir(env[key]);
  }
  const token = crypto.randomBytes(18).toString('base64url');
  const args = ['--port', '0', '--token', token];
  if (update) args.push('--update-url', update.url, ...(update.caFile ? ['--update-ca', update.caFile] : []));
  const child = spawn(BRIDGE, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (m) resolve(m[1]);
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`lumbra-bridge exited with ${code} before listening`)));
  });

  const post = async (route, body) => {
    const res = await fetch(url + route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Lumbra-Token': token },
      body: JSON.stringify(body),
    });
    return res.json();
  };

  return {
    url,
    token,
    dir,
    pid: child.pid,
    // Direct command call, beside the page: {ok, value} or {ok, error}.
    invoke: (cmd, args = {}) => post('/invoke', { cmd, args }),
    // What the next pick_paths answers.
    pick: (paths) => post('/test/pick', { paths }),
    emit: (event, payload) => post('/test/emit', { event, payload }),
    // Links open_url was asked to open.
    async opened() {
      const res = await fetch(url + '/test/opened', { headers: { 'X-Lumbra-Token': token } });
      if (res.status !== 200) throw new Error(`/test/opened answered ${res.status}`);
      return res.json();
    },
    async stop() {
      // Nothing to flush: settings are written by each call. A graceful stop waits on
      // the event stream's one-second poll.
      if (child.exitCode === null) child.kill('SIGKILL');
      await exited;
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
}

// Polls `ready` (which may be async) until it holds, for state the test cannot be told of
// (the process table, another process's files); fails after a minute rather than hang.
export async function until(ready, what) {
  for (let tries = 0; !(await ready()); tries++) {
    if (tries === 1200) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What a bridge has going on beside its own threads: child processes (of any thread),
// its TCP connections to `port` that are still open, and folders in its temp folder.
export async function leftovers(bridge, port) {
  const children = [];
  for (const task of await fs.readdir(`/proc/${bridge.pid}/task`)) {
    const text = await fs.readFile(`/proc/${bridge.pid}/task/${task}/children`, 'utf8').catch(() => '');
    children.push(...text.split(/\s+/).filter(Boolean));
  }
  let connections = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    const lines = (await fs.readFile(table, 'utf8')).trim().split('\n').slice(1);
    for (const line of lines) {
      const [, , remote, st] = line.trim().split(/\s+/);
      if (parseInt(remote.split(':').pop(), 16) === port && st === '01') connections++;
    }
  }
  const scratch = await fs.readdir(path.join(bridge.dir, 'tmp'));
  return { children, connections, scratch };
}

// A folder inside the bridge's private area holding empty files: scanning goes by name.
export async function makeMedia(bridge, names, folder = 'media') {
  const at = path.join(bridge.dir, folder);
  await fs.mkdir(at, { recursive: true });
  for (const name of names) await fs.writeFile(path.join(at, name), '');
  return at;
}

// Opens the page in a new browser context. With `shim` the test bridge object is installed
// before any page script runs; `ready` waits for the start-up status and the event stream.
// `holds` ([cmd] or [cmd, path]) are calls the host holds back from the first one on, until
// the test releases them (see release). Unless `guide` is set, the start-up guidance counts
// as shown already: on a machine without Ollama it would open the self-check dialog over
// every other test's page.
export async function openPage(browser, bridge, {
  shim = true, ready = true, viewport, beforeLoad, guide = false, holds = [],
} = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 } });
  if (!guide) await context.addInitScript(() => localStorage.setItem('lumbra.guideShown', '1'));
  if (shim) {
    const test = { token: bridge.token, holds };
    await context.addInitScript(`window.__LUMBRA_TEST__ = ${JSON.stringify(test)};`);
    await context.addInitScript({ path: SHIM });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(bridge.url + '/');
  if (ready) await waitReady(page);
  return { context, page, errors };
}

export async function waitReady(page) {
  // "{version} 就绪": the static text reads only "就绪".
  await page.waitForFunction(() => /^\S+ 就绪$/.test(document.getElementById('status-text').textContent));
  await page.evaluate(() => window.__LUMBRA_TEST__.connected);
}

// One bridge and one page per test, torn down after it. Uncaught page errors fail the test.
// With `settings`, those keys are saved over the defaults before the page loads them;
// `update` points the bridge's update check at a test server (see update-server.mjs).
export async function setup(t, browser, options = {}) {
  const bridge = await startBridge({ update: options.update });
  if (options.settings) await saveSettings(bridge, options.settings);
  const opened = await openPage(browser, bridge, options);
  t.after(async () => {
    await opened.context.close();
    await bridge.stop();
    if (opened.errors.length) throw new Error(`page errors: ${opened.errors.map(String).join('; ')}`);
  });
  return { bridge, ...opened };
}

export async function saveSettings(bridge, changes) {
  const loaded = await bridge.invoke('load_settings');
  const saved = await bridge.invoke('save_settings', { settings: { ...loaded.value, ...changes } });
  if (!saved.ok) throw new Error(`save_settings: ${saved.error}`);
}

export const statusOf = (page) =>
  page.evaluate(() => ({
    text: document.getElementById('status-text').textContent,
    dot: document.getElementById('status-dot').className,
  }));

// The bound only ends a test that already failed; a loaded machine may take long to pass.
export async function waitStatus(page, expected) {
  await page.waitForFunction(
    (want) => document.getElementById('status-text').textContent === want,
    expected,
    { timeout: 30000 },
  ).catch(async () => {
    throw new Error(`status stayed ${JSON.stringify((await statusOf(page)).text)}, wanted ${JSON.stringify(expected)}`);
  });
  return statusOf(page);
}

// Adds a folder through the "添加文件夹" dialog path and waits for the status.
export async function addFolder(page, bridge, folder, status) {
  await bridge.pick([folder]);
  await page.click('#btn-add-folder');
  return waitStatus(page, status);
}

// Row texts in view, in DOM order: [index, badge, name, type].
export const rowTexts = (page) =>
  page.$$eval('#rows > .row', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));

// The host holds the page's calls of `cmd` (only those for `key`, a path, when given)
// before they reach the core, until released.
export const hold = (page, cmd, key = null) =>
  page.evaluate(([c, k]) => window.__LUMBRA_TEST__.hold(c, k), [cmd, key]);

// Lets the held calls go and stops holding them; resolves, with how many went, once their
// answers reached the page and it has done what it does with them.
export const release = (page, cmd, key = null) =>
  page.evaluate(([c, k]) => window.__LUMBRA_TEST__.release(c, k), [cmd, key]);

// Waits until `count` calls of `cmd` are in the state asked: 'sent' (asked for by the page),
// 'held', or 'answered' (the page has the answer and has handled it).
export const waitCalls = (page, cmd, count, what = 'answered') => page.waitForFunction(
  ([c, n, w]) => window.__LUMBRA_TEST__.calls.filter((x) => x.cmd === c && (w === 'sent' || x[w])).length >= n,
  [cmd, count, what]);

// Pushes an event to the page and resolves once the page's own listeners of it have run
// (they were added before this one, and run first).
export async function deliver(page, bridge, event, payload) {
  await page.evaluate((name) => {
    window.__LUMBRA_TEST__.delivered = new Promise((resolve) => {
      const off = window.__LUMBRA_HOST__.listen(name, (e) => off.then((stop) => stop()).then(() => resolve(e.payload)));
    });
  }, event);
  await bridge.emit(event, payload);
  await page.evaluate(() => window.__LUMBRA_TEST__.delivered);
}

export const rowClasses = (page) =>
  page.$$eval('#rows > .row', (rows) => rows.map((r) => r.className));
