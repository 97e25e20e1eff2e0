// "执行重命名" and "撤销": the preview dialog, the real run on real files, the remembered
// undo log across a reload, and the failures.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { addFolder, launchBrowser, rowTexts, statusOf, waitCalls, waitReady, waitStatus } from './helpers.mjs';
import { makePhoto, makeRaw, stampTaken } from './media.mjs';
import { analyseAll, callsOf, forFile, photoWidth, reply, setupJob } from './job.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const UNDO_KEY = 'lumbra.lastUndoLog';
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), UNDO_KEY);

// File name → sha256 of its bytes.
async function folderState(folder) {
  const out = {};
  for (const name of (await fs.readdir(folder)).sort()) {
    out[name] = crypto.createHash('sha256').update(await fs.readFile(path.join(folder, name))).digest('hex');
  }
  return out;
}

const dialogOpen = (page) => page.$eval('#dlg-apply', (d) => d.open);

async function openPreview(page) {
  await page.click('#btn-apply');
  await page.waitForFunction(() => document.getElementById('dlg-apply').open);
  return page.evaluate(() => ({
    title: document.getElementById('apply-title').textContent,
    body: document.getElementById('apply-body').textContent,
    lines: [...document.querySelectorAll('#apply-list .row')].map((r) =>
      [...r.children].map((c) => [c.textContent, c.title])),
  }));
}

test('preview, cancel, rename, reload, undo: every file keeps its bytes and gets its name back', async (t) => {
  const { page, fake, folder } = await setupJob(t, browser, { settings: { includeDate: false } });
  await fake.pushGenerate(forFile(0, reply('海边日落', '三亚')));
  await fake.pushGenerate(forFile(1, reply('古镇石桥', '上里古镇')));
  await fake.pushGenerate(forFile(2, reply('海边日落', '三亚')));
  await analyseAll(page, '分析完成 3/3');
  const original = await folderState(folder);

  const preview = await openPreview(page);
  assert.equal(preview.title, '确认重命名 3 个文件？');
  assert.equal(preview.body, '只改文件名，源文件内容与所在目录不变。执行后会写一份撤销日志，可随时还原。');
  // The same proposal twice: the core resolves the clash; the dialog shows its answer.
  assert.deepEqual(preview.lines, [
    [['a.jpg', path.join(folder, 'a.jpg')], ['→', ''], ['三亚_海边日落_a.jpg', path.join(folder, '三亚_海边日落_a.jpg')], ['', '']],
    [['b.jpg', path.join(folder, 'b.jpg')], ['→', ''], ['上里古镇_古镇石桥_b.jpg', path.join(folder, '上里古镇_古镇石桥_b.jpg')], ['', '']],
    [['c.jpg', path.join(folder, 'c.jpg')], ['→', ''], ['三亚_海边日落_c.jpg', path.join(folder, '三亚_海边日落_c.jpg')], ['', '']],
  ]);

  // "取消" and Escape rename nothing and keep the list.
  await page.click('#dlg-apply button[value="cancel"]');
  assert.equal(await dialogOpen(page), false);
  await openPreview(page);
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(page), false);
  assert.deepEqual(await folderState(folder), original);
  assert.equal((await rowTexts(page)).length, 3);
  assert.equal((await callsOf(page, 'apply')).filter((c) => !c.args.dryRun).length, 0);

  await openPreview(page);
  await page.click('#dlg-apply button[value="ok"]');
  assert.deepEqual(await waitStatus(page, '已重命名 3 个 · 可点「撤销」还原'), { text: '已重命名 3 个 · 可点「撤销」还原', dot: 'dot ok' });
  const renamed = await folderState(folder);
  assert.deepEqual(Object.keys(renamed), ['三亚_海边日落_a.jpg', '三亚_海边日落_c.jpg', '上里古镇_古镇石桥_b.jpg'].sort());
  assert.deepEqual(Object.values(renamed).sort(), Object.values(original).sort());
  // The list and the session are emptied; the log is remembered.
  assert.equal((await rowTexts(page)).length, 0);
  assert.equal(await page.textContent('#count-text'), '共 0 个');
  assert.equal(await page.textContent('#detail .ph-title'), '未选择');
  const log = await stored(page);
  assert.match(log, /lumbra_undo_\d+\.json$/);
  assert.deepEqual((await callsOf(page)).slice(-2).map((c) => c.cmd), ['apply', 'clear_session']);

  // A reload starts a new page: the remembered log still undoes the batch.
  await page.reload();
  await waitReady(page);
  await page.click('#btn-undo');
  assert.deepEqual(await waitStatus(page, '已还原 3 个文件'), { text: '已还原 3 个文件', dot: 'dot ok' });
  assert.deepEqual(await folderState(folder), original);
  assert.equal(await stored(page), null);
  await page.click('#btn-undo');
  assert.deepEqual(await waitStatus(page, '没有可撤销的记录（本次及上次运行都没有执行过重命名）'),
    { text: '没有可撤销的记录（本次及上次运行都没有执行过重命名）', dot: 'dot err' });
});

test('companion files: counted on their line and in the status, named in the tooltip, undone with the rest', async (t) => {
  const { page, fake, folder } = await setupJob(t, browser, { names: ['DJI_0001.jpg', 'b.jpg'], settings: { includeDate: false } });
  await fs.writeFile(path.join(folder, 'DJI_0001.SRT'), 'telemetry');
  await fs.writeFile(path.join(folder, 'DJI_0001.jpg.xmp'), 'edits');
  await fake.pushGenerate(forFile(0, reply('航拍海岸', '三亚')));
  await fake.pushGenerate(forFile(1, reply('古镇石桥', '上里古镇')));
  await analyseAll(page, '分析完成 2/2');
  const original = await folderState(folder);

  const preview = await openPreview(page);
  assert.equal(preview.title, '确认重命名 2 个文件？');
  assert.deepEqual(preview.lines.map((line) => line[3]), [
    ['+2 个附属文件', 'DJI_0001.SRT → 三亚_航拍海岸_DJI_0001.SRT\nDJI_0001.jpg.xmp → 三亚_航拍海岸_DJI_0001.jpg.xmp'],
    ['', ''],
  ]);
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 4 个（含 2 个附属文件） · 可点「撤销」还原');
  assert.deepEqual(Object.keys(await folderState(folder)), [
    '三亚_航拍海岸_DJI_0001.SRT', '三亚_航拍海岸_DJI_0001.jpg', '三亚_航拍海岸_DJI_0001.jpg.xmp', '上里古镇_古镇石桥_b.jpg',
  ].sort());
  await page.click('#btn-undo');
  await waitStatus(page, '已还原 4 个文件');
  assert.deepEqual(await folderState(folder), original);
});

test('a RAW beside its JPEG: one model request, named after it, edited with it, renamed with it', async (t) => {
  const { page, bridge, fake, folder } = await setupJob(t, browser, { names: ['IMG_0001.jpg', 'b.jpg'], settings: { includeDate: false } });
  // One shot: both record the same second. Followers are never decoded.
  await stampTaken(path.join(folder, 'IMG_0001.jpg'), '2024:02:10 17:45:12');
  await makeRaw(path.join(folder, 'IMG_0001.dng'), '2024:02:10 17:45:12');
  await addFolder(page, bridge, folder, '新增 1 个素材（共 3 个）');
  await fake.pushGenerate(forFile(0, reply('海边日落', '三亚')));
  await fake.pushGenerate(forFile(1, reply('古镇石桥', '上里古镇')));
  await analyseAll(page, '分析完成 3/3');
  assert.equal((await fake.requests('/api/generate')).length, 2);
  const calls = (await callsOf(page, 'analyze')).map((c) => c.args.paths.map((p) => path.basename(p)));
  assert.deepEqual(calls.sort(), [['IMG_0001.jpg', 'IMG_0001.dng'], ['b.jpg']].sort());

  await page.click('#rows > .row:nth-child(3)');
  assert.match(await page.textContent('#detail'), /成对跟着 IMG_0001\.jpg 命名（RAW\+JPEG，只分析了 JPEG）/);
  // The raw's pane shows the picture the model was given: its JPEG's.
  await page.waitForFunction(() => document.getElementById('detail-picture')?.naturalWidth > 0);
  assert.equal((await callsOf(page, 'preview_photo')).at(-1).args.path, path.join(folder, 'IMG_0001.jpg'));
  assert.equal(await page.inputValue('#detail-name'), '三亚_海边日落_IMG_0001');
  await page.click('#rows > .row:nth-child(1)');
  assert.match(await page.textContent('#detail'), /成对和 IMG_0001\.dng 共用一个名字（RAW\+JPEG）/);

  // An edit of the picture is an edit of its raw.
  await page.fill('#detail-content', '落日余晖');
  await page.waitForFunction(() => window.__LUMBRA_TEST__.calls.filter((c) => c.cmd === 'set_proposed_name').length === 2);
  const preview = await openPreview(page);
  assert.deepEqual(preview.lines.map((l) => [l[0][0], l[2][0]]), [
    ['IMG_0001.jpg', '三亚_落日余晖_IMG_0001.jpg'],
    ['b.jpg', '上里古镇_古镇石桥_b.jpg'],
    ['IMG_0001.dng', '三亚_落日余晖_IMG_0001.dng'],
  ]);
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 3 个 · 可点「撤销」还原');
  assert.deepEqual((await fs.readdir(folder)).sort(),
    ['三亚_落日余晖_IMG_0001.dng', '三亚_落日余晖_IMG_0001.jpg', '上里古镇_古镇石桥_b.jpg'].sort());
});

test('"撤销" undoes the batch renamed last and no other; the history lists and undoes any', async (t) => {
  const { page, bridge, fake, folder } = await setupJob(t, browser, { names: ['a.jpg', 'b.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 2/2');
  await page.click('#btn-apply');
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 2 个 · 可点「撤销」还原');
  const renamedFirst = Object.keys(await folderState(folder));

  const second = path.join(bridge.dir, '第二批');
  await fs.mkdir(second);
  await makePhoto(path.join(second, 'c.jpg'), { w: 64, h: 48, color: 'teal' });
  await addFolder(page, bridge, second, '新增 1 个素材（共 1 个）');
  await analyseAll(page, '分析完成 1/1');
  await page.click('#btn-apply');
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 1 个 · 可点「撤销」还原');

  await page.click('#btn-history');
  await page.waitForFunction(() => document.getElementById('dlg-history').open);
  const lines = () => page.$$eval('#history-list .row', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
  const listed = await lines();
  assert.deepEqual(listed.map((l) => [l[1], l[2], l[3]]), [[second, '1 个文件', '撤销这批'], [folder, '2 个文件', '撤销这批']]);
  for (const l of listed) assert.match(l[0], /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  await page.click('#dlg-history button[value="close"]');

  // "撤销" takes the batch renamed last; pressed again it does not reach back to the
  // batch before, in another folder.
  await page.click('#btn-undo');
  await waitStatus(page, '已还原 1 个文件');
  assert.deepEqual(await fs.readdir(second), ['c.jpg']);
  assert.equal(await stored(page), null);
  await page.click('#btn-undo');
  assert.deepEqual(await waitStatus(page, '没有可撤销的记录（本次及上次运行都没有执行过重命名）'),
    { text: '没有可撤销的记录（本次及上次运行都没有执行过重命名）', dot: 'dot err' });
  assert.deepEqual(Object.keys(await folderState(folder)), renamedFirst);

  // The older batch is undone from the history, where the user sees which it is.
  await page.click('#btn-history');
  await page.waitForFunction(() => document.querySelectorAll('#history-list .row').length === 1);
  assert.equal((await lines())[0][1], folder);
  await page.click('#history-list .row:nth-child(1) button');
  await waitStatus(page, '已还原 2 个文件');
  assert.deepEqual(Object.keys(await folderState(folder)), ['a.jpg', 'b.jpg']);
  await page.waitForSelector('#history-list .none');
  assert.equal(await page.textContent('#history-list'), '没有可撤销的重命名');
});

// Analyses finish in any order; the list decides which of two equal names keeps it plain.
test('the order of the list decides the suffixes, whichever analysis finished first', async (t) => {
  const { page, fake, folder, paths } = await setupJob(t, browser, {
    settings: { parallelRequests: 3, includeDate: false, includeOriginal: false },
  });
  await fake.setParallel(3);
  await fake.setDefault({ ...reply('海边日落', '三亚'), hold: true });
  const original = await folderState(folder);
  await page.click('#btn-analyze');
  await fake.waitHeld(3);
  // c, then b, then a: the session stores them in that order.
  for (const [k, answered] of [[2, 1], [1, 2], [0, 3]]) {
    await fake.release(photoWidth(k));
    await waitCalls(page, 'analyze', answered);
  }
  await waitStatus(page, '分析完成 3/3');
  const want = [['a.jpg', '三亚_海边日落.jpg'], ['b.jpg', '三亚_海边日落-2.jpg'], ['c.jpg', '三亚_海边日落-3.jpg']];
  const preview = await openPreview(page);
  assert.deepEqual(preview.lines.map((l) => [l[0][0], l[2][0]]), want);
  assert.deepEqual((await callsOf(page, 'apply')).at(-1).args.order, paths);
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 3 个 · 可点「撤销」还原');
  const renamed = await folderState(folder);
  for (const [from, to] of want) assert.equal(renamed[to], original[from], `${from} → ${to}`);
});

test('undo says how many files of the batch were renamed or replaced since and left alone', async (t) => {
  const { page, fake, folder } = await setupJob(t, browser, { names: ['a.jpg', 'b.jpg', 'c.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 3/3');
  await page.click('#btn-apply');
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 3 个 · 可点「撤销」还原');
  const renamed = (await fs.readdir(folder)).sort();
  // Since then: one renamed by hand, one replaced by another file under its name.
  await fs.rename(path.join(folder, renamed[0]), path.join(folder, '我自己改的.jpg'));
  // Replaced as editors save: written aside, then moved over the name.
  await fs.writeFile(path.join(folder, 'saved.tmp'), 'another file');
  await fs.rename(path.join(folder, 'saved.tmp'), path.join(folder, renamed[1]));
  await page.click('#btn-undo');
  assert.deepEqual(await waitStatus(page, '已还原 1 个文件，2 个之后又被改名或替换，没有动'),
    { text: '已还原 1 个文件，2 个之后又被改名或替换，没有动', dot: 'dot ok' });
  assert.deepEqual((await fs.readdir(folder)).sort(), ['c.jpg', renamed[1], '我自己改的.jpg'].sort());
  assert.equal(await fs.readFile(path.join(folder, renamed[1]), 'utf8'), 'another file');
});

test('250 renames and a skip: 200 lines listed, the title counts 250, the skip sentence follows', async (t) => {
  const names = Array.from({ length: 251 }, (_, i) => `IMG_${String(i).padStart(4, '0')}.jpg`);
  const { page, fake } = await setupJob(t, browser, { names, settings: { includeDate: false } });
  // The first file's analysis fails: the core skips it.
  await fake.pushGenerate(forFile(0, { status: 500, body: JSON.stringify({ error: 'out of memory' }) }));
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 250/251，1 个失败（点开那一行看原因）', 400000);
  const preview = await openPreview(page);
  assert.equal(preview.title, '确认重命名 250 个文件？');
  assert.equal(preview.body, '只改文件名，源文件内容与所在目录不变。执行后会写一份撤销日志，可随时还原。 另有 1 个会被跳过。');
  assert.equal(preview.lines.length, 200);
  assert.equal(preview.lines[0][0][0], 'IMG_0001.jpg');
  assert.equal(preview.lines[199][0][0], 'IMG_0200.jpg');
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 250 个，跳过 1 个 · 可点「撤销」还原');
});

test('failures: a failed preview or real run keeps the list and the session; a failed undo keeps the log', async (t) => {
  const failing = (page) => page.addInitScript(() => {
    const host = window.__LUMBRA_HOST__;
    const real = host.invoke.bind(host);
    window.__LUMBRA_TEST__.failApply = null;
    host.invoke = (cmd, args) => {
      const fail = window.__LUMBRA_TEST__.failApply;
      if (cmd === 'apply' && fail && fail.dryRun === args.dryRun) return Promise.reject(fail.text);
      return real(cmd, args);
    };
  });
  const { page, fake, folder, bridge } = await setupJob(t, browser, { beforeLoad: failing });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 3/3');
  const original = await folderState(folder);

  for (const dryRun of [true, false]) {
    const text = `重命名出错了（${dryRun ? '预览' : '执行'}）`;
    await page.evaluate((f) => window.__LUMBRA_TEST__.failApply = f, { dryRun, text });
    await page.click('#btn-apply');
    if (!dryRun) {
      await page.waitForFunction(() => document.getElementById('dlg-apply').open);
      await page.click('#dlg-apply button[value="ok"]');
    }
    assert.deepEqual(await waitStatus(page, text), { text, dot: 'dot err' });
    assert.equal((await rowTexts(page)).length, 3);
    assert.equal((await (await bridge.invoke('apply', { dryRun: true })).value.renamed.length), 3);
    assert.deepEqual(await folderState(folder), original);
    assert.equal(await stored(page), null);
  }

  await page.evaluate(() => {
    window.__LUMBRA_TEST__.failApply = null;
    localStorage.setItem('lumbra.lastUndoLog', '/nonexistent/lumbra_undo_1.json');
  });
  await page.reload();
  await waitReady(page);
  assert.equal(await stored(page), '/nonexistent/lumbra_undo_1.json');
  // The failing undo keeps the log path for another try.
  await page.click('#btn-undo');
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
  assert.match((await statusOf(page)).text, /^读取撤销日志失败：/);
  assert.equal(await stored(page), '/nonexistent/lumbra_undo_1.json');
});

// The files vanished after the preview: "撤销" must not undo an older batch by surprise.
test('an apply whose real run renames nothing forgets the earlier log', async (t) => {
  const { page, fake, folder, paths } = await setupJob(t, browser, { names: ['a.jpg', 'b.jpg'] });
  await page.evaluate(async () => (await import('/state.js')).rememberUndoLog('/somewhere/lumbra_undo_1.json'));
  assert.equal(await stored(page), '/somewhere/lumbra_undo_1.json');
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 2/2');
  await openPreview(page);
  for (const p of paths) await fs.rm(p);
  await page.click('#dlg-apply button[value="ok"]');
  await waitStatus(page, '已重命名 0 个，跳过 2 个');
  assert.equal(await stored(page), null);
  assert.deepEqual(await fs.readdir(folder), []);
});
