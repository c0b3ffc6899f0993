import { describe, expect, it } from 'vitest';
import {
  AUG_FIELDS,
  augValueText,
  currentAug,
  matchPreset,
  presetValue,
  rowShown,
  withField,
} from '../src/pages/train/augmentation';
import {
  chosenClasses,
  classNamesOf,
  defaultTicks,
  modelNameFromPath,
  outputsText,
  proposedSize,
} from '../src/pages/train/external';
import {
  alarmClock,
  appendAlarm,
  fpConfig,
  fpPercent,
  negativePaths,
  perClassText,
  perHourBad,
  readFpEvent,
  storableSource,
  type FpAlarm,
} from '../src/pages/eval/fpRules';
import {
  cellColor,
  chooseSplit,
  classifyCounts,
  defaultThreshold,
  errorCount,
  filterErrors,
  formatPercent,
  matrixMax,
  reportFileName,
  thresholdStart,
  type EvalResult,
  type SplitResult,
} from '../src/pages/eval/evalRules';

describe('augmentation presets', () => {
  it.each([
    ['detect without a stored value', undefined, 'detect', 'default'],
    ['classify without a stored value', undefined, 'classify', 'default'],
    ['an empty stored object', {}, 'segment', 'default'],
    ['the off preset', { hflip: false }, 'detect', 'off'],
    ['classify off keeps the crop at 1', { hflip: false, brightness: 0, contrast: 0, crop: 1 }, 'classify', 'off'],
    ['detect light', { brightness: 0.15, contrast: 0.15, saturation: 0.15, scale: 0.1 }, 'detect', 'light'],
    ['pose strong', presetValue('strong', 'pose'), 'pose', 'strong'],
    ['classify standard', presetValue('standard', 'classify'), 'classify', 'standard'],
    ['the detect light values in a classify project', presetValue('light', 'detect'), 'classify', null],
    ['one slider away from default', { blur: 0.05 }, 'detect', null],
    ['a wrongly typed field is ignored', { hflip: 'yes', brightness: 'x' }, 'detect', 'default'],
  ])('%s', (_n, aug, task, want) => {
    expect(matchPreset(currentAug(aug as Record<string, unknown> | undefined, task), task)).toBe(want);
  });

  it('moving a slider away and back makes the preset current again', () => {
    const v = currentAug(presetValue('standard', 'detect'), 'detect');
    const moved = withField(v, 'blur', 0.15);
    expect(matchPreset(moved, 'detect')).toBeNull();
    expect(matchPreset(withField(moved, 'blur', 0.1), 'detect')).toBe('standard');
  });

  it('defaults differ by family and every value keeps the field order', () => {
    expect(currentAug(undefined, 'classify')).toMatchObject({ hflip: true, brightness: 0.2, contrast: 0.2, crop: 0.5 });
    const detect = currentAug(undefined, 'detect');
    expect(
      AUG_FIELDS.filter((f) => f !== 'hflip' && f !== 'crop').every((f) => detect[f] === (f === 'vflip' ? false : 0)),
    ).toBe(true);
    expect(Object.keys(withField(detect, 'crop', 0.4))).toEqual([...AUG_FIELDS]);
    expect(Object.keys(currentAug({ crop: 0.3, hflip: false, extra: 1 }, 'classify'))).toEqual([...AUG_FIELDS]);
  });

  it.each([
    ['brightness', 0, null],
    ['brightness', 0.15, '±15%'],
    ['hue', 0.02, '±0.02'],
    ['blur', 0.1, '10%'],
    ['noise', 0.03, '0.03'],
    ['scale', 0.3, '±30%'],
    ['rotate', 10, '±10°'],
    ['crop', 1, null],
    ['crop', 0.35, '≥35%'],
  ] as const)('value text of %s at %s', (field, v, want) => {
    expect(augValueText(field, v)).toBe(want);
  });

  it.each([
    ['vflip', 'pose', false, false],
    ['vflip', 'detect', false, true],
    ['scale', 'detect', true, false],
    ['scale', 'detect', false, true],
    ['scale', 'classify', false, false],
    ['rotate', 'detect', false, false],
    ['crop', 'classify', false, true],
  ] as const)('row %s in %s (fixed size %s) shown: %s', (field, task, fixed, want) => {
    expect(rowShown(field, task, fixed)).toBe(want);
  });
});

describe('external model classes', () => {
  it.each([
    ['two of three names are labels', ['person', '人', '车'], ['人', '车', '狗'], [1, 2]],
    ['no name is a label', ['person', 'car'], ['人'], [0, 1]],
    ['no labels at all', ['a'], [], [0]],
    ['no names', [], ['人'], []],
  ])('default ticks when %s', (_n, names, labels, want) => {
    expect(defaultTicks(names, labels)).toEqual(want);
  });

  it.each([
    ['all ticked', [2, 0, 1], 3, null],
    ['all ticked after unticking and ticking again', [0, 2, 1, 1], 3, null],
    ['a subset, sorted', [2, 0], 3, [0, 2]],
    ['indexes beyond a shortened list do not count', [0, 1, 4], 2, null],
    ['a leftover index alone is not a choice', [5], 2, []],
  ])('useClasses when %s', (_n, ticked, count, want) => {
    expect(chosenClasses(ticked, count)).toEqual(want);
  });

  it('reads names, file names, sizes and outputs', () => {
    expect(classNamesOf(' person \r\n\n car\n  \n')).toEqual(['person', 'car']);
    expect(modelNameFromPath('/m/Best.ONNX')).toBe('Best');
    expect(modelNameFromPath('C:\\m\\yolo.v8.onnx')).toBe('yolo.v8');
    expect(modelNameFromPath('/m/.onnx')).toBe('');
    expect([
      proposedSize({ imgSize: 0 }),
      proposedSize({} as { imgSize: number }),
      proposedSize({ imgSize: 416 }),
    ]).toEqual([640, 640, 416]);
    expect(
      outputsText([
        { name: 'out', shape: [1, 84, 8400] },
        { name: 'aux', shape: ['batch', 3] },
      ]),
    ).toBe('out [1, 84, 8400]；aux [batch, 3]');
  });
});

describe('false-positive test rules', () => {
  const form = { source: '', conf: 0.4, fps: 2, consecutive: 3, minutes: 7 };
  it.each([
    ['a file', ' /v/yard.mp4 ', '/v/yard.mp4', 0],
    ['a stream', 'rtsp://cam/live', 'rtsp://cam/live', 420],
    ['an http stream', ' https://h/x.m3u8', 'https://h/x.m3u8', 420],
  ])('%s: trimmed source and maxSeconds', (_n, source, sent, maxSeconds) => {
    expect(fpConfig(9, { ...form, source })).toEqual({
      runId: 9,
      source: sent,
      conf: 0.4,
      fps: 2,
      maxSeconds,
      consecutive: 3,
      cooldown: 10,
    });
  });

  it.each([
    ['a file path', ' /v/a@b.mp4 ', '/v/a@b.mp4'],
    ['a stream without a user', 'rtsp://cam:554/live', 'rtsp://cam:554/live'],
    ['user and password', 'rtsp://admin:secret@cam/live', 'rtsp://cam/live'],
    ['a password holding "@"', 'rtsp://admin:p@ss@cam/live', 'rtsp://cam/live'],
    ['"@" only in the path', 'rtsp://cam/live@2', 'rtsp://cam/live@2'],
    ['"@" only in the query', 'http://cam/x?u=a@b', 'http://cam/x?u=a@b'],
    ['an IPv6 host', 'rtsp://u:p@[::1]:554/s', 'rtsp://[::1]:554/s'],
    ['an empty user part', 'rtsp://@cam', 'rtsp://cam'],
  ])('stored source for %s', (_n, source, want) => {
    expect(storableSource(source)).toBe(want);
  });

  it('keeps the last 60 alarms; only those with a path are offered', () => {
    let list: FpAlarm[] = [];
    for (let i = 0; i < 61; i++)
      list = appendAlarm(list, { t: i, labels: ['人'], preview: '', path: i % 2 ? `/f/${i}.jpg` : null });
    expect(list).toHaveLength(60);
    expect(list[0].t).toBe(1);
    expect(list[59].t).toBe(60);
    expect(negativePaths(list)).toHaveLength(30);
  });

  it('reads its two event types and ignores others', () => {
    expect(readFpEvent({ type: 'progress', seconds: '12', total: 60, alarms: 1 })).toEqual({
      type: 'progress',
      progress: { seconds: 12, total: 60, alarms: 1 },
    });
    expect(readFpEvent({ type: 'alarm', t: 3.5, labels: ['人'], preview: 'AA', path: '' })).toEqual({
      type: 'alarm',
      alarm: { t: 3.5, labels: ['人'], preview: 'AA', path: null },
    });
    expect(readFpEvent({ type: 'done' })).toBeNull();
    expect(readFpEvent(null)).toBeNull();
  });

  it.each([
    [null, 0],
    [{ seconds: 5, total: 0, alarms: 0 }, 0],
    [{ seconds: 30, total: 60, alarms: 0 }, 50],
    [{ seconds: 59.9, total: 60, alarms: 0 }, 99],
    [{ seconds: 90, total: 60, alarms: 0 }, 100],
  ])('progress %j is %i %', (p, want) => {
    expect(fpPercent(p)).toBe(want);
  });

  it('formats the result', () => {
    expect([alarmClock(0), alarmClock(65.7), alarmClock(600)]).toEqual(['0:00', '1:05', '10:00']);
    expect(perClassText({})).toBe('');
    expect(perClassText({ 人: 2, 车: 1 })).toBe('人 2、车 1');
    expect([perHourBad(1), perHourBad(1.2), perHourBad(null)]).toEqual([false, true, false]);
  });
});

describe('evaluation result', () => {
  const split = (over: Partial<SplitResult> = {}): SplitResult => ({
    images: 4,
    map50: 0.5,
    map: 0.3,
    precision: 0.7,
    recall: 0.6,
    perClass: [],
    confusion: [],
    errors: [],
    ...over,
  });
  const result = (keys: string[]): EvalResult => ({
    classes: [],
    splits: Object.fromEntries(keys.map((k) => [k, split()])),
  });

  it.each([
    [0.8125, '81.3%'],
    [0, '0.0%'],
    [1, '100.0%'],
    [null, '—'],
    [undefined, '—'],
  ])('formatPercent(%s) = %s', (v, want) => {
    expect(formatPercent(v)).toBe(want);
  });

  it.each([
    ['val', ['val', 'test'], 'val'],
    ['test', ['val', 'test'], 'test'],
    ['test', ['val'], 'val'],
    ['val', ['test'], 'test'],
    ['test', [], 'val'],
  ])('split %s over %j becomes %s', (cur, keys, want) => {
    expect(chooseSplit(cur, result(keys))).toBe(want);
  });

  it('starts the threshold slider at the best point and defaults the test threshold', () => {
    const curve = [0.1, 0.3, 0.5].map((conf) => ({ conf, precision: 0, recall: 0, f1: 0 }));
    const th = (conf: number) => ({ best: { conf, precision: 0, recall: 0 }, curve, perClass: [] });
    expect(thresholdStart(th(0.3))).toBe(1);
    expect(thresholdStart(th(0.35))).toBe(0);
    expect(defaultThreshold(split({ thresholds: th(0.3) }))).toBe(0.3);
    expect(defaultThreshold(split())).toBe(0.5);
    expect(defaultThreshold(null)).toBe(0.5);
    expect(classifyCounts({ tp: 8, fp: 2, fn: 5 })).toEqual({ decided: 10, tp: 8, fp: 2, unsure: 3 });
  });

  it('colours the confusion matrix without dividing by zero', () => {
    expect(
      matrixMax([
        [0, 0],
        [0, 0],
      ]),
    ).toBe(1);
    expect(matrixMax([])).toBe(1);
    expect(
      matrixMax([
        [3, 1],
        [0, 8],
      ]),
    ).toBe(8);
    expect(cellColor(0, 1, true)).toBe('transparent');
    expect(cellColor(8, 8, true)).toBe('rgba(47,182,124,0.9)');
    expect(cellColor(4, 8, false)).toBe('rgba(229,83,75,0.525)');
  });

  it('filters errors and never lists more than 60', () => {
    const errors = Array.from({ length: 100 }, (_, i) => ({
      imageId: i,
      missed: i % 2,
      extra: i % 5 === 0 ? 1 : 0,
      wrong: 0,
    }));
    expect(filterErrors(errors, 'all')).toHaveLength(60);
    expect(filterErrors(errors, 'missed')).toHaveLength(50);
    expect(filterErrors(errors, 'missed').every((e) => (e.missed ?? 0) > 0)).toBe(true);
    expect(filterErrors(errors, 'extra')).toHaveLength(20);
    expect(filterErrors(errors, 'wrong')).toEqual([]);
    expect([errorCount(errors, 'all'), errorCount(errors, 'missed'), errorCount(errors, 'extra')]).toEqual([
      100, 50, 20,
    ]);
    expect(filterErrors(undefined, 'all')).toEqual([]);
  });

  it('names the report file', () => {
    expect(reportFileName('helmet', 'run 4', 'model_report')).toBe('helmet_run 4_model_report.html');
  });
});
