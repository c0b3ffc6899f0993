// Every language's window at its smallest size (1100 × 700) against the real back end: each page
// shows no label that overflows its box, no Chinese where the language has none, and no text the
// table lacks. One project and page per few languages, one reload per language; a screenshot per page
// and language.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from './png.mjs';
import { seedProject, settled, visibleTexts } from './harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const FIT_LANGUAGES = ['en', 'zh-TW', 'ja', 'ko', 'es', 'pt', 'ru', 'de', 'fr', 'vi', 'id'];
const PAGES = ['home', 'data', 'annotate', 'train', 'eval', 'health', 'settings', 'team'];
const NOTE = '译文由 AI 翻译，可能有不准确的地方，欢迎通过右上角「反馈」告诉我们。';

// Labels wider (or taller) than their box, and Chinese in the visible text where `han` is set.
// `words`: "spaces" where words are parted by spaces, "katakana" where only a run of katakana is
// one word that no line may break (Japanese), none where a line may break anywhere.
async function misfits(page, han, words) {
  const out = await page.evaluate((checkWords) => {
    const shown = (e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
    const name = (e) => (e.innerText || e.getAttribute('aria-label') || e.className || e.tagName).trim().slice(0, 60);
    const out = [];
    const boxes = document.querySelectorAll(
      'button, .ant-tabs-tab, .ant-menu-item, .ant-dropdown-menu-item, .ant-segmented-item-label, th, .guide-step',
    );
    for (const e of boxes) {
      if (!shown(e)) continue;
      if (e.scrollWidth > e.clientWidth + 1) out.push(`overflows: ${name(e)}`);
    }
    // A word wider than its box is broken inside: the navigation and the guide's steps must not need
    // that (scripts that break anywhere are left out).
    if (checkWords) {
      const ctx = document.createElement('canvas').getContext('2d');
      for (const e of document.querySelectorAll('.nav button, .guide-step')) {
        if (!shown(e)) continue;
        const cs = getComputedStyle(e);
        const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        for (const t of e.querySelectorAll('span, div')) {
          const ts = getComputedStyle(t);
          ctx.font = `${ts.fontWeight} ${ts.fontSize} ${ts.fontFamily}`;
          const text = t.innerText || '';
          const parts =
            checkWords === 'katakana'
              ? (text.match(/[\p{Script=Katakana}\u30fc]+/gu) ?? [])
              : text.split(/[\s\u00ad]+/);
          for (const word of parts)
            if (word && ctx.measureText(word).width > room + 0.5) out.push(`a word is broken: ${word}`);
        }
      }
    }
    // A table wider than its place runs off the card unless it scrolls inside it.
    for (const wrap of document.querySelectorAll('.ant-table-wrapper')) {
      const table = wrap.querySelector('table');
      if (!shown(wrap) || !table) continue;
      let scrolls = false;
      for (let e = table.parentElement; e && e !== wrap; e = e.parentElement)
        if (['auto', 'scroll'].includes(getComputedStyle(e).overflowX)) scrolls = true;
      if (!scrolls && table.getBoundingClientRect().right > wrap.getBoundingClientRect().right + 1)
        out.push(`a table runs off its box: ${name(table.querySelector('th') ?? table)}`);
    }
    const nav = document.querySelector('.nav');
    if (nav && nav.scrollHeight > nav.clientHeight + 1) out.push('the navigation is cut at the bottom');
    for (const e of document.querySelectorAll('.guide, .guide-step')) {
      if (shown(e) && e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflow !== 'visible')
        out.push(`cut: ${name(e)}`);
    }
    return out;
  }, words);
  if (han)
    for (const t of await page.evaluate(visibleTexts))
      if (/\p{Script=Han}/u.test(t.replaceAll('澄眺', ''))) out.push(`Chinese: ${t.slice(0, 80)}`);
  return [...new Set(out)];
}

// Three flows of a few languages each, so that runs side by side share the walk.
const LANGUAGE_GROUPS = [FIT_LANGUAGES.slice(0, 4), FIT_LANGUAGES.slice(4, 8), FIT_LANGUAGES.slice(8)];

export function registerLanguageFlows(test, { expect, shots }) {
  for (const group of LANGUAGE_GROUPS) registerLanguageFlow(test, { expect, shots }, group);
}

function registerLanguageFlow(test, { expect, shots }, group) {
  test(
    `languages (${group.join(', ')}): every page at 1100 × 700 fits, in the language chosen`,
    async ({ open }) => {
      const dir = join(shots, 'languages');
      mkdirSync(dir, { recursive: true });
      const work = mkdtempSync(join(tmpdir(), 'tagloom-e2e-languages-'));
      try {
        const pics = join(work, 'pics');
        mkdirSync(pics);
        for (let i = 0; i < 3; i++) writeFileSync(join(pics, `p${i}.png`), png(160, 120, [60 * i, 180, 90]));
        const page = await open({ storage: { 'tloom.lang': 'en' }, viewport: { width: 1100, height: 700 } });
        await page.waitForSelector('.crumb strong');
        await seedProject(page, work, 'fit', pics);

        const problems = [];
        // TAGLOOM_E2E_LANGUAGES=ru,de narrows the run while tables are being written.
        const only = process.env.TAGLOOM_E2E_LANGUAGES?.split(',');
        const langs = only ? group.filter((l) => only.includes(l)) : group;
        for (const lang of langs) {
          const table = JSON.parse(readFileSync(join(root, 'locales', `${lang}.json`), 'utf8'));
          const han = lang !== 'ja' && lang !== 'zh-TW';
          await page.evaluate((l) => localStorage.setItem('tloom.lang', l), lang);
          await page.reload();
          await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('fit'));
          expect((await page.getAttribute('html', 'lang')) === lang, `${lang}: the page is not in ${lang}`);
          const look = async (where) => {
            // Texts that come in after a reply: once the page is still, one look.
            await settled(page);
            const words = lang === 'ja' ? 'katakana' : ['zh-TW', 'ko'].includes(lang) ? null : 'spaces';
            for (const p of await misfits(page, han, words)) problems.push(`${lang} ${where}: ${p}`);
            await page.screenshot({ path: join(dir, `${lang}-${where}.png`) });
          };
          for (const nav of PAGES) {
            await page.click(`[data-nav="${nav}"]`);
            await page.waitForSelector(`[data-nav="${nav}"].on`);
            if (nav === 'train') {
              // The empty list of runs speaks Ant Design's own text.
              const empty = await page.waitForSelector('.ant-table .ant-empty-description');
              if (lang !== 'en' && (await empty.innerText()).trim() === 'No data')
                problems.push(`${lang} train: Ant Design's own texts are English`);
            }
            await look(nav);
            if (nav === 'settings' && !(await page.isVisible(`text=${table[NOTE]}`)))
              problems.push(`${lang} settings: the note on machine translation is not shown`);
            if (nav === 'data') {
              for (const menu of ['more', 'manage']) {
                await page.click(`[data-menu="${menu}"]`);
                await page.locator('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item').first().waitFor();
                await look(`data-${menu}`);
                await page.keyboard.press('Escape');
                await page.waitForFunction(() => !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden)'));
              }
            }
          }
          const missing = await page.evaluate(() => window.__tloomMissingTexts?.() ?? []);
          for (const m of missing) problems.push(`${lang}: not in the table: ${m}`);
        }
        expect(problems.length === 0, `texts to mend: ${problems.join(' | ')}`);
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
