// The annotation editor: image list by filter, one open image, saving 400 ms after the last edit.
import {
  Suspense,
  lazy,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from 'react';
import { App as AntApp, Button, Segmented, Tag, Tooltip } from 'antd';
import { ExpandOutlined, LeftOutlined, RightOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { prefs } from '../prefs';
import { beforeReload, settleBeforeReload } from '../reloadGuard';
import { appStore, useAppStore } from '../store';
import { errorText, imageUrl, listen, screenUrl, sendLive, thumbUrl, type Unlisten } from '../transport';
import type { ImageAnnotations, ImageStatus, KeypointTemplate, Label, LockInfo } from '../types';
import { ImageClassSection, KeypointsSection, ObjectsSection, PlaceHint, ToolButtons } from '../editor/EditorPanels';
import { canvasBoxes, canvasKeypoints, drawTool, workingSetAnnotations } from '../editor/editing';
import { STATUS_FILTERS, STATUS_TAGS, STRIP_HEIGHT_DEFAULT, clampStripHeight } from '../editor/shapes';
import { useEditingModel } from '../editor/useEditingModel';
import { ClassPanel, TemplateSection } from '../editor/page/ClassPanel';
import { keyCommand, type KeyCommand } from '../editor/page/keys';
import { SaveCycle, remoteRetryDelay, type SaveState } from '../editor/page/saveCycle';
import { guardUnsaved } from '../remote/unsavedGuard';
import { afterNextPaint } from '../editor/page/afterPaint';
import { PictureWarmer } from '../editor/page/pictureWarmer';
import { screensAhead } from '../editor/page/screensAhead';
import { pictureNeed, screenCopy, screenWidthOf } from '../editor/picture';
import { ShortcutHelp, hintLine } from '../editor/page/ShortcutHelp';
import { FrameTools } from '../editor/page/FrameTools';
import { AssistSection, useAssist, type Assist } from '../editor/page/AssistSection';
import { RulesDrawer } from '../editor/page/RulesDrawer';
import { samHint } from '../editor/page/assistRules';
import { HEARTBEAT_MS, actsAsAnnotator, planShareEvent, showRejectButton } from '../editor/page/collabRules';
import { RejectDialog, StageBanners, Watermark } from '../editor/page/CollabParts';
import type { ProjectPageProps } from './pageProps';

type Filter = 'all' | 'todo' | 'labeled' | 'reviewed' | 'rejected' | 'queue';
type Assignment = LockInfo['info'];

// The canvas brings Konva along; it loads with the first open image, not with the app.
const AnnotationCanvas = lazy(() => import('../editor/AnnotationCanvas'));

const UNKNOWN_COLOR = '#9aa1ab';
const NO_BOXES: ReturnType<typeof canvasBoxes> = [];
const NO_POLYS: never[] = [];
const STRIP_WINDOW = 25;

// Keys go to the SAM selection while it has a point or a box.
// Calls `fn` each time the member's live socket (re)connects; returns the unsubscribe.
function onLiveConnected(fn: () => void): () => void {
  let off: Unlisten | null = null;
  let alive = true;
  listen('live-status', ({ payload }) => {
    if (payload === 'connected') fn();
  })
    .then((u) => {
      if (alive) off = u;
      else u();
    })
    .catch(() => undefined);
  return () => {
    alive = false;
    off?.();
  };
}

function samInProgress(tool: string, sam: { points: unknown[]; box: unknown } | undefined): boolean {
  return tool === 'sam' && !!sam && (sam.points.length > 0 || sam.box != null);
}

function saveText(s: SaveState): string {
  switch (s) {
    case 'saved':
      return uiText('已保存');
    case 'dirty':
      return uiText('未保存');
    case 'saving':
      return uiText('保存中…');
    case 'error':
      return uiText('保存失败');
  }
}

// Its own component: a change of the save state re-renders this text, not the page.
function SaveStateText({ cycle }: { cycle: SaveCycle }) {
  const s = useSyncExternalStore(cycle.subscribe, cycle.getState);
  return (
    <span className="save-state" style={{ fontSize: 12, color: s === 'error' ? 'var(--bad)' : 'var(--dim)' }}>
      {saveText(s)}
    </span>
  );
}

// The canvas's zoom, reported on every wheel step: only the toolbar's figure follows it, so a step
// does not render the whole page again (that render made a zoom frame twice as long as a pan's).
// The figure changes at most every FIGURE_MS and always ends on the last zoom: in the desktop
// window, painting the changed text in a zoom frame made it miss the display's next frame.
const FIGURE_MS = 100;

class ScaleFeed {
  private s = 1;
  private shown = 1;
  private at = -Infinity;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly subs = new Set<() => void>();
  get = () => this.shown;
  set = (s: number) => {
    this.s = s;
    if (this.timer !== undefined) return;
    const wait = this.at + FIGURE_MS - performance.now();
    if (wait <= 0) this.show();
    else this.timer = setTimeout(this.show, wait);
  };
  subscribe = (f: () => void) => {
    this.subs.add(f);
    return () => void this.subs.delete(f);
  };
  private show = () => {
    this.timer = undefined;
    this.at = performance.now();
    if (this.s === this.shown) return;
    this.shown = this.s;
    for (const f of this.subs) f();
  };
}

function ZoomText({ feed }: { feed: ScaleFeed }) {
  const s = useSyncExternalStore(feed.subscribe, feed.get);
  return <span className="dim">{Math.round(s * 100)}%</span>;
}

export default function EditorPage({ project }: ProjectPageProps) {
  const { message } = AntApp.useApp();
  const task = project.task;
  const classify = task === 'classify';
  const pose = task === 'pose';

  const team = useAppStore((s) => s.team);
  const queue = useAppStore((s) => s.queue);
  const highlight = useAppStore((s) => s.highlight);
  const remote = team.remote;
  const annotator = actsAsAnnotator(remote, team.me?.role);
  const collabActive = remote || team.shareRunning;
  const mayEditClasses = !remote || team.options.membersEditLabels;
  const myId = remote ? (team.me?.id ?? -1) : 0;

  const [ids, setIds] = useState<number[] | null>(null);
  const [index, setIndex] = useState(0);
  const [image, setImage] = useState<ImageAnnotations | null>(null);
  const imageRef = useRef<ImageAnnotations | null>(null);
  const [filter, setFilter] = useState<Filter>(() => (appStore.getState().queue ? 'queue' : 'all'));
  const [lockHolder, setLockHolder] = useState<string | null>(null);
  const [assign, setAssign] = useState<Assignment | null>(null);
  const [listTick, setListTick] = useState(0);
  const [rejectReason, setRejectReason] = useState<string | null>(null);
  const [rejecting, setRejecting] = useState(false);
  const scaleRef = useRef<ScaleFeed | null>(null);
  scaleRef.current ??= new ScaleFeed();
  const scaleFeed = scaleRef.current;
  const [fitSignal, setFitSignal] = useState(0);
  const [showNames, setShowNames] = useState(true);
  const [helpOpen, setHelpOpen] = useState(false);
  const [rulesOpen, setRulesOpen] = useState(false);
  const [drawing, setDrawing] = useState(false);
  const [stripH, setStripH] = useState(() =>
    clampStripHeight(Number(prefs.get('stripH', String(STRIP_HEIGHT_DEFAULT)))),
  );
  const [labels, setLabels] = useState<Label[]>([]);
  const [template, setTemplate] = useState<KeypointTemplate | null>(null);
  const [autoNext, setAutoNext] = useState(() => prefs.get('clsAutoNext', '1') !== '0');

  const setCurrentImage = (rec: ImageAnnotations | null) => {
    imageRef.current = rec;
    setImage(rec);
  };

  // Everything the long-lived callbacks (timer, key handler, late replies) need, as of the last render.
  const live = useRef({ ids, index, lockHolder, labels, annotator, drawing, autoNext, helpOpen });
  live.current = { ids, index, lockHolder, labels, annotator, drawing, autoNext, helpOpen };

  const goToRef = useRef<(i: number) => Promise<void>>(async () => undefined);
  // The annotations of the image being gone to, asked for as soon as the previous one is saved.
  const loadAheadRef = useRef<{ id: number; reply: Promise<ImageAnnotations> } | null>(null);
  // The class counts and project stats after a move, once the new image is on screen.
  const afterOpenRef = useRef<(() => void) | null>(null);
  const cycleRef = useRef<SaveCycle | null>(null);
  // Pictures fetched ahead are copied at the size the open one has on screen, so that the switch
  // to them neither decodes nor rescales a large photo.
  const screenBox = useRef({ w: 0, h: 0 });
  const warmerRef = useRef<PictureWarmer | null>(null);
  if (!warmerRef.current) {
    warmerRef.current = new PictureWarmer(3, (img) => {
      const { w, h } = screenBox.current;
      const nw = img.naturalWidth;
      const nh = img.naturalHeight;
      if (!w || !h || !nw || !nh) return null;
      const need = pictureNeed(nw, screenWidthOf(nw, Math.min(w / nw, h / nh), window.devicePixelRatio || 1), null);
      return typeof need === 'number' ? screenCopy(img, need) : null;
    });
  }
  const warmer = warmerRef.current;

  const assistRef = useRef<Assist | null>(null);
  const model = useEditingModel(
    task,
    {
      message: (kind, text) => void message[kind](text),
      markDirty: () => cycleRef.current?.markDirty(),
      next: () => void goToRef.current(live.current.index + 1),
      clearSam: () => assistRef.current?.samClear(),
      clearAssist: () => assistRef.current?.clearAssist(),
    },
    0,
  );
  const { state, stateRef, dispatch } = model;
  const boxAt = (img: ImageAnnotations | null, s: number) => {
    if (img) screenBox.current = { w: img.width * s, h: img.height * s };
  };
  boxAt(image, scaleFeed.get());
  const onScale = useCallback(
    (s: number) => {
      scaleFeed.set(s);
      boxAt(imageRef.current, s);
    },
    [scaleFeed],
  );

  const afterSaveRef = useRef<() => void>(() => undefined);
  if (!cycleRef.current) {
    cycleRef.current = new SaveCycle({
      save: api.saveAnnotations,
      snapshot: () => {
        const img = imageRef.current;
        return img ? { imageId: img.id, annotations: workingSetAnnotations(stateRef.current) } : null;
      },
      onState: (s, err) => {
        // Retries that fail again do not repeat the message.
        if (s === 'error' && (cycleRef.current?.failures ?? 1) <= 1)
          message.error(uiText('保存失败：{err}', { err: err ?? '' }));
      },
      retryDelay: remote ? remoteRetryDelay : undefined,
      onSaved: (id, status, timed) => {
        const img = imageRef.current;
        if (img && img.id === id && img.status !== status) setCurrentImage({ ...img, status });
        if (timed) afterSaveRef.current();
      },
    });
  }
  const cycle = cycleRef.current;

  const refreshStats = useCallback(() => {
    appStore
      .getState()
      .refreshStats()
      .catch(() => undefined);
  }, []);

  const reloadLabels = useCallback(
    async (makeCurrent?: number) => {
      const list = await api.listLabels();
      setLabels(list);
      const cur = makeCurrent ?? stateRef.current.currentClass;
      dispatch({ type: 'setClass', labelId: list.some((l) => l.id === cur) ? cur : (list[0]?.id ?? null) });
      return list;
    },
    [dispatch, stateRef],
  );

  // The class counts and the project's counts follow each save made while the user stays on the
  // image; a move refreshes them itself once the next image is open.
  afterSaveRef.current = () => {
    refreshStats();
    reloadLabels().catch(() => undefined);
  };

  const loadTemplate = useCallback(async () => {
    const t = await api.keypointTemplate();
    setTemplate(t);
    dispatch({ type: 'setPointCount', count: t.points.length });
  }, [dispatch]);

  const runAfterOpen = useCallback(() => {
    const f = afterOpenRef.current;
    afterOpenRef.current = null;
    if (f) afterNextPaint(f);
  }, []);

  const goTo = useCallback(
    async (i: number) => {
      const list = live.current.ids;
      if (!list || i < 0 || i >= list.length) return;
      // the picture comes in while the edits are saved
      warmer.warm(screenUrl(project.path, list[i]));
      // a failed save keeps the user on the image whose edits are not yet on disk
      if (!(await cycle.flush())) return;
      const id = list[i];
      // staying on the same image opens nothing
      const same = imageRef.current?.id === id;
      if (!same) {
        const reply = api.loadAnnotations(id);
        reply.catch(() => undefined);
        loadAheadRef.current = { id, reply };
      }
      afterOpenRef.current = () => {
        refreshStats();
        reloadLabels().catch(() => undefined);
      };
      setIndex(i);
      if (same) runAfterOpen();
    },
    [cycle, project.path, refreshStats, reloadLabels, runAfterOpen, warmer],
  );
  goToRef.current = goTo;

  // mount and unmount
  useEffect(() => {
    reloadLabels().catch((e) => message.error(errorText(e)));
    if (pose) loadTemplate().catch((e) => message.error(errorText(e)));
    const unguard = beforeReload(() => cycle.flush());
    return () => {
      // The last save outlives the page: a close right after leaving still waits for it.
      const last = settleBeforeReload(cycle.flush());
      unguard();
      void last.then(refreshStats);
      api.unlockImage().catch(() => undefined);
      cycle.dispose();
      warmer.clear();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A browser member's edit is not lost to a dropped link or a closed tab.
  useEffect(() => {
    if (!remote) return;
    return guardUnsaved(cycle, onLiveConnected);
  }, [remote, cycle]);

  // A batch dropped elsewhere (another image was asked for) leaves all images on show.
  useEffect(() => {
    if (!queue && filter === 'queue') setFilter('all');
  }, [queue, filter]);

  // the image list
  useEffect(() => {
    // the filter is about to become "all"
    if (filter === 'queue' && !queue) return;
    let stale = false;
    void (async () => {
      if (!(await cycle.flush()) || stale) return;
      try {
        const q = appStore.getState().queue;
        let list: number[];
        if (filter === 'queue' && q) {
          const present = new Set(await api.listImageIds(null));
          list = q.ids.filter((id) => present.has(id));
        } else {
          list = await api.listImageIds(filter === 'all' || filter === 'queue' ? null : filter);
        }
        if (stale) return;
        const focus = appStore.getState().takeFocusImage();
        let start = focus != null ? list.indexOf(focus) : -1;
        if (start < 0 && filter === 'all') {
          const todo = await api.listImageIds('todo');
          if (stale) return;
          start = todo.length ? list.indexOf(todo[0]) : -1;
        }
        setIds(list);
        setIndex(Math.max(0, start));
      } catch (e) {
        if (!stale) message.error(errorText(e));
      }
    })();
    return () => {
      stale = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter, queue, listTick]);

  const currentId = ids && index < ids.length ? ids[index] : null;

  // opening the current image; a layout effect, so the load is not held back by a paint
  useLayoutEffect(() => {
    if (ids == null) return;
    if (currentId == null) {
      setCurrentImage(null);
      dispatch({ type: 'load', annotations: [] });
      return;
    }
    if (imageRef.current?.id === currentId) return;
    const ahead = loadAheadRef.current;
    loadAheadRef.current = null;
    let stale = false;
    void (async () => {
      setLockHolder(null);
      dispatch({ type: 'setLockHolder', holder: null });
      if (!(await cycle.flush())) {
        // back to the image the unsaved edits belong to
        const back = imageRef.current ? ids.indexOf(imageRef.current.id) : -1;
        if (!stale && back >= 0) setIndex(back);
        if (!stale) runAfterOpen();
        return;
      }
      if (stale) return;
      let rec: ImageAnnotations;
      try {
        rec = await (ahead && ahead.id === currentId ? ahead.reply : api.loadAnnotations(currentId));
      } catch (e) {
        if (!stale) {
          message.error(errorText(e));
          runAfterOpen();
        }
        return;
      }
      if (stale) return;
      dispatch({ type: 'load', annotations: rec.annotations });
      setCurrentImage(rec);
      runAfterOpen();
      // The neighbours, next one last so it is the one kept longest. They are fetched once this
      // image is on screen: the copy of one that arrived sooner would hold up the frame.
      const at = ids.indexOf(currentId);
      api.prepareScreens(screensAhead(ids, at)).catch(() => undefined);
      afterNextPaint(() => {
        if (stale) return;
        for (const near of [ids[at - 1], ids[at + 1]]) if (near != null) warmer.warm(screenUrl(project.path, near));
      });
      let lock: LockInfo | null = null;
      try {
        lock = await api.lockImage(currentId);
      } catch {
        lock = null;
      }
      if (!stale && lock && imageRef.current?.id === currentId) {
        setLockHolder(lock.holder);
        dispatch({ type: 'setLockHolder', holder: lock.holder });
        setAssign(lock.info);
      }
    })();
    return () => {
      stale = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, currentId]);

  const reloadCurrent = useCallback(async () => {
    const img = imageRef.current;
    if (!img) return;
    const rec = await api.loadAnnotations(img.id);
    if (imageRef.current?.id !== img.id) return;
    dispatch({ type: 'load', annotations: rec.annotations });
    setCurrentImage(rec);
  }, [dispatch]);

  const assist = useAssist({
    task,
    remote,
    labels,
    image: () => imageRef.current,
    stateRef,
    dispatch,
    pointCount: () => stateRef.current.pointCount,
    reloadLabels,
    reloadCurrent,
    flush: () => cycle.flush(),
  });
  assistRef.current = assist;
  const aiAllowed = !remote || team.options.allowAi;

  const changeStatus = useCallback(
    async (status: ImageStatus, advance: boolean) => {
      const img = imageRef.current;
      if (!img) return;
      const holder = live.current.lockHolder;
      if (holder) {
        message.warning(uiText('「{name}」正在标这张图，现在只能看', { name: holder }));
        return;
      }
      const shown: ImageStatus = live.current.annotator && status === 'reviewed' ? 'labeled' : status;
      if (!(await cycle.flush())) return;
      try {
        await api.setImageStatus(img.id, status);
      } catch (e) {
        message.error(errorText(e));
        return;
      }
      if (shown === 'labeled' || shown === 'reviewed') setAssign((a) => (a ? { ...a, rejectReason: '' } : a));
      const now = imageRef.current;
      if (now && now.id === img.id) setCurrentImage({ ...now, status: shown });
      if (advance) await goTo(live.current.index + 1);
      else refreshStats();
    },
    [cycle, goTo, message, refreshStats],
  );

  const takeHolder = useCallback(
    (holder: string | null) => {
      setLockHolder(holder);
      dispatch({ type: 'setLockHolder', holder });
    },
    [dispatch],
  );

  const requeryLock = useCallback(
    async (notify: boolean) => {
      const img = imageRef.current;
      if (!img) return;
      let lock: LockInfo | null;
      try {
        lock = await api.lockImage(img.id);
      } catch {
        return;
      }
      if (!lock || imageRef.current?.id !== img.id) return;
      const old = stateRef.current.lockHolder;
      takeHolder(lock.holder);
      setAssign(lock.info);
      if (notify && old && !lock.holder) message.info(uiText('对方已经离开这张图，现在可以编辑了'));
    },
    [message, stateRef, takeHolder],
  );

  // The lock lapses after 90 s on the back end; every heartbeat renews it well before.
  const openId = image?.id ?? null;
  useEffect(() => {
    if (!collabActive || openId == null) return;
    const beat = () => {
      if (remote) {
        sendLive({ type: 'view', imageId: openId });
        return;
      }
      api.lockImage(openId).then(
        (l) => {
          if (l && imageRef.current?.id === openId) takeHolder(l.holder);
        },
        () => undefined,
      );
    };
    if (remote) beat();
    const timer = setInterval(beat, HEARTBEAT_MS);
    // a view sent while the socket was down is lost; a reconnected socket hears it again at once
    const offLive = remote ? onLiveConnected(beat) : undefined;
    return () => {
      clearInterval(timer);
      offLive?.();
    };
  }, [collabActive, remote, openId, takeHolder]);

  useEffect(() => {
    if (!collabActive) return;
    let off: Unlisten | null = null;
    let alive = true;
    listen('share-event', ({ payload }) => {
      const plan = planShareEvent(payload, {
        remote,
        myId,
        currentId: imageRef.current?.id ?? null,
        holder: stateRef.current.lockHolder,
        dirty: cycle.isDirty,
      });
      if (plan.reloadLabels) reloadLabels().catch(() => undefined);
      if (plan.reloadList) setListTick((n) => n + 1);
      if (plan.reloadAnnotations) reloadCurrent().catch(() => undefined);
      if (plan.requery) void requeryLock(plan.requery === 'notify');
      if (plan.rejectedBy != null) message.warning(uiText('「{name}」打回了这张图', { name: plan.rejectedBy }));
    })
      .then((u) => {
        if (alive) off = u;
        else u();
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      off?.();
    };
  }, [collabActive, remote, myId, cycle, stateRef, reloadLabels, reloadCurrent, requeryLock, message]);

  const confirmReject = useCallback(async () => {
    const img = imageRef.current;
    if (!img || rejectReason == null) return;
    setRejecting(true);
    try {
      if (!(await cycle.flush())) return;
      await api.reviewImage(img.id, false, rejectReason);
    } catch (e) {
      message.error(errorText(e));
      return;
    } finally {
      setRejecting(false);
    }
    const now = imageRef.current;
    if (now && now.id === img.id) setCurrentImage({ ...now, status: 'todo' });
    setRejectReason(null);
    message.success(uiText('已打回，图回到标注员的任务里'));
    await goTo(live.current.index + 1);
  }, [cycle, goTo, message, rejectReason]);

  const labelById = useMemo(() => new Map(labels.map((l) => [l.id, l])), [labels]);
  // The class list is reloaded on every image switch, mostly with new counts only; the canvas
  // redraws all its shapes when these change, so they follow names and colours alone.
  const looks = labels.map((l) => `${l.id}\u0000${l.color}\u0000${l.name}`).join('\u0001');
  const looksById = useMemo(
    () => new Map(labels.map((l) => [l.id, { color: l.color, name: l.name }])),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [looks],
  );
  const colorOf = useCallback(
    (id: number | null) => (id == null ? undefined : looksById.get(id)?.color) ?? UNKNOWN_COLOR,
    [looksById],
  );
  const nameOf = useCallback(
    (id: number | null) => (id == null ? undefined : looksById.get(id)?.name) ?? uiText('未分类'),
    [looksById],
  );
  const classOf = useCallback((id: number | null) => ({ name: nameOf(id), color: colorOf(id) }), [nameOf, colorOf]);

  const selectShape = useCallback((key: string) => dispatch({ type: 'select', key }), [dispatch]);
  const deleteShape = useCallback((key: string) => dispatch({ type: 'delete', key }), [dispatch]);

  const pickClass = useCallback(
    (labelId: number) => dispatch({ type: 'pickClass', labelId, autoAdvance: classify && live.current.autoNext }),
    [classify, dispatch],
  );

  const flushSave = useCallback(() => cycle.flush(), [cycle]);
  // Only an image of the current list can be gone to; one filtered out leaves the user where they are.
  const goToImage = useCallback(
    (id: number) => {
      const at = live.current.ids?.indexOf(id) ?? -1;
      if (at >= 0) void goTo(at);
    },
    [goTo],
  );

  const copyPrevious = useCallback(() => {
    const list = live.current.ids;
    const i = live.current.index;
    const img = imageRef.current;
    if (!list || i <= 0 || !img) return;
    void model.copyPrevious(
      list[i - 1],
      img.width,
      img.height,
      (id) => labelById.get(id)?.name ?? '',
      () => imageRef.current?.id === img.id,
    );
  }, [labelById, model]);

  const runKey = useCallback(
    (c: KeyCommand) => {
      switch (c.kind) {
        case 'skipKpt':
        case 'backKpt':
        case 'finishPlacing':
        case 'undo':
        case 'redo':
          dispatch({ type: c.kind });
          break;
        case 'copyPrevious':
          copyPrevious();
          break;
        case 'tool':
          dispatch({ type: 'setTool', tool: c.tool === 'draw' ? drawTool(task) : c.tool });
          break;
        case 'pickRow': {
          const l = live.current.labels[c.row];
          if (l) pickClass(l.id);
          break;
        }
        case 'delete':
          dispatch({ type: 'delete', key: stateRef.current.selected });
          break;
        case 'next':
          void goTo(live.current.index + 1);
          break;
        case 'previous':
          void goTo(live.current.index - 1);
          break;
        case 'approve':
          void changeStatus('reviewed', true);
          break;
        case 'fit':
          setFitSignal((n) => n + 1);
          break;
        case 'toggleNames':
          setShowNames((v) => !v);
          break;
        case 'help':
          setHelpOpen(true);
          break;
        case 'clearSelection':
          dispatch({ type: 'select', key: null });
          break;
        case 'predict':
          if (aiAllowed) void assistRef.current?.predict();
          break;
        case 'samAccept':
          assistRef.current?.samAccept();
          break;
        case 'samClear':
          assistRef.current?.samClear();
          break;
        case 'samUndoPoint':
          assistRef.current?.samUndoPoint();
          break;
        default:
          break;
      }
    },
    [aiAllowed, changeStatus, copyPrevious, dispatch, goTo, pickClass, stateRef, task],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const cmd = keyCommand(e, {
        classify,
        placing: stateRef.current.placing != null,
        samBusy: samInProgress(stateRef.current.tool, assistRef.current?.sam),
        drawing: live.current.drawing,
      });
      if (!cmd) return;
      e.preventDefault();
      runKey(cmd);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [classify, runKey, stateRef]);

  // the strip grip: dragging up makes the strip taller
  const startGrip = (e: React.PointerEvent) => {
    const y0 = e.clientY;
    const h0 = stripH;
    let last = h0;
    const prevCursor = document.body.style.cursor;
    document.body.style.cursor = 'row-resize';
    const move = (ev: PointerEvent) => {
      last = clampStripHeight(h0 - (ev.clientY - y0));
      setStripH(last);
    };
    const up = () => {
      document.body.style.cursor = prevCursor;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      prefs.set('stripH', String(last));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const resetGrip = () => {
    setStripH(STRIP_HEIGHT_DEFAULT);
    prefs.set('stripH', String(STRIP_HEIGHT_DEFAULT));
  };

  // Same arrays while the shapes are the same, so the canvas does not rebuild 500 nodes for a
  // change of the save state.
  const shownBoxes = useMemo(
    () => (classify ? NO_BOXES : canvasBoxes(state)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [classify, state.boxes, state.poses],
  );
  const shownKpts = useMemo(
    () => (pose ? canvasKeypoints(state) : undefined),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [pose, state.poses],
  );

  if (ids && ids.length === 0 && filter === 'all') {
    return (
      <div className="empty-page">
        {remote ? (
          <div>{annotator ? uiText('还没有分给你的图。发起人分配后这里会自动出现') : uiText('项目里还没有图片')}</div>
        ) : (
          <>
            <div>{uiText('项目里还没有图片')}</div>
            <Button type="primary" onClick={() => appStore.getState().setPage('data')}>
              {uiText('去导入图片')}
            </Button>
          </>
        )}
      </div>
    );
  }

  const filterOptions: { label: string; value: Filter }[] = [
    ...STATUS_FILTERS.map((f) => ({
      label: f.value === 'all' && annotator ? uiText('我的全部') : f.label,
      value: f.value as Filter,
    })),
    ...(collabActive ? [{ label: uiText('被打回'), value: 'rejected' as Filter }] : []),
    ...(queue ? [{ label: `${queue.name} ${queue.ids.length}`, value: 'queue' as Filter }] : []),
  ];

  const hasWork = state.boxes.length + state.polygons.length + state.poses.length > 0 || state.tag != null;
  const selectedPose = state.poses.find((p) => p.key === state.selected) ?? null;
  const status = image?.status;
  const stripStart = Math.max(0, index - 12);
  const stripIds = ids ? ids.slice(stripStart, stripStart + STRIP_WINDOW) : [];
  const currentLabel = state.currentClass == null ? null : labelById.get(state.currentClass);
  const samView =
    assist.sam.points.length || assist.sam.box || assist.sam.preview
      ? { points: assist.sam.points, box: assist.sam.box, preview: assist.sam.preview?.points ?? null }
      : null;
  const badge = classify
    ? state.tag
      ? {
          text:
            nameOf(state.tag.labelId) +
            (state.tag.source !== 'manual' && state.tag.score != null ? ` · ${state.tag.score.toFixed(2)}` : ''),
          color: colorOf(state.tag.labelId),
        }
      : { text: uiText('未分类 · 按 1–9 选类别'), color: 'rgba(60,64,72,.9)' }
    : null;
  const assignParts = assign
    ? [
        assign.assignee ? uiText('分配给 {name}', { name: assign.assignee }) : null,
        assign.labeledBy ? uiText('{name} 标的', { name: assign.labeledBy }) : null,
        assign.reviewedBy ? uiText('{name} 审过', { name: assign.reviewedBy }) : null,
      ].filter((x): x is string => x != null)
    : [];

  return (
    <div className="annot" style={{ gridTemplateRows: `42px 1fr ${stripH}px` }}>
      <div className="annot-top">
        <Button
          size="small"
          icon={<LeftOutlined />}
          disabled={index === 0}
          onClick={() => void goTo(index - 1)}
          aria-label="previous"
        />
        <span>
          <b className="image-name">{image?.name ?? '—'}</b>
          <span className="dim">
            {' · '}
            {ids && ids.length ? index + 1 : 0}/{ids?.length ?? 0}
            {image ? ` · ${image.width}×${image.height}` : ''}
          </span>
        </span>
        <Button
          size="small"
          icon={<RightOutlined />}
          disabled={!ids || index >= ids.length - 1}
          onClick={() => void goTo(index + 1)}
          aria-label="next"
        />
        {status && STATUS_TAGS[status] && <Tag color={STATUS_TAGS[status].color}>{STATUS_TAGS[status].text}</Tag>}
        <Segmented size="small" value={filter} options={filterOptions} onChange={(v) => setFilter(v as Filter)} />
        {queue && (
          <Tooltip title={uiText('不再显示这批图')}>
            <Button
              size="small"
              type="text"
              onClick={() => {
                appStore.getState().clearQueue();
                setFilter('all');
              }}
            >
              ×
            </Button>
          </Tooltip>
        )}
        <span style={{ flex: 1 }} />
        {!remote && assign?.assignee && (
          <span className="dim">{uiText('分配给 {name}', { name: assign.assignee })}</span>
        )}
        <ZoomText feed={scaleFeed} />
        <SaveStateText cycle={cycle} />
      </div>

      <div className="annot-tools">
        <ToolButtons
          task={task}
          tool={state.tool}
          onTool={(tool) => dispatch({ type: 'setTool', tool })}
          canUndo={state.past.length > 0}
          canRedo={state.future.length > 0}
          onUndo={() => dispatch({ type: 'undo' })}
          onRedo={() => dispatch({ type: 'redo' })}
          canCopy={index > 0 && image != null}
          onCopy={copyPrevious}
        />
        <FrameTools
          task={task}
          remote={remote}
          imageId={image?.id ?? null}
          isFirst={index === 0}
          hasObjects={state.boxes.length + state.polygons.length + state.poses.length > 0}
          flush={flushSave}
          refreshStats={refreshStats}
          onTracked={goToImage}
        />
        <Tooltip title={uiText('适应窗口 (F)')} placement="right">
          <button type="button" data-tool="fit" onClick={() => setFitSignal((n) => n + 1)}>
            <ExpandOutlined />
            <span className="k">F</span>
          </button>
        </Tooltip>
      </div>

      <div className="annot-stage">
        {image ? (
          <Suspense fallback={null}>
            <AnnotationCanvas
              src={imageUrl(project.path, image.id)}
              screenSrc={screenUrl(project.path, image.id)}
              imgW={image.width}
              imgH={image.height}
              boxes={shownBoxes}
              polys={classify ? NO_POLYS : state.polygons}
              kpts={shownKpts}
              skeleton={pose ? template?.skeleton : undefined}
              colorOf={colorOf}
              nameOf={nameOf}
              selected={state.selected}
              tool={classify ? 'select' : state.tool}
              drawColor={currentLabel?.color ?? UNKNOWN_COLOR}
              showNames={showNames}
              fitSignal={fitSignal}
              highlight={highlight && highlight.imageId === image.id ? highlight : null}
              placing={state.placing}
              badge={badge}
              onSelect={(key) => dispatch({ type: 'select', key })}
              onCreate={(rect) => dispatch({ type: 'create', rect })}
              onUpdate={(key, rect) => dispatch({ type: 'update', key, rect })}
              onCreatePoly={(points) => dispatch({ type: 'createPoly', points })}
              onUpdatePoly={(key, points) => dispatch({ type: 'updatePoly', key, points })}
              onPlaceKpt={(x, y, shift) => dispatch({ type: 'placeKpt', x, y, shift })}
              onMoveKpt={(key, i, x, y) => dispatch({ type: 'moveKpt', key, index: i, x, y })}
              sam={samView}
              onSamClick={assist.samClick}
              onSamBox={assist.samBox}
              onDrawing={setDrawing}
              onScale={onScale}
              pictures={warmer}
            />
          </Suspense>
        ) : (
          ids && ids.length === 0 && <div className="empty-stage dim">{uiText('没有符合筛选条件的图片')}</div>
        )}
        <StageBanners holder={lockHolder} info={assign} annotator={annotator} />
        {remote && team.options.watermark && team.me && <Watermark name={team.me.name} />}
        <PlaceHint placing={state.placing} pointNames={template?.points ?? []} />
        {/* the keypoint placing hint takes the place while a SAM box gets its points */}
        {!classify && state.tool === 'sam' && image && !state.placing && (
          <div className="place-hint sam-hint">
            {samHint({
              running: assist.samRunning,
              replied: assist.samReplied,
              log: assist.log,
              preview: assist.sam.preview != null,
              className: currentLabel?.name ?? uiText('未分类'),
            })}
          </div>
        )}
        <div className="annot-hint">{hintLine(task, autoNext)}</div>
      </div>

      <div className="annot-side">
        {aiAllowed && (
          <AssistSection
            assist={assist}
            task={task}
            remote={remote}
            labels={labels}
            colorOf={colorOf}
            nameOf={nameOf}
            onOpenRules={() => setRulesOpen(true)}
          />
        )}
        <ClassPanel
          task={task}
          labels={labels}
          activeId={classify ? (state.tag?.labelId ?? null) : state.currentClass}
          mayEdit={mayEditClasses}
          remote={remote}
          autoNext={autoNext}
          onAutoNext={(on) => {
            setAutoNext(on);
            prefs.set('clsAutoNext', on ? '1' : '0');
          }}
          onPick={pickClass}
          reload={async (id) => void (await reloadLabels(id))}
          beforeDelete={() => cycle.flush()}
          afterDelete={() => {
            reloadCurrent().catch((e) => message.error(errorText(e)));
            refreshStats();
          }}
        />
        {pose && <TemplateSection template={template} remote={remote} reload={loadTemplate} />}
        {classify ? (
          <ImageClassSection
            tag={state.tag}
            classOf={classOf}
            onDelete={() => dispatch({ type: 'delete', key: null })}
          />
        ) : (
          <ObjectsSection
            task={task}
            state={state}
            pointCount={template?.points.length ?? 0}
            classOf={classOf}
            showNames={showNames}
            onShowNames={setShowNames}
            onPick={selectShape}
            onDelete={deleteShape}
          />
        )}
        {selectedPose && (
          <KeypointsSection
            pose={selectedPose}
            pointNames={template?.points ?? []}
            placing={state.placing}
            onPlace={(i, single) => dispatch({ type: 'startPlacing', key: selectedPose.key, index: i, single })}
            onToggle={(i) => dispatch({ type: 'toggleKpt', key: selectedPose.key, index: i })}
            onClear={(i) => dispatch({ type: 'clearKpt', key: selectedPose.key, index: i })}
          />
        )}
        <section className="review-section">
          <h3>{uiText('审核')}</h3>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
            <Button size="small" type="primary" onClick={() => void changeStatus('reviewed', true)}>
              {annotator ? uiText('提交并下一张') : uiText('通过并下一张')}
            </Button>
            <Button size="small" onClick={() => void changeStatus('skipped', true)}>
              {uiText('跳过')}
            </Button>
            {showRejectButton({ collabActive, remote, role: team.me?.role, status }) && (
              <Button size="small" danger onClick={() => setRejectReason('')} data-testid="reject">
                {uiText('打回')}
              </Button>
            )}
            {(status === 'reviewed' || status === 'skipped') && (
              <Button size="small" onClick={() => void changeStatus(hasWork ? 'labeled' : 'todo', false)}>
                {uiText('撤回')}
              </Button>
            )}
          </div>
          {assignParts.length > 0 && <div className="dim">{assignParts.join(' · ')}</div>}
          <div className="dim">
            {annotator
              ? uiText('提交后等审核员审核；被打回的图会出现在「被打回」里，原因显示在图上方。')
              : uiText('「跳过」的图不参与训练，可用于模糊、无关的图片。')}
          </div>
        </section>
      </div>

      <div className="annot-strip">
        <Tooltip title={uiText('拖动调整缩略图大小，双击恢复默认')}>
          <div className="annot-strip-grip" onPointerDown={startGrip} onDoubleClick={resetGrip} />
        </Tooltip>
        {stripIds.map((id, k) => (
          <div
            key={id}
            className={stripStart + k === index ? 't on' : 't'}
            style={{ height: stripH - 26 }}
            data-image={id}
            onClick={() => void goTo(stripStart + k)}
          >
            <img src={thumbUrl(project.path, id)} alt="" draggable={false} />
          </div>
        ))}
      </div>

      <RejectDialog
        reason={rejectReason}
        busy={rejecting}
        onReason={setRejectReason}
        onConfirm={() => void confirmReject()}
        onCancel={() => setRejectReason(null)}
      />
      <ShortcutHelp open={helpOpen} task={task} autoNext={autoNext} onClose={() => setHelpOpen(false)} />
      <RulesDrawer
        open={rulesOpen}
        onClose={() => setRulesOpen(false)}
        imageId={image?.id ?? null}
        canEdit={mayEditClasses}
        onApplyPreview={(p) => void assist.applyPreview(p)}
        onSaved={() => void reloadLabels().catch(() => undefined)}
      />
    </div>
  );
}
