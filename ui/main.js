// Lumbra page, entry point. Three rules hold for every script of the page:
// 1. The core's session owns the analysis results. The page keeps a projection for
//    drawing; name changes and renames send back only which entry gets which name.
// 2. Every native capability is a named core command. The page has no file-system rights.
// 3. Additions, removals and edits name the session record by its full path, never by its
//    list position: rows get removed and analysis runs in batches, so an index would drift
//    and write file A's name onto file B.
// The areas live in their own modules and share state through state.js; the host bridge
// calls ($, invoke, listen) are declared there, before anything can call them. Areas never
// import each other: what one asks of another goes through the hooks connected below.
import { $, dialogOpen, hooks, host, invoke, listen, setStatus, state } from './state.js';
import {
  addPathsFrom, clearList, clearSelection, cycleMediaTarget, drawWindow, emptyList, onRowClick,
  pickAndAdd, removePicked, render, renderListButtons, renderMediaButton, updateRow,
} from './list.js';
import {
  restoreColWidths, restoreSplit, restoreZoom, setSponsorOpen, wireColumnResizers, wireSplitter,
  wireSponsor, zoomReset, zoomStep,
} from './layout.js';
import { renderDetail } from './detail.js';
import { drawRunControls, onAnalyzeButton, onAnalyzeProgress } from './run.js';
import { confirmApply, openHistory, undoLast } from './apply.js';
import { fillSettingsForm, openSettings, wireSettings } from './settings.js';
import { checkEnvironment, wireDoctor } from './doctor.js';
import { checkUpdate, openDownloadPage } from './update.js';
import { PLATFORM } from './platform.js';

state.platform = PLATFORM;
$('brand-platform').textContent = `Corvane · ${PLATFORM.name}`;

Object.assign(hooks, {
  drawList: render,
  drawRow: updateRow,
  drawDetail: renderDetail,
  drawControls: () => {
    drawRunControls();
    renderListButtons();
  },
  drawMediaButton: renderMediaButton,
  emptyList,
  openSettings,
});

// Reaching this line proves the scripts loaded and run.
$('boot-card').hidden = true;

function isTyping() {
  const el = document.activeElement;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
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
    if (state.picked.size) {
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
  listen('lumbra://drag-drop', async (ev) => {
    pane.classList.remove('dragging');
    const { paths, unreadable } = (ev && ev.payload) || {};
    if (Array.isArray(paths) && paths.length) await addPathsFrom(paths);
    // Items with no local path (a phone or a network place that is not mounted) must
    // not vanish without a word.
    if (Array.isArray(unreadable) && unreadable.length) {
      setStatus(`有 ${unreadable.length} 项不是本机上的文件，没有加入：${unreadable.slice(0, 3).join('、')}` +
        `${unreadable.length > 3 ? ' 等' : ''} —— 先把手机、相机或网络位置挂载或复制到本机`, 'err');
    }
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
  $('btn-analyze').addEventListener('click', onAnalyzeButton);
  $('btn-apply').addEventListener('click', confirmApply);
  $('btn-undo').addEventListener('click', undoLast);
  $('btn-history').addEventListener('click', openHistory);
  $('btn-zoom-out').addEventListener('click', () => zoomStep(-1));
  $('btn-zoom-reset').addEventListener('click', zoomReset);
  $('btn-zoom-in').addEventListener('click', () => zoomStep(1));
  $('btn-remove').addEventListener('click', removePicked);
  $('btn-clear').addEventListener('click', clearList);
  $('update-tip').addEventListener('click', openDownloadPage);
  wireSettings();
  wireDoctor();
  wireSponsor();
  wireSplitter();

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
  listen('analyze:progress', onAnalyzeProgress).catch(() => {});
}

async function boot() {
  restoreZoom();
  restoreColWidths();
  restoreSplit();
  try {
    state.settings = await invoke('load_settings');
    // The list always starts empty. Should the page ever be loaded again while the core
    // still holds results, nothing the user cannot see may be renamed; and a run the page
    // before started would go on filling the session behind this one's back, so it stops
    // first, as "停止分析" would stop it.
    await invoke('cancel_analysis');
    await invoke('clear_session');
  } catch (e) {
    // Without settings nothing can be added; say so rather than leave dead buttons.
    setStatus(e, 'err');
    return;
  }
  fillSettingsForm(state.settings);
  renderMediaButton();
  render();
  renderDetail();
  hooks.drawControls();
  wire();
  wireColumnResizers();
  try {
    setStatus(`${await invoke('app_version')} 就绪`, 'ok');
  } catch (e) {
    setStatus(e, 'err');
  }
  // Neither is waited for. With the setting off, not a byte of the update check is sent;
  // the environment check asks only this machine.
  if (state.settings.autoCheckUpdate) checkUpdate();
  checkEnvironment();
}

// Last statement: every module above is initialised before boot can touch it. Without a
// host, nohost.js has shown its card.
if (host) {
  $('app').hidden = false;
  boot();
}
