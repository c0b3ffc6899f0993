import { describe, expect, it } from 'vitest';
import {
  applyResult,
  batchSummary,
  clipPolygon,
  clipRect,
  initialSource,
  missingPromptNames,
  readConf,
  runLabel,
  samAccepted,
  samBoxArg,
  samHint,
  samPreviewOf,
  type ApplyInput,
} from '../../src/editor/page/assistRules';
import type { Snapshot } from '../../src/editor/editing';
import type { Predictions, TaskType } from '../../src/types';

const EMPTY: Snapshot = { boxes: [], polygons: [], poses: [], tag: null };
const NONE: Predictions = { boxes: [], polys: [], tags: [], poses: [] };
const NAMES: Record<number, string> = { 1: '安全帽', 2: '人' };

function input(
  task: TaskType,
  result: Partial<Predictions>,
  state: Partial<Snapshot> = {},
  more: Partial<ApplyInput> = {},
) {
  return {
    task,
    state: { ...EMPTY, ...state },
    result: { ...NONE, ...result },
    source: 'model' as const,
    conf: 0.4,
    width: 100,
    height: 80,
    pointCount: 3,
    nameOf: (id: number) => NAMES[id],
    ...more,
  };
}

const box = (x: number, y: number, w: number, h: number, labelId = 1, score = 0.9) => ({ labelId, x, y, w, h, score });
const shape = (x: number, y: number, w: number, h: number) => ({
  key: 'k',
  labelId: 1,
  x,
  y,
  w,
  h,
  source: 'manual',
  score: null,
});

describe('applying a detection result', () => {
  it.each([
    ['a new box', [box(10, 10, 20, 20)], [], 1, '添加了 1 个预标注框（虚线），检查后按 Enter 通过'],
    ['nothing found', [], [], 0, '模型没有找到目标，可以调低置信度试试'],
    // IoU 0.81 with the existing box: a duplicate
    ['every box already there', [box(10, 10, 20, 20)], [shape(10, 10, 20, 18)], 0, '模型找到的目标都已经标过了'],
    // IoU exactly 0.7 is kept
    ['an overlap of 0.7 is new', [box(10, 10, 20, 20)], [shape(10, 10, 20, 14)], 1, '添加了 1 个'],
    ['only boxes beyond the image', [box(200, 10, 20, 20), box(10, -50, 20, 20)], [], 0, '没有找到目标'],
  ])('%s', (_n, boxes, existing, added, text) => {
    const out = applyResult(input('detect', { boxes }, { boxes: existing }));
    const total = existing.length + added;
    expect(out.change?.boxes?.length ?? existing.length).toBe(total);
    expect(out.message?.text).toContain(text);
    if (added) {
      const b = out.change!.boxes!.at(-1)!;
      expect([b.source, b.score, b.labelId]).toEqual(['model', 0.9, 1]);
    }
  });

  it('names the text source and clips a box that reaches past the edges', () => {
    const out = applyResult(input('detect', { boxes: [box(-5, 70, 30, 30, 2, 0.3)] }, {}, { source: 'text' }));
    expect(out.change!.boxes![0]).toMatchObject({ x: 0, y: 70, w: 25, h: 10, source: 'text', labelId: 2 });
    expect(applyResult(input('detect', {}, {}, { source: 'text' })).message?.text).toBe(
      '文本提示没有找到目标，可以调低置信度试试',
    );
  });

  it('keeps the duplicates apart from the new ones of the same result', () => {
    const out = applyResult(
      input('detect', { boxes: [box(10, 10, 20, 20), box(50, 40, 20, 20)] }, { boxes: [shape(11, 10, 20, 20)] }),
    );
    expect(out.change!.boxes!.map((b) => b.x)).toEqual([11, 50]);
    expect(out.message).toEqual({ kind: 'success', text: '添加了 1 个预标注框（虚线），检查后按 Enter 通过' });
  });
});

describe('applying a segmentation result', () => {
  it('takes the outlines, else the boxes as four corners', () => {
    const poly = applyResult(
      input('segment', { polys: [{ labelId: 1, points: [1, 1, 9, 1, 5, 9], score: 0.7 }], boxes: [box(0, 0, 5, 5)] }),
    );
    expect(poly.change!.polygons!.map((p) => p.points)).toEqual([[1, 1, 9, 1, 5, 9]]);
    const corners = applyResult(input('segment', { boxes: [box(10, 20, 30, 40)] }));
    expect(corners.change!.polygons![0].points).toEqual([10, 20, 40, 20, 40, 60, 10, 60]);
    expect(corners.message?.text).toBe('添加了 1 个预标注轮廓（虚线），检查后按 Enter 通过');
  });

  it('judges duplicates on the bounding rectangles', () => {
    const existing = [
      { key: 'p', labelId: 1, points: [10, 20, 40, 20, 40, 60, 10, 60], source: 'manual', score: null },
    ];
    const out = applyResult(
      input(
        'segment',
        { polys: [{ labelId: 1, points: [10, 20, 40, 60, 10, 60, 12, 30], score: 0.8 }] },
        { polygons: existing },
      ),
    );
    expect(out.change).toBeNull();
    expect(out.message?.text).toBe('模型找到的目标都已经标过了');
  });

  it('clips outline points into the image and drops what has no area left', () => {
    const out = applyResult(
      input('segment', {
        polys: [
          { labelId: 1, points: [-10, 10, 50, 10, 50, 120], score: 0.8 },
          // entirely right of the image: flattened onto the edge
          { labelId: 1, points: [150, 10, 160, 10, 160, 30], score: 0.8 },
          { labelId: 1, points: [1, 1, 5, 5], score: 0.8 },
        ],
      }),
    );
    expect(out.change!.polygons!.map((p) => p.points)).toEqual([[0, 10, 50, 10, 50, 80]]);
  });
});

describe('applying a pose result', () => {
  it('takes the poses with their points', () => {
    const out = applyResult(
      input('pose', {
        poses: [{ labelId: 2, box: [10, 10, 30, 40], kpts: [12, 15, 2, 0, 0, 0, 200, 20, 1], score: 0.6 }],
      }),
    );
    const p = out.change!.poses![0];
    expect(p).toMatchObject({ x: 10, y: 10, w: 30, h: 40, labelId: 2, source: 'model', score: 0.6 });
    // a placed point past the edge is clipped, the others unchanged
    expect(p.kpts).toEqual([12, 15, 2, 0, 0, 0, 100, 20, 1]);
    expect(out.message?.text).toBe('添加了 1 个目标（虚线）');
  });

  it('makes boxes into poses with every point unplaced and says to place them', () => {
    const out = applyResult(
      input(
        'pose',
        { boxes: [box(10, 10, 20, 20), box(60, 10, 20, 20)] },
        { poses: [{ ...shape(60, 10, 20, 20), kpts: [] }] },
      ),
    );
    expect(out.change!.poses!.length).toBe(2);
    expect(out.change!.poses![1].kpts).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(out.message?.text).toBe('添加了 1 个目标（虚线），选中后点「重放关键点」逐个标点');
  });

  it('says when every pose is already there', () => {
    const out = applyResult(
      input(
        'pose',
        { poses: [{ labelId: 1, box: [10, 10, 30, 40], kpts: [], score: 0.6 }] },
        { poses: [{ ...shape(10, 10, 30, 40), kpts: [] }] },
      ),
    );
    expect([out.change, out.message?.text]).toEqual([null, '模型找到的目标都已经标过了']);
  });
});

describe('applying a classification result', () => {
  const tags = [
    { labelId: 1, score: 0.81 },
    { labelId: 2, score: 0.1 },
    { labelId: 3, score: 0.05 },
    { labelId: 4, score: 0.04 },
  ];
  it.each([
    ['no tag', [], null, 0.4, null, 'info', '模型没有给出结果'],
    ['above the confidence', tags, null, 0.4, 1, 'success', '模型认为是「安全帽」（0.81），检查后按 Enter 通过'],
    ['at the confidence', [{ labelId: 1, score: 0.4 }], null, 0.4, 1, 'success', '模型认为是「安全帽」（0.40）'],
    ['below the confidence', tags, null, 0.9, null, 'info', '模型最像「安全帽」，但只有 0.81，低于置信度，没有采用'],
    [
      'an image that has a class',
      tags,
      { labelId: 2, source: 'manual', score: null },
      0.4,
      null,
      'info',
      '已有类别不覆盖，可在下方点选',
    ],
  ])('%s', (_n, given, tag, conf, set, kind, text) => {
    const out = applyResult(input('classify', { tags: given }, { tag }, { conf }));
    expect(out.change?.tag?.labelId ?? null).toBe(set);
    if (set != null) expect(out.change!.tag).toEqual({ labelId: 1, source: 'model', score: given[0].score });
    expect(out.message?.kind).toBe(kind);
    expect(out.message?.text).toContain(text);
    // the first three stay on offer whatever was decided
    expect(out.candidates).toEqual(given.slice(0, 3));
  });
});

describe('clipping', () => {
  it.each([
    [
      { x: -1, y: -1, w: 102, h: 82 },
      { x: 0, y: 0, w: 100, h: 80 },
    ],
    [
      { x: 90, y: 70, w: 20, h: 20 },
      { x: 90, y: 70, w: 10, h: 10 },
    ],
    [{ x: 100, y: 10, w: 5, h: 5 }, null],
    [{ x: 10, y: 10, w: 0, h: 5 }, null],
    [{ x: 10, y: 10, w: Infinity, h: 5 }, null],
    [{ x: NaN, y: 10, w: 5, h: 5 }, null],
  ])('%j becomes %j', (r, want) => {
    expect(clipRect(r, 100, 80)).toEqual(want);
  });

  it('refuses outlines of fewer than three points or with a number that is not finite', () => {
    expect(clipPolygon([0, 0, 10, 0], 100, 80)).toBeNull();
    expect(clipPolygon([0, 0, 10, 0, NaN, 5], 100, 80)).toBeNull();
    // a dangling odd number is left off
    expect(clipPolygon([0, 0, 10, 0, 10, 10, 7], 100, 80)).toEqual([0, 0, 10, 0, 10, 10]);
  });
});

describe('the SAM tool', () => {
  const reply = (points: number[]) => ({
    points,
    box: [1.234, 2.345, 10.111, 20.999] as [number, number, number, number],
    score: 0.93,
  });

  it.each([
    [[], null],
    [[1, 2, 3, 4], null],
    [[1, 2, 3, 4, 5], null],
    [[1, 2, 3, 4, 5, 6], 'shown'],
  ])('a reply with %j points gives a preview: %s', (points, want) => {
    expect(samPreviewOf(reply(points)) ? 'shown' : null).toBe(want);
  });

  it('sends a dragged box as its two corners', () => {
    expect(samBoxArg({ x: 10, y: 20, w: 30, h: 40 })).toEqual([10, 20, 40, 60]);
    expect(samBoxArg(null)).toBeNull();
  });

  it.each([
    [{ running: true, replied: false, log: '' }, 'SAM 准备中…（首次使用要安装组件、下载模型，可能需要几分钟）'],
    [
      { running: true, replied: false, log: '正在下载 sam_b.pt '.padEnd(70, '·') },
      'SAM 准备中…（首次使用要安装组件、下载模型，可能需要几分钟） · ' + '正在下载 sam_b.pt '.padEnd(60, '·'),
    ],
    [{ running: true, replied: true, log: 'x' }, 'SAM 计算中…'],
    [
      { running: false, replied: true, log: '', preview: true },
      '已选出目标 · Enter 采用为「安全帽」 · 继续点击修正（Shift+点击排除） · Esc 放弃',
    ],
    [{ running: false, replied: false, log: '' }, '点击目标自动选出轮廓 · 也可以拖动框选 · Shift+点击排除区域'],
  ])('hint %#', (state, want) => {
    expect(samHint({ preview: false, className: '安全帽', ...state })).toBe(want);
  });

  it('accepts the outline per task, rounded to two decimals', () => {
    const r = reply([1.111, 2.222, 30.555, 2, 30, 40.004]);
    expect(samAccepted('segment', r, 3, 100, 80)).toMatchObject({
      kind: 'polygon',
      shape: { points: [1.11, 2.22, 30.56, 2, 30, 40], labelId: 3, source: 'sam', score: 0.93 },
    });
    expect(samAccepted('detect', r, 3, 100, 80)).toMatchObject({
      kind: 'box',
      shape: { x: 1.23, y: 2.35, w: 10.11, h: 21, labelId: 3, source: 'sam', score: 0.93 },
    });
    expect(samAccepted('pose', r, 3, 100, 80)).toEqual({
      kind: 'pose',
      rect: { x: 1.23, y: 2.35, w: 10.11, h: 21 },
      score: 0.93,
    });
  });
});

describe('sources and their settings', () => {
  it.each([
    ['model', false, 'model'],
    ['text', false, 'text'],
    ['text', true, 'model'],
    ['', false, 'model'],
    ['ai', false, 'model'],
  ])('stored %j (classify %s) starts as %s', (stored, classify, want) => {
    expect(initialSource(stored, classify)).toBe(want);
  });

  it.each([
    ['ai', false, true, 'ai'],
    ['ai', true, true, 'model'],
    ['ai', false, false, 'model'],
    ['text', false, true, 'text'],
  ])('stored %j (classify %s, platform offered %s) starts as %s', (stored, classify, platform, want) => {
    expect(initialSource(stored, classify, platform)).toBe(want);
  });

  it.each([
    ['0.2', 'text', 0.2],
    ['', 'text', 0.2],
    ['', 'model', 0.4],
    ['abc', 'model', 0.4],
    ['0', 'model', 0.05],
    ['1', 'text', 0.95],
  ] as const)('confidence %j for %s is %s', (stored, source, want) => {
    expect(readConf(stored, source)).toBe(want);
  });

  it('shows runs with their metric and lists classes that lack an English prompt', () => {
    expect(runLabel({ name: 'run 3', bestMap50: 0.81234 }, false)).toBe('run 3 · mAP50 0.812');
    expect(runLabel({ name: 'run 4', bestMap50: null }, true)).toBe('run 4 · 准确率 —');
    const label = (name: string, prompt: string | null) => ({
      id: 1,
      name,
      color: '#fff',
      count: 0,
      prompt,
      description: null,
    });
    expect(
      missingPromptNames([label('安全帽', null), label('helmet', null), label('人', 'person'), label('反光衣', ' ')]),
    ).toEqual(['安全帽', '反光衣']);
  });

  it.each([
    ['detect', '已预标注 12 张图片，共 30 个框'],
    ['segment', '已预标注 12 张图片，共 30 个轮廓'],
    ['pose', '已预标注 12 张图片，共 30 个目标'],
    ['classify', '已预标注 12 张图片，共 30 个类别'],
  ] as const)('a %s batch ends with "%s"', (task, want) => {
    expect(batchSummary(task, { images: 12, boxes: 30 })).toBe(want);
  });
});
