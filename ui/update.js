// The start-up version check, page side: a tip only for a really newer version. A failed
// check shows nothing: no network or a firewall is nothing the user should think about.
import { $, invoke, setStatus } from './state.js';

export async function checkUpdate() {
  let result;
  try {
    result = await invoke('check_update');
  } catch {
    return;
  }
  if (!result || !result.hasUpdate || !result.latest) return;
  $('update-ver').textContent = `v${result.latest}`;
  const tip = $('update-tip');
  tip.title = `当前 ${result.current}，最新 ${result.latest} —— 点一下打开下载页`;
  tip.hidden = false;
}

export function openDownloadPage() {
  invoke('open_download_page').catch((e) => setStatus(`打不开下载页：${e}`, 'err'));
}
