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
    config: { model: 'yolox_s' },
    bestMap50: 0.5,
    createdAt: 1700000000 + id,
    hasWeights: true,
    hasOnnx: false,
    ...over,
  };
}

const split = (over: Record<string, unknown> = {}) => ({
  images: 12,
  map50: 0.812,
  map: 0.5,
  precision: 0.9,
  recall: 0.55,
  perClass: [{ index: 0, name: 'helmet', gt: 20, precision: 0.9, recall: 0.55, ap50: 0.7 }],
  confusion: [
    [5, 1],
    [2, 0],
  ],
  errors: [
    { imageId: 7, missed: 1, extra: 0, wrong: 0 },
    { imageId: 8, missed: 0, extra: 2, wrong: 0 },
  ],
  thresholds: {
    best: { conf: 0.4, precision: 0.8, recall: 0.7 },
    curve: [
      { conf: 0.2, precision: 0.6, recall: 0.9, f1: 0.72, tp: 9, fp: 6, fn: 1 },
      { conf: 0.4, precision: 0.8, recall: 0.7, f1: 0.75, tp: 7, fp: 2, fn: 3 },
    ],
    perClass: [],
  },
  ...over,
});

type Evals = Record<number, Record<string, unknown> | null>;

function backend(runs: RunRecord[], evals: Evals, extra?: InvokeHandler): InvokeHandler {
  return (cmd, args) => {
    const own = extra?.(cmd, args);
    if (own !== undefined) return own;
    switch (cmd) {
      case 'list_runs':
        return runs;
      case 'run_detail':
        return {
          run: runs.find((r) => r.id === args.id),
          metrics: [],
          eval: evals[args.id as number] ?? null,
          log: [],
          error: null,
        };
      case 'list_labels':
        return [
          { id: 1, name: '人', color: '#f00', count: 0, prompt: null, description: null },
          { id: 2, name: '车', color: '#0f0', count: 0, prompt: null, description: null },
        ];
      default:
        return null;
    }
  };
}

async function mount(handler: InvokeHandler, task = 'detect', lang?: 'en') {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  if (lang) {
    const [{ setLanguageState }, table] = await Promise.all([import('../src/i18n'), import('../locales/en.json')]);
    setLanguageState(lang, table.default as Record<string, string>);
  }
  const { default: EvalPage } = await import('../src/pages/EvalPage');
  const project = {
    path: '/p/a',
    name: 'helmet',
    task: task as 'detect',
    stats: { total: 1, todo: 0, labeled: 1, reviewed: 0, skipped: 0 },
  };
  render(
    <AntApp>
      <EvalPage project={project} />
    </AntApp>,
  );
  return f;
}

const calls = (f: ReturnType<typeof fakeShell>, cmd: string) => f.calls.filter((c) => c.cmd === cmd);

afterEach(() => installShell(null));

beforeAll(async () => {
  await import('../src/pages/EvalPage');
  await import('../src/pages/train/ExternalModelDialog');
}, 180000);

describe('Evaluate page', () => {
  it('lists only runs with weights and shows the empty page without one', async () => {
    const f = await mount(backend([run(2, { hasWeights: false })], {}));
    await waitFor(() => expect(calls(f, 'list_runs')).toHaveLength(1));
    expect(screen.getByText('还没有训练好的模型，先去「训练」页训练一个')).toBeInTheDocument();
    expect(calls(f, 'run_detail')).toEqual([]);
  });

  it('shows a test-only result without a switch, its cards, matrix and errors', async () => {
    const f = await mount(
      backend([run(3, { hasWeights: false }), run(2)], {
        2: { classes: ['helmet'], bestEpoch: 9, splits: { test: split() } },
      }),
    );
    await waitFor(() => expect(screen.getByTestId('eval-cards')).toBeInTheDocument());
    expect(calls(f, 'run_detail').map((c) => c.args.id)).toEqual([2]);
    expect(screen.queryByTestId('eval-split')).toBeNull();
    expect(screen.getByTestId('eval-description').textContent).toBe(
      '用第 9 轮的最好模型，在测试集上（12 张）。 置信度阈值 0.25，IoU 0.5。',
    );
    const kpis = [...screen.getByTestId('eval-cards').querySelectorAll('.kpi')].map((k) => k.textContent);
    expect(kpis).toEqual(['0.812', '0.500', '90.0%', '55.0%']);
    // One more row and column for the background; the threshold card opens on the best point.
    const cm = screen.getByTestId('confusion');
    expect(cm.querySelectorAll('thead th')).toHaveLength(3);
    expect(cm.querySelector('thead')!.textContent).toBe('helmet背景');
    expect((cm.querySelectorAll('tbody td')[3] as HTMLElement).style.background).toBe('transparent');
    expect(screen.getByTestId('threshold-point').textContent).toContain('找对 7、误报 2、漏掉 3');
    expect(screen.getByText('全部 2')).toBeInTheDocument();
    expect(screen.getByText('有漏检 1')).toBeInTheDocument();
    expect(screen.getByTestId('eval-errors').querySelectorAll('.thumb')).toHaveLength(2);
    fireEvent.click(screen.getByText('有误报 1'));
    await waitFor(() => expect(screen.getByTestId('eval-errors').querySelectorAll('.thumb')).toHaveLength(1));
    expect(screen.getByTestId('eval-errors').querySelector('.nm')!.textContent).toBe('误 2 ');
    // The false-positive test gets the recommended threshold.
    expect(screen.getByTestId('fp-panel').querySelector('input[aria-valuenow]')?.getAttribute('aria-valuenow')).toBe(
      '0.4',
    );
  });

  it('re-evaluates an external run without a result, showing the log line while it runs', async () => {
    let release: (() => void) | null = null;
    const evals: Evals = { 5: null };
    const f = await mount(
      backend([run(5, { engine: 'external', config: { displayName: 'yolo' } })], evals, (cmd) => {
        if (cmd === 'evaluate_run')
          return new Promise<null>((resolve) => {
            release = () => {
              evals[5] = {
                classes: ['helmet'],
                reevaluated: true,
                evaluatedAt: 1700000000,
                splits: { val: split({ thresholds: undefined }) },
              };
              resolve(null);
            };
          });
        return undefined;
      }),
    );
    await waitFor(() =>
      expect(
        screen.getByText('导入的外部模型还没有评估，点「用当前数据评估」算一下它在你数据上的表现'),
      ).toBeInTheDocument(),
    );
    expect(screen.getByTestId('eval-report')).toBeDisabled();
    fireEvent.click(screen.getByTestId('eval-run'));
    await waitFor(() => expect(f.listenerCount('eval-log')).toBe(1));
    act(() => f.emit('eval-log', '评估中 3/12'));
    await waitFor(() => expect(screen.getByTestId('eval-log').textContent).toBe('评估中 3/12'));
    await act(async () => release!());
    await waitFor(() => expect(screen.getByText('评估完成')).toBeInTheDocument());
    expect(f.listenerCount('eval-log')).toBe(0);
    expect(screen.queryByTestId('eval-log')).toBeNull();
    expect(screen.getByTestId('no-thresholds')).toBeInTheDocument();
    expect(screen.getByTestId('eval-description').textContent).toMatch(
      /^用 .+ 时的数据重新评估，在验证集上（12 张）。/,
    );
    expect(calls(f, 'list_runs')).toHaveLength(2);
  });

  it('shows the failure of the report export and proposes the joined file name', async () => {
    const f = await mount(
      backend([run(2)], { 2: { classes: ['helmet'], splits: { val: split() } } }, (cmd) => {
        if (cmd === 'plugin:dialog|save') return '/out/r.html';
        if (cmd === 'export_report') return Promise.reject('unknown command: export_report');
        return undefined;
      }),
    );
    await waitFor(() => expect(screen.getByTestId('eval-report')).not.toBeDisabled());
    fireEvent.click(screen.getByTestId('eval-report'));
    await waitFor(() => expect(screen.getByText('unknown command: export_report')).toBeInTheDocument());
    const opts = calls(f, 'plugin:dialog|save')[0].args.options as { defaultPath: string; title: string };
    expect(opts).toMatchObject({ title: '保存交付报告', defaultPath: 'helmet_run2_模型报告.html' });
    expect(calls(f, 'export_report')[0].args).toEqual({ runId: 2, path: '/out/r.html' });
  });

  it('exports the report under the English default name and offers its folder', async () => {
    const f = await mount(
      backend([run(2, { name: 'run 2' })], { 2: { classes: ['helmet'], splits: { val: split() } } }, (cmd) => {
        if (cmd === 'plugin:dialog|save') return '/out/交付.html';
        if (cmd === 'reveal_path') return Promise.reject('no file manager');
        return undefined;
      }),
      'detect',
      'en',
    );
    await waitFor(() => expect(screen.getByTestId('eval-report')).not.toBeDisabled());
    fireEvent.click(screen.getByTestId('eval-report'));
    await waitFor(() =>
      expect(
        screen.getByText('Report exported. Open it in a browser and use "Print → Save as PDF".', { exact: false }),
      ).toBeInTheDocument(),
    );
    const opts = calls(f, 'plugin:dialog|save')[0].args.options as {
      defaultPath: string;
      filters: { name: string; extensions: string[] }[];
    };
    expect(opts.defaultPath).toBe('helmet_run 2_model_report.html');
    expect(opts.filters).toEqual([{ name: 'HTML report', extensions: ['html'] }]);
    expect(calls(f, 'export_report')[0].args).toEqual({ runId: 2, path: '/out/交付.html' });
    fireEvent.click(screen.getByText('Show in folder'));
    await waitFor(() => expect(calls(f, 'reveal_path')).toHaveLength(1));
    expect(calls(f, 'reveal_path')[0].args).toEqual({ path: '/out/交付.html' });
    expect(screen.queryByText('no file manager')).toBeNull();
  });

  it('in a classify project shows no false-positive panel and no error filter', async () => {
    const evalResult = {
      classes: ['cat', 'dog'],
      splits: { val: split({ errors: [{ imageId: 3, gt: 0, pred: 1 }], thresholds: undefined }), test: split() },
    };
    await mount(backend([run(2, { config: { model: 'cls_mobilenet' } })], { 2: evalResult }), 'classify');
    await waitFor(() => expect(screen.getByTestId('eval-cards')).toBeInTheDocument());
    expect(screen.getByTestId('eval-split')).toBeInTheDocument();
    expect(screen.queryByTestId('fp-panel')).toBeNull();
    expect(screen.queryByTestId('error-filter')).toBeNull();
    expect(screen.getByText('分错 1 张，按模型把握从高到低（越靠前越可能是标错了）')).toBeInTheDocument();
    expect(screen.getByText('标「cat」→ 判「dog」')).toBeInTheDocument();
    expect(screen.getByTestId('eval-cards').querySelector('.kpi')!.textContent).toBe('81.2%');
  });
});

describe('False-positive test panel', () => {
  async function panel(extra: InvokeHandler) {
    const f = await mount(backend([run(2)], { 2: { classes: ['helmet'], splits: { val: split() } } }, extra));
    await waitFor(() => expect(screen.getByTestId('fp-panel')).toBeInTheDocument());
    return f;
  }

  it('hides the minutes for a file, sends maxSeconds 0, lists alarms and adds those with a frame', async () => {
    let finish: ((v: unknown) => void) | null = null;
    const f = await panel((cmd) => {
      if (cmd === 'fp_test') return new Promise((r) => (finish = r));
      if (cmd === 'import_negatives') return 1;
      return undefined;
    });
    fireEvent.change(screen.getByTestId('fp-source'), { target: { value: ' /v/yard.mp4 ' } });
    expect(screen.queryByTestId('fp-minutes')).toBeNull();
    fireEvent.click(screen.getByTestId('fp-start'));
    await waitFor(() => expect(calls(f, 'fp_test')).toHaveLength(1));
    expect(calls(f, 'fp_test')[0].args.config).toEqual({
      runId: 2,
      source: '/v/yard.mp4',
      conf: 0.4,
      fps: 2,
      maxSeconds: 0,
      consecutive: 1,
      cooldown: 10,
    });
    expect(localStorage.getItem('tloom.fpSource')).toBe('/v/yard.mp4');
    act(() => {
      f.emit('fptest', { type: 'progress', seconds: 30, total: 120, alarms: 1 });
      f.emit('fptest', { type: 'alarm', t: 65, labels: ['helmet'], preview: 'AAAA', path: '/c/a.jpg' });
      f.emit('fptest', { type: 'alarm', t: 70, labels: ['helmet', 'x'], preview: 'AAAA' });
    });
    await waitFor(() => expect(screen.getByText('已测 30 秒 · 报警 1 次')).toBeInTheDocument());
    expect([...screen.getByTestId('fp-alarms').querySelectorAll('.nm')].map((n) => n.textContent)).toEqual([
      '1:05 helmet',
      '1:10 helmet、x',
    ]);
    expect(screen.queryByTestId('fp-negatives')).toBeNull();
    await act(async () => finish!({ seconds: 120, alarms: 2, perHour: 0.9999999999999999, perClass: {} }));
    await waitFor(() => expect(screen.getByTestId('fp-result')).toBeInTheDocument());
    // Rounded as the page's other figures are, not the division's last digits.
    expect(screen.getByTestId('fp-per-hour').textContent).toBe('1.0');
    expect(screen.getByTestId('fp-per-class').textContent).toBe('没有误报');
    expect(screen.getByTestId('fp-per-hour').style.color).toBe('');
    expect(f.listenerCount('fptest')).toBe(0);
    fireEvent.click(screen.getByTestId('fp-negatives'));
    await waitFor(() =>
      expect(document.querySelector('.ant-modal-confirm-title')?.textContent).toBe('把 1 张误报帧加进数据集？'),
    );
    fireEvent.click(screen.getByRole('button', { name: /加\s?入/ }));
    await waitFor(() => expect(screen.getByText('已加入 1 张负样本')).toBeInTheDocument());
    expect(calls(f, 'import_negatives')[0].args).toEqual({ paths: ['/c/a.jpg'] });
  }, 90000);

  it('for a stream shows the minutes, sends them in seconds and stores the address without its user part', async () => {
    const f = await panel((cmd) => (cmd === 'fp_test' ? Promise.reject('误报测试没有返回结果') : undefined));
    fireEvent.change(screen.getByTestId('fp-source'), { target: { value: 'rtsp://admin:p@ss@cam/live' } });
    expect(screen.getByTestId('fp-minutes')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('fp-start'));
    await waitFor(() => expect(screen.getByText('误报测试没有返回结果')).toBeInTheDocument());
    expect(calls(f, 'fp_test')[0].args.config).toMatchObject({ source: 'rtsp://admin:p@ss@cam/live', maxSeconds: 600 });
    expect(localStorage.getItem('tloom.fpSource')).toBe('rtsp://cam/live');
    expect(screen.getByTestId('fp-start')).toBeInTheDocument();
  });
});

describe('External model dialog', () => {
  async function dialog(extra: InvokeHandler) {
    vi.resetModules();
    const f = fakeShell(backend([], {}, extra));
    installShell(f.shell);
    const { default: ExternalModelDialog } = await import('../src/pages/train/ExternalModelDialog');
    const done = vi.fn();
    render(
      <AntApp>
        <ExternalModelDialog open onClose={() => {}} onDone={done} />
      </AntApp>,
    );
    await waitFor(() => expect(calls(f, 'list_labels')).toHaveLength(1));
    return { f, done };
  }
  const ok = () => screen.getByRole('button', { name: /导\s?入/ }) as HTMLButtonElement;
  const ticks = () =>
    [...screen.getByTestId('onnx-ticks').querySelectorAll('input[type="checkbox"]')] as HTMLInputElement[];

  it('ticks the classes named like project labels, keeps OK disabled with none ticked, sends their indexes', async () => {
    const { f, done } = await dialog((cmd) => {
      if (cmd === 'plugin:dialog|open') return '/m/Best.ONNX';
      if (cmd === 'inspect_onnx')
        return {
          kind: 'yolov5',
          imgSize: 0,
          classes: ['person', '人', '车'],
          numClasses: 3,
          outputs: [{ name: 'out', shape: [1, 8, 25200] }],
        };
      if (cmd === 'import_onnx') return 11;
      return undefined;
    });
    expect(ok()).toBeDisabled();
    fireEvent.click(screen.getByTestId('onnx-pick'));
    await waitFor(() => expect(screen.getByTestId('onnx-ticks')).toBeInTheDocument());
    expect((screen.getByTestId('onnx-name') as HTMLInputElement).value).toBe('Best');
    expect(ticks().map((t) => t.checked)).toEqual([false, true, true]);
    expect(screen.getByText('输出：out [1, 8, 25200]')).toBeInTheDocument();
    fireEvent.click(ticks()[1]);
    fireEvent.click(ticks()[2]);
    expect(ok()).toBeDisabled();
    fireEvent.click(ticks()[2]);
    fireEvent.click(ticks()[1]);
    fireEvent.change(screen.getByTestId('onnx-name'), { target: { value: '  ' } });
    expect(ok()).not.toBeDisabled();
    fireEvent.click(ok());
    await waitFor(() => expect(done).toHaveBeenCalledWith(11));
    expect(calls(f, 'import_onnx')[0].args).toEqual({
      path: '/m/Best.ONNX',
      model: { name: '外部模型', kind: 'yolov5', classes: ['person', '人', '车'], imgSize: 640, useClasses: [1, 2] },
    });
  }, 90000);

  it('ticks all when no name matches, sends null, and resets ticks when the text changes', async () => {
    const { f } = await dialog((cmd) => {
      if (cmd === 'plugin:dialog|open') return '/m/x.onnx';
      if (cmd === 'inspect_onnx')
        return { kind: 'yolov8', imgSize: 416, classes: ['a', 'b'], numClasses: 0, outputs: [] };
      if (cmd === 'import_onnx') return 3;
      return undefined;
    });
    fireEvent.click(screen.getByTestId('onnx-pick'));
    await waitFor(() => expect(screen.getByTestId('onnx-ticks')).toBeInTheDocument());
    expect(ticks().map((t) => t.checked)).toEqual([true, true]);
    fireEvent.click(ticks()[0]);
    fireEvent.change(screen.getByTestId('onnx-classes'), { target: { value: 'a\n人\nc' } });
    expect(ticks().map((t) => t.checked)).toEqual([false, true, false]);
    fireEvent.change(screen.getByTestId('onnx-classes'), { target: { value: 'a\nb' } });
    fireEvent.click(ok());
    await waitFor(() => expect(calls(f, 'import_onnx')).toHaveLength(1));
    expect(calls(f, 'import_onnx')[0].args.model).toMatchObject({
      classes: ['a', 'b'],
      imgSize: 416,
      useClasses: null,
    });
  }, 90000);
});
