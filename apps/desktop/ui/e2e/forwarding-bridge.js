// Injected before the page's own scripts: a desktop shell whose commands and events travel over
// a WebSocket to the real back end (tagloom-harness --serve-ui). Pickers answer from the test.
export function installForwardingBridge({ url, token, dialogAnswer }) {
  const callbacks = new Map();
  const listeners = new Map();
  const pending = new Map();
  const queue = [];
  let next = 1;
  const ws = new WebSocket(url + '?t=' + encodeURIComponent(token));
  const send = (msg) => (ws.readyState === WebSocket.OPEN ? ws.send(JSON.stringify(msg)) : queue.push(msg));
  ws.onopen = () => {
    while (queue.length) ws.send(JSON.stringify(queue.shift()));
  };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if ('id' in m && pending.has(m.id)) {
      const { resolve, reject } = pending.get(m.id);
      pending.delete(m.id);
      if ('error' in m) reject(m.error);
      else resolve(m.ok);
    } else if ('event' in m) {
      for (const [id, l] of listeners)
        if (l.event === m.event) callbacks.get(l.handler)?.({ event: m.event, id, payload: m.payload });
    }
  };
  window.__bridgeCalls = [];
  // Commands sent and not yet answered: a flow waits for none before it reads the page.
  window.__bridgePending = () => pending.size;
  window.__bridgeEmit = () => {};
  window.__TAGLOOM_INTERNALS__ = {
    transformCallback(cb) {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    invoke(cmd, args) {
      window.__bridgeCalls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const id = next++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (cmd === 'plugin:dialog|open' || cmd === 'plugin:dialog|save') return Promise.resolve(dialogAnswer);
      if (cmd === 'plugin:app|version') return Promise.resolve('0.5.2');
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send({ id, cmd, args });
      });
    },
  };
}
