// The detail pane: its four drawings, the montage guarded against late answers, and
// name editing sent to the core by path.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import fs from 'node:fs/promises';
import { hold, launchBrowser, release, rowTexts, statusOf, waitCalls } from './helpers.mjs';
import { makePhoto, stampPlace } from './media.mjs';
import { analyseAll, callsOf, forFile, photoWidth, reply, setPageSettings, setupJob } from './job.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const fieldValues = (page) => page.$$eval('#detail .field', (fields) =>
  Object.fromEntries(fields.map((f) => [f.children[0].textContent, f.children[1].textContent])));

// What the core would rename each file to right now, by old file name.
async function proposals(bridge) {
  const { value } = await bridge.invoke('apply', { dryRun: true });
  return Object.fromEntries(value.renamed.map((r) => [r.fromName, r.toName]));
}

const clickRow = (page, n, modifiers) => page.click(`#rows > .row:nth-child(${n})`, { modifiers });

test('an analysed video: the montage the model saw, the facts, the name and the raw reply', async (t) => {
  const { page, fake } = await setupJob(t, browser, { names: ['a.mp4', 'b.jpg'] });
  await fake.pushGenerate(reply('海边日落', '三亚'));
  await fake.pushGenerate(forFile(1, reply('古镇石桥', '')));
  await analyseAll(page, '分析完成 2/2');
  await page.waitForFunction(() => document.getElementById('detail-picture')?.src.startsWith('data:image/jpeg;base64,'));
  assert.deepEqual(await page.$$eval('#detail .sec-title', (s) => s.map((x) => x.textContent)),
    ['发送给模型的画面', '素材信息', '命名', '模型原始返回']);
  assert.equal(await page.getAttribute('#detail-picture', 'alt'), '发送给模型的画面');
  const note = await page.textContent('#detail .montage-note');
  assert.match(note, /^\d 帧拼成 \d×\d$/);
  const facts = await fieldValues(page);
  assert.equal(facts['原始文件名'], 'a.mp4');
  assert.equal(facts['类型'], `视频 · ${note}`);
  assert.match(facts['拍摄日期'], /^(\d{4}-\d\d-\d\d|（取不到）)$/);
  assert.equal(facts['地点 / 场景'], '三亚（模型推断）');
  assert.equal(await page.inputValue('#detail-content'), '海边日落');
  assert.match(await page.inputValue('#detail-name'), /三亚_海边日落_a$/);
  assert.equal(await page.textContent('#detail-raw'), JSON.stringify({ content: '海边日落', location: '三亚' }));
  // The picture box keeps 16:9 whatever the picture's shape.
  const box = await page.$eval('#detail-shot', (b) => b.getBoundingClientRect().width / b.getBoundingClientRect().height);
  assert.ok(Math.abs(box - 16 / 9) < 0.02, String(box));

  // A photo shows itself, never larger than it is.
  await clickRow(page, 2);
  await page.waitForFunction(() => document.getElementById('detail-picture')?.naturalWidth > 0);
  assert.deepEqual(await page.$eval('#detail-picture', (i) => [i.naturalWidth, i.naturalHeight]), [photoWidth(1), 48]);
  assert.equal(await page.$('#detail .montage-note'), null);
  assert.equal((await fieldValues(page))['地点 / 场景'], '（无）');
});

test('a photo that records where it was taken shows its coordinates; with lookups off the place is the model\'s', async (t) => {
  const { page, fake, paths } = await setupJob(t, browser, { names: ['a.jpg'] });
  await stampPlace(paths[0], -33.8688, 151.2093);
  await fake.setDefault(reply('海边日落', '悉尼歌剧院'));
  await analyseAll(page, '分析完成 1/1');
  await clickRow(page, 1);
  const facts = await fieldValues(page);
  assert.equal(facts['GPS 坐标'], '-33.86880, 151.20930');
  assert.equal(facts['地点 / 场景'], '悉尼歌剧院（模型推断）');
  assert.equal(await page.$('#detail .gps-note'), null);
});

test('the pane of a photo shows the picture the model was given, made at the size of the pane', async (t) => {
  const { page, fake, paths } = await setupJob(t, browser, { names: ['big.jpg', 'small.jpg'] });
  await makePhoto(paths[0], { w: 1600, h: 1200, color: 'teal' });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 2/2');
  await clickRow(page, 1);
  await page.waitForFunction(() => document.getElementById('detail-picture')?.naturalWidth > 0);
  const asked = (await callsOf(page, 'preview_photo')).at(-1).args;
  const box = await page.$eval('#detail-shot', (b) =>
    Math.ceil(Math.max(b.clientWidth, b.clientHeight) * window.devicePixelRatio));
  assert.deepEqual(asked, { path: paths[0], size: box });
  assert.ok(box < 1280, String(box));
  assert.deepEqual(await page.$eval('#detail-picture', (i) => [i.naturalWidth, i.naturalHeight]),
    [box, Math.round((box * 3) / 4)]);

  // A file that can no longer be read says so in place of the picture.
  await fs.rm(paths[0]);
  await clickRow(page, 2);
  await clickRow(page, 1);
  await waitCalls(page, 'preview_photo', 3);
  assert.match(await page.textContent('#detail .montage-none'), /^（这张照片的画面没能读出来：无法解码这张照片/);
  assert.equal(await page.$('#detail-picture'), null);
});

test('drawing variants of a result: date, place source, fixes, raw, montage note, markup as text', async (t) => {
  const { page } = await setupJob(t, browser, { names: ['a.jpg'] });
  const base = {
    fileName: 'a.jpg', kindLabel: '照片', date: '2023-10-05', location: '上里古镇', locationSource: 'path',
    content: '古镇石桥', proposedName: 'x', windowsFixes: [], montageNote: '', raw: 'r', error: null, changed: true,
    gps: null, gpsNote: '',
  };
  const cases = [
    [{ date: '' }, (f) => assert.equal(f['拍摄日期'], '（取不到）')],
    [{ locationSource: 'path' }, (f, d) => {
      assert.equal(f['地点 / 场景'], '上里古镇（目录名）');
      assert.equal(f['GPS 坐标'], undefined);
      assert.equal(d.gpsNote, null);
    }],
    [{ locationSource: 'gps', gps: { lat: 22.543, lon: 114.0579 } }, (f) => {
      assert.equal(f['地点 / 场景'], '上里古镇（GPS）');
      assert.equal(f['GPS 坐标'], '22.54300, 114.05790');
    }],
    [{ locationSource: 'model', gps: { lat: -33.8688, lon: -70.65 }, gpsNote: 'GPS 反查没成功：请求超时' }, (f, d) => {
      assert.equal(f['地点 / 场景'], '上里古镇（模型推断）');
      assert.equal(f['GPS 坐标'], '-33.86880, -70.65000');
      assert.equal(d.gpsNote, 'GPS 反查没成功：请求超时');
      assert.equal(d.gpsNoteAfterPlace, true);
    }],
    [{ locationSource: '' }, (f) => assert.equal(f['地点 / 场景'], '上里古镇（目录名）')],
    [{ locationSource: 'model' }, (f) => assert.equal(f['地点 / 场景'], '上里古镇（模型推断）')],
    [{ location: '' }, (f) => assert.equal(f['地点 / 场景'], '（无）')],
    [{ kindLabel: '视频', montageNote: '4 帧拼成 2×2' }, (f, d) => {
      assert.equal(f['类型'], '视频 · 4 帧拼成 2×2');
      assert.equal(d.note, '4 帧拼成 2×2');
    }],
    [{ windowsFixes: ['把 : 换成了 -', '去掉了结尾的点'] }, (f, d) =>
      assert.equal(d.fixes, '已按 Windows 规则净化：把 : 换成了 -、去掉了结尾的点')],
    [{ raw: '' }, (f, d) => assert.equal(d.raw, '（空）')],
    [{ fileName: '<img src=x onerror=alert(1)>.jpg', content: '"><b>x</b>' }, (f, d) => {
      assert.equal(f['原始文件名'], '<img src=x onerror=alert(1)>.jpg');
      assert.equal(d.content, '"><b>x</b>');
      assert.equal(d.images, 1);
    }],
  ];
  for (const [change, check] of cases) {
    const drawn = await page.evaluate(async (r) => {
      const { state } = await import('/state.js');
      const { renderDetail } = await import('/detail.js');
      state.results[0] = { ...r, path: state.entries[0].path };
      state.selected = 0;
      renderDetail();
      const text = (sel) => document.querySelector(sel)?.textContent ?? null;
      return {
        note: text('#detail .montage-note'), fixes: text('#detail .fix-note'), raw: text('#detail-raw'),
        gpsNote: text('#detail .gps-note'),
        gpsNoteAfterPlace: document.querySelector('#detail .gps-note')?.previousElementSibling
          ?.firstElementChild.textContent === '地点 / 场景',
        content: document.getElementById('detail-content').value, images: document.querySelectorAll('#detail img').length,
      };
    }, { ...base, ...change });
    check(await fieldValues(page), drawn);
  }
  // The core never analysed this entry: it has no picture to give.
  await page.waitForSelector('#detail .montage-none');
  assert.match(await page.textContent('#detail .montage-none'), /^（这张照片的画面没能读出来：这条素材已不在会话里：/);
});

test('the error and not-analysed drawings', async (t) => {
  const { page, paths } = await setupJob(t, browser, { names: ['a.jpg'] });
  const dir = paths[0].slice(0, paths[0].lastIndexOf('/'));
  assert.equal(await page.textContent('#detail'),
    `素材信息文件名a.jpg类型照片所在目录${dir}还没分析点右下角「分析全部」开始`);
  await page.evaluate(async () => {
    const { state } = await import('/state.js');
    const { renderDetail } = await import('/detail.js');
    state.results[0] = { path: state.entries[0].path, fileName: 'a.jpg', error: '视频解码失败：<坏了>\n第二行' };
    renderDetail();
  });
  assert.equal(await page.textContent('#detail .sec-title'), '这一条分析失败');
  assert.equal(await page.textContent('#detail .err-box'), '视频解码失败：<坏了>\n第二行');
  assert.equal(await page.$eval('#detail .err-box', (b) => getComputedStyle(b).color), 'rgb(163, 69, 63)');
  assert.deepEqual(await fieldValues(page), { 文件: 'a.jpg', 所在目录: dir });
  assert.equal(await page.textContent('#detail .detail-hint'), '修好之后点「分析全部」，失败的那些会重跑。');
});

test('a late picture never lands on another row, montage or photo', async (t) => {
  const { page, fake, bridge, paths } = await setupJob(t, browser, { names: ['a.mp4', 'b.mp4', 'c.jpg', 'd.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 4/4');
  const picture = () => page.getAttribute('#detail-picture', 'src');
  // Either row's answer may be the slow one.
  for (const [cmd, slow, first, second] of [
    ['preview_montage', 0, 1, 2], ['preview_montage', 1, 2, 1], ['preview_photo', 2, 3, 4], ['preview_photo', 3, 4, 3],
  ]) {
    await hold(page, cmd, paths[slow]);
    const before = (await callsOf(page, cmd)).length;
    await clickRow(page, first);
    await clickRow(page, second);
    await waitCalls(page, cmd, before + 1);
    await page.waitForFunction(() => document.getElementById('detail-picture')?.src.startsWith('data:image/jpeg'));
    const shown = await picture();
    // The late answer is another picture, and it stays out.
    const late = await bridge.invoke(cmd, { path: paths[slow], size: (await callsOf(page, cmd)).at(-1).args.size });
    assert.notEqual(late.value, shown);
    assert.equal(await release(page, cmd, paths[slow]), 1);
    assert.equal(await picture(), shown);
  }
});

test('names are sent by path: a late answer after the list changed updates its own entry', async (t) => {
  const { page, fake, bridge, paths } = await setupJob(t, browser);
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 3/3');
  const before = await proposals(bridge);

  // Commit b's name with Enter, then remove row a while the answer is still on its way:
  // b moves to index 0 and c to index 1, where b stood.
  await hold(page, 'set_proposed_name', paths[1]);
  await clickRow(page, 2);
  await page.fill('#detail-name', '我改的名字');
  await page.press('#detail-name', 'Enter');
  await clickRow(page, 1);
  await page.keyboard.press('Delete');
  await waitCalls(page, 'remove_entries', 1);
  assert.equal(await release(page, 'set_proposed_name', paths[1]), 1);
  const copies = await page.evaluate(async () => (await import('/state.js')).state.results.map((r) => r.proposedName));
  assert.equal(copies[0], '我改的名字');
  assert.equal(copies[1], before['c.jpg'].replace(/\.jpg$/, ''));
  assert.deepEqual(await proposals(bridge), { 'b.jpg': '我改的名字.jpg', 'c.jpg': before['c.jpg'] });

  // Typed, not committed, then another row clicked: the blur commits it for the first row.
  await clickRow(page, 2);
  await page.fill('#detail-name', '第二个名字');
  await clickRow(page, 1);
  await waitCalls(page, 'set_proposed_name', 2);
  assert.equal((await proposals(bridge))['c.jpg'], '第二个名字.jpg');
  assert.equal(await page.inputValue('#detail-name'), '我改的名字');
});

test('a failed name commit reports the core text and keeps the typed name', async (t) => {
  const { page, fake } = await setupJob(t, browser, { names: ['a.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 1/1');
  // The session no longer knows the file: the core refuses the name.
  await page.evaluate(() => window.__LUMBRA_HOST__.invoke('clear_session', {}));
  await page.fill('#detail-name', '新名字');
  await page.press('#detail-name', 'Enter');
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
  assert.notEqual((await statusOf(page)).text, '');
  const copy = await page.evaluate(async () => (await import('/state.js')).state.results[0].proposedName);
  assert.equal(copy, '新名字');
});

test('editing the content phrase rebuilds the name from the current settings', async (t) => {
  const { page, fake, bridge } = await setupJob(t, browser, { names: ['DSC_0001.jpg'] });
  await fake.setDefault(reply('海边日落', '三亚'));
  await analyseAll(page, '分析完成 1/1');
  const date = await page.evaluate(async () => (await import('/state.js')).state.results[0].date);
  const cases = [
    // [settings, date shown, content typed, rebuilt name]
    [{ includeDate: false, includeLocation: false, includeContent: false, includeOriginal: true }, date, '', 'DSC_0001'],
    [{ includeDate: true, includeLocation: false, includeContent: true, includeOriginal: false }, '', '古镇石桥', '古镇石桥'],
    [{ includeDate: true, includeLocation: true, includeContent: true, includeOriginal: true, separator: '-' }, '2023-10-05',
      '竹林', '2023-10-05-三亚-竹林-DSC_0001'],
  ];
  for (const [settings, shownDate, typed, want] of cases) {
    await setPageSettings(page, { separator: '_', ...settings });
    await page.evaluate(async (d) => { (await import('/state.js')).state.results[0].date = d; }, shownDate);
    await page.fill('#detail-content', typed);
    assert.equal(await page.inputValue('#detail-name'), want);
    await page.waitForFunction((w) => window.__LUMBRA_TEST__.calls.some((c) => c.cmd === 'set_proposed_name' && c.args.name === w), want);
    await page.waitForFunction((w) => document.querySelector('#rows > .row .badge').textContent === w,
      want === 'DSC_0001' ? '名未变' : '已命名');
    assert.equal((await proposals(bridge))['DSC_0001.jpg'], want === 'DSC_0001' ? undefined : `${want}.jpg`);
  }
  assert.deepEqual((await rowTexts(page))[0].slice(0, 3), ['1', '已命名', 'DSC_0001.jpg']);

  // During a run the typing is kept but the name is not rebuilt.
  const sent = (await callsOf(page, 'set_proposed_name')).length;
  await page.evaluate(async () => { (await import('/state.js')).state.busy = true; });
  await page.fill('#detail-content', '只改了内容');
  assert.equal(await page.inputValue('#detail-name'), '2023-10-05-三亚-竹林-DSC_0001');
  const copy = await page.evaluate(async () => (await import('/state.js')).state.results[0].content);
  assert.equal(copy, '只改了内容');
  assert.equal((await callsOf(page, 'set_proposed_name')).length, sent);
});
