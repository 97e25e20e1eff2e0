// List drawing in Chromium with the real page served by lumbra-bridge:
//   (a) the first draw after 10,000 entries are added (scan answer → painted frame)
//   (b) the redraw after one entry's result changes (updateRow → painted frame)
// Each sample gives the page's script time, its work (script plus the style, layout and paint
// of the frame that shows the change) and the wall time to that painted frame, which for (a)
// also holds the wait for the next frame tick. The work is compared with the targets.
//   node bench/page_list_bench.mjs [entries] [first-draw runs] [row updates]
import { launchBrowser, makeMedia, openPage, startBridge, waitReady } from '../tests/page/helpers.mjs';
import { report } from './page_bench_report.mjs';

const ENTRIES = Number(process.argv[2]) || 10000;
const FIRST_DRAW_RUNS = Number(process.argv[3]) || 7;
const ROW_UPDATES = Number(process.argv[4]) || 60;
const TARGET_FIRST_DRAW = 100;
const TARGET_ROW_UPDATE = 16;

// Installed after the test bridge object, before the page script: times the page's handling
// of the scan answer. The rAF callback runs before the frame's style, layout and paint; a
// message posted from it arrives after them.
const SCAN_PROBE = `(() => {
  const host = window.__LUMBRA_HOST__;
  const real = host.invoke;
  host.invoke = (cmd, args) => {
    const answer = real(cmd, args);
    if (cmd !== 'scan') return answer;
    return answer.then((value) => {
      const t0 = performance.now();
      const sample = {};
      // Mutation records are delivered in a microtask queued by the page's first change,
      // so right after the page's synchronous handling of the answer has finished.
      const watch = new MutationObserver(() => {
        sample.script = performance.now() - t0;
        watch.disconnect();
      });
      watch.observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true, attributes: true });
      requestAnimationFrame(() => {
        const tick = performance.now();
        const afterPaint = new MessageChannel();
        afterPaint.port1.onmessage = () => {
          const end = performance.now();
          window.__benchFirstDraw = { work: sample.script + (end - tick), wall: end - t0, script: sample.script };
        };
        afterPaint.port2.postMessage(null);
      });
      return value;
    });
  };
})();`;

async function main() {
  const browser = await launchBrowser();
  const bridge = await startBridge();
  try {
    const names = Array.from({ length: ENTRIES }, (_, i) => `clip_${String(i).padStart(6, '0')}.mp4`);
    const folder = await makeMedia(bridge, names);
    const { page, context } = await openPage(browser, bridge, {
      viewport: { width: 1280, height: 800 },
      beforeLoad: (p) => p.addInitScript(SCAN_PROBE),
    });
    const added = `新增 ${ENTRIES} 个素材（共 ${ENTRIES} 个）`;

    // (a) A fresh page each run: the list always starts empty, as at start-up.
    const first = [];
    for (let run = 0; run < FIRST_DRAW_RUNS; run++) {
      if (run) {
        await page.reload();
        await waitReady(page);
      }
      await bridge.pick([folder]);
      await page.click('#btn-add-folder');
      await page.waitForFunction((want) => document.getElementById('status-text').textContent === want && window.__benchFirstDraw,
        added, { timeout: 60000 });
      const sample = await page.evaluate(() => window.__benchFirstDraw);
      const drawn = await page.$$eval('#rows > .row', (rows) => rows.length);
      if (drawn === 0 || drawn > 200) throw new Error(`unexpected number of drawn rows: ${drawn}`);
      first.push(sample);
    }

    // (b) One result at a time, on rows in view, alternating the badge each time. Each change
    // is made at the start of a frame, so that frame's style, layout and paint show it and the
    // wall time holds no wait for the next tick.
    const updates = await page.evaluate(async (count) => {
      // The page's own module instances: the same state the page draws from.
      const { state } = await import('/state.js');
      const { updateRow } = await import('/list.js');
      const { entries, results } = state;
      const inView = [...document.querySelectorAll('#rows > .row')].map((r) => Number(r.dataset.i));
      const samples = [];
      for (let k = 0; k < count; k++) {
        const i = inView[k % inView.length];
        const entry = entries[i];
        const sample = await new Promise((resolve) => requestAnimationFrame(() => {
          results[i] = {
            path: entry.path, fileName: entry.fileName, kindLabel: entry.kindLabel,
            proposedName: `2023-10-05_上里古镇_古镇石桥流水_${k}`,
            error: k % 3 === 2 ? '分析失败' : '', changed: k % 3 === 0,
          };
          const t0 = performance.now();
          updateRow(i);
          const script = performance.now() - t0;
          const afterPaint = new MessageChannel();
          afterPaint.port1.onmessage = () => {
            const wall = performance.now() - t0;
            resolve({ script, work: wall, wall });
          };
          afterPaint.port2.postMessage(null);
        }));
        samples.push(sample);
        const badge = document.querySelector(`#rows > .row[data-i="${i}"] .badge`).textContent;
        const want = k % 3 === 2 ? '出错' : k % 3 === 0 ? '已命名' : '名未变';
        if (badge !== want) throw new Error(`row ${i} shows ${badge}, expected ${want}`);
      }
      return samples;
    }, ROW_UPDATES);

    const version = browser.version();
    console.log(`page list benchmark: Chromium ${version}, ${ENTRIES} entries, viewport 1280×800`);
    const okA = report(`(a) first draw after adding ${ENTRIES} entries`, first, TARGET_FIRST_DRAW);
    const okB = report('(b) redraw after one entry\'s result changed', updates, TARGET_ROW_UPDATE);
    await context.close();
    process.exitCode = okA && okB ? 0 : 1;
  } finally {
    await bridge.stop();
    await browser.close();
  }
}

await main();
