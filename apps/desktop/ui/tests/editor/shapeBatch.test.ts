import { describe, expect, it } from 'vitest';
import { insidePolygon, paintOrder, topmostAt } from '../../src/editor/shapeBatch';
import type { BoxShape, PolyShape } from '../../src/editor/shapes';

const box = (key: string, x: number, y: number, w: number, h: number): BoxShape => ({
  key,
  labelId: 1,
  x,
  y,
  w,
  h,
  source: 'manual',
  score: null,
});
const poly = (key: string, points: number[]): PolyShape => ({ key, labelId: 2, points, source: 'manual', score: null });

describe('insidePolygon', () => {
  // a U open to the left, and a bow tie whose two loops wind the same way
  const u = [0, 0, 30, 0, 30, 30, 0, 30, 0, 20, 20, 20, 20, 10, 0, 10];
  const star = [50, 0, 79, 90, 2, 35, 98, 35, 21, 90];
  it.each([
    ['arm of the U', u, 25, 15, true],
    ['notch of the U', u, 10, 15, false],
    ['top bar', u, 10, 5, true],
    ['outside', u, 40, 5, false],
    ['centre of a self-crossing star (filled under non-zero)', star, 50, 50, true],
    ['a star point', star, 50, 10, true],
    ['too few points', [0, 0, 10, 10], 5, 5, false],
  ])('%s', (_what, pts, x, y, want) => {
    expect(insidePolygon(pts as number[], x as number, y as number)).toBe(want);
  });
});

describe('topmostAt', () => {
  const items = paintOrder(
    [box('small', 10, 10, 10, 10), box('big', 0, 0, 100, 100)],
    [poly('u', [50, 50, 80, 50, 80, 80, 50, 80, 50, 70, 70, 70, 70, 60, 50, 60])],
  );
  it.each([
    ['a small box inside a larger one wins, whatever the load order', { x: 15, y: 15 }, 'small'],
    ['edges belong to the box', { x: 20, y: 20 }, 'small'],
    ['polygons lie over boxes', { x: 75, y: 65 }, 'u'],
    ['the notch of a polygon goes to what is under it', { x: 60, y: 65 }, 'big'],
    ['nothing', { x: 150, y: 15 }, null],
  ])('%s', (_what, p, want) => {
    expect(topmostAt(items, p)).toBe(want);
  });
});
