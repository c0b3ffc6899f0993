// The drawing surface: one image under zoom and pan, its shapes, and the gestures that edit them.
// Shapes come in as properties; every change goes back out through a callback, in image pixels.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import {
  Circle,
  Group,
  Image as KImage,
  Label,
  Layer,
  Line,
  Rect,
  Shape,
  Stage,
  Tag,
  Text,
  Transformer,
} from 'react-konva';
import type Konva from 'konva';
import type { KonvaEventObject } from 'konva/lib/Node';
import type { Box } from 'konva/lib/shapes/Transformer';
import { uiText } from '../i18n';
import { polyBounds, round2, withAlpha, type BoxShape, type PolyShape, type Rect as RectT } from './shapes';
import {
  clampBoxPosition,
  clampToImage,
  cursorFor,
  drawnBox,
  finishedPolygon,
  fitView,
  highlightFrame,
  isBoxKey,
  isTypingTarget,
  labelOrigin,
  motionTransform,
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
  type Point,
  type View,
} from './geometry';
import {
  pictureNeed,
  renditionRunsOut,
  screenCopy,
  screenWidthOf,
  type PictureSource,
  type ReadyPicture,
} from './picture';
import { paintOrder, paintRange, topmostAt, type Painted } from './shapeBatch';

export type CanvasTool = 'select' | 'rect' | 'polygon' | 'sam';

export interface CanvasKeypoints {
  key: string;
  labelId: number | null;
  kpts: number[];
}

export interface SamView {
  points: [number, number, number][];
  box: RectT | null;
  preview: number[] | null;
}

export interface AnnotationCanvasProps {
  // the original picture, drawn once a zoom needs more pixels than the screen rendition has
  src: string;
  // the picture fitted to a large screen, shown first (the original when absent)
  screenSrc?: string;
  imgW: number;
  imgH: number;
  boxes: BoxShape[];
  polys: PolyShape[];
  kpts?: CanvasKeypoints[];
  skeleton?: [number, number][];
  colorOf: (labelId: number | null) => string;
  nameOf: (labelId: number | null) => string;
  selected: string | null;
  tool: CanvasTool;
  drawColor: string;
  showNames: boolean;
  fitSignal: unknown;
  highlight?: { bbox: [number, number, number, number]; text: string } | null;
  placing?: unknown;
  sam?: SamView | null;
  badge?: { text: string; color: string } | null;
  onSelect: (key: string | null) => void;
  onCreate: (rect: RectT) => void;
  onUpdate: (key: string, rect: RectT) => void;
  onCreatePoly: (points: number[]) => void;
  onUpdatePoly: (key: string, points: number[]) => void;
  onDrawing?: (drawing: boolean) => void;
  onScale?: (s: number) => void;
  onPlaceKpt?: (x: number, y: number, shift: boolean) => void;
  onMoveKpt?: (key: string, index: number, x: number, y: number) => void;
  onSamClick?: (x: number, y: number, exclude: boolean) => void;
  onSamBox?: (rect: RectT) => void;
  // pictures fetched ahead (and perhaps copied to screen size)
  pictures?: PictureSource;
}

type MouseEvt = KonvaEventObject<MouseEvent>;
type DragEvt = KonvaEventObject<DragEvent>;

const PLACEHOLDER = '#0e1013';
const GUIDE = 'rgba(255,255,255,.55)';
// Konva redraws a layer whenever a property changes identity, so the dash patterns are shared.
const DASH_GUIDE = [4, 4];
const DASH_BORDER = [4, 3];
const DASH_HIGHLIGHT = [8, 5];
const DASH_PREVIEW = [6, 3];
// A view that has not moved for this long is drawn sharp again.
const VIEW_REST_MS = 150;

interface ShapeProps {
  items: Painted[];
  boxes: BoxShape[];
  polys: PolyShape[];
  colorOf: (labelId: number | null) => string;
  selected: string | null;
  interactive: boolean;
  s: number;
  imgW: number;
  imgH: number;
  onUpdate: (key: string, rect: RectT) => void;
  onUpdatePoly: (key: string, points: number[]) => void;
}

// The selected shape is a real node; it looks as the batch draws the others.
function liveLook(color: string, source: string | undefined, interactive: boolean) {
  return {
    stroke: color,
    strokeWidth: 2.5,
    strokeScaleEnabled: false,
    fill: withAlpha(color, 0.22),
    dash: source === 'manual' ? undefined : DASH_PREVIEW,
    perfectDrawEnabled: false,
    shadowForStrokeEnabled: false,
    listening: false,
    draggable: interactive,
  };
}

// Kept apart from the view so that pan and zoom do not reconcile the shapes. All shapes but the
// selected one are drawn by two canvas functions, under and over it in paint order; the selected
// one is a real node for dragging and the transformer. Presses are matched in image pixels by the
// stage (see pressShape), so none of these nodes listen.
const ShapeNodes = memo(function ShapeNodes(p: ShapeProps) {
  const { items } = p;
  const at = p.selected == null ? -1 : items.findIndex((it) => it.shape.key === p.selected);
  const split = at < 0 ? items.length : at;
  const { s, colorOf } = p;
  const under = useCallback(
    (ctx: Konva.Context) => paintRange(ctx._context, items, 0, split, { s, colorOf }),
    [items, split, s, colorOf],
  );
  const over = useCallback(
    (ctx: Konva.Context) =>
      paintRange(ctx._context, items, at < 0 ? items.length : at + 1, items.length, { s, colorOf }),
    [items, at, s, colorOf],
  );
  const propsRef = useRef(p);
  propsRef.current = p;
  const h = useMemo(() => {
    const box = (key: string) => propsRef.current.boxes.find((b) => b.key === key);
    const poly = (key: string) => propsRef.current.polys.find((g) => g.key === key);
    return {
      boxDragMove: (e: DragEvt) => {
        const n = e.target;
        const q = propsRef.current;
        n.position(clampBoxPosition(n.position(), n.width(), n.height(), q.imgW, q.imgH));
      },
      boxDragEnd: (e: DragEvt) => {
        const n = e.target;
        const b = box(n.id());
        if (!b) return;
        const rect = { x: round2(n.x()), y: round2(n.y()), w: b.w, h: b.h };
        // The page decides; until it re-renders, the node shows what it last accepted.
        n.position({ x: b.x, y: b.y });
        propsRef.current.onUpdate(b.key, rect);
      },
      boxTransformEnd: (e: KonvaEventObject<Event>) => {
        const n = e.target;
        const b = box(n.id());
        if (!b) return;
        const q = propsRef.current;
        const rect = transformedRect(
          { x: n.x(), y: n.y(), width: n.width(), height: n.height(), scaleX: n.scaleX(), scaleY: n.scaleY() },
          q.imgW,
          q.imgH,
        );
        n.setAttrs({ x: b.x, y: b.y, width: b.w, height: b.h, scaleX: 1, scaleY: 1 });
        q.onUpdate(b.key, rect);
      },
      polyDragEnd: (e: DragEvt) => {
        const n = e.target;
        const g = poly(n.id());
        const dx = n.x();
        const dy = n.y();
        n.position({ x: 0, y: 0 });
        if (!g) return;
        const q = propsRef.current;
        q.onUpdatePoly(g.key, movedPolygon(g.points, dx, dy, q.imgW, q.imgH));
      },
    };
  }, []);
  const live = at < 0 ? null : items[at];
  let node = null;
  if (live?.kind === 'box') {
    const b = live.shape;
    const color = colorOf(b.labelId);
    node = (
      <Rect
        key={'b' + b.key}
        id={b.key}
        x={b.x}
        y={b.y}
        width={b.w}
        height={b.h}
        {...liveLook(color, b.source, p.interactive)}
        onDragMove={h.boxDragMove}
        onDragEnd={h.boxDragEnd}
        onTransformEnd={h.boxTransformEnd}
      />
    );
  } else if (live?.kind === 'poly') {
    const g = live.shape;
    const color = colorOf(g.labelId);
    node = (
      <Line
        key={'p' + g.key}
        id={g.key}
        points={g.points}
        closed
        {...liveLook(color, g.source, p.interactive)}
        onDragEnd={h.polyDragEnd}
      />
    );
  }
  return (
    <>
      <Shape listening={false} sceneFunc={under} />
      {node}
      <Shape listening={false} sceneFunc={over} />
    </>
  );
});

interface KeypointProps {
  kpts?: CanvasKeypoints[];
  skeleton?: [number, number][];
  colorOf: (labelId: number | null) => string;
  selected: string | null;
  movable: boolean;
  s: number;
  imgW: number;
  imgH: number;
  onMoveKpt: (key: string, index: number, x: number, y: number) => void;
}

const KeypointNodes = memo(function KeypointNodes(p: KeypointProps) {
  const { s, imgW, imgH } = p;
  return (
    <>
      {(p.kpts ?? []).map((k) => {
        const on = k.key === p.selected;
        const color = p.colorOf(k.labelId);
        const movable = on && p.movable;
        return (
          <Group key={'k' + k.key}>
            {skeletonSegments(k.kpts, p.skeleton ?? []).map((seg, j) => (
              <Line
                key={j}
                points={seg}
                stroke={color}
                strokeWidth={on ? 2.5 : 1.5}
                strokeScaleEnabled={false}
                opacity={0.9}
                listening={false}
              />
            ))}
            {placedPoints(k.kpts).map((pt) => (
              <Circle
                key={pt.index}
                x={pt.x}
                y={pt.y}
                radius={(on ? 5 : 3.5) / s}
                fill={pt.v === 1 ? '#ffffff' : color}
                stroke={pt.v === 1 ? color : '#ffffff'}
                strokeWidth={1.5 / s}
                listening={movable}
                draggable={movable}
                onDragMove={(e: DragEvt) => e.target.position(clampToImage(e.target.position(), imgW, imgH))}
                onDragEnd={(e: DragEvt) => {
                  const n = e.target;
                  const pos = n.position();
                  n.position({ x: pt.x, y: pt.y });
                  p.onMoveKpt(k.key, pt.index, round2(pos.x), round2(pos.y));
                }}
              />
            ))}
          </Group>
        );
      })}
    </>
  );
});

interface NameLabelProps {
  boxes: BoxShape[];
  polys: PolyShape[];
  colorOf: (labelId: number | null) => string;
  nameOf: (labelId: number | null) => string;
  s: number;
}

const LABEL_FONT = 'Arial';
const widthCache = new Map<string, number>();
let measureCtx: CanvasRenderingContext2D | null = null;

// Width of a text at 12 px; labels are drawn at 12 screen px whatever the zoom, so one measure serves all.
function textWidth12(text: string): number {
  let w = widthCache.get(text);
  if (w === undefined) {
    measureCtx ??= document.createElement('canvas').getContext('2d');
    if (!measureCtx) return text.length * 7;
    measureCtx.font = `12px ${LABEL_FONT}`;
    w = measureCtx.measureText(text).width;
    widthCache.set(text, w);
  }
  return w;
}

// Thousands of labels are drawn by one node: as separate Konva labels they cost more than the shapes.
const NameLabels = memo(function NameLabels({ boxes, polys, colorOf, nameOf, s }: NameLabelProps) {
  const items = useMemo(() => {
    const out: { x: number; y: number; text: string; fill: string }[] = [];
    const add = (x: number, y: number, labelId: number | null, score: number | null) =>
      out.push({ x, y, text: shapeLabel(nameOf(labelId), score), fill: withAlpha(colorOf(labelId), 0.9) });
    for (const poly of polys) {
      const b = polyBounds(poly.points);
      add(b.x, b.y, poly.labelId, poly.score);
    }
    for (const b of boxes) add(b.x, b.y, b.labelId, b.score);
    return out;
  }, [boxes, polys, colorOf, nameOf]);
  const sceneFunc = useCallback(
    (ctx: Konva.Context) => {
      const F = 12 / s;
      const pad = 0.2 * F;
      const h = F + 2 * pad;
      const c = ctx._context;
      c.font = `${F}px ${LABEL_FONT}`;
      c.textBaseline = 'middle';
      for (const it of items) {
        const o = labelOrigin(it.x, it.y, F);
        c.fillStyle = it.fill;
        c.fillRect(o.x, o.y, (textWidth12(it.text) * F) / 12 + 2 * pad, h);
        c.fillStyle = '#fff';
        c.fillText(it.text, o.x + pad, o.y + pad + F / 2);
      }
    },
    [items, s],
  );
  return <Shape listening={false} sceneFunc={sceneFunc} />;
});

// `src` is the image's original address, `from` the address of the picture it was made from.
type Picture = { src: string; from: string; image: HTMLImageElement | HTMLCanvasElement; width: number };

export function AnnotationCanvas(props: AnnotationCanvasProps) {
  const { src, imgW, imgH, boxes, polys, kpts, skeleton, colorOf, nameOf, selected, tool, drawColor, showNames } =
    props;
  const placing = Boolean(props.placing);

  const rootRef = useRef<HTMLDivElement>(null);
  const stageRef = useRef<Konva.Stage>(null);
  const trRef = useRef<Konva.Transformer>(null);
  const items = useMemo(() => paintOrder(boxes, polys), [boxes, polys]);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const bandRef = useRef<Konva.Rect>(null);
  const hGuideRef = useRef<Konva.Line>(null);
  const vGuideRef = useRef<Konva.Line>(null);
  const overlayRef = useRef<Konva.Layer>(null);
  const shapeLayerRef = useRef<Konva.Layer>(null);
  const selectionLayerRef = useRef<Konva.Layer>(null);
  const viewRestRef = useRef<number | undefined>(undefined);
  // true while a pan or zoom is under way; see the shape layer's hold below
  const movingRef = useRef(false);
  const heldScaleRef = useRef(1);
  const drawnAtRef = useRef<View | null>(null);

  const [size, setSize] = useState({ w: 0, h: 0 });
  const [view, setView] = useState<View>({ x: 0, y: 0, s: 1 });
  const [loaded, setLoaded] = useState<{
    src: string;
    from: string;
    img: HTMLImageElement;
    ahead?: ReadyPicture;
  } | null>(null);
  // The original whose pixels a zoom has asked for; any other image is shown from its rendition.
  const [fullFor, setFullFor] = useState<string | null>(null);
  const source = props.screenSrc && fullFor !== src ? props.screenSrc : src;
  const [spaceHeld, setSpaceHeld] = useState(false);
  const [panningFlag, setPanningFlag] = useState(false);
  const [viewMoving, setViewMoving] = useState(false);
  const [open, setOpen] = useState<number[]>([]);
  const [cursorPt, setCursorPt] = useState<Point | null>(null);

  // Window listeners and Konva handlers read the latest values through these.
  const propsRef = useRef(props);
  propsRef.current = props;
  const viewRef = useRef(view);
  viewRef.current = view;
  const openRef = useRef(open);
  openRef.current = open;
  const spaceRef = useRef(false);
  const panRef = useRef<{ client: Point; view: View } | null>(null);
  const boxStartRef = useRef<Point | null>(null);
  const samPressRef = useRef<(Point & { exclude: boolean }) | null>(null);

  const staged = size.w > 0;
  // The hit canvas of hundreds of shapes costs about as much as drawing them, and only a pointer
  // needs it: a draw leaves it stale and the next pointer event over the canvas brings it up to
  // date before Konva looks at it.
  useEffect(() => {
    const root = rootRef.current;
    const layer = shapeLayerRef.current;
    if (!root || !layer) return;
    let stale = false;
    const own = layer.drawHit;
    layer.drawHit = function (...args: Parameters<Konva.Layer['drawHit']>) {
      if (args.length) return own.apply(this, args);
      stale = true;
      return this;
    };
    const refresh = () => {
      if (!stale) return;
      stale = false;
      own.call(layer);
    };
    const kinds = ['pointerdown', 'pointermove', 'mousedown', 'mousemove', 'wheel', 'touchstart', 'dblclick'] as const;
    for (const k of kinds) root.addEventListener(k, refresh, { capture: true, passive: true });
    return () => {
      layer.drawHit = own;
      for (const k of kinds) root.removeEventListener(k, refresh, { capture: true });
    };
  }, [staged]);

  // Thousands of shapes take far longer to rasterise than to record, so while the view moves the shape
  // layer is not drawn: the compositor moves and scales its last drawing, and it is drawn sharp once
  // the view rests. The view it was drawn at is read from the stage at each draw.
  useEffect(() => {
    const layer = shapeLayerRef.current;
    if (!layer) return;
    const canvas = layer.getCanvas()._canvas;
    canvas.style.transformOrigin = '0 0';
    const ownBatch = layer.batchDraw;
    let held = false;
    layer.batchDraw = function () {
      if (movingRef.current) {
        held = true;
        return this;
      }
      held = false;
      return ownBatch.call(this);
    };
    // once drawn, the drawing matches the stage's view
    layer.on('draw.hold', () => {
      const stage = layer.getStage();
      if (!stage) return;
      drawnAtRef.current = { x: stage.x(), y: stage.y(), s: stage.scaleX() };
      canvas.style.transform = '';
    });
    return () => {
      layer.batchDraw = ownBatch;
      layer.off('draw.hold');
      canvas.style.transform = '';
      if (held) layer.batchDraw();
    };
  }, [staged]);

  // A dragged or transformed node is lifted to the selection layer, so that each step of the gesture
  // draws that small layer and not every shape; it goes back to its place when the gesture ends.
  useEffect(() => {
    const shapes = shapeLayerRef.current;
    const top = selectionLayerRef.current;
    const tr = trRef.current;
    if (!shapes || !top || !tr) return;
    let lifted: { node: Konva.Node; parent: Konva.Container; index: number } | null = null;
    const lift = (node: Konva.Node) => {
      const parent = node.getParent();
      if (lifted || !parent || node.getLayer() !== shapes || node === shapes) return;
      lifted = { node, parent, index: node.zIndex() };
      node.moveTo(top);
      shapes.batchDraw();
    };
    const drop = (node: Konva.Node) => {
      if (!lifted || lifted.node !== node) return;
      const { parent, index } = lifted;
      lifted = null;
      // unmounted meanwhile: nothing to put back
      if (!node.getParent() || !parent.getLayer()) return;
      node.moveTo(parent);
      node.zIndex(Math.min(index, parent.getChildren().length - 1));
      shapes.batchDraw();
    };
    type NodeEvt = KonvaEventObject<Event> & { target: Konva.Node };
    shapes.on('dragstart.lift', (e: NodeEvt) => lift(e.target));
    top.on('dragend.lift', (e: NodeEvt) => drop(e.target));
    tr.on('transformstart.lift', (e: NodeEvt) => lift(e.target));
    tr.on('transformend.lift', (e: NodeEvt) => drop(e.target));
    return () => {
      shapes.off('.lift');
      top.off('.lift');
      tr.off('.lift');
      if (lifted) drop(lifted.node);
    };
  }, [staged]);

  // Each view of a move shows the held drawing where that view puts it.
  useLayoutEffect(() => {
    const canvas = shapeLayerRef.current?.getCanvas()._canvas;
    const at = drawnAtRef.current;
    if (!movingRef.current || !canvas || !at) return;
    canvas.style.transform = motionTransform(at, view);
  }, [view]);

  useLayoutEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const measure = () =>
      setSize((old) =>
        old.w === el.clientWidth && old.h === el.clientHeight ? old : { w: el.clientWidth, h: el.clientHeight },
      );
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Layout effects from here to the picture: a new image's view and picture are settled before
  // its first paint, not one frame after another.
  // The fitted view until it is the one rendered: the view of the render before it (or of no size
  // yet) says nothing about the pixels this picture needs.
  const fittingRef = useRef<View | null>(null);
  useLayoutEffect(() => {
    const v = fitView(size.w, size.h, imgW, imgH);
    fittingRef.current = v;
    if (v) setView(v);
  }, [size.w, size.h, imgW, imgH, src, props.fitSignal]);

  useEffect(() => {
    propsRef.current.onScale?.(view.s);
  }, [view.s]);

  useLayoutEffect(() => {
    let live = true;
    const load = () => {
      const img = new window.Image();
      img.onload = () => {
        if (live) setLoaded({ src, from: source, img });
      };
      img.src = source;
    };
    const pictures = propsRef.current.pictures;
    const here = pictures?.arrived(source);
    const ahead = here ? null : pictures?.picture(source);
    if (here) {
      setLoaded({ src, from: source, img: here.img, ahead: here });
    } else if (ahead) {
      ahead.then((r) => {
        if (!live) return;
        if (r) setLoaded({ src, from: source, img: r.img, ahead: r });
        else load();
      });
    } else {
      load();
    }
    return () => {
      live = false;
    };
  }, [src, source]);

  // The photo is drawn from a copy the size it has on screen, made again only when a zoom outgrows it,
  // and not before the zoom rests: a copy from the original decodes all of it, too long for a frame.
  const [picture, setPicture] = useState<Picture | null>(null);
  const pictureRef = useRef<Picture | null>(null);
  const wantedWidth = screenWidthOf(imgW, view.s, window.devicePixelRatio || 1);
  useLayoutEffect(() => {
    if (!loaded) return;
    const { src: owner, from, img } = loaded;
    const natural = img.naturalWidth;
    // A rendition smaller than the original runs out of pixels past this zoom; it stays on show
    // until the original has arrived.
    if (fittingRef.current === view) fittingRef.current = null;
    const settled = size.w > 0 && fittingRef.current === null && !viewMoving;
    if (settled && from !== owner && owner === src && renditionRunsOut(natural, imgW, wantedWidth)) setFullFor(owner);
    const cur = pictureRef.current;
    const shown = cur && cur.src === owner && cur.from === from ? cur.width : null;
    const ahead = loaded.ahead?.copy;
    if (shown == null && ahead && pictureNeed(natural, wantedWidth, ahead.width) === null) {
      const next = { src: owner, from, image: ahead, width: ahead.width };
      pictureRef.current = next;
      setPicture(next);
      return;
    }
    const need = pictureNeed(natural, wantedWidth, shown);
    if (need === null || (viewMoving && shown != null)) return;
    const copy = need === 'full' ? null : screenCopy(img, need);
    // made here before the warmer got to it: it need not make another
    if (copy && loaded.ahead && !loaded.ahead.copy) loaded.ahead.copy = copy;
    if (!copy && shown === natural) return;
    const next = copy
      ? { src: owner, from, image: copy, width: need as number }
      : { src: owner, from, image: img, width: natural };
    pictureRef.current = next;
    setPicture(next);
  }, [loaded, wantedWidth, src, imgW, view, size.w, viewMoving]);

  const finishPolygon = useCallback(() => {
    const pts = finishedPolygon(openRef.current);
    openRef.current = [];
    setOpen([]);
    setCursorPt(null);
    if (pts) propsRef.current.onCreatePoly(pts);
  }, []);

  const cancelPolygon = useCallback(() => {
    openRef.current = [];
    setOpen([]);
    setCursorPt(null);
  }, []);

  const vertexCount = open.length / 2;
  useEffect(() => {
    propsRef.current.onDrawing?.(vertexCount > 0);
  }, [vertexCount]);

  useEffect(() => {
    if (tool !== 'polygon') cancelPolygon();
  }, [tool, cancelPolygon]);

  const redrawOverlay = () => overlayRef.current?.batchDraw();

  // The shape layer is drawn sharp at the view where the move stopped. Its hit canvas is left off
  // while the view moves, as the shapes it would match are not where the drawing shows them.
  const restView = useCallback(() => {
    window.clearTimeout(viewRestRef.current);
    if (!movingRef.current) return;
    movingRef.current = false;
    setViewMoving(false);
    const layer = shapeLayerRef.current;
    if (!layer) return;
    layer.listening(true);
    layer.batchDraw();
  }, []);

  const moveView = (next: View | ((v: View) => View)) => {
    const layer = shapeLayerRef.current;
    if (layer && !movingRef.current) {
      movingRef.current = true;
      heldScaleRef.current = viewRef.current.s;
      setViewMoving(true);
      layer.listening(false);
    }
    setView(next);
    window.clearTimeout(viewRestRef.current);
    viewRestRef.current = window.setTimeout(restView, VIEW_REST_MS);
  };

  const hideGuides = useCallback(() => {
    hGuideRef.current?.visible(false);
    vGuideRef.current?.visible(false);
    overlayRef.current?.batchDraw();
  }, []);

  useEffect(() => {
    if (tool !== 'rect' && !placing) hideGuides();
  }, [tool, placing, hideGuides]);

  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.code === 'Space' && !isTypingTarget(e.target)) {
        e.preventDefault();
        if (!spaceRef.current) {
          spaceRef.current = true;
          setSpaceHeld(true);
        }
        return;
      }
      if (!openRef.current.length || isTypingTarget(e.target)) return;
      const act = polygonKeyAction(e.key);
      if (!act) return;
      e.preventDefault();
      if (act === 'finish') finishPolygon();
      else if (act === 'cancel') cancelPolygon();
      else {
        const next = openRef.current.slice(0, -2);
        openRef.current = next;
        setOpen(next);
        if (!next.length) setCursorPt(null);
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.code === 'Space') {
        spaceRef.current = false;
        setSpaceHeld(false);
      }
    };
    const release = () => {
      if (panRef.current) {
        panRef.current = null;
        setPanningFlag(false);
        restView();
      }
      const band = bandRef.current;
      if (boxStartRef.current) {
        boxStartRef.current = null;
        if (band) {
          const r = drawnBox({ x: band.x(), y: band.y(), w: band.width(), h: band.height() });
          band.visible(false);
          overlayRef.current?.batchDraw();
          if (r) propsRef.current.onCreate(r);
        }
      }
      const press = samPressRef.current;
      if (press) {
        samPressRef.current = null;
        const dragged = band && band.visible() ? { x: band.x(), y: band.y(), w: band.width(), h: band.height() } : null;
        band?.visible(false);
        overlayRef.current?.batchDraw();
        const r = samRelease(press, dragged);
        const p = propsRef.current;
        if (r.kind === 'box') p.onSamBox?.(r.rect);
        else p.onSamClick?.(r.x, r.y, r.exclude);
      }
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('mouseup', release);
    return () => {
      window.clearTimeout(viewRestRef.current);
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('mouseup', release);
    };
  }, [finishPolygon, cancelPolygon, restView]);

  // While a keypoint is being placed a press must reach the stage, even inside the object's own box.
  // Shapes also stop listening during a pan, which spares Konva the hit canvas on every frame.
  const interactive = tool === 'select' && !spaceHeld && !placing && !panningFlag;

  const stable = useMemo(
    () => ({
      onUpdate: (key: string, rect: RectT) => propsRef.current.onUpdate(key, rect),
      onUpdatePoly: (key: string, points: number[]) => propsRef.current.onUpdatePoly(key, points),
      onMoveKpt: (key: string, index: number, x: number, y: number) => propsRef.current.onMoveKpt?.(key, index, x, y),
    }),
    [],
  );
  const boundBox = useCallback((oldBox: Box, newBox: Box) => {
    const { imgW: w, imgH: h } = propsRef.current;
    return transformAllowed({ x: newBox.x, y: newBox.y, w: newBox.width, h: newBox.height }, viewRef.current, w, h)
      ? newBox
      : oldBox;
  }, []);

  useEffect(() => {
    const tr = trRef.current;
    const stage = stageRef.current;
    if (!tr || !stage) return;
    const node = tool === 'select' && isBoxKey(boxes, selected) ? stage.findOne('#' + selected) : undefined;
    tr.nodes(node ? [node] : []);
    tr.getLayer()?.batchDraw();
  }, [selected, tool, boxes, size.w]);

  const imagePoint = (): Point | null => stageRef.current?.getRelativePointerPosition() ?? null;

  const onMouseDown = (e: MouseEvt) => {
    const p = propsRef.current;
    const btn = e.evt.button;
    if (btn === 1 || btn === 2 || spaceRef.current) {
      e.evt.preventDefault();
      panRef.current = { client: { x: e.evt.clientX, y: e.evt.clientY }, view: viewRef.current };
      setPanningFlag(true);
      return;
    }
    if (btn !== 0) return;
    const raw = imagePoint();
    if (!raw) return;
    const q = clampToImage(raw, p.imgW, p.imgH);
    if (p.placing && p.onPlaceKpt) {
      p.onPlaceKpt(round2(q.x), round2(q.y), e.evt.shiftKey);
      return;
    }
    const band = bandRef.current;
    if (p.tool === 'rect') {
      boxStartRef.current = q;
      band?.setAttrs({ x: q.x, y: q.y, width: 0, height: 0, visible: true });
      redrawOverlay();
      return;
    }
    if (p.tool === 'sam') {
      samPressRef.current = { ...q, exclude: e.evt.shiftKey };
      band?.setAttrs({ x: q.x, y: q.y, width: 0, height: 0, visible: false });
      return;
    }
    if (p.tool === 'polygon') {
      if (nearFirstVertex(openRef.current, q, viewRef.current.s)) {
        finishPolygon();
        return;
      }
      const next = [...openRef.current, q.x, q.y];
      openRef.current = next;
      setOpen(next);
      return;
    }
    if (e.target === stageRef.current) pressShape(e, raw);
  };

  // The topmost shape under a press is selected at once, so that the same press can drag it.
  const pressShape = (e: MouseEvt, at: Point) => {
    const p = propsRef.current;
    const key = topmostAt(itemsRef.current, at);
    if (key == null) {
      p.onSelect(null);
      return;
    }
    flushSync(() => p.onSelect(key));
    const node = stageRef.current?.findOne('#' + key);
    if (!node || !node.draggable()) return;
    // as Konva's own press on a draggable node does: the drag starts once the pointer moves
    (node as unknown as { _createDragElement(evt: MouseEvt): void })._createDragElement(e);
  };

  const onMouseMove = (e: MouseEvt) => {
    const p = propsRef.current;
    const pan = panRef.current;
    if (pan) {
      moveView(panView(pan.view, pan.client, { x: e.evt.clientX, y: e.evt.clientY }));
      return;
    }
    const raw = imagePoint();
    if (!raw) return;
    const q = clampToImage(raw, p.imgW, p.imgH);
    if (p.tool === 'rect' || p.placing) {
      hGuideRef.current?.setAttrs({ points: [0, q.y, p.imgW, q.y], visible: true });
      vGuideRef.current?.setAttrs({ points: [q.x, 0, q.x, p.imgH], visible: true });
    }
    const band = bandRef.current;
    if (boxStartRef.current && band) {
      const r = rectBetween(boxStartRef.current, q);
      band.setAttrs({ x: r.x, y: r.y, width: r.w, height: r.h });
    }
    const press = samPressRef.current;
    if (press && band) {
      const r = rectBetween(press, q);
      band.setAttrs({ x: r.x, y: r.y, width: r.w, height: r.h, visible: samDragVisible(press, q, viewRef.current.s) });
    }
    if (p.tool === 'polygon' && openRef.current.length) setCursorPt(q);
    redrawOverlay();
  };

  const onWheel = (e: KonvaEventObject<WheelEvent>) => {
    e.evt.preventDefault();
    const ptr = stageRef.current?.getPointerPosition();
    if (!ptr) return;
    moveView((v) => zoomAt(v, ptr, e.evt.deltaY));
  };

  const onDblClick = () => {
    if (propsRef.current.tool === 'polygon') finishPolygon();
  };

  const s = view.s;
  const F = 12 / s;
  // The held shape layer is not drawn until the view rests, so its nodes keep the scale it was drawn at.
  const shapeS = viewMoving ? heldScaleRef.current : s;
  const bgImage = picture && picture.src === src ? picture.image : null;
  const selectedPoly = interactive ? polys.find((p) => p.key === selected) : undefined;
  const cursor = cursorFor({ panning: panningFlag, spaceHeld, placing, tool });

  const samPreview = tool === 'sam' && props.sam ? props.sam : null;
  const openLine = cursorPt ? [...open, cursorPt.x, cursorPt.y] : open;

  return (
    <div
      ref={rootRef}
      className="annot-canvas"
      // the address the picture on show was made from, for whoever watches which one it is
      data-picture={bgImage && picture ? picture.from : undefined}
      style={{ position: 'absolute', inset: 0, cursor }}
      onContextMenu={(e) => e.preventDefault()}
    >
      {size.w > 0 && (
        <Stage
          ref={stageRef}
          width={size.w}
          height={size.h}
          x={view.x}
          y={view.y}
          scaleX={s}
          scaleY={s}
          onMouseDown={onMouseDown}
          onMouseMove={onMouseMove}
          onMouseLeave={hideGuides}
          onWheel={onWheel}
          onDblClick={onDblClick}
        >
          {/* Its own layer: redrawing shapes never redraws the picture. */}
          <Layer name="picture" listening={false}>
            {bgImage ? (
              <KImage image={bgImage} x={0} y={0} width={imgW} height={imgH} perfectDrawEnabled={false} />
            ) : (
              <Rect x={0} y={0} width={imgW} height={imgH} fill={PLACEHOLDER} perfectDrawEnabled={false} />
            )}
          </Layer>
          <Layer name="shapes" ref={shapeLayerRef}>
            <ShapeNodes
              items={items}
              boxes={boxes}
              polys={polys}
              colorOf={colorOf}
              selected={selected}
              interactive={interactive}
              s={shapeS}
              imgW={imgW}
              imgH={imgH}
              onUpdate={stable.onUpdate}
              onUpdatePoly={stable.onUpdatePoly}
            />
            {selectedPoly &&
              Array.from({ length: Math.floor(selectedPoly.points.length / 2) }, (_, i) => (
                <Circle
                  key={`v${selectedPoly.key}-${i}`}
                  x={selectedPoly.points[2 * i]}
                  y={selectedPoly.points[2 * i + 1]}
                  radius={5 / shapeS}
                  fill="#fff"
                  stroke={colorOf(selectedPoly.labelId)}
                  strokeWidth={2 / shapeS}
                  draggable
                  onDragMove={(e: DragEvt) => e.target.position(clampToImage(e.target.position(), imgW, imgH))}
                  onDragEnd={(e: DragEvt) => {
                    const n = e.target;
                    const pos = n.position();
                    n.position({ x: selectedPoly.points[2 * i], y: selectedPoly.points[2 * i + 1] });
                    props.onUpdatePoly(selectedPoly.key, withVertex(selectedPoly.points, i, pos));
                  }}
                />
              ))}
            <KeypointNodes
              kpts={kpts}
              skeleton={skeleton}
              colorOf={colorOf}
              selected={selected}
              movable={tool === 'select' && !spaceHeld && !placing}
              s={shapeS}
              imgW={imgW}
              imgH={imgH}
              onMoveKpt={stable.onMoveKpt}
            />
            {showNames && <NameLabels boxes={boxes} polys={polys} colorOf={colorOf} nameOf={nameOf} s={shapeS} />}
          </Layer>
          {/* The transformer, and a node while it is dragged or transformed. */}
          <Layer name="selection" ref={selectionLayerRef}>
            <Transformer
              ref={trRef}
              rotateEnabled={false}
              flipEnabled={false}
              keepRatio={false}
              ignoreStroke
              anchorSize={8}
              anchorStroke="#3d8bfd"
              anchorFill="#fff"
              borderStroke="#ffffff"
              borderDash={DASH_BORDER}
              boundBoxFunc={boundBox}
            />
          </Layer>
          <Layer name="overlay" ref={overlayRef} listening={false}>
            {props.highlight &&
              (() => {
                const f = highlightFrame(props.highlight.bbox, s);
                const [, hy, , hh] = props.highlight.bbox;
                return (
                  <>
                    <Rect
                      x={f.x}
                      y={f.y}
                      width={f.w}
                      height={f.h}
                      stroke="#ffd43b"
                      strokeWidth={2.5}
                      dash={DASH_HIGHLIGHT}
                      strokeScaleEnabled={false}
                    />
                    <Label x={f.x} y={hy + hh + 5 / s}>
                      <Tag fill="#ffd43b" />
                      <Text
                        text={uiText('体检：{text}', { text: props.highlight.text })}
                        fontSize={F}
                        padding={0.25 * F}
                        fill="#1b1e23"
                      />
                    </Label>
                  </>
                );
              })()}
            <Rect
              ref={bandRef}
              visible={false}
              stroke={drawColor}
              strokeWidth={2}
              strokeScaleEnabled={false}
              fill={withAlpha(drawColor, 0.15)}
            />
            <Line
              ref={hGuideRef}
              visible={false}
              stroke={GUIDE}
              strokeWidth={1}
              dash={DASH_GUIDE}
              strokeScaleEnabled={false}
            />
            <Line
              ref={vGuideRef}
              visible={false}
              stroke={GUIDE}
              strokeWidth={1}
              dash={DASH_GUIDE}
              strokeScaleEnabled={false}
            />
            {samPreview && (
              <>
                {samPreview.preview && samPreview.preview.length >= 6 && (
                  <Line
                    points={samPreview.preview}
                    closed
                    stroke={drawColor}
                    strokeWidth={2}
                    dash={DASH_PREVIEW}
                    strokeScaleEnabled={false}
                    fill={withAlpha(drawColor, 0.28)}
                  />
                )}
                {samPreview.box && (
                  <Rect
                    x={samPreview.box.x}
                    y={samPreview.box.y}
                    width={samPreview.box.w}
                    height={samPreview.box.h}
                    stroke="#ffffff"
                    strokeWidth={1.5}
                    dash={DASH_GUIDE}
                    strokeScaleEnabled={false}
                  />
                )}
                {samPreview.points.map(([x, y, flag], i) => (
                  <Circle
                    key={i}
                    x={x}
                    y={y}
                    radius={6 / s}
                    fill={flag ? '#2fb67c' : '#e5534b'}
                    stroke="#ffffff"
                    strokeWidth={2 / s}
                  />
                ))}
              </>
            )}
            {open.length > 0 && (
              <>
                {open.length >= 6 && (
                  <Line
                    points={open}
                    closed
                    stroke={drawColor}
                    strokeWidth={1.5}
                    strokeScaleEnabled={false}
                    fill={withAlpha(drawColor, 0.12)}
                  />
                )}
                <Line
                  points={openLine}
                  stroke={drawColor}
                  strokeWidth={2}
                  dash={DASH_GUIDE}
                  strokeScaleEnabled={false}
                />
                {Array.from({ length: open.length / 2 }, (_, i) => (
                  <Circle
                    key={i}
                    x={open[2 * i]}
                    y={open[2 * i + 1]}
                    radius={(i === 0 ? 6 : 4) / s}
                    fill={i === 0 ? drawColor : '#fff'}
                    stroke={drawColor}
                    strokeWidth={1.5 / s}
                  />
                ))}
              </>
            )}
          </Layer>
        </Stage>
      )}
      {props.badge && (
        <div className="canvas-badge" style={{ background: props.badge.color }}>
          {props.badge.text}
        </div>
      )}
    </div>
  );
}

export default AnnotationCanvas;
