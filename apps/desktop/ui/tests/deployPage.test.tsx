import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import type { RunRecord } from '../src/types';

function run(id: number, over: Partial<RunRecord> = {}): RunRecord {
  return {
    id,
    name: `run${id}`,
    dir: `run${id}`,
    engine: 'torchvision',
    status: 'done',
    config: { imgSize: 512, classes: ['cat', 'dog'] },
    bestMap50: 0.5,
    createdAt: 1700000000 + id,
    hasWeights: true,
    hasOnnx: false,
    ...over,
  };
}

function backend(runs: RunRecord[], extra?: InvokeHandler): InvokeHandler {
  return (cmd, args) => {
    const own = extra?.(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'list_runs') return runs;
    if (cmd === 'list_labels')
      return [{ id: 1, name: 'cat', color: '#ff0000', count: 0, prompt: null, description: null }];
    return null;
  };
}

async function mount(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: DeployPage } = await import('../src/pages/DeployPage');
  const project = {
    path: '/p/a',
    name: 'helmet',
    task: 'detect' as const,
    stats: { total: 1, todo: 0, labeled: 1, reviewed: 0, skipped: 0 },
  };
  const view = render(
    <AntApp>
      <DeployPage project={project} />
    </AntApp>,
  );
  return { f, view };
}

const calls = (f: ReturnType<typeof fakeShell>, cmd: string) => f.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const live = (f: ReturnType<typeof fakeShell>, kind: string, data: unknown) =>
  act(() => f.emit('live', { kind, data }));

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

beforeAll(async () => {
  await import('../src/pages/DeployPage');
}, 180000);

describe('Deploy page', () => {
  it('shows the empty state without a trained run', async () => {
    const { f } = await mount(backend([run(1, { hasWeights: false })]));
    await screen.findByText('还没有训练好的模型。先训练一个模型，再到这里验证和部署。');
    expect(screen.queryByTestId('deploy-tabs')).toBeNull();
    expect(calls(f, 'list_runs')).toHaveLength(1);
  });

  it('runs a live test: stores no password, shows events, stops when a model switch remounts it', async () => {
    const { f } = await mount(backend([run(2), run(3, { bestMap50: null })]));
    const url = await screen.findByTestId('live-url');
    expect(screen.getByTestId('live-start')).toBeDisabled();
    fireEvent.change(url, { target: { value: ' rtsp://admin:pw@cam:554/live ' } });
    fireEvent.click(screen.getByTestId('live-start'));
    await waitFor(() => expect(screen.getByTestId('live-stop')).toBeInTheDocument());
    expect(calls(f, 'live_start')).toEqual([{ runId: 2, source: ' rtsp://admin:pw@cam:554/live ', conf: 0.4 }]);
    expect(localStorage.getItem('tloom.liveUrl')).toBe('rtsp://cam:554/live');

    live(f, 'open', { type: 'open', classes: ['cat'], width: 1920, height: 1080, device: 'cuda' });
    expect(screen.getByTestId('live-status').textContent).toBe('已连接 · 1920×1080 · 显卡推理');
    live(f, 'frame', {
      type: 'frame',
      w: 100,
      h: 50,
      fps: 11.96,
      ms: 7.6,
      boxes: [
        [1, 2, 3, 4, 0, 0.9],
        [1, 2, 3, 4, 7, 0.5],
      ],
    });
    expect(screen.getByTestId('live-stat').textContent).toContain('12.0 FPS · 推理 8 ms');
    expect(screen.getByTestId('live-stat').textContent).toContain('cat 1');
    expect(screen.getByTestId('live-stat').textContent).toContain('7 1');

    fireEvent.click(screen.getByTestId('live-snapshot'));
    await waitFor(() => expect(calls(f, 'live_snapshot')).toHaveLength(1));
    live(f, 'snapshot', { added: 0, duplicated: 1 });
    await screen.findByText('这张和已有图片重复，没有重复加入');
    live(f, 'snapshot', { error: '相机忙' });
    await screen.findByText('截图失败：相机忙');
    live(f, 'error', { msg: '打不开' });
    expect(screen.getByTestId('live-error').textContent).toContain('打不开');

    // After Stop the overlay no longer reads as connected.
    fireEvent.click(screen.getByTestId('live-stop'));
    live(f, 'stopped', { type: 'stopped' });
    expect(screen.getByTestId('live-stat').textContent).toMatch(/^已停止 · /);
    expect(screen.getByTestId('live-stat').textContent).not.toContain('已连接');
    // A clip that ended by itself keeps saying so when its session stops.
    fireEvent.click(screen.getByTestId('live-start'));
    await waitFor(() => expect(screen.getByTestId('live-stop')).toBeInTheDocument());
    live(f, 'open', { type: 'open', classes: ['cat'], width: 640, height: 360, device: 'cpu' });
    live(f, 'frame', { type: 'frame', w: 100, h: 50, fps: 16.2, ms: 9, boxes: [] });
    live(f, 'ended', { type: 'ended' });
    live(f, 'stopped', { type: 'stopped' });
    expect(screen.getByTestId('live-stat').textContent).toMatch(/^视频播放完毕 · /);
    fireEvent.click(screen.getByTestId('live-start'));
    await waitFor(() => expect(screen.getByTestId('live-stop')).toBeInTheDocument());

    // Another model remounts the panel, which stops the running test.
    const stops = calls(f, 'live_stop').length;
    fireEvent.mouseDown(document.querySelector('[data-testid="deploy-model"] .ant-select-selector')!);
    fireEvent.click(await screen.findByTitle('模型：run3 · mAP50 —'));
    await waitFor(() => expect(calls(f, 'live_stop').length).toBe(stops + 1));
    expect(screen.getByTestId('live-start')).toBeInTheDocument();
  });

  it('exports the ticked formats into the joined folder; a result without path has no Open', async () => {
    localStorage.setItem('tloom.deployParent', '/data/out/');
    localStorage.setItem('tloom.deployTab', 'export');
    const { f } = await mount(
      backend([run(2)], (cmd) =>
        cmd === 'export_formats'
          ? [
              { format: 'onnx', path: '/data/out/m/model.onnx', ok: true, note: '' },
              { format: 'rknn', path: '', ok: false, note: '需要 Linux' },
            ]
          : cmd === 'reveal_path'
            ? Promise.reject('没有文件管理器能打开它，位置在：/data/out/m/model.onnx')
            : undefined,
      ),
    );
    await screen.findByTestId('export-panel');
    expect(screen.getByTestId('export-size').textContent).toContain('512×512');
    fireEvent.click(screen.getByTestId('format-openvino'));
    fireEvent.click(screen.getByTestId('format-rknn'));
    fireEvent.change(screen.getByTestId('export-folder'), { target: { value: 'm' } });
    fireEvent.click(screen.getByTestId('export-run'));
    await screen.findByTestId('export-results');
    expect(calls(f, 'export_formats')).toEqual([
      { runId: 2, formats: ['onnx', 'rknn'], size: 512, outDir: '/data/out/m' },
    ]);
    expect(screen.getAllByRole('button', { name: /^打\s*开$/ })).toHaveLength(1);
    // "Open" with no file manager to take it says where the file is.
    fireEvent.click(screen.getByRole('button', { name: /^打\s*开$/ }));
    await screen.findByText('没有文件管理器能打开它，位置在：/data/out/m/model.onnx');
    fireEvent.click(screen.getByTestId('format-onnx'));
    fireEvent.click(screen.getByTestId('format-rknn'));
    expect(screen.getByTestId('export-run')).toBeDisabled();
  });

  it('warns about two-stage conversions only for the R-CNN models', async () => {
    localStorage.setItem('tloom.deployTab', 'export');
    const cases: [Partial<RunRecord>, boolean][] = [
      [{ config: { model: 'yolox_s', imgSize: 640 } }, false],
      [{ config: { model: 'retinanet_r50', imgSize: 640 } }, false],
      [{ config: { model: 'frcnn_mobilenet', imgSize: 640 } }, true],
      [{ config: { model: 'maskrcnn_r50', imgSize: 640 } }, true],
      [{ config: { model: 'keypointrcnn_r50', imgSize: 640 } }, true],
      [{ config: { model: 'cls_resnet50', imgSize: 224 } }, false],
      [{ engine: 'external', config: { displayName: 'YOLOv8' } }, false],
    ];
    for (const [over, warned] of cases) {
      const { view } = await mount(backend([run(2, over)]));
      await screen.findByTestId('export-panel');
      expect(screen.queryByTestId('export-two-stage') !== null, JSON.stringify(over)).toBe(warned);
      view.unmount();
    }
  });

  it('shows a model name the picker cuts short in full on hover', async () => {
    const name = 'helmet_夜间补充数据_第三轮_从上一版接着训_batch16_640';
    await mount(backend([run(2, { name })]));
    const chosen = await waitFor(() => {
      const e = document.querySelector('[data-testid="deploy-model"] .ant-select-selection-item span');
      expect(e).not.toBeNull();
      return e as HTMLElement;
    });
    // jsdom lays nothing out: the value's box says it is narrower than its text.
    const box = chosen.closest('.ant-select-selection-item') as HTMLElement;
    Object.defineProperty(box, 'scrollWidth', { configurable: true, value: 500 });
    Object.defineProperty(box, 'clientWidth', { configurable: true, value: 300 });
    fireEvent.mouseEnter(chosen);
    expect((await screen.findByRole('tooltip')).textContent).toBe(`模型：${name} · mAP50 0.500`);
  });

  it('keeps the reason of a failed export on the page until the next export', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    localStorage.setItem('tloom.deployParent', '/data/out');
    localStorage.setItem('tloom.deployTab', 'export');
    let fails = true;
    await mount(
      backend([run(2)], (cmd) => {
        if (cmd !== 'export_formats') return undefined;
        if (fails) throw '导出异常：OpenVINO 安装失败：没有网络';
        return [{ format: 'onnx', path: '/data/out/m/model.onnx', ok: true, note: '' }];
      }),
    );
    await screen.findByTestId('export-panel');
    fireEvent.click(screen.getByTestId('export-run'));
    const shown = await screen.findByTestId('export-error');
    expect(shown.textContent).toContain('导出失败');
    expect(shown.textContent).toContain('OpenVINO 安装失败：没有网络');
    // Long after a toast would have gone, the reason is still there.
    await act(async () => {
      vi.advanceTimersByTime(30000);
    });
    expect(screen.getByTestId('export-error').textContent).toContain('OpenVINO 安装失败');
    fails = false;
    fireEvent.click(screen.getByTestId('export-run'));
    await screen.findByTestId('export-results');
    expect(screen.queryByTestId('export-error')).toBeNull();
    vi.useRealTimers();
  });

  it('holds the platform upload panel below the export form only while the platform is switched on', async () => {
    localStorage.setItem('tloom.deployTab', 'export');
    for (const on of ['1', '0']) {
      localStorage.setItem('tloom.vistary', on);
      const { view } = await mount(backend([run(2)], (cmd) => (cmd === 'vy_models' ? [] : undefined)));
      await screen.findByTestId('export-panel');
      expect(screen.queryByText('上传到澄眺 AI 平台') !== null).toBe(on === '1');
      view.unmount();
    }
  });

  it('builds a service package: checks the hours, sends the form, stores no password', async () => {
    localStorage.setItem('tloom.deployParent', '/data');
    localStorage.setItem('tloom.deployTab', 'service');
    const { f } = await mount(backend([run(2)], (cmd) => (cmd === 'build_service' ? '/data/pkg' : undefined)));
    await screen.findByTestId('service-panel');
    fireEvent.change(screen.getByTestId('stream-url-0'), { target: { value: 'rtsp://u:pw@cam/1' } });
    fireEvent.change(screen.getByTestId('service-mqtt-pass'), { target: { value: 's3cret' } });
    fireEvent.change(screen.getByTestId('service-folder'), { target: { value: 'pkg' } });
    fireEvent.change(screen.getByTestId('service-hours'), { target: { value: '07-19' } });
    fireEvent.click(screen.getByTestId('service-build'));
    await screen.findByText('生效时段格式：07:00-19:00');
    expect(calls(f, 'build_service')).toEqual([]);
    fireEvent.change(screen.getByTestId('service-hours'), { target: { value: ' 7:00 - 19:00 ' } });
    fireEvent.click(screen.getByTestId('service-build'));
    await screen.findByTestId('service-done');
    const [sent] = calls(f, 'build_service');
    expect(sent.outDir).toBe('/data/pkg');
    const config = sent.config as Record<string, Record<string, unknown>>;
    expect(config.streams).toEqual([{ name: '摄像头1', url: 'rtsp://u:pw@cam/1' }]);
    expect(config.mqtt.password).toBe('s3cret');
    expect(config.alert.hours).toBe('7:00 - 19:00');
    const stored = localStorage.getItem('tloom.serviceForm')!;
    expect(stored).not.toContain('s3cret');
    expect(stored).not.toContain('pw@');
  });

  it('imports a reflux folder and does nothing when the dialog is cancelled', async () => {
    localStorage.setItem('tloom.deployTab', 'reflux');
    let picked: string | null = null;
    const { f } = await mount(
      backend([run(2)], (cmd) => {
        if (cmd === 'plugin:dialog|open') return picked;
        if (cmd === 'import_images') return { added: 3, duplicated: 1, failed: ['x'] };
        return undefined;
      }),
    );
    fireEvent.click(await screen.findByTestId('reflux-import'));
    await waitFor(() => expect(calls(f, 'plugin:dialog|open')).toHaveLength(1));
    expect(calls(f, 'import_images')).toEqual([]);
    picked = '/site/reflux';
    fireEvent.click(screen.getByTestId('reflux-import'));
    await screen.findByText('导入 3 张，跳过重复 1 张，1 张读取失败');
    expect(calls(f, 'import_images')).toEqual([{ paths: ['/site/reflux'], copy: true }]);
  });
});
