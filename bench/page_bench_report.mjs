// How the page benchmarks report: medians of page work against a target.

export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const ms = (v) => `${v.toFixed(2)} ms`;

// Samples carry {script, work, wall} in ms. Prints two lines; true when within the target.
export function report(label, samples, target) {
  const work = median(samples.map((s) => s.work));
  console.log(label);
  console.log(`    script ${ms(median(samples.map((s) => s.script)))}, page work ${ms(work)}, ` +
    `wall to painted frame ${ms(median(samples.map((s) => s.wall)))} (median of ${samples.length})`);
  console.log(`    target ≤ ${target} ms of page work: ${work <= target ? 'within' : 'OVER'} ` +
    `(${(work / target * 100).toFixed(1)} % of target)`);
  return work <= target;
}
