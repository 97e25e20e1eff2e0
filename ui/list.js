// The media list: drawing (only the rows in view), selection, adding, removing and
// clearing, and the media-target button. Nothing here touches files on disk.
import { $, MEDIA_LABEL, changingList, esc, hooks, invoke, isSuccess, setStatus, state } from './state.js';

const MEDIA_CYCLE = ['videos', 'photos', 'both'];

const ROW_BASE = 38; // list row height before zoom, as in styles.css
const OVERSCAN = 8; // rows drawn beyond each edge of the view

// Rows currently in the DOM, by list index.
const drawnRows = new Map();

export function targetLabel() {
  return MEDIA_LABEL[state.settings && state.settings.mediaTarget] || MEDIA_LABEL.videos;
}

// The real extension, not the kind: "mp4" and "mov" both read 视频, and that difference
// matters when renaming. A digits-only suffix ("我的照片.2026") is not an extension.
export function extensionOf(fileName) {
  const name = fileName || '';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return '';
  const ext = name.slice(dot + 1);
  if (/[/\\]/.test(ext) || /^\d+$/.test(ext)) return '';
  return ext.toLowerCase();
}

export function analysedCount() {
  let n = 0;
  for (const r of state.results) if (isSuccess(r)) n++;
  return n;
}

// ---------- drawing ----------

function badgeOf(result) {
  if (!result) return ['queued', '待分析'];
  if (result.error) return ['failed', '出错'];
  if (result.changed) return ['done', '已命名'];
  return ['pending', '名未变'];
}

function rowClass(i) {
  let cls = 'row';
  if (state.picked.has(i)) cls += ' selected';
  if (i === state.selected && state.picked.size > 1) cls += ' primary';
  const r = state.results[i];
  if (r) cls += r.error ? ' failed' : ' done';
  return cls;
}

function fillRow(el, i) {
  const entry = state.entries[i];
  const [badgeKind, badgeText] = badgeOf(state.results[i]);
  el.className = rowClass(i);
  el.style.top = `${i * ROW_BASE * state.scale}px`;
  el.innerHTML =
    `<div class="cell c-idx">${i + 1}</div>` +
    `<div class="cell c-state"><span class="badge ${badgeKind}">${badgeText}</span></div>` +
    `<div class="cell c-name" title="${esc(entry.path)}">${esc(entry.fileName)}</div>` +
    `<div class="cell c-type" title="${esc(entry.kindLabel)}">${esc(extensionOf(entry.fileName))}</div>`;
}

function renderRow(i) {
  const el = document.createElement('div');
  el.dataset.i = String(i);
  fillRow(el, i);
  return el;
}

// Indices of the rows that intersect the scroll view, plus a margin.
function visibleRange() {
  const scroller = $('list-scroll');
  const rowH = ROW_BASE * state.scale;
  const top = scroller.scrollTop - $('list-head').offsetHeight;
  const first = Math.max(0, Math.floor(top / rowH) - OVERSCAN);
  const last = Math.min(state.entries.length - 1, Math.ceil((top + scroller.clientHeight) / rowH) + OVERSCAN);
  return [first, last];
}

// Brings the DOM in line with the visible window; rows already drawn stay unless `rebuild`.
export function drawWindow(rebuild) {
  const box = $('rows');
  const [first, last] = visibleRange();
  for (const [i, el] of drawnRows) {
    if (rebuild || i < first || i > last) {
      el.remove();
      drawnRows.delete(i);
    }
  }
  // Keep DOM order equal to list order.
  let lowest = Infinity;
  for (const i of drawnRows.keys()) lowest = Math.min(lowest, i);
  const before = document.createDocumentFragment();
  const after = document.createDocumentFragment();
  for (let i = first; i <= last; i++) {
    if (drawnRows.has(i)) continue;
    const el = renderRow(i);
    drawnRows.set(i, el);
    (i < lowest ? before : after).appendChild(el);
  }
  box.prepend(before);
  box.appendChild(after);
}

function renderCount() {
  const n = state.entries.length;
  $('count-text').textContent = n ? `共 ${n} 个 · 已分析 ${analysedCount()}` : '共 0 个';
}

export function renderListButtons() {
  const remove = $('btn-remove');
  remove.disabled = state.busy || state.picked.size === 0;
  remove.textContent = state.picked.size > 1 ? `删除选中 (${state.picked.size})` : '删除选中';
  $('btn-clear').disabled = state.busy || state.entries.length === 0;
}

function emptyHint() {
  const target = state.settings && state.settings.mediaTarget;
  const what = target === 'photos' ? '照片' : target === 'both' ? '视频或照片' : '视频';
  return `把${what}文件或文件夹拖到这里<br>也可以点「添加文件」`;
}

// Redraws the list from page state: structure, empty state, count and footer buttons.
export function render() {
  $('rows').style.height = `${state.entries.length * ROW_BASE * state.scale}px`;
  drawWindow(true);
  $('empty').hidden = state.entries.length > 0;
  $('empty-hint').innerHTML = emptyHint();
  renderCount();
  renderListButtons();
}

// One entry's result changed: redraw its row if it is in view, and the count.
export function updateRow(i) {
  const el = drawnRows.get(i);
  if (el) fillRow(el, i);
  renderCount();
}

export function renderMediaButton() {
  $('btn-media').textContent = `处理对象：${targetLabel()}`;
}

// Empties the list and the selection (the core's session is the caller's business).
export function emptyList() {
  state.entries = [];
  state.results = [];
  state.picked = new Set();
  state.selected = -1;
  render();
  hooks.drawDetail();
  hooks.drawControls();
}

// ---------- adding ----------

export async function pickAndAdd(kind) {
  if (state.busy) return;
  let paths;
  try {
    paths = await invoke('pick_paths', { kind });
  } catch (e) {
    setStatus(e, 'err');
    return;
  }
  if (Array.isArray(paths) && paths.length) await addPathsFrom(paths);
}

export async function addPathsFrom(paths) {
  if (state.busy) return;
  // "清空列表？" clears what it counted and the rename dialog empties the list after
  // renaming: the list must not change under either.
  if ($('dlg-confirm').open || $('dlg-apply').open) {
    setStatus('有对话框开着，这次拖入的素材没有加入 —— 关掉对话框后再拖一次', 'err');
    return;
  }
  setStatus('扫描素材…', 'busy');
  let found;
  try {
    found = await invoke('scan', { paths, mediaTarget: state.settings.mediaTarget });
  } catch (e) {
    setStatus(e, 'err');
    return;
  }
  if (!Array.isArray(found) || !found.length) {
    setStatus(`没有找到可处理的${targetLabel()}素材`, 'err');
    return;
  }
  // The same file dragged in twice must not give two rows.
  const known = new Set(state.entries.map((e) => e.path));
  const fresh = found.filter((e) => !known.has(e.path) && known.add(e.path));
  if (!fresh.length) {
    setStatus(`这批素材都已经在列表里了（共 ${state.entries.length} 个）`);
    return;
  }
  const firstNew = state.entries.length;
  state.entries = state.entries.concat(fresh);
  state.results = state.results.concat(new Array(fresh.length).fill(null));
  // Show something in the detail pane at once.
  const selectFirst = state.selected === -1;
  if (selectFirst) {
    state.selected = firstNew;
    state.picked = new Set([firstNew]);
  }
  render();
  if (selectFirst) hooks.drawDetail();
  setStatus(`新增 ${fresh.length} 个素材（共 ${state.entries.length} 个）`, 'ok');
}

// ---------- selection ----------

export function onRowClick(ev) {
  const el = ev.target.closest('#rows > .row');
  if (!el) return;
  const i = Number(el.dataset.i);
  if (ev.shiftKey) {
    const anchor = state.selected >= 0 ? state.selected : i;
    for (let k = Math.min(anchor, i); k <= Math.max(anchor, i); k++) state.picked.add(k);
    state.selected = i;
  } else if (ev.ctrlKey || ev.metaKey) {
    if (state.picked.has(i)) {
      state.picked.delete(i);
      if (state.selected === i) state.selected = highestPicked();
    } else {
      state.picked.add(i);
      state.selected = i;
    }
  } else {
    state.picked = new Set([i]);
    state.selected = i;
  }
  render();
  hooks.drawDetail();
}

// A loop rather than Math.max(...picked): a picked range can hold any number of rows.
function highestPicked() {
  let top = -1;
  for (const i of state.picked) if (i > top) top = i;
  return top;
}

export function clearSelection() {
  if (!state.picked.size && state.selected === -1) return;
  state.picked = new Set();
  state.selected = -1;
  render();
  hooks.drawDetail();
}

// ---------- removing and clearing ----------

export function removePicked() {
  if (state.busy) return;
  const gone = new Set([...state.picked].filter((i) => i >= 0 && i < state.entries.length));
  if (!gone.size) return;
  const paths = [];
  const keptEntries = [];
  const keptResults = [];
  state.entries.forEach((entry, i) => {
    if (gone.has(i)) {
      paths.push(entry.path);
    } else {
      keptEntries.push(entry);
      keptResults.push(state.results[i]);
    }
  });
  state.entries = keptEntries;
  state.results = keptResults;
  state.picked = new Set();
  state.selected = -1;
  render();
  hooks.drawDetail();
  hooks.drawControls();
  // The list changes before the core answers.
  invoke('remove_entries', { paths }).then(
    () => setStatus(`已从列表移除 ${paths.length} 个（磁盘上的文件没动）`),
    (e) => setStatus(e, 'err'),
  );
}

// A dialog element rather than confirm(): a web view may block the built-in box.
export function askConfirm(title, body, okLabel = '确定') {
  const dlg = $('dlg-confirm');
  $('confirm-title').textContent = title;
  $('confirm-body').textContent = body;
  $('confirm-ok').textContent = okLabel;
  dlg.returnValue = '';
  dlg.showModal();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
  });
}

export async function clearList() {
  if (state.busy || !state.entries.length || state.listChange) return;
  await changingList(async () => {
    const analysed = analysedCount();
    const body = `列表里的 ${state.entries.length} 个素材` +
      (analysed ? `（其中 ${analysed} 个已经有分析结果）` : '') +
      '都会被清掉。磁盘上的文件一个都不会动，重新导入即可。';
    if (!(await askConfirm('清空列表？', body, '清空'))) return;
    emptyList();
    try {
      await invoke('clear_session');
      setStatus('列表已清空（磁盘上的文件没动）');
    } catch (e) {
      setStatus(e, 'err');
    }
  });
}

// ---------- media target ----------

export function cycleMediaTarget() {
  const at = MEDIA_CYCLE.indexOf(state.settings.mediaTarget);
  const next = at < 0 ? 'videos' : MEDIA_CYCLE[(at + 1) % MEDIA_CYCLE.length];
  state.settings.mediaTarget = next;
  renderMediaButton();
  $('s-target').value = next;
  render();
  setStatus(`处理对象：${MEDIA_LABEL[next]}`);
  invoke('save_settings', { settings: state.settings }).catch((e) => setStatus(e, 'err'));
}
