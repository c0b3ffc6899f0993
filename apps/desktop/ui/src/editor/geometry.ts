// View and gesture arithmetic of the annotation canvas, kept free of Konva so it can be checked on its own.
import { MIN_SHAPE_SIZE, round2, type BoxShape, type Rect } from './shapes';

export interface View {
  x: number;
  y: number;
  s: number;
}

export interface Point {
  x: number;
  y: number;
}

export const ZOOM_STEP = 1.15;
export const MIN_SCALE = 0.02;
export const MAX_SCALE = 60;
export const FIT_MARGIN = 0.96;
export const CLOSE_DISTANCE = 8;
export const SAM_DRAG_MIN = 4;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Null when either the container or the image has no size yet.
export function fitView(cw: number, ch: number, imgW: number, imgH: number): View | null {
  if (!(cw > 0 && ch > 0 && imgW > 0 && imgH > 0)) return null;
  const s = Math.min(cw / imgW, ch / imgH) * FIT_MARGIN;
  return { x: (cw - imgW * s) / 2, y: (ch - imgH * s) / 2, s };
}

// Keeps the image point under the pointer in place.
export function zoomAt(view: View, p: Point, deltaY: number): View {
  const factor = deltaY > 0 ? 1 / ZOOM_STEP : ZOOM_STEP;
  const s = clamp(view.s * factor, MIN_SCALE, MAX_SCALE);
  return {
    x: p.x - ((p.x - view.x) / view.s) * s,
    y: p.y - ((p.y - view.y) / view.s) * s,
    s,
  };
}

export function panView(start: View, from: Point, to: Point): View {
  return { x: start.x + (to.x - from.x), y: start.y + (to.y - from.y), s: start.s };
}

// The CSS transform (origin at the top left) that shows a drawing made at view `from` as it would
// look at view `to`: a screen point q of the drawing moves to to + (q - from) · to.s / from.s.
export function motionTransform(from: View, to: View): string {
  const k = to.s / from.s;
  return `matrix(${k}, 0, 0, ${k}, ${to.x - from.x * k}, ${to.y - from.y * k})`;
}

export function clampToImage(p: Point, imgW: number, imgH: number): Point {
  return { x: clamp(p.x, 0, imgW), y: clamp(p.y, 0, imgH) };
}

export function rectBetween(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) };
}

export function roundRect(r: Rect): Rect {
  return { x: round2(r.x), y: round2(r.y), w: round2(r.w), h: round2(r.h) };
}

// A drawn rectangle, or null when one side is under the smallest box.
export function drawnBox(r: Rect): Rect | null {
  return r.w >= MIN_SHAPE_SIZE && r.h >= MIN_SHAPE_SIZE ? roundRect(r) : null;
}

export function samDragVisible(press: Point, p: Point, s: number): boolean {
  return Math.hypot(p.x - press.x, p.y - press.y) * s > SAM_DRAG_MIN;
}

export type SamRelease = { kind: 'box'; rect: Rect } | { kind: 'click'; x: number; y: number; exclude: boolean };

// `dragged` is the rubber band when it was visible at the release, else null.
export function samRelease(press: Point & { exclude: boolean }, dragged: Rect | null): SamRelease {
  if (dragged && dragged.w >= 2 * MIN_SHAPE_SIZE && dragged.h >= 2 * MIN_SHAPE_SIZE) {
    return { kind: 'box', rect: roundRect(dragged) };
  }
  return { kind: 'click', x: round2(press.x), y: round2(press.y), exclude: press.exclude };
}

export function nearFirstVertex(open: readonly number[], q: Point, s: number): boolean {
  if (open.length < 6) return false;
  return Math.hypot(q.x - open[0], q.y - open[1]) < CLOSE_DISTANCE / s;
}

// The finished outline, or null when it has fewer than three vertices.
export function finishedPolygon(open: readonly number[]): number[] | null {
  return open.length >= 6 ? open.map(round2) : null;
}

export type PolygonKey = 'finish' | 'cancel' | 'pop';

export function polygonKeyAction(key: string): PolygonKey | null {
  switch (key.toLowerCase()) {
    case 'enter':
      return 'finish';
    case 'escape':
      return 'cancel';
    case 'backspace':
      return 'pop';
    default:
      return null;
  }
}

// Keys typed into a field or a dialog belong to them, not to the canvas.
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as (Element & { tagName?: string }) | null;
  if (!el || typeof el.tagName !== 'string') return false;
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') return true;
  return typeof el.closest === 'function' && el.closest('.ant-modal') !== null;
}

export function clampBoxPosition(p: Point, w: number, h: number, imgW: number, imgH: number): Point {
  return { x: clamp(p.x, 0, imgW - w), y: clamp(p.y, 0, imgH - h) };
}

// Boxes here are in container pixels, as the Transformer proposes them.
export function transformAllowed(box: Rect, view: View, imgW: number, imgH: number): boolean {
  const min = MIN_SHAPE_SIZE * view.s;
  if (box.w < min || box.h < min) return false;
  const left = view.x - 0.5;
  const top = view.y - 0.5;
  const right = view.x + imgW * view.s + 0.5;
  const bottom = view.y + imgH * view.s + 0.5;
  return box.x >= left && box.y >= top && box.x + box.w <= right && box.y + box.h <= bottom;
}

export interface TransformedNode {
  x: number;
  y: number;
  width: number;
  height: number;
  scaleX: number;
  scaleY: number;
}

export function transformedRect(n: TransformedNode, imgW: number, imgH: number): Rect {
  const x0 = Math.max(n.x, 0);
  const y0 = Math.max(n.y, 0);
  const w = Math.min(n.width * n.scaleX, imgW - x0);
  const h = Math.min(n.height * n.scaleY, imgH - y0);
  return roundRect({ x: x0, y: y0, w: Math.max(w, MIN_SHAPE_SIZE), h: Math.max(h, MIN_SHAPE_SIZE) });
}

// Each vertex is held inside the image on its own, so the outline may change shape at the border.
export function movedPolygon(points: readonly number[], dx: number, dy: number, imgW: number, imgH: number): number[] {
  return points.map((v, i) => round2(i % 2 === 0 ? clamp(v + dx, 0, imgW) : clamp(v + dy, 0, imgH)));
}

export function withVertex(points: readonly number[], index: number, p: Point): number[] {
  const next = points.slice();
  next[2 * index] = round2(p.x);
  next[2 * index + 1] = round2(p.y);
  return next;
}

// Largest first so a smaller box lies on top and takes the press; equal areas keep their order.
export function byAreaDescending<T extends { w: number; h: number }>(boxes: readonly T[]): T[] {
  return boxes
    .map((b, i) => ({ b, i, a: b.w * b.h }))
    .sort((p, q) => q.a - p.a || p.i - q.i)
    .map((e) => e.b);
}

export interface PlacedPoint {
  index: number;
  x: number;
  y: number;
  v: number;
}

export function placedPoints(kpts: readonly number[]): PlacedPoint[] {
  const n = Math.floor(kpts.length / 3);
  const out: PlacedPoint[] = [];
  for (let i = 0; i < n; i++) {
    const v = kpts[3 * i + 2];
    if (v > 0) out.push({ index: i, x: kpts[3 * i], y: kpts[3 * i + 1], v });
  }
  return out;
}

export function skeletonSegments(
  kpts: readonly number[],
  skeleton: readonly (readonly [number, number])[],
): number[][] {
  const n = Math.floor(kpts.length / 3);
  const placed = (i: number) => Number.isInteger(i) && i >= 0 && i < n && kpts[3 * i + 2] > 0;
  const out: number[][] = [];
  for (const [a, b] of skeleton) {
    if (placed(a) && placed(b)) out.push([kpts[3 * a], kpts[3 * a + 1], kpts[3 * b], kpts[3 * b + 1]]);
  }
  return out;
}

export function shapeLabel(name: string, score: number | null | undefined): string {
  return score == null ? name : `${name} ${score.toFixed(2)}`;
}

// Above the top edge, or inside the shape when there is no room above.
export function labelOrigin(x: number, y: number, fontSize: number): Point {
  return y < 1.6 * fontSize ? { x, y } : { x, y: y - 1.5 * fontSize };
}

export function highlightFrame(bbox: readonly number[], s: number): Rect {
  const [x, y, w, h] = bbox;
  return { x: x - 3 / s, y: y - 3 / s, w: w + 6 / s, h: h + 6 / s };
}

export interface CursorInput {
  panning: boolean;
  spaceHeld: boolean;
  placing: boolean;
  tool: string;
}

export function cursorFor(c: CursorInput): string {
  if (c.panning) return 'grabbing';
  if (c.spaceHeld) return 'grab';
  if (c.placing || c.tool === 'rect' || c.tool === 'polygon' || c.tool === 'sam') return 'crosshair';
  return 'default';
}

export function isBoxKey(boxes: readonly BoxShape[], key: string | null): boolean {
  return key != null && boxes.some((b) => b.key === key);
}
