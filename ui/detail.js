// The detail pane: everything known about the selected entry, and where the user
// corrects a proposal. Edits go to the core by path with set_proposed_name.
import { $, esc, hooks, indexOfPath, invoke, setStatus, state, stemOf } from './state.js';

function field(label, valueHtml, cls = 'field') {
  return `<div class="${cls}"><span class="label">${esc(label)}</span><span class="value">${valueHtml}</span></div>`;
}

const textField = (label, value) => field(label, esc(value));
const section = (title) => `<div class="sec-title">${esc(title)}</div>`;

// The page's quick composition while the content phrase is typed; the core forms the
// final file name (sanitising included) when it stores the proposal.
export function composeName(result, settings) {
  const parts = [];
  if (settings.includeDate && result.date) parts.push(result.date);
  if (settings.includeLocation && result.location) parts.push(result.location);
  if (settings.includeContent && result.content) parts.push(result.content);
  if (settings.includeOriginal) parts.push(stemOf(result.fileName));
  return parts.join(settings.separator ?? '');
}

function placeText(r) {
  if (!r.location) return '（无）';
  if (r.locationSource === 'model') return `${r.location}（模型推断）`;
  if (r.locationSource === 'gps') return `${r.location}（GPS）`;
  return `${r.location}（目录名）`;
}

// Where the file says it was taken, to about a metre.
const coordinatesText = (gps) => `${gps.lat.toFixed(5)}, ${gps.lon.toFixed(5)}`;

function drawNothing(pane) {
  pane.innerHTML = '<div class="placeholder"><div class="ph-title">未选择</div><div class="ph-hint">点左边任意一行看详情</div></div>';
}

function drawUnanalysed(pane, entry) {
  const note = state.busy
    ? '<div class="detail-note">正在分析…<div class="hint">每跑完一条，这里会自动更新</div></div>'
    : '<div class="detail-note">还没分析<div class="hint">点右下角「分析全部」开始</div></div>';
  pane.innerHTML = section('素材信息') + textField('文件名', entry.fileName) +
    textField('类型', entry.kindLabel) + textField('所在目录', entry.dir) + note;
}

function drawFailed(pane, entry, r) {
  pane.innerHTML = section('这一条分析失败') +
    `<div class="err-box">${esc(r.error)}</div>` +
    textField('文件', r.fileName) + textField('所在目录', entry.dir) +
    '<div class="detail-hint">修好之后点「分析全部」，失败的那些会重跑。</div>';
}

// The other files of a RAW+JPEG pair: the picture a raw follows, the raws that follow it.
function partnersOf(r) {
  return state.results.filter((o) => o && o !== r && !o.error &&
    ((r.follows && o.path === r.follows) || (o.follows && o.follows === r.path)));
}

function pairText(r) {
  const partners = partnersOf(r);
  if (!partners.length) return '';
  const names = partners.map((o) => o.fileName).join('、');
  return r.follows ? `跟着 ${names} 命名（RAW+JPEG，只分析了 JPEG）` : `和 ${names} 共用一个名字（RAW+JPEG）`;
}

function drawResult(pane, r, token) {
  const pair = pairText(r);
  const note = r.montageNote ? `<div class="montage-note">${esc(r.montageNote)}</div>` : '';
  const fixes = r.windowsFixes && r.windowsFixes.length
    ? `<div class="fix-note">已按 Windows 规则净化：${esc(r.windowsFixes.join('、'))}</div>` : '';
  pane.innerHTML =
    `<div class="sec">${section('发送给模型的画面')}` +
      `<div id="detail-shot" class="shot"><img id="detail-picture" alt="发送给模型的画面"></div>${note}</div>` +
    `<div class="sec">${section('素材信息')}` +
      textField('原始文件名', r.fileName) +
      textField('类型', r.montageNote ? `${r.kindLabel} · ${r.montageNote}` : r.kindLabel) +
      (pair ? textField('成对', pair) : '') +
      textField('拍摄日期', r.date || '（取不到）') +
      textField('地点 / 场景', placeText(r)) +
      (r.gpsNote ? `<div class="gps-note">${esc(r.gpsNote)}</div>` : '') +
      (r.gps ? textField('GPS 坐标', coordinatesText(r.gps)) : '') +
      field('内容描述', '<input id="detail-content" class="detail-input" type="text" spellcheck="false">') +
    '</div>' +
    `<div class="sec">${section('命名')}` +
      field('新文件名（可手动修改）', '<input id="detail-name" class="detail-input" type="text" spellcheck="false">',
        'field stack') +
      fixes +
    '</div>' +
    `<div class="sec">${section('模型原始返回')}<pre id="detail-raw" class="raw"></pre></div>`;
  // Values set as properties, never as markup.
  $('detail-content').value = r.content ?? '';
  $('detail-name').value = r.proposedName ?? '';
  $('detail-raw').textContent = r.raw || '（空）';
  wireEditors(r.path);
  loadPicture(r, token);
}

// The picture box in device pixels: a photo is made at the size it is shown.
function boxSize(el) {
  return Math.ceil(Math.max(el.clientWidth, el.clientHeight) * (window.devicePixelRatio || 1));
}

// What the model was given: a video's montage as the analysis kept it, a photo made again
// from the file (for a raw named after its picture, that picture), so that thousands of
// photos cost no memory. A late answer for an earlier drawing (fast clicks through rows)
// is dropped by the token.
function loadPicture(r, token) {
  const shot = $('detail-shot');
  const note = (text) => {
    shot.outerHTML = `<div class="montage-none">${esc(text)}</div>`;
  };
  if (r.kind === 'video') {
    invoke('preview_montage', { path: r.path }).then((url) => {
      if (token !== state.detailToken) return;
      if (url) $('detail-picture').src = url;
      else note('（这次分析没有留下拼图）');
    }, () => {});
    return;
  }
  invoke('preview_photo', { path: r.follows || r.path, size: boxSize(shot) }).then((url) => {
    if (token === state.detailToken) $('detail-picture').src = url;
  }, (e) => {
    if (token === state.detailToken) note(`（这张照片的画面没能读出来：${e}）`);
  });
}

export function renderDetail() {
  const token = ++state.detailToken;
  const pane = $('detail');
  const entry = state.entries[state.selected];
  const r = state.results[state.selected];
  if (!entry) drawNothing(pane);
  else if (!r) drawUnanalysed(pane, entry);
  else if (r.error) drawFailed(pane, entry, r);
  else drawResult(pane, r, token);
}

// ---------- editing ----------

// The page copy of the result for this path, wherever that entry now stands.
function copyOf(path) {
  const i = indexOfPath(path);
  return i >= 0 && state.results[i] ? [i, state.results[i]] : [-1, null];
}

// Sends a name and merges the core's answer over the page copy, found again by path:
// by the time it answers, rows may have been removed and another one selected.
async function sendName(path, name) {
  const answer = await invoke('set_proposed_name', { path, name });
  const [i, copy] = copyOf(path);
  if (!copy || !answer || typeof answer !== 'object') return;
  Object.assign(copy, answer);
  hooks.drawRow(i);
  hooks.drawControls();
}

// This file's path and those of its RAW+JPEG partners: an edit of one is an edit of all.
function pairPaths(path) {
  const [, copy] = copyOf(path);
  return copy ? [path, ...partnersOf(copy).map((o) => o.path)] : [path];
}

function wireEditors(path) {
  const content = $('detail-content');
  const name = $('detail-name');
  let committed = name.value;

  content.addEventListener('input', () => {
    const [, copy] = copyOf(path);
    if (!copy) return;
    const paths = pairPaths(path);
    for (const p of paths) copyOf(p)[1].content = content.value;
    // Names are not rebuilt while a run is going on.
    if (state.busy) return;
    const rebuilt = composeName(copy, state.settings);
    name.value = rebuilt;
    committed = rebuilt;
    for (const p of paths) {
      copyOf(p)[1].proposedName = rebuilt;
      sendName(p, rebuilt).catch(() => {});
    }
  });

  name.addEventListener('input', () => {
    const [, copy] = copyOf(path);
    if (copy) copy.proposedName = name.value;
  });

  const commit = () => {
    if (name.value === committed) return;
    committed = name.value;
    for (const p of pairPaths(path)) {
      const [, copy] = copyOf(p);
      if (copy) copy.proposedName = name.value;
      sendName(p, name.value).catch((e) => setStatus(e, 'err'));
    }
  };
  name.addEventListener('change', commit);
  name.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') commit();
  });
}
