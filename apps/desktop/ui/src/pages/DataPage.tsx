import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import {
  App as AntApp,
  Button,
  Checkbox,
  Dropdown,
  Empty,
  Modal,
  Pagination,
  Progress,
  Segmented,
  Tag,
  Tooltip,
} from 'antd';
import type { MenuProps } from 'antd';
import {
  AimOutlined,
  CheckSquareOutlined,
  ClearOutlined,
  DatabaseOutlined,
  DownOutlined,
  ExportOutlined,
  EyeInvisibleOutlined,
  FileImageOutlined,
  FolderAddOutlined,
  HistoryOutlined,
  LinkOutlined,
  RollbackOutlined,
  TeamOutlined,
  VideoCameraOutlined,
  CloudDownloadOutlined,
} from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { openDialog, pickFolder } from '../native';
import { appStore } from '../store';
import { errorText, listenDesktop, subscription, thumbUrl, type Unlisten } from '../transport';
import type {
  DatasetImportResult,
  ImageItem,
  ImagePage,
  ImportResult,
  LastImport,
  Progress as ImportProgress,
} from '../types';
import ExportDialog from '../dialogs/ExportDialog';
import PackagesDialog from '../dialogs/PackagesDialog';
import QualityDialog from '../dialogs/QualityDialog';
import UncertainDialog from '../dialogs/UncertainDialog';
import VersionsDialog from '../dialogs/VersionsDialog';
import AlarmPullDialog from '../dialogs/AlarmPullDialog';
import { platformEnabled } from '../platform';
import ImageViewer from './ImageViewer';
import VideoImport, { type VideoImportHandle } from './VideoImport';
import {
  copyFlag,
  copyMode,
  ImportLock,
  importSummary,
  PAGE_SIZE,
  percent,
  progressPercent,
  sameTiles,
  setCopyMode,
  stepBackPage,
  toggled,
  withPage,
  type CopyMode,
} from './dataRules';
import type { ProjectPageProps } from './pageProps';

export const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'bmp', 'webp', 'tif', 'tiff'];

type Filter = 'all' | 'todo' | 'labeled' | 'reviewed';

const STATUS_TAGS: Record<string, { text: string; color?: string }> = {
  todo: { text: '未标注' },
  labeled: { text: '已标注', color: 'processing' },
  reviewed: { text: '已审核', color: 'success' },
  skipped: { text: '已跳过' },
};

// Kept while the tile's status stays: a page turn redraws only the tags that change.
const StatusTag = memo(function StatusTag({ status }: { status: string }) {
  const t = STATUS_TAGS[status];
  return (
    <Tag className="st" color={t?.color}>
      {t ? uiText(t.text) : status}
    </Tag>
  );
});

interface ThumbProps {
  item: ImageItem;
  index: number;
  projectPath: string;
  selecting: boolean;
  picked: boolean;
  viewerOpen: boolean;
  onPick: (id: number, index: number) => void;
}

// Tooltip's delays before it shows and before it hides.
const TIP_DELAY_MS = 100;

// One tile of the grid; the grid's other state changes (a reply, the selection of another tile)
// leave it as drawn. Its tooltip is made at its first hover: 120 of them would cost more than the
// rest of the page at every page turn. It shows and hides after a tooltip's delays, over the tile.
const Thumb = memo(function Thumb({ item: it, index, projectPath, selecting, picked, viewerOpen, onPick }: ThumbProps) {
  const label = `${it.name}  ${it.width}×${it.height}`;
  const [hovered, setHovered] = useState(false);
  const [made, setMade] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const after = (f: () => void) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(f, TIP_DELAY_MS);
  };
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return (
    <div
      className={picked ? 'thumb picked' : 'thumb'}
      data-id={it.id}
      aria-label={label}
      onClick={() => onPick(it.id, index)}
      onMouseEnter={() =>
        after(() => {
          setMade(true);
          setHovered(true);
        })
      }
      onMouseLeave={() => after(() => setHovered(false))}
    >
      {/* keyed by image, so no tile shows the last page's picture while its own loads */}
      <img key={it.id} src={thumbUrl(projectPath, it.id)} alt="" draggable={false} />
      {selecting ? <Checkbox className="pick" checked={picked} /> : null}
      <StatusTag status={it.status} />
      <div className="nm">{it.name}</div>
      {/* The page's own tooltip, closed while the viewer is open: a native one would stay on top of it. */}
      {made ? (
        <Tooltip title={label} open={hovered && !viewerOpen}>
          <span className="tip-anchor" />
        </Tooltip>
      ) : null}
    </div>
  );
});

// The grids of the pages shown last stay drawn, out of the document: going back to one shows it
// at once with its pictures, and its list is asked for again behind it.
const KEPT_PAGES = 3;

interface KeptGrid {
  key: string;
  items: ImageItem[];
  el: HTMLDivElement;
  // A new page takes over the grid shown longest ago, so its tiles are updated, not mounted anew.
  slot: number;
}

const gridKey = (filter: string, page: number) => `${filter}|${page}`;

interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
}

const listPage = (filter: string, page: number) => api.listImages(filter, (page - 1) * PAGE_SIZE, PAGE_SIZE);

const sameImport = (a: LastImport | null, b: LastImport | null) =>
  a === b || (a != null && b != null && a.count === b.count && a.createdAt === b.createdAt);

// Settles once `el` holds `count` pictures (the grid may not be drawn yet) and every one of them
// has loaded or failed. Never settles once `wanted` says no: the watch on a grid left before it
// was drawn ends at its next change instead of following the grid's later pages.
function picturesIn(el: HTMLElement | undefined, count: number, wanted: () => boolean): Promise<void> {
  if (!el) return Promise.resolve();
  const drawn = () => el.querySelectorAll('img').length >= count;
  const ready = drawn()
    ? Promise.resolve()
    : new Promise<void>((go) => {
        const watch = new MutationObserver(() => {
          if (!wanted()) {
            watch.disconnect();
            return;
          }
          if (!drawn()) return;
          watch.disconnect();
          go();
        });
        watch.observe(el, { childList: true, subtree: true });
      });
  const loaded = (img: HTMLImageElement) =>
    img.complete
      ? null
      : new Promise<void>((done) => {
          img.addEventListener('load', () => done(), { once: true });
          img.addEventListener('error', () => done(), { once: true });
        });
  return ready.then(() => Promise.all([...el.querySelectorAll('img')].map(loaded))).then(() => {});
}

function makeGridElement(): HTMLDivElement {
  const el = document.createElement('div');
  el.className = 'thumbs';
  return el;
}

export default function DataPage({ project }: ProjectPageProps) {
  const { message, modal } = AntApp.useApp();
  const stats = project.stats;
  const [filter, setFilter] = useState<Filter>('all');
  const [page, setPage] = useState(1);
  const [items, setItems] = useState<ImageItem[]>([]);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const [kept, setKept] = useState<KeptGrid[]>([]);
  const [shownKey, setShownKey] = useState<string | null>(null);
  const keptRef = useRef(kept);
  keptRef.current = kept;
  const gridHost = useRef<HTMLDivElement | null>(null);
  const [total, setTotal] = useState(0);
  const [lastImport, setLastImport] = useState<LastImport | null>(null);
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<number>>(() => new Set());
  const [exportOpen, setExportOpen] = useState(false);
  const [qualityOpen, setQualityOpen] = useState(false);
  const [pickOpen, setPickOpen] = useState(false);
  const [versionsOpen, setVersionsOpen] = useState(false);
  const [packagesOpen, setPackagesOpen] = useState(false);
  const [pullOpen, setPullOpen] = useState(false);
  const [mode, setMode] = useState<CopyMode>(() => copyMode());
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [dropping, setDropping] = useState(false);
  const lock = useRef(new ImportLock());
  const pageRef = useRef<HTMLDivElement | null>(null);
  const [reloadTick, setReloadTick] = useState(0);
  const reload = useCallback(() => setReloadTick((n) => n + 1), []);
  // After a change to the images no other page's grid is shown before its list is asked for again.
  const keptTick = useRef(reloadTick);
  // A page's list asked for at the click that shows it, taken by the effect of that render.
  const asked = useRef<{ key: string; tick: number; reply: Promise<ImagePage> } | null>(null);
  // The lists of the pages beside the one shown, asked for once it is: a turn to one of them draws
  // its tiles in the click's commit, and its list is asked for again behind it, as a kept page's.
  // Only lists of the images as they are now count: a change to them (the tick) or the filter
  // drops them.
  const nearby = useRef(new Map<string, { tick: number; items: ImageItem[] }>());
  const tickNow = useRef(reloadTick);
  tickNow.current = reloadTick;
  const filterNow = useRef(filter);
  filterNow.current = filter;
  // The page in view, set at the click too: pictures fetched ahead for a page already left would
  // only hold up the one the user went to.
  const pageNow = useRef(gridKey(filter, page));
  pageNow.current = gridKey(filter, page);
  // The pictures of those pages, fetched once the shown page's own have come: a turn then finds
  // them in the web view's memory instead of asking for them at the click.
  const fetched = useRef(new Map<string, HTMLImageElement[]>());

  // Shows `items` as the page `key`, in its kept grid or the one shown longest ago. After a change
  // to the images (`fresh` false) only this page's grid stays.
  const showGrid = (key: string, items: ImageItem[], fresh: boolean) => {
    const ks = keptRef.current;
    const known = ks.find((k) => k.key === key);
    let grid: KeptGrid;
    if (known) grid = sameTiles(known.items, items) ? known : { ...known, items };
    else {
      const slots = new Set(ks.map((k) => k.slot));
      const free = [...Array(KEPT_PAGES).keys()].find((n) => !slots.has(n));
      const reused = free == null ? ks[ks.length - 1] : null;
      grid = { key, items, el: reused?.el ?? makeGridElement(), slot: reused?.slot ?? free! };
    }
    const others = fresh ? ks.filter((k) => k.key !== key && k.slot !== grid.slot) : [];
    const next = [grid, ...others].slice(0, KEPT_PAGES);
    keptRef.current = next;
    setKept(next);
    setItems(grid.items);
    setShownKey(key);
  };

  // A new page of the grid starts at its top, not where the last page was left.
  const goToPage = (p: number) => {
    const key = gridKey(filter, p);
    pageNow.current = key;
    // The list is asked for at the click, not after the render of the click.
    if (p !== page) {
      const reply = listPage(filter, p);
      reply.catch(() => {}); // its failure is shown where it is awaited
      asked.current = { key, tick: reloadTick, reply };
    }
    setPage(p);
    const known = keptRef.current.find((k) => k.key === key);
    const near = nearby.current.get(key);
    if (known && keptTick.current === reloadTick) {
      setItems(known.items);
      setShownKey(known.key);
    } else if (p !== page && near && near.tick === reloadTick) {
      showGrid(key, near.items, true);
    }
    const scroller = pageRef.current?.closest('.main') ?? pageRef.current?.parentElement;
    scroller?.scrollTo?.({ top: 0 });
  };
  const pickTile = useCallback(
    (id: number, index: number) => {
      if (selecting) setSelected((s) => toggled(s, id));
      else setViewIndex(index);
    },
    [selecting],
  );
  const videoImport = useRef<VideoImportHandle>(null);

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const key = gridKey(filter, page);
        const ahead = asked.current;
        asked.current = null;
        const r = await (ahead && ahead.key === key && ahead.tick === reloadTick
          ? ahead.reply
          : listPage(filter, page));
        if (!alive) return;
        const items = Array.isArray(r?.items) ? r.items : [];
        const back = stepBackPage(page, items.length);
        if (back != null) {
          setPage(back);
          return;
        }
        const fresh = keptTick.current === reloadTick;
        keptTick.current = reloadTick;
        showGrid(key, items, fresh);
        const total = r?.total ?? 0;
        setTotal(total);
        const last = await api.lastImport();
        // The same answer draws nothing again: it comes while the page's pictures load.
        if (alive) setLastImport((was) => (sameImport(was, last ?? null) ? was : (last ?? null)));
        if (alive) askNearby(page, total);
      } catch (e) {
        if (alive) message.error(errorText(e));
      }
    })();
    return () => {
      alive = false;
    };
    // askNearby reads this render's filter and tick, the same as the effect's own
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter, page, reloadTick, message]);

  // Asks for the lists of the pages beside `p` that are not kept drawn; kept only while the
  // images and the filter stay as they were when asked. Their pictures are fetched once p's own
  // have come, if p is still the page in view.
  const askNearby = (p: number, total: number) => {
    const tick = reloadTick;
    const wanted = [p - 1, p + 1].filter((n) => n >= 1 && n <= Math.ceil(total / PAGE_SIZE));
    const keys = new Set(wanted.map((n) => gridKey(filter, n)));
    for (const k of [...nearby.current.keys()]) if (!keys.has(k)) nearby.current.delete(k);
    for (const k of [...fetched.current.keys()]) if (!keys.has(k)) fetched.current.delete(k);
    const shownKey = gridKey(filter, p);
    const shown = keptRef.current.find((k) => k.key === shownKey)?.el;
    const shownCount = Math.min(PAGE_SIZE, total - (p - 1) * PAGE_SIZE);
    let shownLoaded: Promise<void> | null = null;
    const fetchPictures = (key: string, near: { tick: number; items: ImageItem[] }) => {
      shownLoaded ??= picturesIn(shown, shownCount, () => pageNow.current === shownKey);
      void shownLoaded.then(() => {
        if (pageNow.current !== shownKey || nearby.current.get(key) !== near || fetched.current.has(key)) return;
        fetched.current.set(
          key,
          near.items.map((it) => {
            const img = new Image();
            img.decoding = 'async';
            img.src = thumbUrl(project.path, it.id);
            return img;
          }),
        );
      });
    };
    for (const n of wanted) {
      const key = gridKey(filter, n);
      if (keptRef.current.some((k) => k.key === key)) continue;
      // a list asked for beside a page left before its pictures came
      const held = nearby.current.get(key);
      if (held?.tick === tick) {
        fetchPictures(key, held);
        continue;
      }
      nearby.current.delete(key);
      const f = filter;
      listPage(f, n).then(
        (r) => {
          const items = Array.isArray(r?.items) ? r.items : [];
          if (tickNow.current !== tick || filterNow.current !== f || items.length === 0) return;
          const near = { tick, items };
          nearby.current.set(key, near);
          fetchPictures(key, near);
        },
        () => {}, // a page turn asks again and shows its own failure
      );
    }
  };
  // A change to the images drops what was asked for before it, at once.
  useEffect(() => {
    nearby.current.clear();
    fetched.current.clear();
  }, [reloadTick, filter]);

  // The shown page's grid goes into the page; the others stay where they are, out of the document.
  useLayoutEffect(() => {
    const host = gridHost.current;
    const el = kept.find((k) => k.key === shownKey)?.el;
    if (host && el && host.firstChild !== el) host.replaceChildren(el);
  });

  const afterImport = () => {
    reload();
    appStore
      .getState()
      .refreshStats()
      .catch(() => {});
  };

  // Shared by pickers and drops: the lock is taken before anything is awaited.
  const importPaths = async (paths: string[]) => {
    if (paths.length === 0 || !lock.current.tryTake()) return;
    setProgress({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<ImportProgress>('import-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      const r: ImportResult = await api.importImages(paths, copyFlag());
      reportImport(r);
      afterImport();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setProgress(null);
      lock.current.release();
    }
  };

  const reportImport = (r: ImportResult) => {
    const text = importSummary(r.added, r.duplicated);
    const failed = Array.isArray(r.failed) ? r.failed : [];
    if (failed.length === 0) {
      message.success(text);
      return;
    }
    modal.warning({
      width: 640,
      title: uiText('{text}，{n} 张读取失败', { text, n: failed.length }),
      content: (
        <div className="failed-list" style={{ fontSize: 12, maxHeight: 300, overflow: 'auto', whiteSpace: 'pre-wrap' }}>
          {failed.join('\n')}
        </div>
      ),
    });
  };

  const asList = (picked: string | string[] | null): string[] =>
    picked == null ? [] : Array.isArray(picked) ? picked : [picked];

  const importFolders = async () => {
    try {
      const picked = await openDialog({
        directory: true,
        multiple: true,
        title: uiText('选择图片文件夹（含子文件夹）'),
      });
      await importPaths(asList(picked));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const importFiles = async () => {
    try {
      const picked = await openDialog({
        multiple: true,
        title: uiText('选择图片'),
        filters: [{ name: uiText('图片'), extensions: IMAGE_EXTENSIONS }],
      });
      await importPaths(asList(picked));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const importDataset = async () => {
    let dir: string | null;
    try {
      dir = await pickFolder(
        project.task === 'classify'
          ? uiText('选择分类数据集文件夹（每个类别一个子文件夹）')
          : uiText('选择数据集文件夹（YOLO / COCO / VOC）'),
      );
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    if (!dir || !lock.current.tryTake()) return;
    setProgress({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<ImportProgress>('import-progress', ({ payload }) => {
        if (payload) setProgress({ done: payload.done, total: payload.total });
      }).catch(() => null);
      const r = await api.importDataset(dir);
      afterImport();
      reportDataset(r);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setProgress(null);
      lock.current.release();
    }
  };

  const reportDataset = (r: DatasetImportResult) => {
    const labels = Array.isArray(r.labelsAdded) ? r.labelsAdded : [];
    const failed = Array.isArray(r.failed) ? r.failed : [];
    modal.success({
      width: 520,
      title: uiText('已导入 {format} 数据集', { format: r.format }),
      content: (
        <div>
          <div>
            {uiText('{images} 张图片：新增 {added}，重复 {dup}；导入 {boxes} 个标注（{format}）', {
              images: r.images,
              added: r.added,
              dup: r.duplicated,
              boxes: r.boxes,
              format: r.format,
            })}
          </div>
          {labels.length > 0 ? (
            <div className="muted">{uiText('新增类别：{list}', { list: labels.join(uiText('、')) })}</div>
          ) : null}
          {r.keptExisting > 0 ? (
            <div className="muted">{uiText('{n} 张重复图片已有标注，保留原标注', { n: r.keptExisting })}</div>
          ) : null}
          {failed.length > 0 ? (
            <div style={{ color: 'var(--warn)' }}>{uiText('{n} 张读取失败', { n: failed.length })}</div>
          ) : null}
        </div>
      ),
    });
  };

  // Kept in a ref so the page-lifetime subscription always reaches the current flow.
  const importRef = useRef(importPaths);
  importRef.current = importPaths;
  useEffect(() => {
    return subscription(
      listenDesktop<DragDropPayload>('drag-drop', ({ payload }) => {
        if (!payload) return;
        if (payload.type === 'enter' || payload.type === 'over') setDropping(true);
        else if (payload.type === 'leave') setDropping(false);
        else if (payload.type === 'drop') {
          setDropping(false);
          void importRef.current(Array.isArray(payload.paths) ? payload.paths : []);
        }
      }),
    );
  }, []);

  const confirmDelete = (title: string, run: () => Promise<number>) => {
    modal.confirm({
      title,
      content: uiText('图片的标注会一起删除，无法恢复。复制进项目的图片副本会删掉，你电脑上的原图不受影响。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          const n = await run();
          message.success(uiText('已删除 {n} 张图片', { n }));
          setSelected(new Set());
          setSelecting(false);
          reload();
          await appStore.getState().refreshStats();
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const onManage: MenuProps['onClick'] = ({ key }) => {
    if (key === 'last' && lastImport) {
      confirmDelete(uiText('撤销上次导入，删除这 {n} 张图片？', { n: lastImport.count }), () =>
        api.deleteImages('last'),
      );
    } else if (key === 'all') {
      confirmDelete(uiText('清空项目里全部 {n} 张图片？', { n: stats.total }), () => api.deleteImages('all'));
    } else if (key === 'quality') {
      setQualityOpen(true);
    } else if (key === 'pick') {
      setPickOpen(true);
    } else if (key === 'versions') {
      setVersionsOpen(true);
    } else if (key === 'collab') {
      setPackagesOpen(true);
    } else if (key === 'select') {
      setSelected(new Set());
      setSelecting(true);
    }
  };

  const onMoreImport: MenuProps['onClick'] = ({ key }) => {
    if (key === 'files') void importFiles();
    else if (key === 'video') videoImport.current?.pickVideos();
    else if (key === 'stream') videoImport.current?.openStream();
    else if (key === 'dataset') void importDataset();
    else if (key === 'vistary') setPullOpen(true);
  };

  const datasetLabel =
    project.task === 'classify'
      ? uiText('导入分类数据集（每个类别一个文件夹）')
      : project.task === 'pose'
        ? uiText('导入带标注的数据集（YOLO-pose / COCO 关键点）')
        : uiText('导入带标注的数据集（YOLO / COCO / VOC）');

  const platformOn = platformEnabled();
  const moreItems: MenuProps['items'] = [
    { key: 'files', icon: <FileImageOutlined />, label: uiText('导入图片文件') },
    { key: 'video', icon: <VideoCameraOutlined />, label: uiText('导入视频（抽帧）') },
    { key: 'stream', icon: <LinkOutlined />, label: uiText('从视频流抽帧（RTSP / 直播 / 回放）') },
    { key: 'dataset', icon: <DatabaseOutlined />, label: datasetLabel },
    ...(project.task !== 'classify' && platformOn
      ? [{ key: 'vistary', icon: <CloudDownloadOutlined />, label: uiText('从澄眺 AI 拉取告警图片') }]
      : []),
  ];

  const manageItems: MenuProps['items'] = [
    {
      key: 'last',
      icon: <RollbackOutlined />,
      label: lastImport ? uiText('撤销上次导入（{n} 张）', { n: lastImport.count }) : uiText('撤销上次导入'),
      disabled: !lastImport,
    },
    { key: 'quality', icon: <EyeInvisibleOutlined />, label: uiText('图片质量筛查（模糊、过暗、过曝）') },
    { key: 'versions', icon: <HistoryOutlined />, label: uiText('数据集版本（保存快照、对比、恢复）') },
    { key: 'pick', icon: <AimOutlined />, label: uiText('挑选最值得标的图（用模型）') },
    { key: 'collab', icon: <TeamOutlined />, label: uiText('多人协作（分包、合并回来）') },
    { key: 'select', icon: <CheckSquareOutlined />, label: uiText('选择图片删除') },
    { type: 'divider' },
    { key: 'all', icon: <ClearOutlined />, label: uiText('清空全部图片（{n} 张）', { n: stats.total }), danger: true },
  ];

  const labeledAll = stats.labeled + stats.reviewed;
  const filters: { label: string; value: Filter }[] = [
    { label: uiText('全部'), value: 'all' },
    { label: uiText('未标注'), value: 'todo' },
    { label: uiText('已标注'), value: 'labeled' },
    { label: uiText('已审核'), value: 'reviewed' },
  ];

  // The closed dialogs do not change with the page shown: a page turn does not draw them again.
  const dialogs = useMemo(
    () => (
      <>
        <ExportDialog project={project} open={exportOpen} onClose={() => setExportOpen(false)} />
        <QualityDialog project={project} open={qualityOpen} onClose={() => setQualityOpen(false)} onChanged={reload} />
        <UncertainDialog project={project} open={pickOpen} onClose={() => setPickOpen(false)} />
        <VersionsDialog
          project={project}
          open={versionsOpen}
          onClose={() => {
            setVersionsOpen(false);
            reload();
          }}
        />
        <PackagesDialog
          project={project}
          open={packagesOpen}
          onClose={() => {
            setPackagesOpen(false);
            reload();
          }}
        />
        <AlarmPullDialog open={pullOpen} onClose={() => setPullOpen(false)} onDone={afterImport} />
        <VideoImport
          ref={videoImport}
          projectPath={project.path}
          lock={lock.current}
          refresh={async () => {
            reload();
            await appStore
              .getState()
              .refreshStats()
              .catch(() => {});
          }}
        />
      </>
    ),
    // the callbacks given call only setters, `reload` and the store, all of them stable
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [project, exportOpen, qualityOpen, pickOpen, versionsOpen, packagesOpen, pullOpen],
  );

  // The header, the counts and the filter bar do not change with the page shown: a page turn
  // draws only the grid and the pagination.
  const head = useMemo(
    () => (
      <>
        <div className="row" style={{ justifyContent: 'space-between', marginBottom: 14, flexWrap: 'wrap', gap: 8 }}>
          <div>
            <h1>{uiText('数据')}</h1>
            <div className="muted">
              {uiText('{total} 张图片 · 已标注 {labeled} · 已审核 {reviewed}', {
                total: stats.total,
                labeled: labeledAll,
                reviewed: stats.reviewed,
              })}
            </div>
          </div>
          <div className="row" style={{ gap: 8, flexWrap: 'wrap' }}>
            <Tooltip title={uiText('复制：图片拷进项目文件夹，项目可整体拷走；引用：只记录原路径，不占额外空间')}>
              <Segmented
                value={mode}
                options={[
                  { label: uiText('复制到项目'), value: 'copy' },
                  { label: uiText('只引用原路径'), value: 'ref' },
                ]}
                onChange={(v) => {
                  const m = v as CopyMode;
                  setMode(m);
                  setCopyMode(m);
                }}
              />
            </Tooltip>
            <Button type="primary" icon={<FolderAddOutlined />} onClick={importFolders}>
              {uiText('导入文件夹')}
            </Button>
            <Dropdown trigger={['click']} menu={{ items: moreItems, onClick: onMoreImport }}>
              <Button data-menu="more">
                {uiText('更多导入')} <DownOutlined />
              </Button>
            </Dropdown>
            <Button icon={<ExportOutlined />} disabled={labeledAll === 0} onClick={() => setExportOpen(true)}>
              {uiText('导出数据集')}
            </Button>
            <Dropdown trigger={['click']} disabled={stats.total === 0} menu={{ items: manageItems, onClick: onManage }}>
              <Button data-menu="manage" disabled={stats.total === 0}>
                {uiText('管理')} <DownOutlined />
              </Button>
            </Dropdown>
          </div>
        </div>

        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 12, marginBottom: 14 }}>
          <div className="card" data-kpi="progress">
            <div className="muted">{uiText('标注进度')}</div>
            <div className="kpi">{percent(labeledAll, stats.total)}%</div>
            <Progress size="small" showInfo={false} percent={percent(labeledAll, stats.total)} />
          </div>
          <div className="card" data-kpi="todo">
            <div className="muted">{uiText('未标注')}</div>
            <div className="kpi">{stats.todo}</div>
          </div>
          <div className="card" data-kpi="labeled">
            <div className="muted">{uiText('已标注')}</div>
            <div className="kpi">{stats.labeled}</div>
          </div>
          <div className="card" data-kpi="reviewed">
            <div className="muted">{uiText('已审核')}</div>
            <div className="kpi">{stats.reviewed}</div>
          </div>
        </div>
      </>
    ),
    // the handlers reach the import lock, the dialogs' setters and the store, all of them stable
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [stats, mode, lastImport, project.task, platformOn],
  );
  const bar = useMemo(
    () => (
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
        <Segmented
          value={filter}
          options={filters}
          onChange={(v) => {
            setFilter(v as Filter);
            setPage(1);
          }}
        />
        {selecting ? (
          <div className="row" style={{ gap: 8 }}>
            <span>{uiText('已选 {n} 张', { n: selected.size })}</span>
            <Button
              size="small"
              onClick={() =>
                setSelected((s) =>
                  withPage(
                    s,
                    itemsRef.current.map((i) => i.id),
                  ),
                )
              }
            >
              {uiText('全选本页')}
            </Button>
            <Button size="small" onClick={() => setSelected(new Set())}>
              {uiText('清除选择')}
            </Button>
            <Button
              size="small"
              type="primary"
              danger
              data-act="delete"
              disabled={selected.size === 0}
              onClick={() => {
                const ids = [...selected];
                confirmDelete(uiText('删除选中的 {n} 张图片？', { n: ids.length }), () => api.deleteImages('ids', ids));
              }}
            >
              {uiText('删除')}
            </Button>
            <Button size="small" onClick={() => setSelecting(false)}>
              {uiText('完成')}
            </Button>
          </div>
        ) : (
          <span className="dim">{uiText('也可以直接把图片或文件夹拖进窗口')}</span>
        )}
      </div>
    ),
    // the page's ids are read at the click
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [filter, selecting, selected],
  );

  return (
    <div className="page" data-page="data" ref={pageRef}>
      {head}
      {bar}
      {items.length === 0 ? (
        <div className="card" style={{ padding: 48 }}>
          {stats.total === 0 ? (
            <Empty description={uiText('还没有图片，导入一些开始吧')}>
              <Button type="primary" icon={<FolderAddOutlined />} onClick={importFolders}>
                {uiText('导入文件夹')}
              </Button>
            </Empty>
          ) : (
            <Empty description={uiText('没有符合条件的图片')} />
          )}
        </div>
      ) : (
        <div className="thumbs-host" ref={gridHost} />
      )}
      {kept.map((k) =>
        createPortal(
          k.items.map((it, i) => (
            // Tiles are kept by their place: a new page updates them, where mounting 120 tooltips and
            // tags anew costs most of the page switch.
            <Thumb
              key={i}
              item={it}
              index={i}
              projectPath={project.path}
              selecting={selecting}
              picked={selecting && selected.has(it.id)}
              viewerOpen={viewIndex != null}
              onPick={pickTile}
            />
          )),
          k.el,
          String(k.slot),
        ),
      )}

      {total > PAGE_SIZE ? (
        <div style={{ display: 'flex', justifyContent: 'center', marginTop: 16 }}>
          <Pagination current={page} pageSize={PAGE_SIZE} total={total} showSizeChanger={false} onChange={goToPage} />
        </div>
      ) : null}

      <ImageViewer
        projectPath={project.path}
        items={items}
        index={viewIndex}
        onIndex={setViewIndex}
        onAnnotate={(id) => {
          setViewIndex(null);
          appStore.getState().annotateImage(id);
        }}
      />
      {dialogs}

      <Modal open={progress != null} title={uiText('正在导入')} closable={false} footer={null} maskClosable={false}>
        <Progress percent={progressPercent(progress)} />
        <div className="muted">
          {progress && progress.total > 0
            ? uiText('已处理 {done} / {total} 张（计算指纹、生成缩略图）', {
                done: progress.done,
                total: progress.total,
              })
            : uiText('正在查找图片…')}
        </div>
      </Modal>

      {dropping ? (
        <div className="drop-mask">
          <div>
            <div>{uiText('松开鼠标导入图片')}</div>
            <div className="muted" style={{ fontSize: 13 }}>
              {uiText('支持文件夹，会自动查找子文件夹里的图片')}
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
