// The environment self-check: what is missing, with a next step for each piece (a
// download page, the model pulled with one click, or the settings to correct), for the
// engine in use, and the start-up guidance.
import { $, dialogOpen, hooks, invoke, listen, setStatus, state } from './state.js';


const GUIDE_KEY = 'lumbra.guideShown';

const isOpenAi = (report) => report.engine === 'openai';

// A service that lists no models at all is taken at its word: the model is not missing.
function modelMissing(report) {
  if (report.targetModelPresent) return false;
  return !(isOpenAi(report) && report.ollamaReachable && !(report.models || []).length);
}

export function missingOf(report) {
  const missing = [];
  if (!report.ollamaReachable) missing.push(isOpenAi(report) ? 'OpenAI 兼容接口' : 'Ollama');
  if (modelMissing(report)) missing.push(`${isOpenAi(report) ? '接口模型' : '视觉模型'} ${report.targetModel}`);
  return missing;
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text != null) node.textContent = text;
  return node;
}

// A button either opens an address in the browser or runs an action in place.
function pill(label, action, disabled = false) {
  const button = el('button', 'pill', label);
  button.type = 'button';
  button.disabled = disabled;
  if (typeof action === 'string') {
    button.addEventListener('click', () =>
      invoke('open_url', { url: action }).catch((e) => setStatus(`打不开这个链接：${e}`, 'err')));
  } else if (action) {
    button.addEventListener('click', action);
  }
  return button;
}

function doctorRow(name, ok, detail, buttons = []) {
  const row = el('div', 'row');
  const info = el('div', 'info');
  info.append(el('div', ok ? 'facts ok' : 'facts', detail));
  if (buttons.length) {
    const group = el('div', 'pills');
    group.append(...buttons);
    info.append(group);
  }
  row.append(el('div', 'name', name), el('div', 'mark', ok ? '✅' : '❌'), info);
  return row;
}

function headBox(report, missing) {
  const box = el('div', missing.length ? 'head warn' : 'head ready');
  if (missing.length) {
    const sub = isOpenAi(report)
      ? '现在用的是联网 API：抽出的画面会发给「设置」里填的 OpenAI 兼容接口。' +
        '下面每一步都配好了按钮；改完记得回来点「重新检测」。'
      : 'Lumbra不联网、也不上传素材，认画面全靠装在本机的 Ollama。' +
        '下面每一步都配好了按钮，按顺序点就行；装完记得回来点「重新检测」。';
    box.append(el('b', null, `还差 ${missing.length} 步就能自动命名：${missing.join(' + ')}`),
      el('div', 'sub', sub));
  } else {
    box.append(el('b', null, '一切就绪'), el('div', 'sub', '识别依赖齐全，可以放心添加素材、开始分析了。'));
  }
  return box;
}

function toSettings() {
  $('dlg-doctor').close();
  hooks.openSettings();
}

function modelChips(report) {
  const field = isOpenAi(report) ? 's-openai-model' : 's-ollama-model';
  const chips = el('div', 'chips');
  for (const name of report.models) {
    const chip = el('button', name === report.targetModel ? 'chip current' : 'chip', name);
    chip.type = 'button';
    chip.addEventListener('click', () => {
      $(field).value = name;
      toSettings();
    });
    chips.append(chip);
  }
  const title = isOpenAi(report) ? '接口提供的模型（点一下即可选用）' : '本机已装模型（点一下即可选用）';
  return [el('div', 'sec-title', title), chips];
}

// The service row and the model row of the OpenAI-compatible engine: nothing to install
// or download, only settings to correct.
function openAiRows(report) {
  const model = report.targetModel;
  const service = report.ollamaReachable
    ? doctorRow('OpenAI 兼容接口', true, report.ollamaEndpoint)
    : doctorRow('OpenAI 兼容接口', false, report.ollamaError || '连不上', [
      pill('打开设置', toSettings),
      pill('改好了，重新检测', refreshDoctor),
    ]);
  let modelRow;
  if (report.targetModelPresent) {
    modelRow = doctorRow('接口模型', true, `${model} 可用`);
  } else if (!report.ollamaReachable) {
    modelRow = doctorRow('接口模型', false, `${model} 还没法确认`, [pill('要先连上接口', null, true)]);
  } else if (!modelMissing(report)) {
    modelRow = doctorRow('接口模型', true, `${model}（接口没有列出模型，分析时才知道能不能用）`);
  } else {
    modelRow = doctorRow('接口模型', false, `接口没有 ${model}`, [pill('去设置里换一个', toSettings)]);
  }
  modelRow.id = 'doctor-model-row';
  return [service, modelRow];
}

// The download going on, if any: its model and the line that shows its progress. A check
// run meanwhile draws the dialog anew; the line moves into the new model row.
let pull = null;

// "一键拉取 {model}", or, while a download goes on, a disabled button saying which.
function pullButton(model) {
  return pull
    ? pill(`正在拉取 ${pull.model}…`, null, true)
    : pill(`一键拉取 ${model}`, (ev) => pullModel(model, ev.currentTarget.closest('.row')));
}

// The model row's button as the download now stands, in whichever row is drawn now.
function redrawPullButton() {
  const row = $('doctor-model-row');
  const button = row && row.dataset.pull ? row.querySelector('.pill') : null;
  if (button) button.replaceWith(pullButton(row.dataset.pull));
}

function ollamaRows(report) {
  const service = report.ollamaReachable
    ? doctorRow('Ollama', true, report.ollamaEndpoint)
    : doctorRow('Ollama', false, report.ollamaError || '连不上', [
      pill('打开 Ollama 官网', state.platform.downloadPages.ollama),
      pill('装好了，重新检测', refreshDoctor),
    ]);
  const model = report.targetModel;
  let modelRow;
  if (report.targetModelPresent) {
    modelRow = doctorRow('视觉模型', true, `${model} 已就绪`);
  } else if (report.ollamaReachable) {
    modelRow = doctorRow('视觉模型', false, `${model} 未拉取`, [pullButton(model)]);
    modelRow.dataset.pull = model;
  } else {
    modelRow = doctorRow('视觉模型', false, `${model} 未拉取`, [pill('要先装好 Ollama', null, true)]);
  }
  // A download going on keeps its line in the row drawn anew.
  if (pull && pull.model === model && !report.targetModelPresent) {
    modelRow.querySelector('.info').append(pull.line);
  }
  modelRow.id = 'doctor-model-row';
  return [service, modelRow];
}

export function renderDoctor(report) {
  const body = $('doctor-body');
  const parts = [headBox(report, missingOf(report))];
  for (const tool of report.tools || []) {
    parts.push(doctorRow(tool.name, tool.ok, tool.detail,
      tool.ok ? [] : [pill('去哪装', state.platform.downloadPages.ffmpeg)]));
  }
  parts.push(...(isOpenAi(report) ? openAiRows(report) : ollamaRows(report)));
  if (report.models && report.models.length) parts.push(...modelChips(report));
  body.replaceChildren(...parts);
}

// The engine in use is the one checked; the core asks an OpenAI-compatible service with
// the saved key.
function askDoctor() {
  const s = state.settings;
  return s.engine === 'openai'
    ? invoke('doctor', { engine: 'openai', endpoint: s.openaiBaseUrl, targetModel: s.openaiModel })
    : invoke('doctor', { engine: 'ollama', endpoint: s.ollamaEndpoint, targetModel: s.ollamaModel });
}

// Every way the check can fail ends in a row that says so, never in "检查中…" forever.
export async function refreshDoctor() {
  let report;
  try {
    report = await askDoctor();
  } catch (e) {
    $('doctor-body').replaceChildren(doctorRow('自检', false, `没跑起来：${e}`));
    return;
  }
  renderDoctor(report);
}

export function runDoctor() {
  $('doctor-body').replaceChildren(el('div', 'checking', '检查中…'));
  const dlg = $('dlg-doctor');
  if (!dlg.open) dlg.showModal();
  return refreshDoctor();
}

// A model is several gigabytes: its progress is shown as it happens, in the model row.
export async function pullModel(model, row) {
  if (pull) return;
  const line = el('div', 'progress', '正在连接 Ollama…');
  pull = { model, line };
  row.querySelector('.info').append(line);
  redrawPullButton();
  setStatus(`正在拉取 ${model}…`, 'busy');
  let unlisten = null;
  try {
    unlisten = await listen('pull:progress', (ev) => {
      const p = (ev && ev.payload) || {};
      if (p.model && p.model !== model) return;
      line.classList.remove('failed');
      line.textContent = p.message ?? '';
    });
  } catch {
    // The download goes on without live text.
  }
  let ok = false;
  try {
    await invoke('pull_model', { endpoint: state.settings.ollamaEndpoint, model });
    ok = true;
    line.textContent = `${model} 已拉取`;
    setStatus(`${model} 拉取完成`, 'ok');
  } catch (e) {
    line.classList.add('failed');
    line.textContent = `拉取失败：${e}`;
    setStatus('模型拉取失败', 'err');
  } finally {
    pull = null;
    if (unlisten) unlisten();
    redrawPullButton();
  }
  if (ok) await refreshDoctor();
}

// At start-up, asking the engine in use (this machine's Ollama, or the service the user
// chose): open the dialog the first time something is missing, and from then on leave a
// tip in the status bar.
export async function checkEnvironment() {
  let report;
  try {
    report = await askDoctor();
  } catch {
    return;
  }
  const missing = missingOf(report);
  const tip = $('setup-tip');
  if (!missing.length) {
    tip.hidden = true;
    return;
  }
  tip.textContent = missing.length > 1 ? `还差 ${missing.length} 步才能自动命名 · 点这里` : `还差一步：${missing[0]} · 点这里`;
  tip.title = `缺 ${missing.join(' + ')} —— 点一下看怎么补上`;
  tip.hidden = false;
  if (localStorage.getItem(GUIDE_KEY) === '1') return;
  // Written only when the dialog really opens, or a skipped guidance would never come.
  if (state.busy || dialogOpen()) return;
  localStorage.setItem(GUIDE_KEY, '1');
  renderDoctor(report);
  $('dlg-doctor').showModal();
}

export function wireDoctor() {
  $('btn-doctor').addEventListener('click', runDoctor);
  $('btn-doctor-again').addEventListener('click', refreshDoctor);
  $('setup-tip').addEventListener('click', runDoctor);
}
