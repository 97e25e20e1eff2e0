// Start-up: the normal boot, the page outside the shell, and a page whose script is missing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import fs from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { PLATFORM_TEXTS, ROOT, launchBrowser, openPage, setup, startBridge, statusOf, waitReady } from './helpers.mjs';
import { makePhoto } from './media.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const visible = (page, id) => page.isVisible(`#${id}`);

test('boot shows the application with the version and a green dot', async (t) => {
  const { page } = await setup(t, browser);
  assert.deepEqual(await statusOf(page), { text: '1.2.7 就绪', dot: 'dot ok' });
  assert.equal(await visible(page, 'app'), true);
  assert.equal(await visible(page, 'boot-card'), false);
  assert.equal(await visible(page, 'no-host'), false);
  assert.equal(await page.title(), 'Lumbra Corvane');
  assert.equal(await page.textContent('#app .brand'), PLATFORM_TEXTS.brand);
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  // Loaded settings drive the media button; a fresh profile means videos.
  assert.equal(await page.textContent('#btn-media'), '处理对象：仅视频');
  assert.equal(await page.textContent('#count-text'), '共 0 个');
  assert.equal(await page.textContent('#empty-hint'), '把视频文件或文件夹拖到这里也可以点「添加文件」');
  assert.equal(await page.textContent('#detail'), '未选择点左边任意一行看详情');
  // Idle controls: nothing picked, nothing to rename.
  assert.equal(await page.isDisabled('#btn-remove'), true);
  assert.equal(await page.isDisabled('#btn-clear'), true);
  assert.equal(await page.isDisabled('#btn-apply'), true);
  assert.equal(await page.isDisabled('#btn-analyze'), false);
  assert.equal(await page.isDisabled('#btn-add-files'), false);
});

test('without the host object only the no-host card shows and no command is sent', async (t) => {
  const bridge = await startBridge();
  const { page, context, errors } = await openPage(browser, bridge, {
    shim: false,
    ready: false,
    beforeLoad: (p) => {
      p.sentInvoke = false;
      p.on('request', (req) => {
        if (req.url().endsWith('/invoke')) p.sentInvoke = true;
      });
    },
  });
  t.after(async () => {
    await context.close();
    await bridge.stop();
  });
  await page.waitForSelector('#no-host', { state: 'visible' });
  assert.equal(await visible(page, 'app'), false);
  assert.equal(await visible(page, 'boot-card'), false);
  const card = await page.textContent('#no-host');
  assert.match(card, /需要在Lumbra应用里打开/);
  assert.match(card, /\.\/scripts\/start\.sh/);
  assert.equal(page.sentInvoke, false);
  assert.deepEqual(errors, []);
});

// A browser refuses a page's modules from disk: the plain script still shows the card.
test('index.html opened from disk shows the no-host card', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(pathToFileURL(path.join(ROOT, 'ui', 'index.html')).href);
  await page.waitForLoadState('load');
  assert.equal(await visible(page, 'no-host'), true);
  assert.equal(await visible(page, 'boot-card'), false);
  assert.equal(await visible(page, 'app'), false);
  assert.match(await page.textContent('#no-host h1'), /需要在Lumbra应用里打开/);
  assert.deepEqual(errors, []);
});

// A missing script and a script that does not parse look the same to the user.
const brokenScripts = [
  ['missing', { status: 404, body: 'gone' }],
  ['broken by a syntax error', { status: 200, contentType: 'text/javascript', body: 'const = ;' }],
];

for (const [what, answer] of brokenScripts) {
  test(`with main.js ${what} the boot card stays with its texts`, async (t) => {
    const bridge = await startBridge();
    const { page, context } = await openPage(browser, bridge, {
      ready: false,
      beforeLoad: (p) => p.route('**/main.js', (route) => route.fulfill(answer)),
    });
    t.after(async () => {
      await context.close();
      await bridge.stop();
    });
    await page.waitForLoadState('load');
    assert.equal(await visible(page, 'boot-card'), true);
    assert.equal(await visible(page, 'app'), false);
    assert.equal(await visible(page, 'no-host'), false);
    assert.equal(await page.textContent('#boot-card h1'), '界面脚本没有加载成功');
    assert.equal(await page.innerHTML('#boot-card p:nth-of-type(1)'),
      '窗口开了，但 <code>main.js</code> 没有跑起来，所以按钮都没有反应。');
    assert.equal(await page.textContent('#boot-card p:nth-of-type(2)'), '常见原因：安装包里少了这个文件，或它被安全软件改坏了。');
    assert.equal(await page.textContent('#boot-card .card-hint'), '重新安装一次Lumbra通常就能解决。');
    // The heading carries the error colour.
    assert.equal(await page.$eval('#boot-card h1', (h) => getComputedStyle(h).color), 'rgb(163, 69, 63)');
  });
}

// The list always starts empty: results the core still holds from an earlier page could
// otherwise be renamed without the user ever seeing them.
test('a page loaded again while the core holds results empties the session', async (t) => {
  const { page, bridge } = await setup(t, browser);
  const dir = path.join(bridge.dir, 'held');
  await fs.mkdir(dir);
  const photo = path.join(dir, 'held.jpg');
  await makePhoto(photo, { w: 32, h: 24 });
  const settings = { ...(await bridge.invoke('load_settings')).value, mediaTarget: 'both', ollamaEndpoint: 'http://127.0.0.1:9' };
  await bridge.invoke('analyze', { paths: [photo], settings });
  const held = await bridge.invoke('apply', { dryRun: true });
  assert.equal(held.value.skipped.length, 1);
  await page.reload();
  await waitReady(page);
  const after = await bridge.invoke('apply', { dryRun: true });
  assert.deepEqual(after.value, { renamed: [], skipped: [], logPath: null });
});
