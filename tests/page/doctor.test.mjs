// The self-check dialog, the model download with live progress, and the start-up
// guidance with its tip and the "lumbra.guideShown" rule.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  PLATFORM_TEXTS, deliver, hold, launchBrowser, release, setup, statusOf, waitCalls, waitReady, waitStatus,
} from './helpers.mjs';
import { startFakeOllama } from './fake-ollama.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const MODEL = 'qwen2.5vl:7b';
const NO_OLLAMA = 'http://127.0.0.1:9';
const guideFlag = (page) => page.evaluate(() => localStorage.getItem('lumbra.guideShown'));
const doctorOpen = (page) => page.$eval('#dlg-doctor', (d) => d.open);

// Rows of the dialog: [name, mark, detail, [buttons as [label, disabled]]].
const rows = (page) => page.$$eval('#doctor-body .row', (list) => list.map((r) => [
  r.querySelector('.name').textContent,
  r.querySelector('.mark').textContent,
  r.querySelector('.facts').textContent,
  [...r.querySelectorAll('.pill')].map((b) => [b.textContent, b.disabled]),
]));

test('first start without Ollama: the dialog opens by itself, says what is missing and where to get it', async (t) => {
  const { page, bridge } = await setup(t, browser, { guide: true, settings: { ollamaEndpoint: NO_OLLAMA } });
  await page.waitForFunction(() => document.getElementById('dlg-doctor').open);
  assert.equal(await guideFlag(page), '1');
  assert.equal(await page.textContent('#doctor-body .head b'), `还差 2 步就能自动命名：Ollama + 视觉模型 ${MODEL}`);
  assert.equal(await page.textContent('#doctor-body .head .sub'),
    'Lumbra不联网、也不上传素材，认画面全靠装在本机的 Ollama。下面每一步都配好了按钮，按顺序点就行；装完记得回来点「重新检测」。');
  const shown = await rows(page);
  assert.deepEqual(shown.slice(0, 2).map((r) => [r[0], r[1]]), [['ffmpeg', '✅'], ['ffprobe', '✅']]);
  assert.equal(shown[2][0], 'Ollama');
  assert.equal(shown[2][1], '❌');
  assert.notEqual(shown[2][2], '');
  assert.deepEqual(shown[2][3], [['打开 Ollama 官网', false], ['装好了，重新检测', false]]);
  assert.deepEqual(shown[3], ['视觉模型', '❌', `${MODEL} 未拉取`, [['要先装好 Ollama', true]]]);
  assert.equal(await page.$('#doctor-body .chips'), null);
  assert.equal(await page.textContent('#setup-tip'), '还差 2 步才能自动命名 · 点这里');
  assert.equal(await page.getAttribute('#setup-tip', 'title'), `缺 Ollama + 视觉模型 ${MODEL} —— 点一下看怎么补上`);

  await page.click('text=打开 Ollama 官网');
  await waitCalls(page, 'open_url', 1);
  assert.deepEqual(await bridge.opened(), [PLATFORM_TEXTS.ollamaPage]);

  // The second start leaves only the tip; the tip opens the dialog.
  await page.reload();
  await waitReady(page);
  await page.waitForSelector('#setup-tip', { state: 'visible' });
  assert.equal(await doctorOpen(page), false);
  await page.click('#setup-tip');
  await page.waitForSelector('#doctor-body .head');
  assert.equal(await doctorOpen(page), true);
});

test('everything ready: no tip, no dialog, no flag; the dialog says so in green', async (t) => {
  const fake = await startFakeOllama({ models: [MODEL, 'llava:13b'] });
  t.after(() => fake.stop());
  const { page } = await setup(t, browser, { guide: true, settings: { ollamaEndpoint: fake.endpoint } });
  await waitCalls(page, 'doctor', 1);
  assert.equal(await page.isVisible('#setup-tip'), false);
  assert.equal(await doctorOpen(page), false);
  assert.equal(await guideFlag(page), null);

  await page.click('#btn-doctor');
  await page.waitForSelector('#doctor-body .head.ready');
  assert.equal(await page.textContent('#doctor-body .head'), '一切就绪识别依赖齐全，可以放心添加素材、开始分析了。');
  assert.equal(await page.$eval('#doctor-body .head', (h) => getComputedStyle(h).backgroundColor), 'rgb(232, 241, 236)');
  const shown = await rows(page);
  assert.deepEqual(shown.slice(2), [
    ['Ollama', '✅', fake.endpoint, []],
    ['视觉模型', '✅', `${MODEL} 已就绪`, []],
  ]);
  assert.deepEqual(await page.$$eval('#doctor-body .chip', (c) => c.map((x) => [x.textContent, x.classList.contains('current')])),
    [[MODEL, true], ['llava:13b', false]]);
  assert.equal(await page.textContent('#doctor-body .sec-title'), '本机已装模型（点一下即可选用）');

  // A chip carries its model into the settings form; the user saves there.
  await page.click('#doctor-body .chip:nth-child(2)');
  assert.equal(await doctorOpen(page), false);
  assert.equal(await page.$eval('#dlg-settings', (d) => d.open), true);
  assert.equal(await page.inputValue('#s-ollama-model'), 'llava:13b');
});

test('the model is pulled from the dialog with live progress, once, then the check turns green', async (t) => {
  const fake = await startFakeOllama({ models: ['llava:13b'] });
  t.after(() => fake.stop());
  await fake.setDownloadable([MODEL]);
  const { page } = await setup(t, browser, { guide: true, settings: { ollamaEndpoint: fake.endpoint } });
  await page.waitForFunction(() => document.getElementById('dlg-doctor').open);
  assert.equal(await page.textContent('#setup-tip'), `还差一步：视觉模型 ${MODEL} · 点这里`);
  assert.deepEqual((await rows(page))[3], ['视觉模型', '❌', `${MODEL} 未拉取`, [[`一键拉取 ${MODEL}`, false]]]);

  // Every text the progress line shows, in order.
  await page.evaluate(() => {
    window.__progressTexts = [];
    new MutationObserver(() => {
      const line = document.querySelector('#doctor-model-row .progress');
      const last = window.__progressTexts.at(-1);
      if (line && line.textContent !== last) window.__progressTexts.push(line.textContent);
    }).observe(document.getElementById('doctor-body'), { subtree: true, childList: true, characterData: true });
  });
  await page.dblclick(`text=一键拉取 ${MODEL}`);
  await waitStatus(page, `${MODEL} 拉取完成`);
  await page.waitForFunction(() => document.querySelectorAll('#doctor-body .chip').length === 2);
  const texts = await page.evaluate(() => window.__progressTexts);
  assert.equal(texts[0], '正在连接 Ollama…');
  assert.equal(texts.at(-1), `${MODEL} 已拉取`);
  assert.ok(texts.length >= 3, JSON.stringify(texts));
  assert.equal((await fake.requests('/api/pull')).length, 1);
  assert.deepEqual((await rows(page))[3], ['视觉模型', '✅', `${MODEL} 已就绪`, []]);
  assert.equal(await page.textContent('#doctor-body .head b'), '一切就绪');
});

test('a failing pull says why in the row and the status bar', async (t) => {
  const fake = await startFakeOllama({ models: ['llava:13b'] });
  t.after(() => fake.stop());
  const { page } = await setup(t, browser, { settings: { ollamaEndpoint: fake.endpoint, ollamaModel: 'no-such-model:1b' } });
  await page.click('#btn-doctor');
  await page.click('text=一键拉取 no-such-model:1b');
  await waitStatus(page, '模型拉取失败');
  assert.equal((await statusOf(page)).dot, 'dot err');
  const line = await page.$eval('#doctor-model-row .progress', (l) => [l.textContent, l.classList.contains('failed'), getComputedStyle(l).color]);
  assert.match(line[0], /^拉取失败：.*file does not exist/);
  assert.deepEqual(line.slice(1), [true, 'rgb(163, 69, 63)']);
  // Not pulling any more: the button offers the download again.
  assert.deepEqual((await rows(page))[3][3], [['一键拉取 no-such-model:1b', false]]);
});

test('a check run again during a download keeps its live line and says what is going on', async (t) => {
  const fake = await startFakeOllama({ models: ['llava:13b'] });
  t.after(() => fake.stop());
  await fake.setDownloadable([MODEL]);
  const { page, bridge } = await setup(t, browser, { settings: { ollamaEndpoint: fake.endpoint } });
  await page.click('#btn-doctor');
  await page.waitForSelector('#doctor-model-row .pill');
  await hold(page, 'pull_model');
  await page.click(`text=一键拉取 ${MODEL}`);
  await waitCalls(page, 'pull_model', 1, 'held');
  const modelRow = () => page.$eval('#doctor-model-row', (r) => ({
    line: r.querySelector('.progress')?.textContent ?? null,
    buttons: [...r.querySelectorAll('.pill')].map((b) => [b.textContent, b.disabled]),
  }));
  const pulling = [[`正在拉取 ${MODEL}…`, true]];
  assert.deepEqual(await modelRow(), { line: '正在连接 Ollama…', buttons: pulling });

  // At start-up, on opening, and now.
  await page.click('#btn-doctor-again');
  await waitCalls(page, 'doctor', 3);
  assert.deepEqual(await modelRow(), { line: '正在连接 Ollama…', buttons: pulling });
  // The download's progress still reaches the row on screen.
  await deliver(page, bridge, 'pull:progress', { model: MODEL, message: 'pulling 3f1c2e: 42%' });
  assert.deepEqual(await modelRow(), { line: 'pulling 3f1c2e: 42%', buttons: pulling });

  await release(page, 'pull_model');
  await waitStatus(page, `${MODEL} 拉取完成`);
  await page.waitForFunction(() => document.querySelectorAll('#doctor-body .chip').length === 2);
  assert.deepEqual((await rows(page))[3], ['视觉模型', '✅', `${MODEL} 已就绪`, []]);
  assert.equal((await fake.requests('/api/pull')).length, 1);
});

test('a failing check never leaves the dialog at "检查中…"; a guidance skipped for an open dialog comes later', async (t) => {
  // The host refuses doctor while the test says so.
  const refuse = (page) => page.addInitScript(() => {
    const host = window.__LUMBRA_HOST__;
    const real = host.invoke.bind(host);
    window.__LUMBRA_TEST__.refuseDoctor = false;
    host.invoke = (cmd, args) => {
      if (cmd === 'doctor' && window.__LUMBRA_TEST__.refuseDoctor) return Promise.reject('command doctor is not registered');
      return real(cmd, args);
    };
  });
  const { page } = await setup(t, browser, {
    guide: true, settings: { ollamaEndpoint: NO_OLLAMA }, beforeLoad: refuse, holds: [['doctor']],
  });
  // The settings dialog is open when the start-up check answers.
  await page.click('#btn-settings');
  await waitCalls(page, 'doctor', 1, 'held');
  await release(page, 'doctor');
  assert.equal(await page.isVisible('#setup-tip'), true);
  assert.equal(await doctorOpen(page), false);
  assert.equal(await guideFlag(page), null);
  await page.keyboard.press('Escape');

  await page.evaluate(() => { window.__LUMBRA_TEST__.refuseDoctor = true; });
  await page.click('#btn-doctor');
  await page.waitForFunction(() => !document.getElementById('doctor-body').textContent.includes('检查中'));
  assert.deepEqual(await rows(page), [['自检', '❌', '没跑起来：command doctor is not registered', []]]);

  // The next start opens it.
  await page.evaluate(() => { window.__LUMBRA_TEST__.refuseDoctor = false; });
  await page.reload();
  await waitReady(page);
  await waitCalls(page, 'doctor', 1, 'held');
  await release(page, 'doctor');
  assert.equal(await doctorOpen(page), true);
  assert.equal(await guideFlag(page), '1');
});
