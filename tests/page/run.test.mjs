// "分析全部": the preflight, one analyze call per file, the counters and final texts,
// the guard against a second run, and the fallback progress display. Parallel calls and
// stopping: pipeline.test.mjs.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  addFolder, deliver, hold, launchBrowser, release, rowTexts, statusOf, waitCalls, waitStatus,
} from './helpers.mjs';
import { MODEL, analyseAll, callsOf, forFile, reply, setPageSettings, setupJob } from './job.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

test('the preflight names the first configuration fault and analyses nothing', async (t) => {
  const { page, fake } = await setupJob(t, browser, { names: ['a.jpg'] });
  const cases = [
    [{ ollamaModel: '   ' }, null, '还没填本机模型名 —— 打开「设置」→「刷新本机已装模型」挑一个'],
    [{ ollamaEndpoint: 'http://127.0.0.1:9' }, null, /^连不上 Ollama（http:\/\/127\.0\.0\.1:9）：.+/],
    [{}, [], `Ollama 在跑，但本机一个模型都没有 —— 先执行：ollama pull ${MODEL}`],
    // Only the tag differs: not the same model.
    [{ ollamaModel: ' qwen2.5vl:3b ' }, [MODEL, 'llava:13b'],
      '本机没有「qwen2.5vl:3b」；已装的是：qwen2.5vl:7b、llava:13b —— 在「设置」里换一个'],
  ];
  const defaults = await page.evaluate(async () => ({ ...(await import('/state.js')).state.settings }));
  for (const [settings, models, want] of cases) {
    await setPageSettings(page, { ...defaults, ...settings });
    await fake.setModels(models ?? [MODEL]);
    await page.click('#btn-analyze');
    await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
    const { text } = await statusOf(page);
    if (want instanceof RegExp) assert.match(text, want);
    else assert.equal(text, want);
    // Nothing was disabled: the next press starts afresh.
    assert.equal(await page.isDisabled('#btn-analyze'), false);
    // A grey dot again, so the next case waits for its own answer.
    await page.evaluate(async () => (await import('/state.js')).setStatus('', ''));
  }
  assert.equal((await callsOf(page, 'analyze')).length, 0);
  assert.equal((await fake.requests('/api/generate')).length, 0);
  // The empty-model case never asked the service (the other engine: openai.test.mjs).
  assert.equal((await callsOf(page, 'ollama_models')).length, 3);
});

test('three files of which the second fails: one call each, counters, badges and the red dot', async (t) => {
  const { page, fake } = await setupJob(t, browser);
  await fake.pushGenerate(forFile(0, reply('海边日落', '三亚')));
  await fake.pushGenerate(forFile(1, { status: 500, body: JSON.stringify({ error: 'model runner crashed' }) }));
  await fake.pushGenerate(forFile(2, reply('古镇石桥', '上里古镇')));
  await analyseAll(page, '分析完成 2/3，1 个失败（点开那一行看原因）');
  assert.equal((await statusOf(page)).dot, 'dot err');
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['已命名', '出错', '已命名']);
  const analyze = await callsOf(page, 'analyze');
  assert.deepEqual(analyze.map((c) => c.args.paths.length), [1, 1, 1]);
  assert.deepEqual(analyze.map((c) => c.args.settings.ollamaEndpoint), [fake.endpoint, fake.endpoint, fake.endpoint]);
  assert.equal(await page.textContent('#count-text'), '共 3 个 · 已分析 2');
  assert.equal(await page.isDisabled('#btn-apply'), false);

  // The failed row's pane says why; a second press retries exactly that file.
  await page.click('#rows > .row:nth-child(2)');
  assert.equal(await page.textContent('#detail .sec-title'), '这一条分析失败');
  assert.match(await page.textContent('#detail .err-box'), /model runner crashed/);
  await fake.pushGenerate(reply('竹林小径', '青城山'));
  await analyseAll(page, '分析完成 1/1');
  assert.equal((await statusOf(page)).dot, 'dot ok');
  assert.equal((await callsOf(page, 'analyze')).length, 4);
  assert.equal((await fake.requests('/api/generate')).length, 4);

  // All analysed: nothing is sent, not even the preflight.
  const before = (await callsOf(page)).length;
  await page.click('#btn-analyze');
  await waitStatus(page, '所有素材都已经分析过了');
  assert.equal((await callsOf(page)).length, before);
});

test('a rejected analyze call leaves the error shell in the row and the pane', async (t) => {
  const { page, paths } = await setupJob(t, browser, { names: ['gone.jpg', 'kept.jpg'] });
  await fs.rm(paths[0]);
  await analyseAll(page, '分析完成 1/2，1 个失败（点开那一行看原因）');
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['出错', '已命名']);
  await page.click('#rows > .row:nth-child(1)');
  assert.equal(await page.textContent('#detail .sec-title'), '这一条分析失败');
  assert.notEqual((await page.textContent('#detail .err-box')).trim(), '');
  assert.match(await page.textContent('#detail'), /文件gone\.jpg/);
});

// Every status text shown, from before the page's scripts run.
const recordStatuses = (page) => page.addInitScript(() => {
  window.__LUMBRA_TEST__.statuses = [];
  document.addEventListener('DOMContentLoaded', () => {
    const text = document.getElementById('status-text');
    new MutationObserver(() => window.__LUMBRA_TEST__.statuses.push(text.textContent))
      .observe(text, { childList: true, characterData: true, subtree: true });
  });
});

test('a double press starts one run; controls follow the run; its own progress events are ignored', async (t) => {
  const { page, fake, bridge } = await setupJob(t, browser, { names: ['a.jpg', 'b.jpg'], beforeLoad: recordStatuses });
  await fake.pushGenerate(forFile(0, { ...reply('海边日落', '三亚'), hold: true }));
  await fake.pushGenerate(forFile(1, { ...reply('古镇石桥', '上里古镇'), hold: true }));
  await page.dblclick('#btn-analyze');
  // Both files are handed out: one is with the model, the other waits for it. The file
  // waited on longest is named, counted from 1.
  await fake.waitHeld(1);
  await waitStatus(page, '分析中 1/2 · a.jpg');
  for (const id of ['btn-apply', 'btn-add-files', 'btn-add-folder', 'btn-clear', 'btn-remove']) {
    assert.equal(await page.isDisabled(`#${id}`), true, id);
  }
  for (const id of ['btn-analyze', 'btn-undo', 'btn-settings', 'btn-doctor', 'btn-media']) {
    assert.equal(await page.isDisabled(`#${id}`), false, id);
  }
  assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  // The pane of an entry not analysed yet says it is coming.
  await page.click('#rows > .row:nth-child(2)');
  assert.match(await page.textContent('#detail'), /正在分析…每跑完一条，这里会自动更新/);
  await deliver(page, bridge, 'analyze:progress', { done: 4, total: 9, name: 'other.mp4' });
  assert.equal((await statusOf(page)).text, '分析中 1/2 · a.jpg');

  await fake.release();
  await fake.waitHeld(1);
  await fake.release();
  await waitStatus(page, '分析完成 2/2');
  // Whichever reached the model first, the second is the 2nd of 2.
  const shown = await page.evaluate(() => window.__LUMBRA_TEST__.statuses.filter((s) => s.startsWith('分析中')));
  assert.equal(shown[0], '分析中 1/2 · a.jpg');
  for (const s of shown) assert.match(s, /^分析中 (1\/2 · a|2\/2 · [ab])\.jpg$/);
  assert.ok(shown.some((s) => s.startsWith('分析中 2/2')), shown.join('\n'));
  assert.equal((await callsOf(page, 'ollama_models')).length, 1);
  assert.equal((await callsOf(page, 'analyze')).length, 2);
  assert.equal((await callsOf(page, 'cancel_analysis')).length, 1); // the one at start-up
  assert.equal(await page.textContent('#btn-analyze'), '分析全部');
  assert.equal(await page.isDisabled('#btn-apply'), false);
  // Row 2 was selected during the run: its pane shows the result now.
  assert.equal(await page.inputValue('#detail-content'), '古镇石桥');

  // Outside a run the events are the status line's.
  await deliver(page, bridge, 'analyze:progress', { done: 2, total: 5, name: 'c.mp4' });
  assert.deepEqual(await statusOf(page), { text: '分析中 3/5 · c.mp4', dot: 'dot busy' });
  await deliver(page, bridge, 'analyze:progress', { done: 5, total: 5, name: '' });
  assert.deepEqual(await statusOf(page), { text: '分析完成 共 5 个', dot: 'dot ok' });
  // A one-file call is the page's own, even when its event comes after the run.
  await deliver(page, bridge, 'analyze:progress', { done: 1, total: 1, name: '' });
  assert.equal((await statusOf(page)).text, '分析完成 共 5 个');
});

test('a run in which no proposal differs from its file name keeps "执行重命名" disabled', async (t) => {
  const { page, fake } = await setupJob(t, browser, {
    names: ['a.jpg', 'b.jpg'],
    settings: { includeDate: false, includeLocation: false, includeContent: false, includeOriginal: true },
  });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 2/2');
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['名未变', '名未变']);
  assert.equal(await page.isDisabled('#btn-apply'), true);
});

// The controls of a page with no run going on.
const idle = async (page) => ({
  button: await page.textContent('#btn-analyze'),
  adding: !(await page.isDisabled('#btn-add-folder')),
  busy: await page.evaluate(async () => (await import('/state.js')).state.busy),
});

// "清空列表？" or the rename dialog opened while the model service is still being asked:
// the run starts only once the question is answered, with the rows then left, and ends
// like any other whatever the answer did to the list.
test('a question about the list asked during the preflight is answered before the run starts', async (t) => {
  const { page, bridge, fake, folder } = await setupJob(t, browser, { names: ['a.jpg', 'b.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  // Presses "分析全部", opens the question with `ask` while the preflight waits, then lets
  // the preflight's answer through.
  const askDuringPreflight = async (ask, dialog) => {
    await hold(page, 'ollama_models');
    await page.click('#btn-analyze');
    await waitCalls(page, 'ollama_models', 1, 'held');
    await page.click(ask);
    await page.waitForFunction((id) => document.getElementById(id).open, dialog);
    assert.equal(await release(page, 'ollama_models'), 1);
    assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  };

  // Cleared: nothing is left to analyse, and the run is over.
  await askDuringPreflight('#btn-clear', 'dlg-confirm');
  await page.click('#confirm-ok');
  await waitStatus(page, '列表已清空（磁盘上的文件没动）');
  await page.waitForFunction(() => document.getElementById('btn-analyze').textContent === '分析全部');
  assert.deepEqual(await idle(page), { button: '分析全部', adding: true, busy: false });
  assert.equal((await callsOf(page, 'analyze')).length, 0);

  // Not cleared: the run goes on with the rows.
  await addFolder(page, bridge, folder, '新增 2 个素材（共 2 个）');
  await askDuringPreflight('#btn-clear', 'dlg-confirm');
  await page.click('#dlg-confirm button[value="cancel"]');
  await waitStatus(page, '分析完成 2/2');
  assert.deepEqual(await idle(page), { button: '分析全部', adding: true, busy: false });

  // Renamed: the renamed files are gone from the list, the one not analysed with them.
  const later = path.join(bridge.dir, 'later');
  await fs.mkdir(later);
  await fs.copyFile(path.join(folder, 'a.jpg'), path.join(later, 'c.jpg'));
  await addFolder(page, bridge, later, '新增 1 个素材（共 3 个）');
  await askDuringPreflight('#btn-apply', 'dlg-apply');
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 2 个 · 可点「撤销」还原');
  await page.waitForFunction(() => document.getElementById('btn-analyze').textContent === '分析全部');
  assert.deepEqual(await idle(page), { button: '分析全部', adding: true, busy: false });
  assert.equal((await callsOf(page, 'analyze')).length, 2);
  assert.equal(await page.textContent('#count-text'), '共 0 个');
});

// Nothing the page offers changes the list during a run, but should it change, the run
// takes no file that left it and still ends with its controls back and a true count.
test('a run ends cleanly whatever happens to the list meanwhile', async (t) => {
  const { page, fake } = await setupJob(t, browser);
  await fake.setDefault({ ...reply('海边日落', '三亚'), hold: true });
  await page.click('#btn-analyze');
  await fake.waitHeld(1);
  await page.evaluate(async () => (await import('/list.js')).emptyList());
  // The one with the model, then the one prepared meanwhile; the third is never sent.
  await fake.release();
  await fake.waitHeld(1);
  await fake.release();
  await waitStatus(page, '分析完成 0/0');
  assert.deepEqual(await idle(page), { button: '分析全部', adding: true, busy: false });
  assert.equal((await callsOf(page, 'analyze')).length, 2);
  assert.equal(await page.textContent('#count-text'), '共 0 个');
});
