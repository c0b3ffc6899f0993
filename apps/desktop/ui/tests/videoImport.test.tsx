import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import {
  appendStrip,
  formatDuration,
  liveWithoutLimit,
  minutesToSend,
  probeLine,
  shortFolder,
  statusLine,
  streamSummary,
  videoSummary,
} from '../src/pages/videoRules';
import type { StreamProbe } from '../src/types';

const live: StreamProbe = { width: 1920, height: 1080, fps: 25, durationSecs: null, isLive: true, codec: 'h264' };
const recording: StreamProbe = { width: 640, height: 480, fps: 29.97, durationSecs: 119.6, isLive: false, codec: '' };

describe('video rules', () => {
  it('formats durations, folders and probe lines', () => {
    expect([null, 45.4, 59.4, 119.6, 3600].map(formatDuration)).toEqual([
      '—',
      '45 秒',
      '59 秒',
      '2 分 0 秒',
      '60 分 0 秒',
    ]);
    expect(shortFolder('/home/me/p/images/stream_cam_20250301_093015')).toBe('images/stream_cam_20250301_093015');
    expect(shortFolder('C:\\p\\images\\x')).toBe('images/x');
    expect(probeLine(live)).toBe('✓ 1920×1080 · h264 · 25 fps · 直播流（无限，需设上限）');
    expect(probeLine({ ...recording, fps: 0 })).toBe('✓ 640×480 · 视频 · 回放流 · 时长 2 分 0 秒');
  });

  it('sends minutes only where they apply and asks a live stream for a limit', () => {
    expect(minutesToSend(null, 5)).toBe(5);
    expect(minutesToSend(live, 5)).toBe(5);
    expect(minutesToSend(recording, 5)).toBe(0);
    expect(liveWithoutLimit(live, 0, 0)).toBe(true);
    expect(liveWithoutLimit(live, 10, 0)).toBe(false);
    expect(liveWithoutLimit(null, 0, 0)).toBe(false);
    expect(liveWithoutLimit(recording, 0, 0)).toBe(false);
  });

  it('keeps the last twelve frames of the strip', () => {
    let strip: number[] = [];
    strip = appendStrip(strip, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    strip = appendStrip(strip, [11, 12, 13, 14]);
    expect(strip).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]);
  });

  it('words the status line for each stage', () => {
    const p = (
      stage: 'download' | 'extract' | 'import',
      done: number,
      total: number,
      speed = 0,
      detail = 'a.mp4（1/2）',
    ) => ({
      stage,
      done,
      total,
      speed,
      detail,
    });
    expect(statusLine(p('download', 3 * 1048576, 90 * 1048576, 1.55 * 1048576, '正在下载 ffmpeg'), false, 0)).toBe(
      '正在下载 ffmpeg · 3 / 90 MB · 1.6 MB/s',
    );
    expect(statusLine(p('extract', 4, 200), true, 3)).toBe('已采集 4 帧 / 上限 200 · 已入库 3 张');
    expect(statusLine(p('extract', 4, 0), true, 3)).toBe('已采集 4 帧 · 已入库 3 张');
    expect(statusLine(p('extract', 4, 63), false, 0)).toBe('正在抽帧：a.mp4（1/2） · 已抽 4 帧 / 约 63');
    expect(statusLine(p('extract', 4, 0), false, 0)).toBe('正在抽帧：a.mp4（1/2） · 已抽 4 帧');
    expect(statusLine(p('import', 2, 9), false, 0)).toBe('正在导入 2 / 9 帧（生成缩略图）');
  });

  it('summarises results', () => {
    const r = { videos: 2, frames: 120, added: 118, duplicated: 2, failed: [], dir: '' };
    expect(videoSummary(r)).toBe('从 2 个视频抽出 120 帧：新增 118 张，跳过重复 2 张');
    expect(videoSummary({ ...r, duplicated: 0 })).toBe('从 2 个视频抽出 120 帧：新增 118 张');
    expect(streamSummary(r)).toBe('采集完成：新增 118 张，跳过重复 2 张');
    expect(streamSummary({ ...r, duplicated: 0 })).toBe('采集完成：新增 118 张');
  });
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function backend(extra: InvokeHandler): InvokeHandler {
  return (cmd, args) => {
    const own = extra(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'list_images') return { total: 0, items: [] };
    if (cmd === 'project_stats') return { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 };
    return null;
  };
}

async function mount(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: DataPage } = await import('../src/pages/DataPage');
  const { appStore } = await import('../src/store');
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect' as const,
    stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
  };
  appStore.getState().setProject(project);
  render(
    <AntApp>
      <DataPage project={project} />
    </AntApp>,
  );
  return f;
}

async function openMore(entry: string) {
  fireEvent.click(document.querySelector('[data-menu="more"]')!);
  fireEvent.click(await screen.findByText(entry));
}

const field = (name: string) =>
  document.querySelector(`[data-field="${name}"] input, input[data-field="${name}"]`) as HTMLInputElement;
const setNumber = (name: string, v: string) => {
  fireEvent.change(field(name), { target: { value: v } });
  fireEvent.blur(field(name));
};
const okButton = (title: string) => {
  const modal = [...document.querySelectorAll('.ant-modal')].find((m) => m.textContent?.includes(title))!;
  return modal.querySelector('.ant-modal-footer .ant-btn-primary') as HTMLButtonElement;
};

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

describe('stream dialog', { timeout: 60000 }, () => {
  it('a live probe raises a zero frame limit, and a live capture needs some limit', async () => {
    const f = await mount(backend((cmd) => (cmd === 'probe_stream' ? live : undefined)));
    await openMore('从视频流抽帧（RTSP / 直播 / 回放）');
    expect(okButton('从视频流抽帧').disabled).toBe(true);
    fireEvent.change(field('streamUrl'), { target: { value: '  rtsp://cam/live ' } });
    setNumber('streamMax', '0');
    setNumber('streamMinutes', '0');
    fireEvent.click(document.querySelector('[data-act="probe"]')!);
    await screen.findByText('✓ 1920×1080 · h264 · 25 fps · 直播流（无限，需设上限）');
    expect(f.calls.find((c) => c.cmd === 'probe_stream')?.args).toEqual({ url: 'rtsp://cam/live' });
    // the number box shows a new value a moment after the render that sets it
    await waitFor(() => expect(field('streamMax').value).toBe('200'));
    setNumber('streamMax', '0');
    fireEvent.click(okButton('从视频流抽帧'));
    await screen.findByText('直播是无限流，请至少设一个上限：最多帧数，或最长采集时长');
    expect(f.calls.some((c) => c.cmd === 'extract_stream')).toBe(false);
    expect(document.querySelector('[data-field="streamUrl"]')).not.toBeNull();
    // Editing the address drops the probe result.
    fireEvent.change(field('streamUrl'), { target: { value: 'rtsp://cam/other' } });
    expect(screen.queryByText(/直播流（无限/)).toBeNull();
  });

  it('a recording sends no minutes; a capture shows its frames, minimises and stops', async () => {
    const done = deferred<unknown>();
    const f = await mount(
      backend((cmd) => {
        if (cmd === 'probe_stream') return recording;
        if (cmd === 'extract_stream') return done.promise;
        if (cmd === 'stop_extract') return null;
        return undefined;
      }),
    );
    await openMore('从视频流抽帧（RTSP / 直播 / 回放）');
    fireEvent.change(field('streamUrl'), { target: { value: 'http://cam/rec.mp4' } });
    fireEvent.keyDown(field('streamUrl'), { key: 'Enter', code: 'Enter', keyCode: 13 });
    await screen.findByText('✓ 640×480 · 视频 · 30 fps · 回放流 · 时长 2 分 0 秒');
    expect(field('streamMinutes')).toBeNull();
    fireEvent.click(okButton('从视频流抽帧'));
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'extract_stream')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'extract_stream')!.args).toEqual({
      url: 'http://cam/rec.mp4',
      every: 1,
      maxFrames: 200,
      maxMinutes: 0,
      dedup: false,
    });
    expect(localStorage.getItem('tloom.streamMinutes')).toBe('0');
    expect(localStorage.getItem('tloom.streamUrl')).toBe('http://cam/rec.mp4');
    await screen.findByText('正在采集视频流');
    await screen.findByText('等待第一帧…');
    await waitFor(() => expect(f.listenerCount('stream-frames')).toBe(1));
    act(() => {
      f.emit('video-progress', { stage: 'extract', done: 14, total: 200, speed: 0, detail: 'http://cam/rec.mp4' });
      f.emit('stream-frames', { ids: Array.from({ length: 14 }, (_, i) => i + 1), dir: '/p/a/images/stream_cam_1' });
    });
    await screen.findByText('已采集 14 帧 / 上限 200 · 已入库 14 张');
    const strip = [...document.querySelectorAll('.stream-strip img')];
    expect(strip).toHaveLength(12);
    expect(strip[0].className).toBe('newest');
    expect(strip[0].getAttribute('src')).toContain('14');
    screen.getByText('保存到项目 images/stream_cam_1');

    fireEvent.click(document.querySelector('[data-act="minimise"]')!);
    await screen.findByText('采集中 · 已抽 14 帧');
    screen.getByText('已入库 14 张');
    fireEvent.click(document.querySelector('[data-act="expand"]')!);
    await screen.findByText('已采集 14 帧 / 上限 200 · 已入库 14 张');
    fireEvent.click(document.querySelector('[data-act="minimise"]')!);
    await screen.findByText('采集中 · 已抽 14 帧');
    fireEvent.click(document.querySelector('[data-act="stop-float"]')!);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'stop_extract')).toBe(true));
    await act(async () => {
      done.resolve({ videos: 1, frames: 14, added: 14, duplicated: 0, failed: [], dir: '/p/a/images/stream_cam_1' });
    });
    await screen.findByText('采集完成：新增 14 张，保存在 images/stream_cam_1');
    await waitFor(() => expect(document.querySelector('[data-video="float"]')).toBeNull());
    expect(f.listenerCount('stream-frames')).toBe(0);
  });

  it('without a probe the minutes are sent as set', async () => {
    const f = await mount(
      backend((cmd) =>
        cmd === 'extract_stream' ? { videos: 1, frames: 1, added: 1, duplicated: 0, failed: [], dir: null } : undefined,
      ),
    );
    await openMore('从视频流抽帧（RTSP / 直播 / 回放）');
    fireEvent.change(field('streamUrl'), { target: { value: 'rtsp://cam/live' } });
    fireEvent.click(okButton('从视频流抽帧'));
    await screen.findByText('采集完成：新增 1 张');
    expect(f.calls.find((c) => c.cmd === 'extract_stream')!.args.maxMinutes).toBe(5);
  });
});

describe('video dialog', { timeout: 60000 }, () => {
  it('extracts the picked videos with the settings and stores them', async () => {
    const f = await mount(
      backend((cmd) => {
        if (cmd === 'plugin:dialog|open') return ['/v/a.mp4', '/v/b.mkv'];
        if (cmd === 'extract_video') return { videos: 2, frames: 10, added: 9, duplicated: 1, failed: [], dir: null };
        return undefined;
      }),
    );
    await openMore('导入视频（抽帧）');
    await screen.findByText('选了 2 个视频，按下面的设置抽成图片导入项目。');
    const open = f.calls.find((c) => c.cmd === 'plugin:dialog|open')!.args.options as {
      title: string;
      filters: unknown;
    };
    expect(open.title).toBe('选择视频（会抽成图片导入）');
    expect(open.filters).toEqual([
      { name: '视频', extensions: ['mp4', 'mov', 'mkv', 'avi', 'webm', 'flv', 'wmv', 'm4v', 'ts'] },
    ]);
    setNumber('videoEvery', '2');
    setNumber('videoMax', '');
    fireEvent.click(okButton('视频抽帧'));
    await screen.findByText('从 2 个视频抽出 10 帧：新增 9 张，跳过重复 1 张');
    expect(f.calls.find((c) => c.cmd === 'extract_video')!.args).toEqual({
      paths: ['/v/a.mp4', '/v/b.mkv'],
      every: 2,
      maxFrames: 0,
    });
    expect(localStorage.getItem('tloom.videoEvery')).toBe('2');
    expect(localStorage.getItem('tloom.videoMax')).toBe('0');
  });
});
