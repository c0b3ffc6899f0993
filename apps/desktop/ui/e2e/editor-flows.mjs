// Labelling flows in the annotation editor against the real back end: one small project per task
// type, labelled with mouse and keyboard, then the page is reloaded and everything is looked up again,
// on the page and through the commands.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from './png.mjs';
import { canvasBox, fittedPoint } from './canvas-view.mjs';
import { invoke } from './harness.mjs';

const W = 320;
const FAKE_WORKER = join(dirname(fileURLToPath(import.meta.url)), '../../../../testing/worker');
const H = 240;

function imageFolder(count) {
  const dir = mkdtempSync(join(tmpdir(), 'tagloom-e2e-edit-'));
  mkdirSync(join(dir, 'images'));
  for (let i = 0; i < count; i++)
    writeFileSync(join(dir, 'images', `p${i}.png`), png(W, H, [30 + i * 50, 120, 200 - i * 40]));
  return dir;
}

const near = (a, b, tol = 1.5) => Math.abs(a - b) <= tol;

// Under the canvas's fitted view, which F restores.
async function toScreen(page, x, y) {
  return fittedPoint(await page.evaluate(canvasBox), W, H, x, y);
}

async function dragImage(page, [x0, y0], [x1, y1]) {
  const a = await toScreen(page, x0, y0);
  const b = await toScreen(page, x1, y1);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 8 });
  await page.mouse.up();
}

// Spaced wider than the double-click window, which would close an open outline.
async function clickImage(page, x, y, { shift = false } = {}) {
  const p = await toScreen(page, x, y);
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.click(p.x, p.y);
  if (shift) await page.keyboard.up('Shift');
  await page.waitForTimeout(450);
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent ?? '');
const objectCount = (page) => page.$$eval('.objects-section .obj', (l) => l.length);

async function waitSaved(page) {
  await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '已保存', null, {
    timeout: 10000,
  });
}

async function waitImage(page, name) {
  await page.waitForFunction((n) => document.querySelector('.image-name')?.textContent === n, name, { timeout: 10000 });
  await page.waitForSelector('.annot-canvas');
}

// Keys go to the page, not to the field that had focus.
async function focusPage(page) {
  await page.click('.annot-top .image-name');
}

async function statusTag(page) {
  return page.$eval('.annot-top', (e) => [...e.querySelectorAll('.ant-tag')].map((t) => t.textContent).join(','));
}

// Creates the project and imports the images through the commands, then shows it as a user would
// find it after a start: the app takes up the open project, the user goes to the editor.
async function setUp(page, task, count) {
  await page.waitForSelector('.crumb strong');
  const parent = mkdtempSync(join(tmpdir(), 'tagloom-e2e-proj-'));
  const images = imageFolder(count);
  const project = await invoke(page, 'create_project', { parent, name: task, task });
  const imported = await invoke(page, 'import_images', { paths: [join(images, 'images')], copy: true });
  if (imported.added !== count) throw new Error(`imported ${JSON.stringify(imported)}`);
  rmSync(images, { recursive: true, force: true });
  await reopen(page);
  const ids = await invoke(page, 'list_image_ids', { status: null });
  const names = [];
  for (const id of ids) names.push((await invoke(page, 'load_annotations', { imageId: id })).name);
  return { parent, project, ids, names };
}

async function reopen(page) {
  await page.reload();
  await page.waitForSelector('[data-nav="annotate"]:not([disabled])', { timeout: 10000 });
  await page.click('[data-nav="annotate"]');
  await page.waitForSelector('.annot-canvas', { timeout: 10000 });
}

async function addClasses(page, names) {
  for (const n of names) {
    await page.fill('input[placeholder="新类别名，回车添加"]', n);
    await page.press('input[placeholder="新类别名，回车添加"]', 'Enter');
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('.class-section .lbl .n')].some((e) => e.textContent?.startsWith(want)),
      n,
    );
  }
  await focusPage(page);
}

async function labels(page) {
  const list = await invoke(page, 'list_labels');
  return Object.fromEntries(list.map((l) => [l.name, l.id]));
}

const statusIds = async (page, status) => invoke(page, 'list_image_ids', { status });

function cleanup(parent) {
  rmSync(parent, { recursive: true, force: true });
}

export function registerEditorFlows(test, { expect, shots }) {
  const flow = (name, fn) => test(name, fn, { backendOnly: true });

  flow('detection: boxes by mouse, classes and approval by key, all there after a reload', async ({ open }) => {
    const page = await open({ storage: { 'tloom.lang': 'zh' } });
    const { parent, ids, names } = await setUp(page, 'detect', 3);
    await waitImage(page, names[0]);
    await addClasses(page, ['helmet', 'head']);
    const cls = await labels(page);

    await page.keyboard.press('r');
    await page.keyboard.press('2');
    await dragImage(page, [20, 20], [120, 100]);
    // with the new box still selected a digit would change its class
    await page.keyboard.press('Escape');
    await page.keyboard.press('1');
    await dragImage(page, [150, 30], [300, 200]);
    await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 2);
    await waitSaved(page);
    expect(
      (await statusTag(page)).includes('已标注'),
      `a saved box marks the image labelled: ${await statusTag(page)}`,
    );
    // Enter approves and moves on
    await page.keyboard.press('Enter');
    await waitImage(page, names[1]);
    await dragImage(page, [40, 40], [90, 80]);
    await waitSaved(page);
    await page.getByRole('button', { name: /^跳\s?过$/ }).click();
    await waitImage(page, names[2]);
    await page.screenshot({ path: join(shots, 'editor-detect.png') });

    // through the commands
    expect(JSON.stringify(await statusIds(page, 'reviewed')) === JSON.stringify([ids[0]]), 'first image reviewed');
    expect(JSON.stringify(await statusIds(page, 'skipped')) === JSON.stringify([ids[1]]), 'second image skipped');
    expect(JSON.stringify(await statusIds(page, 'todo')) === JSON.stringify([ids[2]]), 'third image still to do');
    const first = (await invoke(page, 'load_annotations', { imageId: ids[0] })).annotations;
    expect(
      first.length === 2 && first.every((a) => a.type === 'bbox' && a.source === 'manual'),
      `two manual boxes: ${JSON.stringify(first)}`,
    );
    const [headBox, helmetBox] = first;
    expect(
      headBox.labelId === cls.head && helmetBox.labelId === cls.helmet,
      'boxes carry the classes picked by 2 and 1',
    );
    expect(
      [20, 20, 100, 80].every((v, i) => near(headBox.data[i], v)),
      `first box in image pixels: ${headBox.data}`,
    );
    expect(
      [150, 30, 150, 170].every((v, i) => near(helmetBox.data[i], v)),
      `second box in image pixels: ${helmetBox.data}`,
    );

    // after a reload the editor starts on the first image left to do; the others are as saved
    await reopen(page);
    await waitImage(page, names[2]);
    expect((await objectCount(page)) === 0, 'nothing on the image left to do');
    await page.keyboard.press('a');
    await waitImage(page, names[1]);
    expect((await objectCount(page)) === 1 && (await statusTag(page)).includes('已跳过'), 'skipped image with its box');
    await page.keyboard.press('ArrowLeft');
    await waitImage(page, names[0]);
    await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 2);
    const rows = await page.$$eval('.objects-section .obj .n', (l) => l.map((e) => e.textContent ?? ''));
    expect(rows[0].includes('head') && rows[1].includes('helmet'), `object rows name their classes: ${rows}`);
    expect((await statusTag(page)).includes('已审核'), 'approved image shows reviewed');
    const counts = await page.$$eval('.class-section .lbl', (l) =>
      l.map((e) => `${e.querySelector('.n')?.textContent}=${e.querySelector(':scope > .dim')?.textContent}`),
    );
    expect(JSON.stringify(counts) === '["helmet=2","head=1"]', `class counts shown: ${counts}`);
    // "undo status" puts the approved image back to labelled
    await page.getByRole('button', { name: /^撤\s?回$/ }).click();
    await page.waitForFunction(() => document.querySelector('.annot-top')?.textContent?.includes('已标注'));
    expect(
      JSON.stringify(await statusIds(page, 'labeled')) === JSON.stringify([ids[0]]),
      'undone approval is labelled again',
    );
    cleanup(parent);
  });

  flow(
    'segmentation: outlines closed by Enter and double-click, Enter never approves mid-outline',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      const { parent, ids, names } = await setUp(page, 'segment', 2);
      await waitImage(page, names[0]);
      await addClasses(page, ['crack']);
      const cls = await labels(page);

      await page.keyboard.press('r');
      for (const [x, y] of [
        [20, 20],
        [120, 20],
        [120, 110],
        [20, 110],
      ])
        await clickImage(page, x, y);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 1);
      await clickImage(page, 200, 40);
      await clickImage(page, 280, 60);
      const p = await toScreen(page, 240, 180);
      await page.mouse.dblclick(p.x, p.y);
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 2);
      await waitSaved(page);
      expect(names[0] === (await text(page, '.image-name')), 'Enter closed the outline and stayed on the image');
      expect(
        JSON.stringify(await statusIds(page, 'labeled')) === JSON.stringify([ids[0]]),
        'outlined image labelled, not approved',
      );
      // Backspace on an outline being drawn takes back a vertex, not the selected shape
      await clickImage(page, 60, 150);
      await page.keyboard.press('Backspace');
      await page.waitForTimeout(100);
      expect((await objectCount(page)) === 2, 'Backspace while drawing deletes no shape');
      await page.keyboard.press('Enter');
      await waitImage(page, names[1]);
      await page.screenshot({ path: join(shots, 'editor-segment.png') });

      await reopen(page);
      await waitImage(page, names[1]);
      await page.keyboard.press('d');
      await page.keyboard.press('a');
      await waitImage(page, names[0]);
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 2);
      expect((await statusTag(page)).includes('已审核'), 'approved after the outlines');
      const anns = (await invoke(page, 'load_annotations', { imageId: ids[0] })).annotations;
      expect(
        anns.length === 2 && anns.every((a) => a.type === 'polygon' && a.labelId === cls.crack),
        `two polygons: ${JSON.stringify(anns)}`,
      );
      const square = anns[0].data;
      expect(
        square.length === 8 && [20, 20, 120, 20, 120, 110, 20, 110].every((v, i) => near(square[i], v)),
        `square outline: ${square}`,
      );
      const outline = anns[1].data;
      expect(
        outline.length === 8 && [200, 40, 280, 60, 240, 180, 240, 180].every((v, i) => near(outline[i], v)),
        `double-click adds its two presses as vertices: ${outline}`,
      );
      expect(JSON.stringify(await statusIds(page, 'todo')) === JSON.stringify([ids[1]]), 'second image untouched');
      cleanup(parent);
    },
  );

  flow('classification: digits tag and advance, approval by key, tags there after a reload', async ({ open }) => {
    const page = await open({ storage: { 'tloom.lang': 'zh' } });
    const { parent, ids, names } = await setUp(page, 'classify', 3);
    await waitImage(page, names[0]);
    await addClasses(page, ['cat', 'dog']);
    const cls = await labels(page);

    await page.keyboard.press('2');
    await waitImage(page, names[1]);
    await page.keyboard.press('1');
    await waitImage(page, names[2]);
    // with auto-advance off a digit only tags
    await page.click('.class-section .ant-switch');
    await focusPage(page);
    await page.keyboard.press('2');
    await page.waitForFunction(() => document.querySelector('.image-class-section')?.textContent?.includes('dog'));
    await waitSaved(page);
    expect(names[2] === (await text(page, '.image-name')), 'stays on the image with auto-advance off');
    await page.keyboard.press('Delete');
    await page.waitForFunction(() =>
      document.querySelector('.image-class-section')?.textContent?.includes('还没有类别'),
    );
    await waitSaved(page);
    await page.keyboard.press('a');
    await waitImage(page, names[1]);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.annot-top')?.textContent?.includes('已审核'));
    await page.screenshot({ path: join(shots, 'editor-classify.png') });

    const tags = [];
    for (const id of ids)
      tags.push(
        (await invoke(page, 'load_annotations', { imageId: id })).annotations
          .map((a) => `${a.type}:${a.labelId}`)
          .join(),
      );
    expect(
      JSON.stringify(tags) === JSON.stringify([`tag:${cls.dog}`, `tag:${cls.cat}`, '']),
      `tags as picked: ${tags}`,
    );
    expect(JSON.stringify(await statusIds(page, 'reviewed')) === JSON.stringify([ids[1]]), 'second approved');
    expect(JSON.stringify(await statusIds(page, 'labeled')) === JSON.stringify([ids[0]]), 'first labelled');
    expect(
      JSON.stringify(await statusIds(page, 'todo')) === JSON.stringify([ids[2]]),
      'removing the tag makes it to do again',
    );

    await reopen(page);
    await waitImage(page, names[2]);
    await page.keyboard.press('a');
    await page.keyboard.press('a');
    await waitImage(page, names[0]);
    await page.waitForFunction(() => document.querySelector('.image-class-section')?.textContent?.includes('dog'));
    await page.keyboard.press('d');
    await waitImage(page, names[1]);
    await page.waitForFunction(() => document.querySelector('.image-class-section')?.textContent?.includes('cat'));
    expect((await statusTag(page)).includes('已审核'), 'approval kept');
    expect((await page.isChecked('.class-section .ant-switch')) === false, 'auto-advance off is remembered');
    cleanup(parent);
  });

  flow(
    'pose: own template, a box then keypoints by click, Shift+click and N, there after a reload',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      const { parent, ids, names } = await setUp(page, 'pose', 2);
      await waitImage(page, names[0]);
      await addClasses(page, ['hand']);
      const cls = await labels(page);

      await page.click('.template-section a:has-text("编辑")');
      await page.fill('input[placeholder="模板名"]', '手 3 点');
      const areas = page.locator('.ant-modal textarea');
      await areas.nth(0).fill('wrist\nthumb\nindex');
      await areas.nth(1).fill('1-2\n1，3');
      await page.click('.ant-modal-footer .ant-btn-primary');
      await page.waitForSelector('text=模板已保存');
      await page.waitForFunction(() => document.querySelector('.template-section')?.textContent?.includes('3 点'));
      await focusPage(page);

      await page.keyboard.press('r');
      await dragImage(page, [60, 40], [260, 220]);
      await page.waitForSelector('.place-hint');
      // while placing, A and digits do nothing
      await page.keyboard.press('a');
      await clickImage(page, 100, 200);
      await clickImage(page, 150, 120, { shift: true });
      await page.keyboard.press('n');
      await page.waitForSelector('.place-hint', { state: 'detached' });
      await waitSaved(page);
      expect(names[0] === (await text(page, '.image-name')), 'A while placing stays on the image');
      await page.keyboard.press('Enter');
      await waitImage(page, names[1]);
      await page.screenshot({ path: join(shots, 'editor-pose.png') });

      const tpl = await invoke(page, 'keypoint_template');
      expect(
        JSON.stringify(tpl.points) === '["wrist","thumb","index"]' && JSON.stringify(tpl.skeleton) === '[[0,1],[0,2]]',
        `template saved: ${JSON.stringify(tpl)}`,
      );
      const anns = (await invoke(page, 'load_annotations', { imageId: ids[0] })).annotations;
      expect(
        anns.length === 1 && anns[0].type === 'keypoints' && anns[0].labelId === cls.hand,
        `one pose: ${JSON.stringify(anns)}`,
      );
      const { box, kpts } = anns[0].data;
      expect(
        [60, 40, 200, 180].every((v, i) => near(box[i], v)),
        `pose box: ${box}`,
      );
      expect(kpts.length === 9 && near(kpts[0], 100) && near(kpts[1], 200) && kpts[2] === 2, `visible wrist: ${kpts}`);
      expect(near(kpts[3], 150) && near(kpts[4], 120) && kpts[5] === 1, `occluded thumb: ${kpts}`);
      expect(kpts[8] === 0, `skipped index: ${kpts}`);
      expect(JSON.stringify(await statusIds(page, 'reviewed')) === JSON.stringify([ids[0]]), 'pose image approved');

      await reopen(page);
      await waitImage(page, names[1]);
      await page.keyboard.press('a');
      await waitImage(page, names[0]);
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 1);
      expect(
        (await text(page, '.objects-section .obj')).includes('2/3'),
        `two of three points placed: ${await text(page, '.objects-section .obj')}`,
      );
      expect((await text(page, '.template-section')).includes('手 3 点'), 'template name shown');
      cleanup(parent);
    },
  );

  flow(
    'frames: interpolation between two keyframes, tracking with the fake worker lands on the last frame',
    async ({ open }) => {
      const page = await open({ storage: { 'tloom.lang': 'zh', 'tloom.trackCount': '30' } });
      // An interpreter that finds the fake worker, as the "python" setting.
      const tools = mkdtempSync(join(tmpdir(), 'tagloom-e2e-py-'));
      const python = join(tools, 'python');
      writeFileSync(
        python,
        `#!/bin/sh\nexport PYTHONPATH="${FAKE_WORKER}"\nexport PYTHONDONTWRITEBYTECODE=1\nexec /usr/bin/python3 -S "$@"\n`,
      );
      chmodSync(python, 0o755);
      await invoke(page, 'save_settings', { settings: { python } });
      const { parent, ids, names } = await setUp(page, 'detect', 5);
      const box = (data) => ({ labelId: null, type: 'bbox', data, score: null, source: 'manual' });
      await invoke(page, 'save_annotations', { imageId: ids[0], annotations: [box([20, 20, 60, 40])] });
      await invoke(page, 'save_annotations', { imageId: ids[4], annotations: [box([100, 60, 60, 40])] });
      await reopen(page);
      await waitImage(page, names[1]);
      // Every stroked rectangle from here on, with whether a dash pattern was in effect.
      await page.evaluate(() => {
        const proto = CanvasRenderingContext2D.prototype;
        const { rect, stroke } = proto;
        window.__rects = [];
        proto.rect = function (...a) {
          this.__rect = a.map((v) => Math.round(v)).join(',');
          return rect.apply(this, a);
        };
        proto.stroke = function (...a) {
          if (this.__rect) window.__rects.push({ rect: this.__rect, dashed: this.getLineDash().length > 0 });
          this.__rect = undefined;
          return stroke.apply(this, a);
        };
      });
      const strokedAs = (rect) =>
        page
          .waitForFunction((r) => window.__rects.find((s) => s.rect === r), rect)
          .then((h) => h.jsonValue())
          .then((s) => s.dashed);
      expect(await page.$eval('[data-tool="interp"]', (b) => b.disabled), 'nothing to interpolate from an empty frame');
      for (const i of [2, 3, 4]) {
        await page.keyboard.press('d');
        await waitImage(page, names[i]);
      }
      expect(!(await strokedAs('100,60,60,40')), 'the hand-drawn keyframe box is solid');
      await page.click('[data-tool="interp"]');
      await page.waitForFunction(
        () => document.querySelector('.ant-message')?.textContent?.includes('已在中间 3 帧上插值 1 个目标'),
        null,
        { timeout: 10000 },
      );
      await page.keyboard.press('a');
      await waitImage(page, names[3]);
      await page.waitForFunction(() => document.querySelectorAll('.objects-section .obj').length === 1);
      const row = await text(page, '.objects-section .obj');
      expect(row.includes('插值'), `an interpolated box: ${row}`);
      expect(await strokedAs('80,50,60,40'), 'the interpolated box is dashed');
      const mid = (await invoke(page, 'load_annotations', { imageId: ids[2] })).annotations;
      expect(
        mid.length === 1 && mid[0].source === 'interp' && JSON.stringify(mid[0].data) === '[60,40,60,40]',
        `the middle frame: ${JSON.stringify(mid)}`,
      );
      await page.screenshot({ path: join(shots, 'editor-interp.png') });

      // From the first frame between: two frames are tracked, the keyframe after them stops it.
      await page.keyboard.press('a');
      await page.keyboard.press('a');
      await waitImage(page, names[1]);
      await page.click('[data-tool="track"]');
      await page.waitForSelector('.track-popover');
      await page.fill('.track-count input', '10');
      await page.click('.track-start');
      await page.waitForFunction(
        () => document.querySelector('.ant-message')?.textContent?.includes('跟踪了 2 帧，碰到后面手动标过的帧停下'),
        null,
        { timeout: 20000 },
      );
      await waitImage(page, names[3]);
      await page.waitForFunction(() => document.querySelector('.objects-section .obj')?.textContent?.includes('跟踪'));
      const tracked = (await invoke(page, 'load_annotations', { imageId: ids[2] })).annotations;
      expect(tracked.length === 1 && tracked[0].source === 'track', `tracked frame: ${JSON.stringify(tracked)}`);
      expect((await page.evaluate(() => localStorage.getItem('tloom.trackCount'))) === '10', 'the frame count is kept');
      cleanup(parent);
      rmSync(tools, { recursive: true, force: true });
    },
  );
}
