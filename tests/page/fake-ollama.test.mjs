// The fake Ollama process and the media helpers, end to end through the real core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { FAKE_OLLAMA, startFakeOllama } from './fake-ollama.mjs';
import { startBridge } from './helpers.mjs';
import { makePhoto, makeVideo } from './media.mjs';

// A bridge, a fake with the given models, and settings pointing at the fake.
async function analysisSetup(t, models) {
  const bridge = await startBridge();
  t.after(() => bridge.stop());
  const fake = await startFakeOllama({ models });
  t.after(() => fake.stop());
  const settings = {
    ...(await bridge.invoke('load_settings')).value,
    ollamaEndpoint: fake.endpoint,
    ollamaModel: 'qwen2.5vl:7b',
    mediaTarget: 'both',
    // The private folder's name would otherwise be taken as the place.
    usePathPlace: false,
  };
  const analyze = async (paths) => {
    const answer = await bridge.invoke('analyze', { paths, settings });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
  };
  return { bridge, fake, analyze };
}

const localDate = (d) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

test('fake ollama: a scripted reply names a real photo and the request is recorded', async (t) => {
  const { bridge, fake, analyze } = await analysisSetup(t);
  const photo = await makePhoto(path.join(bridge.dir, 'sunset.jpg'), { color: 'orange' });
  await fake.pushGenerate({ response: '{"content":"海边日落","location":"三亚"}' });

  const [result] = await analyze([photo]);
  assert.equal(result.error, null);
  assert.equal(result.content, '海边日落');
  assert.equal(result.location, '三亚');
  assert.equal(result.locationSource, 'model');
  const taken = localDate((await fs.stat(photo)).mtime);
  assert.equal(result.proposedName, `${taken}_三亚_海边日落_sunset`);

  const sent = await fake.requests('/api/generate');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].method, 'POST');
  assert.equal(sent[0].body.model, 'qwen2.5vl:7b');
  assert.equal(sent[0].body.images.length, 1);
  // The image sent is a JPEG.
  assert.equal(Buffer.from(sent[0].body.images[0], 'base64').subarray(0, 2).toString('hex'), 'ffd8');
  // The queue is used up: the default answers next.
  await fake.setDefault({ response: '{"content":"古镇石桥","location":"河边公园"}' });
  const [again] = await analyze([photo]);
  assert.equal(again.proposedName, `${taken}_河边公园_古镇石桥_sunset`);
  // Without a path every request is listed.
  assert.deepEqual((await fake.requests()).map((r) => r.path), ['/api/generate', '/api/generate']);
});

test('fake ollama: scripted failures become the file\'s error', async (t) => {
  const { bridge, fake, analyze } = await analysisSetup(t, ['qwen2.5vl:7b', 'llava:13b']);
  const clip = await makeVideo(path.join(bridge.dir, 'clip.mp4'), { seconds: 2 });
  const photo = await makePhoto(path.join(bridge.dir, 'still.png'), { w: 64, h: 48, color: 'navy' });
  const cases = [
    [clip, { status: 503, body: 'server busy', contentType: 'text/plain' }, 'Ollama 返回错误 503：server busy'],
    [photo, { status: 500, body: '{"error":"model runner has unexpectedly stopped"}', delayMs: 50 },
      'model runner has unexpectedly stopped'],
  ];
  for (const [file, reply, error] of cases) {
    await fake.pushGenerate(reply);
    const [result] = await analyze([file]);
    assert.equal(result.error, error);
  }
  const sent = await fake.requests('/api/generate');
  // The clip's frames went out as one montage.
  assert.deepEqual(sent.map((r) => r.body.images.length), [1, 1]);

  // A model that is no longer installed gets Ollama's 404 before any script.
  await fake.setModels(['llava:13b']);
  const [missing] = await analyze([photo]);
  assert.equal(missing.error, 'model "qwen2.5vl:7b" not found, try pulling it first');

  // A misspelt control call is refused rather than ignored.
  await assert.rejects(fake.pushGenerate({ response: 'x', delay: 5 }), /400 unknown key: delay/);
  await assert.rejects(fake.setModels('qwen'), /400 models must be an array/);
});

test('fake ollama: the installed models and a scripted tags failure', async (t) => {
  const bridge = await startBridge();
  t.after(() => bridge.stop());
  const fake = await startFakeOllama({ models: ['qwen2.5vl:7b', 'llava:13b'] });
  t.after(() => fake.stop());
  const models = () => bridge.invoke('ollama_models', { endpoint: fake.endpoint });

  assert.deepEqual(await models(), { ok: true, value: ['qwen2.5vl:7b', 'llava:13b'] });
  await fake.setModels(['moondream:latest']);
  assert.deepEqual(await models(), { ok: true, value: ['moondream:latest'] });
  await fake.pushTags({ status: 500, body: 'boom' });
  assert.deepEqual(await models(), { ok: false, error: '/api/tags 返回 500 Internal Server Error' });
  // One call only: the list is back after it.
  assert.deepEqual(await models(), { ok: true, value: ['moondream:latest'] });
  assert.equal((await fake.requests('/api/tags')).length, 4);
});

test('fake ollama: the process ends when its stdin closes', async () => {
  const child = spawn(FAKE_OLLAMA, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve) => child.stdout.on('data', (d) => /listening on/.test(d) && resolve()));
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  assert.deepEqual(await exited, { code: 0, signal: null });
  clearTimeout(timer);
});
