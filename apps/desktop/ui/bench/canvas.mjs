// Frame times of the annotation canvas under load, and the cost of the undo history, in Debian's Chromium.
//   node bench/canvas.mjs [--names 0|1] [--picture full|small] [--trace FILE]
// Scene: a 6000×4000 image with 2,000 boxes and 200 polygons of 500 vertices each; the picture is a
// JPEG of that size (or, with --picture small, a 1024 px one stretched over it).
// Prints, per gesture, the interval of the animation frames in which any layer was redrawn and the
// time Konva spends drawing each layer (median and 95th percentile, ms); the target is a median
// within one frame at 60 fps and a 95th percentile within two. Timings depend on the machine's
// load: note `uptime` with the result.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, startViteServer } from '../e2e/browser.mjs';
import { fmt, freeBox, GESTURES, meets, pageGesture, pct, sceneAnnotations } from './canvas_scene.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
const names = arg('--names', '1') !== '0';
const fullPicture = arg('--picture', 'full') !== 'small';
// a Chromium trace of the three gestures, and a summary of where the time went
const traceFile = arg('--trace', null);
// "input": Playwright's mouse and wheel, as fast as it sends them; "page": synthetic events, one per
// frame, as bench/canvas_window.mjs drives the desktop window
const driver = arg('--driver', 'input');
const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'toplevel',
  'blink',
  'cc',
  'gpu',
  'viz',
  'v8.execute',
];

// Total time per thread and per event (complete events only), the largest first.
function summariseTrace(file) {
  const raw = JSON.parse(readFileSync(file, 'utf8'));
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const total = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    const k = `${threads.get(`${e.pid}:${e.tid}`) ?? e.tid} · ${e.name}`;
    total.set(k, (total.get(k) ?? 0) + e.dur / 1000);
  }
  const top = [...total].sort((p, q) => q[1] - p[1]).slice(0, 25);
  console.log(`trace ${file}: total ms per thread and event (nested events count in their parents too)`);
  for (const [k, ms] of top) console.log(`  ${ms.toFixed(1).padStart(9)}  ${k}`);
}

const SCENE = sceneAnnotations();
const loadScene = (page) => page.evaluate((a) => window.__harness.load(a), SCENE);

// Frames are counted from requestAnimationFrame; a frame in which any layer of the stage was drawn is
// one the user waits for, and its interval is the lag. Draw times are kept per layer name.
function startRecording() {
  const K = window.__Konva;
  const rec = { frames: [], busy: [], draws: {}, drew: false, running: true };
  window.__rec = rec;
  if (!window.__drawPatched) {
    window.__drawPatched = true;
    const orig = K.Layer.prototype.drawScene;
    K.Layer.prototype.drawScene = function (...args) {
      const t0 = performance.now();
      const out = orig.apply(this, args);
      const r = window.__rec;
      if (r?.running) {
        const name = this.name() || 'unnamed';
        (r.draws[name] ??= []).push(performance.now() - t0);
        r.drew = true;
      }
      return out;
    };
  }
  let last = performance.now();
  const tick = (t) => {
    if (!rec.running) return;
    rec.frames.push(t - last);
    if (rec.drew) rec.busy.push(t - last);
    rec.drew = false;
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame((t) => {
    last = t;
    requestAnimationFrame(tick);
  });
}

function stopRecording() {
  window.__rec.running = false;
  return { frames: window.__rec.frames, busy: window.__rec.busy, draws: window.__rec.draws };
}

const results = [];

async function measure(page, label, gesture) {
  await page.evaluate(startRecording);
  await gesture();
  // the frame that follows the last event, and the settled redraw after it
  await page.waitForTimeout(300);
  const { busy, draws } = await page.evaluate(stopRecording);
  const layers = Object.entries(draws)
    .map(([name, d]) => `${name} ${d.length}× ${fmt(pct(d, 50))}/${fmt(pct(d, 95))}`)
    .join(', ');
  console.log(
    `${label.padEnd(12)} redrawn frames ${String(busy.length).padStart(3)}: interval median ${fmt(pct(busy, 50))} p95 ${fmt(pct(busy, 95))}` +
      `   layer draws (median/p95 ms): ${layers || 'none'}`,
  );
  results.push({ label, n: busy.length, median: pct(busy, 50), p95: pct(busy, 95) });
}

// Playwright's own input, each event sent when the last one was handled.
async function inputGesture(page, kind, at) {
  if (kind === 'zoom') {
    await page.mouse.move(at.x, at.y);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, i % 20 < 10 ? -100 : 100);
    return;
  }
  const [dx, dy] = kind === 'pan' ? [8, 4] : [3, 2];
  if (kind === 'pan') await page.keyboard.down('Space');
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  for (let i = 1; i <= 60; i++) await page.mouse.move(at.x + i * dx, at.y + i * dy);
  await page.mouse.up();
  if (kind === 'pan') await page.keyboard.up('Space');
}

async function main() {
  const { server, port } = await startViteServer(root);
  const browser = await launchChromium({
    gpu: true,
    extraArgs: ['--enable-precise-memory-info', '--js-flags=--expose-gc'],
  });
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await ctx.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|ws:\/\/127\.0\.0\.1[:/]|data:|blob:)/, (r) => r.abort());
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.goto(
    `http://127.0.0.1:${port}/e2e/canvas/index.html?task=detect&w=6000&h=4000&cw=1400&ch=900&names=${names ? 1 : 0}${fullPicture ? '&pic=full' : ''}`,
  );
  await page.waitForFunction(
    () => window.__harness && window.__harness.events.some((e) => e[0] === 'scale' && e[1] !== 1),
  );
  await loadScene(page);
  await page.evaluate(() => window.__harness.setTool('select'));
  await page.waitForTimeout(500);
  console.log(
    `scene: 6000×4000 (${fullPicture ? 'full-size JPEG' : '1024 px picture'}), 2000 boxes, 200 polygons × 500 vertices, class names ${names ? 'on' : 'off'}`,
  );

  if (traceFile) await browser.startTracing(page, { path: traceFile, categories: TRACE_CATEGORIES });
  const free = freeBox(SCENE);
  if (!free) throw new Error('no box free of the others to drag');
  for (const [kind, label] of GESTURES) {
    await page.evaluate(() => window.__harness.fit());
    await page.waitForTimeout(300);
    const at =
      kind === 'drag'
        ? await page.evaluate(([x, y]) => window.__harness.toScreen(x, y), [free.x, free.y])
        : kind === 'pan'
          ? { x: 300, y: 300 }
          : { x: 700, y: 450 };
    await measure(page, label, () =>
      driver === 'page' ? page.evaluate(pageGesture, [kind, at]) : inputGesture(page, kind, at),
    );
  }
  // A drag that moved nothing measured nothing.
  const moved = await page.evaluate((i) => window.__harness.annotations()[i].data, free.at);
  if (moved[0] === SCENE[free.at].data[0] && moved[1] === SCENE[free.at].data[1])
    throw new Error('the dragged box did not move');
  if (traceFile) {
    await browser.stopTracing();
    summariseTrace(traceFile);
  }

  const heap = () =>
    page.evaluate(() => {
      window.gc?.();
      return performance.memory ? performance.memory.usedJSHeapSize : NaN;
    });
  for (const [label, fn] of [
    ['one box', 'dispatchCommitOne'],
    ['all boxes', 'dispatchCommitBoxes'],
  ]) {
    // Start from an empty history so each run measures its own 200 steps.
    await loadScene(page);
    await page.waitForTimeout(300);
    const before = await heap();
    const times = await page.evaluate((f) => {
      const out = [];
      for (let i = 0; i < 250; i++) out.push(window.__harness[f](i));
      return out;
    }, fn);
    await page.waitForTimeout(300);
    const after = await heap();
    const hist = await page.evaluate(() => window.__harness.history());
    console.log(
      `commit (${label.padEnd(9)}) median ${fmt(pct(times, 50))} ms p95 ${fmt(pct(times, 95))} ms; history ${hist.past} steps, heap +${fmt((after - before) / 1048576)} MB`,
    );
  }
  // 16.7 ms is one frame at 60 fps; a frame's interval is never shorter than that.
  const ok = results.every(meets);
  console.log(
    ok
      ? 'frame target met (every gesture: median within one frame at 60 fps, p95 within two)'
      : `frame target missed: ${results
          .filter((r) => !meets(r))
          .map((r) => r.label)
          .join(', ')}`,
  );
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
