// Boxes and polygons drawn together by one canvas function, and the press test that goes with it.
// Hundreds of Konva nodes cost more to reconcile and draw than the shapes themselves.
import { withAlpha, type BoxShape, type PolyShape } from './shapes';
import { byAreaDescending, type Point } from './geometry';

export type Painted = { kind: 'box'; shape: BoxShape } | { kind: 'poly'; shape: PolyShape };

// Bottom to top: larger boxes under smaller ones, so a box inside another stays reachable; polygons above.
export function paintOrder(boxes: readonly BoxShape[], polys: readonly PolyShape[]): Painted[] {
  const out: Painted[] = byAreaDescending(boxes).map((shape) => ({ kind: 'box', shape }));
  for (const shape of polys) out.push({ kind: 'poly', shape });
  return out;
}

// Non-zero winding, as the canvas fills a path.
export function insidePolygon(points: readonly number[], x: number, y: number): boolean {
  const n = Math.floor(points.length / 2);
  if (n < 3) return false;
  let winding = 0;
  for (let i = 0, j = n - 1; i < n; j = i++) {
    const ax = points[2 * j];
    const ay = points[2 * j + 1];
    const bx = points[2 * i];
    const by = points[2 * i + 1];
    const side = (bx - ax) * (y - ay) - (x - ax) * (by - ay);
    if (ay <= y) {
      if (by > y && side > 0) winding++;
    } else if (by <= y && side < 0) winding--;
  }
  return winding !== 0;
}

// The topmost shape whose fill covers the point (image pixels); strokes take no presses.
export function topmostAt(items: readonly Painted[], p: Point): string | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind === 'box') {
      const b = it.shape;
      if (p.x >= b.x && p.x <= b.x + b.w && p.y >= b.y && p.y <= b.y + b.h) return b.key;
    } else if (insidePolygon(it.shape.points, p.x, p.y)) return it.shape.key;
  }
  return null;
}

// An outline's path is built once: its points are replaced on an edit, never changed in place, and
// five hundred lineTo calls on every redraw cost more than the fill.
const outlines = new WeakMap<readonly number[], Path2D>();

function outlineOf(pts: readonly number[]): Path2D | null {
  if (typeof Path2D === 'undefined') return null;
  let path = outlines.get(pts);
  if (!path) {
    path = new Path2D();
    path.moveTo(pts[0], pts[1]);
    for (let k = 2; k + 1 < pts.length; k += 2) path.lineTo(pts[k], pts[k + 1]);
    path.closePath();
    outlines.set(pts, path);
  }
  return path;
}

export interface PaintStyle {
  s: number;
  colorOf: (labelId: number | null) => string;
}

// Draws items[from, to) in image pixels; strokes and dashes keep their screen width at any zoom.
export function paintRange(
  c: CanvasRenderingContext2D,
  items: readonly Painted[],
  from: number,
  to: number,
  style: PaintStyle,
): void {
  const lw = 1.5 / style.s;
  const dash = [6 / style.s, 3 / style.s];
  const solid: number[] = [];
  c.lineWidth = lw;
  c.lineJoin = 'miter';
  for (let i = from; i < to; i++) {
    const it = items[i];
    const color = style.colorOf(it.shape.labelId);
    let path: Path2D | null = null;
    if (it.kind === 'box') {
      const b = it.shape;
      c.beginPath();
      c.rect(b.x, b.y, b.w, b.h);
    } else {
      const pts = it.shape.points;
      if (pts.length < 4) continue;
      path = outlineOf(pts);
      if (!path) {
        c.beginPath();
        c.moveTo(pts[0], pts[1]);
        for (let k = 2; k + 1 < pts.length; k += 2) c.lineTo(pts[k], pts[k + 1]);
        c.closePath();
      }
    }
    c.fillStyle = withAlpha(color, 0.08);
    if (path) c.fill(path);
    else c.fill();
    c.setLineDash(it.shape.source === 'manual' ? solid : dash);
    c.strokeStyle = color;
    if (path) c.stroke(path);
    else c.stroke();
  }
  c.setLineDash(solid);
}
