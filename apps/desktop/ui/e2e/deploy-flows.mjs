// The Deploy page against the scripted bridge: a live test on a local video paints its boxes in
// the class colour, reports its snapshots and is stopped when another model is chosen; an export
// lists its results; a service package is built and opened; a reflux folder is imported. Against
// the real back end, the live test runs the fake worker's "live" job on a clip made by ffmpeg.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { invoke, testClip } from './harness.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '../../../..');

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__bridgeEmit(e, p), [event, payload]);
const message = (page, text) => page.waitForSelector(`.ant-message-notice:has-text("${text}")`, { timeout: 15000 });

const PROJECT = {
  path: '/data/helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 },
};
const RUN = {
  id: 4,
  name: 'run 4',
  dir: 'run_4',
  engine: 'torchvision',
  status: 'done',
  config: { model: 'yolox_s', imgSize: 640, classes: ['helmet'] },
  bestMap50: 0.734,
  createdAt: 1766000000,
  hasWeights: true,
  hasOnnx: false,
};
const COLOR = [0x3d, 0x8b, 0xfd];

// Waits until the live canvas shows a box edge in `want` at the left edge of a box x, y, w, h of a
// 160 x 120 frame, half-way down (the stroke is two device pixels wide around the edge).
async function boxEdgeIn(page, want, [x, y, , h]) {
  await page.waitForFunction(
    ([want, x, y]) => {
      const c = document.querySelector('[data-testid="live-canvas"]');
      if (!c || c.width === 0) return false;
      const k = c.width / 160;
      const row = c.getContext('2d').getImageData(Math.round(x * k) - 3, Math.round(y * k), 7, 1).data;
      for (let i = 0; i < 7; i++) if (want.every((v, j) => Math.abs(row[i * 4 + j] - v) <= 8)) return true;
      return false;
    },
    [want, x, y + h / 2],
    { timeout: 30000 },
  );
}

// The fake worker's interpreter: OpenCV stands in by an empty module, the live job plays the clip
// over and over, names its class "helmet" and answers every snapshot with the first frame.
function fakePython(dir) {
  mkdirSync(join(dir, 'site', 'cv2'), { recursive: true });
  writeFileSync(join(dir, 'site', 'cv2', '__init__.py'), '');
  const opts = JSON.stringify({ loop: true, classes: ['helmet'], snapshot_first: true });
  const p = join(dir, 'python');
  writeFileSync(
    p,
    `#!/bin/sh\nexport PYTHONPATH="${join(repo, 'testing/worker')}:${join(dir, 'site')}"\nexport PYTHONDONTWRITEBYTECODE=1\nexport TLOOM_FAKE_JOB_OPTS='${opts}'\nexec /usr/bin/python3 -S "$@"\n`,
    { mode: 0o755 },
  );
  return p;
}

// No process of the project's live job is left (it goes right after "stopped").
async function expectNoLiveWorker(folder) {
  const job = join(folder, '.cache', 'live.json');
  for (let i = 0; i < 100; i++) {
    const ps = execFileSync('/usr/bin/ps', ['-eo', 'args']).toString();
    if (!ps.includes(`tloom_worker live ${job}`)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the live worker is still running after the model switch');
}

// Two finished detection runs with weights, as training leaves them.
function addRuns(folder) {
  for (const dir of ['r1', 'r2']) {
    mkdirSync(join(folder, 'runs', dir), { recursive: true });
    writeFileSync(join(folder, 'runs', dir, 'best.pt'), 'weights');
  }
  execFileSync('/usr/bin/python3', [
    '-c',
    `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for d in ("r1", "r2"):
    db.execute("INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?, 'yolo', 'detect', 'done', '{}', 1)", (d,))
db.commit()`,
    join(folder, 'annotations.db'),
  ]);
}

const SCRIPT = {
  current_project: { ok: PROJECT },
  project_stats: { ok: PROJECT.stats },
  list_images: { ok: { total: 0, items: [] } },
  last_import: { ok: null },
  list_labels: { ok: [{ id: 1, name: 'helmet', color: '#3d8bfd', count: 0, prompt: null, description: null }] },
  list_runs: { ok: [RUN, { ...RUN, id: 3, name: 'run 3', bestMap50: null }] },
  split_summary: { ok: { train: 8, val: 2, test: 0, unset: 0 } },
  running_run: { ok: null },
  list_versions: { ok: [] },
  live_start: { ok: null },
  live_stop: { ok: null },
  live_conf: { ok: null },
  live_snapshot: { ok: null },
  'plugin:dialog|open': { ok: '/videos/gate.mp4' },
  export_formats: {
    ok: [
      { format: 'onnx', path: '/out/helmet_模型/model.onnx', ok: true, note: '' },
      { format: 'openvino', path: '', ok: false, note: 'no openvino' },
    ],
  },
  build_service: { ok: '/out/site' },
  reveal_path: { ok: null },
  import_images: { ok: { added: 2, duplicated: 1, failed: [] } },
};

export function registerDeployFlows(test, { expect, shots }) {
  test(
    'deploy: a live test paints boxes, reports snapshots and stops on a model switch; export, service, reflux (scripted)',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.deployParent': '/out' }, script: SCRIPT });
      await page.waitForSelector('[data-nav="deploy"]:not([disabled])', { timeout: 15000 });
      await page.click('[data-nav="deploy"]');
      await page.waitForSelector('[data-testid="live-test"]');
      await page.click('[data-testid="live-kind"] .ant-segmented-item:has-text("本地视频")');
      await page.click('[aria-label="pick-video"]');
      await page.waitForFunction(
        () => document.querySelector('[data-testid="live-file"]')?.value === '/videos/gate.mp4',
      );
      await page.click('[data-testid="live-start"]');
      await page.waitForSelector('[data-testid="live-stop"]');
      const start = (await calls(page, 'live_start'))[0].args;
      expect(start.runId === 4 && start.source === '/videos/gate.mp4', `the start: ${JSON.stringify(start)}`);

      await emit(page, 'live', {
        kind: 'open',
        data: { type: 'open', classes: ['helmet'], width: 160, height: 120, device: 'cpu' },
      });
      const jpg = await page.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 160;
        c.height = 120;
        const g = c.getContext('2d');
        g.fillStyle = '#808080';
        g.fillRect(0, 0, 160, 120);
        return c.toDataURL('image/jpeg', 0.9).split(',')[1];
      });
      await emit(page, 'live', {
        kind: 'frame',
        data: { type: 'frame', jpg, w: 160, h: 120, fps: 12, ms: 9, boxes: [[40, 30, 80, 60, 0, 0.91]] },
      });
      await page.waitForSelector('[data-testid="live-stat"]:has-text("helmet 1")');
      // The box's left edge, half-way down, is stroked in the label's colour.
      await page.waitForFunction(
        ([want]) => {
          const c = document.querySelector('[data-testid="live-canvas"]');
          if (!c || c.width === 0) return false;
          const k = c.width / 160;
          // The stroke is two device pixels wide around the edge: one of the pixels there is all colour.
          const row = c.getContext('2d').getImageData(Math.round(40 * k) - 3, Math.round(60 * k), 7, 1).data;
          for (let x = 0; x < 7; x++) if (want.every((v, i) => Math.abs(row[x * 4 + i] - v) <= 8)) return true;
          return false;
        },
        [COLOR],
        { timeout: 15000 },
      );

      await page.click('[data-testid="live-snapshot"]');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'live_snapshot'));
      await emit(page, 'live', { kind: 'snapshot', data: { added: 1, duplicated: 0 } });
      await message(page, '已加入数据集（未标注）');
      await emit(page, 'live', { kind: 'snapshot', data: { added: 0, duplicated: 1 } });
      await message(page, '这张和已有图片重复，没有重复加入');
      await page.screenshot({ path: join(shots, 'deploy-live.png') });

      // Another model remounts the panel: the running test is stopped.
      await page.click('[data-testid="deploy-model"] .ant-select-selector');
      await page.click('.ant-select-item-option:has-text("模型：run 3 · mAP50 —")');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'live_stop'));
      await page.waitForSelector('[data-testid="live-start"]');

      await page.click('.ant-tabs-tab:has-text("导出模型")');
      await page.click('[data-testid="export-run"]');
      await page.waitForSelector('[data-testid="export-results"]');
      const exp = (await calls(page, 'export_formats'))[0].args;
      expect(
        JSON.stringify(exp.formats) === '["onnx","openvino"]' &&
          exp.runId === 3 &&
          exp.outDir.startsWith('/out/helmet_模型_'),
        `the export: ${JSON.stringify(exp)}`,
      );

      await page.click('.ant-tabs-tab:has-text("推理服务包")');
      await page.fill('[data-testid="stream-url-0"]', 'rtsp://u:pw@cam/1');
      await page.click('[data-testid="service-build"]');
      await page.waitForSelector('[data-testid="service-done"]');
      await page.click('.ant-modal-confirm-btns .ant-btn-primary');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'reveal_path'));
      expect((await calls(page, 'reveal_path'))[0].args.path === '/out/site', 'the package is opened');
      const stored = await page.evaluate(() => localStorage.getItem('tloom.serviceForm'));
      expect(!stored.includes('pw@'), `no password is stored: ${stored}`);

      await page.click('.ant-tabs-tab:has-text("现场回流")');
      await page.evaluate(() => {
        window.__bridgeScript['plugin:dialog|open'] = { ok: '/site/reflux' };
      });
      await page.click('[data-testid="reflux-import"]');
      await page.waitForSelector('[data-testid="reflux-result"]:has-text("导入 2 张，跳过重复 1 张")');
      await page.screenshot({ path: join(shots, 'deploy-reflux.png') });
    },
    { scriptedOnly: true },
  );

  test(
    'deploy: a live test on a local video with the fake worker paints its box, snapshots and stops on a model switch',
    async ({ open }) => {
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-deploy-'));
      const clip = join(parent, 'gate.mp4');
      testClip(clip, { seconds: 2 });
      const page = await open({ storage: { 'tloom.lang': 'zh' }, dialogAnswer: clip });
      try {
        await page.waitForSelector('.crumb strong');
        await invoke(page, 'save_settings', { settings: { python: fakePython(parent) } });
        const project = await invoke(page, 'create_project', { parent, name: 'deploy', task: 'detect' });
        await invoke(page, 'add_label', { name: 'helmet', color: '#3d8bfd' });
        addRuns(project.path);
        await page.reload();
        await page.waitForSelector('[data-nav="deploy"]:not([disabled])', { timeout: 15000 });
        await page.click('[data-nav="deploy"]');
        await page.waitForSelector('[data-testid="live-test"]');
        await page.click('[data-testid="live-kind"] .ant-segmented-item:has-text("本地视频")');
        await page.click('[aria-label="pick-video"]');
        await page.waitForFunction((p) => document.querySelector('[data-testid="live-file"]')?.value === p, clip);
        await page.click('[data-testid="live-start"]');
        await page.waitForSelector('[data-testid="live-stop"]');
        // The worker's box of its first class (x 40, y 30, 80 x 60 on a 160 x 120 frame).
        await page.waitForSelector('[data-testid="live-stat"]:has-text("helmet 1")', { timeout: 30000 });
        await boxEdgeIn(page, COLOR, [40, 30, 80, 60]);

        // Every snapshot is the first frame: added once, then a duplicate.
        await page.click('[data-testid="live-snapshot"]');
        await message(page, '已加入数据集（未标注）');
        await page.click('[data-testid="live-snapshot"]');
        await message(page, '这张和已有图片重复，没有重复加入');
        expect((await invoke(page, 'project_stats')).total === 1, 'one picture taken into the dataset');
        await page.screenshot({ path: join(shots, 'deploy-live-backend.png') });

        // The other model: the session ends and the panel is ready to start again.
        await page.click('[data-testid="deploy-model"] .ant-select-selector');
        await page.click('.ant-select-item-option:not(.ant-select-item-option-selected)');
        await page.waitForSelector('[data-testid="live-start"]', { timeout: 15000 });
        await expectNoLiveWorker(project.path);
      } finally {
        await invoke(page, 'close_project').catch(() => {});
        // The settings outlive this flow: later ones expect the managed environment.
        await invoke(page, 'save_settings', { settings: { python: null } }).catch(() => {});
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
