// The page's work for the whole job with a long list, in Chromium with the real page:
//   (c) one analysed file shown: its row redrawn and the detail pane drawn for it, with
//       10,000 entries in the list
//   (d) the rename dialog opened for 10,000 renames (the dry run's answer → painted dialog)
// Page work = the page's script plus the style, layout and paint of the frame that shows
// the change. The core's own time for the dry run is not part of it: (d) answers the
// preview from a prepared outcome of the same shape, so only the page is measured.
//   node bench/page_job_bench.mjs [entries] [runs]
import { launchBrowser, makeMedia, openPage, startBridge } from '../tests/page/helpers.mjs';
import { report } from './page_bench_report.mjs';

const ENTRIES = Number(process.argv[2]) || 10000;
const RUNS = Number(process.argv[3]) || 30;
const TARGET_SHOW_RESULT = 16;
const TARGET_DIALOG = 200;

// Installed after the test bridge object: the dry run answers `window.__benchPreview` when
// set, and the time from that answer to the painted dialog is recorded.
const APPLY_PROBE = `(() => {
  const host = window.__LUMBRA_HOST__;
  const real = host.invoke;
  host.invoke = (cmd, args) => {
    if (cmd !== 'apply' || !args.dryRun || !window.__benchPreview) return real(cmd, args);
    return Promise.resolve().then(() => {
      const t0 = performance.now();
      const dialog = document.getElementById('dlg-apply');
      const watch = new MutationObserver(() => {
        if (!dialog.open) return;
        watch.disconnect();
        const script = performance.now() - t0;
        requestAnimationFrame(() => {
          const tick = performance.now();
          const afterPaint = new MessageChannel();
          afterPaint.port1.onmessage = () => {
            const end = performance.now();
            window.__benchDialog = { script, work: script + (end - tick), wall: end - t0 };
          };
          afterPaint.port2.postMessage(null);
        });
      });
      watch.observe(dialog, { attributes: true, attributeFilter: ['open'] });
      return window.__benchPreview;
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
      beforeLoad: (p) => p.addInitScript(APPLY_PROBE),
    });
    await bridge.pick([folder]);
    await page.click('#btn-add-folder');
    await page.waitForFunction((want) => document.getElementById('status-text').textContent === want,
      `新增 ${ENTRIES} 个素材（共 ${ENTRIES} 个）`, { timeout: 60000 });

    // (c) As the analysis run does when a result arrives for the selected row.
    const shown = await page.evaluate(async (count) => {
      const { state } = await import('/state.js');
      const { updateRow } = await import('/list.js');
      const { renderDetail } = await import('/detail.js');
      const inView = [...document.querySelectorAll('#rows > .row')].map((r) => Number(r.dataset.i));
      const samples = [];
      for (let k = 0; k < count; k++) {
        const i = inView[k % inView.length];
        const entry = state.entries[i];
        state.selected = i;
        state.picked = new Set([i]);
        const sample = await new Promise((resolve) => requestAnimationFrame(() => {
          state.results[i] = {
            path: entry.path, fileName: entry.fileName, kind: 'video', kindLabel: entry.kindLabel,
            date: '2023-10-05', location: '上里古镇', locationSource: 'model', content: `古镇石桥流水${k}`,
            proposedName: `2023-10-05_上里古镇_古镇石桥流水${k}_${entry.fileName}`, windowsFixes: [],
            montageNote: '4 帧拼成 2×2', raw: '{"content":"古镇石桥流水","location":"上里古镇"}'.repeat(4),
            error: null, changed: true,
          };
          const t0 = performance.now();
          updateRow(i);
          renderDetail();
          const script = performance.now() - t0;
          const afterPaint = new MessageChannel();
          afterPaint.port1.onmessage = () => {
            const wall = performance.now() - t0;
            resolve({ script, work: wall, wall });
          };
          afterPaint.port2.postMessage(null);
        }));
        if (document.getElementById('detail-content').value !== `古镇石桥流水${k}`) throw new Error('pane not drawn');
        samples.push(sample);
      }
      return samples;
    }, RUNS);

    // (d) The dialog for ENTRIES renames, opened and closed RUNS times.
    await page.evaluate(async () => {
      const { state } = await import('/state.js');
      window.__benchPreview = {
        renamed: state.entries.map((e, i) => ({
          from: e.path, to: e.path.replace(/[^/]+$/, `2023-10-05_上里古镇_古镇石桥流水_${i}.mp4`),
          fromName: e.fileName, toName: `2023-10-05_上里古镇_古镇石桥流水_${i}.mp4`,
        })),
        skipped: [], logPath: null,
      };
      const apply = document.getElementById('btn-apply');
      apply.disabled = false;
    });
    const dialog = [];
    for (let run = 0; run < Math.min(RUNS, 15); run++) {
      await page.evaluate(() => { window.__benchDialog = null; });
      await page.click('#btn-apply');
      await page.waitForFunction(() => window.__benchDialog, null, { timeout: 10000 });
      dialog.push(await page.evaluate(() => window.__benchDialog));
      const lines = await page.$$eval('#apply-list .row', (r) => r.length);
      if (lines !== Math.min(ENTRIES, 200)) throw new Error(`dialog lists ${lines} lines`);
      await page.click('#dlg-apply button[value="cancel"]');
    }

    console.log(`page job benchmark: Chromium ${browser.version()}, ${ENTRIES} entries, viewport 1280×800`);
    const okC = report(`(c) one analysed file shown (row + detail pane), ${ENTRIES} entries listed`, shown, TARGET_SHOW_RESULT);
    const okD = report(`(d) rename dialog opened for ${ENTRIES} renames`, dialog, TARGET_DIALOG);
    await context.close();
    process.exitCode = okC && okD ? 0 : 1;
  } finally {
    await bridge.stop();
    await browser.close();
  }
}

await main();
