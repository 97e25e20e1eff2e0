// The update tip: asked at start-up only with the setting on, shown only for a really
// newer version, silent on every failure; a click opens the download page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, setup, waitCalls } from './helpers.mjs';
import { startUpdateServer } from './update-server.mjs';

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startUpdateServer();
});
after(async () => {
  await server.stop();
  await browser.close();
});

const NO_OLLAMA = 'http://127.0.0.1:9';

async function start(t, { body, status = 200, autoCheckUpdate = true }) {
  server.set({ body, status });
  const before = server.requests().length;
  const env = await setup(t, browser, { update: server, settings: { autoCheckUpdate, ollamaEndpoint: NO_OLLAMA } });
  // The start-up guidance has asked the local machine: boot is over.
  await env.page.waitForSelector('#setup-tip', { state: 'visible' });
  return { ...env, asked: () => server.requests().length - before };
}

test('a newer version shows the tip, which opens the download page', async (t) => {
  const { page, bridge, asked } = await start(t, { body: 'Lumbra 1.2.10\n' });
  await page.waitForSelector('#update-tip', { state: 'visible' });
  assert.equal(await page.textContent('#update-tip'), '发现新版本 v1.2.10 ↗');
  assert.equal(await page.textContent('#update-ver'), 'v1.2.10');
  assert.equal(await page.getAttribute('#update-tip', 'title'), '当前 1.2.7，最新 1.2.10 —— 点一下打开下载页');
  assert.equal(asked(), 1);
  await page.click('#update-tip');
  await waitCalls(page, 'open_download_page', 1);
  assert.deepEqual(await bridge.opened(), [server.pageUrl]);
});

test('no tip for the same or an older version, nor for a failed check', async (t) => {
  for (const [body, status] of [['Lumbra 1.2.7', 200], ['Lumbra 1.1.0', 200], ['not found', 404], ['no number here', 200]]) {
    await t.test(`${status} ${body}`, async (tt) => {
      const { page, asked } = await start(tt, { body, status });
      await waitCalls(page, 'check_update', 1);
      assert.equal(asked(), 1);
      assert.equal(await page.isVisible('#update-tip'), false);
      assert.equal(await page.textContent('#status-text'), '1.2.7 就绪');
    });
  }
});

test('with the setting off not a single request is sent', async (t) => {
  // Boot is over: the check would have been asked for before the start-up guidance.
  const { page, asked } = await start(t, { body: 'Lumbra 9.9.9', autoCheckUpdate: false });
  assert.equal(asked(), 0);
  assert.equal(await page.evaluate(() => window.__LUMBRA_TEST__.calls.some((c) => c.cmd === 'check_update')), false);
  assert.equal(await page.isVisible('#update-tip'), false);
});
