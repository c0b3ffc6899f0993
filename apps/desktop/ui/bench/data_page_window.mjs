// The data page at page 800 of a 100,000-image project in the real desktop window (WebKitGTK),
// driven through WebKitWebDriver: the scene and the clicks of bench/data_page.mjs, in the window a
// user runs, whose tg:// scheme has no limit of six requests per host. bench/data_page.mjs runs
// first, in the same run, so Chromium's figure stands beside the window's.
//   node bench/data_page_window.mjs --app PATH/tagloom [--harness PATH] [--pictures PATH] [--runs 3] [--out FILE] [--warm-only] [--cold-only]
// --warm-only: the warm visit (and its second visit) and the on-disk floor alone, no Chromium and no
// cold visit: for iterating; its figures are not the record's. --cold-only: likewise the cold visit
// and the floor with no thumbnail files alone.
// --app: a release test build (TAGLOOM_TEST_BUILD, for --automation); --harness and --pictures
// as for bench/data_page.mjs, of the same build (default: beside --app). Its front end is the one
// embedded at its build. Without DISPLAY an Xvfb of its own is started; the window is made
// 1600×3200, as Chromium's viewport, so that all 120 tiles are in view: an own display needs a
// screen that tall (`Xvfb :N -screen 0 1920x3300x24`).
// Cold: no thumbnail files; warm: the files on disk, a new app process; second visit: back to
// page 799 and again to 800 in the warm window. The floor: the same thumbnails as bare <img>
// elements (without and with their files, each in a window of its own; in the warm window), and
// an empty animation frame.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DISTINCT,
  fillRows,
  firstIdOf,
  fmt,
  measurePage,
  median,
  PAGE_SIZE,
  pageShown,
  resultTable,
  TARGET_PAGE,
  targetArgs,
} from './data_page_scene.mjs';
import { DRIVER, ensureDisplay, openWindow, reloadInChinese } from './window_driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
const appPath = arg('--app', null);
const harnessPath = arg('--harness', appPath && join(dirname(appPath), 'tagloom-harness'));
const picturesTool = arg('--pictures', appPath && join(dirname(appPath), 'bench_data_page_pictures'));
const RUNS = Number(arg('--runs', '3'));
const outFile = arg('--out', null);
const warmOnly = argv.includes('--warm-only');
const coldOnly = argv.includes('--cold-only');
const TOTAL = 100000;
// The goals in the window, ms, against each visit's median of all 120 shown.
const GOALS = { cold: 300, warm: 100, revisit: 50 };

for (const p of [appPath, harnessPath, picturesTool, DRIVER]) {
  if (!p || !existsSync(p)) {
    console.error(
      'usage: node bench/data_page_window.mjs --app PATH/tagloom [--harness PATH] [--pictures PATH] (needs WebKitWebDriver)',
    );
    process.exit(2);
  }
}

// Chromium's medians per visit, from bench/data_page.mjs's own table.
function chromiumFigures() {
  const out = execFileSync(
    process.execPath,
    [join(here, 'data_page.mjs'), '--harness', harnessPath, '--pictures', picturesTool, '--runs', String(RUNS)],
    { encoding: 'utf8', timeout: 1800000, maxBuffer: 16 << 20 },
  );
  const got = {};
  for (const [kind, name] of [
    ['cold', 'cold'],
    ['warm', 'warm'],
    ['revisit', 'second visit'],
  ]) {
    const m = new RegExp(`^\\| ${name} [^|]*\\| (\\d+) \\| (\\d+) \\| (\\d+) \\|`, 'm').exec(out);
    if (!m) throw new Error(`no Chromium figure for ${name}:\n${out}`);
    got[kind] = { grid: Number(m[1]), firstScreen: Number(m[2]), all: Number(m[3]) };
  }
  return { got, table: out.slice(out.indexOf('| thumbnails')).split('\n\n')[0] };
}

// Until the page starting at `firstId` shows all its thumbnails; a failed one fails the run.
const settle = async (w, page1Based) => {
  const r = await w.jsAsync(
    `(id, done) => { const t = () => { try { if (window.__pageShown(id)) return done({ ok: true }); } catch (e) { return done({ error: String(e) }); } requestAnimationFrame(t); }; t(); }`,
    firstIdOf(page1Based),
  );
  if (r.error) throw new Error(r.error);
};
const click = (w, selector) => w.js((s) => document.querySelector(s).click(), selector);

// The floor under a page turn in this window: 120 thumbnails of the given images as bare <img>
// elements in a plain grid over the page (no React, no tooltips), from a click-less start until
// all are shown; the grid is removed again. `src` is a thumbnail address of the page whose id is
// replaced.
function bareGrid(ids, src, done) {
  const grid = document.createElement('div');
  grid.style.cssText =
    'position:fixed;left:0;top:0;z-index:99999;display:grid;grid-template-columns:repeat(8,190px);gap:8px;background:#fff';
  const t0 = performance.now();
  const imgs = ids.map((id) => {
    const img = document.createElement('img');
    img.style.cssText = 'width:190px;height:140px;object-fit:cover';
    img.src = src.replace(/\/thumb\/\d+/, `/thumb/${id}`);
    grid.appendChild(img);
    return img;
  });
  document.body.appendChild(grid);
  const tick = () => {
    if (imgs.some((i) => i.complete && i.naturalWidth === 0)) return done({ error: 'a thumbnail failed' });
    if (imgs.every((i) => i.complete && i.naturalWidth > 0)) {
      const ms = performance.now() - t0;
      grid.remove();
      return done({ ms });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The median interval of 60 animation frames of the settled page.
function frameInterval(done) {
  const ts = [];
  const tick = (t) => {
    ts.push(t);
    if (ts.length < 61) return requestAnimationFrame(tick);
    const d = ts
      .slice(1)
      .map((v, i) => v - ts[i])
      .sort((a, b) => a - b);
    done(d[30]);
  };
  requestAnimationFrame(tick);
}

async function visit(w, projectPath, results, kind, floors) {
  await w.invoke('open_project', { path: projectPath });
  await reloadInChinese(w);
  await w.cmd('POST', '/window/rect', { width: 1600, height: 3200 });
  await w.js(`() => { window.__pageShown = ${pageShown}; window.__measurePage = ${measurePage}; }`);
  await w.until(() => document.querySelector('.crumb')?.textContent === 'bench · 目标检测 / 数据');
  await settle(w, 1);
  const pageIds = (p) => Array.from({ length: PAGE_SIZE }, (_, i) => firstIdOf(p) + i);
  const src = await w.js(() => document.querySelector('.thumb img').getAttribute('src'));
  const bare = async (p) => {
    const r = await w.jsAsync(`(ids, src, done) => (${bareGrid})(ids, src, done)`, pageIds(p), src);
    if (r.error) throw new Error(r.error);
    return r.ms;
  };
  // a window of its own: page 800's files are on disk and not yet in this process
  if (kind === 'floor') return floors.fresh.push(await bare(TARGET_PAGE));
  // and with no thumbnail files: the back end makes the 120 while the grid waits
  if (kind === 'coldFloor') return floors.cold.push(await bare(TARGET_PAGE));
  // page 1 to page 799 as a user gets there: the last page, then "five back" until 799 shows
  const last = Math.ceil(TOTAL / PAGE_SIZE);
  await click(w, `.ant-pagination-item-${last}`);
  await settle(w, last);
  for (
    let current = last;
    !(await w.js((s) => !!document.querySelector(s), `.ant-pagination-item-${TARGET_PAGE - 1}`));
  ) {
    await click(w, '.ant-pagination-jump-prev');
    current -= 5;
    await settle(w, current);
  }
  const toNeighbour = async () => {
    await click(w, `.ant-pagination-item-${TARGET_PAGE - 1}`);
    await settle(w, TARGET_PAGE - 1);
  };
  const measure = async () => {
    const r = await w.jsAsync(
      `(a, done) => window.__measurePage(a).then(done, (e) => done({ error: String(e) }))`,
      targetArgs(),
    );
    if (r.error) throw new Error(r.error);
    return r;
  };
  await toNeighbour();
  results[kind].push(await measure());
  if (kind === 'warm') {
    await toNeighbour();
    results.revisit.push(await measure());
    // both pages' thumbnails are in this process now
    floors.cached.push(await bare(TARGET_PAGE - 1));
    floors.frame.push(await w.jsAsync(`(done) => (${frameInterval})(done)`));
  }
}

async function main() {
  const chromium = warmOnly || coldOnly ? null : chromiumFigures();
  const xvfb = await ensureDisplay();
  const work = mkdtempSync(join(tmpdir(), 'tagloom-bench-data-window-'));
  const home = join(work, 'home');
  mkdirSync(home);
  const distinctDir = join(work, 'pictures');
  execFileSync(picturesTool, [distinctDir, String(DISTINCT)], { stdio: 'ignore' });
  const results = { cold: [], warm: [], revisit: [] };
  const floors = { cold: [], fresh: [], cached: [], frame: [] };
  let engine = '';
  let size = '';
  try {
    let projectPath;
    {
      const w = await openWindow(appPath, home);
      try {
        mkdirSync(join(work, 'projects'));
        projectPath = (
          await w.invoke('create_project', { parent: join(work, 'projects'), name: 'bench', task: 'detect' })
        ).path;
        const imported = await w.invoke('import_images', { paths: [distinctDir], copy: false });
        if (imported.added !== DISTINCT) throw new Error(`imported ${imported.added} of ${DISTINCT}`);
        await w.invoke('close_project', {});
      } finally {
        await w.close();
      }
    }
    fillRows(join(projectPath, 'annotations.db'), join(work, 'links'), TOTAL);
    const thumbs = join(projectPath, '.cache', 'thumbs');
    for (let i = 0; i < RUNS; i++) {
      const kinds = warmOnly
        ? ['warm', 'floor']
        : coldOnly
          ? ['cold', 'coldFloor']
          : ['cold', 'warm', 'floor', 'coldFloor'];
      for (const kind of kinds) {
        // The files go, the folder stays: the back end makes it when the project is opened.
        if (kind === 'cold' || kind === 'coldFloor')
          for (const f of readdirSync(thumbs)) rmSync(join(thumbs, f), { force: true });
        // a new process each visit, so no thumbnail is still in the web process's memory
        const w = await openWindow(appPath, home);
        try {
          await w.cmd('POST', '/timeouts', { script: 600000 });
          await visit(w, projectPath, results, kind, floors);
          engine = await w.js(() => navigator.userAgent);
          size = await w.js(() => `${innerWidth}×${innerHeight}`);
        } finally {
          await w.close();
        }
      }
      console.log(
        `run ${i + 1}: cold ${fmt(results.cold[i]?.all)} ms, warm ${fmt(results.warm[i]?.all)} ms, revisit ${fmt(results.revisit[i]?.all)} ms`,
      );
    }
  } finally {
    xvfb?.kill();
    rmSync(work, { recursive: true, force: true });
  }

  if (warmOnly) {
    const med = (xs) => fmt(median(xs));
    console.log(
      `\nwarm-only: warm ${med(results.warm.map((x) => x.all))} ms (tiles drawn ${med(results.warm.map((x) => x.grid))}; ` +
        `each ${results.warm.map((x) => fmt(x.all)).join(', ')}), second visit ${med(results.revisit.map((x) => x.all))} ms ` +
        `(each ${results.revisit.map((x) => fmt(x.all)).join(', ')}); floor on disk ${med(floors.fresh)}, in the process ${med(floors.cached)}; ` +
        `load ${loadavg()
          .map((x) => x.toFixed(2))
          .join(' ')}`,
    );
    return;
  }
  if (coldOnly) {
    const med = (xs) => fmt(median(xs));
    console.log(
      `\ncold-only: cold ${med(results.cold.map((x) => x.all))} ms (tiles drawn ${med(results.cold.map((x) => x.grid))}; ` +
        `each ${results.cold.map((x) => fmt(x.all)).join(', ')}); floor with no thumbnail files ${med(floors.cold)} ` +
        `(each ${floors.cold.map((x) => fmt(x)).join(', ')}); load ${loadavg()
          .map((x) => x.toFixed(2))
          .join(' ')}`,
    );
    return;
  }
  const rows = Object.keys(GOALS).map((kind) => {
    const all = median(results[kind].map((x) => x.all));
    return { kind, all, chromium: chromium.got[kind].all, ok: all < GOALS[kind] };
  });
  const report = [
    `Window: ${engine}; viewport ${size}. Project: ${TOTAL.toLocaleString('en')} images; page ${TARGET_PAGE}, ${PAGE_SIZE} thumbnails; ${RUNS} runs.`,
    '',
    resultTable(results),
    '',
    'Chromium (bench/data_page.mjs), same run:',
    '',
    chromium.table,
    '',
    '| all 120, median ms | window | Chromium | window ÷ Chromium | goal in the window |',
    '| --- | --- | --- | --- | --- |',
    ...rows.map(
      (r) =>
        `| ${r.kind} | ${fmt(r.all)} | ${fmt(r.chromium)} | ${(r.all / r.chromium).toFixed(2)} | < ${GOALS[r.kind]} ${r.ok ? 'met' : 'missed'} |`,
    ),
    '',
    'Floor in the same window (median ms): 120 thumbnails as bare <img> elements in a plain grid, no React —',
    `no thumbnail files ${fmt(median(floors.cold))}, ` +
      `files on disk, not yet in the process ${fmt(median(floors.fresh))}, ` +
      `already in the process ${fmt(median(floors.cached))}; an empty animation frame ${median(floors.frame)?.toFixed(1)}.`,
    '',
    `nproc ${cpus().length}, load ${loadavg()
      .map((x) => x.toFixed(2))
      .join(' ')}`,
  ].join('\n');
  console.log('\n' + report);
  console.log(
    rows.every((r) => r.ok)
      ? 'data page goals met in the window'
      : `data page goals missed in the window: ${rows
          .filter((r) => !r.ok)
          .map((r) => `${r.kind} ${fmt(r.all)} ms (goal < ${GOALS[r.kind]})`)
          .join(', ')}`,
  );
  if (outFile) writeFileSync(outFile, report + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
