// "分析全部": a preflight against the model service, then one analyze call per file,
// several in flight so that the core prepares the next pictures while the model works,
// each result drawn in its row and the detail pane the moment it arrives. During a run
// the same button stops it.
import { $, hooks, indexOfPath, invoke, isSuccess, parallelOf, setStatus, state, stemOf } from './state.js';

// What the core answers for an analysis the user stopped.
const CANCELLED = '分析已取消';

// The run, from the press until its last answer; null when none is going on.
let run = null;

function anythingToRename() {
  return state.results.some((r) => isSuccess(r) && r.changed);
}

function renderAnalyzeButton() {
  const button = $('btn-analyze');
  button.textContent = run ? '停止分析' : '分析全部';
  button.classList.toggle('stop', Boolean(run));
}

// The controls that follow a run: adding, "分析全部" or "停止分析", and "执行重命名".
export function drawRunControls() {
  $('btn-add-files').disabled = state.busy;
  $('btn-add-folder').disabled = state.busy;
  renderAnalyzeButton();
  $('btn-apply').disabled = state.busy || !anythingToRename();
}

// The first configuration fault, in words the user can act on; null when the model
// service is reachable and has the configured model.
async function preflight(settings) {
  return settings.engine === 'openai' ? preflightOpenAi(settings) : preflightOllama(settings);
}

// Names past this many are summed up: a hosted service lists hundreds.
const LISTED_NAMES = 12;

function someNames(models) {
  const shown = models.slice(0, LISTED_NAMES).join('、');
  return models.length > LISTED_NAMES ? `${shown} 等 ${models.length} 个` : shown;
}

// The service's own answer says what is wrong (unreachable, key missing or refused, a key
// that would travel in clear); a service that lists no models is taken at its word.
async function preflightOpenAi(settings) {
  const baseUrl = (settings.openaiBaseUrl || '').trim();
  if (!baseUrl) return '还没填接口地址 —— 打开「设置」，在「接口地址」填上 OpenAI 兼容接口的地址';
  const model = (settings.openaiModel || '').trim();
  if (!model) return '还没填接口模型 —— 打开「设置」→「刷新接口提供的模型」挑一个';
  if (settings.openaiKeyNeedsEntry && !settings.openaiKey) {
    return '保存的接口密钥打不开了 —— 打开「设置」重新输入接口密钥';
  }
  let models;
  try {
    models = await invoke('openai_models', { baseUrl, key: '' });
  } catch (e) {
    return String(e);
  }
  if (Array.isArray(models) && models.length && !models.includes(model)) {
    return `接口没有「${model}」；它提供的是：${someNames(models)} —— 在「设置」里换一个`;
  }
  return null;
}

async function preflightOllama(settings) {
  const model = (settings.ollamaModel || '').trim();
  if (!model) return '还没填本机模型名 —— 打开「设置」→「刷新本机已装模型」挑一个';
  let models;
  try {
    models = await invoke('ollama_models', { endpoint: settings.ollamaEndpoint });
  } catch (e) {
    return `连不上 Ollama（${settings.ollamaEndpoint}）：${e}`;
  }
  if (!Array.isArray(models) || !models.length) {
    return `Ollama 在跑，但本机一个模型都没有 —— 先执行：ollama pull ${model}`;
  }
  if (!models.includes(model)) return `本机没有「${model}」；已装的是：${models.join('、')} —— 在「设置」里换一个`;
  return null;
}

// The page's own stand-in when the call itself was refused, so row and pane can say why.
function errorShell(entry, error) {
  return {
    path: entry.path,
    fileName: entry.fileName,
    kind: entry.kind,
    kindLabel: entry.kindLabel,
    date: '',
    pathPlace: null,
    location: '',
    locationSource: '',
    content: '',
    proposedName: '',
    proposedFileName: '',
    windowsFixes: [],
    frameCount: 0,
    montageNote: '',
    raw: '',
    error: String(error),
    gps: null,
    gpsNote: '',
  };
}

// Unanalysed and failed entries, in list order: a successful result is never sent again.
function pendingWork() {
  return state.entries.filter((e, i) => !state.results[i] || state.results[i].error);
}

// Files sent together: one each, except that files of one folder and one stem go
// in one call, so the core can name a camera raw after the JPEG taken with it.
function workUnits(work) {
  if (state.settings.pairRawJpeg === false) return work.map((e) => [e]);
  const units = new Map();
  for (const e of work) {
    const key = `${e.dir}\u0000${stemOf(e.fileName)}`;
    if (units.has(key)) units.get(key).push(e);
    else units.set(key, [e]);
  }
  return [...units.values()];
}

// For each entry of the unit, found again by path: 'ok' or 'failed' with its result
// stored; 'stopped' when the user stopped it, 'gone' when its row left the list
// meanwhile. Neither of the last two stores anything.
async function analyseUnit(unit) {
  let records;
  try {
    const answer = await invoke('analyze', { paths: unit.map((e) => e.path), settings: state.settings });
    const list = Array.isArray(answer) ? answer : [];
    records = unit.map((e) => list.find((r) => r && r.path === e.path) || (unit.length === 1 && list[0]) ||
      errorShell(e, '没有收到这个文件的结果'));
  } catch (e) {
    if (String(e) === CANCELLED) return unit.map(() => 'stopped');
    records = unit.map((entry) => errorShell(entry, e));
  }
  return unit.map((e, k) => {
    const i = indexOfPath(e.path);
    if (i < 0) return 'gone';
    state.results[i] = records[k];
    return isSuccess(records[k]) ? 'ok' : 'failed';
  });
}

// The time left, from the pace so far; only once two files have finished.
export function timeLeftText(done, total, elapsedMs) {
  if (done < 2 || done >= total) return '';
  const left = (elapsedMs / done) * (total - done);
  if (left < 60000) return ' · 不到 1 分钟';
  return ` · 约剩 ${Math.round(left / 60000)} 分钟`;
}

function showProgress(r) {
  if (r.stopping) {
    setStatus('正在停止…', 'busy');
    return;
  }
  // The file waited on longest is the one the user is waiting for; it is the n-th.
  const name = r.inFlight.values().next().value ?? r.lastName;
  const n = Math.min(r.done + 1, r.total);
  setStatus(`分析中 ${n}/${r.total} · ${name}${timeLeftText(r.done, r.total, performance.now() - r.startedAt)}`, 'busy');
}

// One answered unit: counters, rows and the pane.
function took(r, unit, outcomes) {
  unit.forEach((e, k) => {
    if (outcomes[k] === 'stopped') return;
    if (outcomes[k] === 'gone') {
      r.total--;
      return;
    }
    r.done++;
    if (outcomes[k] === 'ok') r.ok++;
    else r.failed++;
    const i = indexOfPath(e.path);
    hooks.drawRow(i);
    // Only the selected entry's pane changes; redrawing it for others would take the
    // focus out of a field the user is typing in.
    if (i === state.selected) hooks.drawDetail();
  });
}

// Hands out the work, keeping `width` calls in flight; resolves when the last answer is in.
async function pump(r, units, width) {
  let next = 0;
  const lane = async () => {
    while (!r.stopping && next < units.length) {
      // Rows that left the list are no longer part of the run.
      const listed = units[next++];
      const unit = listed.filter((e) => indexOfPath(e.path) >= 0);
      r.total -= listed.length - unit.length;
      if (!unit.length) continue;
      r.inFlight.set(unit, unit[0].fileName);
      r.lastName = unit[0].fileName;
      showProgress(r);
      try {
        took(r, unit, await analyseUnit(unit));
      } finally {
        r.inFlight.delete(unit);
      }
      if (r.inFlight.size) showProgress(r);
    }
  };
  // Every lane runs to its end, whatever one of them met: the run is over only then.
  const ended = await Promise.allSettled(Array.from({ length: width }, lane));
  const fault = ended.find((e) => e.status === 'rejected');
  if (fault) throw fault.reason;
}

function finish(r) {
  run = null;
  state.busy = false;
  hooks.drawControls();
  hooks.drawList();
  hooks.drawDetail();
  if (r.stopping) {
    const failed = r.failed ? `，${r.failed} 个失败` : '';
    setStatus(`已停止：完成 ${r.ok}/${r.total}${failed}`, r.failed ? 'err' : 'ok');
  } else if (r.failed) {
    setStatus(`分析完成 ${r.ok}/${r.total}，${r.failed} 个失败（点开那一行看原因）`, 'err');
  } else {
    setStatus(`分析完成 ${r.ok}/${r.total}`, 'ok');
  }
}

export async function runAnalysis() {
  if (run || !state.entries.length) return;
  if (!pendingWork().length) {
    setStatus('所有素材都已经分析过了', 'ok');
    return;
  }
  const r = {
    stopping: false, startedAt: 0, total: pendingWork().length, done: 0, ok: 0, failed: 0,
    inFlight: new Map(), lastName: '',
  };
  run = r;
  renderAnalyzeButton();
  const fault = await preflight(state.settings);
  if (run !== r) return; // stopped while the service was asked
  if (fault) {
    run = null;
    renderAnalyzeButton();
    setStatus(fault, 'err');
    return;
  }
  // A question that may empty the list ("清空列表？", the rename dialog) opened meanwhile
  // is answered first, and the work is taken after it: rows may be gone, or renamed.
  while (state.listChange && run === r) await state.listChange.catch(() => {});
  if (run !== r) return;
  const work = pendingWork();
  if (!work.length) {
    run = null;
    renderAnalyzeButton();
    return;
  }
  r.total = work.length;
  r.startedAt = performance.now();
  state.busy = true;
  hooks.drawControls();
  // The pane of an entry not analysed yet now reads "正在分析…".
  hooks.drawDetail();
  try {
    // One more than the model takes at once: the next file is prepared meanwhile.
    await pump(r, workUnits(work), parallelOf(state.settings) + 1);
  } finally {
    finish(r);
  }
}

// "停止分析": hands out nothing more and has the core end what is in flight.
export async function stopAnalysis() {
  const r = run;
  if (!r || r.stopping) return;
  r.stopping = true;
  // Nothing is handed out before the preflight ends: the run is over.
  if (!state.busy) {
    finish(r);
    return;
  }
  showProgress(r);
  try {
    await invoke('cancel_analysis', {});
  } catch (e) {
    // The calls in flight still end on their own; the status says why they take long.
    setStatus(`停止失败：${e}`, 'err');
  }
}

// The second click of a double click (and any further one) is not a press of its own:
// it would stop the run the first one started.
export function onAnalyzeButton(ev) {
  if (ev && ev.detail > 1) return;
  if (run) stopAnalysis();
  else runAnalysis();
}

// For a whole batch sent to the core in one call; the page's own run reports itself.
// Its calls are one file each, and their events may arrive after the run has ended.
export function onAnalyzeProgress(ev) {
  const p = (ev && ev.payload) || {};
  if (run || state.busy || !(p.total > 1)) return;
  if (p.name) setStatus(`分析中 ${p.done + 1}/${p.total} · ${p.name}`, 'busy');
  else setStatus(`分析完成 共 ${p.total} 个`, 'ok');
}
