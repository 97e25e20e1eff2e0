// What every area of the page shares: the host bridge calls, the page state, the status
// line, and the hooks through which one area asks another for its part. Areas import only
// this module; main.js connects the hooks. Nothing here runs at import time beyond
// reading local storage.

export const host = window.__LUMBRA_HOST__;

export const $ = (id) => document.getElementById(id);
export const invoke = (cmd, args = {}) => host.invoke(cmd, args).catch((e) => Promise.reject(String(e)));
export const listen = (event, handler) => host.listen(event, handler);

export const MEDIA_LABEL = { videos: '仅视频', photos: '仅照片', both: '两者都处理' };

const UNDO_KEY = 'lumbra.lastUndoLog';

// The page's projection of the core's session. `results[i]` belongs to `entries[i]`;
// every change of one changes the other in step.
export const state = {
  settings: null,
  entries: [],
  results: [],
  selected: -1,
  picked: new Set(),
  busy: false, // an analysis run is going on
  detailToken: 0, // bumped at every detail redraw; older async answers are dropped
  lastLogPath: localStorage.getItem(UNDO_KEY) || null,
  scale: 1, // the list's zoom factor
  // While a question that may empty the list is open or being carried out ("清空列表？",
  // the rename dialog): the promise of its end. A run waits for it before it starts.
  listChange: null,
  // The platform's name and download pages (platform.js); main.js sets them.
  platform: { name: '', downloadPages: {} },
};

// What one area asks of another. Each starts as nothing, so that an area loaded alone
// still runs; main.js points them at the areas that do the work.
export const hooks = {
  drawList: () => {}, // rows, count and footer buttons
  drawRow: () => {}, // (i): one entry's row, and the count
  drawDetail: () => {},
  drawControls: () => {}, // the buttons that depend on a run and on the results
  drawMediaButton: () => {},
  emptyList: () => {}, // entries, results and selection gone, everything redrawn
  openSettings: () => {},
};

// Runs `flow`, which asks whether to change the list and may then change it, as the
// list's pending change.
export async function changingList(flow) {
  const done = flow();
  state.listChange = done;
  try {
    return await done;
  } finally {
    if (state.listChange === done) state.listChange = null;
  }
}

// Kept in local storage: closing the program right after renaming is common, and the
// undo must still work after a restart.
export function rememberUndoLog(path) {
  state.lastLogPath = path || null;
  if (state.lastLogPath) localStorage.setItem(UNDO_KEY, state.lastLogPath);
  else localStorage.removeItem(UNDO_KEY);
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function setStatus(text, kind) {
  const line = $('status-text');
  line.textContent = text;
  line.title = text;
  $('status-dot').className = kind ? `dot ${kind}` : 'dot';
}

// The list index of the entry with this path, or -1: answers are matched by path, never
// by the position they were asked for.
export function indexOfPath(path) {
  return state.entries.findIndex((e) => e.path === path);
}

export function isSuccess(result) {
  return Boolean(result) && !result.error;
}

// The file name without its last extension; a trailing dot alone is no extension.
export function stemOf(fileName) {
  const name = fileName || '';
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(0, dot) : name;
}

// How many analyses the run keeps with the model at once, as the core reads the setting.
export function parallelOf(s) {
  const n = Number(s && s.parallelRequests);
  return Number.isInteger(n) ? Math.min(8, Math.max(1, n)) : 1;
}

export function dialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}
