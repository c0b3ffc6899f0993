import { describe, expect, it } from 'vitest';
import {
  byAreaDescending,
  clampBoxPosition,
  clampToImage,
  cursorFor,
  drawnBox,
  finishedPolygon,
  fitView,
  highlightFrame,
  isTypingTarget,
  labelOrigin,
  movedPolygon,
  nearFirstVertex,
  panView,
  placedPoints,
  polygonKeyAction,
  rectBetween,
  samDragVisible,
  samRelease,
  shapeLabel,
  skeletonSegments,
  transformAllowed,
  transformedRect,
  withVertex,
  zoomAt,
  motionTransform,
} from '../../src/editor/geometry';

describe('fitView', () => {
  it.each([
    ['wide container', 1000, 500, 100, 100, { s: 4.8, x: 260, y: 10 }],
    ['tall container', 500, 1000, 100, 50, { s: 4.8, x: 10, y: 380 }],
    ['big image', 1200, 800, 6000, 4000, { s: 0.192, x: 24, y: 16 }],
  ])('%s', (_n, cw, ch, iw, ih, want) => {
    const v = fitView(cw, ch, iw, ih)!;
    expect(v.s).toBeCloseTo(want.s, 10);
    expect(v.x).toBeCloseTo(want.x, 10);
    expect(v.y).toBeCloseTo(want.y, 10);
  });

  it.each([
    [0, 500, 100, 100],
    [500, 0, 100, 100],
    [500, 500, 0, 100],
    [500, 500, 100, 0],
  ])('does nothing without a size (%s×%s, image %s×%s)', (cw, ch, iw, ih) => {
    expect(fitView(cw, ch, iw, ih)).toBeNull();
  });
});

describe('zoomAt', () => {
  const v = { x: 100, y: 50, s: 2 };

  it.each([
    ['wheel down zooms out', 120, 2 / 1.15],
    ['wheel up zooms in', -120, 2 * 1.15],
    ['a deltaY of 0 zooms in', 0, 2 * 1.15],
  ])('%s', (_n, dy, s) => {
    expect(zoomAt(v, { x: 300, y: 250 }, dy).s).toBeCloseTo(s, 12);
  });

  it('keeps the image point under the pointer in place', () => {
    const p = { x: 333, y: 271 };
    const before = { x: (p.x - v.x) / v.s, y: (p.y - v.y) / v.s };
    const z = zoomAt(v, p, -1);
    expect((p.x - z.x) / z.s).toBeCloseTo(before.x, 10);
    expect((p.y - z.y) / z.s).toBeCloseTo(before.y, 10);
  });

  it.each([
    ['in', -1, 60, 55],
    ['out', 1, 0.02, 0.021],
  ])('stops zooming %s at the limit', (_n, dy, limit, start) => {
    let z = { x: 0, y: 0, s: start };
    for (let i = 0; i < 5; i++) z = zoomAt(z, { x: 10, y: 10 }, dy);
    expect(z.s).toBe(limit);
  });
});

describe('motionTransform', () => {
  // Applied to a drawing made at `from`, an image point lands where the view `to` puts it.
  const apply = (m: string, q: { x: number; y: number }) => {
    const [a, , , d, e, f] = m.slice(7, -1).split(',').map(Number);
    return { x: a * q.x + e, y: d * q.y + f };
  };
  it.each([
    ['a pan', { x: 10, y: 20, s: 0.5 }, { x: -40, y: 65, s: 0.5 }],
    ['a zoom in about a point', { x: 10, y: 20, s: 0.5 }, zoomAt({ x: 10, y: 20, s: 0.5 }, { x: 300, y: 200 }, -1)],
    ['a zoom out and a pan', { x: 100, y: -30, s: 2 }, { x: -7, y: 12, s: 0.25 }],
  ])('%s keeps every image point on its view', (_, from, to) => {
    for (const p of [
      { x: 0, y: 0 },
      { x: 123.5, y: 77 },
      { x: 6000, y: 4000 },
    ]) {
      const q = apply(motionTransform(from, to), { x: from.x + p.x * from.s, y: from.y + p.y * from.s });
      expect(q.x).toBeCloseTo(to.x + p.x * to.s, 6);
      expect(q.y).toBeCloseTo(to.y + p.y * to.s, 6);
    }
  });
  it('is the identity when the view has not moved', () => {
    expect(motionTransform({ x: 3, y: 4, s: 2 }, { x: 3, y: 4, s: 2 })).toBe('matrix(1, 0, 0, 1, 0, 0)');
  });
});

describe('pointer arithmetic', () => {
  it('pans by the pointer movement from the remembered offset', () => {
    expect(panView({ x: 10, y: 20, s: 3 }, { x: 100, y: 100 }, { x: 90, y: 130 })).toEqual({ x: 0, y: 50, s: 3 });
  });

  it.each([
    [
      { x: -5, y: 50 },
      { x: 0, y: 50 },
    ],
    [
      { x: 250, y: -1 },
      { x: 200, y: 0 },
    ],
    [
      { x: 80, y: 999 },
      { x: 80, y: 100 },
    ],
  ])('clamps %j into the image', (p, want) => {
    expect(clampToImage(p, 200, 100)).toEqual(want);
  });

  it('a rectangle spans two points whichever way it is dragged', () => {
    expect(rectBetween({ x: 30, y: 5 }, { x: 10, y: 25 })).toEqual({ x: 10, y: 5, w: 20, h: 20 });
  });

  it.each([
    ['1.5 px wide', { x: 1, y: 1, w: 1.5, h: 30 }, null],
    ['1.5 px high', { x: 1, y: 1, w: 30, h: 1.999 }, null],
    ['exactly 2 × 2', { x: 1, y: 1, w: 2, h: 2 }, { x: 1, y: 1, w: 2, h: 2 }],
    ['rounded to two decimals', { x: 1.005, y: 2.675, w: 10.123, h: 3.333 }, { x: 1, y: 2.68, w: 10.12, h: 3.33 }],
  ])('a drawn box %s', (_n, r, want) => {
    expect(drawnBox(r)).toEqual(want);
  });
});

describe('segmentation press', () => {
  const press = { x: 10, y: 10, exclude: true };

  it.each([
    ['a drag of 3 screen px stays hidden', { x: 13, y: 10 }, 1, false],
    ['a drag past 4 screen px shows', { x: 14.1, y: 10 }, 1, true],
    ['zoom counts: 1 image px at scale 5', { x: 11, y: 10 }, 5, true],
  ])('%s', (_n, p, s, want) => {
    expect(samDragVisible(press, p, s)).toBe(want);
  });

  it.each([
    ['no visible band is a click at the press point', null, { kind: 'click', x: 10, y: 10, exclude: true }],
    ['a 3 × 10 box is a click', { x: 10, y: 10, w: 3, h: 10 }, { kind: 'click', x: 10, y: 10, exclude: true }],
    ['a 4 × 4 box is a box', { x: 10, y: 10, w: 4, h: 4 }, { kind: 'box', rect: { x: 10, y: 10, w: 4, h: 4 } }],
    [
      'a box is rounded',
      { x: 10.123, y: 10, w: 40.005, h: 4 },
      { kind: 'box', rect: { x: 10.12, y: 10, w: 40.01, h: 4 } },
    ],
  ])('%s', (_n, dragged, want) => {
    expect(samRelease(press, dragged)).toEqual(want);
  });
});

describe('open polygon', () => {
  const tri = [100, 100, 200, 100, 200, 200];

  it.each([
    ['three vertices, press 7 screen px away', tri, { x: 107, y: 100 }, 1, true],
    ['three vertices, press 9 screen px away', tri, { x: 109, y: 100 }, 1, false],
    ['zoomed in: 4 image px at scale 3 is 12 screen px', tri, { x: 104, y: 100 }, 3, false],
    ['zoomed out: 30 image px at scale 0.25 is 7.5 screen px', tri, { x: 130, y: 100 }, 0.25, true],
    ['only two vertices never closes', [100, 100, 200, 100], { x: 100, y: 100 }, 1, false],
  ])('%s', (_n, open, q, s, want) => {
    expect(nearFirstVertex(open, q, s)).toBe(want);
  });

  it('finishes with three or more vertices, rounded; fewer are discarded', () => {
    expect(finishedPolygon([0.005, 1.005, 2.675, 3, 4, 5])).toEqual([0.01, 1, 2.68, 3, 4, 5]);
    expect(finishedPolygon([0, 0, 10, 10])).toBeNull();
    expect(finishedPolygon([])).toBeNull();
    // the second press of a double-click lands on the first one's vertex and is kept
    expect(finishedPolygon([0, 0, 10, 0, 10, 10, 10, 10])).toEqual([0, 0, 10, 0, 10, 10, 10, 10]);
  });

  it.each([
    ['Enter', 'finish'],
    ['ESCAPE', 'cancel'],
    ['Backspace', 'pop'],
    ['Delete', null],
    ['a', null],
  ])('key %s → %s', (key, want) => {
    expect(polygonKeyAction(key)).toBe(want);
  });
});

describe('isTypingTarget', () => {
  it('is true for fields and anything inside a modal, false elsewhere', () => {
    document.body.innerHTML =
      '<input id="i"><textarea id="t"></textarea><div class="ant-modal"><button id="m"></button></div><div id="d"></div>';
    const el = (id: string) => document.getElementById(id);
    expect(isTypingTarget(el('i'))).toBe(true);
    expect(isTypingTarget(el('t'))).toBe(true);
    expect(isTypingTarget(el('m'))).toBe(true);
    expect(isTypingTarget(el('d'))).toBe(false);
    expect(isTypingTarget(window)).toBe(false);
    expect(isTypingTarget(null)).toBe(false);
  });
});

describe('moving and resizing', () => {
  it.each([
    ['inside', { x: 20, y: 30 }, { x: 20, y: 30 }],
    ['past the right and bottom', { x: 95, y: 90 }, { x: 90, y: 80 }],
    ['past the left and top', { x: -3, y: -0.5 }, { x: 0, y: 0 }],
  ])('a dragged 10×20 box in a 100×100 image: %s', (_n, p, want) => {
    expect(clampBoxPosition(p, 10, 20, 100, 100)).toEqual(want);
  });

  // Image 100×50 shown at (10, 20) with scale 2: on screen [10, 210] × [20, 120].
  const view = { x: 10, y: 20, s: 2 };
  it.each([
    ['the whole image', { x: 10, y: 20, w: 200, h: 100 }, true],
    ['half a pixel over on each side', { x: 9.5, y: 19.5, w: 201, h: 101 }, true],
    ['just past the left edge', { x: 9.4, y: 30, w: 20, h: 20 }, false],
    ['just past the bottom edge', { x: 30, y: 30, w: 20, h: 90.6 }, false],
    ['4 screen px is 2 image px', { x: 30, y: 30, w: 4, h: 4 }, true],
    ['under 2 image px wide', { x: 30, y: 30, w: 3.9, h: 40 }, false],
    ['under 2 image px high', { x: 30, y: 30, w: 40, h: 3.9 }, false],
  ])('transformer bounds: %s', (_n, box, want) => {
    expect(transformAllowed(box, view, 100, 50)).toBe(want);
  });

  it.each([
    [
      'scale folded into the size',
      { x: 10, y: 10, width: 20, height: 10, scaleX: 1.5, scaleY: 2 },
      { x: 10, y: 10, w: 30, h: 20 },
    ],
    [
      'held at the top-left corner',
      { x: -0.4, y: -0.2, width: 20, height: 10, scaleX: 1, scaleY: 1 },
      { x: 0, y: 0, w: 20, h: 10 },
    ],
    [
      'cut at the right and bottom',
      { x: 90, y: 45, width: 20, height: 10, scaleX: 1, scaleY: 1 },
      { x: 90, y: 45, w: 10, h: 5 },
    ],
    ['never under 2', { x: 10, y: 10, width: 10, height: 10, scaleX: 0.1, scaleY: 0.15 }, { x: 10, y: 10, w: 2, h: 2 }],
    [
      'rounded',
      { x: 1.005, y: 2.675, width: 3.333, height: 4, scaleX: 1, scaleY: 1 },
      { x: 1, y: 2.68, w: 3.33, h: 4 },
    ],
  ])('transform end: %s', (_n, node, want) => {
    expect(transformedRect(node, 100, 50)).toEqual(want);
  });

  it('a polygon dragged half outside comes back with its outside vertices on the border', () => {
    expect(movedPolygon([10, 10, 60, 10, 60, 40], 50, -20, 100, 50)).toEqual([60, 0, 100, 0, 100, 20]);
    expect(movedPolygon([10, 10, 20, 20, 30, 10], 0.005, 0, 100, 50)).toEqual([10.01, 10, 20.01, 20, 30.01, 10]);
  });

  it('a vertex drop replaces only that vertex in a copy', () => {
    const pts = [1.111, 2, 3, 4, 5, 6];
    const out = withVertex(pts, 1, { x: 7.005, y: 8.123 });
    expect(out).toEqual([1.111, 2, 7.01, 8.12, 5, 6]);
    expect(pts).toEqual([1.111, 2, 3, 4, 5, 6]);
  });
});

describe('drawing order and labels', () => {
  it('boxes go largest first and equal areas keep their order', () => {
    const boxes = [
      { key: 'a', w: 2, h: 2 },
      { key: 'b', w: 10, h: 10 },
      { key: 'c', w: 4, h: 1 },
      { key: 'd', w: 1, h: 1 },
    ];
    expect(byAreaDescending(boxes).map((b) => b.key)).toEqual(['b', 'a', 'c', 'd']);
  });

  it.each([
    [null, 'cat'],
    [0.5, 'cat 0.50'],
    [0, 'cat 0.00'],
    [0.987, 'cat 0.99'],
  ])('score %s → %j', (score, want) => {
    expect(shapeLabel('cat', score)).toBe(want);
  });

  it.each([
    ['room above', 40, 12, { x: 5, y: 22 }],
    ['too near the top: inside', 19, 12, { x: 5, y: 19 }],
    ['exactly 1.6 F: above', 16, 10, { x: 5, y: 1 }],
  ])('label origin with %s', (_n, y, F, want) => {
    const o = labelOrigin(5, y, F);
    expect(o.x).toBe(want.x);
    expect(o.y).toBeCloseTo(want.y, 10);
  });

  it('the health frame is 3 screen px larger on each side', () => {
    expect(highlightFrame([10, 20, 30, 40], 3)).toEqual({ x: 9, y: 19, w: 32, h: 42 });
  });
});

describe('keypoints', () => {
  // Point 1 not placed, point 2 occluded, the trailing pair is no whole triple.
  const kpts = [1, 1, 2, 0, 0, 0, 5, 5, 1, 9, 9];

  it('draws only placed points of whole triples', () => {
    expect(placedPoints(kpts)).toEqual([
      { index: 0, x: 1, y: 1, v: 2 },
      { index: 2, x: 5, y: 5, v: 1 },
    ]);
  });

  it('draws an edge only when both its ends are placed', () => {
    const skeleton: [number, number][] = [
      [0, 2],
      [0, 1],
      [2, 3],
      [2, 40],
      [-1, 0],
    ];
    expect(skeletonSegments(kpts, skeleton)).toEqual([[1, 1, 5, 5]]);
  });
});

describe('cursor', () => {
  it.each([
    [{ panning: true, spaceHeld: true, placing: true, tool: 'rect' }, 'grabbing'],
    [{ panning: false, spaceHeld: true, placing: false, tool: 'rect' }, 'grab'],
    [{ panning: false, spaceHeld: false, placing: true, tool: 'select' }, 'crosshair'],
    [{ panning: false, spaceHeld: false, placing: false, tool: 'polygon' }, 'crosshair'],
    [{ panning: false, spaceHeld: false, placing: false, tool: 'sam' }, 'crosshair'],
    [{ panning: false, spaceHeld: false, placing: false, tool: 'select' }, 'default'],
  ])('%j → %s', (c, want) => {
    expect(cursorFor(c)).toBe(want);
  });
});
