// The page's frame: list zoom, the split, column widths, the status dot and the sponsor menu.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { addFolder, launchBrowser, makeMedia, setup, waitReady } from './helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const width = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().width);

async function reloadWith(page, items) {
  await page.evaluate((pairs) => {
    for (const [k, v] of pairs) localStorage.setItem(k, v);
  }, items);
  await page.reload();
  await waitReady(page);
}

// Presses the mouse on the element's centre, moves by dx in a few steps, releases.
async function drag(page, selector, dx) {
  const box = await page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + dx / 2, box.y, { steps: 3 });
  await page.mouse.move(box.x + dx, box.y, { steps: 3 });
  await page.mouse.up();
}

test('zoom: keys and buttons step through the six sizes within bounds and persist', async (t) => {
  const { page, bridge } = await setup(t, browser);
  await addFolder(page, bridge, await makeMedia(bridge, ['a.mp4', 'b.mp4']), '新增 2 个素材（共 2 个）');
  const look = () => page.evaluate(() => {
    const rows = [...document.querySelectorAll('#rows > .row')].map((r) => r.getBoundingClientRect());
    return {
      value: document.getElementById('btn-zoom-reset').textContent,
      out: document.getElementById('btn-zoom-out').disabled,
      in: document.getElementById('btn-zoom-in').disabled,
      stored: localStorage.getItem('lumbra.zoom'),
      pitch: +(rows[1].top - rows[0].top).toFixed(1),
      type: +document.querySelector('#rows > .row .c-type').getBoundingClientRect().width.toFixed(1),
    };
  });
  const at = (value, stepped, extra = {}) => ({
    value: `${Math.round(value * 100)}%`,
    out: value === 0.75,
    in: value === 1.5,
    stored: stepped,
    // layout works in 1/64 px
    pitch: +(38 * value).toFixed(1),
    type: +(58 * value).toFixed(1),
    ...extra,
  });

  assert.equal(await page.getAttribute('#btn-zoom-reset', 'title'), '当前 100%，点一下回到 100%（Ctrl + 0）');
  await page.keyboard.press('Control+=');
  assert.deepEqual(await look(), at(1.15, '1.15'));
  assert.equal(await page.getAttribute('#btn-zoom-reset', 'title'), '当前 115%，点一下回到 100%（Ctrl + 0）');
  await page.keyboard.press('Control+Shift+Equal'); // "+"
  await page.keyboard.press('Control+=');
  await page.keyboard.press('Control+=');
  assert.deepEqual(await look(), at(1.5, '1.5'));
  await page.keyboard.press('Control+=');
  assert.deepEqual(await look(), at(1.5, '1.5'));

  await page.keyboard.press('Control+0');
  assert.deepEqual(await look(), at(1, '1'));
  for (let i = 0; i < 3; i++) await page.keyboard.press('Control+-');
  assert.deepEqual(await look(), at(0.75, '0.75'));
  await page.keyboard.press('Control+-');
  assert.deepEqual(await look(), at(0.75, '0.75'));

  await page.click('#btn-zoom-in');
  assert.deepEqual(await look(), at(0.85, '0.85'));
  await page.click('#btn-zoom-reset');
  assert.deepEqual(await look(), at(1, '1'));
  await page.click('#btn-zoom-out');
  assert.deepEqual(await look(), at(0.85, '0.85'));

  // Ctrl+0 works with the focus in a field of an open dialog.
  await page.evaluate(() => document.getElementById('dlg-settings').showModal());
  await page.focus('#s-sep');
  await page.keyboard.press('Control+0');
  assert.equal(await page.textContent('#btn-zoom-reset'), '100%');
  assert.equal(await page.isVisible('#dlg-settings'), true);
  await page.keyboard.press('Escape');

  // The list comes back empty after a reload; the zoom does not.
  await reloadWith(page, [['lumbra.zoom', '1.3']]);
  assert.equal(await page.textContent('#btn-zoom-reset'), '130%');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--scale').trim()), '1.3');
  await reloadWith(page, [['lumbra.zoom', '0.9']]);
  assert.equal(await page.textContent('#btn-zoom-reset'), '100%');
  assert.equal(await stored(page, 'lumbra.zoom'), '1');
});

test('split: drags stay within both minimum widths, persist, and a double-click restores 62', async (t) => {
  const { page } = await setup(t, browser);
  const total = await width(page, '#main');
  assert.equal(total, 1280);
  const near = (a, b) => assert.ok(Math.abs(a - b) < 1, `${a} is not ${b}`);
  near(await width(page, '#drop-zone'), total * 0.62);

  await drag(page, '#splitter', -2000);
  near(await width(page, '#drop-zone'), 320);
  assert.equal(await stored(page, 'lumbra.split'), '25');

  await drag(page, '#splitter', 2000);
  const list = await width(page, '#drop-zone');
  assert.ok(list <= total - 300 && list > total - 302, `list ${list}`);
  assert.ok((await width(page, '#detail')) >= 299.5);
  assert.equal(await stored(page, 'lumbra.split'), '76.6');

  // A move starts from where the divider is: 100 px to the left is 100 px narrower.
  await drag(page, '#splitter', -100);
  near(await width(page, '#drop-zone'), list - 100);

  await page.reload();
  await waitReady(page);
  near(await width(page, '#drop-zone'), list - 100);

  await page.dblclick('#splitter');
  near(await width(page, '#drop-zone'), total * 0.62);
  assert.equal(await stored(page, 'lumbra.split'), '62');

  for (const [value, percent] of [['95', 62], ['10', 62], ['40.5', 40.5], ['junk', 62]]) {
    await reloadWith(page, [['lumbra.split', value]]);
    near(await width(page, '#drop-zone'), (total * percent) / 100);
  }
});

test('column widths: drags keep their ranges and the file-name minimum, persist, bad data is ignored', async (t) => {
  const { page, bridge } = await setup(t, browser);
  await addFolder(page, bridge, await makeMedia(bridge, ['a.mp4']), '新增 1 个素材（共 1 个）');
  const resizer = (n) => `#list-head .hcell:nth-child(${n + 1}) .resizer`;
  // Widths of the four columns in the header and in the row, which must agree.
  const columns = async () => {
    const [head, row] = await page.evaluate(() => [
      [...document.querySelectorAll('#list-head .hcell')].map((c) => Math.round(c.getBoundingClientRect().width)),
      [...document.querySelectorAll('#rows > .row .cell')].map((c) => Math.round(c.getBoundingClientRect().width)),
    ]);
    assert.deepEqual(head, row);
    return head;
  };
  const colWidthsStored = async () => JSON.parse(await stored(page, 'lumbra.colwidths'));

  const [, , name0] = await columns();
  await drag(page, resizer(0), 30);
  assert.deepEqual(await columns(), [64, 66, name0 - 30, 58]);
  assert.deepEqual(await colWidthsStored(), [64, null, null, null]);
  await drag(page, resizer(1), 500);
  assert.deepEqual((await columns())[1], 170);
  await drag(page, resizer(1), -500);
  assert.deepEqual((await columns())[1], 46);
  // Dragging the file name's edge right narrows the type column, down to its minimum.
  await drag(page, resizer(2), 500);
  assert.deepEqual(await columns(), [64, 46, name0 - 30 + 20 + 16, 42]);
  assert.deepEqual(await colWidthsStored(), [64, 46, null, 42]);

  // In a narrow pane the type column stops where the file name would go below 70 px.
  await drag(page, '#splitter', -2000);
  assert.equal(Math.round(await width(page, '#drop-zone')), 320);
  await drag(page, resizer(2), -500);
  const narrow = await columns();
  assert.equal(narrow[2], 70);
  assert.ok(narrow[3] < 170);

  await page.reload();
  await waitReady(page);
  assert.deepEqual(await page.$$eval('#list-head .hcell', (cells) => cells.map((c) => Math.round(c.getBoundingClientRect().width)))
    .then((w) => [w[0], w[1], w[3]]), [64, 46, narrow[3]]);

  const defaults = (scale) => page.$$eval('#list-head .hcell', (cells) => cells.map((c) => c.getBoundingClientRect().width))
    .then((w) => [w[0], w[1], w[3]].map((x) => +(x / scale).toFixed(1)));
  for (const [value, want] of [
    ['not json', [34, 66, 58]],
    ['[40, 70, null]', [34, 66, 58]],
    ['{"0": 40}', [34, 66, 58]],
    // Stored widths are bounded like dragged ones: a 900 px "#" column is ignored.
    ['[900, 10, 0, 171]', [34, 66, 58]],
    ['[80, 170, null, 42]', [80, 170, 42]],
    ['[40, -5, "x", 60]', [40, 66, 60]],
  ]) {
    await reloadWith(page, [['lumbra.colwidths', value], ['lumbra.split', '62']]);
    assert.deepEqual(await defaults(1), want, value);
  }
  // Widths scale with the zoom.
  await page.keyboard.press('Control+=');
  assert.deepEqual(await defaults(1.15), [40, 66, 60]);
});

test('status dot colours by kind; the busy dot pulses', async (t) => {
  const { page } = await setup(t, browser);
  const dot = (kind) => page.evaluate(async (k) => {
    (await import('/state.js')).setStatus('x', k);
    const cs = getComputedStyle(document.getElementById('status-dot'));
    return [cs.backgroundColor, cs.animationName, cs.animationDuration];
  }, kind);
  assert.deepEqual(await dot('ok'), ['rgb(47, 107, 79)', 'none', '0s']);
  assert.deepEqual(await dot('err'), ['rgb(192, 87, 79)', 'none', '0s']);
  assert.deepEqual(await dot('busy'), ['rgb(200, 162, 74)', 'pulse', '1.1s']);
  assert.deepEqual(await dot(undefined), ['rgb(139, 144, 156)', 'none', '0s']);
});

test('sponsor menu: toggles, stays open for clicks inside, closes outside and on Escape', async (t) => {
  const { page } = await setup(t, browser);
  const open = async () => {
    const shown = await page.isVisible('#sponsor-menu');
    assert.equal(await page.getAttribute('#btn-sponsor', 'aria-expanded'), String(shown));
    return shown;
  };
  assert.equal(await open(), false);
  await page.click('#btn-sponsor');
  assert.equal(await open(), true);
  const picture = await page.$eval('#sponsor-menu img', async (img) => {
    await img.decode();
    const r = img.getBoundingClientRect();
    return [img.naturalWidth, img.naturalHeight, Math.round(r.width), Math.round(r.height), img.alt];
  });
  assert.deepEqual(picture, [810, 810, 238, 238, '微信赞助二维码']);
  // Right-aligned to the button, 9 px below it, once it has slid in.
  await page.$eval('#sponsor-menu', (el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  const [button, menu] = await page.evaluate(() =>
    ['btn-sponsor', 'sponsor-menu'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
  assert.equal(menu.right, button.right);
  assert.equal(menu.top, button.bottom + 9);

  await page.click('#sponsor-menu img');
  assert.equal(await open(), true);
  await page.click('#btn-sponsor');
  assert.equal(await open(), false);
  await page.click('#btn-sponsor');
  await page.click('#detail', { position: { x: 20, y: 20 } });
  assert.equal(await open(), false);
  await page.click('#btn-sponsor');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false);
});
