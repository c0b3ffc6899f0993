// The data page at page 800 of a 100,000-image project in the real desktop window (WebKitGTK),
// driven through WebKitWebDriver: the scene and the clicks of bench/data_page.mjs, in the window a
// user runs, whose tg:// scheme has no limit of six requests per host. bench/data_page.mjs runs
// first, in the same run, so Chromium's figure stands beside the window's.
//   node bench/data_page_window.mjs --app PATH/tagloom [--harness PATH] [--pictures PATH] [--runs 3] [--out FILE] [--warm-only] [--cold-only] [--jump-only]
// --warm-only: the warm visit (and its second visit) and the on-disk floor alone, no Chromium and no
// cold visit: for iterating; its figures are not the record's. --cold-only: likewise the cold visit
// and the floor with no thumbnail files alone; --jump-only: the jump's three visits alone.
// --app: a release test build (TAGLOOM_TEST_BUILD, for --automation); --harness and --pictures
// as for bench/data_page.mjs, of the same build (default: beside --app). Its front end is the one
// embedded at its build. Without DISPLAY an Xvfb of its own is started; the window is made
// 1600×3200, as Chromium's viewport, so that all 120 tiles are in view: an own display needs a
// screen that tall (`Xvfb :N -screen 0 1920x3300x24`).
// Cold: no thumbnail files; warm: the files on disk, a new app process; second visit: back to
// page 799 and again to 800 in the warm window. The floor: the same thumbnails as bare <img>
// elements (without and with their files, each in a window of its own; in the warm window), and
// an empty animation frame.
// The turn goes to a page beside the settled one, whose list and pictures the page fetches ahead;
// the jump goes from page 805, settled, by "five back" to page 800, which no page shown before was
// beside. Its cold, warm and second visits are measured as the turn's; every thumbnail address the
// page sets is recorded, so the bench can show that page 800's were not asked for before the click.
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
const jumpOnly = argv.includes('--jump-only');
const TOTAL = 100000;
// The goals in the window, ms, against each visit's median of all 120 shown.
const GOALS = { cold: 300, warm: 100, revisit: 50 };
// The jump's visits, by the turn's visit whose goal they share.
const JUMPS = { cold: 'jumpCold', warm: 'jumpWarm', revisit: 'jumpRevisit' };
const JUMP_FROM = TARGET_PAGE + 5;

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

// In the page: records the image id of every thumbnail address given to an <img> or an Image
// (React sets attributes, the pictures fetched ahead the property).
function recordThumbs() {
  const asked = new Set();
  window.__thumbsAsked = asked;
  const note = (v) => {
    const m = /\/thumb\/(\d+)/.exec(String(v));
    if (m) asked.add(Number(m[1]));
  };
  const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    ...d,
    set(v) {
      note(v);
      d.set.call(this, v);
    },
  });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, v) {
    if (this instanceof HTMLImageElement && String(name).toLowerCase() === 'src') note(v);
    return setAttribute.call(this, name, v);
  };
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

async function visit(w, projectPath, results, kind, floors, jumpChecks, targetFilesOnDisk) {
  const jump = kind === 'jumpCold' || kind === 'jumpWarm';
  await w.invoke('open_project', { path: projectPath });
  await reloadInChinese(w);
  await w.cmd('POST', '/window/rect', { width: 1600, height: 3200 });
  await w.js(`() => { window.__pageShown = ${pageShown}; window.__measurePage = ${measurePage}; }`);
  if (jump) await w.js(`() => (${recordThumbs})()`);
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
  // page 1 to page 799 (the jump: 805) as a user gets there: the last page, then "five back"
  // until it shows
  const last = Math.ceil(TOTAL / PAGE_SIZE);
  const from = jump ? JUMP_FROM : TARGET_PAGE - 1;
  await click(w, `.ant-pagination-item-${last}`);
  await settle(w, last);
  for (let current = last; !(await w.js((s) => !!document.querySelector(s), `.ant-pagination-item-${from}`));) {
    await click(w, '.ant-pagination-jump-prev');
    current -= 5;
    await settle(w, current);
  }
  const toNeighbour = async () => {
    await click(w, `.ant-pagination-item-${TARGET_PAGE - 1}`);
    await settle(w, TARGET_PAGE - 1);
  };
  const measure = async (args = targetArgs()) => {
    const r = await w.jsAsync(
      `(a, done) => window.__measurePage(a).then(done, (e) => done({ error: String(e) }))`,
      args,
    );
    if (r.error) throw new Error(r.error);
    return r;
  };
  if (jump) {
    const toStart = async () => {
      await click(w, `.ant-pagination-item-${JUMP_FROM}`);
      await settle(w, JUMP_FROM);
    };
    const target = pageIds(TARGET_PAGE);
    const askedOf = () => w.js((ids) => ids.filter((id) => window.__thumbsAsked.has(id)).length, target);
    const jumpArgs = { ...targetArgs(), selector: '.ant-pagination-jump-prev' };
    await toStart();
    const check = { kind, asked: await askedOf(), files: targetFilesOnDisk() };
    results[kind].push(await measure(jumpArgs));
    // a record that missed the jump's own requests would prove nothing about the ones before
    check.askedAfter = await askedOf();
    if (check.askedAfter !== PAGE_SIZE)
      throw new Error(`the thumbnail record saw ${check.askedAfter} of page ${TARGET_PAGE}'s ${PAGE_SIZE}`);
    jumpChecks.push(check);
    if (kind === 'jumpWarm') {
      await click(w, '.ant-pagination-jump-next');
      await settle(w, JUMP_FROM);
      results.jumpRevisit.push(await measure(jumpArgs));
    }
    return;
  }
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
  const chromium = warmOnly || coldOnly || jumpOnly ? null : chromiumFigures();
  const xvfb = await ensureDisplay();
  const work = mkdtempSync(join(tmpdir(), 'tagloom-bench-data-window-'));
  const home = join(work, 'home');
  mkdirSync(home);
  const distinctDir = join(work, 'pictures');
  execFileSync(picturesTool, [distinctDir, String(DISTINCT)], { stdio: 'ignore' });
  const results = { cold: [], warm: [], revisit: [], jumpCold: [], jumpWarm: [], jumpRevisit: [] };
  const floors = { cold: [], fresh: [], cached: [], frame: [] };
  const jumpChecks = [];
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
    const first = firstIdOf(TARGET_PAGE);
    const targetHashes = execFileSync(
      'sqlite3',
      [
        join(projectPath, 'annotations.db'),
        `SELECT DISTINCT hash FROM images WHERE id BETWEEN ${first} AND ${first + PAGE_SIZE - 1}`,
      ],
      { encoding: 'utf8' },
    )
      .split('\n')
      .filter(Boolean);
    if (targetHashes.length !== PAGE_SIZE) throw new Error(`page ${TARGET_PAGE} has ${targetHashes.length} pictures`);
    const targetFilesOnDisk = () => targetHashes.filter((h) => existsSync(join(thumbs, `${h}.jpg`))).length;
    for (let i = 0; i < RUNS; i++) {
      const kinds = warmOnly
        ? ['warm', 'floor']
        : coldOnly
          ? ['cold', 'coldFloor']
          : jumpOnly
            ? ['jumpCold', 'jumpWarm']
            : ['cold', 'warm', 'floor', 'coldFloor', 'jumpCold', 'jumpWarm'];
      for (const kind of kinds) {
        // The files go, the folder stays: the back end makes it when the project is opened.
        if (kind === 'cold' || kind === 'coldFloor' || kind === 'jumpCold')
          for (const f of readdirSync(thumbs)) rmSync(join(thumbs, f), { force: true });
        // a new process each visit, so no thumbnail is still in the web process's memory
        const w = await openWindow(appPath, home);
        try {
          await w.cmd('POST', '/timeouts', { script: 600000 });
          await visit(w, projectPath, results, kind, floors, jumpChecks, targetFilesOnDisk);
          engine = await w.js(() => navigator.userAgent);
          size = await w.js(() => `${innerWidth}×${innerHeight}`);
        } finally {
          await w.close();
        }
      }
      console.log(
        `run ${i + 1}: cold ${fmt(results.cold[i]?.all)} ms, warm ${fmt(results.warm[i]?.all)} ms, revisit ${fmt(results.revisit[i]?.all)} ms; ` +
          `jump: cold ${fmt(results.jumpCold[i]?.all)} ms, warm ${fmt(results.jumpWarm[i]?.all)} ms, revisit ${fmt(results.jumpRevisit[i]?.all)} ms`,
      );
    }
  } finally {
    xvfb?.kill();
    rmSync(work, { recursive: true, force: true });
  }

  const load = () =>
    loadavg()
      .map((x) => x.toFixed(2))
      .join(' ');
  const jumpRows = Object.entries(JUMPS).map(([kind, jk]) => {
    const all = median(results[jk].map((x) => x.all));
    return { kind, all, turn: median(results[kind].map((x) => x.all)), ok: all < GOALS[kind] };
  });
  const checksOf = (kind) => jumpChecks.filter((c) => c.kind === kind);
  const spread = (xs) => [...new Set(xs)].join(' / ');
  // a cold jump that found any of its files made was not cold
  const fetchedAhead = jumpChecks.some((c) => c.asked > 0 || (c.kind === 'jumpCold' && c.files > 0));
  const jumpReport = [
    `Jump: page ${JUMP_FROM}, settled, then "five back" to page ${TARGET_PAGE}, which no page shown before was beside.`,
    '',
    '| thumbnails | tiles drawn, median ms | first screenful, median ms | all 120, median ms | all 120, each run ms |',
    '| --- | --- | --- | --- | --- |',
    ...[
      ['jump, cold (no thumbnail files)', results.jumpCold],
      ['jump, warm (files on disk, fresh browser)', results.jumpWarm],
      ['jump, second visit (browser cache)', results.jumpRevisit],
    ].map(
      ([name, xs]) =>
        `| ${name} | ${fmt(median(xs.map((x) => x.grid)))} | ${fmt(median(xs.map((x) => x.firstScreen)))} | ` +
        `${fmt(median(xs.map((x) => x.all)))} | ${xs.map((x) => fmt(x.all)).join(', ')} |`,
    ),
    '',
    `| all 120, median ms | turn (${TARGET_PAGE - 1} → ${TARGET_PAGE}) | jump (${JUMP_FROM} → ${TARGET_PAGE}) | goal in the window, the jump |`,
    '| --- | --- | --- | --- |',
    ...jumpRows.map(
      (r) => `| ${r.kind} | ${fmt(r.turn)} | ${fmt(r.all)} | < ${GOALS[r.kind]} ${r.ok ? 'met' : 'missed'} |`,
    ),
    '',
    `Page ${TARGET_PAGE}'s ${PAGE_SIZE} thumbnails, each run: asked for by the page before the jump's click ` +
      `${spread(jumpChecks.map((c) => c.asked))} (${fetchedAhead ? 'fetched ahead or made' : 'none fetched ahead'}), by the jump ` +
      `${spread(jumpChecks.map((c) => c.askedAfter))}; their files on disk at the click: cold ` +
      `${spread(checksOf('jumpCold').map((c) => c.files))}, warm ${spread(checksOf('jumpWarm').map((c) => c.files))}.`,
  ].join('\n');
  const jumpVerdict = fetchedAhead
    ? `data page jump not measured: page ${TARGET_PAGE}'s thumbnails were asked for or made before the jump's click`
    : jumpRows.every((r) => r.ok)
      ? 'data page jump goals met in the window'
      : `data page jump goals missed in the window: ${jumpRows
          .filter((r) => !r.ok)
          .map((r) => `${r.kind} ${fmt(r.all)} ms (goal < ${GOALS[r.kind]})`)
          .join(', ')}`;
  if (jumpOnly) {
    console.log(`\n${jumpReport}\n\nload ${load()}\n${jumpVerdict}`);
    return;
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
    jumpReport,
    '',
    `nproc ${cpus().length}, load ${load()}`,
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
  console.log(jumpVerdict);
  if (outFile) writeFileSync(outFile, report + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
