import { afterEach, describe, expect, it } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { installShell } from '../helpers';
import type { Annotation } from '../../src/types';
import { canvas, cmds, gate, LABELS, mountEditor, press, RUN } from './assistMount';

const lastSave = (f: Parameters<typeof cmds>[0]) => cmds(f, 'save_annotations').at(-1)?.annotations as Annotation[];

afterEach(() => installShell(null));

describe('assisted labelling in the editor', { timeout: 30000 }, () => {
  it('P predicts the open image with the first run that has weights and adds dashed proposals', async () => {
    const f = await mountEditor('detect', {
      predict_image: () => ({
        boxes: [{ labelId: 1, x: 90, y: 10, w: 30, h: 20, score: 0.8 }],
        polys: [],
        tags: [],
        poses: [],
      }),
    });
    await waitFor(() => expect(document.querySelector('.assist-run')?.textContent).toBe('run 7 · mAP50 0.812'));
    const labelLoads = cmds(f, 'list_labels').length;
    press('p');
    await screen.findByText('添加了 1 个预标注框（虚线），检查后按 Enter 通过');
    expect(cmds(f, 'predict_image')).toEqual([{ runId: 7, imageId: 1, conf: 0.4 }]);
    // the classes are read again, the model may have brought new ones
    expect(cmds(f, 'list_labels').length).toBeGreaterThan(labelLoads);
    expect(canvas().dataset.shapes).toBe('model');
    await waitFor(() => expect(lastSave(f)).toBeTruthy());
    // clipped to the 100 px wide image before it is kept
    expect(lastSave(f)).toEqual([{ labelId: 1, type: 'bbox', data: [90, 10, 10, 20], score: 0.8, source: 'model' }]);
  });

  it('a failed prediction shows its text and changes nothing', async () => {
    const f = await mountEditor('detect', {
      predict_image: () => {
        throw '预测异常：推理进程意外退出';
      },
    });
    await waitFor(() => expect(document.querySelector('[data-act="predict"]')).not.toBeDisabled());
    fireEvent.click(document.querySelector('[data-act="predict"]')!);
    await screen.findByText('预测异常：推理进程意外退出');
    expect(canvas().dataset.shapes).toBe('');
    expect(cmds(f, 'save_annotations')).toEqual([]);
  });

  it('a prediction that comes back after the user moved on is dropped', async () => {
    const reply = gate<unknown>();
    const f = await mountEditor('detect', { predict_image: () => reply.promise });
    await waitFor(() => expect(document.querySelector('[data-act="predict"]')).not.toBeDisabled());
    press('p');
    await waitFor(() => expect(cmds(f, 'predict_image')).toHaveLength(1));
    fireEvent.click(screen.getByLabelText('next'));
    await waitFor(() => expect(document.querySelector('.image-name')?.textContent).toBe('i2.jpg'));
    reply.open({ boxes: [{ labelId: 1, x: 1, y: 1, w: 20, h: 20, score: 0.9 }], polys: [], tags: [], poses: [] });
    await waitFor(() => expect(document.querySelector('[data-act="predict"] .ant-btn-loading-icon')).toBeNull());
    await new Promise((r) => setTimeout(r, 50));
    expect(canvas().dataset.shapes).toBe('');
    expect(screen.queryByText(/预标注框/)).toBeNull();
  });

  it('without a run that has weights only the hint is shown', async () => {
    const f = await mountEditor('detect', { list_runs: () => [{ ...RUN, hasWeights: false }] });
    await screen.findByText('标注几十张后去「训练」页训练一个模型，就能用它自动标注剩下的图片。');
    expect(document.querySelector('[data-act="predict"]')).toBeNull();
    press('p');
    await new Promise((r) => setTimeout(r, 30));
    expect(cmds(f, 'predict_image')).toEqual([]);
  });

  it('batch pre-labelling confirms, follows the progress and ends with its summary', async () => {
    const run = gate<{ images: number; boxes: number }>();
    const f = await mountEditor('segment', { prelabel_all: () => run.promise });
    await waitFor(() => expect(document.querySelector('[data-act="prelabel"]')).not.toBeDisabled());
    fireEvent.click(document.querySelector('[data-act="prelabel"]')!);
    await screen.findAllByText('批量预标注（模型）');
    screen.getByText(
      '对所有「未标注」且还没有标注的图片运行模型。预标注的图片仍然算未标注，需要你逐张检查确认后才会用于训练。',
    );
    fireEvent.click(document.querySelector('.prelabel-start')!);
    await waitFor(() => expect(cmds(f, 'prelabel_all')).toEqual([{ runId: 7, conf: 0.4 }]));
    expect(f.listenerCount('prelabel-progress')).toBe(1);
    const bar = () => document.querySelector('.prelabel-progress .ant-progress-text')?.textContent;
    await waitFor(() => expect(bar()).toBe('0%'));
    expect(document.querySelector('[data-act="prelabel"]')).toBeDisabled();
    act(() => f.emit('prelabel-progress', { done: 16, total: 40 }));
    await waitFor(() => expect(bar()).toBe('40%'));
    act(() => f.emit('prelabel-progress', { done: 32, total: 40 }));
    await waitFor(() => expect(bar()).toBe('80%'));
    const loads = cmds(f, 'load_annotations').length;
    run.open({ images: 38, boxes: 97 });
    await screen.findByText('已预标注 38 张图片，共 97 个轮廓');
    expect(document.querySelector('.prelabel-progress')).toBeNull();
    expect(f.listenerCount('prelabel-progress')).toBe(0);
    // the open image may be one of those pre-labelled
    expect(cmds(f, 'load_annotations').length).toBe(loads + 1);
  });

  it('a failed batch shows its text and clears the progress', async () => {
    const f = await mountEditor('detect', {
      prelabel_all: () => {
        throw '这次训练没有产出模型';
      },
    });
    await waitFor(() => expect(document.querySelector('[data-act="prelabel"]')).not.toBeDisabled());
    fireEvent.click(document.querySelector('[data-act="prelabel"]')!);
    fireEvent.click(await waitFor(() => document.querySelector('.prelabel-start')!));
    await screen.findByText('这次训练没有产出模型');
    expect(document.querySelector('.prelabel-progress')).toBeNull();
    expect(f.listenerCount('prelabel-progress')).toBe(0);
  });

  it('the SAM tool: a click asks, a thin reply is refused, an outline is accepted with Enter as a box', async () => {
    let reply = { points: [1, 2, 3, 4], box: [0, 0, 1, 1], score: 0.5 };
    const f = await mountEditor('detect', { sam_segment: () => reply });
    const hint = () => document.querySelector('.sam-hint')?.textContent;
    press('s');
    await waitFor(() => expect(canvas().dataset.tool).toBe('sam'));
    expect(hint()).toBe('点击目标自动选出轮廓 · 也可以拖动框选 · Shift+点击排除区域');

    fireEvent.click(screen.getByText('sam-click'));
    await screen.findByText('这里没分出目标，换个位置点，或者框一下试试');
    expect(cmds(f, 'sam_segment')).toEqual([{ imageId: 1, points: [[20, 30, 1]], bbox: null }]);
    expect(canvas().dataset.preview).toBe('0');

    reply = { points: [10, 10, 40, 10, 40, 30.456], box: [10.004, 10, 30, 20.456], score: 0.91 };
    fireEvent.click(screen.getByText('sam-exclude'));
    await waitFor(() => expect(canvas().dataset.preview).toBe('6'));
    expect(cmds(f, 'sam_segment')[1]).toEqual({
      imageId: 1,
      points: [
        [20, 30, 1],
        [5, 6, 0],
      ],
      bbox: null,
    });
    expect(hint()).toBe('已选出目标 · Enter 采用为「猫」 · 继续点击修正（Shift+点击排除） · Esc 放弃');

    press('Enter');
    await waitFor(() => expect(canvas().dataset.shapes).toBe('sam'));
    expect(canvas().dataset.samPoints).toBe('0');
    await waitFor(() => expect(lastSave(f)).toBeTruthy());
    expect(lastSave(f)).toEqual([{ labelId: 1, type: 'bbox', data: [10, 10, 30, 20.46], score: 0.91, source: 'sam' }]);
    // Enter went to the selection, not to the review
    expect(cmds(f, 'set_image_status')).toEqual([]);
  });

  it('the SAM tool: a dragged box replaces the points, Backspace asks again, Esc and another tool clear it', async () => {
    const f = await mountEditor('segment', {
      sam_segment: () => ({ points: [10, 10, 40, 10, 40, 30], box: [10, 10, 30, 20], score: 0.9 }),
    });
    press('s');
    fireEvent.click(screen.getByText('sam-click'));
    fireEvent.click(screen.getByText('sam-box'));
    await waitFor(() => expect(cmds(f, 'sam_segment')).toHaveLength(2));
    expect(cmds(f, 'sam_segment')[1]).toEqual({ imageId: 1, points: [], bbox: [10, 10, 40, 30] });
    expect(canvas().dataset.samPoints).toBe('0');
    fireEvent.click(screen.getByText('sam-click'));
    await waitFor(() => expect(cmds(f, 'sam_segment')).toHaveLength(3));
    press('Backspace');
    await waitFor(() => expect(cmds(f, 'sam_segment')).toHaveLength(4));
    expect(cmds(f, 'sam_segment')[3]).toEqual({ imageId: 1, points: [], bbox: [10, 10, 40, 30] });
    press('Escape');
    await waitFor(() => expect(canvas().dataset.preview).toBe('0'));
    fireEvent.click(screen.getByText('sam-click'));
    await waitFor(() => expect(canvas().dataset.preview).toBe('6'));
    // keys other than the selection's own do nothing while it is in progress
    press('v');
    expect(canvas().dataset.tool).toBe('sam');
    fireEvent.click(document.querySelector('.annot-tools [data-tool="select"]')!);
    await waitFor(() => expect(canvas().dataset.samPoints).toBe('0'));
    expect(canvas().dataset.preview).toBe('0');
    expect(canvas().dataset.shapes).toBe('');
  });

  it('the SAM tool in a pose project starts placing the points of the accepted box', async () => {
    const f = await mountEditor('pose', {
      sam_segment: () => ({ points: [10, 10, 40, 10, 40, 30], box: [10, 10, 30, 20], score: 0.9 }),
    });
    press('s');
    fireEvent.click(screen.getByText('sam-click'));
    await waitFor(() => expect(canvas().dataset.preview).toBe('6'));
    press('Enter');
    await waitFor(() => expect(document.querySelector('.place-hint:not(.sam-hint)')).toBeTruthy());
    await waitFor(() => expect(lastSave(f)).toBeTruthy());
    expect(lastSave(f)[0]).toMatchObject({
      type: 'keypoints',
      data: { box: [10, 10, 30, 20], kpts: [0, 0, 0, 0, 0, 0] },
      source: 'sam',
      score: 0.9,
    });
  });

  it('the text source has its own confidence, fills prompts and shows the log while it works', async () => {
    const detect = gate<unknown>();
    const f = await mountEditor(
      'detect',
      { text_detect: () => detect.promise, fill_label_prompts: () => 1 },
      { textConf: '0.25', prelabelConf: '0.6' },
    );
    const conf = () => document.querySelector('.assist-conf .dim')?.textContent;
    await waitFor(() => expect(conf()).toBe('0.60'));
    fireEvent.click(screen.getByText('文本提示'));
    await waitFor(() => expect(conf()).toBe('0.25'));
    expect(localStorage.getItem('tloom.aiSrc')).toBe('text');
    await waitFor(() => expect(cmds(f, 'fill_label_prompts')).toHaveLength(1));
    screen.getByText('还没填英文提示词：猫');

    press('p');
    await screen.findByText('首次使用要安装组件、下载模型，可能需要几分钟…');
    expect(cmds(f, 'text_detect')).toEqual([{ imageId: 1, conf: 0.25 }]);
    act(() => f.emit('assist-log', '正在下载 GroundingDINO 权重 '.padEnd(100, '.')));
    await waitFor(() =>
      expect(document.querySelector('[data-assist="log"]')?.textContent).toBe(
        '正在下载 GroundingDINO 权重 '.padEnd(80, '.'),
      ),
    );
    detect.open({ boxes: [], polys: [], tags: [], poses: [] });
    await screen.findByText('文本提示没有找到目标，可以调低置信度试试');
    expect(document.querySelector('[data-assist="log"]')).toBeNull();

    fireEvent.click(screen.getByText('我的模型'));
    await waitFor(() => expect(conf()).toBe('0.60'));
  });

  it('a classification prediction below the confidence only offers candidates; a click takes one', async () => {
    const f = await mountEditor('classify', {
      list_labels: () => [...LABELS, { ...LABELS[0], id: 2, name: '狗' }],
      predict_image: () => ({
        boxes: [],
        polys: [],
        poses: [],
        tags: [
          { labelId: 2, score: 0.35 },
          { labelId: 1, score: 0.3 },
        ],
      }),
    });
    expect(screen.queryByText('文本提示')).toBeNull();
    await waitFor(() => expect(document.querySelector('[data-act="predict"]')).not.toBeDisabled());
    expect(document.querySelector('[data-act="predict"]')!.textContent).toBe('预测本图 (P)');
    press('p');
    await screen.findByText('模型最像「狗」，但只有 0.35，低于置信度，没有采用');
    screen.getByText('模型的候选（点选采用）');
    expect([...document.querySelectorAll('.candidate')].map((c) => c.textContent)).toEqual(['狗0.35', '猫0.30']);
    fireEvent.click(document.querySelector('.candidate[data-label="1"]')!);
    await waitFor(() => expect(lastSave(f)).toBeTruthy());
    expect(lastSave(f)).toEqual([{ labelId: 1, type: 'tag', data: [], score: 0.3, source: 'model' }]);
  });
});
