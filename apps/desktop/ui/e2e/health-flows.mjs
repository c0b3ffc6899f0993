// The Health page and the quality dialog against the real back end: a small project with planted
// findings, checked, dismissed, opened in the editor; duplicates deleted; flat pictures scanned and
// skipped.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { png } from './png.mjs';
import { invoke } from './harness.mjs';

export function registerHealthFlows(test, { expect, shots }) {
  test(
    'health check: findings, dismissal, editor and duplicate groups; quality scan skips flat pictures',
    async ({ open }) => {
      // Flat pictures of any colour hash alike, so the three make one near-duplicate group.
      const src = mkdtempSync(join(tmpdir(), 'tagloom-e2e-health-'));
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-health-parent-'));
      const colours = [
        [200, 40, 40],
        [40, 200, 40],
        [40, 40, 200],
      ];
      colours.forEach((c, i) => writeFileSync(join(src, `h${i}.png`), png(160, 120, c)));
      const page = await open({ storage: { 'tloom.lang': 'zh' }, dialogAnswer: src });
      await page.waitForSelector('.crumb strong');
      await invoke(page, 'create_project', { parent, name: 'health', task: 'detect' });
      await invoke(page, 'import_images', { paths: [src], copy: true });
      const list = await invoke(page, 'list_images', { status: null, offset: 0, limit: 10 });
      const ids = list.items.map((i) => i.id);
      const label = await invoke(page, 'add_label', { name: '车', color: '#ff8800' });
      const box = (labelId, x, y, w, h) => ({ type: 'bbox', data: [x, y, w, h], labelId, score: null });
      await invoke(page, 'save_annotations', {
        imageId: ids[0],
        annotations: [box(label.id, 10, 10, 5, 40), box(label.id, 40, 40, 60, 50)],
      });
      await invoke(page, 'save_annotations', { imageId: ids[1], annotations: [box(null, 20, 20, 50, 50)] });
      await page.reload();
      await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('health'));

      await page.click('[data-nav="health"]');
      await page.waitForSelector('text=还没有体检过');
      await page.click('[data-health="start"]');
      await page.waitForSelector('text=体检完成，发现 3 处问题', { timeout: 30000 });
      // The first kind with findings is the tiny box; its box is drawn over the thumbnail.
      await page.waitForSelector('[data-kind="tiny_box"][data-selected="true"]');
      expect((await page.textContent('[data-kind="missing"] .kpi')) === '—', 'model kinds show a dash without a run');
      const rect = await page.waitForSelector('[data-issue-thumb] svg rect');
      expect((await rect.getAttribute('width')) === '5', 'the tiny box is drawn at its size');
      const sizes = await page.$$eval('[data-health="sizes"] .size-col', (l) => l.length);
      expect(sizes === 7, `seven size buckets, got ${sizes}`);
      await page.screenshot({ path: join(shots, 'health-report.png') });

      // Dismiss the classless box for good.
      await page.click('[data-kind="no_label"]');
      await page.waitForSelector('[data-kind="no_label"][data-selected="true"]');
      await page.click('.issue [data-act="ignore"]');
      // Its kind is empty now, so the selection moves back to the first kind with findings.
      await page.waitForSelector('[data-kind="tiny_box"][data-selected="true"]');
      expect((await page.textContent('[data-kind="no_label"] .kpi')) === '0', 'no classless box left');
      const stored = await invoke(page, 'health_load');
      expect(
        stored.issues.every((i) => i.kind !== 'no_label'),
        'the dismissed finding stays hidden',
      );

      // Delete the duplicates, keeping the first picture.
      await page.click('[data-kind="dup_image"]');
      await page.waitForSelector('[data-group]');
      await page.click('[data-act="delete-group"]');
      await page.click('.ant-modal-confirm-btns .ant-btn-dangerous');
      await page.waitForFunction(
        () => document.querySelector('[data-kind="dup_image"] .kpi')?.textContent === '0',
        null,
        { timeout: 10000 },
      );
      const left = await invoke(page, 'list_images', { status: null, offset: 0, limit: 10 });
      expect(left.total === 1 && left.items[0].id === ids[0], `only the first picture is left, got ${left.total}`);

      // Open the tiny box in the editor.
      await page.click('[data-kind="tiny_box"]');
      await page.click('.issue [data-act="edit"]');
      await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.endsWith('标注'), null, {
        timeout: 10000,
      });

      // Quality: the remaining flat picture is blurred and flat; skip it.
      await page.click('[data-nav="data"]');
      await page.click('[data-menu="manage"]');
      await page.click('text=图片质量筛查（模糊、过暗、过曝）');
      await page.click('[data-quality="only-todo"]');
      await page.click('[data-quality="scan"]');
      await page.waitForSelector('text=查了 1 张', { timeout: 20000 });
      expect((await page.textContent('.ant-modal .thumb .nm')) === '模糊、对比度低', 'captioned with both kinds');
      await page.click('[data-act="skip"]');
      await page.waitForSelector('text=已把 1 张设为「跳过」，不参与训练');
      const skipped = await invoke(page, 'list_images', { status: 'skipped', offset: 0, limit: 10 });
      expect(skipped.total === 1, 'the picture is skipped');
      await page.screenshot({ path: join(shots, 'quality-dialog.png') });
      rmSync(src, { recursive: true, force: true });
      rmSync(parent, { recursive: true, force: true });
    },
    { backendOnly: true },
  );
}
