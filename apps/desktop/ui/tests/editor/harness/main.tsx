// A bare page around the canvas and the editing model, driven from Chromium by e2e/canvas.mjs.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import Konva from 'konva';
import { AnnotationCanvas } from '../../../src/editor/AnnotationCanvas';
import { canvasBoxes, canvasKeypoints, workingSetAnnotations, type Tool } from '../../../src/editor/editing';
import { useEditingModel } from '../../../src/editor/useEditingModel';
import { CLASS_COLORS, DEFAULT_KEYPOINT_TEMPLATE } from '../../../src/editor/shapes';
import type { Annotation, TaskType } from '../../../src/types';

const params = new URLSearchParams(location.search);
const task = (params.get('task') ?? 'detect') as TaskType;
const imgW = Number(params.get('w') ?? 400);
const imgH = Number(params.get('h') ?? 300);
// "fill" follows the window, for the resize check.
const fill = params.get('cw') === 'fill';
const boxW = fill ? '100vw' : Number(params.get('cw') ?? 800);
const boxH = fill ? '100vh' : Number(params.get('ch') ?? 600);
const badSrc = params.get('src') === 'bad';
// A screen rendition this many pixels wide on its longest side, shown before the original.
const screenSide = Number(params.get('screen') ?? 0);
// "full": a picture of the image's own size, as the editor shows a photo (for the frame benchmark)
const fullPicture = params.get('pic') === 'full';

function makeImage(w: number, h: number, side = 1024): string {
  const c = document.createElement('canvas');
  // A large image is drawn small and stretched: the test needs its size, not its pixels.
  const scale = Math.min(1, side / Math.max(w, h));
  c.width = Math.max(1, Math.round(w * scale));
  c.height = Math.max(1, Math.round(h * scale));
  const g = c.getContext('2d')!;
  const grad = g.createLinearGradient(0, 0, c.width, c.height);
  grad.addColorStop(0, '#334');
  grad.addColorStop(1, '#887');
  g.fillStyle = grad;
  g.fillRect(0, 0, c.width, c.height);
  return c.toDataURL('image/png');
}

// A JPEG with some detail, so that its decode and scaled copies cost what a photo's do.
async function makeFullImage(w: number, h: number): Promise<string> {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d')!;
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, '#334');
  grad.addColorStop(1, '#887');
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  for (let i = 0; i < 4000; i++) {
    g.fillStyle = `hsl(${(i * 47) % 360} 40% ${30 + (i % 40)}%)`;
    g.fillRect((i * 7919) % w, (i * 104729) % h, 20 + (i % 90), 20 + (i % 70));
  }
  const blob = await new Promise<Blob | null>((r) => c.toBlob(r, 'image/jpeg', 0.9));
  return URL.createObjectURL(blob!);
}

type Logged = [string, ...unknown[]];

interface HarnessApi {
  events: Logged[];
  annotations: () => Annotation[];
  load: (annotations: Annotation[]) => void;
  setTool: (tool: Tool) => void;
  select: (key: string | null) => void;
  keys: () => string[];
  toScreen: (x: number, y: number) => { x: number; y: number };
  history: () => { past: number; future: number };
  undo: () => void;
  dispatchCommitBoxes: () => number;
  dispatchCommitOne: (i: number) => number;
  fit: () => void;
  rerender: () => void;
  pixel: (x: number, y: number) => number[];
  sources: { src: string; screenSrc?: string };
}

declare global {
  interface Window {
    __harness: HarnessApi;
  }
}

const events: Logged[] = [];
(window as unknown as { __Konva: typeof Konva }).__Konva = Konva;

function Harness() {
  const [src, setSrc] = useState(() =>
    badSrc ? `${location.origin}/no-such-image.png` : fullPicture ? '' : makeImage(imgW, imgH),
  );
  useEffect(() => {
    if (fullPicture) void makeFullImage(imgW, imgH).then(setSrc);
  }, []);
  const [screenSrc] = useState(() => (screenSide > 0 ? makeImage(imgW, imgH, screenSide) : undefined));
  const [fitSignal, setFitSignal] = useState(0);
  const [, setTick] = useState(0);
  const { state, stateRef, dispatch } = useEditingModel(
    task,
    { message: (kind, text) => events.push(['message', kind, text]), markDirty: () => {}, next: () => {} },
    task === 'pose' ? DEFAULT_KEYPOINT_TEMPLATE.points.length : 0,
  );

  useEffect(() => {
    dispatch({ type: 'setClass', labelId: 1 });
    window.__harness = {
      events,
      sources: { src, screenSrc },
      annotations: () => workingSetAnnotations(stateRef.current),
      load: (annotations) => dispatch({ type: 'load', annotations }),
      setTool: (tool) => dispatch({ type: 'setTool', tool }),
      select: (key) => dispatch({ type: 'select', key }),
      keys: () =>
        [...stateRef.current.boxes, ...stateRef.current.polygons, ...stateRef.current.poses].map((s) => s.key),
      toScreen: (x, y) => {
        const stage = Konva.stages[0];
        const p = stage.getAbsoluteTransform().point({ x, y });
        const r = stage.container().getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      },
      history: () => ({ past: stateRef.current.past.length, future: stateRef.current.future.length }),
      undo: () => dispatch({ type: 'undo' }),
      // One commit that moves every box by a pixel, timed by the benchmark.
      dispatchCommitBoxes: () => {
        const t0 = performance.now();
        const boxes = stateRef.current.boxes.map((b) => ({ ...b, x: b.x + 1 }));
        dispatch({ type: 'commit', change: { boxes } });
        return performance.now() - t0;
      },
      dispatchCommitOne: (i) => {
        const t0 = performance.now();
        const boxes = stateRef.current.boxes.slice();
        const at = i % boxes.length;
        boxes[at] = { ...boxes[at], x: boxes[at].x + 1 };
        dispatch({ type: 'commit', change: { boxes } });
        return performance.now() - t0;
      },
      fit: () => setFitSignal((n) => n + 1),
      rerender: () => setTick((n) => n + 1),
      pixel: (x, y) => {
        const stage = Konva.stages[0];
        const canvas = stage.getLayers()[0].getCanvas();
        const r = canvas.getPixelRatio();
        const d = canvas.getContext().getImageData(x * r, y * r, 1, 1).data;
        return [d[0], d[1], d[2]];
      },
    };
  }, [dispatch, stateRef, src, screenSrc]);

  const colorOf = useCallback(
    (id: number | null) => (id == null ? '#9aa1ab' : CLASS_COLORS[id % CLASS_COLORS.length]),
    [],
  );
  const nameOf = useCallback((id: number | null) => (id == null ? '未分类' : `class${id}`), []);
  const boxes = useMemo(() => (task === 'classify' ? [] : canvasBoxes(state)), [state]);
  const kpts = useMemo(() => canvasKeypoints(state), [state]);

  return (
    <div style={{ position: 'relative', width: boxW, height: boxH }}>
      {src && (
        <AnnotationCanvas
          src={src}
          screenSrc={screenSrc}
          imgW={imgW}
          imgH={imgH}
          boxes={boxes}
          polys={state.polygons}
          kpts={kpts}
          skeleton={DEFAULT_KEYPOINT_TEMPLATE.skeleton}
          colorOf={colorOf}
          nameOf={nameOf}
          selected={state.selected}
          tool={state.tool}
          drawColor={colorOf(state.currentClass)}
          showNames={params.get('names') !== '0'}
          fitSignal={fitSignal}
          placing={state.placing}
          onSelect={(key) => {
            events.push(['select', key]);
            dispatch({ type: 'select', key });
          }}
          onCreate={(rect) => {
            events.push(['create', rect]);
            dispatch({ type: 'create', rect });
          }}
          onUpdate={(key, rect) => {
            events.push(['update', key, rect]);
            dispatch({ type: 'update', key, rect });
          }}
          onCreatePoly={(points) => {
            events.push(['createPoly', points]);
            dispatch({ type: 'createPoly', points });
          }}
          onUpdatePoly={(key, points) => {
            events.push(['updatePoly', key, points]);
            dispatch({ type: 'updatePoly', key, points });
          }}
          onDrawing={(flag) => events.push(['drawing', flag])}
          onScale={(s) => events.push(['scale', s])}
          onPlaceKpt={(x, y, shift) => {
            events.push(['placeKpt', x, y, shift]);
            dispatch({ type: 'placeKpt', x, y, shift });
          }}
          onMoveKpt={(key, index, x, y) => dispatch({ type: 'moveKpt', key, index, x, y })}
        />
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Harness />);
