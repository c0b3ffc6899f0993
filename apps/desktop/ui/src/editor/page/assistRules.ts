// The rules of assisted labelling, apart from its buttons: sources and their confidences, how a
// model's result becomes edits of the working set, and the SAM tool's requests and hints.
import { uiText } from '../../i18n';
import type { Label, Predictions, PrelabelResult, RunRecord, SamResult, TaskType } from '../../types';
import type { Snapshot } from '../editing';
import {
  boxIoU,
  newShapeKey,
  polyBounds,
  round2,
  type BoxShape,
  type PolyShape,
  type PoseShape,
  type Rect,
} from '../shapes';

export type AssistSource = 'model' | 'text' | 'ai';

export interface Candidate {
  labelId: number;
  score: number;
}

export const CONF_MIN = 0.05;
export const CONF_MAX = 0.95;
export const CONF_STEP = 0.05;

// `platform`: the platform source is offered (its features are on, on the desktop). A source
// that is not offered counts as "model", unstored.
export function initialSource(stored: string, classify: boolean, platform = false): AssistSource {
  if (classify) return 'model';
  if (stored === 'text') return 'text';
  return stored === 'ai' && platform ? 'ai' : 'model';
}

export function confKey(source: AssistSource): string {
  return source === 'text' ? 'textConf' : 'prelabelConf';
}

export function confDefault(source: AssistSource): string {
  return source === 'text' ? '0.2' : '0.4';
}

export function readConf(stored: string, source: AssistSource): number {
  let v = Number(stored);
  if (stored.trim() === '' || !Number.isFinite(v)) v = Number(confDefault(source));
  return Math.min(CONF_MAX, Math.max(CONF_MIN, v));
}

export function sourceName(source: AssistSource): string {
  return source === 'text' ? uiText('文本提示') : source === 'ai' ? uiText('澄眺 AI') : uiText('模型');
}

export function sourceReady(p: {
  source: AssistSource;
  runId: number | null;
  classCount: number;
  modelCode?: string | null;
  modelError?: string | null;
}): boolean {
  if (p.source === 'model') return p.runId != null;
  if (p.source === 'text') return p.classCount > 0;
  return !!p.modelCode && !p.modelError;
}

export function runLabel(run: Pick<RunRecord, 'name' | 'bestMap50'>, classify: boolean): string {
  const metric = classify ? uiText('准确率') : 'mAP50';
  const value = run.bestMap50 == null ? '—' : run.bestMap50.toFixed(3);
  return `${run.name} · ${metric} ${value}`;
}

// Classes the text model cannot read without an English prompt of their own.
export function missingPromptNames(labels: readonly Label[]): string[] {
  return labels
    .filter((l) => !(l.prompt ?? '').trim() && [...l.name].some((c) => c.charCodeAt(0) > 0x7f))
    .map((l) => l.name);
}

export function batchSummary(task: TaskType, r: PrelabelResult): string {
  const p = { images: r.images, n: r.boxes };
  if (task === 'classify') return uiText('已预标注 {images} 张图片，共 {n} 个类别', p);
  if (task === 'segment') return uiText('已预标注 {images} 张图片，共 {n} 个轮廓', p);
  if (task === 'pose') return uiText('已预标注 {images} 张图片，共 {n} 个目标', p);
  return uiText('已预标注 {images} 张图片，共 {n} 个框', p);
}

// ---------- keeping proposals within the image ----------
// The back end refuses a save with a shape beyond the image, so a proposal that reached past an
// edge would make the image unsavable: coordinates are clipped, and what is left without area is
// dropped.

const finite = (...v: number[]) => v.every((x) => Number.isFinite(x));
const clampTo = (v: number, max: number) => Math.min(max, Math.max(0, v));

export function clipRect(r: Rect, W: number, H: number): Rect | null {
  if (!finite(r.x, r.y, r.w, r.h)) return null;
  const x1 = clampTo(Math.min(r.x, r.x + r.w), W);
  const y1 = clampTo(Math.min(r.y, r.y + r.h), H);
  const x2 = clampTo(Math.max(r.x, r.x + r.w), W);
  const y2 = clampTo(Math.max(r.y, r.y + r.h), H);
  if (!(x2 - x1 > 0 && y2 - y1 > 0)) return null;
  return { x: x1, y: y1, w: x2 - x1, h: y2 - y1 };
}

export function clipPolygon(points: readonly number[], W: number, H: number): number[] | null {
  const n = points.length - (points.length % 2);
  if (n < 6) return null;
  const out: number[] = [];
  for (let i = 0; i < n; i += 2) {
    if (!finite(points[i], points[i + 1])) return null;
    out.push(clampTo(points[i], W), clampTo(points[i + 1], H));
  }
  let area = 0;
  for (let i = 0; i < out.length; i += 2) {
    const j = (i + 2) % out.length;
    area += out[i] * out[j + 1] - out[j] * out[i + 1];
  }
  return area !== 0 ? out : null;
}

// Placed points are clipped; a point that cannot be read is left unplaced.
export function clipKeypoints(kpts: readonly number[], W: number, H: number): number[] {
  const out: number[] = [];
  for (let i = 0; i + 2 < kpts.length; i += 3) {
    const [x, y, v] = [kpts[i], kpts[i + 1], kpts[i + 2]];
    if ((v === 1 || v === 2) && finite(x, y)) out.push(clampTo(x, W), clampTo(y, H), v);
    else out.push(0, 0, 0);
  }
  return out;
}

// ---------- applying a result ----------

export interface ApplyInput {
  task: TaskType;
  state: Snapshot;
  result: Predictions;
  source: AssistSource;
  conf: number;
  width: number;
  height: number;
  pointCount: number;
  nameOf: (labelId: number) => string;
}

export interface ApplyOutcome {
  change: Partial<Snapshot> | null;
  message: { kind: 'info' | 'success'; text: string } | null;
  // classify projects: the classes to offer below the section
  candidates?: Candidate[];
}

const DUPLICATE_IOU = 0.7;

const isDuplicate = (r: Rect, existing: readonly Rect[]) => existing.some((e) => boxIoU(r, e) > DUPLICATE_IOU);

function applyTag(p: ApplyInput): ApplyOutcome {
  const candidates = p.result.tags.slice(0, 3).map((t) => ({ labelId: t.labelId, score: t.score }));
  const top = candidates[0];
  if (!top) return { change: null, message: { kind: 'info', text: uiText('模型没有给出结果') }, candidates };
  const words = { src: sourceName(p.source), name: p.nameOf(top.labelId), score: top.score.toFixed(2) };
  if (p.state.tag)
    return {
      change: null,
      message: { kind: 'info', text: uiText('{src}认为是「{name}」（{score}），已有类别不覆盖，可在下方点选', words) },
      candidates,
    };
  if (top.score >= p.conf)
    return {
      change: { tag: { labelId: top.labelId, source: p.source, score: top.score } },
      message: { kind: 'success', text: uiText('{src}认为是「{name}」（{score}），检查后按 Enter 通过', words) },
      candidates,
    };
  return {
    change: null,
    message: { kind: 'info', text: uiText('{src}最像「{name}」，但只有 {score}，低于置信度，没有采用', words) },
    candidates,
  };
}

// The two messages shared by every kind of object, or null when something is left to add.
function emptyOutcome(p: ApplyInput, found: number, fresh: number): ApplyOutcome | null {
  const src = sourceName(p.source);
  if (found === 0)
    return { change: null, message: { kind: 'info', text: uiText('{src}没有找到目标，可以调低置信度试试', { src }) } };
  if (fresh === 0)
    return { change: null, message: { kind: 'info', text: uiText('{src}找到的目标都已经标过了', { src }) } };
  return null;
}

function applyPoses(p: ApplyInput): ApplyOutcome {
  const { width: W, height: H } = p;
  const fromBoxes = p.result.poses.length === 0;
  const raw = fromBoxes
    ? p.result.boxes.map((b) => ({
        labelId: b.labelId,
        rect: { x: b.x, y: b.y, w: b.w, h: b.h },
        kpts: new Array<number>(3 * p.pointCount).fill(0),
        score: b.score,
      }))
    : p.result.poses.map((q) => ({
        labelId: q.labelId,
        rect: { x: q.box[0], y: q.box[1], w: q.box[2], h: q.box[3] },
        kpts: q.kpts,
        score: q.score,
      }));
  const found: PoseShape[] = [];
  for (const r of raw) {
    const rect = clipRect(r.rect, W, H);
    if (!rect) continue;
    found.push({
      key: newShapeKey(),
      labelId: r.labelId,
      ...rect,
      kpts: clipKeypoints(r.kpts, W, H),
      source: p.source,
      score: r.score,
    });
  }
  const fresh = found.filter((s) => !isDuplicate(s, p.state.poses));
  const none = emptyOutcome(p, found.length, fresh.length);
  if (none) return none;
  const n = fresh.length;
  return {
    change: { poses: [...p.state.poses, ...fresh] },
    message: {
      kind: 'success',
      text: fromBoxes
        ? uiText('添加了 {n} 个目标（虚线），选中后点「重放关键点」逐个标点', { n })
        : uiText('添加了 {n} 个目标（虚线）', { n }),
    },
  };
}

function applyPolygons(p: ApplyInput): ApplyOutcome {
  const raw =
    p.result.polys.length > 0
      ? p.result.polys
      : p.result.boxes.map((b) => ({
          labelId: b.labelId,
          points: [b.x, b.y, b.x + b.w, b.y, b.x + b.w, b.y + b.h, b.x, b.y + b.h],
          score: b.score,
        }));
  const found: PolyShape[] = [];
  for (const r of raw) {
    const points = clipPolygon(r.points, p.width, p.height);
    if (points) found.push({ key: newShapeKey(), labelId: r.labelId, points, source: p.source, score: r.score });
  }
  const existing = p.state.polygons.map((q) => polyBounds(q.points));
  const fresh = found.filter((s) => !isDuplicate(polyBounds(s.points), existing));
  const none = emptyOutcome(p, found.length, fresh.length);
  if (none) return none;
  return {
    change: { polygons: [...p.state.polygons, ...fresh] },
    message: {
      kind: 'success',
      text: uiText('添加了 {n} 个预标注轮廓（虚线），检查后按 Enter 通过', { n: fresh.length }),
    },
  };
}

function applyBoxes(p: ApplyInput): ApplyOutcome {
  const found: BoxShape[] = [];
  for (const b of p.result.boxes) {
    const rect = clipRect(b, p.width, p.height);
    if (rect) found.push({ key: newShapeKey(), labelId: b.labelId, ...rect, source: p.source, score: b.score });
  }
  const fresh = found.filter((s) => !isDuplicate(s, p.state.boxes));
  const none = emptyOutcome(p, found.length, fresh.length);
  if (none) return none;
  return {
    change: { boxes: [...p.state.boxes, ...fresh] },
    message: {
      kind: 'success',
      text: uiText('添加了 {n} 个预标注框（虚线），检查后按 Enter 通过', { n: fresh.length }),
    },
  };
}

export function applyResult(p: ApplyInput): ApplyOutcome {
  switch (p.task) {
    case 'classify':
      return applyTag(p);
    case 'pose':
      return applyPoses(p);
    case 'segment':
      return applyPolygons(p);
    default:
      return applyBoxes(p);
  }
}

// ---------- the SAM tool ----------

export type SamPoint = [number, number, number];

export interface SamState {
  points: SamPoint[];
  box: Rect | null;
  preview: SamResult | null;
}

export const NO_SAM: SamState = { points: [], box: null, preview: null };

export function samBoxArg(box: Rect | null): [number, number, number, number] | null {
  return box ? [box.x, box.y, box.x + box.w, box.y + box.h] : null;
}

// An outline needs three vertices, six numbers.
export function samPreviewOf(reply: SamResult): SamResult | null {
  return reply.points.length >= 6 ? reply : null;
}

export function samHint(p: {
  running: boolean;
  replied: boolean;
  log: string;
  preview: boolean;
  className: string;
}): string {
  if (p.running) {
    if (p.replied) return uiText('SAM 计算中…');
    const head = uiText('SAM 准备中…（首次使用要安装组件、下载模型，可能需要几分钟）');
    return p.log ? `${head} · ${p.log.slice(0, 60)}` : head;
  }
  if (p.preview)
    return uiText('已选出目标 · Enter 采用为「{name}」 · 继续点击修正（Shift+点击排除） · Esc 放弃', {
      name: p.className,
    });
  return uiText('点击目标自动选出轮廓 · 也可以拖动框选 · Shift+点击排除区域');
}

export type SamAccept =
  | { kind: 'polygon'; shape: PolyShape }
  | { kind: 'pose'; rect: Rect; score: number }
  | { kind: 'box'; shape: BoxShape };

// The shape an accepted outline becomes, or null when it lies outside the image.
export function samAccepted(
  task: TaskType,
  reply: SamResult,
  labelId: number,
  width: number,
  height: number,
): SamAccept | null {
  const b = reply.box.map(round2);
  const rect = b.length === 4 ? clipRect({ x: b[0], y: b[1], w: b[2], h: b[3] }, width, height) : null;
  if (task === 'segment') {
    const points = clipPolygon(reply.points.map(round2), width, height);
    if (!points) return null;
    return { kind: 'polygon', shape: { key: newShapeKey(), labelId, points, source: 'sam', score: reply.score } };
  }
  if (!rect) return null;
  if (task === 'pose') return { kind: 'pose', rect, score: reply.score };
  return { kind: 'box', shape: { key: newShapeKey(), labelId, ...rect, source: 'sam', score: reply.score } };
}
