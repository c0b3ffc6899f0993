// The scene and the measurements shared by the image-switch benchmarks (browser and real window).
// Detection project of 24-megapixel JPEGs (6000×4000) with 500 boxes each.
import { execSync } from 'node:child_process';
import { cpus } from 'node:os';

export const W = 6000;
export const H = 4000;
export const BOXES = 500;
export const COLS = 25; // 25 × 20 grid of boxes
export const CELL_W = W / COLS;
export const CELL_H = H / (BOXES / COLS);
export const TARGET_MS = 150;
export const P90_TARGET_MS = 250;

export const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
export const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : '—');

// In the page: a photo-like picture (soft gradients, many overlapping shapes, fine grain), so the
// JPEG is about as large and as slow to decode as a camera's.
export async function makeJpeg([w, h, seed]) {
  let s = seed;
  const rnd = () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, `hsl(${rnd() * 360},40%,60%)`);
  grad.addColorStop(1, `hsl(${rnd() * 360},50%,30%)`);
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  for (let i = 0; i < 4000; i++) {
    g.fillStyle = `hsla(${rnd() * 360},${30 + rnd() * 50}%,${20 + rnd() * 60}%,${0.2 + rnd() * 0.6})`;
    const x = rnd() * w;
    const y = rnd() * h;
    const r = 10 + rnd() * 300;
    g.beginPath();
    if (i % 2) g.arc(x, y, r, 0, Math.PI * 2);
    else g.rect(x, y, r * 1.5, r);
    g.fill();
  }
  // grain in tiles, the way sensor noise spreads over a real photo
  const tile = g.createImageData(256, 256);
  for (let k = 0; k < tile.data.length; k += 4) {
    tile.data[k] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 1] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 2] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 3] = 70;
  }
  const grain = document.createElement('canvas');
  grain.width = grain.height = 256;
  grain.getContext('2d').putImageData(tile, 0, 0);
  g.fillStyle = g.createPattern(grain, 'repeat');
  g.fillRect(0, 0, w, h);
  const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function boxes(labelId) {
  const out = [];
  for (let i = 0; i < BOXES; i++) {
    const cx = i % COLS;
    const cy = Math.floor(i / COLS);
    out.push({
      labelId,
      type: 'bbox',
      data: [cx * CELL_W + 20, cy * CELL_H + 20, CELL_W - 40, CELL_H - 40],
      score: null,
      source: 'manual',
    });
  }
  return out;
}

// Injected before the page (after the harness's image redirection, in a browser): records the
// moments that make up a switch.
export function instrument() {
  const marks = { key: [], calls: [], srcSet: [], loaded: [], drawn: [] };
  window.__marks = marks;
  const desc = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    ...desc,
    set(v) {
      desc.set.call(this, v);
      // the address as it went out, redirected or not
      const url = this.src;
      if (/^tg:\/\/localhost\/(image|screen)\/|\/tg\/(image|screen)\//.test(url)) {
        marks.srcSet.push({ url, t: performance.now() });
        this.addEventListener('load', () => marks.loaded.push({ url, t: performance.now() }), { once: true });
      }
    },
  });
  // A draw on screen of an editor picture (original or screen rendition) other than the one drawn
  // last, or of a copy of one made in a canvas off the page; reading one pixel back makes the
  // canvas finish rasterising, decode included, before the time is taken.
  const copyOf = new WeakMap();
  let onScreen = null;
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const out = drawImage.call(this, img, ...rest);
    const url = img instanceof HTMLImageElement && /\/(image|screen)\/\d+/.test(img.src) ? img.src : copyOf.get(img);
    if (url && !this.canvas.isConnected) copyOf.set(this.canvas, url);
    else if (url && url !== onScreen) {
      onScreen = url;
      try {
        this.getImageData(0, 0, 1, 1);
        marks.drawn.push({ img, url, t: performance.now() });
      } catch {
        // a picture of another origin taints the canvas (the window's tg scheme): the start of
        // the next frame stands for the end of this one
        const mark = { img, url, t: NaN };
        requestAnimationFrame(() => {
          mark.t = performance.now();
          marks.drawn.push(mark);
        });
      }
    }
    return out;
  };
  window.addEventListener('keydown', (e) => marks.key.push({ key: e.key, t: performance.now() }), true);
  marks.busy = [];
  // not every engine reports long tasks
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) marks.busy.push({ start: e.startTime, end: e.startTime + e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    marks.busy = [];
  }
  // Command round trips, from the page's side.
  const waitBridge = setInterval(() => {
    const b = window.__TAGLOOM_INTERNALS__;
    if (!b || b.__timed) return;
    clearInterval(waitBridge);
    // The window's own bridge is frozen: its calls are timed at the message handler under it.
    if (Object.isFrozen(b)) {
      const handler = window.webkit?.messageHandlers?.tagloom;
      if (!handler) return;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (msg) => {
        const rec = { cmd: msg?.cmd, imageId: msg?.args?.imageId, start: performance.now(), end: null };
        marks.calls.push(rec);
        const p = post(msg);
        p.then(
          () => (rec.end = performance.now()),
          () => (rec.end = performance.now()),
        );
        return p;
      };
      return;
    }
    const invoke = b.invoke.bind(b);
    b.invoke = (cmd, args) => {
      const rec = { cmd, imageId: args?.imageId, start: performance.now(), end: null };
      marks.calls.push(rec);
      const p = invoke(cmd, args);
      p.then(
        () => (rec.end = performance.now()),
        () => (rec.end = performance.now()),
      );
      return p;
    };
    b.__timed = true;
  }, 0);
}

// In the page: the parts of the switch that began with the `k`-th key event, ended by the `d`-th draw.
export function switchParts([k, d, key]) {
  const m = window.__marks;
  const t0 = m.key.slice(k).find((e) => e.key === key).t;
  const drawn = m.drawn[d];
  const after = (c) => m.calls.filter((x) => x.cmd === c && x.start >= t0);
  const save = after('save_annotations')[0];
  const load = after('load_annotations')[0];
  // the picture may have been asked for ahead, before the key
  const set = m.srcSet.filter((s) => s.url === drawn.url && s.t <= drawn.t).at(-1);
  const loaded = set && m.loaded.filter((s) => s.url === drawn.url && s.t >= set.t && s.t <= drawn.t)[0];
  const busy = m.busy.filter((b) => b.start >= t0 && b.end <= drawn.t + 1).reduce((a, b) => a + (b.end - b.start), 0);
  return {
    total: drawn.t - t0,
    busy,
    flush: save ? save.end - t0 : NaN,
    flushed: Boolean(save),
    load: load ? load.end - load.start : NaN,
    fetch: set && loaded ? loaded.t - set.t : NaN,
    draw: loaded ? drawn.t - Math.max(loaded.t, t0) : NaN,
  };
}

// The summary table over forward and back switches, and the forward median.
export function switchTable(forward, back) {
  const row = (name, xs) => {
    const col = (k) => xs.map((x) => x[k]).filter(Number.isFinite);
    return `| ${name} | ${xs.length} | ${fmt(pct(col('total'), 50))} | ${fmt(pct(col('total'), 90))} | ${fmt(Math.min(...col('total')))} | ${fmt(Math.max(...col('total')))} | ${fmt(pct(col('flush'), 50))} | ${fmt(pct(col('load'), 50))} | ${fmt(pct(col('fetch'), 50))} | ${fmt(pct(col('draw'), 50))} | ${fmt(pct(col('busy'), 50))} |`;
  };
  const table = [
    '| switch | n | median | p90 | min | max | flush done | load 500 | picture fetched | decoded + drawn | page busy |',
    '|---|---|---|---|---|---|---|---|---|---|---|',
    row('forward (picture not shown before)', forward),
    row('back (picture seen before)', back),
  ].join('\n');
  return { table, verdict: switchVerdict(forward, back) };
}

// The target holds only when all four figures do: forward and back, median and p90.
export function switchVerdict(forward, back) {
  const figures = [
    ['forward median', forward, 50, TARGET_MS],
    ['forward p90', forward, 90, P90_TARGET_MS],
    ['back median', back, 50, TARGET_MS],
    ['back p90', back, 90, P90_TARGET_MS],
  ].map(([name, xs, p, target]) => {
    const v = pct(
      xs.map((x) => x.total),
      p,
    );
    return { text: `${name} ${fmt(v)} ms (< ${target})`, met: v < target };
  });
  const met = figures.every((f) => f.met);
  const missed = figures.filter((f) => !f.met).map((f) => f.text);
  return `Switch target ${met ? 'met' : 'NOT met'}: ${figures.map((f) => f.text).join(', ')}${missed.length ? `; missed: ${missed.join(', ')}` : ''}.`;
}

export const COLUMNS_TEXT =
  'Columns after max are medians of the parts (ms): "flush done" from the key to the save reply, "load 500" the load_annotations round trip, "picture fetched" from setting the address to the load event (the editor may have set it before the key), "decoded + drawn" from the load event (or the key, if the picture had come before it) to the finished frame, "page busy" the sum of the page\'s long tasks (over 50 ms) within the switch.';

// The results file: a title, the run's own lines (what ran, on what), the scene and the table.
export function resultsText({ title, runLines, sceneLine, columnsNote = '', table, verdict }) {
  const uptime = execSync('uptime').toString().trim();
  return [
    `# ${title}`,
    '',
    `Run: ${new Date().toISOString()} · nproc ${cpus().length} · \`${uptime}\``,
    ...runLines,
    sceneLine,
    'Each switch starts with an unsaved edit (one box changes class) and is timed from the key press to the first finished frame with the new picture.',
    COLUMNS_TEXT + columnsNote,
    '',
    table,
    '',
    verdict,
    '',
  ].join('\n');
}
