// Image switch in the annotation editor of the real desktop window (WebKitGTK), driven through
// WebKitWebDriver: the same scene and switches as bench/editor_switch.mjs, in the window a user runs.
//   node bench/editor_switch_window.mjs --app PATH/tagloom [--images 12] [--passes 2] [--out FILE]
// The app must be a test build (TAGLOOM_TEST_BUILD, for --automation), ideally a release one; its
// front end is the one embedded at its build. Without DISPLAY an Xvfb of its own is started.
// The window's bridge is frozen: commands are timed at the message handler under it.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../e2e/browser.mjs';
import { canvasBox, fittedPoint } from '../e2e/canvas-view.mjs';
import {
  BOXES,
  CELL_H,
  CELL_W,
  H,
  W,
  boxes,
  instrument,
  makeJpeg,
  resultsText,
  switchParts,
  switchTable,
} from './switch_scene.mjs';
import { DRIVER, ensureDisplay, openWindow, reloadInChinese } from './window_driver.mjs';

const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
const appPath = arg('--app', null);
const imageCount = Number(arg('--images', '12'));
const passes = Number(arg('--passes', '2'));
const outFile = arg('--out', null);

if (!appPath || !existsSync(appPath) || !existsSync(DRIVER)) {
  console.error('usage: node bench/editor_switch_window.mjs --app PATH/tagloom (a test build; needs WebKitWebDriver)');
  process.exit(2);
}

const finite = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v == null ? NaN : v]));

async function timedSwitch(w, key, wantName, classRow) {
  const before = await w.js(() => ({ k: window.__marks.key.length, d: window.__marks.drawn.length }));
  const p = fittedPoint(await w.js(canvasBox), W, H, CELL_W / 2, CELL_H / 2);
  await w.click(p.x, p.y);
  await w.key(String(classRow));
  await w.until(() => document.querySelector('.save-state')?.textContent === '未保存');
  await w.key(key);
  await w.until(
    (n, d) => document.querySelector('.image-name')?.textContent === n && window.__marks.drawn.length > d,
    wantName,
    before.d,
  );
  return finite(await w.js(switchParts, [before.k, before.d, key]));
}

async function main() {
  const xvfb = await ensureDisplay();
  const home = mkdtempSync(join(tmpdir(), 'tagloom-bench-window-'));
  const pics = join(home, 'pictures');
  mkdirSync(pics);
  let bytes = 0;
  {
    const browser = await launchChromium();
    const page = await (await browser.newContext()).newPage();
    process.stdout.write(`making ${imageCount} pictures of ${W}×${H} `);
    for (let i = 0; i < imageCount; i++) {
      const buf = Buffer.from(await page.evaluate(makeJpeg, [W, H, 1000 + i * 7919]), 'base64');
      bytes += buf.length;
      writeFileSync(join(pics, `shot${String(i).padStart(2, '0')}.jpg`), buf);
      process.stdout.write('.');
    }
    console.log(` ${(bytes / imageCount / 1048576).toFixed(1)} MiB each`);
    await browser.close();
  }

  let projectPath = null;
  const forward = [];
  const back = [];
  const firstBoxRow = new Map();
  let engine = '';
  for (let pass = 0; pass < passes; pass++) {
    // a new process each pass, so no decoded picture carries over
    const w = await openWindow(appPath, home);
    try {
      if (!projectPath) {
        const p = await w.invoke('create_project', { parent: home, name: 'switch', task: 'detect' });
        projectPath = p.path;
        const imported = await w.invoke('import_images', { paths: [pics], copy: true });
        if (imported.added !== imageCount) throw new Error('import: ' + JSON.stringify(imported));
        const a = await w.invoke('add_label', { name: 'car', color: '#e5534b' });
        await w.invoke('add_label', { name: 'bus', color: '#3d8bfd' });
        for (const id of await w.invoke('list_image_ids', { status: null }))
          await w.invoke('save_annotations', { imageId: id, annotations: boxes(a.id) });
      } else {
        await w.invoke('open_project', { path: projectPath });
      }
      engine = await w.js(() => navigator.userAgent);
      await reloadInChinese(w);
      await w.js(`(${instrument})`);
      const ids = await w.invoke('list_image_ids', { status: null });
      const names = [];
      for (const id of ids) names.push((await w.invoke('load_annotations', { imageId: id })).name);
      await w.js(() => document.querySelector('[data-nav="annotate"]').click());
      await w.until((n) => document.querySelector('.image-name')?.textContent === n, names[0]);
      await w.until(() => window.__marks.drawn.length > 0);
      await w.until((n) => document.querySelector('.objects-section h3 .dim')?.textContent === String(n), BOXES);
      await w.key('v');
      const flip = (i) => {
        const r = 3 - (firstBoxRow.get(ids[i]) ?? 1);
        firstBoxRow.set(ids[i], r);
        return r;
      };
      for (let i = 1; i < ids.length; i++) forward.push(await timedSwitch(w, 'd', names[i], flip(i - 1)));
      for (let i = ids.length - 2; i >= 0; i--) back.push(await timedSwitch(w, 'a', names[i], flip(i + 1)));
    } finally {
      await w.close();
    }
    process.stdout.write(`pass ${pass + 1}/${passes} done\n`);
  }
  xvfb?.kill();
  rmSync(home, { recursive: true, force: true });

  const { table, verdict } = switchTable(forward, back);
  console.log(table);
  console.log(verdict);
  if (outFile)
    writeFileSync(
      outFile,
      resultsText({
        title: 'Editor image switch in the desktop window',
        runLines: [`App: ${appPath} · ${engine} · Xvfb, software rendering`],
        sceneLine: `Scene: ${imageCount} JPEGs of ${W}×${H} (${(bytes / imageCount / 1048576).toFixed(1)} MiB each), ${BOXES} boxes each; ${passes} passes, each in a new process.`,
        columnsNote:
          " Commands are timed at the message handler under the window's frozen bridge; WebKit reports no long tasks.",
        table,
        verdict,
      }),
    );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
