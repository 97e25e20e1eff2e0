// Lumbra page. Three rules hold for everything below:
// 1. The core's session owns the analysis results. The page keeps a projection for
//    drawing; name changes and renames send back only which entry gets which name.
// 2. Every native capability is a named core command. The page has no file-system rights.
// 3. Additions, removals and edits name the session record by its full path, never by its
//    list position: rows get removed and analysis runs in batches, so an index would drift
//    and write file A's name onto file B.
'use strict';

const host = window.__LUMBRA_HOST__;

// Declared before anything can call them: boot starts with an invoke.
const $ = (id) => document.getElementById(id);
const invoke = (cmd, args = {}) => host.invoke(cmd, args).catch((e) => Promise.reject(String(e)));
const listen = (event, handler) => host.listen(event, handler);

// Reaching this line proves the script loaded and runs.
$('boot-card').hidden = true;

// ---------- constants ----------

const MEDIA_LABEL = { videos: '仅视频', photos: '仅照片', both: '两者都处理' };
const MEDIA_CYCLE = ['videos', 'photos', 'both'];

// Discrete steps: in-between factors give row heights and font sizes that no longer line up.
const ZOOM_STEPS = [0.75, 0.85, 1, 1.15, 1.3, 1.5];
const ZOOM_DEFAULT = 2;

const SPLIT_DEFAULT = 62;
const SPLIT_MIN_LIST = 320;
const SPLIT_MIN_DETAIL = 300;

// Fixed columns in base pixels; column 2 (file name) takes the rest.
const COLUMNS = [
  { base: 34, min: 22, max: 80 },
  { base: 66, min: 46, max: 170 },
  null,
  { base: 58, min: 42, max: 170 },
];

const ROW_BASE = 38; // list row height before zoom, as in styles.css
const OVERSCAN = 8; // rows drawn beyond each edge of the view

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// ---------- state ----------

let settings = null;
let entries = [];
let results = [];
let selected = -1;
let picked = new Set();
let busy = false;
let detailToken = 0;
let lastLogPath = localStorage.getItem('lumbra.lastUndoLog') || null;
let zoomIndex = ZOOM_DEFAULT;
let colWidths = [null, null, null, null];
let splitPct = SPLIT_DEFAULT;
let pulling = false;

// Rows currently in the DOM, by list index. Only the visible window is drawn.
let drawnRows = new Map();

// ---------- helpers ----------

function esc(value) {
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function scale() {
  return ZOOM_STEPS[zoomIndex];
}

function clamp(v, lo, hi) {
  return Math.max(lo, Math.min(hi, v));
}

function targetLabel() {
  return MEDIA_LABEL[settings && settings.mediaTarget] || MEDIA_LABEL.videos;
}

// The real extension, not the kind: "mp4" and "mov" both read 视频, and that difference
// matters when renaming. A digits-only suffix ("我的照片.2026") is not an extension.
function extensionOf(fileName) {
  const name = fileName || '';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return '';
  const ext = name.slice(dot + 1);
  if (/[/\\]/.test(ext) || /^\d+$/.test(ext)) return '';
  return ext.toLowerCase();
}

function analysedCount() {
  let n = 0;
  for (const r of results) if (r && !r.error) n++;
  return n;
}

function isTyping() {
  const el = document.activeElement;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

function dialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}

// ---------- status bar ----------

function setStatus(text, kind) {
  const line = $('status-text');
  line.textContent = text;
  line.title = text;
  $('status-dot').className = kind ? `dot ${kind}` : 'dot';
}

// ---------- media list ----------

function badgeOf(result) {
  if (!result) return ['queued', '待分析'];
  if (result.error) return ['failed', '出错'];
  if (result.changed) return ['done', '已命名'];
  return ['pending', '名未变'];
}

function rowClass(i) {
  let cls = 'row';
  if (picked.has(i)) cls += ' selected';
  if (i === selected && picked.size > 1) cls += ' primary';
  const r = results[i];
  if (r) cls += r.error ? ' failed' : ' done';
  return cls;
}

function fillRow(el, i) {
  const entry = entries[i];
  const [badgeKind, badgeText] = badgeOf(results[i]);
  el.className = rowClass(i);
  el.style.top = `${i * ROW_BASE * scale()}px`;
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
  const rowH = ROW_BASE * scale();
  const top = scroller.scrollTop - $('list-head').offsetHeight;
  const first = Math.max(0, Math.floor(top / rowH) - OVERSCAN);
  const last = Math.min(entries.length - 1, Math.ceil((top + scroller.clientHeight) / rowH) + OVERSCAN);
  return [first, last];
}

// Brings the DOM in line with the visible window; rows already drawn stay unless `rebuild`.
function drawWindow(rebuild) {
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
  $('count-text').textContent = entries.length ? `共 ${entries.length} 个 · 已分析 ${analysedCount()}` : '共 0 个';
}

function renderListButtons() {
  const remove = $('btn-remove');
  remove.disabled = busy || picked.size === 0;
  remove.textContent = picked.size > 1 ? `删除选中 (${picked.size})` : '删除选中';
  $('btn-clear').disabled = busy || entries.length === 0;
}

function emptyHint() {
  const target = settings && settings.mediaTarget;
  const what = target === 'photos' ? '照片' : target === 'both' ? '视频或照片' : '视频';
  return `把${what}文件或文件夹拖到这里<br>也可以点「添加文件」`;
}

// Redraws the list from page state: structure, empty state, count and footer buttons.
function render() {
  $('rows').style.height = `${entries.length * ROW_BASE * scale()}px`;
  drawWindow(true);
  $('empty').hidden = entries.length > 0;
  $('empty-hint').innerHTML = emptyHint();
  renderCount();
  renderListButtons();
}

// One entry's result changed: redraw its row if it is in view, and the count.
function updateRow(i) {
  const el = drawnRows.get(i);
  if (el) fillRow(el, i);
  renderCount();
}

function renderMediaButton() {
  $('btn-media').textContent = `处理对象：${targetLabel()}`;
}

// ---------- detail pane ----------

function field(label, value) {
  return `<div class="field"><span class="label">${esc(label)}</span><span class="value">${esc(value)}</span></div>`;
}

function renderDetail() {
  detailToken++;
  const pane = $('detail');
  const entry = entries[selected];
  if (!entry) {
    pane.innerHTML = '<div class="placeholder"><div class="ph-title">未选择</div><div class="ph-hint">点左边任意一行看详情</div></div>';
    return;
  }
  let html = '<div class="sec-title">素材信息</div>' +
    field('文件名', entry.fileName) + field('类型', entry.kindLabel) + field('所在目录', entry.dir);
  if (!results[selected]) {
    html += busy
      ? '<div class="detail-note">正在分析…<div class="hint">每跑完一条，这里会自动更新</div></div>'
      : '<div class="detail-note">还没分析<div class="hint">点右下角「分析全部」开始</div></div>';
  }
  pane.innerHTML = html;
}

// ---------- adding ----------

async function pickAndAdd(kind) {
  if (busy) return;
  let paths;
  try {
    paths = await invoke('pick_paths', { kind });
  } catch (e) {
    setStatus(e, 'err');
    return;
  }
  if (Array.isArray(paths) && paths.length) await addPathsFrom(paths);
}

async function addPathsFrom(paths) {
  if (busy) return;
  setStatus('扫描素材…', 'busy');
  let found;
  try {
    found = await invoke('scan', { paths, mediaTarget: settings.mediaTarget });
  } catch (e) {
    setStatus(e, 'err');
    return;
  }
  if (!Array.isArray(found) || !found.length) {
    setStatus(`没有找到可处理的${targetLabel()}素材`, 'err');
    return;
  }
  // The same file dragged in twice must not give two rows.
  const known = new Set(entries.map((e) => e.path));
  const fresh = found.filter((e) => !known.has(e.path) && known.add(e.path));
  if (!fresh.length) {
    setStatus(`这批素材都已经在列表里了（共 ${entries.length} 个）`);
    return;
  }
  const firstNew = entries.length;
  entries = entries.concat(fresh);
  results = results.concat(new Array(fresh.length).fill(null));
  // Show something in the detail pane at once.
  const selectFirst = selected === -1;
  if (selectFirst) {
    selected = firstNew;
    picked = new Set([firstNew]);
  }
  render();
  if (selectFirst) renderDetail();
  setStatus(`新增 ${fresh.length} 个素材（共 ${entries.length} 个）`, 'ok');
}

// ---------- selection ----------

function onRowClick(ev) {
  const el = ev.target.closest('#rows > .row');
  if (!el) return;
  const i = Number(el.dataset.i);
  if (ev.shiftKey) {
    const anchor = selected >= 0 ? selected : i;
    for (let k = Math.min(anchor, i); k <= Math.max(anchor, i); k++) picked.add(k);
    selected = i;
  } else if (ev.ctrlKey || ev.metaKey) {
    if (picked.has(i)) {
      picked.delete(i);
      if (selected === i) selected = highestPicked();
    } else {
      picked.add(i);
      selected = i;
    }
  } else {
    picked = new Set([i]);
    selected = i;
  }
  render();
  renderDetail();
}

// A loop rather than Math.max(...picked): a picked range can hold any number of rows.
function highestPicked() {
  let top = -1;
  for (const i of picked) if (i > top) top = i;
  return top;
}

function clearSelection() {
  if (!picked.size && selected === -1) return;
  picked = new Set();
  selected = -1;
  render();
  renderDetail();
}

// ---------- removing and clearing ----------

function removePicked() {
  if (busy) return;
  const gone = new Set([...picked].filter((i) => i >= 0 && i < entries.length));
  if (!gone.size) return;
  const paths = [];
  const keptEntries = [];
  const keptResults = [];
  entries.forEach((entry, i) => {
    if (gone.has(i)) {
      paths.push(entry.path);
    } else {
      keptEntries.push(entry);
      keptResults.push(results[i]);
    }
  });
  entries = keptEntries;
  results = keptResults;
  picked = new Set();
  selected = -1;
  render();
  renderDetail();
  // The list changes before the core answers.
  invoke('remove_entries', { paths }).then(
    () => setStatus(`已从列表移除 ${paths.length} 个（磁盘上的文件没动）`),
    (e) => setStatus(e, 'err'),
  );
}

// A dialog element rather than confirm(): a web view may block the built-in box.
function askConfirm(title, body, okLabel = '确定') {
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

async function clearList() {
  if (busy || !entries.length) return;
  const analysed = analysedCount();
  const body = `列表里的 ${entries.length} 个素材` +
    (analysed ? `（其中 ${analysed} 个已经有分析结果）` : '') +
    '都会被清掉。磁盘上的文件一个都不会动，重新导入即可。';
  if (!(await askConfirm('清空列表？', body, '清空'))) return;
  entries = [];
  results = [];
  picked = new Set();
  selected = -1;
  render();
  renderDetail();
  try {
    await invoke('clear_session');
    setStatus('列表已清空（磁盘上的文件没动）');
  } catch (e) {
    setStatus(e, 'err');
  }
}

// ---------- media target ----------

function cycleMediaTarget() {
  const at = MEDIA_CYCLE.indexOf(settings.mediaTarget);
  const next = at < 0 ? 'videos' : MEDIA_CYCLE[(at + 1) % MEDIA_CYCLE.length];
  settings.mediaTarget = next;
  renderMediaButton();
  $('s-target').value = next;
  render();
  setStatus(`处理对象：${MEDIA_LABEL[next]}`);
  invoke('save_settings', { settings }).catch((e) => setStatus(e, 'err'));
}

// ---------- busy controls ----------

function setBusyUI(on) {
  $('btn-analyze').disabled = on;
  $('btn-apply').disabled = on || !results.some((r) => r && !r.error && r.changed);
  $('btn-add-files').disabled = on;
  $('btn-add-folder').disabled = on;
  renderListButtons();
}

// ---------- column widths ----------

function applyColWidths() {
  const template = COLUMNS.map((col, k) =>
    col ? `calc(${colWidths[k] ?? col.base}px * var(--scale))` : 'minmax(0, 1fr)').join(' ');
  document.documentElement.style.setProperty('--row-grid', template);
}

function restoreColWidths() {
  colWidths = [null, null, null, null];
  try {
    const stored = JSON.parse(localStorage.getItem('lumbra.colwidths'));
    if (Array.isArray(stored) && stored.length === 4) {
      colWidths = stored.map((w) => (typeof w === 'number' && w > 0 ? w : null));
    }
  } catch {
    // unreadable counts as never stored
  }
  applyColWidths();
}

function startColumnDrag(ev) {
  ev.preventDefault();
  const handle = ev.currentTarget;
  const col = Number(handle.dataset.col);
  const dir = Number(handle.dataset.dir);
  const range = COLUMNS[col];
  const s = scale();
  const startX = ev.clientX;
  const startWidth = colWidths[col] ?? range.base;
  // The rows' own width: the scroll container without its scrollbar.
  const available = $('list-scroll').clientWidth - 28 * s;
  const gap = 10 * s;
  let others = 0;
  COLUMNS.forEach((c, k) => {
    if (c && k !== col) others += colWidths[k] ?? c.base;
  });
  others *= s;
  const minName = 70 * s;

  handle.classList.add('dragging');
  document.body.classList.add('resizing');
  const move = (e) => {
    let w = clamp(startWidth + ((e.clientX - startX) * dir) / s, range.min, range.max);
    if (available - 3 * gap - (others + w * s) < minName) {
      // Rounded down so rounding cannot take the file name below its minimum.
      w = Math.max(Math.floor((available - 3 * gap - others - minName) / s), range.min);
    }
    colWidths[col] = Math.round(w);
    applyColWidths();
  };
  const up = () => {
    handle.classList.remove('dragging');
    document.body.classList.remove('resizing');
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    localStorage.setItem('lumbra.colwidths', JSON.stringify(colWidths.map((w, k) => (COLUMNS[k] ? w : null))));
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
}

function wireColumnResizers() {
  for (const handle of document.querySelectorAll('#list-head .resizer')) {
    handle.addEventListener('mousedown', startColumnDrag);
  }
}

// ---------- zoom ----------

function applyZoom() {
  const factor = scale();
  document.documentElement.style.setProperty('--scale', String(factor));
  const percent = Math.round(factor * 100);
  const value = $('btn-zoom-reset');
  value.textContent = `${percent}%`;
  value.title = `当前 ${percent}%，点一下回到 100%（Ctrl + 0）`;
  $('btn-zoom-out').disabled = zoomIndex === 0;
  $('btn-zoom-in').disabled = zoomIndex === ZOOM_STEPS.length - 1;
  localStorage.setItem('lumbra.zoom', String(factor));
}

function restoreZoom() {
  const stored = Number(localStorage.getItem('lumbra.zoom'));
  const at = ZOOM_STEPS.indexOf(stored);
  zoomIndex = at >= 0 ? at : ZOOM_DEFAULT;
  applyZoom();
}

function zoomStep(delta) {
  const next = clamp(zoomIndex + delta, 0, ZOOM_STEPS.length - 1);
  if (next === zoomIndex) return;
  zoomIndex = next;
  applyZoom();
  render(); // row heights changed
}

function zoomReset() {
  if (zoomIndex === ZOOM_DEFAULT) return;
  zoomIndex = ZOOM_DEFAULT;
  applyZoom();
  render();
}

// ---------- split ----------

// A percentage, so both panes shrink in proportion when the window gets smaller.
function applySplit() {
  document.documentElement.style.setProperty('--split', `${splitPct}%`);
}

function restoreSplit() {
  const stored = Number(localStorage.getItem('lumbra.split'));
  splitPct = stored >= 20 && stored <= 88 ? stored : SPLIT_DEFAULT;
  applySplit();
}

function startSplitDrag(ev) {
  if (ev.button !== 0) return;
  ev.preventDefault();
  const total = $('main').clientWidth;
  if (!total) return;
  // From the measured width: after a resize the stored percentage may differ, and the
  // divider would jump on the first move.
  const start = ($('drop-zone').getBoundingClientRect().width / total) * 100;
  const lo = (SPLIT_MIN_LIST / total) * 100;
  const hi = 100 - (SPLIT_MIN_DETAIL / total) * 100;
  const startX = ev.clientX;
  const bar = $('splitter');
  bar.classList.add('dragging');
  document.body.classList.add('resizing');
  const move = (e) => {
    // The lower bound wins when the window is too narrow for both.
    splitPct = Math.max(lo, Math.min(hi, start + ((e.clientX - startX) / total) * 100));
    applySplit();
  };
  const up = () => {
    bar.classList.remove('dragging');
    document.body.classList.remove('resizing');
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    splitPct = Math.round(splitPct * 10) / 10;
    applySplit();
    localStorage.setItem('lumbra.split', String(splitPct));
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
}

function resetSplit() {
  splitPct = SPLIT_DEFAULT;
  applySplit();
  localStorage.setItem('lumbra.split', String(SPLIT_DEFAULT));
}

// ---------- sponsor menu ----------

function setSponsorOpen(open) {
  $('sponsor-menu').hidden = !open;
  $('btn-sponsor').setAttribute('aria-expanded', String(open));
}

function wireSponsor() {
  const menu = $('sponsor-menu');
  $('btn-sponsor').addEventListener('click', (ev) => {
    // Kept from the document, whose outside-click rule would close the menu at once.
    ev.stopPropagation();
    setSponsorOpen(menu.hidden);
  });
  document.addEventListener('click', (ev) => {
    if (!menu.hidden && !menu.contains(ev.target)) setSponsorOpen(false);
  });
}

// ---------- keyboard ----------

function onKey(ev) {
  // Zoom works everywhere, also in fields and dialogs.
  if (ev.ctrlKey && !ev.altKey) {
    if (ev.key === '=' || ev.key === '+') {
      ev.preventDefault();
      zoomStep(1);
      return;
    }
    if (ev.key === '-') {
      ev.preventDefault();
      zoomStep(-1);
      return;
    }
    if (ev.key === '0') {
      ev.preventDefault();
      zoomReset();
      return;
    }
  }
  if (ev.key === 'Escape' && !$('sponsor-menu').hidden) setSponsorOpen(false);
  if (isTyping() || dialogOpen()) return;
  if (ev.key === 'Delete' || ev.key === 'Backspace') {
    if (picked.size) {
      ev.preventDefault();
      removePicked();
    }
  } else if (ev.key === 'Escape') {
    clearSelection();
  }
}

// ---------- drag and drop ----------

function wireDrop() {
  const pane = $('drop-zone');
  const quiet = () => {}; // a failed subscription leaves dropping off, nothing to report
  listen('lumbra://drag-enter', () => pane.classList.add('dragging')).catch(quiet);
  listen('lumbra://drag-leave', () => pane.classList.remove('dragging')).catch(quiet);
  listen('lumbra://drag-drop', (ev) => {
    pane.classList.remove('dragging');
    const paths = ev && ev.payload && ev.payload.paths;
    if (Array.isArray(paths) && paths.length) addPathsFrom(paths);
  }).catch(quiet);
  // The shell reports real paths; the web view must not navigate to a dropped file.
  window.addEventListener('dragover', (ev) => ev.preventDefault());
  window.addEventListener('drop', (ev) => ev.preventDefault());
}

// ---------- wiring and start-up ----------

function wire() {
  $('btn-add-files').addEventListener('click', () => pickAndAdd('files'));
  $('btn-add-folder').addEventListener('click', () => pickAndAdd('folder'));
  $('btn-media').addEventListener('click', cycleMediaTarget);
  $('btn-zoom-out').addEventListener('click', () => zoomStep(-1));
  $('btn-zoom-reset').addEventListener('click', zoomReset);
  $('btn-zoom-in').addEventListener('click', () => zoomStep(1));
  $('btn-remove').addEventListener('click', removePicked);
  $('btn-clear').addEventListener('click', clearList);
  wireSponsor();
  const bar = $('splitter');
  bar.addEventListener('mousedown', startSplitDrag);
  bar.addEventListener('dblclick', resetSplit);

  const rows = $('rows');
  rows.addEventListener('click', onRowClick);
  // Shift-click must not select text.
  rows.addEventListener('mousedown', (ev) => {
    if (ev.shiftKey) ev.preventDefault();
  });
  const scroller = $('list-scroll');
  scroller.addEventListener('scroll', () => drawWindow(false), { passive: true });
  new ResizeObserver(() => drawWindow(false)).observe(scroller);

  window.addEventListener('keydown', onKey);
  wireDrop();
}

async function boot() {
  restoreZoom();
  restoreColWidths();
  restoreSplit();
  try {
    settings = await invoke('load_settings');
  } catch (e) {
    // Without settings nothing can be added; say so rather than leave dead buttons.
    setStatus(e, 'err');
    return;
  }
  renderMediaButton();
  render();
  renderDetail();
  setBusyUI(false);
  wire();
  wireColumnResizers();
  try {
    setStatus(`${await invoke('app_version')} 就绪`, 'ok');
  } catch (e) {
    setStatus(e, 'err');
  }
}

// Last statement: every constant above is initialised before boot can touch it.
if (!host) {
  $('no-host').hidden = false;
} else {
  $('app').hidden = false;
  boot();
}
