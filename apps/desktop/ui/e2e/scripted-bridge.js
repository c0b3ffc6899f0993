// Injected before the page's own scripts: a desktop shell that answers from a script.
// `script` maps a command name to {ok: value} or {error: text}; anything else is refused.
// {hold: true} keeps the call open until the test answers it with __bridgeRelease(cmd, {ok} | {error}).
export function installScriptedBridge(script) {
  const callbacks = new Map();
  const listeners = new Map();
  let next = 1;
  window.__bridgeCalls = [];
  // Tests may change an answer between steps.
  window.__bridgeScript = script;
  const held = new Map();
  window.__bridgeRelease = (cmd, r) => {
    const h = held.get(cmd);
    held.delete(cmd);
    if (h) {
      if ('error' in r) h.reject(r.error);
      else h.resolve(r.ok);
    }
    return !!h;
  };
  window.__bridgeEmit = (event, payload) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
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
      const r = script[cmd];
      if (!r) return Promise.reject(`unknown command: ${cmd}`);
      if (r.hold) return new Promise((resolve, reject) => held.set(cmd, { resolve, reject }));
      return 'error' in r ? Promise.reject(r.error) : Promise.resolve(r.ok);
    },
  };
}
