// The version check through lumbra-bridge against a local HTTPS server (--update-url and
// --update-ca), and the maker's source when the bridge is given none.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { BRIDGE, startBridge } from './helpers.mjs';
import { startUpdateServer, VERSION_FILE_PATH } from './update-server.mjs';

async function openedLinks(bridge) {
  const res = await fetch(bridge.url + '/test/opened', { headers: { 'X-Lumbra-Token': bridge.token } });
  assert.equal(res.status, 200);
  return res.json();
}

async function checkUpdate(bridge) {
  const answer = await bridge.invoke('check_update');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

test('update server: the bridge reads the version file it is pointed at', async (t) => {
  const server = await startUpdateServer({ status: 404, body: '9.9.9' });
  t.after(() => server.stop());
  const bridge = await startBridge({ update: server });
  t.after(() => bridge.stop());
  const current = (await bridge.invoke('app_version')).value;
  const parts = current.split('.').map(Number);
  const newer = [...parts.slice(0, -1), parts.at(-1) + 1].join('.');

  const cases = [
    [{ status: 200, body: `mac 99.0\nwindows ${newer}\n` }, { latest: newer, hasUpdate: true, error: null }],
    [{ status: 200, body: `\uFEFF${current}\r\n` }, { latest: current, hasUpdate: false, error: null }],
    [{ status: 404, body: newer }, { latest: null, hasUpdate: false, error: '服务器返回 HTTP 404' }],
    [{ status: 200, body: '敬请期待' }, { latest: null, hasUpdate: false, error: '远端版本文件里没找到版本号' }],
  ];
  for (const [reply, expected] of cases) {
    server.set(reply);
    assert.deepEqual(await checkUpdate(bridge), { current, ...expected }, JSON.stringify(reply));
  }
  assert.deepEqual(
    server.requests(),
    cases.map(() => ({ method: 'GET', path: VERSION_FILE_PATH, userAgent: 'Lumbra-VersionCheck' })),
  );

  // The download page follows the version file's host and port.
  assert.equal((await bridge.invoke('open_download_page')).ok, true);
  assert.deepEqual(await openedLinks(bridge), [server.pageUrl]);
  assert.match(server.pageUrl, /^https:\/\/127\.0\.0\.1:\d+\/lumbra\/download\/$/);
});

test('update server: without a trusted authority the server is refused', async (t) => {
  const server = await startUpdateServer({ body: '99.0' });
  t.after(() => server.stop());
  const bridge = await startBridge({ update: { url: server.url } });
  t.after(() => bridge.stop());
  const result = await checkUpdate(bridge);
  assert.equal(result.latest, null);
  assert.equal(result.error, '发送请求失败（可能没有网络）');
});

test('update server: without the options the maker\'s source is used', async (t) => {
  const server = await startUpdateServer({ body: '99.0' });
  t.after(() => server.stop());
  const bridge = await startBridge();
  t.after(() => bridge.stop());
  const current = (await bridge.invoke('app_version')).value;

  const result = await checkUpdate(bridge);
  assert.equal(result.current, current);
  assert.equal(result.latest, null);
  assert.equal(result.hasUpdate, false);
  // The built-in host is under .invalid, so no server can answer for it.
  const host = /^连不上 (\S+)$/.exec(result.error)?.[1];
  assert.ok(
    host?.endsWith('.invalid') || result.error === '发送请求失败（可能没有网络）',
    `unexpected failure text ${JSON.stringify(result.error)}`,
  );
  assert.deepEqual(server.requests(), []);

  assert.equal((await bridge.invoke('open_download_page')).ok, true);
  const opened = await openedLinks(bridge);
  assert.equal(opened.length, 1);
  assert.match(opened[0], /^https:\/\/[^/:]+\.invalid\/lumbra\/download\/$/);
});

test('update server: the bridge refuses unusable update options', async () => {
  const cases = [
    ['--update-ca', '/nowhere/ca.pem'],
    ['--update-url', 'http://127.0.0.1:1/lumbra/download/banben.txt'],
    ['--update-url', 'https://127.0.0.1:99999/lumbra/download/banben.txt'],
    ['--update-url', 'https:///lumbra/download/banben.txt'],
  ];
  for (const extra of cases) {
    const child = spawn(BRIDGE, ['--port', '0', '--token', 'test-token-123', ...extra], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (chunk) => { err += chunk; });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 2, extra.join(' '));
    assert.match(err, /--update-url/);
  }
});
