// The settings dialog: filled from the stored settings, the live name preview, saving
// with its fallbacks, refreshing the installed models, cancel and Enter.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, saveSettings, setup, startBridge, statusOf, waitStatus } from './helpers.mjs';
import { startFakeOllama } from './fake-ollama.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const NO_OLLAMA = 'http://127.0.0.1:9';
const stored = async (bridge) => (await bridge.invoke('load_settings')).value;

async function openSettings(page) {
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('dlg-settings').open);
}

test('the form shows the stored settings, with the stored frame count beside a slider at its end', async (t) => {
  const { page, bridge } = await setup(t, browser, {
    settings: {
      engine: 'openai', ollamaEndpoint: NO_OLLAMA, ollamaModel: 'llava:13b', openaiBaseUrl: 'https://vl.example/v1',
      openaiKey: 'sk-test', openaiModel: 'qwen-vl-max', frameCount: 0, mediaTarget: 'photos', usePathPlace: false,
      useGpsGeocoding: true, stopAtContainers: true, includeDate: true, includeLocation: false, includeContent: true,
      includeOriginal: true, separator: '-', autoCheckUpdate: false, parallelRequests: 3, renameSidecars: false, pairRawJpeg: false,
      geocoderUrl: 'https://geo.example/nominatim',
    },
  });
  const form = await page.evaluate(() => Object.fromEntries(
    [...document.querySelectorAll('#dlg-settings input, #dlg-settings select, #dlg-settings output')]
      .map((e) => [e.id, e.type === 'checkbox' ? e.checked : e.value])));
  assert.deepEqual(form, {
    's-engine': 'openai', 's-endpoint': NO_OLLAMA, 's-ollama-model': 'llava:13b', 's-base-url': 'https://vl.example/v1',
    's-key': 'sk-test', 's-openai-model': 'qwen-vl-max', 's-frames': '1', 's-frames-out': '0', 's-parallel': '3',
    's-target': 'photos',
    's-path-place': false, 's-gps': true, 's-geocoder': 'https://geo.example/nominatim', 's-containers': true,
    's-date': true, 's-location': false, 's-content': true, 's-original': true, 's-sep': '-', 's-update': false, 's-sidecars': false, 's-pairs': false,
  });
  assert.equal(await page.textContent('#s-preview'), '2026-09-20-内容-原名');
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅照片');
  assert.equal(await page.getAttribute('#s-key', 'type'), 'password');
  // The chosen engine's fields only.
  assert.deepEqual(await page.evaluate(() => ['s-ollama-fields', 's-openai-fields'].map((id) => document.getElementById(id).hidden)),
    [true, false]);

  assert.equal(await page.textContent('label:has(#s-parallel) > span'), '同时分析');
  assert.equal(await page.textContent('label:has(#s-geocoder) > span'), '反查服务地址');
  assert.equal(await page.getAttribute('#s-geocoder', 'placeholder'), 'https://nominatim.openstreetmap.org');
  assert.equal(await page.textContent('#s-parallel-hint'), '接口须允许同时处理这么多（llama.cpp：--parallel）');
  assert.deepEqual(await page.$$eval('#s-parallel option', (list) => list.map((o) => o.value)),
    ['1', '2', '3', '4', '5', '6', '7', '8']);

  // Saving keeps the engine, and stores the slider's value, the number of
  // analyses at once and the service address as typed, trimmed.
  await openSettings(page);
  await page.selectOption('#s-parallel', '5');
  await page.fill('#s-geocoder', ' http://127.0.0.1:8088/ ');
  await page.click('#btn-save-settings');
  await waitStatus(page, '设置已保存');
  const saved = await stored(bridge);
  assert.equal(saved.engine, 'openai');
  assert.equal(saved.frameCount, 1);
  assert.equal(saved.parallelRequests, 5);
  assert.equal(saved.renameSidecars, false);
  assert.equal(saved.geocoderUrl, 'http://127.0.0.1:8088/');
  assert.equal(await page.evaluate(async () => (await import('/state.js')).state.settings.parallelRequests), 5);
});

test('the name preview follows the boxes and the separator', async (t) => {
  const { page } = await setup(t, browser);
  await openSettings(page);
  const boxes = ['#s-date', '#s-location', '#s-content', '#s-original'];
  const cases = [
    [[true, true, true, true], '-', '2026-09-20-地点-内容-原名'],
    [[true, true, true, true], '', '2026-09-20_地点_内容_原名'],
    [[false, true, false, true], ' · ', '地点 · 原名'],
    [[false, false, false, false], '_', '（会得到空名字，至少勾一项）'],
  ];
  for (const [ticks, sep, want] of cases) {
    for (const [k, box] of boxes.entries()) await page.setChecked(box, ticks[k]);
    await page.fill('#s-sep', sep);
    assert.equal(await page.textContent('#s-preview'), want, JSON.stringify([ticks, sep]));
  }
  // The slider's number follows it while it moves.
  await page.$eval('#s-frames', (s) => { s.value = '6'; s.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal(await page.textContent('#s-frames-out'), '6');
});

test('saving: fallbacks for empty fields, the whole record kept, the media button updated', async (t) => {
  const { page, bridge } = await setup(t, browser, {
    settings: { ollamaEndpoint: NO_OLLAMA, ollamaModel: 'llava:13b', geocoderUrl: 'https://geo.example' },
  });
  const before = await stored(bridge);
  await openSettings(page);
  await page.fill('#s-ollama-model', '  ');
  await page.fill('#s-endpoint', '');
  await page.fill('#s-geocoder', ' ');
  await page.fill('#s-sep', '');
  // The other engine's fields, filled while shown, are saved too.
  await page.selectOption('#s-engine', 'openai');
  await page.fill('#s-base-url', '  https://vl.example/v1 ');
  await page.fill('#s-key', ' sk-with-spaces ');
  await page.selectOption('#s-engine', 'ollama');
  await page.selectOption('#s-target', 'both');
  await page.setChecked('#s-gps', true);
  await page.$eval('#s-frames', (s) => { s.value = '2'; s.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.click('#btn-save-settings');
  assert.deepEqual(await waitStatus(page, '设置已保存'), { text: '设置已保存', dot: 'dot ok' });
  assert.equal(await page.$eval('#dlg-settings', (d) => d.open), false);
  assert.deepEqual(await stored(bridge), {
    ...before,
    ollamaEndpoint: 'http://127.0.0.1:11434', ollamaModel: 'llava:13b', separator: '_', openaiBaseUrl: 'https://vl.example/v1',
    geocoderUrl: 'https://nominatim.openstreetmap.org',
    openaiKey: ' sk-with-spaces ', mediaTarget: 'both', useGpsGeocoding: true, frameCount: 2,
  });
  assert.equal(await page.inputValue('#s-ollama-model'), 'llava:13b');
  assert.equal(await page.textContent('#btn-media'), '处理对象：两者都处理');
  // The page's copy is what later commands get.
  const copy = await page.evaluate(async () => (await import('/state.js')).state.settings);
  assert.deepEqual(copy, await stored(bridge));
});

test('cancel and Escape keep edits out of the settings but in the form; Enter in a field saves', async (t) => {
  const { page, bridge } = await setup(t, browser, {
    settings: { ollamaEndpoint: NO_OLLAMA, engine: 'openai', openaiBaseUrl: `${NO_OLLAMA}/v1` },
  });
  const before = await stored(bridge);
  await openSettings(page);
  await page.fill('#s-sep', '+');
  await page.click('#dlg-settings button[value="cancel"]');
  await openSettings(page);
  await page.fill('#s-openai-model', 'other-model');
  await page.keyboard.press('Escape');
  assert.deepEqual(await stored(bridge), before);
  await openSettings(page);
  assert.equal(await page.inputValue('#s-sep'), '+');
  assert.equal(await page.inputValue('#s-openai-model'), 'other-model');

  await page.press('#s-openai-model', 'Enter');
  await waitStatus(page, '设置已保存');
  assert.equal(await page.$eval('#dlg-settings', (d) => d.open), false);
  assert.deepEqual(await stored(bridge), { ...before, separator: '+', openaiModel: 'other-model' });
});

test('a failed save shows the core text in red and keeps the page settings', async (t) => {
  const { page, bridge } = await setup(t, browser, { settings: { ollamaEndpoint: NO_OLLAMA } });
  // A folder where the settings file must go: the write fails for real.
  const file = path.join(bridge.dir, 'config', 'com.corvane.reeltag.win', 'settings.json');
  await fs.rm(file);
  await fs.mkdir(path.join(file, 'in-the-way'), { recursive: true });
  await openSettings(page);
  await page.fill('#s-sep', '~');
  await page.click('#btn-save-settings');
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
  assert.match((await statusOf(page)).text, /^写入设置失败：/);
  const copy = await page.evaluate(async () => (await import('/state.js')).state.settings.separator);
  assert.equal(copy, '_');
});

test('refreshing the installed models asks the address as typed and fills the model field', async (t) => {
  const saved = await startFakeOllama({ models: ['llava:13b'] });
  const typed = await startFakeOllama({ models: ['qwen2.5vl:7b', 'minicpm-v:8b'] });
  t.after(() => Promise.all([saved.stop(), typed.stop()]));
  const { page } = await setup(t, browser, { settings: { ollamaEndpoint: saved.endpoint, ollamaModel: 'minicpm-v:8b' } });
  await openSettings(page);
  const options = () => page.$$eval('#model-list option', (o) => o.map((x) => x.value));
  // The start-up check asks the saved address (its model is missing there: a tip shows).
  await page.waitForSelector('#setup-tip', { state: 'visible' });
  const askedBefore = (await saved.requests('/api/tags')).length;

  await page.fill('#s-endpoint', `  ${typed.endpoint}  `);
  await page.fill('#s-ollama-model', 'nothing-installed');
  await page.click('#btn-refresh-models');
  assert.deepEqual(await waitStatus(page, '取到 2 个本机模型'), { text: '取到 2 个本机模型', dot: 'dot ok' });
  assert.deepEqual(await options(), ['qwen2.5vl:7b', 'minicpm-v:8b']);
  // The saved model is installed there: it wins over the first name.
  assert.equal(await page.inputValue('#s-ollama-model'), 'minicpm-v:8b');
  assert.equal((await saved.requests('/api/tags')).length, askedBefore);

  // A field that already names an installed model is left alone.
  await page.fill('#s-ollama-model', 'qwen2.5vl:7b');
  await page.click('#btn-refresh-models');
  await page.waitForFunction(() => document.querySelectorAll('#model-list option').length === 2);
  assert.equal(await page.inputValue('#s-ollama-model'), 'qwen2.5vl:7b');

  // One model and an empty field: filled without typing.
  await page.fill('#s-endpoint', saved.endpoint);
  await page.fill('#s-ollama-model', '');
  await page.click('#btn-refresh-models');
  await waitStatus(page, '取到 1 个本机模型');
  assert.equal(await page.inputValue('#s-ollama-model'), 'llava:13b');

  await saved.setModels([]);
  await page.click('#btn-refresh-models');
  assert.deepEqual(await waitStatus(page, '取到 0 个本机模型'), { text: '取到 0 个本机模型', dot: 'dot err' });
  assert.deepEqual(await options(), []);

  await page.fill('#s-endpoint', NO_OLLAMA);
  await page.click('#btn-refresh-models');
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err' &&
    !document.getElementById('status-text').textContent.startsWith('取到'));
  assert.deepEqual(await options(), []);
  // Nothing is stored until "保存".
  assert.equal((await page.evaluate(async () => (await import('/state.js')).state.settings.ollamaEndpoint)), saved.endpoint);
});

test('a stored key that can no longer be opened is asked for again and kept until then', async (t) => {
  const bridge = await startBridge();
  await saveSettings(bridge, { ollamaEndpoint: NO_OLLAMA, openaiKey: 'sk-secret-1' });
  const file = path.join(bridge.dir, 'config', 'com.corvane.reeltag.win', 'settings.json');
  const sealed = JSON.parse(await fs.readFile(file, 'utf8')).openaiKey;
  assert.notEqual(sealed, 'sk-secret-1');
  // The key file is lost (a new machine, a wiped data folder).
  await fs.rm(path.join(bridge.dir, 'data', 'com.corvane.reeltag.win', 'secret.key'));
  const { page, context } = await openPage(browser, bridge);
  t.after(async () => {
    await context.close();
    await bridge.stop();
  });
  assert.equal(await page.inputValue('#s-key'), '');
  assert.equal(await page.getAttribute('#s-key', 'placeholder'), '原来的密钥打不开了，请重新输入');

  // Saving other changes keeps the sealed text as it was.
  await openSettings(page);
  await page.fill('#s-sep', '-');
  await page.click('#btn-save-settings');
  await waitStatus(page, '设置已保存');
  assert.equal(JSON.parse(await fs.readFile(file, 'utf8')).openaiKey, sealed);
  assert.equal(await page.getAttribute('#s-key', 'placeholder'), '原来的密钥打不开了，请重新输入');

  // A newly typed key replaces it.
  await openSettings(page);
  await page.selectOption('#s-engine', 'openai');
  await page.fill('#s-key', 'sk-secret-2');
  await page.click('#btn-save-settings');
  await waitStatus(page, '设置已保存');
  assert.equal((await bridge.invoke('load_settings')).value.openaiKey, 'sk-secret-2');
  // The dialog learns of the new key after the save is reported.
  await page.waitForFunction(() => document.getElementById('s-key').placeholder === 'sk-…');
});
