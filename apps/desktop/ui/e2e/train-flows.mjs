// The Train page against the real back end and the fake Python worker: a long training is
// followed live and stopped, a short one ends done and is exported to ONNX, the two are compared
// and one is deleted.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from './png.mjs';
import { invoke } from './harness.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '../../../..');

// An interpreter that runs the fake worker of testing/ with its stand-in for PyTorch, its training
// slowed so that the long run still runs when a loaded machine gets round to pressing stop
// (500 epochs take 100 s; the 2-epoch run under a second).
function fakePython(dir) {
  const p = join(dir, 'python');
  writeFileSync(
    p,
    `#!/bin/sh\nexport PYTHONPATH="${join(repo, 'testing/worker')}:${join(repo, 'testing/stubs')}"\nexport PYTHONDONTWRITEBYTECODE=1\nexport TLOOM_FAKE_JOB_OPTS='{"delay":0.1}'\nexec /usr/bin/python3 -S "$@"\n`,
  );
  chmodSync(p, 0o755);
  return p;
}

async function waitText(page, text, timeout = 30000) {
  await page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout });
}

export function registerTrainFlows(test, { expect, shots }) {
  test(
    'train page: live progress, stop, a finished run exported, compared and deleted',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      await page.waitForSelector('.crumb strong');
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-train-'));
      try {
        mkdirSync(join(parent, 'images'));
        for (let i = 0; i < 3; i++)
          writeFileSync(join(parent, 'images', `p${i}.png`), png(64, 48, [40 + i * 60, 90, 160]));
        await invoke(page, 'save_settings', { settings: { python: fakePython(parent) } });
        await invoke(page, 'create_project', { parent, name: 'train', task: 'detect' });
        await invoke(page, 'import_images', { paths: [join(parent, 'images')], copy: true });
        const label = await invoke(page, 'add_label', { name: 'helmet', color: '#ff0000' });
        for (const id of await invoke(page, 'list_image_ids', { status: null }))
          await invoke(page, 'save_annotations', {
            imageId: id,
            annotations: [{ type: 'bbox', labelId: label.id, data: [4, 4, 20, 20] }],
          });
        await page.reload();
        await page.waitForSelector('[data-nav="train"]:not([disabled])', { timeout: 10000 });
        await page.click('[data-nav="train"]');
        await page.waitForSelector('.train-page');
        await waitText(page, '还没有训练记录');

        // A long run: live progress, curves and log, then a stop.
        await page.fill('input[data-testid="epochs"], [data-testid="epochs"] input', '500');
        await page.click('[data-testid="start"]');
        await waitText(page, '已开始训练');
        await page.waitForFunction(() => /本轮 \d+\/2/.test(document.body.innerText), null, { timeout: 30000 });
        await page.waitForFunction(() => document.querySelectorAll('.line-chart polyline').length >= 2, null, {
          timeout: 30000,
        });
        expect(
          (await page.$eval('.logbox', (e) => e.textContent ?? '')).includes('classes: helmet'),
          'the log shows the worker lines',
        );
        await page.screenshot({ path: join(shots, 'train-running.png') });
        expect(await page.$eval('[data-testid="start"]', (b) => b.disabled), 'no second start while one runs');
        await page.getByRole('button', { name: /^停\s?止$/ }).click();
        await waitText(page, '正在停止，当前这批算完就停');
        await page.waitForFunction(() => document.querySelector('.run-card .ant-tag')?.textContent === '已停止', null, {
          timeout: 60000,
        });

        // A short run ends done and is exported.
        await page.fill('input[data-testid="epochs"], [data-testid="epochs"] input', '2');
        await page.waitForFunction(() => !document.querySelector('[data-testid="start"]').disabled);
        await page.click('[data-testid="start"]');
        await page.waitForFunction(() => document.querySelector('.run-card .ant-tag')?.textContent === '完成', null, {
          timeout: 60000,
        });
        await page.getByRole('button', { name: '导出 ONNX' }).click();
        await waitText(page, '已导出 ONNX');
        const path = await page.$eval('.ant-modal-confirm-content', (e) => e.textContent ?? '');
        expect(path.includes('model.onnx'), `the dialog shows the model path: ${path}`);
        await page.getByRole('button', { name: /^好\s?的$/ }).click();
        await page.getByRole('button', { name: '重新导出 ONNX' }).waitFor({ timeout: 10000 });

        // Both runs compared, then the stopped one deleted.
        const boxes = page.locator('.run-list .ant-table-tbody .ant-checkbox-input');
        await boxes.nth(0).check();
        await boxes.nth(1).check();
        await page.getByRole('button', { name: '对比所选（2）' }).click();
        await waitText(page, '训练对比（2 次）');
        await waitText(page, '加粗的是这几次训练不一样的地方。');
        await page.screenshot({ path: join(shots, 'train-compare.png') });
        await page.click('.ant-modal-wrap:not([style*="display: none"]) .ant-modal-close');
        await page.waitForFunction(() => !document.body.innerText.includes('训练对比（2 次）'));
        await page.locator('.run-list .ant-table-tbody tr').nth(1).click();
        await page.waitForFunction(() => document.querySelector('.run-card .ant-tag')?.textContent === '已停止');
        await page.click('.run-card button[aria-label="delete"]');
        await page.locator('.ant-modal-confirm-btns .ant-btn-dangerous').click();
        await page.waitForFunction(
          () => document.querySelectorAll('.run-list .ant-table-tbody tr.ant-table-row').length === 1,
          null,
          { timeout: 10000 },
        );
        const runs = await invoke(page, 'list_runs');
        expect(
          runs.length === 1 && runs[0].status === 'done' && runs[0].hasOnnx,
          `one done run with its model left: ${JSON.stringify(runs)}`,
        );
      } finally {
        // The settings outlive this flow: later ones expect the managed environment.
        await invoke(page, 'save_settings', { settings: { python: null } }).catch(() => {});
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
