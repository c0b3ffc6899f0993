// The working set of the open image and every edit made to it, as one pure step function.
// A step returns the next state and the effects (messages, dirty mark, navigation) the page must carry out.
import { uiText } from '../i18n';
import type { Annotation, TaskType } from '../types';
import {
  UNDO_DEPTH,
  boxFromAnnotation,
  boxToAnnotation,
  newShapeKey,
  polyFromAnnotation,
  polyToAnnotation,
  poseFromAnnotation,
  poseToAnnotation,
  tagToAnnotation,
  type BoxShape,
  type PolyShape,
  type PoseShape,
  type Rect,
  type TagShape,
} from './shapes';

export type Tool = 'select' | 'rect' | 'polygon' | 'sam';

export interface Placing {
  key: string;
  index: number;
  single: boolean;
}

export interface Snapshot {
  boxes: BoxShape[];
  polygons: PolyShape[];
  poses: PoseShape[];
  tag: TagShape | null;
}

export interface EditorState extends Snapshot {
  task: TaskType;
  passThrough: Annotation[];
  currentClass: number | null;
  selected: string | null;
  tool: Tool;
  placing: Placing | null;
  past: Snapshot[];
  future: Snapshot[];
  pointCount: number;
  lockHolder: string | null;
}

export type Effect =
  | { kind: 'warning' | 'info' | 'success'; text: string }
  | { kind: 'dirty' }
  | { kind: 'next' }
  | { kind: 'clearSam' }
  | { kind: 'clearAssist' };

export type EditorAction =
  | { type: 'load'; annotations: readonly Annotation[] }
  | { type: 'commit'; change: Partial<Snapshot> }
  | { type: 'undo' }
  | { type: 'redo' }
  | { type: 'select'; key: string | null }
  | { type: 'setTool'; tool: Tool }
  | { type: 'setClass'; labelId: number | null }
  | { type: 'pickClass'; labelId: number; autoAdvance: boolean }
  | { type: 'delete'; key: string | null }
  | { type: 'create'; rect: Rect }
  | { type: 'addPose'; rect: Rect; source: string; score: number | null }
  | { type: 'update'; key: string; rect: Rect }
  | { type: 'createPoly'; points: number[] }
  | { type: 'updatePoly'; key: string; points: number[] }
  | { type: 'placeKpt'; x: number; y: number; shift: boolean }
  | { type: 'moveKpt'; key: string; index: number; x: number; y: number }
  | { type: 'startPlacing'; key: string; index: number; single: boolean }
  | { type: 'skipKpt' }
  | { type: 'backKpt' }
  | { type: 'finishPlacing' }
  | { type: 'toggleKpt'; key: string; index: number }
  | { type: 'clearKpt'; key: string; index: number }
  | {
      type: 'copyPrevious';
      annotations: readonly Annotation[];
      width: number;
      height: number;
      className: (id: number) => string;
    }
  | { type: 'setPointCount'; count: number }
  | { type: 'setLockHolder'; holder: string | null };

export interface Step {
  state: EditorState;
  effects: Effect[];
}

export function drawTool(task: TaskType): Tool {
  return task === 'segment' ? 'polygon' : 'rect';
}

export function createEditorState(task: TaskType, pointCount = 0): EditorState {
  return {
    task,
    boxes: [],
    polygons: [],
    poses: [],
    tag: null,
    passThrough: [],
    currentClass: null,
    selected: null,
    tool: task === 'classify' ? 'select' : drawTool(task),
    placing: null,
    past: [],
    future: [],
    pointCount,
    lockHolder: null,
  };
}

const KNOWN_TYPES = new Set(['bbox', 'polygon', 'keypoints', 'tag']);

export function loadWorkingSet(state: EditorState, annotations: readonly Annotation[]): EditorState {
  const boxes: BoxShape[] = [];
  const polygons: PolyShape[] = [];
  const poses: PoseShape[] = [];
  const passThrough: Annotation[] = [];
  let tag: TagShape | null = null;
  for (const a of annotations) {
    if (a.type === 'bbox') boxes.push(boxFromAnnotation(a));
    else if (a.type === 'polygon') polygons.push(polyFromAnnotation(a));
    else if (a.type === 'keypoints') poses.push(poseFromAnnotation(a));
    else if (a.type === 'tag') {
      if (!tag && a.labelId != null) tag = { labelId: a.labelId, source: a.source ?? 'manual', score: a.score ?? null };
    } else if (!KNOWN_TYPES.has(a.type)) passThrough.push(a);
  }
  return { ...state, boxes, polygons, poses, tag, passThrough, past: [], future: [], selected: null, placing: null };
}

// What is sent with each save: shapes in list order, the tag, then everything the editor does not edit.
export function workingSetAnnotations(state: Snapshot & { passThrough: readonly Annotation[] }): Annotation[] {
  return [
    ...state.boxes.map(boxToAnnotation),
    ...state.polygons.map(polyToAnnotation),
    ...state.poses.map(poseToAnnotation),
    ...(state.tag ? [tagToAnnotation(state.tag)] : []),
    ...state.passThrough,
  ];
}

const snapshotOf = (s: Snapshot): Snapshot => ({ boxes: s.boxes, polygons: s.polygons, poses: s.poses, tag: s.tag });

// Returns the very same state object when refused, which callers use to tell.
function commit(state: EditorState, change: Partial<Snapshot>, fx: Effect[]): EditorState {
  if (state.lockHolder) {
    fx.push({ kind: 'warning', text: uiText('「{name}」正在标这张图，现在只能看', { name: state.lockHolder }) });
    return state;
  }
  const past = [...state.past, snapshotOf(state)];
  if (past.length > UNDO_DEPTH) past.splice(0, past.length - UNDO_DEPTH);
  const next: EditorState = { ...state, past, future: [] };
  if (change.boxes) next.boxes = change.boxes;
  if (change.polygons) next.polygons = change.polygons;
  if (change.poses) next.poses = change.poses;
  if (change.tag !== undefined) next.tag = change.tag;
  fx.push({ kind: 'dirty' });
  return next;
}

function travel(state: EditorState, from: 'past' | 'future', fx: Effect[]): EditorState {
  if (state.lockHolder) return state;
  const stack = state[from];
  if (!stack.length) return state;
  const to = from === 'past' ? 'future' : 'past';
  const snap = stack[stack.length - 1];
  fx.push({ kind: 'dirty' });
  return {
    ...state,
    ...snap,
    [from]: stack.slice(0, -1),
    [to]: [...state[to], snapshotOf(state)],
    selected: null,
    placing: null,
  };
}

function requireClass(state: EditorState, fx: Effect[]): boolean {
  if (state.currentClass != null) return true;
  fx.push({ kind: 'warning', text: uiText('先在右侧添加一个类别') });
  return false;
}

function addPose(state: EditorState, rect: Rect, source: string, score: number | null, fx: Effect[]): EditorState {
  if (state.pointCount <= 0) return state;
  const pose: PoseShape = {
    key: newShapeKey(),
    labelId: state.currentClass,
    x: rect.x,
    y: rect.y,
    w: rect.w,
    h: rect.h,
    kpts: new Array<number>(3 * state.pointCount).fill(0),
    source,
    score,
  };
  const next = commit(state, { poses: [...state.poses, pose] }, fx);
  if (next === state) return state;
  return { ...next, selected: pose.key, placing: { key: pose.key, index: 0, single: false } };
}

function setPoint(
  state: EditorState,
  key: string,
  i: number,
  x: number,
  y: number,
  v: number,
  fx: Effect[],
): EditorState {
  const pose = state.poses.find((p) => p.key === key);
  if (!pose || i < 0) return state;
  const kpts = pose.kpts.slice();
  const length = Math.max(3 * state.pointCount, 3 * (i + 1));
  while (kpts.length < length) kpts.push(0);
  if (v === 0) kpts.splice(3 * i, 3, 0, 0, 0);
  else kpts.splice(3 * i, 3, x, y, v);
  const poses = state.poses.map((p) => (p.key === key ? { ...p, kpts, source: 'manual', score: null } : p));
  return commit(state, { poses }, fx);
}

function advance(state: EditorState): EditorState {
  const p = state.placing;
  if (!p) return state;
  if (p.single || p.index + 1 >= state.pointCount) return { ...state, placing: null };
  return { ...state, placing: { ...p, index: p.index + 1 } };
}

function relabel(state: EditorState, labelId: number, fx: Effect[]): EditorState {
  const key = state.selected;
  if (key == null) return state;
  const edit = <T extends { key: string; labelId: number | null }>(list: T[]): T[] | null => {
    const at = list.findIndex((s) => s.key === key);
    if (at < 0 || list[at].labelId === labelId) return null;
    return list.map((s, i) => (i === at ? { ...s, labelId, source: 'manual', score: null } : s));
  };
  if (state.boxes.some((b) => b.key === key)) {
    const boxes = edit(state.boxes);
    return boxes ? commit(state, { boxes }, fx) : state;
  }
  if (state.polygons.some((p) => p.key === key)) {
    const polygons = edit(state.polygons);
    return polygons ? commit(state, { polygons }, fx) : state;
  }
  const poses = edit(state.poses);
  return poses ? commit(state, { poses }, fx) : state;
}

function remove(state: EditorState, key: string | null, fx: Effect[]): EditorState {
  if (state.task === 'classify') return state.tag ? commit(state, { tag: null }, fx) : state;
  if (key == null) return state;
  let change: Partial<Snapshot> | null = null;
  if (state.boxes.some((b) => b.key === key)) change = { boxes: state.boxes.filter((b) => b.key !== key) };
  else if (state.polygons.some((p) => p.key === key))
    change = { polygons: state.polygons.filter((p) => p.key !== key) };
  else if (state.poses.some((p) => p.key === key)) change = { poses: state.poses.filter((p) => p.key !== key) };
  if (!change) return { ...state, selected: null };
  const next = commit(state, change, fx);
  if (next === state) return state;
  return { ...next, selected: null, placing: next.placing?.key === key ? null : next.placing };
}

function update(state: EditorState, key: string, rect: Rect, fx: Effect[]): EditorState {
  const pose = state.poses.find((p) => p.key === key);
  if (pose) {
    const moved = Math.abs(rect.w - pose.w) < 0.01 && Math.abs(rect.h - pose.h) < 0.01;
    const dx = rect.x - pose.x;
    const dy = rect.y - pose.y;
    const kpts = moved
      ? pose.kpts.map((v, i) => {
          const j = i - (i % 3);
          if (i % 3 === 2 || !(pose.kpts[j + 2] > 0)) return v;
          return i % 3 === 0 ? v + dx : v + dy;
        })
      : pose.kpts;
    const next: PoseShape = {
      ...pose,
      x: rect.x,
      y: rect.y,
      w: rect.w,
      h: rect.h,
      kpts,
      source: 'manual',
      score: null,
    };
    return commit(state, { poses: state.poses.map((p) => (p.key === key ? next : p)) }, fx);
  }
  if (!state.boxes.some((b) => b.key === key)) return state;
  const boxes = state.boxes.map((b) =>
    b.key === key ? { ...b, ...pickRect(rect), source: 'manual', score: null } : b,
  );
  return commit(state, { boxes }, fx);
}

const pickRect = (r: Rect): Rect => ({ x: r.x, y: r.y, w: r.w, h: r.h });

function copyPrevious(
  state: EditorState,
  a: Extract<EditorAction, { type: 'copyPrevious' }>,
  fx: Effect[],
): EditorState {
  const W = a.width;
  const H = a.height;
  const cx = (v: number) => Math.min(W, Math.max(0, v));
  const cy = (v: number) => Math.min(H, Math.max(0, v));
  const clipRect = (x: number, y: number, w: number, h: number) => {
    const x1 = Math.min(x, W - 1);
    const y1 = Math.min(y, H - 1);
    return { x: x1, y: y1, w: Math.min(w, W - x1), h: Math.min(h, H - y1) };
  };
  const done = (next: EditorState, text: string) => {
    if (next !== state) fx.push({ kind: 'success', text });
    return next;
  };

  if (state.task === 'classify') {
    const t = a.annotations.find((x) => x.type === 'tag' && x.labelId != null);
    if (!t || t.labelId == null) {
      fx.push({ kind: 'info', text: uiText('上一张还没有类别') });
      return state;
    }
    const next = commit(state, { tag: { labelId: t.labelId, source: 'manual', score: null } }, fx);
    return done(next, uiText('已沿用上一张的类别「{name}」', { name: a.className(t.labelId) }));
  }
  if (state.task === 'pose') {
    const poses = a.annotations
      .filter((x) => x.type === 'keypoints')
      .map((x) => {
        const p = poseFromAnnotation(x);
        const kpts = p.kpts.map((v, i) => (i % 3 === 0 ? cx(v) : i % 3 === 1 ? cy(v) : v));
        return { ...p, ...clipRect(p.x, p.y, p.w, p.h), kpts, source: 'manual', score: null };
      });
    if (!poses.length) {
      fx.push({ kind: 'info', text: uiText('上一张没有关键点目标') });
      return state;
    }
    return done(
      commit(state, { poses: [...state.poses, ...poses] }, fx),
      uiText('已复制上一张的 {n} 个目标', { n: poses.length }),
    );
  }
  if (state.task === 'segment') {
    const polygons = a.annotations
      .filter((x) => x.type === 'polygon')
      .map((x) => {
        const p = polyFromAnnotation(x);
        return { ...p, points: p.points.map((v, i) => (i % 2 === 0 ? cx(v) : cy(v))), source: 'manual', score: null };
      });
    if (!polygons.length) {
      fx.push({ kind: 'info', text: uiText('上一张没有标注') });
      return state;
    }
    return done(
      commit(state, { polygons: [...state.polygons, ...polygons] }, fx),
      uiText('已复制上一张的 {n} 个轮廓', { n: polygons.length }),
    );
  }
  const boxes = a.annotations
    .filter((x) => x.type === 'bbox')
    .map((x) => {
      const b = boxFromAnnotation(x);
      return { ...b, ...clipRect(b.x, b.y, b.w, b.h), source: 'manual' };
    });
  if (!boxes.length) {
    fx.push({ kind: 'info', text: uiText('上一张没有标注') });
    return state;
  }
  return done(
    commit(state, { boxes: [...state.boxes, ...boxes] }, fx),
    uiText('已复制上一张的 {n} 个框', { n: boxes.length }),
  );
}

export function editorStep(state: EditorState, action: EditorAction): Step {
  const fx: Effect[] = [];
  const out = (s: EditorState): Step => ({ state: s, effects: fx });
  switch (action.type) {
    case 'load':
      fx.push({ kind: 'clearAssist' });
      return out(loadWorkingSet(state, action.annotations));
    case 'commit':
      return out(commit(state, action.change, fx));
    case 'undo':
      return out(travel(state, 'past', fx));
    case 'redo':
      return out(travel(state, 'future', fx));
    case 'select':
      return out(state.selected === action.key ? state : { ...state, selected: action.key });
    case 'setTool':
      if (action.tool !== 'sam') fx.push({ kind: 'clearSam' });
      return out(state.tool === action.tool ? state : { ...state, tool: action.tool });
    case 'setClass':
      return out({ ...state, currentClass: action.labelId });
    case 'pickClass': {
      const picked: EditorState = { ...state, currentClass: action.labelId };
      if (state.task !== 'classify') return out(relabel(picked, action.labelId, fx));
      const t = state.tag;
      if (t && t.labelId === action.labelId && t.source === 'manual') {
        if (action.autoAdvance) fx.push({ kind: 'next' });
        return out(picked);
      }
      const next = commit(picked, { tag: { labelId: action.labelId, source: 'manual', score: null } }, fx);
      if (next !== picked && action.autoAdvance) fx.push({ kind: 'next' });
      return out(next);
    }
    case 'delete':
      return out(remove(state, action.key, fx));
    case 'create': {
      if (!requireClass(state, fx)) return out(state);
      if (state.task === 'pose') return out(addPose(state, action.rect, 'manual', null, fx));
      const box: BoxShape = {
        key: newShapeKey(),
        labelId: state.currentClass,
        ...pickRect(action.rect),
        source: 'manual',
        score: null,
      };
      const next = commit(state, { boxes: [...state.boxes, box] }, fx);
      return out(next === state ? state : { ...next, selected: box.key });
    }
    case 'addPose':
      if (!requireClass(state, fx)) return out(state);
      return out(addPose(state, action.rect, action.source, action.score, fx));
    case 'update':
      return out(update(state, action.key, action.rect, fx));
    case 'createPoly': {
      if (!requireClass(state, fx)) return out(state);
      const poly: PolyShape = {
        key: newShapeKey(),
        labelId: state.currentClass,
        points: action.points,
        source: 'manual',
        score: null,
      };
      const next = commit(state, { polygons: [...state.polygons, poly] }, fx);
      return out(next === state ? state : { ...next, selected: poly.key });
    }
    case 'updatePoly': {
      if (!state.polygons.some((p) => p.key === action.key)) return out(state);
      const polygons = state.polygons.map((p) =>
        p.key === action.key ? { ...p, points: action.points, source: 'manual', score: null } : p,
      );
      return out(commit(state, { polygons }, fx));
    }
    case 'placeKpt': {
      const p = state.placing;
      if (!p) return out(state);
      if (!state.poses.some((x) => x.key === p.key)) return out({ ...state, placing: null });
      const next = setPoint(state, p.key, p.index, action.x, action.y, action.shift ? 1 : 2, fx);
      return out(next === state ? state : advance(next));
    }
    case 'moveKpt': {
      const pose = state.poses.find((x) => x.key === action.key);
      if (!pose) return out(state);
      const v = pose.kpts[3 * action.index + 2];
      return out(setPoint(state, action.key, action.index, action.x, action.y, v > 0 ? v : 2, fx));
    }
    case 'startPlacing':
      if (!state.poses.some((x) => x.key === action.key)) return out(state);
      return out({ ...state, placing: { key: action.key, index: action.index, single: action.single } });
    case 'skipKpt': {
      const p = state.placing;
      if (!p) return out(state);
      const next = setPoint(state, p.key, p.index, 0, 0, 0, fx);
      return out(next === state ? state : advance(next));
    }
    case 'backKpt': {
      const p = state.placing;
      if (!p || p.index === 0) return out(state);
      const next = setPoint(state, p.key, p.index - 1, 0, 0, 0, fx);
      return out(next === state ? state : { ...next, placing: { ...p, index: p.index - 1 } });
    }
    case 'finishPlacing':
      return out(state.placing ? { ...state, placing: null } : state);
    case 'toggleKpt': {
      const pose = state.poses.find((x) => x.key === action.key);
      const i = action.index;
      const v = pose?.kpts[3 * i + 2];
      if (!pose || !(v! > 0)) return out(state);
      return out(setPoint(state, action.key, i, pose.kpts[3 * i], pose.kpts[3 * i + 1], v === 1 ? 2 : 1, fx));
    }
    case 'clearKpt':
      return out(setPoint(state, action.key, action.index, 0, 0, 0, fx));
    case 'copyPrevious':
      return out(copyPrevious(state, action, fx));
    case 'setPointCount':
      return out({ ...state, pointCount: action.count });
    case 'setLockHolder':
      return out({ ...state, lockHolder: action.holder });
  }
}

// What the canvas draws: boxes, then one rectangle per keypoint object under the same key.
export function canvasBoxes(state: Snapshot): BoxShape[] {
  return [
    ...state.boxes,
    ...state.poses.map((p) => ({
      key: p.key,
      labelId: p.labelId,
      x: p.x,
      y: p.y,
      w: p.w,
      h: p.h,
      source: p.source,
      score: p.score,
    })),
  ];
}

export function canvasKeypoints(state: Snapshot): { key: string; labelId: number | null; kpts: number[] }[] {
  return state.poses.map((p) => ({ key: p.key, labelId: p.labelId, kpts: p.kpts }));
}

export function placedCount(kpts: readonly number[]): number {
  let n = 0;
  for (let i = 2; i < kpts.length; i += 3) if (kpts[i] > 0) n++;
  return n;
}
