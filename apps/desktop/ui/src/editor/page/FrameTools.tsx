// The tool column's frame tools: fill the frames between two keyframes, or track this frame's
// boxes into the frames after it. One frame operation runs at a time.
import { useRef, useState } from 'react';
import { App as AntApp, Button, InputNumber, Popover, Progress, Space, Tooltip } from 'antd';
import { AimOutlined, LoadingOutlined, NodeIndexOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { prefs } from '../../prefs';
import { errorText, listen } from '../../transport';
import type { TaskType } from '../../types';
import {
  TRACK_COUNT_DEFAULT,
  TRACK_COUNT_MAX,
  frameToolsShown,
  interpDisabled,
  interpMessage,
  progressPercent,
  readTrackCount,
  trackMessage,
  trackStartDisabled,
  type FrameOp,
} from './frameOps';

export interface FrameToolsProps {
  task: TaskType;
  remote: boolean;
  imageId: number | null;
  isFirst: boolean;
  hasObjects: boolean;
  // Saves the open image's edits; false when the save failed.
  flush: () => Promise<boolean>;
  refreshStats: () => void;
  // Tracking ended with this frame written last.
  onTracked: (lastId: number) => void;
}

export function FrameTools(p: FrameToolsProps) {
  const { message } = AntApp.useApp();
  const [op, setOp] = useState<FrameOp>(null);
  const opRef = useRef<FrameOp>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [count, setCount] = useState(() => readTrackCount(prefs.get('trackCount', String(TRACK_COUNT_DEFAULT))));
  const [popoverOpen, setPopoverOpen] = useState(false);

  if (!frameToolsShown(p.task, p.remote)) return null;

  const begin = (kind: FrameOp) => {
    opRef.current = kind;
    setOp(kind);
  };
  const end = () => {
    opRef.current = null;
    setOp(null);
  };

  const interpolate = async () => {
    const id = p.imageId;
    if (id == null || opRef.current) return;
    begin('interp');
    try {
      // the boxes of this frame must be on disk before the back end reads them
      if (!(await p.flush())) return;
      const r = await api.interpolateFrames(id);
      message.success(interpMessage(r));
      p.refreshStats();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      end();
    }
  };

  const track = async () => {
    const id = p.imageId;
    if (id == null || opRef.current) return;
    prefs.set('trackCount', String(count));
    begin('track');
    setProgress(null);
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await listen<{ done: number; total: number }>('track-progress', (e) => {
        if (e.payload) setProgress(e.payload);
      });
      if (!(await p.flush())) return;
      const r = await api.trackFrames(id, count);
      message.success(trackMessage(r));
      p.refreshStats();
      setPopoverOpen(false);
      if (r.lastId != null) p.onTracked(r.lastId);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      unlisten?.();
      setProgress(null);
      end();
    }
  };

  const popover = (
    <div className="track-popover" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      <div className="dim" style={{ fontSize: 12 }}>
        {uiText(
          '从这一帧的框出发，自动跟到后面的帧（同一文件夹按文件名排序）。目标被挡住或跟丢就停；碰到手动标过的帧也停，不会覆盖人工标注。',
        )}
      </div>
      <Space.Compact size="small" style={{ width: '100%' }}>
        <Space.Addon>{uiText('帧数')}</Space.Addon>
        <InputNumber
          className="track-count"
          size="small"
          min={1}
          max={TRACK_COUNT_MAX}
          precision={0}
          value={count}
          onChange={(v) => setCount(v == null ? TRACK_COUNT_DEFAULT : readTrackCount(String(v)))}
          style={{ width: '100%' }}
        />
      </Space.Compact>
      <Button
        type="primary"
        size="small"
        className="track-start"
        loading={op === 'track'}
        disabled={trackStartDisabled({ op, hasObjects: p.hasObjects })}
        onClick={() => void track()}
      >
        {uiText('跟踪')}
      </Button>
      {op === 'track' && progress && (
        <Progress className="track-progress" size="small" percent={progressPercent(progress)} />
      )}
    </div>
  );

  return (
    <>
      <Tooltip
        title={uiText(
          '关键帧插值：先在前面某一帧和这一帧都标好框，点这里把中间的帧自动补上（按类别和位置对应同一个目标）',
        )}
        placement="right"
        // Hints give way to the open popover instead of covering it.
        {...(popoverOpen ? { open: false } : {})}
      >
        <button
          type="button"
          data-tool="interp"
          disabled={interpDisabled({ isFirst: p.isFirst, op, hasObjects: p.hasObjects })}
          onClick={() => void interpolate()}
        >
          {op === 'interp' ? <LoadingOutlined /> : <NodeIndexOutlined />}
        </button>
      </Tooltip>
      <Popover
        title={uiText('往后跟踪')}
        trigger="click"
        placement="right"
        open={popoverOpen}
        onOpenChange={setPopoverOpen}
        content={popover}
        overlayStyle={{ width: 240 }}
      >
        <Tooltip
          title={uiText('往后跟踪：从这一帧的框自动跟到后面的帧')}
          placement="right"
          {...(popoverOpen ? { open: false } : {})}
        >
          <button type="button" data-tool="track" disabled={op === 'interp'}>
            {op === 'track' ? <LoadingOutlined /> : <AimOutlined />}
          </button>
        </Tooltip>
      </Popover>
    </>
  );
}
