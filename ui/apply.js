// "执行重命名" and "撤销". The core decides what is renamed or skipped and writes the undo
// log; the page shows the preview, asks, remembers the log and empties the list.
import { $, changingList, hooks, invoke, rememberUndoLog, setStatus, state } from './state.js';

const LISTED_MAX = 200;

// One flow at a time: a double click must not open two previews or run two renames,
// and an undo must not overlap a rename.
let applying = false;
let undoing = false;

// A cell of a dialog line: its text, and the full text as tooltip when given.
function cell(className, text, title = '') {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  if (title) span.title = title;
  return span;
}

function renameLine(item) {
  const line = document.createElement('div');
  line.className = 'row';
  const from = cell('from', item.fromName, item.from);
  const arrow = cell('arrow', '→');
  const to = cell('to', item.toName, item.to);
  // Companion files move with it; their names are in the tooltip.
  const sidecars = item.sidecars || [];
  const extra = sidecars.length
    ? cell('extra', `+${sidecars.length} 个附属文件`, sidecars.map((s) => `${s.fromName} → ${s.toName}`).join('\n'))
    : cell('extra', '');
  line.append(from, arrow, to, extra);
  return line;
}

const sidecarCount = (renamed) => renamed.reduce((n, item) => n + (item.sidecars || []).length, 0);

// The core lists the raws that follow a picture right after it, wherever they stand in
// the list: the dialog follows the list.
function inListOrder(renamed) {
  const position = new Map(state.entries.map((e, i) => [e.path, i]));
  const at = (item) => position.get(item.from) ?? state.entries.length;
  return renamed.map((item, k) => [at(item), k, item])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1])
    .map(([, , item]) => item);
}

function fillDialog(preview) {
  const { skipped } = preview;
  const renamed = inListOrder(preview.renamed);
  $('apply-title').textContent = `确认重命名 ${renamed.length} 个文件？`;
  $('apply-body').textContent = '只改文件名，源文件内容与所在目录不变。执行后会写一份撤销日志，可随时还原。' +
    (skipped.length ? ` 另有 ${skipped.length} 个会被跳过。` : '');
  const list = document.createDocumentFragment();
  for (const item of renamed.slice(0, LISTED_MAX)) list.appendChild(renameLine(item));
  const box = $('apply-list');
  box.replaceChildren(list);
  box.scrollTop = 0;
}

function askDialog() {
  const dlg = $('dlg-apply');
  dlg.returnValue = '';
  dlg.showModal();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
  });
}

function doneText(outcome) {
  const sidecars = sidecarCount(outcome.renamed);
  const count = sidecars
    ? `${outcome.renamed.length + sidecars} 个（含 ${sidecars} 个附属文件）`
    : `${outcome.renamed.length} 个`;
  return `已重命名 ${count}` +
    (outcome.skipped.length ? `，跳过 ${outcome.skipped.length} 个` : '') +
    (outcome.logPath ? ' · 可点「撤销」还原' : '');
}

export async function confirmApply() {
  if (state.busy || applying || undoing || state.listChange) return;
  applying = true;
  try {
    await changingList(renameFlow);
  } finally {
    applying = false;
  }
}

// The preview, the question and the real run. Both runs take the files in the list's
// order, so that of two equal names the one higher in the list keeps it plain.
async function renameFlow() {
  const order = state.entries.map((e) => e.path);
  let preview;
  try {
    preview = await invoke('apply', { dryRun: true, order });
  } catch (e) {
    setStatus(e, 'err');
    return;
  }
  if (!preview.renamed.length) {
    setStatus('没有文件需要重命名', 'ok');
    return;
  }
  fillDialog(preview);
  if (!(await askDialog())) return;

  setStatus('正在重命名…', 'busy');
  let outcome;
  try {
    outcome = await invoke('apply', { dryRun: false, order });
  } catch (e) {
    // The renames did not happen as previewed: the session and the list stay.
    setStatus(e, 'err');
    return;
  }
  rememberUndoLog(outcome.logPath);
  // The old paths are no longer valid; the user imports the files again. The status
  // comes last, so that it reads "done" only when the list is empty too.
  let cleared = true;
  await invoke('clear_session').catch((e) => {
    cleared = false;
    setStatus(e, 'err');
  });
  hooks.emptyList();
  if (cleared) setStatus(doneText(outcome), 'ok');
}

// Batches not undone yet, newest first; none when the core cannot tell.
async function history() {
  try {
    const list = await invoke('undo_history', {});
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

// Undoes one batch of `count` renames (null when not known); true when the log was undone.
// Files renamed or replaced since stay where they are, and the status says how many.
async function undoBatch(logPath, count) {
  try {
    const restored = await invoke('undo', { logPath });
    if (logPath === state.lastLogPath) rememberUndoLog(null);
    const left = count == null ? 0 : count - restored;
    setStatus(`已还原 ${restored} 个文件` + (left > 0 ? `，${left} 个之后又被改名或替换，没有动` : ''), 'ok');
    return true;
  } catch (e) {
    // Kept, so the user can try again.
    setStatus(e, 'err');
    return false;
  }
}

// The batch this page renamed last (remembered across restarts), and only that one: older
// batches, perhaps in other folders, are undone from "记录", where the user sees which.
export async function undoLast() {
  // An undo finishing after a new rename would forget the new log.
  if (undoing || applying) return;
  const logPath = state.lastLogPath;
  if (!logPath) {
    setStatus('没有可撤销的记录（本次及上次运行都没有执行过重命名）', 'err');
    return;
  }
  undoing = true;
  try {
    const batch = (await history()).find((b) => b.logPath === logPath);
    await undoBatch(logPath, batch ? batch.count : null);
  } finally {
    undoing = false;
  }
}

function historyLine(batch) {
  const line = document.createElement('div');
  line.className = 'row';
  const when = cell('when', batch.time);
  const where = cell('where', batch.folder, batch.folder);
  const count = cell('how-many', `${batch.count} 个文件`);
  const undo = document.createElement('button');
  undo.type = 'button';
  undo.className = 'btn';
  undo.textContent = '撤销这批';
  undo.addEventListener('click', async () => {
    if (undoing || applying) return;
    undoing = true;
    try {
      if (await undoBatch(batch.logPath, batch.count)) await fillHistory();
    } finally {
      undoing = false;
    }
  });
  line.append(when, where, count, undo);
  return line;
}

async function fillHistory() {
  const batches = await history();
  const box = $('history-list');
  if (!batches.length) {
    const none = document.createElement('div');
    none.className = 'none';
    none.textContent = '没有可撤销的重命名';
    box.replaceChildren(none);
    return;
  }
  box.replaceChildren(...batches.map(historyLine));
}

export async function openHistory() {
  await fillHistory();
  const dlg = $('dlg-history');
  if (!dlg.open) dlg.showModal();
}
