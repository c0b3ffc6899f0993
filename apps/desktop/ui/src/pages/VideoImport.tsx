// Frames from video files and from a video stream: the settings dialogs, the shared progress
// dialog and the floating panel of a minimised capture. Hosted by the Data page, under its lock.
import { forwardRef, useImperativeHandle, useRef, useState } from 'react';
import { App as AntApp, Button, Checkbox, Input, InputNumber, Modal, Progress } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import { openDialog } from '../native';
import { errorText, listenDesktop, thumbUrl, type Unlisten } from '../transport';
import type { StreamFrames, StreamProbe, VideoExtractResult, VideoProgress } from '../types';
import type { ImportLock } from './dataRules';
import {
  appendStrip,
  liveWithoutLimit,
  minutesToSend,
  orDefault,
  probeLine,
  readStreamSettings,
  readVideoSettings,
  shortFolder,
  shouldRefresh,
  statusLine,
  storeStreamSettings,
  storeVideoSettings,
  streamSummary,
  VIDEO_EXTENSIONS,
  videoSummary,
} from './videoRules';

export interface VideoImportHandle {
  pickVideos(): void;
  openStream(): void;
}

interface Props {
  projectPath: string;
  lock: ImportLock;
  // Reloads the page of images the user is looking at, and the project's counts.
  refresh(): Promise<void> | void;
}

const VideoImport = forwardRef<VideoImportHandle, Props>(function VideoImport({ projectPath, lock, refresh }, ref) {
  const { message, modal } = AntApp.useApp();
  const [video, setVideo] = useState(readVideoSettings);
  const [stream, setStream] = useState(readStreamSettings);
  const [pending, setPending] = useState<string[] | null>(null);
  const [streamOpen, setStreamOpen] = useState(false);
  const [probe, setProbe] = useState<StreamProbe | null>(null);
  const [probing, setProbing] = useState(false);
  const [progress, setProgress] = useState<VideoProgress | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [minimised, setMinimised] = useState(false);
  const [strip, setStrip] = useState<number[]>([]);
  const [saved, setSaved] = useState(0);
  const [folder, setFolder] = useState<string | null>(null);
  const lastRefresh = useRef<number | null>(null);

  useImperativeHandle(ref, () => ({
    pickVideos: () => {
      void (async () => {
        try {
          const picked = await openDialog({
            multiple: true,
            title: uiText('选择视频（会抽成图片导入）'),
            filters: [{ name: uiText('视频'), extensions: VIDEO_EXTENSIONS }],
          });
          const list = picked == null ? [] : Array.isArray(picked) ? picked : [picked];
          if (list.length > 0) setPending(list);
        } catch (e) {
          message.error(errorText(e));
        }
      })();
    },
    openStream: () => setStreamOpen(true),
  }));

  const reveal = (dir: string) => {
    api.revealPath(dir).catch((e) => message.error(errorText(e)));
  };

  const extractVideos = async () => {
    if (!pending || pending.length === 0 || lock.busy) return;
    const paths = pending;
    const settings = video;
    setPending(null);
    storeVideoSettings(settings);
    if (!lock.tryTake()) return;
    setProgress({ stage: 'extract', done: 0, total: 0, speed: 0, detail: uiText('准备中…') });
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<VideoProgress>('video-progress', ({ payload }) => {
        if (payload) setProgress(payload);
      }).catch(() => null);
      const r: VideoExtractResult = await api.extractVideo(paths, settings.every, settings.max);
      await refresh();
      const text = videoSummary(r);
      const failed = Array.isArray(r.failed) ? r.failed : [];
      if (failed.length === 0) message.success(text);
      else
        modal.warning({
          width: 640,
          title: uiText('{text}，{n} 个处理失败', { text, n: failed.length }),
          content: (
            <div
              className="failed-list"
              style={{ fontSize: 12, maxHeight: 300, overflow: 'auto', whiteSpace: 'pre-wrap' }}
            >
              {failed.join('\n')}
            </div>
          ),
        });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setProgress(null);
      lock.release();
    }
  };

  const runProbe = async () => {
    const url = stream.url.trim();
    if (!url) return;
    setProbing(true);
    setProbe(null);
    try {
      const p = await api.probeStream(url);
      setProbe(p);
      if (p.isLive) setStream((s) => (s.max === 0 ? { ...s, max: 200 } : s));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setProbing(false);
    }
  };

  const stop = () => {
    api.stopExtract().catch((e) => message.error(errorText(e)));
  };

  const capture = async () => {
    const url = stream.url.trim();
    if (!url || lock.busy) return;
    const minutes = minutesToSend(probe, stream.minutes);
    if (liveWithoutLimit(probe, stream.max, minutes)) {
      message.warning(uiText('直播是无限流，请至少设一个上限：最多帧数，或最长采集时长'));
      return;
    }
    const settings = { ...stream, url, minutes };
    storeStreamSettings(settings);
    setStreamOpen(false);
    setMinimised(false);
    setStrip([]);
    setSaved(0);
    setFolder(null);
    lastRefresh.current = null;
    if (!lock.tryTake()) return;
    setCapturing(true);
    setProgress({ stage: 'extract', done: 0, total: settings.max, speed: 0, detail: uiText('连接中…') });
    let offProgress: Unlisten | null = null;
    let offFrames: Unlisten | null = null;
    try {
      offProgress = await listenDesktop<VideoProgress>('video-progress', ({ payload }) => {
        if (payload) setProgress(payload);
      }).catch(() => null);
      offFrames = await listenDesktop<StreamFrames>('stream-frames', ({ payload }) => {
        if (!payload) return;
        const ids = Array.isArray(payload.ids) ? payload.ids : [];
        setStrip((s) => appendStrip(s, ids));
        setSaved((n) => n + ids.length);
        if (payload.dir) setFolder(payload.dir);
        const now = Date.now();
        if (shouldRefresh(lastRefresh.current, now)) {
          lastRefresh.current = now;
          void Promise.resolve(refresh()).catch(() => {});
        }
      }).catch(() => null);
      const r = await api.extractStream(url, settings.every, settings.max, minutes, settings.dedup);
      const text = streamSummary(r);
      if (r.dir) {
        const dir = r.dir;
        message.success({
          duration: 8,
          content: (
            <span>
              {uiText('{text}，保存在 {dir}', { text, dir: shortFolder(dir) })}{' '}
              <a onClick={() => reveal(dir)}>{uiText('打开文件夹')}</a>
            </span>
          ),
        });
      } else {
        message.success(text);
      }
    } catch (e) {
      message.error(errorText(e));
    } finally {
      offProgress?.();
      offFrames?.();
      setProgress(null);
      setCapturing(false);
      setMinimised(false);
      lock.release();
      await Promise.resolve(refresh()).catch(() => {});
    }
  };

  const pct = progress && progress.total > 0 ? Math.floor((progress.done / progress.total) * 100) : 0;
  const newestFirst = [...strip].reverse();
  const numberRow = (
    before: string,
    value: number,
    onChange: (v: number) => void,
    opts: { min: number; max: number; step: number; cleared: number; after: string; name: string },
  ) => (
    <div className="row" style={{ gap: 8, marginTop: 10, alignItems: 'center' }}>
      <span>{before}</span>
      <InputNumber
        data-field={opts.name}
        min={opts.min}
        max={opts.max}
        step={opts.step}
        value={value}
        onChange={(v) => onChange(orDefault(v as number | null, opts.cleared))}
      />
      <span>{opts.after}</span>
    </div>
  );

  return (
    <>
      <Modal
        open={pending != null}
        title={uiText('视频抽帧')}
        okText={uiText('开始抽帧')}
        cancelText={uiText('取消')}
        onOk={() => void extractVideos()}
        onCancel={() => setPending(null)}
      >
        <div className="muted">
          {uiText('选了 {n} 个视频，按下面的设置抽成图片导入项目。', { n: pending?.length ?? 0 })}
        </div>
        {numberRow(uiText('每隔'), video.every, (every) => setVideo((s) => ({ ...s, every })), {
          min: 0.1,
          max: 600,
          step: 0.5,
          cleared: 1,
          after: uiText('秒抽 1 帧'),
          name: 'videoEvery',
        })}
        {numberRow(uiText('每个视频最多'), video.max, (max) => setVideo((s) => ({ ...s, max })), {
          min: 0,
          max: 100000,
          step: 50,
          cleared: 0,
          after: uiText('帧（0 = 不限）'),
          name: 'videoMax',
        })}
        <div className="dim" style={{ fontSize: 12, marginTop: 10 }}>
          {uiText('首次使用会自动下载 ffmpeg（约 90MB），之后不再下载。抽出的帧会复制进项目，按内容自动去重。')}
        </div>
      </Modal>

      <Modal
        open={streamOpen}
        title={uiText('从视频流抽帧')}
        okText={uiText('开始采集')}
        cancelText={uiText('取消')}
        okButtonProps={{ disabled: stream.url.trim() === '' }}
        onOk={() => void capture()}
        onCancel={() => setStreamOpen(false)}
      >
        <div className="muted">
          {uiText('支持 RTSP 摄像头 / 直播流,以及 http(s) 的回放、点播地址(mp4、m3u8、flv)。')}
        </div>
        <div className="row" style={{ gap: 8, marginTop: 10 }}>
          <Input
            data-field="streamUrl"
            placeholder={uiText('rtsp://…  或  https://…')}
            value={stream.url}
            onChange={(e) => {
              const url = e.target.value;
              setStream((s) => ({ ...s, url }));
              setProbe(null);
            }}
            onPressEnter={() => void runProbe()}
          />
          <Button loading={probing} onClick={() => void runProbe()} data-act="probe">
            {uiText('测试连接')}
          </Button>
        </div>
        {probe ? (
          <div data-probe="line" style={{ fontSize: 12, marginTop: 6, color: 'var(--good, #2fb67c)' }}>
            {probeLine(probe)}
          </div>
        ) : null}
        {numberRow(uiText('每隔'), stream.every, (every) => setStream((s) => ({ ...s, every })), {
          min: 0.1,
          max: 600,
          step: 0.5,
          cleared: 1,
          after: uiText('秒抽 1 帧'),
          name: 'streamEvery',
        })}
        {numberRow(uiText('最多抽'), stream.max, (max) => setStream((s) => ({ ...s, max })), {
          min: 0,
          max: 100000,
          step: 50,
          cleared: 0,
          after: uiText('帧（0 = 不限）'),
          name: 'streamMax',
        })}
        {!probe || probe.isLive
          ? numberRow(uiText('最长采集'), stream.minutes, (minutes) => setStream((s) => ({ ...s, minutes })), {
              min: 0,
              max: 1440,
              step: 1,
              cleared: 0,
              after: uiText('分钟（0 = 不限，仅直播）'),
              name: 'streamMinutes',
            })
          : null}
        <div style={{ marginTop: 10 }}>
          <Checkbox checked={stream.dedup} onChange={(e) => setStream((s) => ({ ...s, dedup: e.target.checked }))}>
            {uiText('跳过几乎相同的帧（画面静止时少存重复图）')}
          </Checkbox>
        </div>
        <div className="dim" style={{ fontSize: 12, marginTop: 10 }}>
          {uiText(
            '图片边采边入库，保存在项目的 images/stream_地址_时间/ 文件夹里，采集时就能看到。直播是无限流，务必设「最多帧」或「最长时长」；中途停止也会保留已采的图。首次使用会自动下载 ffmpeg。',
          )}
        </div>
      </Modal>

      <Modal
        open={progress != null && !minimised}
        title={capturing ? uiText('正在采集视频流') : uiText('正在处理视频')}
        closable={false}
        maskClosable={false}
        footer={
          capturing ? (
            <div style={{ textAlign: 'right' }}>
              <Button onClick={() => setMinimised(true)} data-act="minimise">
                {uiText('最小化')}
              </Button>
              <Button danger onClick={stop} data-act="stop-capture">
                {uiText('停止采集')}
              </Button>
            </div>
          ) : null
        }
      >
        <div data-video="progress">
          <Progress status="active" percent={pct} showInfo={(progress?.total ?? 0) > 0} />
          {capturing && progress?.stage === 'extract' ? (
            <div className="dim" style={{ fontSize: 12, wordBreak: 'break-all' }}>
              {progress.detail}
            </div>
          ) : null}
          {progress ? (
            <div className="muted" data-video="status">
              {statusLine(progress, capturing, saved)}
            </div>
          ) : null}
          {capturing && progress?.stage !== 'download' ? (
            <>
              <div className="stream-strip">
                {newestFirst.length === 0 ? (
                  <span className="dim" style={{ fontSize: 12 }}>
                    {uiText('等待第一帧…')}
                  </span>
                ) : (
                  newestFirst.map((id, i) => (
                    <img key={id} src={thumbUrl(projectPath, id)} alt="" className={i === 0 ? 'newest' : undefined} />
                  ))
                )}
              </div>
              {folder ? (
                <div className="dim" style={{ fontSize: 12 }}>
                  {uiText('保存到项目 {dir}', { dir: shortFolder(folder) })}{' '}
                  <a onClick={() => reveal(folder)}>{uiText('打开文件夹')}</a>
                </div>
              ) : null}
            </>
          ) : null}
        </div>
      </Modal>

      {capturing && minimised && progress ? (
        <div className="capture-float" data-video="float">
          <div className="row" style={{ gap: 10, alignItems: 'center' }}>
            {newestFirst.length > 0 ? <img src={thumbUrl(projectPath, newestFirst[0])} alt="" /> : null}
            <div>
              <div style={{ fontSize: 13 }}>
                {progress.stage === 'download'
                  ? uiText('正在下载 ffmpeg…')
                  : uiText('采集中 · 已抽 {n} 帧', { n: progress.done })}
              </div>
              <div className="dim" style={{ fontSize: 12 }}>
                {uiText('已入库 {n} 张', { n: saved })}
              </div>
            </div>
          </div>
          <div style={{ textAlign: 'right', marginTop: 8 }}>
            <Button size="small" onClick={() => setMinimised(false)} data-act="expand">
              {uiText('展开')}
            </Button>{' '}
            <Button size="small" danger onClick={stop} data-act="stop-float">
              {uiText('停止')}
            </Button>
          </div>
        </div>
      ) : null}
    </>
  );
});

export default VideoImport;
