// The run at full speed: several analyze calls in flight against a model service with
// several slots, results landing out of order in their own rows, and "停止分析".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, leftovers, rowTexts, statusOf, waitStatus } from './helpers.mjs';
import { analyseAll, callsOf, forFile, reply, setupJob } from './job.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const NAMES = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg'];

// Installed before the page: records the analyze calls in flight at most, the order in
// which their answers came, and every status text shown.
const watchRun = (page) => page.addInitScript(() => {
  const host = window.__LUMBRA_HOST__;
  const real = host.invoke.bind(host);
  const seen = { inFlight: 0, peak: 0, answered: [], statuses: [] };
  window.__LUMBRA_TEST__.run = seen;
  host.invoke = (cmd, args) => {
    const answer = real(cmd, args);
    if (cmd !== 'analyze') return answer;
    seen.peak = Math.max(seen.peak, ++seen.inFlight);
    const done = () => {
      seen.inFlight--;
      seen.answered.push(args.paths[0]);
    };
    answer.then(done, done);
    return answer;
  };
  document.addEventListener('DOMContentLoaded', () => {
    const text = document.getElementById('status-text');
    new MutationObserver(() => seen.statuses.push(text.textContent))
      .observe(text, { childList: true, characterData: true, subtree: true });
  });
});

const runSeen = (page) => page.evaluate(() => window.__LUMBRA_TEST__.run);
const portOf = (endpoint) => Number(new URL(endpoint).port);

test('parallel requests keep the service busy; answers land in their own rows in any order', async (t) => {
  const { page, fake, paths } = await setupJob(t, browser, {
    names: NAMES, settings: { parallelRequests: 3 }, beforeLoad: watchRun,
  });
  await fake.setParallel(3);
  // The first request is the slowest: later files finish before it.
  const delays = [2500, 300, 600, 200, 500, 100];
  for (const delayMs of delays) await fake.pushGenerate({ ...reply('海边日落', '三亚'), delayMs });
  await analyseAll(page, '分析完成 6/6');

  const seen = await runSeen(page);
  assert.equal((await fake.load()).peakOpen, 3);
  assert.equal(seen.peak, 4, 'one call more than the service takes, so the next file is ready');
  assert.notDeepEqual(seen.answered, paths, 'answers came out of list order');
  assert.deepEqual([...seen.answered].sort(), [...paths].sort());
  const results = await page.evaluate(async () =>
    (await import('/state.js')).state.results.map((r) => [r.path, r.proposedName]));
  assert.deepEqual(results.map(([p]) => p), paths);
  results.forEach(([, name], k) => assert.ok(name.endsWith(`_${NAMES[k][0]}`), name));
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), NAMES.map(() => '已命名'));

  // Finished files are counted; the time left shows from the second one on.
  const during = seen.statuses.filter((s) => s.startsWith('分析中 '));
  assert.match(during[0], /^分析中 0\/6 · a\.jpg$/);
  for (const s of during) {
    const done = Number(/^分析中 (\d)\/6/.exec(s)[1]);
    if (done < 2) assert.doesNotMatch(s, /约剩|不到/, s);
    else assert.match(s, /^分析中 \d\/6 · [a-f]\.jpg · 不到 1 分钟$/, s);
  }
  assert.ok(during.some((s) => s.includes(' · 不到 1 分钟')), during.join('\n'));
});

test('the time left is worked out from the pace so far', async (t) => {
  const { page } = await setupJob(t, browser, { names: [] });
  const cases = [
    [1, 10, 5000, ''],
    [2, 10, 20000, ' · 约剩 1 分钟'], // 10 s a file, 80 s left
    [2, 10, 60000, ' · 约剩 4 分钟'],
    [5, 10, 10000, ' · 不到 1 分钟'],
    [9, 10, 9 * 59000, ' · 不到 1 分钟'],
    [10, 10, 99000, ''],
  ];
  for (const [done, total, elapsed, want] of cases) {
    const got = await page.evaluate(async ([d, n, e]) => (await import('/run.js')).timeLeftText(d, n, e),
      [done, total, elapsed]);
    assert.equal(got, want, `${done}/${total} after ${elapsed} ms`);
  }
});

test('a stop ends the run at once, keeps what finished, and the next run takes the rest', async (t) => {
  const { page, fake, bridge, paths } = await setupJob(t, browser, {
    names: [...NAMES.slice(0, 5), 'g.mp4'], settings: { parallelRequests: 2 }, beforeLoad: watchRun,
  });
  await fake.setParallel(2);
  // Two quick answers, then a service that takes its time.
  await fake.pushGenerate({ ...reply('海边日落', '三亚'), delayMs: 100 });
  await fake.pushGenerate({ ...reply('古镇石桥', '上里古镇'), delayMs: 100 });
  await fake.setDefault({ ...reply('竹林小径', '青城山'), delayMs: 30000 });
  await page.click('#btn-analyze');
  await page.waitForTimeout(600); // a second press at once would be a double click
  await page.waitForFunction(() => /^分析中 2\/6/.test(document.getElementById('status-text').textContent));
  while ((await fake.load()).open < 2) await new Promise((r) => setTimeout(r, 20));
  assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  assert.equal(await page.isDisabled('#btn-analyze'), false);

  await page.click('#btn-analyze');
  const pressed = Date.now();
  await waitStatus(page, '已停止：完成 2/6');
  assert.ok(Date.now() - pressed < 1000, `stopped after ${Date.now() - pressed} ms`);
  assert.equal((await statusOf(page)).dot, 'dot ok');
  assert.deepEqual(await leftovers(bridge, portOf(fake.endpoint)), { children: [], connections: 0, scratch: [] });
  assert.deepEqual((await callsOf(page, 'cancel_analysis')).length, 1);
  assert.equal(await page.textContent('#btn-analyze'), '分析全部');
  // The stopped files are as they were: not analysed. Which two finished first is up to
  // the preparation, which runs side by side.
  const labels = (await rowTexts(page)).map((r) => r[1]);
  assert.deepEqual([...labels].sort(), ['已命名', '已命名', '待分析', '待分析', '待分析', '待分析'].sort());
  assert.equal(await page.textContent('#count-text'), '共 6 个 · 已分析 2');

  // The next run sends exactly the four left, in list order.
  await fake.setDefault(reply('竹林小径', '青城山'));
  const before = (await callsOf(page, 'analyze')).length;
  await analyseAll(page, '分析完成 4/4');
  const again = (await callsOf(page, 'analyze')).slice(before).map((c) => c.args.paths[0]);
  assert.deepEqual(again, paths.filter((p, k) => labels[k] === '待分析'));
});

test('a stop with failures says how many failed', async (t) => {
  // Two requests at a time, the failure kept for the first file: the calls the page keeps
  // in flight may reach the service in either order.
  const { page, fake } = await setupJob(t, browser, { names: NAMES.slice(0, 3), settings: { parallelRequests: 2 } });
  await fake.setParallel(2);
  await fake.pushGenerate(forFile(0, { status: 500, body: JSON.stringify({ error: 'model runner crashed' }) }));
  await fake.setDefault({ ...reply('竹林小径', '青城山'), delayMs: 30000 });
  await page.click('#btn-analyze');
  await page.waitForTimeout(600);
  await page.waitForFunction(() => /^分析中 1\/3/.test(document.getElementById('status-text').textContent));
  await page.click('#btn-analyze');
  assert.deepEqual(await waitStatus(page, '已停止：完成 0/3，1 个失败'), { text: '已停止：完成 0/3，1 个失败', dot: 'dot err' });
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['出错', '待分析', '待分析']);
});

test('a stop during the preflight sends no analysis; a double click is one press', async (t) => {
  const { page, fake } = await setupJob(t, browser);
  await fake.pushTags({ status: 200, body: JSON.stringify({ models: [{ name: 'qwen2.5vl:7b' }] }), delayMs: 1500 });
  await page.dblclick('#btn-analyze');
  assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  await page.waitForTimeout(600);
  await page.click('#btn-analyze');
  await waitStatus(page, '已停止：完成 0/3');
  await page.waitForTimeout(1200); // the preflight's answer comes and changes nothing
  assert.equal((await statusOf(page)).text, '已停止：完成 0/3');
  assert.equal((await callsOf(page, 'analyze')).length, 0);
  assert.equal(await page.textContent('#btn-analyze'), '分析全部');
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['待分析', '待分析', '待分析']);
});
