// Layout the user shapes and the page remembers: zoom, the split between the panes,
// the list's column widths; and the sponsor pop-over.
import { $, hooks, state } from './state.js';

// Discrete steps: in-between factors give row heights and font sizes that no longer line up.
const ZOOM_STEPS = [0.75, 0.85, 1, 1.15, 1.3, 1.5];
const ZOOM_DEFAULT = 2;

const SPLIT_DEFAULT = 62;
const SPLIT_MIN_LIST = 320;
const SPLIT_MIN_DETAIL = 300;

// Fixed columns in base pixels; column 2 (file name) takes the rest.
export const COLUMNS = [
  { base: 34, min: 22, max: 80 },
  { base: 66, min: 46, max: 170 },
  null,
  { base: 58, min: 42, max: 170 },
];

let zoomIndex = ZOOM_DEFAULT;
let colWidths = [null, null, null, null];
let splitPct = SPLIT_DEFAULT;

function scale() {
  return ZOOM_STEPS[zoomIndex];
}

function clamp(v, lo, hi) {
  return Math.max(lo, Math.min(hi, v));
}

// ---------- column widths ----------

function applyColWidths() {
  const template = COLUMNS.map((col, k) =>
    col ? `calc(${colWidths[k] ?? col.base}px * var(--scale))` : 'minmax(0, 1fr)').join(' ');
  document.documentElement.style.setProperty('--row-grid', template);
}

// A stored width counts only inside its column's range, as a dragged one would be:
// a 900 px "#" column would push the file names out of sight.
export function restoreColWidths() {
  colWidths = [null, null, null, null];
  try {
    const stored = JSON.parse(localStorage.getItem('lumbra.colwidths'));
    if (Array.isArray(stored) && stored.length === 4) {
      colWidths = stored.map((w, k) => {
        const col = COLUMNS[k];
        return col && typeof w === 'number' && w >= col.min && w <= col.max ? w : null;
      });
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

export function wireColumnResizers() {
  for (const handle of document.querySelectorAll('#list-head .resizer')) {
    handle.addEventListener('mousedown', startColumnDrag);
  }
}

// ---------- zoom ----------

function applyZoom() {
  const factor = scale();
  state.scale = factor;
  document.documentElement.style.setProperty('--scale', String(factor));
  const percent = Math.round(factor * 100);
  const value = $('btn-zoom-reset');
  value.textContent = `${percent}%`;
  value.title = `当前 ${percent}%，点一下回到 100%（Ctrl + 0）`;
  $('btn-zoom-out').disabled = zoomIndex === 0;
  $('btn-zoom-in').disabled = zoomIndex === ZOOM_STEPS.length - 1;
  localStorage.setItem('lumbra.zoom', String(factor));
}

export function restoreZoom() {
  const stored = Number(localStorage.getItem('lumbra.zoom'));
  const at = ZOOM_STEPS.indexOf(stored);
  zoomIndex = at >= 0 ? at : ZOOM_DEFAULT;
  applyZoom();
}

export function zoomStep(delta) {
  const next = clamp(zoomIndex + delta, 0, ZOOM_STEPS.length - 1);
  if (next === zoomIndex) return;
  zoomIndex = next;
  applyZoom();
  hooks.drawList(); // row heights changed
}

export function zoomReset() {
  if (zoomIndex === ZOOM_DEFAULT) return;
  zoomIndex = ZOOM_DEFAULT;
  applyZoom();
  hooks.drawList();
}

// ---------- split ----------

// A percentage, so both panes shrink in proportion when the window gets smaller.
function applySplit() {
  document.documentElement.style.setProperty('--split', `${splitPct}%`);
}

export function restoreSplit() {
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

export function wireSplitter() {
  const bar = $('splitter');
  bar.addEventListener('mousedown', startSplitDrag);
  bar.addEventListener('dblclick', resetSplit);
}

// ---------- sponsor menu ----------

export function setSponsorOpen(open) {
  $('sponsor-menu').hidden = !open;
  $('btn-sponsor').setAttribute('aria-expanded', String(open));
}

export function wireSponsor() {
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
