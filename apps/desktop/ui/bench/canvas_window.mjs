// Frame times of the annotation canvas in the real desktop window (WebKitGTK), driven through
// WebKitWebDriver: the scene of bench/canvas.mjs in the editor a user runs, the gestures from
// synthetic input, one event per frame. The same gestures in Debian's Chromium (`bench/canvas.mjs
// --driver page`) run first, in the same run, and the window's frames are judged against them: the
// window's median and p95 within twice Chromium's, and the median within 1.5× Chromium's (the goal).
// The window's own floor is measured after the gestures: an empty animation frame and a plain
// canvas redrawn each frame, in the same window.
//   node bench/canvas_window.mjs --app PATH/tagloom [--runs 3]
// The app must be a test build (TAGLOOM_TEST_BUILD, for --automation); its front end is the one
// embedded at its build. Without DISPLAY an Xvfb of its own is started.
import { execFileSync, execSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../e2e/browser.mjs';
import { canvasBox, fittedPoint } from '../e2e/canvas-view.mjs';
import { makeJpeg } from './switch_scene.mjs';
import { CLASSES, fmt, freeBox, GESTURES, H, meets, pageGesture, pct, sceneAnnotations, W } from './canvas_scene.mjs';
import { DRIVER, ensureDisplay, openWindow, reloadInChinese, sleep } from './window_driver.mjs';

const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
const appPath = arg('--app', null);
const runs = Number(arg('--runs', '3'));

if (!appPath || !existsSync(appPath) || !existsSync(DRIVER)) {
  console.error('usage: node bench/canvas_window.mjs --app PATH/tagloom (a test build; needs WebKitWebDriver)');
  process.exit(2);
}

// Chromium's figures per gesture label, from bench/canvas.mjs's own lines.
function chromiumFrames() {
  const script = join(dirname(fileURLToPath(import.meta.url)), 'canvas.mjs');
  const out = execFileSync(process.execPath, [script, '--driver', 'page'], { encoding: 'utf8', timeout: 600000 });
  const got = new Map();
  for (const [, label, n, median, p95] of out.matchAll(
    /^(.+?)\s+redrawn frames\s+(\d+): interval median ([\d.]+) p95 ([\d.]+)/gm,
  ))
    got.set(label, { n: Number(n), median: Number(median), p95: Number(p95) });
  for (const [, label] of GESTURES) if (!got.get(label)?.n) throw new Error(`no Chromium figure for ${label}:\n${out}`);
  return got;
}

// The floor of a frame in this window, measured in the settled editor: the intervals of 60 empty
// animation frames, and of 60 frames that each redraw a plain canvas of the editor canvas's size
// laid over it (a full fill and one moving box: no Konva, no layers).
function frameFloor(box, done) {
  const frames = (each) =>
    new Promise((resolve) => {
      const ts = [];
      const tick = (t) => {
        each?.(ts.length);
        ts.push(t);
        if (ts.length < 61) return requestAnimationFrame(tick);
        resolve(ts.slice(1).map((v, i) => v - ts[i]));
      };
      requestAnimationFrame(tick);
    });
  (async () => {
    const empty = await frames(null);
    const c = document.createElement('canvas');
    c.width = Math.round(box.w);
    c.height = Math.round(box.h);
    c.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.w}px;height:${box.h}px;z-index:99999`;
    document.body.appendChild(c);
    const g = c.getContext('2d');
    const plain = await frames((i) => {
      g.fillStyle = '#203040';
      g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#e5534b';
      g.fillRect(20 + i * 8, 20 + i * 4, 200, 120);
    });
    c.remove();
    done({ empty, plain });
  })();
}

async function main() {
  const chromium = chromiumFrames();
  const xvfb = await ensureDisplay();
  const home = mkdtempSync(join(tmpdir(), 'tagloom-bench-canvas-'));
  const pics = join(home, 'pictures');
  mkdirSync(pics);
  {
    const browser = await launchChromium();
    const page = await (await browser.newContext()).newPage();
    writeFileSync(join(pics, 'scene.jpg'), Buffer.from(await page.evaluate(makeJpeg, [W, H, 4242]), 'base64'));
    await browser.close();
  }
  const w = await openWindow(appPath, home);
  const frames = new Map(GESTURES.map(([kind]) => [kind, []]));
  const draws = new Map(GESTURES.map(([kind]) => [kind, {}]));
  let engine = '';
  let size = null;
  let floor = null;
  try {
    // a gesture or the settling in a slow window may take longer than WebDriver's 30 s for a script
    await w.cmd('POST', '/timeouts', { script: 600000 });
    await w.invoke('create_project', { parent: home, name: 'canvas', task: 'detect' });
    const imported = await w.invoke('import_images', { paths: [pics], copy: true });
    if (imported.added !== 1) throw new Error('import: ' + JSON.stringify(imported));
    const labelIds = [];
    for (let i = 0; i < CLASSES; i++)
      labelIds.push((await w.invoke('add_label', { name: `class${i + 1}`, color: '#e5534b' })).id);
    const scene = sceneAnnotations(labelIds);
    const [id] = await w.invoke('list_image_ids', { status: null });
    await w.invoke('save_annotations', { imageId: id, annotations: scene });
    engine = await w.js(() => navigator.userAgent);
    await reloadInChinese(w);
    // a click before the project's page has settled may be lost: clicked again every half second
    await w
      .until(() => {
        if (document.querySelector('.annot-canvas .konvajs-content')) return true;
        const now = performance.now();
        if (!(now - (window.__navClicked ?? 0) < 500)) {
          window.__navClicked = now;
          document.querySelector('[data-nav="annotate"]')?.click();
        }
        return false;
      })
      .catch(async (e) => {
        const text = await w.js(() => document.body.innerText.slice(0, 600));
        throw new Error(`no editor canvas: ${e.message}\n${text}`);
      });
    await w.until((n) => document.querySelector('.objects-section h3 .dim')?.textContent === String(n), scene.length);
    await w.key('v');
    // the page settles (picture decoded, panels drawn) before anything is measured
    await w.jsAsync(
      `(done) => { let quick = 0, last = performance.now(); const t0 = last; const tick = (t) => { quick = t - last < 25 ? quick + 1 : 0; last = t; if (quick >= 30 || t - t0 > 60000) done(); else requestAnimationFrame(tick); }; requestAnimationFrame(tick); }`,
    );
    const free = freeBox(scene);
    for (let run = 0; run < runs; run++) {
      for (const [kind] of GESTURES) {
        // "f" fits the image again, so each gesture starts from the same view
        await w.key('f');
        await sleep(400);
        const box = await w.js(canvasBox);
        size = box;
        const at =
          kind === 'drag'
            ? fittedPoint(box, W, H, free.x, free.y)
            : kind === 'pan'
              ? { x: box.left + 300, y: box.top + 300 }
              : { x: box.left + box.w / 2, y: box.top + box.h / 2 };
        const f = await w.jsAsync(
          `(...a) => { const done = a.pop(); (${pageGesture})(a).then(done, (e) => done({ error: String(e) })); }`,
          kind,
          at,
        );
        if (f.error) throw new Error(`${kind}: ${f.error}`);
        frames.get(kind).push(...f.busy);
        for (const [name, d] of Object.entries(f.draws)) (draws.get(kind)[name] ??= []).push(...d);
        await sleep(300);
      }
    }
    await w.key('f');
    await sleep(400);
    floor = await w.jsAsync(`(box, done) => (${frameFloor})(box, done)`, await w.js(canvasBox));
    // A drag that moved nothing measured nothing: the edit is either still unsaved or saved moved.
    await sleep(2000);
    const state = await w.js(() => document.querySelector('.save-state')?.textContent ?? '');
    const saved = (await w.invoke('load_annotations', { imageId: id })).annotations ?? [];
    const box = saved.find((a) => a.type === 'bbox' && a.data[2] === scene[free.at].data[2]);
    if (state !== '未保存' && box && box.data[0] === scene[free.at].data[0])
      throw new Error(`the dragged box did not move (save state "${state}")`);
  } finally {
    await w.close();
    xvfb?.kill();
    rmSync(home, { recursive: true, force: true });
  }
  console.log(`window: ${engine}; canvas ${size?.w}×${size?.h}; ${runs} runs of each gesture`);
  console.log(`load: ${execSync('uptime').toString().trim()}`);
  const within = (r, c) => r.n > 0 && r.median <= 2 * c.median && r.p95 <= 2 * c.p95;
  const results = GESTURES.map(([kind, label]) => {
    const f = frames.get(kind);
    const r = { label, n: f.length, median: pct(f, 50), p95: pct(f, 95) };
    const c = chromium.get(label);
    const layers = Object.entries(draws.get(kind))
      .map(([name, d]) => `${name} ${d.length}× ${fmt(pct(d, 50))}/${fmt(pct(d, 95))}`)
      .join(', ');
    console.log(
      `${label.padEnd(12)} redrawn frames ${String(r.n).padStart(4)}: interval median ${fmt(r.median)} p95 ${fmt(r.p95)}` +
        `   Chromium ${fmt(c.median)} / ${fmt(c.p95)}, window ÷ Chromium ${fmt(r.median / c.median)} / ${fmt(r.p95 / c.p95)}` +
        `   layer draws (median/p95 ms): ${layers || 'none'}`,
    );
    return { ...r, ok: within(r, c) };
  });
  console.log(
    results.every((r) => r.ok)
      ? 'window within twice Chromium in every gesture (median and p95)'
      : `window not within twice Chromium: ${results
          .filter((r) => !r.ok)
          .map((r) => r.label)
          .join(', ')}`,
  );
  console.log(
    `floor in the window (interval median / p95 ms): empty frame ${fmt(pct(floor.empty, 50))} / ${fmt(pct(floor.empty, 95))}, ` +
      `a plain ${size?.w}×${size?.h} canvas redrawn each frame ${fmt(pct(floor.plain, 50))} / ${fmt(pct(floor.plain, 95))}`,
  );
  const near = (r) => r.n > 0 && r.median <= 1.5 * chromium.get(r.label).median;
  console.log(
    results.every(near)
      ? 'window median within 1.5× Chromium in every gesture'
      : `window median not within 1.5× Chromium: ${results
          .filter((r) => !near(r))
          .map((r) => r.label)
          .join(', ')}`,
  );
  console.log(
    results.every(meets)
      ? 'frame target met in the window'
      : `frame target missed in the window: ${results
          .filter((r) => !meets(r))
          .map((r) => r.label)
          .join(', ')}`,
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
