// The evaluation tools against the scripted bridge: the Evaluate page re-evaluates a run with its
// log line, shows the report export's failure, runs a stream false-positive test that is stopped
// early and adds its frames as negatives; the Train page imports an ONNX model and previews the
// augmentation.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { png } from './png.mjs';
import { EVALUATION_REPLIES, PREVIEW_BASE64 } from './scripted-bridge.js';
import { invoke } from './harness.mjs';

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);
const release = (page, cmd, reply) => page.evaluate(([c, r]) => window.__bridgeRelease(c, r), [cmd, reply]);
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
  config: { model: 'yolox_s', epochs: 10, imgSize: 640 },
  bestMap50: 0.734,
  createdAt: 1766000000,
  hasWeights: true,
  hasOnnx: false,
};

const curve = [0.2, 0.3, 0.4, 0.5].map((conf, i) => ({
  conf,
  precision: 0.6 + i * 0.1,
  recall: 0.9 - i * 0.1,
  f1: 0.7,
  tp: 9 - i,
  fp: 4 - i,
  fn: 1 + i,
}));
const split = (images) => ({
  images,
  map50: 0.734,
  map: 0.41,
  precision: 0.8,
  recall: 0.5,
  perClass: [{ index: 0, name: 'helmet', gt: 30, precision: 0.8, recall: 0.5, ap50: 0.734 }],
  confusion: [
    [20, 10],
    [3, 0],
  ],
  thresholds: { best: { conf: 0.3, precision: 0.7, recall: 0.8 }, curve, perClass: [] },
  errors: [
    { imageId: 1, missed: 2, extra: 0, wrong: 0 },
    { imageId: 2, missed: 0, extra: 1, wrong: 0 },
  ],
});
const EVAL = { classes: ['helmet'], bestEpoch: 8, splits: { val: split(6), test: split(4) } };
const image = (id) => ({ id, name: `img${id}.png`, width: 32, height: 32, status: 'todo', split: 'unset' });

const SCRIPT = {
  ...EVALUATION_REPLIES,
  current_project: { ok: PROJECT },
  project_stats: { ok: PROJECT.stats },
  list_images: { ok: { total: 3, items: [1, 2, 3].map(image) } },
  last_import: { ok: null },
  list_labels: { ok: [{ id: 1, name: 'helmet', color: '#3d8bfd', count: 0, prompt: null, description: null }] },
  list_runs: { ok: [RUN, { ...RUN, id: 3, name: 'run 3', hasWeights: false }] },
  run_detail: { ok: { run: RUN, metrics: [], eval: EVAL, log: [], error: null } },
  split_summary: { ok: { train: 8, val: 2, test: 0, unset: 0 } },
  running_run: { ok: null },
  list_versions: { ok: [] },
  'plugin:dialog|save': { ok: '/out/report.html' },
};

// A loopback server that only counts what reaches it: the bait inside the report's user data.
function baitServer() {
  let hits = 0;
  const server = createServer((req, res) => {
    hits++;
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(png(1, 1, [255, 0, 0]));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ port: server.address().port, hits: () => hits, close: () => new Promise((r) => server.close(r)) }),
    ),
  );
}

// The written report opened from file:// in a fresh context: every request and dialog is logged,
// and nothing but the file may be asked for.
async function openReportOffline(page, file, bait, { expect, shots }) {
  const ctx = await page.context().browser().newContext();
  const requests = [];
  const dialogs = [];
  try {
    ctx.on('request', (r) => requests.push(r.url()));
    const view = await ctx.newPage();
    view.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    const url = pathToFileURL(file).href;
    await view.goto(url, { waitUntil: 'load' });
    const laid = await view.evaluate(() => ({
      charts: [...document.querySelectorAll('svg.chart')].filter((s) => s.getBoundingClientRect().width > 100).length,
      images: [...document.querySelectorAll('.imgs img')].filter(
        (i) => i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width > 20,
      ).length,
      scripts: document.scripts.length,
    }));
    await view.screenshot({ path: join(shots, 'delivery-report.png'), fullPage: true });
    expect(laid.charts === 3, `three charts laid out, got ${laid.charts}`);
    expect(laid.images === 7, `seven error samples shown, got ${laid.images}`);
    expect(laid.scripts === 0, 'no script');
    expect(JSON.stringify(requests) === JSON.stringify([url]), `only the file is requested: ${requests.join(' ')}`);
    expect(dialogs.length === 0, `no dialog: ${dialogs.join(' ')}`);
    expect(bait.hits() === 0, `the bait was fetched ${bait.hits()} times`);
  } finally {
    await ctx.close();
  }
}

export function registerEvalFlows(test, { expect, shots }) {
  test(
    'evaluate: the delivery report of a run, exported from the page and opened offline (back end)',
    async ({ open }) => {
      const bait = await baitServer();
      const tmp = mkdtempSync(join(tmpdir(), 'tagloom-e2e-report-'));
      try {
        const pictures = join(tmp, 'pictures');
        mkdirSync(pictures);
        const paths = [];
        for (let i = 0; i < 9; i++) {
          const p = join(pictures, `p${i}.png`);
          writeFileSync(p, png(40 + i, 30, [(i * 28) % 256, 120, 240 - i * 20]));
          paths.push(p);
        }
        const target = join(tmp, 'out', '交付', 'report.html');
        const page = await open({ storage: { 'tloom.lang': 'zh' }, dialogAnswer: target });
        await page.waitForSelector('.crumb');
        const project = await invoke(page, 'create_project', { parent: tmp, name: "工地 & 'site'", task: 'detect' });
        await invoke(page, 'import_images', { paths, copy: true });
        const ids = (await invoke(page, 'list_images', { status: null, offset: 0, limit: 50 })).items.map((r) => r.id);
        // The third error's image is deleted: seven of the first eight are shown.
        await invoke(page, 'delete_images', { scope: 'ids', ids: [ids[8]] });
        const names = [`<img src=http://127.0.0.1:${bait.port}/x>`, '<img src=x onerror=alert(1)>'];
        for (const [i, name] of names.entries())
          await invoke(page, 'add_label', { name, color: i ? '#3d8bfd' : '#2fb67c' });

        // A run as training and the evaluation tools leave it.
        const run = join(project.path, 'runs', 'r1');
        mkdirSync(run, { recursive: true });
        writeFileSync(join(run, 'best.pt'), 'weights');
        const config = {
          model: 'yolox_s',
          epochs: 3,
          imgSize: 640,
          batch: 8,
          lr: 0.01,
          images: { train: 6, val: 2, test: 1 },
        };
        execFileSync('sqlite3', [
          join(project.path, 'annotations.db'),
          `INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES ('r1', 'torchvision', 'detect', 'done', '${JSON.stringify(config)}', 1766000000)`,
        ]);
        writeFileSync(
          join(run, 'metrics.jsonl'),
          [0.3, 0.5, 0.7]
            .map((m, i) => JSON.stringify({ epoch: i + 1, map50: m, map: m / 2, loss: 3 - i, time: 60 * (i + 1) }))
            .join('\n') + '\n',
        );
        const split = {
          images: 2,
          map50: 0.7,
          map: 0.35,
          precision: 0.8,
          recall: 0.6,
          perClass: names.map((name) => ({ name, gt: 3, precision: 0.8, recall: 0.6, ap50: 0.7 })),
          confusion: [
            [3, 0, 1],
            [0, 2, 0],
            [1, 0, 0],
          ],
          thresholds: {
            best: { conf: 0.35, precision: 0.8, recall: 0.6 },
            curve: [0.1, 0.35, 0.6].map((conf) => ({ conf, precision: 0.5 + conf / 2, recall: 1 - conf, f1: 0.7 })),
            perClass: names.map((name) => ({ name, conf: 0.35, precision: 0.8, recall: 0.6 })),
          },
          errors: [
            { imageId: ids[0] },
            { missed: 1 },
            { imageId: ids[8] },
            ...ids.slice(1, 8).map((imageId) => ({ imageId })),
          ],
        };
        writeFileSync(join(run, 'eval.json'), JSON.stringify({ splits: { val: split }, classes: names, bestEpoch: 3 }));
        writeFileSync(
          join(run, 'fptest.json'),
          JSON.stringify({
            source: 'night.mp4',
            seconds: 1800,
            conf: 0.5,
            alarms: 3,
            perHour: 6.0,
            perClass: { [names[1]]: 3 },
          }),
        );

        await page.reload();
        await page.waitForSelector('[data-nav="eval"]:not([disabled])', { timeout: 15000 });
        await page.click('[data-nav="eval"]');
        await page.waitForSelector('[data-testid="eval-report"]:not([disabled])', { timeout: 15000 });
        await page.click('[data-testid="eval-report"]');
        await message(page, '报告已导出，用浏览器打开后可以「打印 → 另存为 PDF」。');
        await page.waitForSelector('.ant-message-notice a:has-text("打开所在文件夹")');
        expect(existsSync(target), 'the report is written where the dialog said');
        const html = readFileSync(target, 'utf8');
        expect(html.startsWith('<!doctype html><html lang="zh-CN">') && html.endsWith('</html>'), 'one page');
        await openReportOffline(page, target, bait, { expect, shots });
      } finally {
        await bait.close();
        rmSync(tmp, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );

  test(
    'evaluate: re-evaluation with its log, the report failure, a stopped stream test and its negatives (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: { ...SCRIPT, evaluate_run: { hold: true }, fp_test: { hold: true } },
      });
      await page.waitForSelector('[data-nav="eval"]:not([disabled])', { timeout: 15000 });
      await page.click('[data-nav="eval"]');
      await page.waitForSelector('[data-testid="eval-cards"]');
      const kpis = await page.$$eval('[data-testid="eval-cards"] .kpi', (l) => l.map((k) => k.textContent));
      expect(JSON.stringify(kpis) === '["0.734","0.410","80.0%","50.0%"]', `the four cards: ${kpis}`);
      expect(
        (await page.textContent('[data-testid="eval-description"]')).startsWith(
          '用第 8 轮的最好模型，在验证集上（6 张）。',
        ),
        'the description names the epoch and the split',
      );
      expect((await page.$$('[data-testid="confusion"] thead th')).length === 3, 'two labels and the corner');
      expect(
        (await page.textContent('[data-testid="threshold-point"]')).includes('找对 8、误报 3、漏掉 2'),
        'the slider starts at the recommended point',
      );
      // The test split keeps its place after a re-evaluation.
      await page.click('[data-testid="eval-split"] .ant-segmented-item:has-text("测试集")');
      await page.waitForFunction(() =>
        document.querySelector('[data-testid="eval-description"]')?.textContent?.includes('在测试集上（4 张）'),
      );

      await page.click('[data-testid="eval-run"]');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'evaluate_run'));
      await emit(page, 'eval-log', '导出当前数据…');
      await page.waitForSelector('[data-testid="eval-log"]:has-text("导出当前数据…")');
      await release(page, 'evaluate_run', { ok: null });
      await message(page, '评估完成');
      expect(!(await page.$('[data-testid="eval-log"]')), 'the log line goes with the evaluation');
      expect(
        (await page.textContent('[data-testid="eval-description"]')).includes('在测试集上（4 张）'),
        'the chosen split stays',
      );
      expect((await calls(page, 'evaluate_run'))[0].args.runId === 4, 'the selected run is evaluated');

      // A failed export shows its text.
      await page.click('[data-testid="eval-report"]');
      await message(page, 'unknown command: export_report');
      const save = (await calls(page, 'plugin:dialog|save'))[0].args.options;
      expect(save.defaultPath === 'helmet_run 4_模型报告.html', `default report name ${save.defaultPath}`);

      // A stream test with credentials, stopped early.
      await page.fill('[data-testid="fp-source"]', 'rtsp://admin:p@ss@127.0.0.1:8554/live');
      await page.waitForSelector('[data-testid="fp-minutes"]');
      await page.click('[data-testid="fp-start"]');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'fp_test'));
      const config = (await calls(page, 'fp_test'))[0].args.config;
      expect(
        config.maxSeconds === 600 && config.conf === 0.3 && config.source === 'rtsp://admin:p@ss@127.0.0.1:8554/live',
        `the config: ${JSON.stringify(config)}`,
      );
      const stored = await page.evaluate(() => localStorage.getItem('tloom.fpSource'));
      expect(stored === 'rtsp://127.0.0.1:8554/live', `no credentials are stored: ${stored}`);
      await emit(page, 'fptest', { type: 'progress', seconds: 30, total: 600, alarms: 1 });
      await emit(page, 'fptest', {
        type: 'alarm',
        t: 12,
        labels: ['helmet'],
        preview: PREVIEW_BASE64,
        path: '/c/f1.jpg',
      });
      await emit(page, 'fptest', { type: 'alarm', t: 75, labels: ['helmet'], preview: PREVIEW_BASE64 });
      await page.waitForSelector('text=已测 30 秒 · 报警 1 次');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="fp-alarms"] .thumb').length === 2);
      await page.click('[data-testid="fp-stop"]');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'stop_fp_test'));
      await release(page, 'fp_test', { ok: { seconds: 90, alarms: 2, perHour: 80, perClass: { helmet: 2 } } });
      await page.waitForSelector('[data-testid="fp-result"]');
      expect((await page.textContent('[data-testid="fp-per-class"]')) === 'helmet 2', 'alarms by class');
      await page.screenshot({ path: join(shots, 'eval-page.png') });
      await page.click('[data-testid="fp-negatives"]');
      await page.waitForSelector('.ant-modal-confirm-title:has-text("把 1 张误报帧加进数据集？")');
      await page.click('.ant-modal-confirm-btns .ant-btn-primary');
      await message(page, '已加入 1 张负样本');
      expect(
        JSON.stringify((await calls(page, 'import_negatives'))[0].args.paths) === '["/c/f1.jpg"]',
        'only frames with a file are added',
      );
    },
    { scriptedOnly: true },
  );

  test(
    'train page: an ONNX model inspected and imported, the augmentation previewed (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: {
          'tloom.lang': 'zh',
          'tloom.trainAdv': '1',
          // A YOLOX model would show its own notice in place of the panel.
          'tloom.trainConfig.detect': JSON.stringify({ model: 'frcnn_mobilenet', imgSize: 640 }),
        },
        script: { ...SCRIPT, 'plugin:dialog|open': { ok: '/models/Best.ONNX' } },
      });
      await page.waitForSelector('[data-nav="train"]:not([disabled])', { timeout: 15000 });
      await page.click('[data-nav="train"]');
      await page.waitForSelector('.train-page');

      await page.click('[data-testid="import-external"]');
      await page.click('[data-testid="onnx-pick"]');
      await page.waitForSelector('[data-testid="onnx-ticks"]');
      expect((await page.inputValue('[data-testid="onnx-name"]')) === 'Best', 'the name comes from the file');
      const ok = page.locator('.ant-modal-footer .ant-btn-primary');
      const boxes = page.locator('[data-testid="onnx-ticks"] input[type="checkbox"]');
      expect((await boxes.nth(1).isChecked()) && !(await boxes.nth(0).isChecked()), 'the project label is ticked');
      await boxes.nth(1).uncheck();
      expect(await ok.isDisabled(), 'no ticked class, no import');
      await boxes.nth(0).check();
      await ok.click();
      await message(page, '已导入，可以在标注页用它预标注，或在评估页评估');
      const model = (await calls(page, 'import_onnx'))[0].args;
      expect(
        model.path === '/models/Best.ONNX' && JSON.stringify(model.model.useClasses) === '[0]',
        `the import: ${JSON.stringify(model)}`,
      );
      await page.waitForFunction(
        () => (window.__bridgeCalls ?? []).filter((c) => c.cmd === 'run_detail').at(-1)?.args?.id === 9,
      );

      await page.click('.train-advanced .ant-collapse-header');
      await page.waitForSelector('[data-testid="aug-panel"]');
      await page.click('[data-testid="aug-panel"] .ant-segmented-item:has-text("标准")');
      await page.waitForSelector('.train-advanced .ant-collapse-header:has-text("· 标准")');
      await page.click('[data-testid="aug-preview"]');
      await page.waitForFunction(() => document.querySelectorAll('.aug-grid img').length === 8);
      const aug = (await calls(page, 'aug_preview'))[0].args;
      expect(
        aug.aug.blur === 0.1 && aug.aug.scale === 0.2 && aug.imgSize === 640,
        `the preview: ${JSON.stringify(aug)}`,
      );
      await page.screenshot({ path: join(shots, 'aug-preview.png') });
    },
    { scriptedOnly: true },
  );
}
