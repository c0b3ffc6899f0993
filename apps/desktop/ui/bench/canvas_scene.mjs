// The scene and the in-page gestures shared by the canvas frame benchmarks (browser and real window).
// Functions marked "in the page" are handed to page.evaluate or WebDriver and must not close over
// anything.

export const W = 6000;
export const H = 4000;
export const CLASSES = 5;

export const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
export const fmt = (v) => (Number.isFinite(v) ? v.toFixed(2) : '—');

// 2,000 boxes and 200 polygons of 500 vertices, the same on every run; class ids 1..CLASSES, or
// those of `labelIds`. In the page or in node.
export function sceneAnnotations(labelIds = null) {
  let seed = 12345;
  const rnd = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const label = (i) => (labelIds ? labelIds[i % labelIds.length] : 1 + (i % 5));
  const ann = [];
  for (let i = 0; i < 2000; i++) {
    const w = 20 + rnd() * 200;
    const h = 20 + rnd() * 200;
    ann.push({
      type: 'bbox',
      data: [rnd() * (6000 - w), rnd() * (4000 - h), w, h],
      score: rnd() < 0.5 ? null : rnd(),
      labelId: label(i),
      source: i % 3 ? 'manual' : 'model',
    });
  }
  for (let i = 0; i < 200; i++) {
    const cx = 300 + rnd() * 5400;
    const cy = 300 + rnd() * 3400;
    const r = 50 + rnd() * 200;
    const pts = [];
    for (let k = 0; k < 500; k++) {
      const a = (k / 500) * Math.PI * 2;
      const rr = r * (0.8 + 0.2 * Math.sin(a * 7));
      pts.push(Math.round((cx + rr * Math.cos(a)) * 100) / 100, Math.round((cy + rr * Math.sin(a)) * 100) / 100);
    }
    ann.push({ type: 'polygon', data: pts, score: null, labelId: label(i), source: 'manual' });
  }
  return ann;
}

// The middle of a box that no other shape covers, in image pixels: a press there takes that box.
export function freeBox(ann) {
  const boundsOf = (a) => {
    if (a.type === 'bbox') return a.data;
    const xs = a.data.filter((_, i) => i % 2 === 0);
    const ys = a.data.filter((_, i) => i % 2 === 1);
    return [Math.min(...xs), Math.min(...ys), Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)];
  };
  const rects = ann.map(boundsOf);
  const apart = (p, q) => p[0] + p[2] < q[0] || q[0] + q[2] < p[0] || p[1] + p[3] < q[1] || q[1] + q[3] < p[1];
  const at = ann.findIndex(
    (a, i) => a.type === 'bbox' && a.data[2] > 60 && rects.every((r, j) => j === i || apart(r, rects[i])),
  );
  if (at < 0) return null;
  const b = ann[at].data;
  return { at, x: b[0] + b[2] / 2, y: b[1] + b[3] / 2 };
}

// In the page: one gesture on the editor canvas from synthetic input, one event per animation
// frame (the most a screen shows), and the intervals of the frames in which a layer was drawn (the
// ones the user waits for, as bench/canvas.mjs counts them) from its first event to 300 ms after its
// last, with the time Konva spent drawing each layer. kind: 'zoom' | 'pan' | 'drag'; at: the screen
// point it starts from.
export async function pageGesture([kind, at]) {
  const el = document.querySelector('.annot-canvas .konvajs-content');
  const draws = {};
  let drew = false;
  const proto = window.Konva.Layer.prototype;
  const ownDraw = proto.drawScene;
  proto.drawScene = function (...args) {
    const t0 = performance.now();
    const out = ownDraw.apply(this, args);
    (draws[this.name() || 'unnamed'] ??= []).push(performance.now() - t0);
    drew = true;
    return out;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const busy = [];
  let last = null;
  let running = true;
  const tick = (t) => {
    if (!running) return;
    if (last != null && drew) busy.push(t - last);
    drew = false;
    last = t;
    requestAnimationFrame(tick);
  };
  const opts = (x, y, buttons) => ({
    bubbles: true,
    cancelable: true,
    composed: true,
    view: window,
    clientX: x,
    clientY: y,
    screenX: x,
    screenY: y,
    button: 0,
    buttons,
  });
  const mouse = (type, x, y, buttons) => el.dispatchEvent(new MouseEvent(type, opts(x, y, buttons)));
  const key = (type) =>
    window.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, code: 'Space', key: ' ' }));
  await frame();
  requestAnimationFrame(tick);
  if (kind === 'zoom') {
    for (let i = 0; i < 40; i++) {
      await frame();
      el.dispatchEvent(
        new WheelEvent('wheel', { ...opts(at.x, at.y, 0), deltaY: i % 20 < 10 ? -100 : 100, deltaMode: 0 }),
      );
    }
  } else {
    const [dx, dy] = kind === 'pan' ? [8, 4] : [3, 2];
    if (kind === 'pan') key('keydown');
    await frame();
    mouse('mousemove', at.x, at.y, 0);
    mouse('mousedown', at.x, at.y, 1);
    for (let i = 1; i <= 60; i++) {
      await frame();
      mouse('mousemove', at.x + i * dx, at.y + i * dy, 1);
    }
    await frame();
    mouse('mouseup', at.x + 60 * dx, at.y + 60 * dy, 0);
    if (kind === 'pan') key('keyup');
  }
  await new Promise((r) => setTimeout(r, 300));
  running = false;
  proto.drawScene = ownDraw;
  return { busy, draws };
}

export const GESTURES = [
  ['zoom', 'wheel zoom'],
  ['pan', 'pan'],
  ['drag', 'box drag'],
];

// One frame at 60 fps is 16.7 ms and no interval is shorter; the p95 may take two.
export const meets = (r) => r.n > 0 && r.median <= 16.7 + 0.5 && r.p95 <= 33.4 + 0.5;
