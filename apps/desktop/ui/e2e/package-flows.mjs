// The team collaboration dialog of the Data page: splitting the project into annotator packages and
// merging returned folders, against the scripted bridge and against the real back end.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './png.mjs';
import { invoke } from './harness.mjs';

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);
// Scripted runs change the bridge's answers between steps.
const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__bridgeScript[c] = r), [cmd, reply]);
const dialog = '.ant-modal:has(.ant-modal-title:text-is("多人协作"))';
const message = (page, text) => page.waitForSelector(`.ant-message-notice:has-text("${text}")`, { timeout: 15000 });
const row = (assignee) => `${dialog} .package-list tr.ant-table-row:has(td:text-is("${assignee}"))`;
// Plain CSS for the page's own querySelector: the field sits in the only open dialog.
const fieldHolds = (page, label, value) =>
  page.waitForFunction(
    ([l, v]) => document.querySelector(`.ant-modal input[aria-label="${l}"]`)?.value === v,
    [label, value],
    { timeout: 10000 },
  );
const tab = (page, name) => page.click(`${dialog} .ant-tabs-tab:has-text("${name}")`);

const PROJECT = {
  path: '/data/helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 7, todo: 7, labeled: 0, reviewed: 0, skipped: 0 },
};

const DATA_SCRIPT = {
  current_project: { ok: PROJECT },
  list_images: { ok: { total: 0, items: [] } },
  last_import: { ok: null },
  project_stats: { ok: PROJECT.stats },
  list_labels: { ok: [] },
  reveal_path: { ok: null },
};

function pkg(id, assignee, images, mergedAt = null) {
  return {
    id,
    name: `helmet_分包${id}_${assignee}_1217_1550`,
    assignee,
    dir: `/out/team/helmet_分包${id}_${assignee}_1217_1550`,
    images,
    createdAt: 1766000000,
    mergedAt,
  };
}

async function openDialog(page) {
  await page.waitForSelector('.page[data-page="data"]', { timeout: 15000 });
  await page.click('[data-menu="manage"]');
  await page.click('text=多人协作（分包、合并回来）');
  await page.waitForSelector(dialog);
}

export function registerPackageFlows(test, { expect, shots }) {
  test(
    'packages dialog: split with masking refused, progress and log, then the folder revealed (scripted)',
    async ({ open }) => {
      const made = [pkg(3, '王五', 3), pkg(2, '李四', 2), pkg(1, '张三', 2)];
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          ...DATA_SCRIPT,
          list_packages: { ok: [] },
          'plugin:dialog|open': { ok: '/out/team' },
          split_packages: { hold: true },
        },
      });
      await openDialog(page);
      await page.waitForSelector(`${dialog} >> text=还没有分过包`);
      await page.waitForSelector(`${dialog} >> text=把「helmet」的图片分成几个标注包`);
      await page.click(`${dialog} [data-act="pick-out"]`);
      const picks = await calls(page, 'plugin:dialog|open');
      expect(
        picks.length === 1 &&
          picks[0].args.options.directory &&
          picks[0].args.options.title === '选择存放标注包的文件夹',
        'the folder picker is asked with its title',
      );
      await fieldHolds(page, '选择存放标注包的文件夹', '/out/team');
      await page.fill(`${dialog} textarea[aria-label="标注人"]`, '张三，李四、王五');
      await page.waitForSelector(`${dialog} button[data-act="split"]:has-text("分成 3 个包")`);

      // masking on with nothing to mask is refused before anything is sent
      await page.click(`${dialog} >> text=给图片打码`);
      await page.click(`${dialog} [data-testid="anonymize-details"] >> text=自动找人脸`);
      await page.click(`${dialog} [data-testid="anonymize-details"] >> text=自动找车牌`);
      await page.click(`${dialog} button[data-act="split"]`);
      await message(page, '打码：请选择要打码的类别，或勾选自动找人脸 / 车牌');
      expect((await calls(page, 'split_packages')).length === 0, 'nothing was split');

      await page.click(`${dialog} [data-testid="anonymize-details"] >> text=自动找人脸`);
      await page.check(`${dialog} >> text=全部（跳过的除外）`);
      await page.click(`${dialog} button[data-act="split"]`);
      // The listeners are in place before the command is sent.
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'split_packages'));
      const sent = (await calls(page, 'split_packages'))[0].args.options;
      expect(
        JSON.stringify(sent) ===
          JSON.stringify({
            outDir: '/out/team',
            assignees: ['张三', '李四', '王五'],
            scope: 'all',
            withAnnotations: true,
            anonymize: { labels: [], faces: true, plates: false, mode: 'mosaic' },
          }),
        `split options, got ${JSON.stringify(sent)}`,
      );
      expect(
        (await page.evaluate(() => localStorage.getItem('tloom.packageDir'))) === '/out/team',
        'the folder is kept for the next time',
      );
      const bar = `${dialog} [data-field="split-progress"] [role="progressbar"]`;
      await page.waitForSelector(`${bar}[aria-valuenow="0"]`);
      await page.evaluate(() => window.__bridgeEmit('export-progress', { done: 2, total: 7 }));
      await page.waitForSelector(`${bar}[aria-valuenow="28"]`);
      await page.evaluate(() => window.__bridgeEmit('export-log', '给「张三」的包打码…'));
      await page.waitForSelector(`${dialog} [data-field="split-log"]:text-is("给「张三」的包打码…")`);
      await page.screenshot({ path: join(shots, 'packages-split-progress.png') });

      await answer(page, 'list_packages', { ok: made });
      await page.evaluate((m) => window.__bridgeRelease('split_packages', { ok: m }), [...made].reverse());
      await message(page, '已分成 3 个包：张三 2 张、李四 2 张、王五 3 张');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'reveal_path'));
      const reveals = await calls(page, 'reveal_path');
      expect(reveals.length === 1 && reveals[0].args.path === '/out/team', 'the output folder is shown');
      await page.waitForSelector(row('王五'));
      expect(
        (
          await page.$$eval(`${dialog} .package-list tr.ant-table-row td:first-child`, (l) =>
            l.map((t) => t.textContent),
          )
        ).join() === '王五,李四,张三',
        'the list as the back end orders it',
      );
      expect((await page.textContent(row('张三')))?.includes('标注中'), 'a new package is being labelled');
      await page.waitForSelector(`${dialog} [data-field="split-progress"]`, { state: 'detached' });
      const listens = (await calls(page, 'plugin:event|listen')).filter((c) =>
        ['export-progress', 'export-log'].includes(c.args.event),
      );
      const unlistens = await calls(page, 'plugin:event|unlisten');
      expect(listens.length === 2 && unlistens.length >= 2, 'both listeners are stopped after the split');

      // a refused split reveals nothing and leaves the fields as they were
      await answer(page, 'split_packages', { error: '只有 2 张图，分不成 3 个包' });
      await page.click(`${dialog} button[data-act="split"]`);
      await message(page, '只有 2 张图，分不成 3 个包');
      expect((await calls(page, 'reveal_path')).length === 1, 'no folder is revealed on failure');
      expect((await page.inputValue(`${dialog} textarea[aria-label="标注人"]`)) === '张三，李四、王五', 'names kept');
    },
    { scriptedOnly: true },
  );

  test(
    'packages dialog: merge alerts, the row link and 逐张去看 (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          ...DATA_SCRIPT,
          list_packages: { ok: [pkg(2, '李四', 3), pkg(1, '张三', 4, 1766100000)] },
          'plugin:dialog|open': { ok: '/home/u/other-project' },
          merge_package: {
            ok: {
              assignee: '',
              updated: 5,
              unchanged: 1,
              conflicts: [],
              added: 2,
              missing: 0,
              labelsAdded: ['helmet', 'vest'],
            },
          },
          list_image_ids: { ok: [1, 2, 3, 4, 5, 6, 7] },
        },
      });
      await openDialog(page);
      await page.waitForSelector(row('李四'));
      const merged = await page.textContent(`${row('张三')} .ant-tag-green`);
      expect(merged?.startsWith('已合并 '), `a merged package shows when, got ${merged}`);
      expect((await page.textContent(row('李四')))?.includes('标注中'), 'the other is still out');

      await answer(page, 'reveal_path', { error: '文件夹不存在：/out/team/gone' });
      await page.click(`${row('李四')} [data-act="row-open"]`);
      await message(page, '文件夹不存在：/out/team/gone');
      expect((await calls(page, 'reveal_path'))[0].args.path === pkg(2, '李四', 3).dir, 'the row opens its own folder');

      // a plain project picked through the folder button: no one's package
      await tab(page, '合并回来');
      await page.click(`${dialog} [data-act="pick-merge"]`);
      expect(
        (await calls(page, 'plugin:dialog|open'))[0].args.options.title === '选择标完的标注包文件夹',
        'the merge picker has its own title',
      );
      await fieldHolds(page, '标注包文件夹', '/home/u/other-project');
      const statsBefore = (await calls(page, 'project_stats')).length;
      await page.click(`${dialog} button[data-act="merge"]`);
      const alert = `${dialog} .merge-result`;
      await page.waitForSelector(`${alert}.ant-alert-success`);
      expect(
        (await page.textContent(`${alert} .ant-alert-message`)) === '合并了 5 张，1 张没变化，新加 2 张',
        'the summary of a plain project has no name in front',
      );
      expect((await page.textContent(alert))?.includes('新增类别：helmet、vest'), 'the new classes are named');
      await page.waitForFunction(
        (n) => window.__bridgeCalls.filter((c) => c.cmd === 'project_stats').length > n,
        statsBefore,
      );
      const first = (await calls(page, 'merge_package'))[0].args.options;
      expect(
        JSON.stringify(first) === JSON.stringify({ dir: '/home/u/other-project', overwrite: false, importNew: true }),
        `merge options by default, got ${JSON.stringify(first)}`,
      );

      // a refused merge clears the last result
      await answer(page, 'merge_package', { error: '不能把项目合并到它自己' });
      await page.click(`${dialog} button[data-act="merge"]`);
      await message(page, '不能把项目合并到它自己');
      await page.waitForSelector(alert, { state: 'detached' });

      // the row's link merges that package with the boxes as set on the merge tab, from the split tab
      await answer(page, 'merge_package', {
        ok: { assignee: '李四', updated: 1, unchanged: 0, conflicts: [4, 6], added: 0, missing: 1, labelsAdded: [] },
      });
      await page.click(`${dialog} >> text=冲突时用包里的覆盖（原项目在分包后也改过的图）`);
      await page.click(`${dialog} >> text=标注人在包里新加的图也导入`);
      await tab(page, '分包');
      await page.click(`${row('李四')} [data-act="row-merge"]`);
      await page.waitForSelector(`${alert}.ant-alert-warning`);
      const viaRow = (await calls(page, 'merge_package')).at(-1).args.options;
      expect(
        JSON.stringify(viaRow) === JSON.stringify({ dir: pkg(2, '李四', 3).dir, overwrite: true, importNew: false }),
        `the row merges its folder with the current boxes, got ${JSON.stringify(viaRow)}`,
      );
      expect(await page.isVisible(`${dialog} input[aria-label="标注包文件夹"]`), 'the merge tab is shown');
      expect(
        (await page.inputValue(`${dialog} input[aria-label="标注包文件夹"]`)) === pkg(2, '李四', 3).dir,
        'the folder field holds the package',
      );
      expect(
        (await page.textContent(`${alert} .ant-alert-message`)) ===
          '李四 的包：合并了 1 张，0 张没变化，1 张在原项目里已删除',
        'a package names its annotator',
      );
      const description = (await page.textContent(`${alert} .ant-alert-description`)) ?? '';
      expect(
        description === '2 张图原项目在分包后也改过，没有覆盖。逐张去看，或者勾选「冲突时用包里的覆盖」再合并一次。',
        `conflict note, got ${description}`,
      );
      await page.screenshot({ path: join(shots, 'packages-merge-conflicts.png') });

      await page.click(`${alert} [data-act="review-conflicts"]`);
      await page.waitForFunction(
        () => document.querySelector('.crumb')?.textContent === 'helmet · 目标检测 / 标注',
        null,
        {
          timeout: 10000,
        },
      );
      await page.waitForSelector('.ant-segmented-item:has-text("合并冲突 2")', { timeout: 10000 });
    },
    { scriptedOnly: true },
  );

  test(
    'packages dialog against the back end: split, label in a package, merge it back',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      await page.waitForSelector('.crumb strong');
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-packages-'));
      const pictures = join(parent, 'pictures');
      mkdirSync(pictures);
      for (let i = 0; i < 3; i++) writeFileSync(join(pictures, `p${i}.png`), png(80, 60, [30 + i * 70, 90, 150]));
      const source = await invoke(page, 'create_project', { parent, name: 'team', task: 'detect' });
      await invoke(page, 'import_images', { paths: [pictures], copy: true });
      const ids = await invoke(page, 'list_image_ids', { status: null });
      const cat = (await invoke(page, 'add_label', { name: 'cat', color: '#ff0000' })).id;
      await invoke(page, 'save_annotations', {
        imageId: ids[0],
        annotations: [{ type: 'bbox', labelId: cat, data: [5, 5, 20, 20] }],
      });
      await page.reload();
      await openDialog(page);

      const out = join(parent, 'out');
      await page.fill(`${dialog} input[aria-label="选择存放标注包的文件夹"]`, out);
      await page.fill(`${dialog} textarea[aria-label="标注人"]`, '甲，乙');
      await page.click(`${dialog} button[data-act="split"]:has-text("分成 2 个包")`);
      // by default only the images still to label go out
      await message(page, '已分成 2 个包：甲 1 张、乙 1 张');
      await page.waitForSelector(row('乙'));
      const made = await invoke(page, 'list_packages');
      expect(made.length === 2 && made.every((p) => existsSync(join(p.dir, 'package.json'))), 'two package folders');

      // 乙 labels the package's picture in their own Tagloom
      const theirs = made.find((p) => p.assignee === '乙');
      await invoke(page, 'open_project', { path: theirs.dir });
      const [first] = await invoke(page, 'list_image_ids', { status: null });
      const [label] = await invoke(page, 'list_labels');
      await invoke(page, 'save_annotations', {
        imageId: first,
        annotations: [{ type: 'bbox', labelId: label.id, data: [10, 12, 30, 20] }],
      });
      await invoke(page, 'open_project', { path: source.path });
      await page.reload();
      await openDialog(page);

      await page.click(`${row('乙')} [data-act="row-merge"]`);
      const alert = `${dialog} .merge-result`;
      await page.waitForSelector(`${alert}.ant-alert-success`, { timeout: 15000 });
      const summary = await page.textContent(`${alert} .ant-alert-message`);
      expect(summary === '乙 的包：合并了 1 张，0 张没变化', `merge summary, got ${summary}`);
      const back = await invoke(page, 'load_annotations', { imageId: ids[2] });
      expect(back.annotations.length === 1 && back.annotations[0].data[1] === 12, 'the work is in the project');
      await page.waitForSelector(`${row('乙')} .ant-tag-green`);
      await page.screenshot({ path: join(shots, 'packages-backend.png') });
      rmSync(parent, { recursive: true, force: true });
    },
    { backendOnly: true },
  );
}
