// The run at full speed: several analyze calls in flight against a model service with
// several slots, results landing out of order in their own rows, and "停止分析".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  hold, launchBrowser, leftovers, release, rowTexts, statusOf, until, waitCalls, waitReady, waitStatus,
} from './helpers.mjs';
import { analyseAll, callsOf, forFile, photoWidth, reply, setupJob } from './job.mjs';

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
  await fake.setDefault({ ...reply('海边日落', '三亚'), hold: true });
  await page.click('#btn-analyze');
  // Three with the service, and one more prepared while they are.
  await fake.waitHeld(3);
  await page.waitForFunction(() => window.__LUMBRA_TEST__.run.inFlight === 4);
  assert.equal((await fake.load()).open, 3);

  // Every file but the first is answered before it.
  for (const k of [1, 2, 3, 4, 5]) {
    await fake.waitHeld(1, photoWidth(k));
    await fake.release(photoWidth(k));
  }
  await page.waitForFunction(() => window.__LUMBRA_TEST__.run.answered.length === 5);
  await fake.release(photoWidth(0));
  await waitStatus(page, '分析完成 6/6');

  const seen = await runSeen(page);
  assert.equal((await fake.load()).peakOpen, 3);
  assert.equal(seen.peak, 4, 'one call more than the service takes, so the next file is ready');
  assert.equal(seen.answered.at(-1), paths[0]);
  assert.deepEqual([...seen.answered].sort(), [...paths].sort());
  const results = await page.evaluate(async () =>
    (await import('/state.js')).state.results.map((r) => [r.path, r.proposedName]));
  assert.deepEqual(results.map(([p]) => p), paths);
  results.forEach(([, name], k) => assert.ok(name.endsWith(`_${NAMES[k][0]}`), name));
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), NAMES.map(() => '已命名'));

  // The file worked on is counted from 1: finished ones plus one, never past the total.
  // The time left shows once two have finished.
  const during = seen.statuses.filter((s) => s.startsWith('分析中 '));
  assert.equal(during[0], '分析中 1/6 · a.jpg');
  for (const s of during) {
    const n = Number(/^分析中 (\d)\/6 · [a-f]\.jpg/.exec(s)?.[1]);
    assert.ok(n >= 1 && n <= 6, s);
    if (n <= 2) assert.doesNotMatch(s, /约剩|不到/, s);
    else assert.match(s, / · 不到 1 分钟$/, s);
  }
  assert.ok(during.includes('分析中 6/6 · a.jpg · 不到 1 分钟'), during.join('\n'));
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
  // Two answers, then a service that keeps what it gets.
  await fake.pushGenerate(reply('海边日落', '三亚'));
  await fake.pushGenerate(reply('古镇石桥', '上里古镇'));
  await fake.setDefault({ ...reply('竹林小径', '青城山'), hold: true });
  // Nothing selected: the pane of an analysed photo would make its picture meanwhile.
  await page.keyboard.press('Escape');
  await page.click('#btn-analyze');
  await fake.waitHeld(2);
  await page.waitForFunction(() => /^分析中 3\/6/.test(document.getElementById('status-text').textContent));
  assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  assert.equal(await page.isDisabled('#btn-analyze'), false);

  // The service never answers the two it holds: only the stop can end them.
  await page.click('#btn-analyze');
  assert.deepEqual(await waitStatus(page, '已停止：完成 2/6'), { text: '已停止：完成 2/6', dot: 'dot ok' });
  assert.deepEqual(await leftovers(bridge, portOf(fake.endpoint)), { children: [], connections: 0, scratch: [] });
  assert.deepEqual((await callsOf(page, 'cancel_analysis')).length, 2); // at start-up, and the stop
  assert.equal(await page.textContent('#btn-analyze'), '分析全部');
  // The stopped files are as they were: not analysed. Which two finished first is up to
  // the preparation, which runs side by side.
  const labels = (await rowTexts(page)).map((r) => r[1]);
  assert.deepEqual([...labels].sort(), ['已命名', '已命名', '待分析', '待分析', '待分析', '待分析'].sort());
  assert.equal(await page.textContent('#count-text'), '共 6 个 · 已分析 2');

  // The next run sends exactly the four left, in list order. The requests given up free
  // the service's slots.
  await fake.setDefault(reply('竹林小径', '青城山'));
  await fake.release();
  const before = (await callsOf(page, 'analyze')).length;
  await analyseAll(page, '分析完成 4/4');
  const again = (await callsOf(page, 'analyze')).slice(before).map((c) => c.args.paths[0]);
  assert.deepEqual(again, paths.filter((p, k) => labels[k] === '待分析'));
});

test('a stop with failures says how many failed', async (t) => {
  // All three files at the service at once, the failure kept for the first: the page sends
  // the files in any order, and with fewer slots two held replies could keep the failing
  // file waiting for one.
  const { page, fake } = await setupJob(t, browser, { names: NAMES.slice(0, 3), settings: { parallelRequests: 3 } });
  await fake.setParallel(3);
  await fake.pushGenerate(forFile(0, { status: 500, body: JSON.stringify({ error: 'model runner crashed' }) }));
  await fake.setDefault({ ...reply('竹林小径', '青城山'), hold: true });
  await page.click('#btn-analyze');
  await page.waitForFunction(() => /^分析中 2\/3/.test(document.getElementById('status-text').textContent));
  await page.click('#btn-analyze');
  assert.deepEqual(await waitStatus(page, '已停止：完成 0/3，1 个失败'), { text: '已停止：完成 0/3，1 个失败', dot: 'dot err' });
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['出错', '待分析', '待分析']);
});

test('a stop during the preflight sends no analysis; a double click is one press', async (t) => {
  const { page } = await setupJob(t, browser);
  await hold(page, 'ollama_models');
  await page.dblclick('#btn-analyze');
  await waitCalls(page, 'ollama_models', 1, 'held');
  assert.equal(await page.textContent('#btn-analyze'), '停止分析');
  await page.click('#btn-analyze');
  await waitStatus(page, '已停止：完成 0/3');
  // The preflight's answer comes and changes nothing.
  assert.equal(await release(page, 'ollama_models'), 1);
  assert.equal((await statusOf(page)).text, '已停止：完成 0/3');
  assert.equal((await callsOf(page, 'ollama_models')).length, 1);
  assert.equal((await callsOf(page, 'analyze')).length, 0);
  assert.equal(await page.textContent('#btn-analyze'), '分析全部');
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['待分析', '待分析', '待分析']);
});

// The page that started a run is gone (loaded again, or its process ended and the window
// loaded it anew): the run stops with it and leaves nothing in the session behind the
// new, empty list.
test('a run whose page is loaded again stops and stores nothing', async (t) => {
  const { page, fake, bridge } = await setupJob(t, browser, { settings: { parallelRequests: 2 } });
  await fake.setParallel(2);
  await fake.setDefault({ ...reply('海边日落', '三亚'), hold: true });
  await page.click('#btn-analyze');
  await fake.waitHeld(2);
  await page.reload();
  await waitReady(page);
  // Had the old run gone on, the service's answers would now be stored.
  await fake.setDefault(reply('海边日落', '三亚'));
  await fake.release();
  const port = portOf(fake.endpoint);
  await until(async () => {
    const left = await leftovers(bridge, port);
    return !left.children.length && !left.connections && !left.scratch.length;
  }, 'the analyses of the page before to end');
  assert.deepEqual((await bridge.invoke('apply', { dryRun: true })).value, { renamed: [], skipped: [], logPath: null });
  assert.equal(await page.textContent('#count-text'), '共 0 个');
});
