// The settings dialog: the form with the chosen engine's fields, its live name preview,
// the model lists and saving. Only "保存" changes the page's copy of the settings.
import { $, hooks, invoke, parallelOf, setStatus, state } from './state.js';

export const DEFAULT_ENDPOINT = 'http://127.0.0.1:11434';
export const DEFAULT_GEOCODER = 'https://nominatim.openstreetmap.org';

const CHECKS = [
  ['s-path-place', 'usePathPlace'],
  ['s-gps', 'useGpsGeocoding'],
  ['s-containers', 'stopAtContainers'],
  ['s-date', 'includeDate'],
  ['s-location', 'includeLocation'],
  ['s-content', 'includeContent'],
  ['s-original', 'includeOriginal'],
  ['s-update', 'autoCheckUpdate'],
  ['s-sidecars', 'renameSidecars'],
  ['s-pairs', 'pairRawJpeg'],
];

const PREVIEW_PARTS = [
  ['s-date', '2026-09-20'],
  ['s-location', '地点'],
  ['s-content', '内容'],
  ['s-original', '原名'],
];

// A stored key that can no longer be opened (its key file was lost) is kept, not used:
// the user has to type it again.
function showKeyState(s) {
  const key = $('s-key');
  key.placeholder = s.openaiKeyNeedsEntry ? '原来的密钥打不开了，请重新输入' : 'sk-…';
  key.classList.toggle('needs-entry', Boolean(s.openaiKeyNeedsEntry));
}

export function updateNamePreview() {
  const sep = $('s-sep').value || '_';
  const parts = PREVIEW_PARTS.filter(([id]) => $(id).checked).map(([, text]) => text);
  $('s-preview').textContent = parts.length ? parts.join(sep) : '（会得到空名字，至少勾一项）';
}

// Each engine has its own fields; the other engine's stay filled but out of sight.
const PARALLEL_HINTS = {
  ollama: '模型服务须允许同时处理这么多（Ollama：OLLAMA_NUM_PARALLEL）',
  openai: '接口须允许同时处理这么多（llama.cpp：--parallel）',
};

export function showEngineFields(engine) {
  const openai = engine === 'openai';
  $('s-ollama-fields').hidden = openai;
  $('s-openai-fields').hidden = !openai;
  $('s-parallel-hint').textContent = PARALLEL_HINTS[openai ? 'openai' : 'ollama'];
}

// At start-up only: later the form keeps what the user typed until it is saved.
export function fillSettingsForm(s) {
  $('s-engine').value = s.engine;
  showEngineFields(s.engine);
  $('s-endpoint').value = s.ollamaEndpoint ?? '';
  $('s-ollama-model').value = s.ollamaModel ?? '';
  $('s-base-url').value = s.openaiBaseUrl ?? '';
  $('s-key').value = s.openaiKey ?? '';
  showKeyState(s);
  $('s-openai-model').value = s.openaiModel ?? '';
  // Out of range, the slider sits at its nearest end; the number shows what is stored
  // until the slider moves.
  $('s-frames').value = String(s.frameCount);
  $('s-frames-out').value = String(s.frameCount);
  $('s-parallel').value = String(parallelOf(s));
  $('s-target').value = s.mediaTarget;
  $('s-geocoder').value = s.geocoderUrl ?? '';
  for (const [id, key] of CHECKS) $(id).checked = Boolean(s[key]);
  $('s-sep').value = s.separator ?? '';
  updateNamePreview();
}

function formRecord() {
  const model = $('s-ollama-model').value.trim() || state.settings.ollamaModel;
  const next = {
    ...state.settings,
    engine: $('s-engine').value,
    ollamaEndpoint: $('s-endpoint').value.trim() || DEFAULT_ENDPOINT,
    ollamaModel: model,
    openaiBaseUrl: $('s-base-url').value.trim(),
    openaiKey: $('s-key').value,
    openaiModel: $('s-openai-model').value.trim(),
    frameCount: Number($('s-frames').value),
    parallelRequests: Number($('s-parallel').value),
    mediaTarget: $('s-target').value,
    geocoderUrl: $('s-geocoder').value.trim() || DEFAULT_GEOCODER,
    separator: $('s-sep').value || '_',
  };
  for (const [id, key] of CHECKS) next[key] = $(id).checked;
  return next;
}

export async function saveSettings() {
  const next = formRecord();
  // An empty model name always fails at Ollama: the field falls back to the previous one.
  $('s-ollama-model').value = next.ollamaModel;
  try {
    await invoke('save_settings', { settings: next });
  } catch (e) {
    // Not stored: the page keeps the settings the file holds, the form keeps the edits.
    setStatus(e, 'err');
    return;
  }
  // A newly typed key replaces the one that could not be opened.
  next.openaiKeyNeedsEntry = Boolean(next.openaiKeyNeedsEntry) && !next.openaiKey;
  state.settings = next;
  showKeyState(next);
  hooks.drawMediaButton();
  setStatus('设置已保存', 'ok');
}

// The names a service offers, as a datalist; a field naming none of them gets the saved
// model when the service has it, else the first one.
function offerModels(listId, fieldId, models, saved) {
  const list = $(listId);
  list.replaceChildren(...models.map((name) => {
    const option = document.createElement('option');
    option.value = name;
    return option;
  }));
  const field = $(fieldId);
  if (models.length && !models.includes(field.value.trim())) {
    field.value = models.includes(saved) ? saved : models[0];
  }
}

// From the address as typed, not the saved one: the user is often just setting it up.
async function askModels(cmd, args, listId) {
  $(listId).replaceChildren();
  try {
    const models = await invoke(cmd, args);
    return Array.isArray(models) ? models : [];
  } catch (e) {
    setStatus(e, 'err');
    return null;
  }
}

export async function refreshModels() {
  const endpoint = $('s-endpoint').value.trim() || DEFAULT_ENDPOINT;
  const models = await askModels('ollama_models', { endpoint }, 'model-list');
  if (!models) return;
  offerModels('model-list', 's-ollama-model', models, state.settings.ollamaModel);
  setStatus(`取到 ${models.length} 个本机模型`, models.length ? 'ok' : 'err');
}

// An empty key field means the saved key: the core fills it in.
export async function refreshOpenAiModels() {
  const baseUrl = $('s-base-url').value.trim();
  if (!baseUrl) {
    setStatus('先填上接口地址，再刷新', 'err');
    return;
  }
  const models = await askModels('openai_models', { baseUrl, key: $('s-key').value }, 'openai-model-list');
  if (!models) return;
  offerModels('openai-model-list', 's-openai-model', models, state.settings.openaiModel);
  setStatus(`取到 ${models.length} 个接口模型`, models.length ? 'ok' : 'err');
}

export function openSettings() {
  const dlg = $('dlg-settings');
  if (!dlg.open) dlg.showModal();
}

export function wireSettings() {
  $('btn-settings').addEventListener('click', openSettings);
  $('btn-save-settings').addEventListener('click', saveSettings);
  $('btn-refresh-models').addEventListener('click', refreshModels);
  $('btn-refresh-openai-models').addEventListener('click', refreshOpenAiModels);
  $('s-engine').addEventListener('change', () => showEngineFields($('s-engine').value));
  $('s-frames').addEventListener('input', () => {
    $('s-frames-out').value = $('s-frames').value;
  });
  for (const id of ['s-date', 's-location', 's-content', 's-original', 's-sep']) {
    $(id).addEventListener('input', updateNamePreview);
  }
  // Enter in a field would submit the form with its first button, "取消", and lose the
  // edits: it saves instead, as the primary button says.
  $('dlg-settings').addEventListener('keydown', (ev) => {
    const el = ev.target;
    // Enter that confirms an input method's composition is not meant for the form.
    if (ev.key !== 'Enter' || el.tagName !== 'INPUT' || ev.isComposing) return;
    ev.preventDefault();
    $('btn-save-settings').click();
  });
}
