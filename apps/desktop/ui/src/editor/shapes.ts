// The editor's working records, their converters, and the small helpers the editor and canvas share.
import { uiText } from '../i18n';
import type { Annotation, KeypointTemplate } from '../types';

export interface BoxShape {
  key: string;
  labelId: number | null;
  x: number;
  y: number;
  w: number;
  h: number;
  source: string;
  score: number | null;
}

export interface PolyShape {
  key: string;
  labelId: number | null;
  points: number[];
  source: string;
  score: number | null;
}

export interface PoseShape {
  key: string;
  labelId: number | null;
  x: number;
  y: number;
  w: number;
  h: number;
  kpts: number[];
  source: string;
  score: number | null;
}

export interface TagShape {
  labelId: number | null;
  source: string;
  score: number | null;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const MIN_SHAPE_SIZE = 2;
export const UNDO_DEPTH = 200;
export const STRIP_HEIGHT_DEFAULT = 86;

export const CLASS_COLORS: readonly string[] = [
  '#3d8bfd',
  '#e5534b',
  '#2fb67c',
  '#e7a33e',
  '#9b7bf2',
  '#14b8a6',
  '#f472b6',
  '#a3e635',
  '#f97316',
  '#60a5fa',
];

// Texts are looked up once at load; the page reloads when the language changes.
export const STATUS_FILTERS: readonly { label: string; value: string }[] = [
  { label: uiText('全部'), value: 'all' },
  { label: uiText('未标注'), value: 'todo' },
  { label: uiText('已标注'), value: 'labeled' },
  { label: uiText('已审核'), value: 'reviewed' },
];

export const STATUS_TAGS: Readonly<Record<string, { text: string; color?: string }>> = {
  todo: { text: uiText('未标注') },
  labeled: { text: uiText('已标注'), color: 'processing' },
  reviewed: { text: uiText('已审核'), color: 'success' },
  skipped: { text: uiText('已跳过') },
};

export const SOURCE_NAMES: Readonly<Record<string, string>> = {
  manual: uiText('手工'),
  model: uiText('模型'),
  sam: 'SAM',
  ai: uiText('澄眺'),
  text: uiText('文本'),
  interp: uiText('插值'),
  track: uiText('跟踪'),
};

export const DEFAULT_KEYPOINT_TEMPLATE: KeypointTemplate = {
  name: uiText('COCO 人体 17 点'),
  points: [
    '鼻子',
    '左眼',
    '右眼',
    '左耳',
    '右耳',
    '左肩',
    '右肩',
    '左肘',
    '右肘',
    '左腕',
    '右腕',
    '左髋',
    '右髋',
    '左膝',
    '右膝',
    '左踝',
    '右踝',
  ].map((p) => uiText(p)),
  skeleton: [
    [15, 13],
    [13, 11],
    [16, 14],
    [14, 12],
    [11, 12],
    [5, 11],
    [6, 12],
    [5, 6],
    [5, 7],
    [6, 8],
    [7, 9],
    [8, 10],
    [1, 2],
    [0, 1],
    [0, 2],
    [1, 3],
    [2, 4],
    [3, 5],
    [4, 6],
  ],
};

let keyCounter = 0;

// Never reset: keys stay unique across images for the life of the page.
export function newShapeKey(): string {
  keyCounter += 1;
  return `b${keyCounter}`;
}

const scoreOf = (a: Annotation): number | null => (typeof a.score === 'number' ? a.score : null);
const sourceOf = (a: Annotation): string => a.source ?? 'manual';

export function boxFromAnnotation(a: Annotation): BoxShape {
  const d = a.data as number[];
  return {
    key: newShapeKey(),
    labelId: a.labelId,
    x: d[0],
    y: d[1],
    w: d[2],
    h: d[3],
    source: sourceOf(a),
    score: scoreOf(a),
  };
}

export function boxToAnnotation(b: BoxShape): Annotation {
  return { labelId: b.labelId, type: 'bbox', data: [b.x, b.y, b.w, b.h], score: b.score ?? null, source: b.source };
}

// The point list is shared with the loaded record; edits replace it, never change it in place.
export function polyFromAnnotation(a: Annotation): PolyShape {
  return { key: newShapeKey(), labelId: a.labelId, points: a.data as number[], source: sourceOf(a), score: scoreOf(a) };
}

export function polyToAnnotation(p: PolyShape): Annotation {
  return { labelId: p.labelId, type: 'polygon', data: p.points, score: p.score ?? null, source: p.source };
}

export function poseFromAnnotation(a: Annotation): PoseShape {
  const d = a.data as { box: number[]; kpts: number[] };
  return {
    key: newShapeKey(),
    labelId: a.labelId,
    x: d.box[0],
    y: d.box[1],
    w: d.box[2],
    h: d.box[3],
    kpts: [...(d.kpts ?? [])],
    source: sourceOf(a),
    score: scoreOf(a),
  };
}

export function poseToAnnotation(p: PoseShape): Annotation {
  return {
    labelId: p.labelId,
    type: 'keypoints',
    data: { box: [p.x, p.y, p.w, p.h], kpts: p.kpts },
    score: p.score ?? null,
    source: p.source,
  };
}

export function tagToAnnotation(t: TagShape): Annotation {
  return { labelId: t.labelId, type: 'tag', data: [], score: t.score ?? null, source: t.source };
}

// Math.round already rounds halves upwards; 1.005 stays 1 because 1.005 * 100 is just below 100.5.
export function round2(v: number): number {
  return Math.round(v * 100) / 100;
}

export function polyBounds(points: readonly number[]): Rect {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (let i = 0; i + 1 < points.length; i += 2) {
    const x = points[i];
    const y = points[i + 1];
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  return { x: minX, y: minY, w: maxX - minX, h: maxY - minY };
}

export function boxIoU(a: Rect, b: Rect): number {
  const ow = Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x));
  const oh = Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
  const inter = ow * oh;
  const union = a.w * a.h + b.w * b.h - inter;
  return inter / (union === 0 ? 1 : union);
}

const HEX6 = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/;

export function withAlpha(color: string, alpha: number): string {
  const m = HEX6.exec(color.trim());
  if (!m) return color;
  return `rgba(${parseInt(m[1], 16)},${parseInt(m[2], 16)},${parseInt(m[3], 16)},${String(alpha)})`;
}

export function clampStripHeight(v: number): number {
  if (!Number.isFinite(v)) return STRIP_HEIGHT_DEFAULT;
  return Math.min(320, Math.max(60, Math.round(v)));
}
