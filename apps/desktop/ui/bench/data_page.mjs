// The data page at page 800 of a 100,000-image project, in Debian's Chromium against the real back
// end (tagloom-harness --serve-ui): time from the click on page 800 until all 120 thumbnails are
// shown, with no thumbnail files yet (cold), with them on disk and a fresh browser (warm), and on
// a second visit in the same page (browser cache).
//   node bench/data_page.mjs [--harness PATH] [--pictures PATH] [--images N] [--runs N] [--out FILE]
// --harness: a release tagloom-harness; --pictures: bench_data_page_pictures of the same build
// (defaults: build-datapage-rel/ at the repository root, made by
//   cmake -S . -B build-datapage-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-datapage-rel --target tagloom-harness bench_data_page_pictures).
// Needs a fresh `npm run build`, /usr/bin/chromium and the sqlite3 command.
//
// The project: 480 distinct 1920×1080 JPEGs imported by the back end, then rows up to N added
// with sqlite3, each a hard link to one of those files with that file's real hash and size. Page
// 800's rows link to 120 pictures no other visited page shows, so its cold run starts with none
// of its thumbnails made. Chromium cannot load the window's tg:// scheme, so image addresses
// go to the harness's /tg/ route, which answers with the same code on the same thread pool.
// Timings depend on the machine's load: note `uptime` with the result.
import { spawnSync } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK } from '../e2e/browser.mjs';
import { installForwardingBridge } from '../e2e/forwarding-bridge.js';
import { redirectImages, startHarness } from '../e2e/harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const repo = join(root, '..', '..', '..');
const dist = join(root, 'dist');
const argv = process.argv.slice(2);
const arg = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const harnessPath = arg('--harness', join(repo, 'build-datapage-rel', 'tagloom-harness'));
const picturesTool = arg('--pictures', join(repo, 'build-datapage-rel', 'bench_data_page_pictures'));
const TOTAL = Number(arg('--images', '100000'));
const RUNS = Number(arg('--runs', '3'));
const outFile = arg('--out', null);
const PAGE_SIZE = 120;
const TARGET_PAGE = 800;
const DISTINCT = 4 * PAGE_SIZE;
const TIMEOUT_MS = 120000;

for (const [what, p] of [
  ['harness', harnessPath],
  ['pictures tool', picturesTool],
  ['UI build', join(dist, 'index.html')],
]) {
  if (!existsSync(p)) {
    console.error(`data_page: no ${what} at ${p}`);
    process.exit(2);
  }
}
if (TOTAL < TARGET_PAGE * PAGE_SIZE || TOTAL > 1_000_000) {
  console.error(`data_page: --images must be between ${TARGET_PAGE * PAGE_SIZE} and 1000000`);
  process.exit(2);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(0) : '—');

// The page-800 rows use the last 120 of the distinct pictures; every other added row cycles
// through the first 360, which the walk to page 800 shows.
function fillRows(db, linkDir) {
  const first = DISTINCT + 1;
  const pageFirst = (TARGET_PAGE - 1) * PAGE_SIZE + 1;
  const pageLast = pageFirst + PAGE_SIZE - 1;
  const others = DISTINCT - PAGE_SIZE;
  const source = (k) => (k >= pageFirst && k <= pageLast ? others + 1 + (k - pageFirst) : ((k - 1) % others) + 1);
  const rows = JSON.parse(
    spawnSync(
      'sqlite3',
      ['-json', db, 'SELECT id, path, width, height, hash, created_at, batch FROM images ORDER BY id'],
      {
        encoding: 'utf8',
        maxBuffer: 64 << 20,
      },
    ).stdout,
  );
  if (rows.length !== DISTINCT || rows[DISTINCT - 1].id !== DISTINCT)
    throw new Error(`expected ids 1..${DISTINCT}, got ${rows.length} rows`);
  mkdirSync(linkDir, { recursive: true });
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const sql = ['BEGIN;'];
  for (let k = first; k <= TOTAL; k++) {
    const s = rows[source(k) - 1];
    const link = join(linkDir, `l_${String(k).padStart(7, '0')}.jpg`);
    linkSync(s.path, link);
    sql.push(
      `INSERT INTO images (id, path, width, height, hash, created_at, batch) VALUES (${k}, ${q(link)}, ${s.width}, ${s.height}, ${q(s.hash)}, ${s.created_at}, ${s.batch + 1});`,
    );
  }
  sql.push('COMMIT;');
  const r = spawnSync('sqlite3', [db], { input: sql.join('\n'), encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error('sqlite3: ' + r.stderr);
}

// In the page: clicks a pagination item and waits until the page's 120 thumbnails have loaded.
// Returns ms to the new page's tiles (the list reply drawn), to the first screenful of
// thumbnails (the 1,000 px a desktop window shows) and to all of them.
function measurePage({ item, firstId, size, timeout }) {
  return new Promise((resolve, reject) => {
    const target = document.querySelector(`.ant-pagination-item-${item}`);
    if (!target) return reject(new Error(`no pagination item ${item}`));
    const t0 = performance.now();
    let firstScreen = null;
    let grid = null;
    target.click();
    const tick = () => {
      const now = performance.now();
      const thumbs = [...document.querySelectorAll('.thumb')];
      if (thumbs.length === size && thumbs[0].dataset.id === String(firstId)) {
        if (grid == null) grid = now - t0;
        const imgs = thumbs.map((t) => t.querySelector('img'));
        const shown = (i) => i.complete && i.naturalWidth > 0;
        const failed = imgs.filter((i) => i.complete && i.naturalWidth === 0 && i.getAttribute('src'));
        if (failed.length) {
          const src = failed[0].src;
          return fetch(src)
            .then(
              async (r) => `${r.status} ${await r.text()}`,
              (e) => String(e),
            )
            .then((again) =>
              reject(
                new Error(`${failed.length} thumbnails failed, e.g. ${src} (asked again: ${again.slice(0, 200)})`),
              ),
            );
        }
        if (firstScreen == null && imgs.filter((i) => i.getBoundingClientRect().top < 1000).every(shown))
          firstScreen = now - t0;
        if (imgs.every(shown)) return resolve({ grid, firstScreen, all: now - t0 });
      }
      if (now - t0 > timeout) return reject(new Error(`page ${item} not shown after ${timeout} ms`));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

async function settle(page, page1Based) {
  const firstId = (page1Based - 1) * PAGE_SIZE + 1;
  await page.waitForFunction(
    (id) => {
      const ts = [...document.querySelectorAll('.thumb')];
      if (!(ts.length > 0 && ts[0].dataset.id === String(id) && ts.every((t) => t.querySelector('img').complete)))
        return false;
      const bad = ts.find((t) => t.querySelector('img').naturalWidth === 0);
      if (bad) throw new Error(`thumbnail of image ${bad.dataset.id} failed`);
      return true;
    },
    firstId,
    { timeout: TIMEOUT_MS, polling: 50 },
  );
}

// From page 1 to page 799 as a user gets there: the last page, then "five back" until 799 shows.
async function walkToNeighbour(page) {
  const last = Math.ceil(TOTAL / PAGE_SIZE);
  await page.click(`.ant-pagination-item-${last}`);
  await settle(page, last);
  let current = last;
  while (!(await page.$(`.ant-pagination-item-${TARGET_PAGE - 1}`))) {
    await page.click('.ant-pagination-jump-prev');
    current -= 5;
    await settle(page, current);
  }
  await page.click(`.ant-pagination-item-${TARGET_PAGE - 1}`);
  await settle(page, TARGET_PAGE - 1);
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'tagloom-bench-data-'));
  const home = join(work, 'home');
  mkdirSync(home);
  const distinctDir = join(work, 'pictures');
  let t = performance.now();
  const made = spawnSync(picturesTool, [distinctDir, String(DISTINCT)], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('the pictures tool failed');
  console.log(`made ${DISTINCT} pictures in ${fmt(performance.now() - t)} ms`);

  const harness = startHarness(harnessPath, dist, home);
  const serving = await harness.ready;
  const origin = new URL(serving.serving).origin;
  const browser = await launchChromium();
  const results = { cold: [], warm: [], revisit: [] };
  let importMs = 0;
  try {
    mkdirSync(join(work, 'projects'));
    const project = await harness.call('create_project', {
      parent: join(work, 'projects'),
      name: 'bench',
      task: 'detect',
    });
    t = performance.now();
    const imported = await harness.call('import_images', { paths: [distinctDir], copy: false });
    importMs = performance.now() - t;
    if (imported.added !== DISTINCT) throw new Error(`imported ${imported.added} of ${DISTINCT}`);
    await harness.call('close_project');
    t = performance.now();
    fillRows(join(project.path, 'annotations.db'), join(work, 'links'));
    console.log(`added ${TOTAL - DISTINCT} rows in ${fmt(performance.now() - t)} ms`);
    await harness.call('open_project', { path: project.path });
    const thumbs = join(project.path, '.cache', 'thumbs');

    const visit = async (kind) => {
      const ctx = await browser.newContext({ viewport: { width: 1600, height: 3200 }, locale: 'zh-CN' });
      try {
        await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
        await ctx.addInitScript(() => localStorage.setItem('tloom.lang', 'zh'));
        await ctx.addInitScript(installForwardingBridge, {
          url: serving.bridge,
          token: serving.token,
          dialogAnswer: null,
        });
        await ctx.addInitScript(redirectImages, { origin, token: serving.token });
        const page = await ctx.newPage();
        await page.goto(serving.serving);
        await page.waitForFunction(
          () => document.querySelector('.crumb')?.textContent === 'bench · 目标检测 / 数据',
          null,
          { timeout: TIMEOUT_MS },
        );
        await settle(page, 1);
        await walkToNeighbour(page);
        const args = {
          item: TARGET_PAGE,
          firstId: (TARGET_PAGE - 1) * PAGE_SIZE + 1,
          size: PAGE_SIZE,
          timeout: TIMEOUT_MS,
        };
        results[kind].push(await page.evaluate(measurePage, args));
        if (kind === 'warm') {
          await page.click(`.ant-pagination-item-${TARGET_PAGE - 1}`);
          await settle(page, TARGET_PAGE - 1);
          results.revisit.push(await page.evaluate(measurePage, args));
        }
      } finally {
        await ctx.close();
      }
    };
    for (let i = 0; i < RUNS; i++) {
      // The files go, the folder stays: the back end makes it when the project is opened.
      for (const f of readdirSync(thumbs)) rmSync(join(thumbs, f), { force: true });
      await visit('cold');
      await visit('warm');
      console.log(
        `run ${i + 1}: cold ${fmt(results.cold[i].all)} ms, warm ${fmt(results.warm[i].all)} ms, revisit ${fmt(results.revisit[i].all)} ms`,
      );
    }
  } finally {
    await browser.close();
    await harness.stop();
    rmSync(work, { recursive: true, force: true });
  }

  const med = (xs, k) => fmt(median(xs.map((x) => x[k])));
  const line = (name, xs) =>
    `| ${name} | ${med(xs, 'grid')} | ${med(xs, 'firstScreen')} | ${med(xs, 'all')} | ${xs.map((x) => fmt(x.all)).join(', ')} |`;
  const report = [
    `Project: ${TOTAL.toLocaleString('en')} images (${DISTINCT} distinct 1920×1080 JPEGs, imported in ${fmt(importMs)} ms); page ${TARGET_PAGE}, ${PAGE_SIZE} thumbnails; ${RUNS} runs.`,
    '',
    '| thumbnails | tiles drawn, median ms | first screenful, median ms | all 120, median ms | all 120, each run ms |',
    '| --- | --- | --- | --- | --- |',
    line('cold (no thumbnail files)', results.cold),
    line('warm (files on disk, fresh browser)', results.warm),
    line('second visit (browser cache)', results.revisit),
  ].join('\n');
  console.log('\n' + report);
  if (outFile) writeFileSync(outFile, report + '\n');
  console.log(
    `\nnproc ${cpus().length}, load ${loadavg()
      .map((x) => x.toFixed(2))
      .join(' ')}`,
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
