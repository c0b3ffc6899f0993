import { useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Input, Segmented, Slider, Space, Tag } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { openDialog } from '../../native';
import { prefs } from '../../prefs';
import { appStore } from '../../store';
import { errorText, listenDesktop, subscription } from '../../transport';
import type { Label, RunRecord } from '../../types';
import { storableSource } from '../eval/fpRules';
import { boxCounts, classColor, className, labelTop, withAlpha } from './deployRules';

const VIDEO_EXTENSIONS = ['mp4', 'avi', 'mkv', 'mov', 'flv', 'ts', 'h264', '264'];

interface Stats {
  w: number;
  h: number;
  fps: number;
  ms: number;
  counts: Record<string, number>;
}

type Msg = Record<string, unknown>;

export interface LiveTestProps {
  run: RunRecord;
  labels: Label[];
}

export default function LiveTest({ run, labels }: LiveTestProps) {
  const { message } = AntApp.useApp();
  const [kind, setKind] = useState<'rtsp' | 'file'>(() => (prefs.get('liveKind', 'rtsp') === 'file' ? 'file' : 'rtsp'));
  const [url, setUrl] = useState(() => prefs.get('liveUrl', ''));
  const [file, setFile] = useState(() => prefs.get('liveFile', ''));
  const [conf, setConf] = useState(() => {
    const v = Number(prefs.get('liveConf', '0.4'));
    return Number.isFinite(v) ? v : 0.4;
  });
  const [running, setRunning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stats, setStats] = useState<Stats | null>(null);
  const [status, setStatus] = useState('');
  const [error, setError] = useState<string | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const classes = useRef<string[]>([]);
  const drawing = useRef(false);
  // A clip that reached its end says so; any other end of the session reads as stopped.
  const ended = useRef(false);
  const labelsRef = useRef(labels);
  labelsRef.current = labels;

  const paint = (m: Msg) => {
    const c = canvas.current;
    const holder = box.current;
    if (!c || !holder || drawing.current || typeof m.jpg !== 'string') return;
    drawing.current = true;
    const img = new Image();
    img.onerror = () => {
      drawing.current = false;
    };
    img.onload = () => {
      drawing.current = false;
      const w = Number(m.w) || img.width;
      const h = Number(m.h) || img.height;
      const scale = Math.min(holder.clientWidth / w, holder.clientHeight / h);
      const r = window.devicePixelRatio || 1;
      const cw = Math.floor(w * scale);
      const ch = Math.floor(h * scale);
      c.style.width = `${cw}px`;
      c.style.height = `${ch}px`;
      c.width = Math.round(cw * r);
      c.height = Math.round(ch * r);
      const g = c.getContext('2d');
      if (!g) return;
      g.drawImage(img, 0, 0, c.width, c.height);
      const k = (cw * r) / w;
      g.lineWidth = 2 * r;
      g.font = `${12 * r}px "Microsoft YaHei UI", sans-serif`;
      for (const b of Array.isArray(m.boxes) ? m.boxes : []) {
        if (!Array.isArray(b)) continue;
        const [x, y, bw, bh, cls, score] = b as number[];
        const name = className(classes.current, cls);
        const color = classColor(name, labelsRef.current);
        const [px, py, pw, ph] = [x * k, y * k, bw * k, bh * k];
        g.fillStyle = withAlpha(color, 0.12);
        g.fillRect(px, py, pw, ph);
        g.strokeStyle = color;
        g.strokeRect(px, py, pw, ph);
        const text = `${name} ${Number(score).toFixed(2)}`;
        const top = labelTop(py, r);
        g.fillStyle = color;
        g.fillRect(px, top, g.measureText(text).width + 8 * r, 18 * r);
        g.fillStyle = '#fff';
        g.fillText(text, px + 4 * r, top + 13 * r);
      }
    };
    img.src = 'data:image/jpeg;base64,' + m.jpg;
  };

  const onLive = (kindOf: string, data: Msg) => {
    switch (kindOf) {
      case 'open': {
        classes.current = Array.isArray(data.classes) ? data.classes.map(String) : [];
        const dev = data.device === 'cuda' ? uiText('显卡推理') : uiText('CPU 推理');
        setStatus(uiText('已连接 · {w}×{h} · {dev}', { w: String(data.width), h: String(data.height), dev }));
        break;
      }
      case 'frame': {
        paint(data);
        const boxes = Array.isArray(data.boxes) ? data.boxes : [];
        setStats({
          w: Number(data.w),
          h: Number(data.h),
          fps: Number(data.fps) || 0,
          ms: Number(data.ms) || 0,
          counts: boxCounts(boxes, classes.current),
        });
        break;
      }
      case 'log':
        setStatus(String(data));
        break;
      case 'snapshot':
        if (typeof data.error === 'string') message.error(uiText('截图失败：{e}', { e: data.error }));
        else if (Number(data.added) > 0) {
          message.success(uiText('已加入数据集（未标注）'));
          appStore
            .getState()
            .refreshStats()
            .catch(() => undefined);
        } else message.info(uiText('这张和已有图片重复，没有重复加入'));
        break;
      case 'ended':
        ended.current = true;
        setStatus(uiText('视频播放完毕'));
        break;
      case 'error':
        setError(typeof data.msg === 'string' && data.msg ? data.msg : uiText('出错了'));
        break;
      case 'stopped':
        setRunning(false);
        if (!ended.current) setStatus(uiText('已停止'));
        break;
    }
  };
  const onLiveRef = useRef(onLive);
  onLiveRef.current = onLive;

  useEffect(() => {
    const off = subscription(
      listenDesktop<{ kind: string; data: Msg }>('live', ({ payload }) => {
        if (payload && typeof payload.kind === 'string') onLiveRef.current(payload.kind, payload.data ?? {});
      }),
    );
    return () => {
      off();
      // A live test never outlives its panel: the camera and the worker go with it.
      api.liveStop().catch(() => undefined);
    };
  }, []);

  const source = kind === 'rtsp' ? url : file;

  const pick = async () => {
    try {
      const picked = await openDialog({
        title: uiText('选择视频文件'),
        multiple: false,
        filters: [{ name: uiText('视频'), extensions: VIDEO_EXTENSIONS }],
      });
      const one = Array.isArray(picked) ? picked[0] : picked;
      if (one) setFile(one);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const start = async () => {
    setError(null);
    setStats(null);
    ended.current = false;
    setStatus(uiText('正在连接…'));
    setStarting(true);
    prefs.set('liveKind', kind);
    // The camera's password is typed again each time, never kept in storage.
    prefs.set('liveUrl', storableSource(url));
    prefs.set('liveFile', file);
    try {
      await api.liveStart(run.id, source, conf);
      setRunning(true);
    } catch (e) {
      setError(errorText(e));
      setStatus('');
    } finally {
      setStarting(false);
    }
  };

  const changeConf = (v: number) => {
    setConf(v);
    prefs.set('liveConf', String(v));
    if (running) api.liveConf(v).catch(() => undefined);
  };

  const snapshot = () => api.liveSnapshot().catch((e) => message.error(errorText(e)));

  return (
    <div data-testid="live-test">
      <div className="row" style={{ gap: 8, flexWrap: 'wrap' }}>
        <Segmented
          value={kind}
          onChange={(v) => setKind(v as 'rtsp' | 'file')}
          options={[
            { label: uiText('RTSP 摄像头'), value: 'rtsp' },
            { label: uiText('本地视频'), value: 'file' },
          ]}
          data-testid="live-kind"
        />
        {kind === 'rtsp' ? (
          <Input
            style={{ flex: 1, minWidth: 320 }}
            value={url}
            placeholder={uiText('rtsp://用户名:密码@192.168.1.64:554/Streaming/Channels/101')}
            onChange={(e) => setUrl(e.target.value)}
            data-testid="live-url"
          />
        ) : (
          <Space.Compact style={{ flex: 1, minWidth: 320 }}>
            <Input
              value={file}
              placeholder={uiText('选择 mp4 / avi / mkv 等视频文件')}
              onChange={(e) => setFile(e.target.value)}
              data-testid="live-file"
            />
            <Button icon={<FolderOpenOutlined />} onClick={pick} aria-label="pick-video" />
          </Space.Compact>
        )}
        {running ? (
          <Button danger onClick={() => api.liveStop().catch(() => undefined)} data-testid="live-stop">
            {uiText('停止')}
          </Button>
        ) : (
          <Button type="primary" loading={starting} disabled={!source.trim()} onClick={start} data-testid="live-start">
            {uiText('开始')}
          </Button>
        )}
      </div>
      <div className="row" style={{ gap: 8, margin: '10px 0', flexWrap: 'wrap' }}>
        <span>{uiText('置信度')}</span>
        <Slider
          style={{ width: 220 }}
          min={0.05}
          max={0.95}
          step={0.05}
          value={conf}
          onChange={(v) => changeConf(Number(v))}
        />
        <span data-testid="live-conf">{conf.toFixed(2)}</span>
        <Button disabled={!running} onClick={snapshot} data-testid="live-snapshot">
          {uiText('截图加入数据集')}
        </Button>
        <span className="dim">{uiText('看到漏检、误报的画面就截下来，标注后再训练')}</span>
      </div>
      {error && (
        <Alert
          type="error"
          showIcon
          closable
          message={error}
          onClose={() => setError(null)}
          style={{ marginBottom: 10 }}
          data-testid="live-error"
        />
      )}
      <div className="live-box" ref={box} data-testid="live-box">
        <canvas
          ref={canvas}
          style={{ display: stats ? 'block' : 'none', margin: '0 auto' }}
          data-testid="live-canvas"
        />
        {!stats && (
          <div className="empty-page dim" data-testid="live-status">
            {status || uiText('填写 RTSP 地址或选择视频文件，点「开始」查看模型的实时检测效果')}
          </div>
        )}
        {stats && (
          <div className="live-stat" data-testid="live-stat">
            {status && <span>{status} · </span>}
            {uiText('{fps} FPS · 推理 {ms} ms', { fps: stats.fps.toFixed(1), ms: stats.ms.toFixed(0) })}{' '}
            {Object.entries(stats.counts).map(([name, n]) => (
              <Tag key={name} color={classColor(name, labels)}>
                {name} {n}
              </Tag>
            ))}
          </div>
        )}
      </div>
      <div className="dim" style={{ fontSize: 12, marginTop: 6 }}>
        {uiText(
          '海康：rtsp://用户名:密码@IP:554/Streaming/Channels/101（101 主码流，102 子码流）；大华：rtsp://用户名:密码@IP:554/cam/realmonitor?channel=1&subtype=0',
        )}
      </div>
    </div>
  );
}
