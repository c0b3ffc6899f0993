import { describe, expect, it, vi } from 'vitest';
import type { Annotation } from '../../src/types';
import {
  boxFromAnnotation,
  boxIoU,
  boxToAnnotation,
  clampStripHeight,
  polyBounds,
  polyFromAnnotation,
  polyToAnnotation,
  poseFromAnnotation,
  poseToAnnotation,
  round2,
  tagToAnnotation,
  withAlpha,
} from '../../src/editor/shapes';

describe('shape keys', () => {
  it('start at b1 and keep counting across loads', async () => {
    vi.resetModules();
    const m = await import('../../src/editor/shapes');
    expect(m.newShapeKey()).toBe('b1');
    const a: Annotation = { type: 'bbox', data: [1, 2, 3, 4], score: null, labelId: 1, source: 'manual' };
    expect(m.boxFromAnnotation(a).key).toBe('b2');
    expect(m.polyFromAnnotation({ ...a, type: 'polygon', data: [0, 0, 1, 0, 1, 1] }).key).toBe('b3');
    expect(m.newShapeKey()).toBe('b4');
  });
});

describe('fixed tables', () => {
  it('take their texts from the language in use when the module loads', async () => {
    vi.resetModules();
    const i18n = await import('../../src/i18n');
    i18n.setLanguageState('en', {
      全部: 'All',
      已标注: 'Labeled',
      手工: 'Manual',
      鼻子: 'Nose',
      'COCO 人体 17 点': 'COCO person 17 points',
    });
    const m = await import('../../src/editor/shapes');
    i18n.setLanguageState('zh', {});
    expect(m.STATUS_FILTERS.map((f) => [f.label, f.value])[0]).toEqual(['All', 'all']);
    expect(m.STATUS_FILTERS.map((f) => f.value)).toEqual(['all', 'todo', 'labeled', 'reviewed']);
    expect(m.STATUS_TAGS.labeled).toEqual({ text: 'Labeled', color: 'processing' });
    expect(m.SOURCE_NAMES.manual).toBe('Manual');
    expect(m.SOURCE_NAMES.sam).toBe('SAM');
    expect(m.DEFAULT_KEYPOINT_TEMPLATE.name).toBe('COCO person 17 points');
    expect(m.DEFAULT_KEYPOINT_TEMPLATE.points[0]).toBe('Nose');
  });

  it('the keypoint template has 17 points and 19 edges within them', async () => {
    const { DEFAULT_KEYPOINT_TEMPLATE: t } = await import('../../src/editor/shapes');
    expect(t.points).toHaveLength(17);
    expect(t.skeleton).toHaveLength(19);
    expect(t.skeleton.flat().every((i) => i >= 0 && i < 17)).toBe(true);
    expect(t.skeleton[0]).toEqual([15, 13]);
    expect(t.skeleton[18]).toEqual([4, 6]);
  });
});

describe('round2', () => {
  it.each([
    [2.675, 2.68],
    [1.005, 1],
    [0.125, 0.13],
    [-0.125, -0.12],
    [3, 3],
    [10.004999, 10],
    [-2.675, -2.67],
  ])('%s → %s', (v, want) => {
    expect(round2(v)).toBe(want);
  });
});

describe('boxIoU', () => {
  const a = { x: 0, y: 0, w: 10, h: 10 };
  it.each([
    ['a box with itself', a, a, 1],
    ['boxes that only touch on an edge', a, { x: 10, y: 0, w: 10, h: 10 }, 0],
    ['boxes that only touch at a corner', a, { x: 10, y: 10, w: 5, h: 5 }, 0],
    ['disjoint boxes', a, { x: 50, y: 50, w: 10, h: 10 }, 0],
    ['two zero-size boxes at the same place', { x: 3, y: 3, w: 0, h: 0 }, { x: 3, y: 3, w: 0, h: 0 }, 0],
    ['half overlap', a, { x: 5, y: 0, w: 10, h: 10 }, 50 / 150],
    ['one inside the other', a, { x: 0, y: 0, w: 5, h: 5 }, 0.25],
  ])('%s', (_n, p, q, want) => {
    expect(boxIoU(p, q)).toBeCloseTo(want, 12);
    expect(boxIoU(q, p)).toBeCloseTo(want, 12);
  });
});

describe('withAlpha', () => {
  it.each([
    ['#3d8bfd', 0.08, 'rgba(61,139,253,0.08)'],
    ['  ABCDEF  ', 0.3, 'rgba(171,205,239,0.3)'],
    ['00ff7F', 1, 'rgba(0,255,127,1)'],
    ['#abc', 0.5, '#abc'],
    ['red', 0.5, 'red'],
    ['rgba(1,2,3,0.4)', 0.5, 'rgba(1,2,3,0.4)'],
    [' #abc ', 0.5, ' #abc '],
    ['#3d8bfd0', 0.5, '#3d8bfd0'],
    ['#gggggg', 0.5, '#gggggg'],
  ])('%j with %s', (c, a, want) => {
    expect(withAlpha(c, a)).toBe(want);
  });
});

describe('clampStripHeight', () => {
  it.each([
    [59.6, 60],
    [1000, 320],
    [NaN, 86],
    [Infinity, 86],
    [-Infinity, 86],
    [120.4, 120],
    [0, 60],
  ])('%s → %s', (v, want) => {
    expect(clampStripHeight(v)).toBe(want);
  });
});

describe('polyBounds', () => {
  it('spans the smallest and largest coordinates on each axis', () => {
    expect(polyBounds([5, 9, 1, 7, 8, 2])).toEqual({ x: 1, y: 2, w: 7, h: 7 });
  });
});

describe('converters', () => {
  it('a box goes out as bbox with its score, null when it has none, 0 kept', () => {
    const b = { key: 'k', labelId: 3, x: 1, y: 2, w: 3, h: 4, source: 'model', score: 0 };
    expect(boxToAnnotation(b)).toEqual({ labelId: 3, type: 'bbox', data: [1, 2, 3, 4], score: 0, source: 'model' });
    expect(boxToAnnotation({ ...b, score: undefined as unknown as null }).score).toBeNull();
  });

  it('round trips every kind', () => {
    const box: Annotation = { type: 'bbox', data: [1, 2, 3, 4], score: 0.5, labelId: 7, source: 'model' };
    const poly: Annotation = { type: 'polygon', data: [0, 0, 4, 0, 4, 4], score: null, labelId: null, source: 'sam' };
    const pose: Annotation = {
      type: 'keypoints',
      data: { box: [1, 1, 9, 9], kpts: [2, 2, 2, 0, 0, 0] },
      score: 0.9,
      labelId: 1,
      source: 'model',
    };
    expect(boxToAnnotation(boxFromAnnotation(box))).toEqual({ ...box });
    expect(polyToAnnotation(polyFromAnnotation(poly))).toEqual({ ...poly });
    expect(poseToAnnotation(poseFromAnnotation(pose))).toEqual({ ...pose });
    expect(tagToAnnotation({ labelId: 2, source: 'manual', score: null })).toEqual({
      labelId: 2,
      type: 'tag',
      data: [],
      score: null,
      source: 'manual',
    });
  });

  it('a pose owns its keypoints; a polygon shares its point list', () => {
    const kpts = [1, 1, 2];
    const pose = poseFromAnnotation({
      type: 'keypoints',
      data: { box: [0, 0, 5, 5], kpts },
      score: null,
      labelId: 1,
      source: 'manual',
    });
    pose.kpts[0] = 99;
    expect(kpts[0]).toBe(1);
    const points = [0, 0, 1, 0, 1, 1];
    expect(
      polyFromAnnotation({ type: 'polygon', data: points, score: null, labelId: 1, source: 'manual' }).points,
    ).toBe(points);
  });

  it('fills a missing source as manual and a missing score as null', () => {
    const b = boxFromAnnotation({ type: 'bbox', data: [0, 0, 1, 1], labelId: 1 } as unknown as Annotation);
    expect(b.source).toBe('manual');
    expect(b.score).toBeNull();
  });
});
