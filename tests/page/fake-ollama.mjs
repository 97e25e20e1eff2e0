// The fake Ollama service (build/bin/fake-ollama) as a child process, driven through
// its control port: scripted replies, installed models and the requests it received.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { ROOT } from './helpers.mjs';

export const FAKE_OLLAMA = process.env.LUMBRA_FAKE_OLLAMA ||
  path.join(ROOT, process.env.LUMBRA_BUILD_DIR || 'build', 'bin', 'fake-ollama');

// Replies: {response} for a normal answer carrying that text, or {status, body} for
// exactly that status and body; with forWidth, kept for the request whose first picture
// is that many pixels wide (files analysed side by side reach the model in any order);
// with hold, held until the test releases it.
export async function startFakeOllama({ models } = {}) {
  const args = models ? ['--models', models.join(',')] : [];
  // stdin stays a pipe: the fake ends when it closes, even if stop() is never called.
  const child = spawn(FAKE_OLLAMA, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const { endpoint, control } = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+) control (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (m) resolve({ endpoint: m[1], control: m[2] });
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`fake-ollama exited with ${code} before listening`)));
  });

  const call = async (method, route, body) => {
    const res = await fetch(control + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`fake-ollama ${method} ${route}: ${res.status} ${text.trim()}`);
    return JSON.parse(text);
  };

  return {
    endpoint,
    setModels: (list) => call('POST', '/models', { models: list }),
    // Models a pull can download (Ollama's real progress sequence, then installed).
    setDownloadable: (list) => call('POST', '/downloadable', { models: list }),
    pushGenerate: (reply) => call('POST', '/generate', reply),
    setDefault: (reply) => call('POST', '/default', reply),
    pushTags: (reply) => call('POST', '/tags', reply),
    // Generate requests worked on at once, like OLLAMA_NUM_PARALLEL (0: no limit).
    setParallel: (slots) => call('POST', '/parallel', { slots }),
    // {open, peakOpen, peakWorking, held}: generate requests received and not answered yet.
    load: () => call('GET', '/load'),
    // Lets held replies go (those for pictures `width` pixels wide, or all): {released}.
    release: (width) => call('POST', '/release', width ? { width } : {}),
    // Resolves once `count` replies are held, those for pictures `width` pixels wide when
    // given (fails after a minute).
    waitHeld: (count, width) => call('POST', '/held', width ? { count, width } : { count }),
    resetLoad: () => call('POST', '/load/reset'),
    // [{method, path, body}], body parsed or null; all paths when none is given.
    requests: (only) => call('GET', only ? `/requests?path=${encodeURIComponent(only)}` : '/requests'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
