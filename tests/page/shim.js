// Test-only host bridge: stands in for the desktop shell's injected object by talking to
// lumbra-bridge over fetch and server-sent events. Added as an init script after one that
// sets window.__LUMBRA_TEST__ = { token, holds }, so it exists before any page script runs.
(() => {
  const test = window.__LUMBRA_TEST__;
  const calls = [];
  const source = new EventSource(`/events?token=${encodeURIComponent(test.token)}`);
  const connected = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));

  // Calls the test holds back until it releases them: [cmd, key], the key (when given)
  // being the call's path, or its first path.
  const rules = (test.holds || []).map(([cmd, key]) => [cmd, key ?? undefined]);
  const waiting = [];
  const answers = new Map();
  const keyOf = (args) => (args && (args.path ?? (Array.isArray(args.paths) ? args.paths[0] : undefined)));
  const matches = ([cmd, key], call) => call.cmd === cmd && (key === undefined || key === keyOf(call.args));

  const send = (cmd, args) => fetch('/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Lumbra-Token': test.token },
    body: JSON.stringify({ cmd, args: args ?? {} }),
  })
    .then((res) => res.json())
    .then((answer) => (answer.ok ? answer.value : Promise.reject(String(answer.error))));

  window.__LUMBRA_HOST__ = {
    invoke(cmd, args) {
      const call = { cmd, args, held: false, answered: false };
      calls.push(call);
      let answer;
      if (rules.some((rule) => matches(rule, call))) {
        call.held = true;
        answer = new Promise((go) => waiting.push({ call, go })).then(() => send(cmd, args));
      } else {
        answer = send(cmd, args);
      }
      answers.set(call, answer);
      // Registered before the page's own handlers: when a test sees the flag, those ran.
      const settled = () => {
        call.answered = true;
      };
      answer.then(settled, settled);
      return answer;
    },
    listen(event, handler) {
      const relay = (msg) => handler({ event, payload: JSON.parse(msg.data) });
      source.addEventListener(event, relay);
      return connected.then(() => () => source.removeEventListener(event, relay));
    },
  };

  // For the tests: which commands the page sent (`held` while held back, `answered` once
  // the page has its answer), and when events can be delivered.
  test.calls = calls;
  test.connected = connected;
  test.hold = (cmd, key) => {
    rules.push([cmd, key ?? undefined]);
  };
  // Ends holding these calls and lets the held ones go; resolves, with how many went, once
  // their answers reached the page and its handlers of them ran.
  test.release = async (cmd, key) => {
    const rule = [cmd, key ?? undefined];
    for (let k = rules.length - 1; k >= 0; k--) {
      if (rules[k][0] === cmd && rules[k][1] === rule[1]) rules.splice(k, 1);
    }
    const going = waiting.filter((w) => matches(rule, w.call));
    for (const w of going) {
      waiting.splice(waiting.indexOf(w), 1);
      w.call.held = false;
      w.go();
    }
    await Promise.allSettled(going.map((w) => answers.get(w.call)));
    // A task after the answers: every reaction the page chained to them has run.
    await new Promise((resolve) => setTimeout(resolve, 0));
    return going.length;
  };
})();
