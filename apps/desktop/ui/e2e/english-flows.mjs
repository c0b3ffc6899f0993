// Every page in English against the real back end, so texts of both sides are seen: no Chinese,
// no placeholder left unfilled, no "1 images", and no button or chosen option cut off. The project,
// its class and its member have ASCII names, so any Chinese on screen is one of ours; other flows'
// projects in the recent list are left out by their name and path.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './png.mjs';
import { invoke, seedProject, settled, testClip, visibleTexts } from './harness.mjs';

// What a user reads on screen that is not English as it should be, one entry per text.
async function foreignTexts(page) {
  const bad = (await page.evaluate(visibleTexts)).filter(
    (t) =>
      /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/.test(t) ||
      /\{\w+\}/.test(t) ||
      /(^|[^\d.,])1 (image|file|group|box|video|frame|member|class|package|finding)s\b/.test(t),
  );
  const cut = await page.evaluate(() => {
    const shown = (e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
    return [...document.querySelectorAll('button, .ant-select-selection-item, .ant-segmented-item-label')]
      .filter((e) => shown(e) && e.scrollWidth > e.clientWidth + 1)
      .map((e) => `cut off: ${e.innerText.trim()}`);
  });
  return [...new Set([...bad, ...cut])];
}

export function registerEnglishFlows(test, { expect, shots }) {
  test(
    'english: pages, menus and dialogs show no Chinese, no unfilled placeholder and nothing cut off',
    async ({ open }) => {
      const work = mkdtempSync(join(tmpdir(), 'tagloom-e2e-english-'));
      try {
        const pics = join(work, 'pics');
        mkdirSync(pics);
        for (let i = 0; i < 4; i++) writeFileSync(join(pics, `p${i}.png`), png(160, 120, [50 * i, 200 - 40 * i, 90]));
        const videos = join(work, 'videos');
        mkdirSync(videos);
        testClip(join(videos, 'good.mp4'), { size: '96x64' });
        writeFileSync(join(videos, 'bad.mp4'), Buffer.alloc(4000, 7));
        const out = join(work, 'packages');
        mkdirSync(out);

        const page = await open({ storage: { 'tloom.lang': 'en' }, dialogAnswer: out });
        await page.waitForSelector('.crumb strong');
        await seedProject(page, work, 'walk', pics);
        await page.reload();
        await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('walk'));

        const problems = new Set();
        const check = async (where) => {
          // Texts that come in after a reply: once the page is still, one look.
          await settled(page);
          for (const t of await foreignTexts(page)) problems.add(`${where}: ${t}`);
        };
        for (const nav of ['home', 'data', 'annotate', 'health', 'train', 'eval', 'deploy', 'team', 'settings']) {
          await page.click(`[data-nav="${nav}"]`);
          await page.waitForSelector(`[data-nav="${nav}"].on`);
          await check(nav);
        }

        // The health check's report.
        await page.click('[data-nav="health"]');
        await page.click('[data-health="start"]');
        await page.waitForSelector('text=Suggestions', { timeout: 30000 });
        await check('health report');

        // The data page's menus and the dialogs they open; Escape closes each again.
        await page.click('[data-nav="data"]');
        const fromMenu = async (menu, item, opened) => {
          await page.click(`[data-menu="${menu}"]`);
          const entry = page.locator('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-title-content');
          await entry.first().waitFor();
          await check(`${menu} menu`);
          await entry.filter({ hasText: item }).first().click();
          await page.waitForSelector(opened);
        };
        const close = async () => {
          // A dialog takes the keyboard once its opening motion has ended: an Escape before that
          // goes to the page behind it.
          await page.waitForFunction(() => document.activeElement?.closest('.ant-modal-wrap'));
          await page.keyboard.press('Escape');
          await page.waitForFunction(() => !document.querySelector('.ant-modal-wrap:not([style*="none"]) .ant-modal'));
        };
        await fromMenu('manage', 'Team labeling', '[data-act="pick-out"]');
        await page.click('[data-act="pick-out"]');
        await page.fill('textarea', 'Alice, Bob');
        await page.click('[data-act="split"]');
        await page.waitForSelector('[data-act="row-merge"]', { timeout: 30000 });
        await page.locator('[data-act="row-merge"]').first().click();
        await page.waitForSelector('.merge-result', { timeout: 30000 });
        await check('packages');
        await close();
        await fromMenu('manage', 'Dataset versions', '.ant-modal');
        await check('versions');
        await close();
        await fromMenu('manage', 'Image quality', '.ant-modal');
        await check('quality');
        await close();

        // One good video and one that is not: the warning names the bad one.
        await page.evaluate(
          (files) => {
            const inner = window.__TAGLOOM_INTERNALS__.invoke;
            window.__TAGLOOM_INTERNALS__.invoke = (cmd, args) =>
              cmd === 'plugin:dialog|open' ? Promise.resolve(files) : inner(cmd, args);
          },
          [join(videos, 'good.mp4'), join(videos, 'bad.mp4')],
        );
        await fromMenu('more', 'Import videos', '[data-field="videoEvery"]');
        await check('video settings');
        await page.locator('.ant-modal button.ant-btn-primary').first().click();
        await page.waitForSelector('.ant-modal-confirm .failed-list', { timeout: 60000 });
        await check('video summary');
        await page.click('.ant-modal-confirm .ant-btn-primary');
        await fromMenu('more', 'video stream', '[data-field="streamUrl"]');
        await check('stream');
        await close();

        // The collaboration page while a share runs.
        await page.click('[data-nav="team"]');
        await page.locator('button', { hasText: 'Start collaboration' }).click();
        await page.waitForSelector('button:has-text("Stop collaboration")', { timeout: 30000 });
        await check('team sharing');
        await invoke(page, 'share_stop');

        // A pose project: its built-in keypoint template is named in English.
        await invoke(page, 'create_project', { parent: work, name: 'pose', task: 'pose' });
        await invoke(page, 'import_images', { paths: [pics], copy: true });
        await page.reload();
        await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('pose'));
        await page.click('[data-nav="annotate"]');
        await page.waitForSelector('text=COCO human 17 points', { timeout: 30000 });
        await check('pose editor');
        await page.screenshot({ path: join(shots, 'english-walk.png') });
        expect(problems.size === 0, `texts to mend: ${[...problems].join(' | ')}`);
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
