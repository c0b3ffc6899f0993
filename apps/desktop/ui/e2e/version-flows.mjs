// The dataset versions dialog of the Data page: saving, comparing, restoring, renaming, deleting
// and exporting a version, against the scripted bridge and against the real back end.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './png.mjs';
import { invoke } from './harness.mjs';

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c).length, cmd);
// Scripted runs change the bridge's answers between steps.
const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__bridgeScript[c] = r), [cmd, reply]);

const dialog = '.ant-modal:has(.ant-modal-title:text-is("数据集版本"))';
const row = (name) => `${dialog} tr.ant-table-row:has(b:text-is("${name}"))`;
const message = (page, text) => page.waitForSelector(`.ant-message-notice:has-text("${text}")`, { timeout: 15000 });

async function openVersions(page) {
  await page.waitForSelector('.page[data-page="data"]', { timeout: 15000 });
  await page.click('[data-menu="manage"]');
  await page.click('text=数据集版本（保存快照、对比、恢复）');
  await page.waitForSelector(dialog);
}

async function act(page, name, title) {
  await page.click(`${row(name)} button[aria-label="${title}"]`);
}

async function confirm(page, button) {
  await page.click(
    `.ant-modal-confirm-btns button:has-text("${button.split('').join(' ')}"), .ant-modal-confirm-btns button:has-text("${button}")`,
  );
}

function version(id, name, extra = {}) {
  return {
    id,
    name,
    note: '',
    createdAt: 1767600000,
    images: 2,
    annotations: 2,
    train: 2,
    val: 0,
    test: 0,
    classes: [{ name: 'cat', count: 2 }],
    ...extra,
  };
}

const PROJECT = {
  path: '/data/helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 2, todo: 0, labeled: 2, reviewed: 0, skipped: 0 },
};

export function registerVersionFlows(test, { expect, shots }) {
  test(
    'versions dialog: saves on Enter in the note only (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          current_project: { ok: PROJECT },
          list_images: { ok: { total: 0, items: [] } },
          last_import: { ok: null },
          project_stats: { ok: PROJECT.stats },
          list_versions: { ok: [] },
          create_version: { ok: version(1, 'v1', { images: 2, annotations: 3 }) },
        },
      });
      await openVersions(page);
      await page.waitForSelector(`${dialog} >> text=还没有版本`);
      await page.fill('input[placeholder="版本名，如 v1、补充夜间图"]', 'v1');
      await page.press('input[placeholder="版本名，如 v1、补充夜间图"]', 'Enter');
      await page.press('input[placeholder="备注（可选）：这一版改了什么"]', 'Enter');
      await message(page, '已保存版本「v1」：2 张图、3 个标注');
      expect(
        (await calls(page, 'create_version')) === 1,
        'Enter in the name saves nothing, Enter in the note saves once',
      );
      expect(
        (await page.inputValue('input[placeholder="版本名，如 v1、补充夜间图"]')) === '',
        'the fields are cleared',
      );
    },
    { scriptedOnly: true },
  );

  test(
    'versions dialog: the two restore texts and a rename kept open (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          current_project: { ok: PROJECT },
          list_images: { ok: { total: 0, items: [] } },
          last_import: { ok: null },
          project_stats: { ok: PROJECT.stats },
          list_versions: { ok: [version(1, 'v1')] },
          diff_version: {
            ok: { added: Array.from({ length: 1000 }, (_, i) => i + 3), removed: [], changed: [2], classes: [] },
          },
          restore_version: { ok: { images: 2, missing: 0, backup: 2 } },
          rename_version: { error: '版本名不能为空' },
          delete_version: { ok: null },
        },
      });
      await openVersions(page);
      await act(page, 'v1', '和当前数据对比');
      await page.waitForSelector('.ant-modal-title:text-is("版本「v1」→ 当前数据")');
      expect((await page.textContent('[data-card="新增的图"]'))?.includes('1000+'), 'a full list reads 1000+');
      await page.waitForSelector('text=各类别的标注数量没有变化。');
      await page.click('.version-compare .ant-modal-close');

      await act(page, 'v1', '恢复到这个版本');
      await confirm(page, '恢复');
      await message(page, '已恢复 2 张图的标注');
      await answer(page, 'restore_version', { ok: { images: 1, missing: 1, backup: 3 } });
      await act(page, 'v1', '恢复到这个版本');
      await confirm(page, '恢复');
      await message(page, '已恢复 1 张图的标注，1 张图已从项目删除，没法恢复');

      await act(page, 'v1', '改名、备注');
      await page.fill('.ant-modal:has-text("修改版本") input[aria-label="版本"]', '');
      await page.click('.ant-modal:has-text("修改版本") .ant-btn-primary');
      await message(page, '版本名不能为空');
      expect(await page.isVisible('.ant-modal-title:text-is("修改版本")'), 'the edit dialog stays open');
      await answer(page, 'rename_version', { ok: null });
      await page.fill('.ant-modal:has-text("修改版本") input[aria-label="版本"]', 'renamed');
      await page.click('.ant-modal:has-text("修改版本") .ant-btn-primary');
      await page.waitForSelector('.ant-modal-title:text-is("修改版本")', { state: 'detached', timeout: 10000 });

      await act(page, 'v1', '删除这个版本');
      await page.click('.ant-modal-confirm-btns .ant-btn-dangerous');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'delete_version' && c.args.id === 1));
      await page.screenshot({ path: join(shots, 'versions-scripted.png') });
    },
    { scriptedOnly: true },
  );

  test(
    'versions dialog against the back end: save, compare, restore, rename, delete, export',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      await page.waitForSelector('.crumb strong');
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-versions-'));
      const pictures = join(parent, 'pictures');
      mkdirSync(pictures);
      for (let i = 0; i < 3; i++) writeFileSync(join(pictures, `v${i}.png`), png(80, 60, [40 + i * 60, 100, 160]));
      await invoke(page, 'create_project', { parent, name: 'versions', task: 'detect' });
      await invoke(page, 'import_images', { paths: [pictures], copy: true });
      const ids = await invoke(page, 'list_image_ids', { status: null });
      const cat = (await invoke(page, 'add_label', { name: 'cat', color: '#ff0000' })).id;
      const box = (x) => [{ type: 'bbox', labelId: cat, data: [x, 5, 20, 20] }];
      await invoke(page, 'save_annotations', { imageId: ids[0], annotations: box(5) });
      await invoke(page, 'save_annotations', { imageId: ids[1], annotations: box(10) });
      await page.reload();
      await openVersions(page);

      await page.waitForSelector(`${dialog} >> text=还没有版本`);
      await page.fill('input[placeholder="版本名，如 v1、补充夜间图"]', '');
      await page.fill('input[placeholder="备注（可选）：这一版改了什么"]', 'first round');
      await page.press('input[placeholder="备注（可选）：这一版改了什么"]', 'Enter');
      await message(page, '已保存版本「v1」：2 张图、2 个标注');
      await page.waitForSelector(row('v1'));
      expect((await page.textContent(row('v1')))?.includes('first round'), 'the note is shown under the name');

      // a bad round of labelling: one box moved, one more image labelled
      await invoke(page, 'save_annotations', { imageId: ids[0], annotations: box(30) });
      await invoke(page, 'save_annotations', { imageId: ids[2], annotations: box(1) });
      await act(page, 'v1', '和当前数据对比');
      await page.waitForSelector('.ant-modal-title:text-is("版本「v1」→ 当前数据")');
      expect((await page.textContent('[data-card="新增的图"]'))?.endsWith('1'), 'one image added');
      expect((await page.textContent('[data-card="标注改过的图"]'))?.endsWith('1'), 'one image changed');
      await page.waitForSelector('text=+1');
      await page.click('.version-compare .ant-modal-close');

      await act(page, 'v1', '恢复到这个版本');
      await confirm(page, '恢复');
      await message(page, '已恢复 2 张图的标注');
      await page.waitForSelector(row('恢复前自动备份'));
      const moved = await invoke(page, 'load_annotations', { imageId: ids[0] });
      expect(moved.annotations[0].data[0] === 5, 'the box is back where the version had it');

      await invoke(page, 'delete_images', { scope: 'ids', ids: [ids[1]] });
      await act(page, 'v1', '恢复到这个版本');
      await confirm(page, '恢复');
      await message(page, '已恢复 1 张图的标注，1 张图已从项目删除，没法恢复');

      await act(page, 'v1', '改名、备注');
      await page.fill('.ant-modal:has-text("修改版本") input[aria-label="版本"]', '  ');
      await page.click('.ant-modal:has-text("修改版本") .ant-btn-primary');
      await message(page, '版本名不能为空');
      expect(await page.isVisible('.ant-modal-title:text-is("修改版本")'), 'the edit dialog stays open');
      await page.fill('.ant-modal:has-text("修改版本") input[aria-label="版本"]', 'a/b');
      await page.click('.ant-modal:has-text("修改版本") .ant-btn-primary');
      await page.waitForSelector(row('a/b'), { timeout: 10000 });

      const backups = await page.$$(row('恢复前自动备份'));
      expect(backups.length === 2, `two automatic backups, got ${backups.length}`);
      await page.click(`${row('恢复前自动备份')} >> nth=0 >> button[aria-label="删除这个版本"]`);
      await page.click('.ant-modal-confirm-btns .ant-btn-dangerous');
      await page.waitForFunction(
        async () => (await window.__TAGLOOM_INTERNALS__.invoke('list_versions', {})).length === 2,
        null,
        { timeout: 10000 },
      );

      const out = join(parent, 'exports');
      await act(page, 'a/b', '导出这个版本');
      await page.waitForSelector('.ant-modal-title:text-is("导出数据集版本「a/b」")');
      const saved = (await invoke(page, 'list_versions')).find((v) => v.name === 'a/b');
      await page.waitForSelector(
        `text=版本里固定的划分：训练 ${saved.train} · 验证 ${saved.val} · 测试 ${saved.test}（共 2 张）`,
      );
      const folder = await page.inputValue('input[aria-label="文件夹名"]');
      expect(folder.startsWith('versions_a_b_yolo_'), `folder proposal, got ${folder}`);
      await page.fill('input[aria-label="选择存放位置"]', out);
      await page.click('.ant-modal:has-text("导出数据集版本") .ant-modal-footer .ant-btn-primary');
      await page.waitForSelector('.ant-modal-confirm-title:has-text("导出完成")', { timeout: 20000 });
      expect(existsSync(join(out, folder, 'data.yaml')), 'the dataset was written');
      const images = readdirSync(join(out, folder, 'images')).flatMap((split) =>
        readdirSync(join(out, folder, 'images', split)),
      );
      expect(images.length === 1, `the version's remaining image was exported, got ${images}`);
      await page.screenshot({ path: join(shots, 'versions-backend.png') });
      rmSync(parent, { recursive: true, force: true });
    },
    { backendOnly: true },
  );
}
