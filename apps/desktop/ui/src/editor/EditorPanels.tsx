// Side-panel sections and tool buttons that show and drive the working set.
import { memo, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Switch, Tag, Tooltip } from 'antd';
import {
  BorderOutlined,
  CopyOutlined,
  DeleteOutlined,
  GatewayOutlined,
  RedoOutlined,
  SelectOutlined,
  ThunderboltOutlined,
  UndoOutlined,
} from '@ant-design/icons';
import { uiText, uiTextNode } from '../i18n';
import type { TaskType } from '../types';
import { placedCount, type EditorState, type Placing, type Tool } from './editing';
import { SOURCE_NAMES, type PoseShape } from './shapes';

export interface ClassLook {
  name: string;
  color: string;
}

export const sourceName = (source: string): string => SOURCE_NAMES[source] ?? source;

function DeleteIcon({ onClick }: { onClick: () => void }) {
  return (
    <DeleteOutlined
      className="del"
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    />
  );
}

export interface ObjectsSectionProps {
  task: TaskType;
  state: Pick<EditorState, 'boxes' | 'polygons' | 'poses' | 'selected'>;
  pointCount: number;
  classOf: (labelId: number | null) => ClassLook;
  showNames: boolean;
  onShowNames: (on: boolean) => void;
  onPick: (key: string) => void;
  onDelete: (key: string) => void;
}

// Longer lists render only the rows in sight of the side panel's scroll box (and a margin), at a
// fixed height each, so an image with hundreds of objects opens without building hundreds of rows.
export const WINDOW_FROM = 60;
export const ROW_HEIGHT = 32;
const OVERSCAN = 10;

export function rowWindow(
  count: number,
  offset: number,
  viewport: number,
  rowH = ROW_HEIGHT,
): { first: number; last: number } {
  const first = Math.max(0, Math.min(count, Math.floor(Math.max(0, offset) / rowH) - OVERSCAN));
  const last = Math.max(
    first,
    Math.min(count, Math.ceil((Math.max(0, offset) + Math.max(0, viewport)) / rowH) + OVERSCAN),
  );
  return { first, last };
}

function scrollBoxOf(el: HTMLElement): HTMLElement | null {
  for (let n = el.parentElement; n; n = n.parentElement) {
    const o = getComputedStyle(n).overflowY;
    if (o === 'auto' || o === 'scroll') return n;
  }
  return null;
}

function useRowWindow(count: number, on: boolean) {
  const listRef = useRef<HTMLDivElement>(null);
  const [win, setWin] = useState(() => rowWindow(count, 0, 800));
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!on || !list) return;
    const box = scrollBoxOf(list);
    const update = () => {
      const top = box
        ? list.getBoundingClientRect().top - box.getBoundingClientRect().top
        : list.getBoundingClientRect().top;
      const viewport = box ? box.clientHeight : window.innerHeight;
      const next = rowWindow(count, -top, viewport || 800);
      setWin((w) => (w.first === next.first && w.last === next.last ? w : next));
    };
    update();
    const target: HTMLElement | Window = box ?? window;
    target.addEventListener('scroll', update, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    if (box) ro?.observe(box);
    return () => {
      target.removeEventListener('scroll', update);
      ro?.disconnect();
    };
  }, [count, on]);
  return { listRef, win };
}

// Memoised: with hundreds of objects its rows are the costliest part of an editor render.
export const ObjectsSection = memo(function ObjectsSection(p: ObjectsSectionProps) {
  const { boxes, polygons, poses, selected } = p.state;
  const rows: { key: string; labelId: number | null; source: string; desc: string }[] = [
    ...boxes.map((b) => ({
      key: b.key,
      labelId: b.labelId,
      source: b.source,
      desc: `${Math.round(b.w)}×${Math.round(b.h)}`,
    })),
    ...polygons.map((g) => ({
      key: g.key,
      labelId: g.labelId,
      source: g.source,
      desc: uiText('{n} 点', { n: Math.floor(g.points.length / 2) }),
    })),
    ...poses.map((o) => ({
      key: o.key,
      labelId: o.labelId,
      source: o.source,
      desc: uiText('{n}/{total} 点', { n: placedCount(o.kpts), total: p.pointCount }),
    })),
  ];
  const windowed = rows.length >= WINDOW_FROM;
  const { listRef, win } = useRowWindow(rows.length, windowed);
  const row = (r: (typeof rows)[number], i: number, style?: CSSProperties) => {
    const look = p.classOf(r.labelId);
    return (
      <div
        key={r.key}
        className={r.key === selected ? 'obj on' : 'obj'}
        style={style}
        data-key={r.key}
        onClick={() => p.onPick(r.key)}
      >
        <span className="sw" style={{ background: look.color }} />
        <span className="n">
          {i + 1}. {look.name} <span className="dim">{r.desc}</span>
        </span>
        {r.source !== 'manual' && <Tag>{sourceName(r.source)}</Tag>}
        <DeleteIcon onClick={() => p.onDelete(r.key)} />
      </div>
    );
  };
  const empty =
    p.task === 'segment'
      ? uiText('还没有轮廓，按 R 在目标边缘逐点点击，或按 S 智能选取')
      : p.task === 'pose'
        ? uiText('还没有目标，按 R 画框后逐个点关键点')
        : uiText('还没有框，按 R 在图上拖动画框');
  return (
    <section className="objects-section">
      <h3 style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span>{uiText('本图对象')}</span>
        <span className="dim">{rows.length}</span>
        <span style={{ flex: 1 }} />
        <span className="dim">{uiText('类别名')}</span>
        <Switch size="small" checked={p.showNames} onChange={p.onShowNames} />
      </h3>
      {rows.length === 0 && <div className="dim">{empty}</div>}
      {windowed ? (
        <div ref={listRef} className="obj-list" style={{ position: 'relative', height: rows.length * ROW_HEIGHT }}>
          <div style={{ position: 'absolute', left: 0, right: 0, top: win.first * ROW_HEIGHT }}>
            {rows
              .slice(win.first, win.last)
              .map((r, i) => row(r, win.first + i, { height: ROW_HEIGHT, boxSizing: 'border-box' }))}
          </div>
        </div>
      ) : (
        rows.map((r, i) => row(r, i))
      )}
    </section>
  );
});

export interface ImageClassSectionProps {
  tag: EditorState['tag'];
  classOf: (labelId: number | null) => ClassLook;
  onDelete: () => void;
}

export function ImageClassSection(p: ImageClassSectionProps) {
  const t = p.tag;
  const look = t ? p.classOf(t.labelId) : null;
  return (
    <section className="image-class-section">
      <h3>{uiText('本图类别')}</h3>
      {t && look ? (
        <div className="obj">
          <span className="sw" style={{ background: look.color }} />
          <span className="n">{look.name}</span>
          {t.source !== 'manual' && (
            <Tag>
              {sourceName(t.source)}
              {t.score != null ? ` ${t.score.toFixed(2)}` : ''}
            </Tag>
          )}
          <DeleteIcon onClick={p.onDelete} />
        </div>
      ) : (
        <div className="dim">{uiText('还没有类别，点上面的类别或按 1–9')}</div>
      )}
    </section>
  );
}

export interface KeypointsSectionProps {
  pose: PoseShape;
  pointNames: readonly string[];
  placing: Placing | null;
  onPlace: (index: number, single: boolean) => void;
  onToggle: (index: number) => void;
  onClear: (index: number) => void;
}

export function KeypointsSection(p: KeypointsSectionProps) {
  const total = p.pointNames.length;
  const k = p.pose.kpts;
  return (
    <section className="keypoints-section">
      <h3 style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span>{uiText('关键点')}</span>
        <span className="dim">
          {placedCount(k)}/{total}
        </span>
        <span style={{ flex: 1 }} />
        <a onClick={() => p.onPlace(0, false)}>{uiText('重放关键点')}</a>
      </h3>
      <div className="dim">{uiText('点名字重新放这个点；点状态切换「可见 / 被遮挡」')}</div>
      <div style={{ maxHeight: 260, overflowY: 'auto' }}>
        {p.pointNames.map((name, i) => {
          const v = 3 * i + 2 < k.length ? k[3 * i + 2] : 0;
          const on = p.placing?.key === p.pose.key && p.placing.index === i;
          const mark = v === 2 ? '●' : v === 1 ? '○' : '—';
          const tip =
            v === 2 ? uiText('可见（点击改成被遮挡）') : v === 1 ? uiText('被遮挡（点击改成可见）') : uiText('还没标');
          return (
            <div
              key={i}
              className={on ? 'kpt-row on' : 'kpt-row'}
              style={{ display: 'flex', alignItems: 'center', gap: 6, cursor: 'pointer' }}
              onClick={() => p.onPlace(i, true)}
            >
              <span className="dim">{i + 1}</span>
              <span style={{ flex: 1 }}>{name}</span>
              <Tooltip title={tip}>
                <span
                  className="kpt-mark"
                  onClick={(e) => {
                    if (v > 0) {
                      e.stopPropagation();
                      p.onToggle(i);
                    }
                  }}
                >
                  {mark}
                </span>
              </Tooltip>
              {v > 0 && <DeleteIcon onClick={() => p.onClear(i)} />}
            </div>
          );
        })}
      </div>
    </section>
  );
}

export interface PlaceHintProps {
  placing: Placing | null;
  pointNames: readonly string[];
}

export function PlaceHint({ placing, pointNames }: PlaceHintProps) {
  if (!placing) return null;
  const text = uiText('点击 {name}（{n}/{total}） · Shift+点击 = 被遮挡 · N 跳过 · 退格 回退 · Esc 结束', {
    n: placing.index + 1,
    total: pointNames.length,
  });
  return <div className="place-hint">{uiTextNode(text, 'name', <b>{pointNames[placing.index] ?? ''}</b>)}</div>;
}

export interface ToolButtonsProps {
  task: TaskType;
  tool: Tool;
  onTool: (tool: Tool) => void;
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  canCopy: boolean;
  onCopy: () => void;
}

function ToolButton(p: {
  title: string;
  icon: ReactNode;
  on?: boolean;
  k?: string;
  disabled?: boolean;
  onClick: () => void;
  name: string;
}) {
  return (
    <Tooltip title={p.title} placement="right">
      <button
        type="button"
        className={p.on ? 'on' : undefined}
        disabled={p.disabled}
        onClick={p.onClick}
        data-tool={p.name}
      >
        {p.icon}
        {p.k && <span className="k">{p.k}</span>}
      </button>
    </Tooltip>
  );
}

export function ToolButtons(p: ToolButtonsProps) {
  const classify = p.task === 'classify';
  const draw: Tool = p.task === 'segment' ? 'polygon' : 'rect';
  const drawTitle =
    p.task === 'segment'
      ? uiText('画多边形轮廓 (R)')
      : p.task === 'pose'
        ? uiText('画目标框，再逐个点关键点 (R)')
        : uiText('画矩形框 (R)');
  return (
    <>
      {!classify && (
        <>
          <ToolButton
            name="select"
            title={uiText('选择 / 调整 (V)')}
            icon={<SelectOutlined />}
            k="V"
            on={p.tool === 'select'}
            onClick={() => p.onTool('select')}
          />
          <ToolButton
            name={draw}
            title={drawTitle}
            icon={draw === 'polygon' ? <GatewayOutlined /> : <BorderOutlined />}
            k="R"
            on={p.tool === draw}
            onClick={() => p.onTool(draw)}
          />
          <ToolButton
            name="sam"
            title={uiText('智能选取 SAM (S)：点目标自动出轮廓，Shift+点击排除，拖动框选；Enter 采用、Esc 放弃')}
            icon={<ThunderboltOutlined />}
            k="S"
            on={p.tool === 'sam'}
            onClick={() => p.onTool('sam')}
          />
          <hr />
        </>
      )}
      <ToolButton
        name="undo"
        title={uiText('撤销 (Ctrl+Z)')}
        icon={<UndoOutlined />}
        disabled={!p.canUndo}
        onClick={p.onUndo}
      />
      <ToolButton
        name="redo"
        title={uiText('重做 (Ctrl+Y)')}
        icon={<RedoOutlined />}
        disabled={!p.canRedo}
        onClick={p.onRedo}
      />
      <ToolButton
        name="copy"
        title={classify ? uiText('沿用上一张的类别 (Ctrl+D)') : uiText('复制上一张的标注 (Ctrl+D)')}
        icon={<CopyOutlined />}
        disabled={!p.canCopy}
        onClick={p.onCopy}
      />
    </>
  );
}
