// Set-up for the tests of the whole job (analysis, editing, renaming): a fake Ollama,
// a bridge whose settings point at it, real photos on disk, and the page with them listed.
import fs from 'node:fs/promises';
import path from 'node:path';
import { addFolder, setup } from './helpers.mjs';
import { startFakeOllama } from './fake-ollama.mjs';
import { makePhoto, makeVideo } from './media.mjs';

export const MODEL = 'qwen2.5vl:7b';

// The model's reply text for a content phrase and a place.
export const reply = (content, location = '') => ({ response: JSON.stringify({ content, location }) });

const COLORS = ['orange', 'teal', 'navy', 'olive', 'maroon', 'purple'];

// Photo k of a job is this many pixels wide (copies beyond the colours share their
// source's width): files analysed side by side reach the model in any order, so a reply
// meant for one file is kept for its width.
export const photoWidth = (k) => 64 + 8 * (k % COLORS.length);
export const forFile = (k, answer) => ({ ...answer, forWidth: photoWidth(k) });

// `names` are made as real photos (videos for .mp4) in one folder and added through "添加文件夹".
// `beforeLoad(page)` runs before the page loads (e.g. to wrap the host object).
export async function setupJob(t, browser, {
  names = ['a.jpg', 'b.jpg', 'c.jpg'], models = [MODEL], settings = {}, beforeLoad,
} = {}) {
  const fake = await startFakeOllama({ models });
  t.after(() => fake.stop());
  const env = await setup(t, browser, {
    settings: {
      ollamaEndpoint: fake.endpoint,
      ollamaModel: MODEL,
      mediaTarget: 'both',
      autoCheckUpdate: false,
      usePathPlace: false,
      ...settings,
    },
    beforeLoad,
  });
  const folder = path.join(env.bridge.dir, 'shoot');
  await fs.mkdir(folder);
  const paths = [];
  for (const [k, name] of names.entries()) {
    const file = path.join(folder, name);
    // Beyond a few colours, copies: making each one with ffmpeg would only cost time.
    if (name.endsWith('.mp4')) await makeVideo(file, { seconds: 1, w: 160 + 32 * k, h: 120 });
    else if (k < COLORS.length) await makePhoto(file, { w: photoWidth(k), h: 48, color: COLORS[k] });
    else await fs.copyFile(paths[k % COLORS.length], file);
    paths.push(file);
  }
  if (names.length) await addFolder(env.page, env.bridge, folder, `新增 ${names.length} 个素材（共 ${names.length} 个）`);
  return { ...env, fake, folder, paths };
}

// Commands the page sent, in order, optionally only those named.
export const callsOf = (page, cmd) =>
  page.evaluate((name) => window.__LUMBRA_TEST__.calls.filter((c) => !name || c.cmd === name), cmd);

// Runs "分析全部" and waits for its final status.
// Each file is a real ffmpeg run: on a loaded machine that takes a while.
export async function analyseAll(page, finalStatus, timeout = 60000) {
  await page.click('#btn-analyze');
  await page.waitForFunction((want) => document.getElementById('status-text').textContent === want, finalStatus,
    { timeout }).catch(async (e) => {
    const now = await page.textContent('#status-text');
    throw new Error(`status stayed ${JSON.stringify(now)}, wanted ${JSON.stringify(finalStatus)}: ${e.message}`);
  });
}

// Sets keys of the page's own copy of the settings.
export const setPageSettings = (page, changes) => page.evaluate(async (c) => {
  const { state } = await import('/state.js');
  Object.assign(state.settings, c);
}, changes);

