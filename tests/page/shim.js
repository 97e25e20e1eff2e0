// Test-only host bridge: stands in for the desktop shell's injected object by talking to
// lumbra-bridge over fetch and server-sent events. Added as an init script after one that
// sets window.__LUMBRA_TEST__ = { token }, so it exists before any page script runs.
(() => {
  const { token } = window.__LUMBRA_TEST__;
  const calls = [];
  const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
  const connected = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));

  window.__LUMBRA_HOST__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return fetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Lumbra-Token': token },
        body: JSON.stringify({ cmd, args: args ?? {} }),
      })
        .then((res) => res.json())
        .then((answer) => (answer.ok ? answer.value : Promise.reject(String(answer.error))));
    },
    listen(event, handler) {
      const relay = (msg) => handler({ event, payload: JSON.parse(msg.data) });
      source.addEventListener(event, relay);
      return connected.then(() => () => source.removeEventListener(event, relay));
    },
  };

  // For the tests: which commands the page sent, and when events can be delivered.
  window.__LUMBRA_TEST__.calls = calls;
  window.__LUMBRA_TEST__.connected = connected;
})();
