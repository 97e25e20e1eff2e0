// The media list: adding by dialog and by drop, picking, removing, clearing, the media
// target, and a long list drawn only where it is seen.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  addFolder, launchBrowser, makeMedia, rowClasses, rowTexts, setup, statusOf, waitCalls, waitReady, waitStatus,
} from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const row = (i) => `#rows > .row[data-i="${i}"]`;
const names = (page) => rowTexts(page).then((rows) => rows.map((r) => r[2]));
const detailText = (page) => page.textContent('#detail');

// Puts error records for these paths into the core's session: an empty file fails its
// analysis, and a failed file is still stored. The endpoint is a closed local port.
async function seedSession(bridge, paths) {
  const settings = (await bridge.invoke('load_settings')).value;
  const answer = await bridge.invoke('analyze', { paths, settings: { ...settings, ollamaEndpoint: 'http://127.0.0.1:9' } });
  assert.equal(answer.ok, true, answer.error);
}
const inSession = async (bridge, p) => (await bridge.invoke('set_proposed_name', { path: p, name: 'x' })).ok;

test('adding by dialog: new entries, first one selected, duplicates and a cancelled dialog add nothing', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['b.mp4', 'A.MOV', 'c.jpg', 'notes.txt']);
  const added = await addFolder(page, bridge, dir, '新增 2 个素材（共 2 个）');
  assert.equal(added.dot, 'dot ok');
  // Sorted by the core; the type column shows the real extension in lower case, the
  // kind is in its tooltip and the full path in the name's.
  assert.deepEqual(await rowTexts(page), [['1', '待分析', 'A.MOV', 'mov'], ['2', '待分析', 'b.mp4', 'mp4']]);
  assert.equal(await page.getAttribute(`${row(0)} .c-name`, 'title'), path.join(dir, 'A.MOV'));
  assert.equal(await page.getAttribute(`${row(0)} .c-type`, 'title'), '视频');
  assert.deepEqual(await rowClasses(page), ['row selected', 'row']);
  assert.equal(await detailText(page), `素材信息文件名A.MOV类型视频所在目录${dir}还没分析点右下角「分析全部」开始`);
  assert.equal(await page.textContent('#count-text'), '共 2 个 · 已分析 0');
  assert.equal(await page.isVisible('#empty'), false);

  // A file picked alone is appended; the selection stays where it was.
  await fs.writeFile(path.join(bridge.dir, 'd.mkv'), '');
  await bridge.pick([path.join(bridge.dir, 'd.mkv'), path.join(dir, 'b.mp4')]);
  await page.click('#btn-add-files');
  await waitStatus(page, '新增 1 个素材（共 3 个）');
  assert.deepEqual(await names(page), ['A.MOV', 'b.mp4', 'd.mkv']);
  assert.deepEqual(await rowClasses(page), ['row selected', 'row', 'row']);

  const again = await addFolder(page, bridge, dir, '这批素材都已经在列表里了（共 3 个）');
  assert.equal(again.dot, 'dot');

  // Nothing queued: the dialog answers an empty list, as when cancelled.
  await page.click('#btn-add-folder');
  await waitCalls(page, 'pick_paths', 4);
  assert.equal((await statusOf(page)).text, '这批素材都已经在列表里了（共 3 个）');
  assert.equal(await page.evaluate(() => window.__LUMBRA_TEST__.calls.filter((c) => c.cmd === 'scan').length), 3);
  assert.equal(await page.textContent('#count-text'), '共 3 个 · 已分析 0');
});

test('extension rule of the type column', async (t) => {
  const { page } = await setup(t, browser);
  const cases = [
    ['A001.MOV', 'mov'],
    ['noext', ''],
    ['DSC_0001.tar.gz', 'gz'],
    ['C:\\a.b\\c', ''],
    ['x/y.z/w', ''],
    ['我的照片.2026', ''],
    ['raw.3FR', '3fr'],
    ['trailing.', ''],
  ];
  const got = await page.evaluate(async (list) => {
    const { extensionOf } = await import('/list.js');
    return list.map(([name]) => extensionOf(name));
  }, cases);
  assert.deepEqual(got, cases.map(([, ext]) => ext));
});

test('a scan that finds nothing names the full target label', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['notes.txt', 'photo.jpg']);
  let s = await addFolder(page, bridge, dir, '没有找到可处理的仅视频素材');
  assert.equal(s.dot, 'dot err');
  await page.click('#btn-media');
  await page.click('#btn-media');
  await makeMedia(bridge, ['readme.md'], 'nothing');
  s = await addFolder(page, bridge, path.join(bridge.dir, 'nothing'), '没有找到可处理的两者都处理素材');
  assert.equal(s.dot, 'dot err');
  assert.equal(await page.textContent('#count-text'), '共 0 个');
});

test('drag and drop: highlight follows enter and leave, a drop adds its paths', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['one.mp4', 'two.mp4']);
  const dragging = () => page.$eval('#drop-zone', (el) => el.classList.contains('dragging'));

  await bridge.emit('lumbra://drag-enter', { paths: [dir] });
  await page.waitForFunction(() => document.getElementById('drop-zone').classList.contains('dragging'));
  // The highlight is the dashed outline inside the pane on the soft green.
  const look = await page.$eval('#drop-zone', (el) => {
    const cs = getComputedStyle(el);
    return [cs.outlineStyle, cs.outlineColor, cs.outlineOffset, cs.backgroundColor];
  });
  assert.deepEqual(look, ['dashed', 'rgb(47, 107, 79)', '-6px', 'rgb(232, 241, 236)']);
  await bridge.emit('lumbra://drag-leave', {});
  await page.waitForFunction(() => !document.getElementById('drop-zone').classList.contains('dragging'));

  // A drop without paths only ends the highlight.
  await bridge.emit('lumbra://drag-enter', { paths: [] });
  await page.waitForFunction(() => document.getElementById('drop-zone').classList.contains('dragging'));
  await bridge.emit('lumbra://drag-drop', { paths: [] });
  await page.waitForFunction(() => !document.getElementById('drop-zone').classList.contains('dragging'));
  assert.equal((await statusOf(page)).text, '1.2.7 就绪');

  await bridge.emit('lumbra://drag-enter', { paths: [dir] });
  await bridge.emit('lumbra://drag-drop', { paths: [dir] });
  await waitStatus(page, '新增 2 个素材（共 2 个）');
  assert.equal(await dragging(), false);
  assert.deepEqual(await names(page), ['one.mp4', 'two.mp4']);

  // The same folder dropped twice gives no second rows.
  await bridge.emit('lumbra://drag-drop', { paths: [dir] });
  await waitStatus(page, '这批素材都已经在列表里了（共 2 个）');
});

test('file names are shown as text, never as markup', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const evil = ['<img src=x onerror=alert(1)>.mp4', 'a"b\'c&d <b>x<i>.mp4'];
  const dir = await makeMedia(bridge, evil);
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs++;
    d.dismiss();
  });
  await addFolder(page, bridge, dir, '新增 2 个素材（共 2 个）');
  assert.deepEqual((await names(page)).sort(), [...evil].sort());
  for (const i of [0, 1]) {
    const name = await page.textContent(`${row(i)} .c-name`);
    assert.equal(await page.getAttribute(`${row(i)} .c-name`, 'title'), path.join(dir, name));
  }
  assert.match(await detailText(page), /<img src=x onerror=alert\(1\)>\.mp4/);
  // No element was made of a name, so no handler of one can ever run.
  assert.equal(await page.$$eval('#app img', (imgs) => imgs.filter((i) => !i.classList.contains('sp-img')).length), 0);
  assert.equal(await page.$$eval('#rows b, #detail b', (els) => els.length), 0);
  assert.equal(dialogs, 0);
});

test('picking with click, Ctrl and Shift, and Escape', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['1.mp4', '2.mp4', '3.mp4', '4.mp4', '5.mp4']);
  await addFolder(page, bridge, dir, '新增 5 个素材（共 5 个）');
  const state = async () => ({
    classes: await rowClasses(page),
    remove: await page.textContent('#btn-remove'),
    removable: !(await page.isDisabled('#btn-remove')),
    detail: (await detailText(page)).match(/文件名(.*?)类型/)?.[1] ?? await detailText(page),
  });
  const r = 'row';
  const s = 'row selected';
  const p = 'row selected primary';

  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { classes: [r, r, r, r, r], remove: '删除选中', removable: false, detail: '未选择点左边任意一行看详情' });

  // Shift with nothing selected picks just the clicked row.
  await page.click(row(1), { modifiers: ['Shift'] });
  assert.deepEqual(await state(), { classes: [r, s, r, r, r], remove: '删除选中', removable: true, detail: '2.mp4' });

  // Ctrl adds and moves the detail row; the detail row among several is marked primary.
  await page.click(row(4), { modifiers: ['Control'] });
  await page.click(row(0), { modifiers: ['Control'] });
  await page.click(row(2), { modifiers: ['Control'] });
  assert.deepEqual(await state(), { classes: [s, s, p, r, s], remove: '删除选中 (4)', removable: true, detail: '3.mp4' });

  // Ctrl-clicking the detail row away moves the detail to the highest picked row left,
  // not the first picked nor the one selected before.
  await page.click(row(2), { modifiers: ['Control'] });
  assert.deepEqual(await state(), { classes: [s, s, r, r, p], remove: '删除选中 (3)', removable: true, detail: '5.mp4' });

  // Shift adds the range from the detail row to the clicked one.
  await page.click(row(2), { modifiers: ['Shift'] });
  assert.deepEqual(await state(), { classes: [s, s, p, s, s], remove: '删除选中 (5)', removable: true, detail: '3.mp4' });

  // A plain click picks only that row; Ctrl-clicking it away leaves nothing selected.
  await page.click(row(4));
  assert.deepEqual(await state(), { classes: [r, r, r, r, s], remove: '删除选中', removable: true, detail: '5.mp4' });
  await page.click(row(4), { modifiers: ['Control'] });
  assert.deepEqual(await state(), { classes: [r, r, r, r, r], remove: '删除选中', removable: false, detail: '未选择点左边任意一行看详情' });

  await page.click(row(2));
  await page.click(row(4), { modifiers: ['Shift'] });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { classes: [r, r, r, r, r], remove: '删除选中', removable: false, detail: '未选择点左边任意一行看详情' });
  // Shift-clicking selects no text.
  assert.equal(await page.evaluate(() => String(getSelection())), '');
});

test('removing picked rows keeps the others with their results and leaves the session in step', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['1.mp4', '2.mp4', '3.mp4', '4.mp4', '5.mp4']);
  const file = (n) => path.join(dir, `${n}.mp4`);
  await addFolder(page, bridge, dir, '新增 5 个素材（共 5 个）');
  await seedSession(bridge, [1, 2, 3, 4, 5].map(file));
  // Results as the analysis run leaves them in the page: rows 1, 3 and 5 differ.
  await page.evaluate(async () => {
    const { state: { entries, results } } = await import('/state.js');
    results[0] = { path: entries[0].path, error: '坏了', changed: false };
    results[2] = { path: entries[2].path, error: '', changed: true };
    results[4] = { path: entries[4].path, error: '', changed: false };
    (await import('/list.js')).render();
  });
  assert.deepEqual((await rowTexts(page)).map((c) => c[1]), ['出错', '待分析', '已命名', '待分析', '名未变']);

  await page.click(row(1));
  await page.click(row(3), { modifiers: ['Control'] });
  assert.equal(await page.textContent('#btn-remove'), '删除选中 (2)');
  await page.click('#btn-remove');
  const s = await waitStatus(page, '已从列表移除 2 个（磁盘上的文件没动）');
  assert.equal(s.dot, 'dot');
  assert.deepEqual(await rowTexts(page), [
    ['1', '出错', '1.mp4', 'mp4'],
    ['2', '已命名', '3.mp4', 'mp4'],
    ['3', '名未变', '5.mp4', 'mp4'],
  ]);
  assert.deepEqual(await rowClasses(page), ['row failed', 'row done', 'row done']);
  assert.equal(await detailText(page), '未选择点左边任意一行看详情');
  assert.equal(await page.textContent('#count-text'), '共 3 个 · 已分析 2');
  assert.deepEqual(await Promise.all([1, 2, 3, 4, 5].map((n) => inSession(bridge, file(n)))),
    [true, false, true, false, true]);
});

test('Delete and Backspace remove picked rows, but not while typing or with a dialog open', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['1.mp4', '2.mp4', '3.mp4', '4.mp4']);
  await addFolder(page, bridge, dir, '新增 4 个素材（共 4 个）');

  await page.click(row(0));
  await page.keyboard.press('Delete');
  await waitStatus(page, '已从列表移除 1 个（磁盘上的文件没动）');
  await page.click(row(0));
  await page.keyboard.press('Backspace');
  await waitStatus(page, '已从列表移除 1 个（磁盘上的文件没动）');
  assert.deepEqual(await names(page), ['3.mp4', '4.mp4']);
  // Nothing picked: the keys do nothing.
  await page.keyboard.press('Delete');
  assert.deepEqual(await names(page), ['3.mp4', '4.mp4']);

  await page.click(row(0));
  // The separator field of the settings dialog: the keys edit the text.
  await page.evaluate(() => document.getElementById('dlg-settings').showModal());
  await page.fill('#s-sep', '-+');
  await page.focus('#s-sep');
  await page.keyboard.press('End');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Home');
  await page.keyboard.press('Delete');
  assert.equal(await page.inputValue('#s-sep'), '');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#dlg-settings'), false);
  // A text field outside any dialog.
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe';
    document.querySelector('.topbar').append(input);
  });
  await page.fill('#probe', 'ab');
  await page.focus('#probe');
  await page.keyboard.press('Backspace');
  assert.equal(await page.inputValue('#probe'), 'a');
  // An open dialog without a focused field.
  await page.evaluate(() => document.getElementById('dlg-doctor').showModal());
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Delete');
  await page.evaluate(() => document.getElementById('dlg-doctor').close());

  assert.deepEqual(await names(page), ['3.mp4', '4.mp4']);
  assert.deepEqual(await rowClasses(page), ['row selected', 'row']);
});

test('clearing asks first; cancel keeps the list, confirm empties list and session', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['1.mp4', '2.mp4', '3.mp4']);
  await addFolder(page, bridge, dir, '新增 3 个素材（共 3 个）');
  const first = path.join(dir, '1.mp4');
  await seedSession(bridge, [first]);
  assert.equal(await inSession(bridge, first), true);

  await page.click('#btn-clear');
  await page.waitForSelector('#dlg-confirm[open]');
  assert.equal(await page.textContent('#confirm-title'), '清空列表？');
  assert.equal(await page.textContent('#confirm-body'), '列表里的 3 个素材都会被清掉。磁盘上的文件一个都不会动，重新导入即可。');
  assert.equal(await page.textContent('#confirm-ok'), '清空');
  await page.click('#dlg-confirm button[value="cancel"]');
  // Escape closes it without confirming too.
  await page.click('#btn-clear');
  await page.waitForSelector('#dlg-confirm[open]');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#dlg-confirm'), false);
  assert.equal(await page.textContent('#count-text'), '共 3 个 · 已分析 0');
  assert.equal(await inSession(bridge, first), true);

  // Results without error are counted in the question.
  await page.evaluate(async () => {
    const { state: { entries, results } } = await import('/state.js');
    results[0] = { path: entries[0].path, error: '', changed: false };
    results[1] = { path: entries[1].path, error: '坏了', changed: false };
  });
  await page.click('#btn-clear');
  assert.equal(await page.textContent('#confirm-body'),
    '列表里的 3 个素材（其中 1 个已经有分析结果）都会被清掉。磁盘上的文件一个都不会动，重新导入即可。');
  await page.click('#confirm-ok');
  const s = await waitStatus(page, '列表已清空（磁盘上的文件没动）');
  assert.equal(s.dot, 'dot');
  assert.equal(await page.textContent('#count-text'), '共 0 个');
  assert.deepEqual(await rowTexts(page), []);
  assert.equal(await page.isVisible('#empty'), true);
  assert.equal(await page.isDisabled('#btn-clear'), true);
  assert.equal(await inSession(bridge, first), false);
});

test('the media target cycles, is saved, governs later additions and survives a reload', async (t) => {
  const { page, bridge } = await setup(t, browser);
  // Each press saves: once the page has the answer of its save, the file holds it.
  let saves = 0;
  const waitStored = async (want) => {
    await waitCalls(page, 'save_settings', ++saves);
    assert.equal((await bridge.invoke('load_settings')).value.mediaTarget, want);
  };
  const hint = () => page.innerHTML('#empty-hint');

  await page.click('#btn-media');
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅照片');
  assert.deepEqual(await statusOf(page), { text: '处理对象：仅照片', dot: 'dot' });
  assert.equal(await hint(), '把照片文件或文件夹拖到这里<br>也可以点「添加文件」');
  await waitStored('photos');

  const dir = await makeMedia(bridge, ['clip.mp4', 'pic.JPG']);
  await addFolder(page, bridge, dir, '新增 1 个素材（共 1 个）');
  assert.deepEqual(await names(page), ['pic.JPG']);

  await page.click('#btn-media');
  assert.equal(await page.textContent('#btn-media'), '处理对象：两者都处理');
  assert.equal(await page.inputValue('#s-target'), 'both');
  await waitStored('both');
  // Rows already in the list stay.
  assert.deepEqual(await names(page), ['pic.JPG']);
  await addFolder(page, bridge, dir, '新增 1 个素材（共 2 个）');

  await page.reload();
  await waitReady(page);
  saves = 0;
  assert.equal(await page.textContent('#btn-media'), '处理对象：两者都处理');
  assert.equal(await page.textContent('#count-text'), '共 0 个');
  await page.click('#btn-media');
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅视频');
  await waitStored('videos');

  // A value the page does not know is followed by videos.
  const settings = (await bridge.invoke('load_settings')).value;
  assert.equal((await bridge.invoke('save_settings', { settings: { ...settings, mediaTarget: 'Photos' } })).ok, true);
  await page.reload();
  await waitReady(page);
  saves = 0;
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅视频');
  await page.click('#btn-media');
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅视频');
  await waitStored('videos');
});

test('a long list draws only the rows in view and keeps every rule', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const count = 3000;
  const files = Array.from({ length: count }, (_, i) => `f${String(i + 1).padStart(4, '0')}.mp4`);
  const dir = await makeMedia(bridge, files);
  await addFolder(page, bridge, dir, `新增 ${count} 个素材（共 ${count} 个）`);
  const drawn = () => page.$$eval('#rows > .row', (rows) => rows.length);
  assert.ok((await drawn()) < 80, `drew ${await drawn()} rows`);

  const scrollTo = (where) => page.$eval('#list-scroll', (el, w) => {
    el.scrollTop = w === 'end' ? el.scrollHeight : w === 'middle' ? el.scrollHeight / 2 : 0;
  }, where);
  const waitDrawn = (i) => page.waitForSelector(row(i));

  await scrollTo('end');
  await waitDrawn(count - 1);
  assert.ok((await drawn()) < 80);
  // The header sticks to the top and its columns line up with the rows below it.
  const geometry = await page.evaluate((last) => {
    const box = (el) => el.getBoundingClientRect();
    const head = document.getElementById('list-head');
    const scroller = document.getElementById('list-scroll');
    const lastRow = document.querySelector(`#rows > .row[data-i="${last}"]`);
    return {
      headTop: box(head).top - box(scroller).top,
      lastBottom: box(scroller).top + scroller.clientHeight - box(lastRow).bottom,
      headCells: [...head.children].map((c) => [box(c).left, box(c).width]),
      rowCells: [...lastRow.children].map((c) => [box(c).left, box(c).width]),
      widths: [box(head).width, box(lastRow).width],
      text: lastRow.textContent,
    };
  }, count - 1);
  assert.equal(geometry.headTop, 0);
  assert.ok(Math.abs(geometry.lastBottom) < 1, `last row ends ${geometry.lastBottom}px from the bottom`);
  assert.deepEqual(geometry.headCells, geometry.rowCells);
  assert.equal(geometry.widths[0], geometry.widths[1]);
  assert.equal(geometry.text, `${count}待分析f${count}.mp4mp4`);

  // Shift picks over rows that were never drawn.
  await scrollTo('top');
  await waitDrawn(0);
  await page.click(row(0));
  await scrollTo('end');
  await waitDrawn(count - 1);
  await page.click(row(count - 1), { modifiers: ['Shift'] });
  assert.equal(await page.textContent('#btn-remove'), `删除选中 (${count})`);
  await scrollTo('middle');
  await waitDrawn(count / 2);
  const middle = await rowClasses(page);
  assert.ok(middle.length > 5 && middle.every((c) => c === 'row selected'), middle.join());

  // Ctrl-clicking the detail row away moves it to the highest picked row, not drawn before.
  await scrollTo('end');
  await waitDrawn(count - 1);
  await page.click(row(count - 1), { modifiers: ['Control'] });
  assert.match(await detailText(page), new RegExp(`文件名f${count - 1}\\.mp4`));
  await page.keyboard.press('Delete');
  await waitStatus(page, `已从列表移除 ${count - 1} 个（磁盘上的文件没动）`);
  assert.deepEqual(await rowTexts(page), [['1', '待分析', `f${count}.mp4`, 'mp4']]);
  assert.equal(await page.$eval('#list-scroll', (el) => el.scrollHeight <= el.clientHeight), true);
});

// "清空列表？" clears what it counted: files dropped while it is open are refused, and
// other dialogs do not stop a drop.
test('drops are refused while the clear dialog is open, and accepted with the settings open', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const first = await makeMedia(bridge, ['1.mp4', '2.mp4']);
  const later = await makeMedia(bridge, ['3.mp4'], 'later');
  await addFolder(page, bridge, first, '新增 2 个素材（共 2 个）');
  await page.click('#btn-clear');
  await page.waitForSelector('#dlg-confirm[open]');
  await bridge.emit('lumbra://drag-drop', { paths: [later] });
  const refused = await waitStatus(page, '有对话框开着，这次拖入的素材没有加入 —— 关掉对话框后再拖一次');
  assert.equal(refused.dot, 'dot err');
  assert.equal(await page.textContent('#count-text'), '共 2 个 · 已分析 0');
  await page.keyboard.press('Escape');

  await page.click('#btn-settings');
  await bridge.emit('lumbra://drag-drop', { paths: [later] });
  await waitStatus(page, '新增 1 个素材（共 3 个）');
});

test('dropped items that are not local files are named, the local ones still added', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = await makeMedia(bridge, ['1.mp4']);
  await bridge.emit('lumbra://drag-drop', {
    paths: [dir],
    unreadable: ['mtp://Pixel_7/DCIM/a.mp4', 'smb://nas/clips/b.mov', 'gphoto2://EOS/c.mov', 'sftp://x/d.mp4'],
  });
  const s = await waitStatus(page, '有 4 项不是本机上的文件，没有加入：mtp://Pixel_7/DCIM/a.mp4、smb://nas/clips/b.mov、' +
    'gphoto2://EOS/c.mov 等 —— 先把手机、相机或网络位置挂载或复制到本机');
  assert.equal(s.dot, 'dot err');
  assert.equal(await page.textContent('#count-text'), '共 1 个 · 已分析 0');
});
