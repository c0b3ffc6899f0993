// Assisted labelling against the scripted bridge: the editor's "标注本图 (P)" proposals, a batch
// pre-label with its progress and summary, a SAM click accepted with Enter, and the Data page's
// most-uncertain picker opening the editor on its queue. Against the real back end and the loopback
// platform, the rules drawer's chat, adoption, sync and platform switch, and a member's drawer.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { canvasBox, fittedPoint } from './canvas-view.mjs';
import { png } from './png.mjs';
import { startPlatform } from './vistary-flows.mjs';
import { invoke, memberCall, freePort } from './harness.mjs';

const W = 320;
const H = 240;

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);
const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__bridgeScript[c] = r), [cmd, reply]);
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
  dir: '/data/helmet/runs/4',
  engine: 'torchvision',
  status: 'done',
  config: { model: 'fasterrcnn_mobilenet_v3_large_fpn' },
  bestMap50: 0.734,
  createdAt: 1766000000,
  hasWeights: true,
  hasOnnx: false,
};

const image = (id) => ({ id, name: `img${id}.png`, width: W, height: H, status: 'todo', annotations: [] });

const SCRIPT = {
  current_project: { ok: PROJECT },
  project_stats: { ok: PROJECT.stats },
  list_images: {
    ok: { total: 3, items: [1, 2, 3].map((id) => ({ ...image(id), split: 'unset' })) },
  },
  last_import: { ok: null },
  list_image_ids: { ok: [1, 2, 3] },
  load_annotations: { ok: image(1) },
  list_labels: { ok: [{ id: 1, name: 'helmet', color: '#3d8bfd', count: 0, prompt: 'helmet', description: null }] },
  save_annotations: { ok: 'labeled' },
  list_runs: { ok: [{ ...RUN, id: 3, hasWeights: false }, RUN] },
  fill_label_prompts: { ok: 0 },
};

async function toScreen(page, x, y) {
  return fittedPoint(await page.evaluate(canvasBox), W, H, x, y);
}

async function openEditor(page) {
  await page.waitForSelector('[data-nav="annotate"]:not([disabled])', { timeout: 15000 });
  await page.click('[data-nav="annotate"]');
  await page.waitForFunction(() => document.querySelector('.image-name')?.textContent === 'img1.png', null, {
    timeout: 15000,
  });
  await page.waitForSelector('.annot-canvas');
  await page.waitForSelector('.assist-run:has-text("run 4 · mAP50 0.734")');
}

const lastSaved = async (page) => (await calls(page, 'save_annotations')).at(-1)?.args?.annotations ?? null;

export function registerAssistFlows(test, { expect, shots }) {
  test(
    'assist: P adds dashed proposals, a batch pre-label shows progress and its summary (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          ...SCRIPT,
          predict_image: {
            ok: {
              boxes: [
                { labelId: 1, x: 20, y: 30, w: 80, h: 60, score: 0.91 },
                // reaches past the right edge: kept within the picture
                { labelId: 1, x: 280, y: 100, w: 80, h: 50, score: 0.55 },
              ],
              polys: [],
              tags: [],
              poses: [],
            },
          },
          prelabel_all: { hold: true },
        },
      });
      await openEditor(page);
      await page.click('.annot-top .image-name');
      await page.keyboard.press('p');
      await message(page, '添加了 2 个预标注框（虚线），检查后按 Enter 通过');
      const predicted = await calls(page, 'predict_image');
      expect(
        predicted.length === 1 && JSON.stringify(predicted[0].args) === '{"runId":4,"imageId":1,"conf":0.4}',
        `predict_image arguments, got ${JSON.stringify(predicted.map((c) => c.args))}`,
      );
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 2);
      const rows = await page.$$eval('.objects-section .obj', (l) => l.map((e) => e.textContent ?? ''));
      expect(
        rows.every((r) => r.includes('模型')),
        `rows show the model as their source: ${rows}`,
      );
      await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
        timeout: 10000,
      });
      const saved = await lastSaved(page);
      expect(
        JSON.stringify(saved?.map((a) => [a.source, a.data])) ===
          JSON.stringify([
            ['model', [20, 30, 80, 60]],
            ['model', [280, 100, 40, 50]],
          ]),
        `saved proposals, got ${JSON.stringify(saved)}`,
      );
      // a second P finds only what is already there
      await page.keyboard.press('p');
      await message(page, '模型找到的目标都已经标过了');
      await page.screenshot({ path: join(shots, 'assist-proposals.png') });

      await page.click('[data-act="prelabel"]');
      await page.waitForSelector('.ant-modal-confirm-title:has-text("批量预标注（模型）")');
      await page.click('.prelabel-start');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'prelabel_all'));
      const started = await calls(page, 'prelabel_all');
      expect(JSON.stringify(started[0].args) === '{"runId":4,"conf":0.4}', 'prelabel_all arguments');
      await page.waitForSelector('.prelabel-progress');
      await emit(page, 'prelabel-progress', { done: 16, total: 40 });
      await page.waitForFunction(
        () => document.querySelector('.prelabel-progress .ant-progress-text')?.textContent === '40%',
      );
      expect(await page.isDisabled('[data-act="prelabel"]'), 'no second batch while one runs');
      await page.screenshot({ path: join(shots, 'assist-batch-progress.png') });
      await release(page, 'prelabel_all', { ok: { images: 38, boxes: 112 } });
      await message(page, '已预标注 38 张图片，共 112 个框');
      await page.waitForSelector('.prelabel-progress', { state: 'detached' });
      await page.waitForSelector('.ant-modal-confirm', { state: 'detached' });
      const unlistens = await calls(page, 'plugin:event|unlisten');
      expect(unlistens.length >= 1, 'the progress listener is stopped');
    },
    { scriptedOnly: true },
  );

  test(
    'assist: a SAM click outlines an object that Enter accepts (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          ...SCRIPT,
          sam_segment: { ok: { points: [100, 80, 180, 80, 180, 150, 100, 150], box: [100, 80, 80, 70], score: 0.97 } },
        },
      });
      await openEditor(page);
      await page.click('.annot-top .image-name');
      await page.keyboard.press('s');
      await page.waitForSelector('.sam-hint:has-text("点击目标自动选出轮廓")');
      const p = await toScreen(page, 140, 115);
      await page.mouse.click(p.x, p.y);
      await page.waitForSelector('.sam-hint:has-text("已选出目标 · Enter 采用为「helmet」")', { timeout: 10000 });
      const asked = await calls(page, 'sam_segment');
      const a = asked[0]?.args;
      expect(
        asked.length === 1 &&
          a.imageId === 1 &&
          a.bbox === null &&
          a.points.length === 1 &&
          Math.abs(a.points[0][0] - 140) < 2 &&
          Math.abs(a.points[0][1] - 115) < 2 &&
          a.points[0][2] === 1,
        `sam_segment arguments, got ${JSON.stringify(a)}`,
      );
      await page.screenshot({ path: join(shots, 'assist-sam-preview.png') });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 1);
      await page.waitForSelector('.sam-hint:has-text("点击目标自动选出轮廓")');
      await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
        timeout: 10000,
      });
      const saved = await lastSaved(page);
      expect(
        JSON.stringify(saved) ===
          JSON.stringify([{ labelId: 1, type: 'bbox', data: [100, 80, 80, 70], score: 0.97, source: 'sam' }]),
        `the accepted outline is saved as a box, got ${JSON.stringify(saved)}`,
      );
      expect((await calls(page, 'set_image_status')).length === 0, 'Enter accepted the outline, not the review');
    },
    { scriptedOnly: true },
  );

  test(
    'picker: ranks the waiting images and opens the editor on its queue (scripted)',
    async ({ open }) => {
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: { ...SCRIPT, uncertain_images: { hold: true } },
      });
      await page.waitForSelector('.page[data-page="data"]', { timeout: 15000 });
      await page.click('[data-menu="manage"]');
      await page.click('text=挑选最值得标的图（用模型）');
      await page.waitForSelector('.ant-modal-title:text-is("挑选最值得标的图")');
      await page.waitForSelector('[data-pick="run"]:has-text("run 4 · ")');
      await page.click('[data-pick="start"]');
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === 'uncertain_images'));
      const asked = await calls(page, 'uncertain_images');
      expect(JSON.stringify(asked[0].args) === '{"runId":4,"limit":100}', 'uncertain_images arguments');
      await emit(page, 'prelabel-progress', { done: 16, total: 40 });
      await page.waitForFunction(
        () => document.querySelector('[data-pick="progress"] .ant-progress-text')?.textContent === '40%',
      );
      await release(page, 'uncertain_images', {
        ok: [
          { imageId: 3, score: 1.1, detail: '1 个拿不准的目标，0 个有把握' },
          { imageId: 1, score: 0.6, detail: '1 个拿不准的目标，1 个有把握' },
        ],
      });
      await page.waitForFunction(() => document.querySelectorAll('.ant-modal .thumbs .thumb').length === 2);
      const captions = await page.$$eval('.ant-modal .thumbs .thumb .nm', (l) => l.map((e) => e.textContent));
      expect(captions.join('|') === '1. 1.10|2. 0.60', `captions, got ${captions}`);
      await page.screenshot({ path: join(shots, 'picker-ranking.png') });
      await answer(page, 'load_annotations', { ok: image(3) });
      await page.click('[data-pick="annotate"]');
      await page.waitForFunction(() => document.querySelector('.image-name')?.textContent === 'img3.png', null, {
        timeout: 15000,
      });
      const filter = await page.textContent('.annot-top .ant-segmented-item-selected');
      expect(filter === '模型挑选 2', `the queue is the selected filter, got ${filter}`);
      expect((await page.textContent('.annot-top')).includes('1/2'), 'the queue holds the two ranked images');
    },
    { scriptedOnly: true },
  );

  test(
    'rules: a chat proposal is adopted, synced and bound, and the platform switch asks first (scripted)',
    async ({ open }) => {
      const rules = (description, ruleSet) => ({
        instructions: '只看通道',
        classes: [{ id: 1, name: 'helmet', prompt: 'helmet', description }],
        ruleSet,
      });
      const page = await open({
        storage: { 'tloom.lang': 'zh' },
        script: {
          ...SCRIPT,
          ai_rules: { ok: rules('', '') },
          ai_chat_rules: {
            ok: {
              reply: '整理好了',
              rules: {
                instructions: null,
                classes: [{ id: 1, name: 'helmet', prompt: '', description: '带帽檐的硬帽' }],
              },
              preview: {
                boxes: [{ labelId: 1, x: 20, y: 30, w: 80, h: 60, score: 0.9 }],
                polys: [],
                tags: [],
                poses: [],
              },
              previewImageId: 1,
            },
          },
          ai_save_rules: { ok: null },
          ai_sync_rules: { ok: 'rs-1' },
          ai_rule_set_info: { ok: { code: 'rs-1', enabled: false, scenes: ['*'], name: 'Tagloom · helmet' } },
          ai_rules_platform_enabled: { ok: null },
        },
      });
      await openEditor(page);
      await page.click('[data-act="open-rules"]');
      await page.waitForSelector('.rules-drawer .rules-chat-input');
      await page.fill('.rules-chat-input', '安全帽要带帽檐');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('.rules-chat-msg.assistant:has-text("整理好了")');
      const chat = await calls(page, 'ai_chat_rules');
      expect(
        JSON.stringify(chat[0].args) === '{"messages":[{"role":"user","content":"安全帽要带帽檐","imageId":1}]}',
        `ai_chat_rules arguments, got ${JSON.stringify(chat.map((c) => c.args))}`,
      );
      await page.screenshot({ path: join(shots, 'rules-chat.png') });
      await page.click('[data-act="apply-preview"]');
      await message(page, '添加了 1 个预标注框（虚线），检查后按 Enter 通过');
      await answer(page, 'ai_rules', { ok: rules('带帽檐的硬帽', '') });
      await page.click('[data-act="adopt"]');
      await message(page, '已采用 AI 建议的规则');
      const saved = await calls(page, 'ai_save_rules');
      expect(
        JSON.stringify(saved[0].args.classes.map((c) => c.description)) === '["带帽檐的硬帽"]' &&
          saved[0].args.instructions === '只看通道',
        `adopted rules, got ${JSON.stringify(saved[0].args)}`,
      );

      await page.click('.rules-drawer .ant-tabs-tab:has-text("当前规则")');
      await answer(page, 'ai_rules', { ok: rules('带帽檐的硬帽', 'rs-1') });
      await page.click('.rules-platform [data-act="sync"]');
      await message(page, '已同步到澄眺平台（规则 rs-1）');
      await page.waitForSelector('.rules-platform .ant-tag:has-text("已绑定平台规则 rs-1")');
      await page.waitForSelector('[data-act="platform-use"]');
      await page.click('[data-act="platform-use"]');
      await page.waitForSelector('.ant-modal-confirm-title:has-text("让澄眺平台的识别也用这套规则？")');
      await page.click('.ant-modal-confirm-btns button:has-text("取")');
      await page.waitForSelector('.ant-modal-confirm', { state: 'detached' });
      expect((await calls(page, 'ai_rules_platform_enabled')).length === 0, 'cancel sends nothing');
      await page.click('[data-act="platform-use"]');
      await page.click('.ant-modal-confirm-btns .ant-btn-primary');
      await message(page, '澄眺平台的识别也会按这套规则了');
      const switched = await calls(page, 'ai_rules_platform_enabled');
      expect(JSON.stringify(switched.map((c) => c.args)) === '[{"enabled":true}]', 'switched on once');
      await page.screenshot({ path: join(shots, 'rules-bound.png') });
    },
    { scriptedOnly: true },
  );

  test(
    'rules: chat, adopt, sync and the asked-for switch against the loopback platform, then a member reads them',
    async ({ open }) => {
      const platform = await startPlatform({
        chat: {
          reply: '整理好了',
          rules: { instructions: null, classes: [{ name: 'helmet', description: '带帽檐的硬帽' }] },
          detections: [{ box: [20, 30, 100, 90], name: 'helmet', confidence: 0.9 }],
        },
      });
      const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-rules-'));
      const host = await open({ storage: { 'tloom.lang': 'zh', 'tloom.vistary': '1' } });
      let settings = null;
      try {
        await host.waitForSelector('.crumb strong');
        settings = (await invoke(host, 'env_status', { refresh: false })).settings;
        await invoke(host, 'save_settings', { settings: { ...settings, aiUrl: platform.base, aiKey: 'vy-test-key' } });
        mkdirSync(join(parent, 'pics'));
        writeFileSync(join(parent, 'pics', 'img1.png'), png(W, H, [90, 120, 160]));
        await invoke(host, 'create_project', { parent, name: 'rules', task: 'detect' });
        await invoke(host, 'import_images', { paths: [join(parent, 'pics')], copy: true });
        await invoke(host, 'add_label', { name: 'helmet', color: '#e5534b' });
        await invoke(host, 'ai_save_rules', { instructions: '只看通道', classes: [] });
        const ann = await invoke(host, 'team_add_member', { name: 'Ann', role: 'annotator', password: 'pw-ann-1' });
        await invoke(host, 'team_assign', { options: { memberIds: [ann.id], scope: 'unassigned', perPerson: 1 } });

        await host.reload();
        await host.waitForSelector('[data-nav="annotate"]:not([disabled])', { timeout: 15000 });
        await host.click('[data-nav="annotate"]');
        await host.waitForSelector('.annot-canvas', { timeout: 15000 });
        await host.click('[data-act="open-rules"]');
        await host.waitForSelector('.rules-drawer .rules-chat-input');
        await host.fill('.rules-chat-input', '安全帽要带帽檐');
        await host.keyboard.press('Control+Enter');
        await host.waitForSelector('.rules-chat-msg.assistant:has-text("整理好了")', { timeout: 30000 });
        await host.click('[data-act="adopt"]');
        await message(host, '已采用 AI 建议的规则');
        let rules = await invoke(host, 'ai_rules');
        expect(
          rules.instructions === '只看通道' && rules.classes[0]?.description === '带帽檐的硬帽' && rules.ruleSet === '',
          `adopted, not bound yet: ${JSON.stringify(rules)}`,
        );

        await host.click('.rules-drawer .ant-tabs-tab:has-text("当前规则")');
        await host.click('.rules-platform [data-act="sync"]');
        await message(host, '已同步到澄眺平台（规则 rs-1）');
        await host.waitForSelector('.rules-platform .ant-tag:has-text("已绑定平台规则 rs-1")');
        await host.click('[data-act="platform-use"]');
        await host.waitForSelector('.ant-modal-confirm-title:has-text("让澄眺平台的识别也用这套规则？")');
        await host.click('.ant-modal-confirm-btns button:has-text("取")');
        await host.waitForSelector('.ant-modal-confirm', { state: 'detached' });
        expect((await invoke(host, 'ai_rule_set_info')).enabled === false, 'cancel leaves the platform off');
        await host.click('[data-act="platform-use"]');
        await host.click('.ant-modal-confirm-btns .ant-btn-primary');
        await message(host, '澄眺平台的识别也会按这套规则了');
        expect((await invoke(host, 'ai_rule_set_info')).enabled === true, 'the platform uses the rules');
        await host.screenshot({ path: join(shots, 'rules-backend-bound.png') });

        // A member in the browser: the same rules, no platform section, and no saving while
        // members may not edit the classes.
        const port = await freePort();
        await invoke(host, 'share_start', {
          options: {
            mode: 'lan',
            port,
            relayUrl: '',
            relaySecret: '',
            vistaryRelayUrl: '',
            hostName: '老王',
            allowAi: true,
            watermark: false,
            membersEditLabels: false,
            shareId: '',
          },
        });
        const member = await open({
          storage: { 'tloom.lang': 'zh', 'tloom.vistary': '1' },
          noBridge: true,
          url: `http://127.0.0.1:${port}/`,
        });
        await member.waitForSelector('[data-testid="login-name"]', { timeout: 15000 });
        await member.fill('[data-testid="login-name"]', 'Ann');
        await member.fill('[data-testid="login-password"]', 'pw-ann-1');
        await member.click('[data-testid="login-submit"]');
        await member.waitForSelector('.annot-canvas', { timeout: 15000 });
        await member.click('[data-act="open-rules"]');
        await member.click('.rules-drawer .ant-tabs-tab:has-text("当前规则")');
        await member.waitForFunction(
          () => document.querySelector('.rules-drawer .rules-instructions')?.value === '只看通道',
          null,
          { timeout: 15000 },
        );
        expect(
          (await member.inputValue('.rules-class[data-class="helmet"] textarea')) === '带帽檐的硬帽',
          'the class description',
        );
        expect(!(await member.$('.rules-drawer .rules-platform')), 'no platform section for a member');
        expect(await member.isDisabled('.rules-drawer .rules-instructions'), 'nothing to edit while editing is off');
        const refused = await memberCall(member, 'ai_save_rules', { instructions: '全都要', classes: [] });
        expect(
          refused.status !== 200 && JSON.stringify(refused.body).includes('发起人没有开放修改类别，请联系发起人'),
          `saving refused: ${JSON.stringify(refused)}`,
        );
        expect((await invoke(host, 'ai_rules')).instructions === '只看通道', 'the rules stay');
        await member.screenshot({ path: join(shots, 'rules-backend-member.png') });
      } finally {
        await invoke(host, 'share_stop').catch(() => {});
        if (settings) await invoke(host, 'save_settings', { settings }).catch(() => {});
        platform.stop();
        rmSync(parent, { recursive: true, force: true });
      }
    },
    { backendOnly: true },
  );
}
