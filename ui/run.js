// "分析全部": a preflight against the model service, then one analyze call per file so
// that every result shows up in its row and in the detail pane the moment it is ready.
import { $, invoke, isSuccess, setStatus, state } from './state.js';
import { render, renderListButtons, updateRow } from './list.js';
import { renderDetail } from './detail.js';

// Set at the press, before the preflight waits: a second press finds the run going.
let starting = false;

function anythingToRename() {
  return state.results.some((r) => isSuccess(r) && r.changed);
}

export function refreshApplyButton() {
  $('btn-apply').disabled = state.busy || !anythingToRename();
}

export function setBusyUI(on) {
  $('btn-analyze').disabled = on;
  $('btn-add-files').disabled = on;
  $('btn-add-folder').disabled = on;
  refreshApplyButton();
  renderListButtons();
}

// The first configuration fault, in words the user can act on; null when the model
// service is reachable and has the configured model.
async function preflight(settings) {
  if (settings.engine === 'openai') {
    return 'Linux 版目前只接了本机 Ollama，联网 API 还没实现 —— 请在「设置」里把引擎切回本机 Ollama';
  }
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
  };
}

// Unanalysed and failed entries, in list order: a successful result is never sent again.
function pendingWork() {
  const work = [];
  state.results.forEach((r, i) => {
    if (!r || r.error) work.push(i);
  });
  return work;
}

async function analyseOne(i) {
  const entry = state.entries[i];
  try {
    const answer = await invoke('analyze', { paths: [entry.path], settings: state.settings });
    const list = Array.isArray(answer) ? answer : [];
    const record = list.find((r) => r && r.path === entry.path) || list[0];
    if (record) state.results[i] = record;
  } catch (e) {
    state.results[i] = errorShell(entry, e);
  }
  return isSuccess(state.results[i]);
}

export async function runAnalysis() {
  if (state.busy || starting || !state.entries.length) return;
  if (!pendingWork().length) {
    setStatus('所有素材都已经分析过了', 'ok');
    return;
  }
  starting = true;
  let fault;
  try {
    fault = await preflight(state.settings);
  } finally {
    starting = false;
  }
  if (fault) {
    setStatus(fault, 'err');
    return;
  }
  // Taken again: rows may have been added or removed while the preflight waited.
  const work = pendingWork();
  if (!work.length) return;

  state.busy = true;
  setBusyUI(true);
  // The pane of an entry not analysed yet now reads "正在分析…".
  renderDetail();
  let ok = 0;
  let failed = 0;
  const total = work.length;
  for (let n = 0; n < total; n++) {
    const i = work[n];
    setStatus(`分析中 ${n + 1}/${total} · ${state.entries[i].fileName}`, 'busy');
    if (await analyseOne(i)) ok++;
    else failed++;
    updateRow(i);
    // Only the selected entry's pane changes; redrawing it for others would take the
    // focus out of a field the user is typing in.
    if (i === state.selected) renderDetail();
  }
  state.busy = false;
  setBusyUI(false);
  render();
  renderDetail();
  if (failed) setStatus(`分析完成 ${ok}/${total}，${failed} 个失败（点开那一行看原因）`, 'err');
  else setStatus(`分析完成 ${ok}/${total}`, 'ok');
}

// For a whole batch sent to the core in one call; the page's own run reports itself.
export function onAnalyzeProgress(ev) {
  if (state.busy) return;
  const p = (ev && ev.payload) || {};
  if (p.name) setStatus(`分析中 ${p.done + 1}/${p.total} · ${p.name}`, 'busy');
  else setStatus(`分析完成 共 ${p.total} 个`, 'ok');
}
