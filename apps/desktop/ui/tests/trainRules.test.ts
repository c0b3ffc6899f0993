import { describe, expect, it } from 'vitest';
import {
  changeModel,
  defaultTrainConfig,
  eligibleBaseRuns,
  epochsText,
  fitFormToTask,
  loadTrainForm,
  modelDisplayName,
  progressPercent,
  recommendedModel,
  saveTrainForm,
} from '../src/pages/train/catalog';
import { chartGeometry, formatElapsed, formatRemaining } from '../src/pages/train/chart';
import { augText, bestCompanion, classRows, settingRows } from '../src/pages/train/RunCompareDialog';
import type { RunDetail, RunRecord } from '../src/types';

function run(id: number, over: Partial<RunRecord> = {}): RunRecord {
  return {
    id,
    name: `r${id}`,
    dir: `/p/runs/r${id}`,
    engine: 'torchvision',
    status: 'done',
    config: { model: 'yolox_s', epochs: 10 },
    bestMap50: null,
    createdAt: 1000 + id,
    hasWeights: true,
    hasOnnx: false,
    ...over,
  };
}

describe('model change', () => {
  it.each([
    [
      'detect',
      { model: 'yolox_s', imgSize: 640, epochs: 30 },
      'frcnn_mobilenet',
      { model: 'frcnn_mobilenet', imgSize: 640 },
    ],
    [
      'detect',
      { model: 'frcnn_mobilenet', imgSize: 800, epochs: 30 },
      'yolox_nano',
      { model: 'yolox_nano', imgSize: 416, epochs: 50 },
    ],
    ['detect', { model: 'frcnn_mobilenet', imgSize: 800, epochs: 80 }, 'yolox_s', { model: 'yolox_s', imgSize: 640 }],
    ['detect', { model: 'frcnn_mobilenet', imgSize: 800, epochs: 30 }, 'retinanet_r50', { model: 'retinanet_r50' }],
    ['detect', { model: 'yolox_s', imgSize: 640, epochs: 30 }, 'ssdlite', { model: 'ssdlite', imgSize: 640 }],
    ['classify', { model: 'cls_mobilenet', imgSize: 224, epochs: 30 }, 'cls_resnet50', { model: 'cls_resnet50' }],
  ])('%s: %o to %s', (task, from, to, patch) => {
    const form = { ...defaultTrainConfig(task), ...from };
    expect(changeModel(form, to, task)).toEqual(patch);
  });
});

describe('recommended model', () => {
  it.each([
    ['detect', 4096, false, 'yolox_s'],
    ['detect', 3799, false, 'yolox_tiny'],
    ['detect', 8000, false, 'yolox_m'],
    ['detect', 0, true, 'yolox_s'],
    ['segment', 8000, false, 'maskrcnn_r50_v2'],
    ['segment', 7999, false, 'maskrcnn_r50'],
    ['pose', 0, false, 'keypointrcnn_r50'],
    ['classify', 6000, false, 'cls_efficientnet'],
    ['classify', 5999, false, 'cls_mobilenet'],
  ])('%s with %d MB (mac %s)', (task, mb, mac, want) => {
    expect(recommendedModel(task, mb, mac)).toBe(want);
  });
});

describe('chart geometry', () => {
  it('gives a flat series a range of one above its value', () => {
    const g = chartGeometry({ series: [{ name: 'loss', color: '#fff', values: [0.5, 0.5, 0.5] }], xMax: 3 });
    expect([g.yMin, g.yMax]).toEqual([0.5, 1.5]);
  });
  it('draws a dot for a single point and nothing for only gaps', () => {
    const g = chartGeometry({
      series: [
        { name: 'a', color: '#1', values: [null, 0.4, Number.NaN] },
        { name: 'b', color: '#2', values: [null, null] },
      ],
      xMax: 3,
      yMin: 0,
      yMax: 1,
    });
    expect(g.lines[0].dot).toEqual({ x: 44 + (2 / 3) * 544, y: 10 + 0.6 * 168 });
    expect(g.lines[0].points).toBe('406.7,110.8');
    expect(g.lines[1]).toMatchObject({ points: '', dot: null });
  });
  it('labels distinct positions: xMax 3 gives 1, 2, 3', () => {
    expect(chartGeometry({ series: [], xMax: 3 }).xLabels.map((l) => l.position)).toEqual([1, 2, 3]);
    expect(chartGeometry({ series: [], xMax: 0 }).xLabels.map((l) => l.position)).toEqual([1]);
    expect(chartGeometry({ series: [], xMax: 50 }).xLabels.map((l) => l.position)).toEqual([1, 13, 25, 38, 50]);
  });
  it('joins across gaps', () => {
    const g = chartGeometry({ series: [{ name: 'a', color: '#1', values: [0, null, 1] }], xMax: 3, yMin: 0, yMax: 1 });
    expect(g.lines[0].points.split(' ')).toHaveLength(2);
  });
});

describe('durations', () => {
  it.each([
    [59.4, '59 秒', '59 秒'],
    [59.6, '1 分', '1 分 0 秒'],
    [119.6, '2 分', '2 分 0 秒'],
    [7170, '2 时 0 分', '2 小时 0 分'],
    [3661, '1 时 1 分', '1 小时 1 分'],
    [null, '—', '—'],
    [Number.POSITIVE_INFINITY, '—', '—'],
  ])('%s s', (secs, elapsed, remaining) => {
    expect(formatElapsed(secs)).toBe(elapsed);
    expect(formatRemaining(secs)).toBe(remaining);
  });
});

describe('progress', () => {
  it.each([
    [{ epoch: 2, epochs: 4, iter: 5, iters: 10 }, 0, 4, 37],
    [{ epoch: 2, epochs: 4, iter: 5, iters: 0 }, 0, 4, 0],
    [{ epoch: 2, epochs: 0, iter: 5, iters: 10 }, 0, 4, 0],
    [{ epoch: 2, iter: 5 }, 0, 4, 0],
    [null, 3, 4, 75],
    [null, 3, 0, 0],
  ])('%o with %d metric lines of %d epochs', (live, lines, epochs, want) => {
    expect(progressPercent(live, lines, epochs)).toBe(want);
  });
});

describe('names, form and base runs', () => {
  it('names models of runs', () => {
    expect(modelDisplayName(run(1))).toBe('YOLOX-S');
    expect(modelDisplayName(run(1, { config: { model: 'my_net' } }))).toBe('my_net');
    expect(modelDisplayName(run(1, { config: {} }))).toBe('');
    expect(modelDisplayName(run(1, { engine: 'external', config: { displayName: 'YOLOv8' } }))).toBe('YOLOv8（外部）');
    expect(modelDisplayName(run(1, { engine: 'external', config: { displayName: '' } }))).toBe('外部模型');
  });

  it.each([
    ['stopped', 8, 50, '8 / 50（已停止）'],
    ['interrupted', 0, 50, '0 / 50（已中断）'],
    ['failed', 12, 50, '12 / 50（失败）'],
    ['running', 3, 50, '3 / 50（训练中）'],
    ['stopped', 50, 50, '50'],
    ['done', 49, 50, '50'],
    ['stopped', undefined, 50, '50'],
  ])('epochs of a %s run with %s of %d trained', (status, trained, planned, want) => {
    const r = run(1, { status: status as RunRecord['status'], config: { epochs: planned }, epochsTrained: trained });
    expect(epochsText(r)).toBe(want);
  });

  it('takes the epochs of an external run as nothing, and a count handed in over the list', () => {
    expect(epochsText(run(1, { engine: 'external', config: {} }))).toBe('');
    expect(epochsText(run(1, { status: 'stopped', config: { epochs: 50 }, epochsTrained: 50 }), 8)).toBe(
      '8 / 50（已停止）',
    );
  });

  it('restores the stored form per task, with the old shared key for detection', () => {
    expect(loadTrainForm('segment')).toMatchObject({
      model: 'maskrcnn_r50',
      imgSize: 640,
      batch: 2,
      epochs: 30,
      lr: 0.01,
    });
    localStorage.setItem('tloom.trainConfig', JSON.stringify({ epochs: 77 }));
    expect(loadTrainForm('detect').epochs).toBe(77);
    expect(loadTrainForm('classify').epochs).toBe(30);
    saveTrainForm('detect', { ...defaultTrainConfig('detect'), epochs: 12 });
    expect(loadTrainForm('detect').epochs).toBe(12);
    localStorage.setItem('tloom.trainConfig.pose', '{oops');
    expect(loadTrainForm('pose')).toEqual(defaultTrainConfig('pose'));
  });

  it('fits a form of another task to this one and keeps the rest', () => {
    const stored = {
      ...defaultTrainConfig('detect'),
      device: 'cpu' as const,
      aug: { hflip: true },
      version: 3,
      baseRun: 9,
    };
    expect(fitFormToTask(stored, 'detect')).toBeNull();
    expect(fitFormToTask(stored, 'classify')).toEqual({
      ...stored,
      model: 'cls_mobilenet',
      imgSize: 224,
      batch: 32,
      epochs: 30,
      lr: 0.01,
    });
  });

  it('offers only trained, finished runs of the task with weights as base runs', () => {
    const runs = [
      run(1),
      run(2, { status: 'running' }),
      run(3, { hasWeights: false }),
      run(4, { engine: 'external' }),
      run(5, { config: { model: 'cls_mobilenet' } }),
      run(6, { status: 'stopped' }),
    ];
    expect(eligibleBaseRuns(runs, 'detect').map((r) => r.id)).toEqual([1, 6]);
  });
});

describe('comparison rows', () => {
  const detail = (
    r: RunRecord,
    metrics: Record<string, unknown>[] = [],
    evalResult: Record<string, unknown> | null = null,
  ): RunDetail => ({
    run: r,
    metrics,
    eval: evalResult,
    log: [],
    error: null,
  });

  it('differs only in the result rows for runs of the same settings', () => {
    const rows = settingRows(
      [detail(run(1, { bestMap50: 0.5 }), [{ map50: 0.5, map: 0.2, time: 65 }]), detail(run(2, { bestMap50: 0.6 }))],
      'detect',
    );
    const differing = rows.filter((r) => !r.plain && new Set(r.values).size > 1).map((r) => r.key);
    expect(differing).toEqual(['best', 'bestm']);
    expect(rows.find((r) => r.key === 'time')?.values).toEqual(['1 分', '—']);
    const cls = settingRows([detail(run(1, { bestMap50: 0.915 }))], 'classify');
    expect(cls.find((r) => r.key === 'best')?.values).toEqual(['91.5%']);
  });

  it('reads augmentation, the companion metric and per-class scores', () => {
    expect(augText({})).toBe('默认');
    expect(augText({ aug: { hflip: true, scale: 1, blur: 0 } })).toBe('左右翻转、多尺度');
    expect(augText({ aug: { hflip: false } })).toBe('关闭');
    expect(
      bestCompanion([
        { map50: 0.5, map: 0.1 },
        { map50: 0.7, map: 0.3 },
        { map50: 0.7, map: 0.9 },
      ]),
    ).toBe(0.3);
    expect(bestCompanion([])).toBeNull();
    const ev = (cls: string[], perClass: unknown[], split = 'val') => ({
      classes: cls,
      splits: { [split]: { perClass } },
    });
    const rows = classRows([
      detail(
        run(1),
        [],
        ev(
          ['cat', 'dog'],
          [
            { name: 'cat', ap50: 0.5 },
            { name: 'dog', ap50: 0.4 },
          ],
        ),
      ),
      detail(run(2)),
      detail(run(3), [], ev(['dog', 'bird'], [{ name: 'bird', ap50: 0.9 }], 'test')),
    ]);
    expect(rows).toEqual([
      { name: 'cat', values: [0.5, null, null] },
      { name: 'dog', values: [0.4, null, null] },
      { name: 'bird', values: [null, null, 0.9] },
    ]);
  });
});
