// The data-page scene shared by the Chromium and the window benchmarks: a 100,000-image project
// built from 480 distinct pictures, the walk to page 799 and the timed click on page 800.
import { spawnSync } from 'node:child_process';
import { linkSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

export const PAGE_SIZE = 120;
export const TARGET_PAGE = 800;
export const DISTINCT = 4 * PAGE_SIZE;
export const TIMEOUT_MS = 120000;

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
export const fmt = (v) => (Number.isFinite(v) ? v.toFixed(0) : '—');

// The page-800 rows use the last 120 of the distinct pictures; every other added row cycles
// through the first 360, which the walk to page 800 shows.
export function fillRows(db, linkDir, total) {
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
  for (let k = first; k <= total; k++) {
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

// In the page: clicks a pagination item (or `selector`, e.g. "five back") and waits until the
// page's 120 thumbnails have loaded. Returns ms to the new page's tiles (the list reply drawn), to
// the first screenful of thumbnails (the 1,000 px a desktop window shows) and to all of them.
export function measurePage({ item, selector, firstId, size, timeout }) {
  return new Promise((resolve, reject) => {
    const target = document.querySelector(selector ?? `.ant-pagination-item-${item}`);
    if (!target) return reject(new Error(`no pagination item ${selector ?? item}`));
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

// In the page: whether the page starting at image `firstId` shows all its thumbnails; a failed
// thumbnail throws.
export function pageShown(firstId) {
  const ts = [...document.querySelectorAll('.thumb')];
  if (!(ts.length > 0 && ts[0].dataset.id === String(firstId) && ts.every((t) => t.querySelector('img').complete)))
    return false;
  const bad = ts.find((t) => t.querySelector('img').naturalWidth === 0);
  if (bad) throw new Error(`thumbnail of image ${bad.dataset.id} failed`);
  return true;
}

// The page-1-based number of a page's first image.
export const firstIdOf = (page1Based) => (page1Based - 1) * PAGE_SIZE + 1;

// The measured click on page 800, as measurePage's argument.
export const targetArgs = () => ({
  item: TARGET_PAGE,
  firstId: firstIdOf(TARGET_PAGE),
  size: PAGE_SIZE,
  timeout: TIMEOUT_MS,
});

// The result table: one row per kind of visit, medians and each run.
export function resultTable(results) {
  const med = (xs, k) => fmt(median(xs.map((x) => x[k])));
  const line = (name, xs) =>
    `| ${name} | ${med(xs, 'grid')} | ${med(xs, 'firstScreen')} | ${med(xs, 'all')} | ${xs.map((x) => fmt(x.all)).join(', ')} |`;
  return [
    '| thumbnails | tiles drawn, median ms | first screenful, median ms | all 120, median ms | all 120, each run ms |',
    '| --- | --- | --- | --- | --- |',
    line('cold (no thumbnail files)', results.cold),
    line('warm (files on disk, fresh browser)', results.warm),
    line('second visit (browser cache)', results.revisit),
  ].join('\n');
}
