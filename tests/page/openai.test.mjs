// The OpenAI-compatible engine from the page: its settings fields and model list, the
// preflight, a run with a stop, and the self-check rows, against a fake service that speaks
// the public chat-completions and models API.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, leftovers, rowTexts, setup, statusOf, waitStatus } from './helpers.mjs';
import { analyseAll, callsOf, setPageSettings, setupJob } from './job.mjs';
import { startFakeOpenAi } from './fake-openai.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser.close());

const MODEL = 'qwen-vl-max';
const KEY = 'sk-local-test';

async function fakeService(t, options) {
  const service = await startFakeOpenAi(options);
  t.after(() => service.stop());
  return service;
}

const engineSettings = (service, more = {}) => ({
  engine: 'openai', openaiBaseUrl: service.baseUrl, openaiModel: MODEL, openaiKey: KEY, ...more,
});

const visible = (page, id) => page.isVisible(`#${id}`);

test('the settings dialog shows the chosen engine\'s fields and lists the service\'s models', async (t) => {
  const service = await fakeService(t, { models: ['b-model', MODEL], key: KEY });
  const { page, bridge } = await setup(t, browser, { settings: { ollamaEndpoint: 'http://127.0.0.1:9' } });
  await page.click('#btn-settings');
  assert.equal(await page.$eval('#s-engine option[value="openai"]', (o) => o.disabled), false);
  assert.deepEqual([await visible(page, 's-endpoint'), await visible(page, 's-base-url')], [true, false]);

  await page.selectOption('#s-engine', 'openai');
  assert.deepEqual(
    await Promise.all(['s-endpoint', 's-ollama-model', 'btn-refresh-models', 's-base-url', 's-key', 's-openai-model',
      'btn-refresh-openai-models'].map((id) => visible(page, id))),
    [false, false, false, true, true, true, true]);
  assert.equal(await page.textContent('#s-parallel-hint'), '接口须允许同时处理这么多（llama.cpp：--parallel）');

  // Refreshing asks the typed address with the typed key; without it the service refuses.
  await page.fill('#s-base-url', service.baseUrl);
  await page.fill('#s-key', '');
  await page.fill('#s-openai-model', '');
  await page.click('#btn-refresh-openai-models');
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
  assert.match((await statusOf(page)).text, /^接口要密钥（401 Unauthorized）：还没填/);
  await page.fill('#s-key', KEY);
  await page.click('#btn-refresh-openai-models');
  assert.deepEqual(await waitStatus(page, '取到 2 个接口模型'), { text: '取到 2 个接口模型', dot: 'dot ok' });
  assert.deepEqual(await page.$$eval('#openai-model-list option', (l) => l.map((o) => o.value)), ['b-model', MODEL]);
  // An empty field gets the saved model, which the service has.
  assert.equal(await page.inputValue('#s-openai-model'), MODEL);
  assert.deepEqual(service.requests().map((r) => [r.path, r.authorization]),
    [['/v1/models', null], ['/v1/models', `Bearer ${KEY}`]]);

  // Saved, the key is the one the core uses when the page sends none.
  await page.click('#btn-save-settings');
  await waitStatus(page, '设置已保存');
  const saved = (await bridge.invoke('load_settings')).value;
  assert.deepEqual([saved.engine, saved.openaiBaseUrl, saved.openaiKey, saved.openaiModel],
    ['openai', service.baseUrl, KEY, MODEL]);
  assert.deepEqual(await bridge.invoke('openai_models', { baseUrl: service.baseUrl, key: '' }),
    { ok: true, value: ['b-model', MODEL] });

  // Back to Ollama: its fields again, the service's kept in the record.
  await page.click('#btn-settings');
  await page.selectOption('#s-engine', 'ollama');
  assert.deepEqual([await visible(page, 's-endpoint'), await visible(page, 's-base-url')], [true, false]);
  assert.equal(await page.textContent('#s-parallel-hint'), '模型服务须允许同时处理这么多（Ollama：OLLAMA_NUM_PARALLEL）');
});

test('the preflight for the service names the first fault and analyses nothing', async (t) => {
  const service = await fakeService(t, { key: KEY });
  const { page, fake } = await setupJob(t, browser, { names: ['a.jpg'] });
  const many = Array.from({ length: 14 }, (_, k) => `m${k}`);
  const cases = [
    [{ openaiBaseUrl: '  ' }, null, '还没填接口地址 —— 打开「设置」，在「接口地址」填上 OpenAI 兼容接口的地址'],
    [{ openaiModel: '' }, null, '还没填接口模型 —— 打开「设置」→「刷新接口提供的模型」挑一个'],
    [{ openaiBaseUrl: 'http://127.0.0.1:9/v1' }, null, /^无法连接 OpenAI 兼容接口（http:\/\/127\.0\.0\.1:9\/v1）：/],
    [{ openaiKey: '' }, null, /^接口要密钥（401 Unauthorized）：还没填 —— 在「设置」里填上接口密钥。/],
    [{ openaiKey: 'sk-wrong' }, null, /^接口拒绝了密钥（401 Unauthorized）：密钥不对或没填/],
    // A key is never sent in clear to another machine.
    [{ openaiBaseUrl: 'http://192.0.2.1:8000/v1' }, null, /^接口地址（http:\/\/192\.0\.2\.1:8000\/v1）不是 https：密钥会明文传出去/],
    [{}, ['b-model', 'c-model'], `接口没有「${MODEL}」；它提供的是：b-model、c-model —— 在「设置」里换一个`],
    [{}, many, `接口没有「${MODEL}」；它提供的是：${many.slice(0, 12).join('、')} 等 14 个 —— 在「设置」里换一个`],
  ];
  const defaults = await page.evaluate(async () => ({ ...(await import('/state.js')).state.settings }));
  for (const [changes, models, want] of cases) {
    const settings = engineSettings(service, changes);
    await setPageSettings(page, { ...defaults, ...settings });
    // The core reads the saved key, as it does for a real run.
    await page.evaluate(async (s) => (await import('/state.js')).invoke('save_settings', { settings: s }),
      { ...defaults, ...settings });
    service.setModels(models ?? [MODEL]);
    await page.click('#btn-analyze');
    await page.waitForFunction(() => document.getElementById('status-dot').className === 'dot err');
    const { text } = await statusOf(page);
    if (want instanceof RegExp) assert.match(text, want, JSON.stringify(changes));
    else assert.equal(text, want);
    await page.evaluate(async () => (await import('/state.js')).setStatus('', ''));
  }
  assert.equal((await callsOf(page, 'analyze')).length, 0);
  assert.equal(service.requests('/v1/chat/completions').length, 0);
  assert.equal((await fake.requests('/api/generate')).length, 0); // Ollama is never asked
  assert.equal((await callsOf(page, 'ollama_models')).length, 0);
  // The unnamed address, the unnamed model and the clear-text key asked nobody.
  assert.equal(service.requests('/v1/models').length, 4);
});

test('a stop ends a run through the service at once; the next run names the files as Ollama would', async (t) => {
  const service = await fakeService(t, { key: KEY });
  const { page, bridge, fake, paths } = await setupJob(t, browser, { names: ['a.jpg', 'b.mp4', 'c.jpg'] });
  await page.evaluate(async (s) => {
    const { invoke, state } = await import('/state.js');
    const next = { ...state.settings, ...s };
    await invoke('save_settings', { settings: next });
    state.settings = next;
  }, engineSettings(service, { parallelRequests: 2 }));

  // A service that keeps what it gets: only the stop can end the requests it holds.
  service.setDefault({ content: '{"content":"x","location":""}', hold: true });
  await page.click('#btn-analyze');
  await service.whenPending((n) => n >= 2);
  await page.click('#btn-analyze');
  await waitStatus(page, '已停止：完成 0/3');
  await service.whenPending((n) => n === 0);
  const port = Number(new URL(service.baseUrl).port);
  assert.deepEqual(await leftovers(bridge, port), { children: [], connections: 0, scratch: [] });
  assert.deepEqual((await rowTexts(page)).map((r) => r[1]), ['待分析', '待分析', '待分析']);

  const stopped = service.requests('/v1/chat/completions').length;
  service.setDefault({ content: '```json\n{"content":"海边日落","location":"三亚"}\n```' });
  await analyseAll(page, '分析完成 3/3');
  const results = await page.evaluate(async () => (await import('/state.js')).state.results);
  for (const [k, r] of results.entries()) {
    assert.equal(r.path, paths[k]);
    const stem = r.fileName.replace(/\.[^.]+$/, '');
    assert.match(r.proposedName, new RegExp(`^\\d{4}-\\d{2}-\\d{2}_三亚_海边日落_${stem}$`));
  }
  const chats = service.requests('/v1/chat/completions').slice(stopped);
  assert.equal(chats.length, 3);
  for (const chat of chats) {
    assert.equal(chat.authorization, `Bearer ${KEY}`);
    assert.equal(chat.body.model, MODEL);
    assert.equal(chat.body.response_format.type, 'json_schema');
    assert.match(chat.body.messages[0].content[1].image_url.url, /^data:image\/jpeg;base64,\/9j\//);
  }
  assert.equal((await fake.requests('/api/generate')).length, 0); // Ollama is never asked
  assert.equal((await callsOf(page, 'ollama_models')).length, 0);
});

// Rows of the self-check dialog: [name, mark, detail, [button labels]].
const doctorRows = (page) => page.$$eval('#doctor-body .row', (list) => list.map((r) => [
  r.querySelector('.name').textContent,
  r.querySelector('.mark').textContent,
  r.querySelector('.facts').textContent,
  [...r.querySelectorAll('.pill')].map((b) => b.textContent),
]));

async function checkNow(page) {
  await page.evaluate(async () => {
    const { state } = await import('/state.js');
    const { runDoctor } = await import('/doctor.js');
    state.settings = (await (await import('/state.js')).invoke('load_settings'));
    await runDoctor();
  });
  return doctorRows(page);
}

test('the self-check names the service and offers settings, never a model download', async (t) => {
  const service = await fakeService(t, { models: ['b-model', MODEL], key: KEY });
  const { page, bridge } = await setup(t, browser, { settings: engineSettings(service) });
  const save = async (changes) => {
    const s = (await bridge.invoke('load_settings')).value;
    assert.equal((await bridge.invoke('save_settings', { settings: { ...s, ...changes } })).ok, true);
  };

  let rows = await checkNow(page);
  assert.deepEqual(rows.slice(2), [
    ['OpenAI 兼容接口', '✅', service.baseUrl, []],
    ['接口模型', '✅', `${MODEL} 可用`, []],
  ]);
  assert.equal(await page.textContent('#doctor-body .head b'), '一切就绪');
  assert.equal(await page.textContent('#doctor-body .sec-title'), '接口提供的模型（点一下即可选用）');
  const asked = (await callsOf(page, 'doctor')).at(-1).args;
  assert.deepEqual(asked, { engine: 'openai', endpoint: service.baseUrl, targetModel: MODEL });
  // The saved key went along.
  assert.equal(service.requests('/v1/models').at(-1).authorization, `Bearer ${KEY}`);

  // A model chip goes into the service's model field.
  await page.click('#doctor-body .chip:text("b-model")');
  assert.equal(await page.inputValue('#s-openai-model'), 'b-model');
  await page.keyboard.press('Escape');

  await save({ openaiModel: 'gpt-nothing' });
  rows = await checkNow(page);
  assert.deepEqual(rows[3], ['接口模型', '❌', '接口没有 gpt-nothing', ['去设置里换一个']]);
  assert.equal(await page.textContent('#doctor-body .head b'), '还差 1 步就能自动命名：接口模型 gpt-nothing');

  // A service that lists nothing is taken at its word.
  service.setModels([]);
  rows = await checkNow(page);
  assert.equal(rows[3][1], '✅');
  assert.equal(await page.textContent('#doctor-body .head b'), '一切就绪');

  await save({ openaiKey: '' });
  rows = await checkNow(page);
  assert.equal(rows[2][0], 'OpenAI 兼容接口');
  assert.equal(rows[2][1], '❌');
  assert.match(rows[2][2], /^接口要密钥（401 Unauthorized）/);
  assert.deepEqual(rows[2][3], ['打开设置', '改好了，重新检测']);
  assert.deepEqual(rows[3], ['接口模型', '❌', 'gpt-nothing 还没法确认', ['要先连上接口']]);
  assert.equal(await page.textContent('#doctor-body .head b'),
    '还差 2 步就能自动命名：OpenAI 兼容接口 + 接口模型 gpt-nothing');
  await page.click('text=打开设置');
  await page.waitForFunction(() => document.getElementById('dlg-settings').open);
  assert.equal(await page.$eval('#dlg-doctor', (d) => d.open), false);
});
