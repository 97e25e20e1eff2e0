// A stand-in OpenAI-compatible service on 127.0.0.1 for the page tests, written from the
// public API: GET /v1/models and POST /v1/chat/completions, bearer keys, scripted replies,
// replies held until the test releases them, and a record of every request.
import http from 'node:http';
import { changes, listenOnLoopback } from './fake-service.mjs';

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

const errorBody = (message, type) => ({ error: { message, type, param: null, code: null } });

// Replies: {content} for a normal answer carrying that text, or {status, message} for an
// error in the service's shape; with hold, held until released (or the client goes away).
export async function startFakeOpenAi({ models = ['qwen-vl-max'], key = '' } = {}) {
  const state = {
    models, key, queue: [], fallback: { content: '{"content":"画面","location":"某地"}' }, requests: [], pending: 0, held: [],
  };
  const { changed, until } = changes();

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      const url = new URL(req.url, 'http://127.0.0.1');
      state.requests.push({ method: req.method, path: url.pathname, body: parsed, authorization: req.headers.authorization ?? null });
      if (state.key && req.headers.authorization !== `Bearer ${state.key}`) {
        json(res, 401, errorBody('Incorrect API key provided.', 'invalid_request_error'));
        return;
      }
      if (req.method === 'GET' && url.pathname === '/v1/models') {
        json(res, 200, { object: 'list', data: state.models.map((id) => ({ id, object: 'model', created: 0, owned_by: 'fake' })) });
        return;
      }
      if (req.method === 'POST' && url.pathname === '/v1/chat/completions') {
        // A service that lists no models takes any name.
        if (!parsed || (state.models.length && !state.models.includes(parsed.model))) {
          json(res, 404, errorBody(`The model \`${parsed && parsed.model}\` does not exist.`, 'invalid_request_error'));
          return;
        }
        const reply = state.queue.shift() ?? state.fallback;
        state.pending += 1;
        res.on('close', () => {
          state.pending -= 1;
          changed();
        });
        changed();
        const answer = () => {
          if (res.destroyed) return;
          if (reply.status) {
            json(res, reply.status, errorBody(reply.message ?? 'error', 'server_error'));
            return;
          }
          json(res, 200, {
            id: 'chatcmpl-fake', object: 'chat.completion', created: 0, model: parsed.model,
            choices: [{ index: 0, message: { role: 'assistant', content: reply.content }, finish_reason: 'stop' }],
          });
        };
        if (reply.hold) state.held.push(answer);
        else answer();
        return;
      }
      json(res, 404, errorBody(`Unknown request URL: ${req.method} ${url.pathname}`, 'invalid_request_error'));
    });
  });
  const { port, stop } = await listenOnLoopback(server);

  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    setModels: (list) => { state.models = list; },
    requireKey: (k) => { state.key = k; },
    push: (reply) => state.queue.push(reply),
    setDefault: (reply) => { state.fallback = reply; },
    // [{method, path, body, authorization}]; only those of one path when given.
    requests: (only) => state.requests.filter((r) => !only || r.path === only),
    // Chat requests neither answered nor given up by the client yet.
    pending: () => state.pending,
    // Resolves once `ready(pending)` holds.
    whenPending: (ready) => until(() => ready(state.pending)),
    // Answers the held requests still open.
    release: () => {
      for (const answer of state.held.splice(0)) answer();
    },
    stop,
  };
}
