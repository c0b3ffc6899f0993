// Frame times of the annotation canvas under load, and the cost of the undo history, in Debian's Chromium.
//   node bench/canvas.mjs [--names 0|1]
// Scene: a 6000×4000 image with 2,000 boxes and 200 polygons of 500 vertices each.
// Prints, per gesture, the interval of the animation frames in which the shape layer was redrawn and
// the time Konva spends drawing that layer (median and 95th percentile, ms); the target is a median
// inside 16 ms. Timings depend on the machine's load: note `uptime` with the result.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, startViteServer } from '../e2e/browser.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const names = argv.includes('--names') ? argv[argv.indexOf('--names') + 1] !== '0' : true;

const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(2) : '—');

// In the page: deterministic scene, loaded through the editing model like a real image.
function buildScene() {
  let seed = 12345;
  const rnd = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const ann = [];
  for (let i = 0; i < 2000; i++) {
    const w = 20 + rnd() * 200;
    const h = 20 + rnd() * 200;
    ann.push({
      type: 'bbox',
      data: [rnd() * (6000 - w), rnd() * (4000 - h), w, h],
      score: rnd() < 0.5 ? null : rnd(),
      labelId: 1 + (i % 5),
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
    ann.push({ type: 'polygon', data: pts, score: null, labelId: 1 + (i % 5), source: 'manual' });
  }
  window.__harness.load(ann);
}

function startRecording() {
  const K = window.__Konva;
  const rec = { frames: [], busy: [], draws: [], drew: false, running: true };
  window.__rec = rec;
  if (!window.__drawPatched) {
    window.__drawPatched = true;
    const orig = K.Layer.prototype.drawScene;
    K.Layer.prototype.drawScene = function (...args) {
      const t0 = performance.now();
      const out = orig.apply(this, args);
      // Only the shape layer, the first of the stage.
      if (this === K.stages[0].getLayers()[0] && window.__rec?.running) {
        window.__rec.draws.push(performance.now() - t0);
        window.__rec.drew = true;
      }
      return out;
    };
  }
  let last = performance.now();
  const tick = (t) => {
    if (!rec.running) return;
    rec.frames.push(t - last);
    // A frame in which the shape layer was redrawn: its interval is what the user sees as lag.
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

async function measure(page, label, gesture) {
  await page.evaluate(startRecording);
  await gesture();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const { busy, draws } = await page.evaluate(stopRecording);
  console.log(
    `${label.padEnd(12)} redrawn frames ${String(busy.length).padStart(3)}: interval median ${fmt(pct(busy, 50))} p95 ${fmt(pct(busy, 95))}` +
      `   shape layer draw median ${fmt(pct(draws, 50))} p95 ${fmt(pct(draws, 95))}`,
  );
  return pct(busy, 50);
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
    `http://127.0.0.1:${port}/e2e/canvas/index.html?task=detect&w=6000&h=4000&cw=1400&ch=900&names=${names ? 1 : 0}`,
  );
  await page.waitForFunction(
    () => window.__harness && window.__harness.events.some((e) => e[0] === 'scale' && e[1] !== 1),
  );
  await page.evaluate(buildScene);
  await page.evaluate(() => window.__harness.setTool('select'));
  await page.waitForTimeout(500);
  console.log(`scene: 6000×4000, 2000 boxes, 200 polygons × 500 vertices, class names ${names ? 'on' : 'off'}`);

  const medians = [];
  medians.push(
    await measure(page, 'wheel zoom', async () => {
      await page.mouse.move(700, 450);
      for (let i = 0; i < 40; i++) await page.mouse.wheel(0, i % 20 < 10 ? -100 : 100);
    }),
  );
  medians.push(
    await measure(page, 'pan', async () => {
      await page.keyboard.down('Space');
      await page.mouse.move(300, 300);
      await page.mouse.down();
      for (let i = 1; i <= 60; i++) await page.mouse.move(300 + i * 8, 300 + i * 4);
      await page.mouse.up();
      await page.keyboard.up('Space');
    }),
  );
  await page.evaluate(() => window.__harness.fit());
  await page.waitForTimeout(300);
  // The smallest box lies on top; its centre takes the press.
  const target = await page.evaluate(() => {
    const b = window.__harness
      .annotations()
      .filter((a) => a.type === 'bbox')
      .sort((p, q) => p.data[2] * p.data[3] - q.data[2] * q.data[3])[0];
    return window.__harness.toScreen(b.data[0] + b.data[2] / 2, b.data[1] + b.data[3] / 2);
  });
  medians.push(
    await measure(page, 'box drag', async () => {
      await page.mouse.move(target.x, target.y);
      await page.mouse.down();
      for (let i = 1; i <= 60; i++) await page.mouse.move(target.x + i * 3, target.y + i * 2);
      await page.mouse.up();
    }),
  );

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
    await page.evaluate(buildScene);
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
  const ok = medians.every((m) => m <= 16.7 + 0.5);
  console.log(ok ? 'frame target met (median within 16 ms at 60 fps)' : 'frame target missed');
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
