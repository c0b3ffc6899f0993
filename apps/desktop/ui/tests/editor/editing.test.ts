import { describe, expect, it } from 'vitest';
import type { Annotation, TaskType } from '../../src/types';
import {
  canvasBoxes,
  createEditorState,
  editorStep,
  workingSetAnnotations,
  type EditorAction,
  type EditorState,
  type Effect,
} from '../../src/editor/editing';

function run(state: EditorState, ...actions: EditorAction[]): { state: EditorState; effects: Effect[] } {
  const effects: Effect[] = [];
  for (const a of actions) {
    const step = editorStep(state, a);
    state = step.state;
    effects.push(...step.effects);
  }
  return { state, effects };
}

const ready = (task: TaskType, pointCount = 0, currentClass: number | null = 1) => ({
  ...createEditorState(task, pointCount),
  currentClass,
});

const bbox = (x: number, y: number, w: number, h: number, extra: Partial<Annotation> = {}): Annotation => ({
  type: 'bbox',
  data: [x, y, w, h],
  score: null,
  labelId: 1,
  source: 'manual',
  ...extra,
});

const messages = (fx: Effect[]) => fx.filter((e) => 'text' in e).map((e) => [e.kind, (e as { text: string }).text]);
const dirtyCount = (fx: Effect[]) => fx.filter((e) => e.kind === 'dirty').length;

describe('initial state', () => {
  it.each([
    ['detect', 'rect'],
    ['pose', 'rect'],
    ['segment', 'polygon'],
    ['classify', 'select'],
  ] as const)('%s starts with tool %s', (task, tool) => {
    expect(createEditorState(task).tool).toBe(tool);
  });
});

describe('loading', () => {
  const annotations: Annotation[] = [
    bbox(1, 2, 3, 4, { score: 0.5, source: 'model' }),
    { type: 'tag', data: [], score: null, labelId: null, source: 'manual' },
    { type: 'polygon', data: [0, 0, 5, 0, 5, 5], score: null, labelId: 2, source: 'sam' },
    { type: 'tag', data: [], score: 0.8, labelId: 4, source: 'model' },
    { type: 'mask', data: { rle: 'xyz' }, score: null, labelId: 2, source: 'manual' },
    { type: 'keypoints', data: { box: [0, 0, 9, 9], kpts: [1, 1, 2] }, score: null, labelId: 3, source: 'manual' },
    { type: 'tag', data: [], score: null, labelId: 5, source: 'manual' },
  ];

  it('sorts annotations into the working set, the first classed tag only, the rest kept aside', () => {
    const { state } = run(ready('detect'), { type: 'load', annotations });
    expect(state.boxes).toHaveLength(1);
    expect(state.polygons).toHaveLength(1);
    expect(state.poses).toHaveLength(1);
    expect(state.tag).toEqual({ labelId: 4, source: 'model', score: 0.8 });
    expect(state.passThrough).toEqual([annotations[4]]);
    const keys = [state.boxes[0].key, state.polygons[0].key, state.poses[0].key];
    expect(new Set(keys).size).toBe(3);
  });

  it('an image with two classed tags keeps only the first after the next save', () => {
    const { state } = run(ready('classify'), { type: 'load', annotations });
    const tags = workingSetAnnotations(state).filter((a) => a.type === 'tag');
    expect(tags).toEqual([{ labelId: 4, type: 'tag', data: [], score: 0.8, source: 'model' }]);
  });

  it('saves boxes, polygons, poses, the tag, then the untouched ones, in that order', () => {
    const { state } = run(ready('detect'), { type: 'load', annotations });
    expect(workingSetAnnotations(state).map((a) => a.type)).toEqual(['bbox', 'polygon', 'keypoints', 'tag', 'mask']);
  });

  it('empties history, selection and placing, and marks nothing dirty', () => {
    let s = run(ready('pose', 1), { type: 'create', rect: { x: 0, y: 0, w: 10, h: 10 } }).state;
    expect(s.past).toHaveLength(1);
    expect(s.placing).not.toBeNull();
    const r = run(s, { type: 'undo' }, { type: 'redo' }, { type: 'load', annotations: [bbox(0, 0, 5, 5)] });
    s = r.state;
    expect([s.past, s.future, s.selected, s.placing]).toEqual([[], [], null, null]);
    const load = editorStep(s, { type: 'load', annotations: [] });
    expect(load.effects).toEqual([{ kind: 'clearAssist' }]);
  });

  it('undo right after loading does nothing', () => {
    const loaded = run(ready('detect'), { type: 'load', annotations: [bbox(0, 0, 5, 5)] }).state;
    const step = editorStep(loaded, { type: 'undo' });
    expect(step.state).toBe(loaded);
    expect(step.effects).toEqual([]);
  });
});

describe('commit, undo and redo', () => {
  const box = (i: number) => ({ type: 'create', rect: { x: i, y: 0, w: 5, h: 5 } }) as EditorAction;

  it('undo and redo walk the history and clear selection, each marking dirty', () => {
    const { state: s3 } = run(ready('detect'), box(1), box(2), box(3));
    expect(s3.selected).toBe(s3.boxes[2].key);
    const u = run(s3, { type: 'undo' }, { type: 'undo' });
    expect(u.state.boxes.map((b) => b.x)).toEqual([1]);
    expect(u.state.selected).toBeNull();
    expect(u.state.future).toHaveLength(2);
    expect(dirtyCount(u.effects)).toBe(2);
    const r = run(u.state, { type: 'redo' });
    expect(r.state.boxes.map((b) => b.x)).toEqual([1, 2]);
    expect(r.state.future).toHaveLength(1);
  });

  it('any new commit empties redo', () => {
    const { state } = run(ready('detect'), box(1), box(2), { type: 'undo' }, box(9));
    expect(state.future).toEqual([]);
    expect(state.boxes.map((b) => b.x)).toEqual([1, 9]);
  });

  it('the 201st commit drops the oldest step', () => {
    let s = ready('detect');
    for (let i = 1; i <= 201; i++) s = run(s, box(i)).state;
    expect(s.past).toHaveLength(200);
    for (let i = 0; i < 200; i++) s = run(s, { type: 'undo' }).state;
    // The state before the first commit is gone: undo stops after the first box.
    expect(s.boxes.map((b) => b.x)).toEqual([1]);
    expect(editorStep(s, { type: 'undo' }).state).toBe(s);
    expect(s.future).toHaveLength(200);
  });

  it('commits and undo are refused while another member holds the lock', () => {
    const start = run(ready('detect'), box(1)).state;
    const locked = run(start, { type: 'setLockHolder', holder: '小王' }).state;
    const c = run(locked, box(2));
    expect(c.state).toBe(locked);
    expect(messages(c.effects)).toEqual([['warning', '「小王」正在标这张图，现在只能看']]);
    expect(dirtyCount(c.effects)).toBe(0);
    const u = editorStep(locked, { type: 'undo' });
    expect(u.state).toBe(locked);
    expect(u.effects).toEqual([]);
  });

  it('a generic commit replaces only the named parts', () => {
    const s = run(ready('detect'), box(1)).state;
    const tag = { labelId: 3, source: 'ai', score: 0.4 };
    const c = run(s, { type: 'commit', change: { tag } }).state;
    expect(c.tag).toEqual(tag);
    expect(c.boxes).toBe(s.boxes);
    expect(run(c, { type: 'undo' }).state.tag).toBeNull();
  });
});

describe('canvas edits', () => {
  it('drawing with no class warns and adds nothing', () => {
    for (const action of [
      { type: 'create', rect: { x: 0, y: 0, w: 5, h: 5 } },
      { type: 'createPoly', points: [0, 0, 5, 0, 5, 5] },
    ] as EditorAction[]) {
      const s = ready('detect', 0, null);
      const r = run(s, action);
      expect(r.state).toBe(s);
      expect(messages(r.effects)).toEqual([['warning', '先在右侧添加一个类别']]);
    }
  });

  it('a drawn box and polygon are manual, unscored and selected', () => {
    const s = run(ready('detect', 0, 7), { type: 'create', rect: { x: 1, y: 2, w: 3, h: 4 } }).state;
    expect(s.boxes[0]).toMatchObject({ labelId: 7, x: 1, y: 2, w: 3, h: 4, source: 'manual', score: null });
    expect(s.selected).toBe(s.boxes[0].key);
    const p = run(s, { type: 'createPoly', points: [0, 0, 5, 0, 5, 5] }).state;
    expect(p.polygons[0]).toMatchObject({ labelId: 7, points: [0, 0, 5, 0, 5, 5], source: 'manual', score: null });
    expect(p.selected).toBe(p.polygons[0].key);
  });

  it('a moved or resized box and a reshaped polygon become manual and unscored', () => {
    let s = run(ready('detect'), {
      type: 'load',
      annotations: [
        bbox(1, 1, 5, 5, { source: 'model', score: 0.9 }),
        { type: 'polygon', data: [0, 0, 5, 0, 5, 5], score: 0.7, labelId: 1, source: 'sam' },
      ],
    }).state;
    s = run(s, { type: 'update', key: s.boxes[0].key, rect: { x: 2, y: 3, w: 6, h: 7 } }).state;
    expect(s.boxes[0]).toMatchObject({ x: 2, y: 3, w: 6, h: 7, source: 'manual', score: null });
    s = run(s, { type: 'updatePoly', key: s.polygons[0].key, points: [1, 1, 6, 1, 6, 6] }).state;
    expect(s.polygons[0]).toMatchObject({ points: [1, 1, 6, 1, 6, 6], source: 'manual', score: null });
  });

  describe('poses', () => {
    const loadPose = () =>
      run(ready('pose', 3), {
        type: 'load',
        annotations: [
          {
            type: 'keypoints',
            data: { box: [10, 10, 20, 20], kpts: [12, 12, 2, 0, 0, 0, 15, 18, 1] },
            score: 0.6,
            labelId: 1,
            source: 'model',
          },
        ],
      }).state;

    it.each([
      ['a move shifts only placed points', { x: 15, y: 5, w: 20, h: 20 }, [17, 7, 2, 0, 0, 0, 20, 13, 1]],
      [
        'a size change under 0.01 still counts as a move',
        { x: 11, y: 11, w: 20.005, h: 19.995 },
        [13, 13, 2, 0, 0, 0, 16, 19, 1],
      ],
      ['a resize leaves every point in place', { x: 10, y: 10, w: 25, h: 20 }, [12, 12, 2, 0, 0, 0, 15, 18, 1]],
      [
        'a resize from the corner moves the box, not the points',
        { x: 5, y: 5, w: 25, h: 25 },
        [12, 12, 2, 0, 0, 0, 15, 18, 1],
      ],
    ])('%s', (_n, rect, kpts) => {
      const s = loadPose();
      const p = run(s, { type: 'update', key: s.poses[0].key, rect }).state.poses[0];
      expect(p.kpts).toEqual(kpts);
      expect(p).toMatchObject({ ...rect, source: 'manual', score: null });
    });

    it('drawing one makes an empty pose, selects it and starts placing at point 0', () => {
      const s = run(ready('pose', 2), { type: 'create', rect: { x: 1, y: 2, w: 3, h: 4 } }).state;
      expect(s.boxes).toEqual([]);
      expect(s.poses[0]).toMatchObject({
        labelId: 1,
        x: 1,
        y: 2,
        w: 3,
        h: 4,
        kpts: [0, 0, 0, 0, 0, 0],
        source: 'manual',
        score: null,
      });
      expect(s.selected).toBe(s.poses[0].key);
      expect(s.placing).toEqual({ key: s.poses[0].key, index: 0, single: false });
      expect(canvasBoxes(s).map((b) => b.key)).toEqual([s.poses[0].key]);
    });

    it('without a template nothing is drawn', () => {
      const s = ready('pose', 0);
      const r = run(s, { type: 'create', rect: { x: 1, y: 2, w: 3, h: 4 } });
      expect(r.state.poses).toEqual([]);
      expect(dirtyCount(r.effects)).toBe(0);
    });

    it('a pose from the assistant keeps its source and score', () => {
      const s = run(ready('pose', 1), {
        type: 'addPose',
        rect: { x: 0, y: 0, w: 5, h: 5 },
        source: 'sam',
        score: 0.3,
      }).state;
      expect(s.poses[0]).toMatchObject({ source: 'sam', score: 0.3 });
    });
  });
});

describe('keypoint placing', () => {
  const drawn = (count: number) =>
    run(ready('pose', count), { type: 'create', rect: { x: 0, y: 0, w: 50, h: 50 } }).state;

  it('places visible, occluded, skips, and ends after the last point', () => {
    const r = run(
      drawn(3),
      { type: 'placeKpt', x: 1, y: 2, shift: false },
      { type: 'placeKpt', x: 3, y: 4, shift: true },
      { type: 'skipKpt' },
    );
    expect(r.state.poses[0].kpts).toEqual([1, 2, 2, 3, 4, 1, 0, 0, 0]);
    expect(r.state.placing).toBeNull();
    expect(r.state.past).toHaveLength(4);
  });

  it('back clears the previous point and places it next; at point 0 it does nothing', () => {
    let s = run(drawn(3), { type: 'placeKpt', x: 1, y: 2, shift: false }).state;
    s = run(s, { type: 'backKpt' }).state;
    expect(s.poses[0].kpts).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(s.placing?.index).toBe(0);
    expect(editorStep(s, { type: 'backKpt' }).state).toBe(s);
  });

  it('a single point ends placing after it; finish ends at once', () => {
    let s = run(drawn(3), { type: 'finishPlacing' }).state;
    expect(s.placing).toBeNull();
    const key = s.poses[0].key;
    s = run(
      s,
      { type: 'startPlacing', key, index: 1, single: true },
      { type: 'placeKpt', x: 5, y: 5, shift: false },
    ).state;
    expect(s.poses[0].kpts).toEqual([0, 0, 0, 5, 5, 2, 0, 0, 0]);
    expect(s.placing).toBeNull();
  });

  it('stops when the pose being placed is gone', () => {
    const s = drawn(3);
    const gone = { ...s, poses: [] };
    const r = run(gone, { type: 'placeKpt', x: 1, y: 1, shift: false });
    expect(r.state.placing).toBeNull();
    expect(dirtyCount(r.effects)).toBe(0);
  });

  it('pads short keypoint lists to the template size', () => {
    const s = run(ready('pose', 3), {
      type: 'load',
      annotations: [
        { type: 'keypoints', data: { box: [0, 0, 9, 9], kpts: [1, 1, 2] }, score: null, labelId: 1, source: 'manual' },
      ],
    }).state;
    const key = s.poses[0].key;
    const r = run(s, { type: 'moveKpt', key, index: 2, x: 4, y: 4 }).state;
    expect(r.poses[0].kpts).toEqual([1, 1, 2, 0, 0, 0, 4, 4, 2]);
  });

  it.each([
    ['a visible point stays visible', 2, 2],
    ['an occluded point stays occluded', 1, 1],
    ['an unplaced point becomes visible', 0, 2],
  ])('dragging: %s', (_n, v, want) => {
    const s = run(ready('pose', 1), {
      type: 'load',
      annotations: [
        { type: 'keypoints', data: { box: [0, 0, 9, 9], kpts: [1, 1, v] }, score: 0.5, labelId: 1, source: 'model' },
      ],
    }).state;
    const p = run(s, { type: 'moveKpt', key: s.poses[0].key, index: 0, x: 3, y: 4 }).state.poses[0];
    expect(p.kpts).toEqual([3, 4, want]);
    expect(p).toMatchObject({ source: 'manual', score: null });
  });

  it('the section switches visibility keeping the place, and clears a point', () => {
    const s = run(drawn(2), { type: 'placeKpt', x: 7, y: 8, shift: false }).state;
    const key = s.poses[0].key;
    const t = run(s, { type: 'toggleKpt', key, index: 0 }).state;
    expect(t.poses[0].kpts.slice(0, 3)).toEqual([7, 8, 1]);
    expect(run(t, { type: 'toggleKpt', key, index: 0 }).state.poses[0].kpts.slice(0, 3)).toEqual([7, 8, 2]);
    expect(editorStep(t, { type: 'toggleKpt', key, index: 1 }).state).toBe(t);
    expect(run(t, { type: 'clearKpt', key, index: 0 }).state.poses[0].kpts).toEqual([0, 0, 0, 0, 0, 0]);
  });

  it('a refused point while locked keeps the placing where it was', () => {
    const s = run(drawn(3), { type: 'setLockHolder', holder: 'A' }).state;
    const r = run(s, { type: 'placeKpt', x: 1, y: 1, shift: false });
    expect(r.state.placing?.index).toBe(0);
    expect(r.state.poses[0].kpts).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0]);
  });
});

describe('delete', () => {
  it('removes the shape from whichever list holds it, clears selection and placing on it', () => {
    const s = run(
      ready('pose', 2),
      { type: 'load', annotations: [bbox(0, 0, 5, 5)] },
      { type: 'create', rect: { x: 0, y: 0, w: 9, h: 9 } },
    ).state;
    const poseKey = s.poses[0].key;
    const r = run(s, { type: 'delete', key: poseKey });
    expect(r.state.poses).toEqual([]);
    expect(r.state.boxes).toHaveLength(1);
    expect([r.state.selected, r.state.placing]).toEqual([null, null]);
    expect(dirtyCount(r.effects)).toBe(1);
    expect(run(r.state, { type: 'delete', key: r.state.boxes[0].key }).state.boxes).toEqual([]);
  });

  it('keeps placing on another pose', () => {
    let s = run(
      ready('pose', 2),
      { type: 'create', rect: { x: 0, y: 0, w: 9, h: 9 } },
      { type: 'create', rect: { x: 1, y: 1, w: 9, h: 9 } },
    ).state;
    const [first, second] = s.poses.map((p) => p.key);
    s = run(s, { type: 'delete', key: first }).state;
    expect(s.placing?.key).toBe(second);
  });

  it('in a classify project removes the image tag', () => {
    const s = run(ready('classify'), { type: 'pickClass', labelId: 2, autoAdvance: false }).state;
    const r = run(s, { type: 'delete', key: null });
    expect(r.state.tag).toBeNull();
    expect(editorStep(r.state, { type: 'delete', key: null }).effects).toEqual([]);
  });
});

describe('pick class', () => {
  it.each([
    ['no tag yet', null, true, 1],
    ['a manual tag of another class', { labelId: 9, source: 'manual', score: null }, true, 1],
    ['a model tag of this class', { labelId: 2, source: 'model', score: 0.7 }, true, 1],
    ['a manual tag of this class', { labelId: 2, source: 'manual', score: null }, true, 0],
    ['a manual tag of this class, auto-advance off', { labelId: 2, source: 'manual', score: null }, false, 0],
  ])('classify with %s', (_n, tag, autoAdvance, commits) => {
    const s = { ...ready('classify'), tag };
    const r = run(s, { type: 'pickClass', labelId: 2, autoAdvance });
    expect(r.state.past).toHaveLength(commits);
    expect(r.state.tag).toEqual({ labelId: 2, source: 'manual', score: null });
    expect(r.state.currentClass).toBe(2);
    expect(r.effects.some((e) => e.kind === 'next')).toBe(autoAdvance);
  });

  it('relabels the selected shape when its class differs', () => {
    let s = run(ready('detect'), {
      type: 'load',
      annotations: [bbox(0, 0, 5, 5, { source: 'model', score: 0.4 })],
    }).state;
    s = run(s, { type: 'select', key: s.boxes[0].key }).state;
    const r = run(s, { type: 'pickClass', labelId: 3, autoAdvance: true });
    expect(r.state.boxes[0]).toMatchObject({ labelId: 3, source: 'manual', score: null });
    expect(r.effects.some((e) => e.kind === 'next')).toBe(false);
    const again = run(r.state, { type: 'pickClass', labelId: 3, autoAdvance: true });
    expect(again.state.past).toHaveLength(1);
  });

  it('only sets the class when nothing is selected', () => {
    const s = run(ready('detect'), { type: 'load', annotations: [bbox(0, 0, 5, 5)] }).state;
    const r = run(s, { type: 'pickClass', labelId: 3, autoAdvance: false });
    expect(r.state.boxes[0].labelId).toBe(1);
    expect(r.state.currentClass).toBe(3);
    expect(r.state.past).toEqual([]);
  });
});

describe('copy from the previous image', () => {
  const W = 100;
  const H = 50;
  const copy = (s: EditorState, annotations: Annotation[]) =>
    run(s, { type: 'copyPrevious', annotations, width: W, height: H, className: (id) => `class${id}` });

  it('clips boxes into a smaller image, keeping their score, added to what is there', () => {
    const s = run(ready('detect'), { type: 'load', annotations: [bbox(1, 1, 2, 2)] }).state;
    const r = copy(s, [
      bbox(150, 80, 30, 30, { score: 0.9, source: 'model' }),
      bbox(90, 40, 30, 30),
      bbox(10, 10, 5, 5),
      { type: 'polygon', data: [0, 0, 1, 0, 1, 1], score: null, labelId: 1, source: 'manual' },
    ]);
    expect(r.state.boxes.map(({ x, y, w, h, score, source }) => [x, y, w, h, score, source])).toEqual([
      [1, 1, 2, 2, null, 'manual'],
      [99, 49, 1, 1, 0.9, 'manual'],
      [90, 40, 10, 10, null, 'manual'],
      [10, 10, 5, 5, null, 'manual'],
    ]);
    expect(r.state.past).toHaveLength(1);
    expect(messages(r.effects)).toEqual([['success', '已复制上一张的 3 个框']]);
  });

  it('clamps polygon vertices and drops their score', () => {
    const r = copy(ready('segment'), [
      { type: 'polygon', data: [-5, 10, 120, 10, 50, 70], score: 0.8, labelId: 2, source: 'sam' },
    ]);
    expect(r.state.polygons[0]).toMatchObject({
      points: [0, 10, 100, 10, 50, 50],
      source: 'manual',
      score: null,
      labelId: 2,
    });
    expect(messages(r.effects)).toEqual([['success', '已复制上一张的 1 个轮廓']]);
  });

  it('clips poses and clamps their points, keeping visibility', () => {
    const r = copy(ready('pose', 2), [
      {
        type: 'keypoints',
        data: { box: [90, 45, 30, 30], kpts: [110, 60, 1, -3, 20, 2] },
        score: 0.5,
        labelId: 1,
        source: 'model',
      },
    ]);
    expect(r.state.poses[0]).toMatchObject({
      x: 90,
      y: 45,
      w: 10,
      h: 5,
      kpts: [100, 50, 1, 0, 20, 2],
      source: 'manual',
      score: null,
    });
    expect(messages(r.effects)).toEqual([['success', '已复制上一张的 1 个目标']]);
  });

  it('takes the first classed tag in a classify project', () => {
    const r = copy(ready('classify'), [
      { type: 'tag', data: [], score: null, labelId: null, source: 'manual' },
      { type: 'tag', data: [], score: 0.6, labelId: 4, source: 'model' },
    ]);
    expect(r.state.tag).toEqual({ labelId: 4, source: 'manual', score: null });
    expect(messages(r.effects)).toEqual([['success', '已沿用上一张的类别「class4」']]);
  });

  it.each([
    ['detect', '上一张没有标注'],
    ['segment', '上一张没有标注'],
    ['pose', '上一张没有关键点目标'],
    ['classify', '上一张还没有类别'],
  ] as const)('%s with nothing to copy says so and commits nothing', (task, text) => {
    const s = ready(task, 2);
    const r = copy(s, [{ type: 'mask', data: {}, score: null, labelId: 1, source: 'manual' }]);
    expect(r.state).toBe(s);
    expect(messages(r.effects)).toEqual([['info', text]]);
  });

  it('while locked only the lock warning shows', () => {
    const s = { ...ready('detect'), lockHolder: 'B' };
    const r = copy(s, [bbox(0, 0, 5, 5)]);
    expect(r.state).toBe(s);
    expect(messages(r.effects)).toEqual([['warning', '「B」正在标这张图，现在只能看']]);
  });
});

describe('tools', () => {
  it.each([
    ['select', true],
    ['rect', true],
    ['sam', false],
  ] as const)('switching to %s clears the assistant: %s', (tool, clears) => {
    const r = editorStep(ready('detect'), { type: 'setTool', tool });
    expect(r.state.tool).toBe(tool);
    expect(r.effects.some((e) => e.kind === 'clearSam')).toBe(clears);
  });
});
