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
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK } from '../e2e/browser.mjs';
import { installForwardingBridge } from '../e2e/forwarding-bridge.js';
import { redirectImages, startHarness } from '../e2e/harness.mjs';
import {
  DISTINCT,
  fillRows,
  firstIdOf,
  fmt,
  measurePage,
  PAGE_SIZE,
  pageShown,
  resultTable,
  TARGET_PAGE,
  targetArgs,
  TIMEOUT_MS,
} from './data_page_scene.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const repo = join(root, '..', '..', '..');
const dist = join(root, 'dist');
const APP_VERSION = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version;
const argv = process.argv.slice(2);
const arg = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const harnessPath = arg('--harness', join(repo, 'build-datapage-rel', 'tagloom-harness'));
const picturesTool = arg('--pictures', join(repo, 'build-datapage-rel', 'bench_data_page_pictures'));
const TOTAL = Number(arg('--images', '100000'));
const RUNS = Number(arg('--runs', '3'));
const outFile = arg('--out', null);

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

async function settle(page, page1Based) {
  await page.waitForFunction(pageShown, firstIdOf(page1Based), { timeout: TIMEOUT_MS, polling: 50 });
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
    fillRows(join(project.path, 'annotations.db'), join(work, 'links'), TOTAL);
    console.log(`added ${TOTAL - DISTINCT} rows in ${fmt(performance.now() - t)} ms`);
    await harness.call('open_project', { path: project.path });
    const thumbs = join(project.path, '.cache', 'thumbs');

    const visit = async (kind) => {
      const ctx = await browser.newContext({ viewport: { width: 1600, height: 3200 }, locale: 'zh-CN' });
      try {
        await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
        // in Chinese, and this version's "what's new" already seen, as a user who has been here before
        await ctx.addInitScript((version) => {
          localStorage.setItem('tloom.lang', 'zh');
          localStorage.setItem('tloom.lastVersion', version);
        }, APP_VERSION);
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
        const args = targetArgs();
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

  const report = [
    `Project: ${TOTAL.toLocaleString('en')} images (${DISTINCT} distinct 1920×1080 JPEGs, imported in ${fmt(importMs)} ms); page ${TARGET_PAGE}, ${PAGE_SIZE} thumbnails; ${RUNS} runs.`,
    '',
    resultTable(results),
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
