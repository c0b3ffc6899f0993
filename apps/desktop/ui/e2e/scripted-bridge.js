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

// Canned replies of the evaluation tools for flows that run without the back end. A tiny red
// PNG stands in for every picture the worker would draw.
const DOT = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
export const EVALUATION_REPLIES = {
  evaluate_run: { ok: null },
  fp_test: { ok: { seconds: 600, alarms: 0, perHour: 0, perClass: {} } },
  stop_fp_test: { ok: null },
  inspect_onnx: {
    ok: {
      kind: 'yolov8',
      imgSize: 640,
      classes: ['person', 'helmet'],
      numClasses: 2,
      outputs: [{ name: 'output0', shape: [1, 6, 8400] }],
    },
  },
  import_onnx: { ok: 9 },
  update_external: { ok: null },
  aug_preview: { ok: Array.from({ length: 8 }, () => `data:image/png;base64,${DOT}`) },
  import_negatives: { ok: 1 },
};
export const PREVIEW_BASE64 = DOT;

// Canned replies of the collaboration commands: a stopped share on the local network that starts
// on two addresses with nobody online yet.
export const SHARE_OPTIONS = {
  mode: 'lan',
  port: 8765,
  relayUrl: '',
  relaySecret: '',
  vistaryRelayUrl: 'https://relay.vistary.example/',
  hostName: '',
  allowAi: true,
  watermark: false,
  membersEditLabels: true,
  shareId: '',
};
export const SHARE_STOPPED = {
  running: false,
  options: SHARE_OPTIONS,
  lanUrls: [],
  relay: { state: 'off', url: '', error: '' },
  online: [],
};
export const SHARE_RUNNING = {
  running: true,
  options: { ...SHARE_OPTIONS, hostName: '管理员', shareId: '0a1b2c3d4e5f' },
  lanUrls: ['http://192.168.1.20:8765/', 'http://10.8.0.2:8765/'],
  relay: { state: 'off', url: '', error: '' },
  online: [],
};
export const SHARE_REPLIES = {
  share_status: { ok: SHARE_STOPPED },
  share_start: { ok: SHARE_RUNNING },
  share_save_options: { ok: null },
  share_stop: { ok: null },
  share_lock: { ok: { holder: null, info: { assignee: null, labeledBy: null, reviewedBy: null, rejectReason: '' } } },
  share_unlock: { ok: null },
  share_review: { ok: null },
};
