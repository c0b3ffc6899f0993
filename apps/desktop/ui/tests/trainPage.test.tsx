import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import type { RunRecord } from '../src/types';

function run(id: number, over: Partial<RunRecord> = {}): RunRecord {
  return {
    id,
    name: `run${id}`,
    dir: `/p/a/runs/run${id}`,
    engine: 'torchvision',
    status: 'done',
    config: { model: 'yolox_s', epochs: 4, imgSize: 640, batch: 4, images: { train: 8, val: 2, boxes: 20, anns: 20 } },
    bestMap50: 0.5,
    createdAt: 1700000000 + id,
    hasWeights: true,
    hasOnnx: false,
    ...over,
  };
}

interface Backend {
  runs: RunRecord[];
  running?: number | null;
  split?: { train: number; val: number; test: number; unset: number };
  versions?: { id: number; name: string; images: number; createdAt: number }[];
  extra?: InvokeHandler;
}

function backend(b: Backend): InvokeHandler {
  return (cmd, args) => {
    const own = b.extra?.(cmd, args);
    if (own !== undefined) return own;
    switch (cmd) {
      case 'list_runs':
        return [...b.runs];
      case 'split_summary':
        return b.split ?? { train: 8, val: 2, test: 0, unset: 0 };
      case 'running_run':
        return b.running ?? null;
      case 'env_status':
        return { ready: true, gpu: null };
      case 'list_versions':
        return b.versions ?? [];
      case 'run_detail': {
        const r = b.runs.find((x) => x.id === args.id);
        return {
          run: r,
          metrics: [{ loss: 0.5, map50: 0.4, map: 0.2 }],
          eval: null,
          log: [`log of ${args.id}`],
          error: null,
        };
      }
      default:
        return null;
    }
  };
}

async function mount(b: Backend, task = 'detect') {
  vi.resetModules();
  const f = fakeShell(backend(b));
  installShell(f.shell);
  const { default: TrainPage } = await import('../src/pages/TrainPage');
  const project = {
    path: '/p/a',
    name: 'a',
    task: task as 'detect',
    stats: { total: 10, todo: 0, labeled: 10, reviewed: 0, skipped: 0 },
  };
  const utils = render(
    <AntApp>
      <TrainPage project={project} />
    </AntApp>,
  );
  return { f, ...utils };
}

const details = (f: ReturnType<typeof fakeShell>) =>
  f.calls.filter((c) => c.cmd === 'run_detail').map((c) => c.args.id);
const startButton = () => screen.getByTestId('start') as HTMLButtonElement;

afterEach(() => installShell(null));

// The first import of the page and Ant Design is slow on a loaded machine; pay it once, outside a test.
beforeAll(async () => {
  await import('../src/pages/TrainPage');
}, 180000);

describe('Train page', () => {
  it('shows the empty state without runs and asks for no detail', async () => {
    const { f } = await mount({ runs: [] });
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'list_versions')).toBe(true));
    expect(screen.getByText('还没有训练记录')).toBeInTheDocument();
    expect(details(f)).toEqual([]);
  });

  it("speaks of the user's own interpreter, not of installing PyTorch", async () => {
    const own = (error: string | null) => (cmd: string) =>
      cmd === 'env_status'
        ? { ready: false, managed: false, python: '/home/u/venv/bin/python', gpu: null, error }
        : undefined;
    await mount({ runs: [], extra: own('这个路径不是可以运行的 Python：/home/u/venv/bin/python（文件不存在）') });
    await screen.findByText('你选的 Python 还不能训练');
    expect(
      screen.getByText('这个路径不是可以运行的 Python：/home/u/venv/bin/python（文件不存在）'),
    ).toBeInTheDocument();
    expect(screen.queryByText('去安装')).toBeNull();
    expect(screen.queryByText('还没有训练环境')).toBeNull();
    cleanup();
    await mount({ runs: [], extra: own(null) });
    await screen.findByText(/\/home\/u\/venv\/bin\/python 里没有 torch/);
    expect(screen.getByText('去设置')).toBeInTheDocument();
  });

  it('selects the running run even when it is not the newest, and follows only its events', async () => {
    const runs = [run(3), run(2, { status: 'running' }), run(1)];
    const { f } = await mount({ runs, running: 2 });
    await waitFor(() => expect(screen.getByText('log of 2')).toBeInTheDocument());
    expect(details(f)).toEqual([2]);
    expect(startButton().textContent).toContain('已有训练在进行');
    expect(startButton()).toBeDisabled();
    const progress = { type: 'progress', epoch: 2, epochs: 4, iter: 5, iters: 10, loss: 0.12345, eta: 119.6 };
    act(() => {
      f.emit('train-event', { runId: 3, event: progress, project: '/p/a' });
      f.emit('train-event', { runId: 2, event: progress, project: '/p/other' });
    });
    expect(screen.queryByText(/本轮 5\/10/)).toBeNull();
    act(() => f.emit('train-event', { runId: 2, event: progress, project: '/p/a' }));
    await waitFor(() =>
      expect(screen.getByText('第 2 / 4 轮 · 本轮 5/10 · loss 0.1235 · 预计剩余 2 分 0 秒')).toBeInTheDocument(),
    );
    expect(document.querySelector('.ant-progress-text')?.textContent).toBe('37%');

    // The end reloads the list whatever run is shown, so the start button comes back.
    runs[1] = run(2, { status: 'failed' });
    act(() => f.emit('train-event', { runId: 2, event: { type: 'finished', status: 'failed' }, project: '/p/a' }));
    await waitFor(() => expect(startButton().textContent).toContain('开始训练'));
    await waitFor(() => expect(screen.getByText('训练失败，看下方日志')).toBeInTheDocument());
    expect(startButton()).not.toBeDisabled();
  });

  it('warns about a lowered batch and shows it on the run card', async () => {
    const runs = [run(1, { status: 'running' })];
    const { f } = await mount({ runs, running: 1 });
    await waitFor(() => expect(screen.getByText('log of 1')).toBeInTheDocument());
    runs[0] = run(1, { status: 'running', config: { ...runs[0].config, batch: 2, batchRequested: 4 } });
    act(() => f.emit('train-event', { runId: 1, event: { type: 'batch', was: 4, batch: 2 }, project: '/p/a' }));
    await waitFor(() =>
      expect(screen.getByText('显存不够，批大小已从 4 自动调到 2，重新开始训练')).toBeInTheDocument(),
    );
    await waitFor(() => expect(screen.getByText(/批大小 2（显存不够，从 4 自动调小）/)).toBeInTheDocument());
  });

  it('needs trainable images or a version to start', async () => {
    await mount({ runs: [], split: { train: 0, val: 0, test: 0, unset: 0 } });
    await waitFor(() => expect(screen.getByTestId('trainable').textContent).toBe('0'));
    expect(startButton()).toBeDisabled();
    localStorage.setItem('tloom.trainConfig.detect', JSON.stringify({ version: 4 }));
    await mount({
      runs: [],
      split: { train: 0, val: 0, test: 0, unset: 0 },
      versions: [{ id: 4, name: 'v1', images: 9, createdAt: 1 }],
    });
    await waitFor(() => expect(screen.getAllByTestId('start').at(-1)).not.toBeDisabled());
  });

  it('sends a base run or version that is gone as null and restores the rest of the form', async () => {
    localStorage.setItem(
      'tloom.trainConfig.detect',
      JSON.stringify({
        model: 'cls_mobilenet',
        device: 'cpu',
        baseRun: 7,
        version: 9,
        epochs: 3,
        aug: { hflip: true },
      }),
    );
    await mount({ runs: [run(7, { status: 'running' })], running: 7 });
    await waitFor(() => expect(screen.getByText('log of 7')).toBeInTheDocument());
    expect(screen.getByText('从预训练权重开始（从头训）')).toBeInTheDocument();
    expect(screen.getByText('当前数据（10 张）')).toBeInTheDocument();
    // The model of another task was replaced by the task's defaults, and stored.
    expect(JSON.parse(localStorage.getItem('tloom.trainConfig.detect')!)).toMatchObject({
      model: 'yolox_s',
      imgSize: 640,
      batch: 4,
      epochs: 50,
      device: 'cpu',
      baseRun: 7,
      version: 9,
      aug: { hflip: true },
    });
  });

  it('reloads the list when a run that is not shown finishes', async () => {
    const runs = [run(2), run(1, { status: 'running' })];
    const { f } = await mount({ runs });
    await waitFor(() => expect(screen.getByText('log of 2')).toBeInTheDocument());
    expect(startButton()).toBeDisabled();
    runs[1] = run(1, { status: 'done' });
    act(() => f.emit('train-event', { runId: 1, event: { type: 'finished', status: 'done' }, project: '/p/a' }));
    await waitFor(() => expect(startButton()).not.toBeDisabled());
    expect(details(f)).toEqual([2]);
  });

  it('starts with the form and selects the new run', async () => {
    let sent: Record<string, unknown> | null = null;
    const runs: RunRecord[] = [run(7, { status: 'done' })];
    localStorage.setItem('tloom.trainConfig.detect', JSON.stringify({ baseRun: 7, version: 9 }));
    const { f } = await mount({
      runs,
      extra: (cmd, args) => {
        if (cmd === 'start_training') {
          sent = args.config as Record<string, unknown>;
          runs.unshift(run(8, { status: 'running' }));
          return 8;
        }
        return undefined;
      },
    });
    await waitFor(() => expect(screen.getByText('log of 7')).toBeInTheDocument());
    await waitFor(() => expect(startButton()).not.toBeDisabled());
    fireEvent.click(startButton());
    await waitFor(() => expect(screen.getByText('log of 8')).toBeInTheDocument());
    expect(sent).toMatchObject({ model: 'yolox_s', baseRun: 7, version: null });
    expect(f.calls.filter((c) => c.cmd === 'split_summary')).toHaveLength(2);
    await waitFor(() => expect(screen.getByText('已开始训练')).toBeInTheDocument());
  });

  it('states the epochs a run trained when it ended before its plan', async () => {
    const config = { model: 'yolox_s', epochs: 50, imgSize: 640 };
    const runs = [
      run(4, { status: 'stopped', config, epochsTrained: 8 }),
      run(3, { status: 'interrupted', config, epochsTrained: 3 }),
      run(2, { status: 'done', config, epochsTrained: 50 }),
      run(1, { status: 'stopped', config: { ...config, epochs: 8 }, epochsTrained: 8 }),
    ];
    await mount({ runs });
    await waitFor(() => expect(screen.getByText('log of 4')).toBeInTheDocument());
    const rows = [...document.querySelectorAll('.ant-table-tbody tr')].map((tr) => tr.textContent ?? '');
    expect(rows).toHaveLength(4);
    expect(rows[0]).toContain('8 / 50（已停止）');
    expect(rows[1]).toContain('3 / 50（已中断）');
    expect(rows[2]).toContain('YOLOX-S');
    expect(rows[2]).not.toContain('/ 50');
    expect(rows[3]).not.toContain('/ 8');
  });

  it('keeps at most eight ticked runs and never a running one', async () => {
    const runs = Array.from({ length: 10 }, (_, i) => run(10 - i, i === 0 ? { status: 'running' } : {}));
    await mount({ runs, running: 10 });
    await waitFor(() => expect(screen.getByText('log of 10')).toBeInTheDocument());
    const boxes = () => [...document.querySelectorAll('.ant-table-tbody .ant-checkbox-input')] as HTMLInputElement[];
    expect(boxes()[0]).toBeDisabled();
    for (const b of boxes().slice(1)) fireEvent.click(b);
    const checked = boxes().filter((b) => b.checked).length;
    expect(checked).toBe(8);
    expect(screen.getByText('对比所选（8）')).toBeInTheDocument();
  });
});
