// The platform features against the real back end and the loopback platform of testing/platform:
// sign in from Settings with the device code and out again; pull alarm pictures into a project;
// upload a run's model from the Deploy page until the platform's check passes.
// The address goes into the settings as a user would type it (the sites stay the run's own).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { invoke } from './harness.mjs';

const testing = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'testing');

export async function startPlatform(config) {
  const dir = mkdtempSync(join(tmpdir(), 'tagloom-e2e-platform-'));
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
  const child = spawn('/usr/bin/python3', [join(testing, 'platform', 'fake_platform.py'), dir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`fake platform exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    stop() {
      child.stdin.end();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Points the stored settings at the fake (and sets or clears the key).
async function useSettings(page, base, key) {
  const status = await invoke(page, 'env_status', { refresh: false });
  await invoke(page, 'save_settings', { settings: { ...status.settings, aiUrl: base, aiKey: key } });
}

export function registerVistaryFlows(test, { expect, shots }) {
  test(
    'platform: signs in from Settings with the device code, shows the account and signs out',
    async ({ open }) => {
      const platform = await startPlatform({ pending: 1, interval: 1 });
      try {
        const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '1' } });
        await page.waitForSelector('[data-nav="settings"]');
        await useSettings(page, platform.base, null);
        await page.click('[data-nav="settings"]');
        await page.waitForSelector('[data-card="platform"] [data-action="platform-login"]', { timeout: 15000 });
        // a plain address: the card says so while it is edited
        await page.click('[data-action="platform-advanced"]');
        await page.waitForSelector('[data-testid="platform-plain-warning"]');
        await page.click('[data-action="platform-login"]');
        await page.waitForSelector('[data-field="user-code"]:text-is("WXYZ-1234")', { timeout: 15000 });
        await page.waitForSelector('.ant-message-notice:has-text("已登录澄眺 AI：测试账号")', { timeout: 30000 });
        expect((await page.textContent('[data-field="account-name"]')) === '测试账号', 'the account name');
        expect((await page.textContent('[data-field="plan"]')) === '专业版', 'the plan');
        expect((await page.textContent('[data-quota="0"]')).includes('剩 880 / 1000'), 'the quota left');
        expect((await page.textContent('[data-field="methods"]')).includes('安全帽'), "the platform's model");
        await page.screenshot({ path: join(shots, 'vistary-signed-in.png') });
        await page.click('[data-action="platform-logout"]');
        await page.click('.ant-modal-confirm-btns .ant-btn-primary');
        await page.waitForSelector('[data-card="platform"] [data-action="platform-login"]', { timeout: 15000 });
        const after = await invoke(page, 'env_status', { refresh: false });
        expect(after.settings.aiKey === null, 'the key is gone');
      } finally {
        platform.stop();
      }
    },
    { backendOnly: true },
  );

  test(
    'platform: pulls alarm pictures into the project with progress and a summary',
    async ({ open }) => {
      const platform = await startPlatform({ alarms: 5 });
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-pull-'));
      try {
        const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '1' } });
        await page.waitForSelector('[data-nav="settings"]');
        await useSettings(page, platform.base, 'vy-test-key');
        await invoke(page, 'create_project', { parent, name: 'alarms', task: 'detect' });
        await page.reload();
        await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('alarms'));
        await page.click('[data-nav="data"]');
        await page.click('[data-menu="more"]');
        await page.click('text=从澄眺 AI 拉取告警图片');
        await page.waitForSelector('[data-field="pull-model"] .ant-select-selection-item :text-is("全部模型")', {
          timeout: 15000,
        });
        await page.click('[data-action="pull-start"]');
        await page.waitForSelector('.ant-modal-confirm:has-text("告警图片已拉回")', { timeout: 30000 });
        const summary = await page.textContent('[data-testid="pull-summary"]');
        expect(summary.includes('5 条告警，新增 5 张图'), `the counts: ${summary}`);
        expect(summary.includes('平台的识别框加成了 5 个预标注'), `the boxes: ${summary}`);
        await page.screenshot({ path: join(shots, 'vistary-pulled.png') });
        await page.click('.ant-modal-confirm-btns .ant-btn-primary');
        await page.waitForSelector('text=5 张图片', { timeout: 15000 });
      } finally {
        platform.stop();
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );

  test(
    "platform: uploads a run's model from the Deploy page until the check passes",
    async ({ open }) => {
      // The first list after the upload still says pending; the panel's own poll sees it pass.
      const platform = await startPlatform({ modelChecks: 2 });
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-upload-'));
      try {
        const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '1' } });
        await page.waitForSelector('[data-nav="settings"]');
        await useSettings(page, platform.base, 'vy-test-key');
        const project = await invoke(page, 'create_project', { parent, name: 'gate', task: 'detect' });
        // A run exported before: the upload sends its model.onnx as it stands.
        const run = join(project.path, 'runs', 'r1');
        mkdirSync(run, { recursive: true });
        writeFileSync(join(run, 'best.pt'), 'weights');
        writeFileSync(join(run, 'model.onnx'), 'fake onnx');
        writeFileSync(join(run, 'model.json'), JSON.stringify({ classes: ['helmet'] }));
        execFileSync('sqlite3', [
          join(project.path, 'annotations.db'),
          `INSERT INTO runs (dir, engine, task, status, config_json, best_metric, created_at) VALUES ('r1', 'ultralytics', 'detect', 'done', '{"classes":["helmet"]}', 0.61, 0)`,
        ]);
        await page.reload();
        await page.waitForFunction(() => document.querySelector('.crumb')?.textContent?.startsWith('gate'));
        await page.click('[data-nav="deploy"]');
        await page.click('.ant-tabs-tab:has-text("导出模型")');
        const card = '[data-card="platform-upload"]';
        await page.waitForSelector(`${card} :text("还没有上传过模型")`, { timeout: 15000 });
        expect((await page.inputValue('[data-field="upload-name"]')) === 'gate r1', 'the default model name');
        await page.click('[data-action="upload"]');
        await page.waitForSelector('[data-testid="upload-result"][data-status="pending"]', { timeout: 15000 });
        await page.waitForSelector('[data-testid="upload-result"][data-status="ready"]', { timeout: 30000 });
        const shown = await page.textContent('[data-testid="upload-result"]');
        expect(shown.includes('已上传，校验通过'), `the check passed: ${shown}`);
        expect(shown.includes('编码 cm-1'), `the model's code: ${shown}`);
        expect((await page.textContent('[data-model="m1"] .ant-tag-success')) === '校验通过', 'the listed status');
        await page.screenshot({ path: join(shots, 'vistary-uploaded.png') });
      } finally {
        platform.stop();
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
