// What the page tests' stand-in services share: waiting for their state to change, and
// listening on 127.0.0.1 with a stop that does not wait for the clients to hang up.

// `changed()` after every change of state; `until(ready)` resolves once `ready()` holds.
export function changes() {
  const waiters = new Set();
  const changed = () => {
    for (const check of [...waiters]) check();
  };
  const until = (ready) => new Promise((resolve) => {
    const check = () => {
      if (!ready()) return;
      waiters.delete(check);
      resolve();
    };
    waiters.add(check);
    check();
  });
  return { changed, until };
}

// Starts `server` on a free loopback port: {port, stop}.
export async function listenOnLoopback(server) {
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
