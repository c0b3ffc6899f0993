import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { useState } from 'react';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { outputFolder, proposedFolderName, resultLine } from '../src/dialogs/ExportDialog';
import { isPrivateLabel } from '../src/dialogs/AnonymizeOptions';
import type { Anonymize, ExportResult, TaskType } from '../src/types';

// The transport decides desktop or browser when it loads, so the shell goes in first.
async function withShell(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: ExportDialog } = await import('../src/dialogs/ExportDialog');
  const { default: AnonymizeOptions } = await import('../src/dialogs/AnonymizeOptions');
  return { f, ExportDialog, AnonymizeOptions };
}

const SUMMARY = { train: 5, val: 1, test: 0, unset: 2 };
const RESULT: ExportResult = {
  outDir: '/data/out/p_yolo',
  images: 8,
  boxes: 20,
  polys: 3,
  tags: 0,
  kpts: 0,
  train: 6,
  val: 2,
  test: 0,
  classes: ['cat', 'dog'],
};

async function mount(task: TaskType, handler: InvokeHandler) {
  const { f, ExportDialog } = await withShell((cmd, args) => {
    if (cmd === 'split_summary') return SUMMARY;
    if (cmd === 'list_labels') return [];
    return handler(cmd, args);
  });
  let closed = 0;
  const utils = render(
    <AntApp>
      <ExportDialog project={{ name: 'p', task }} open onClose={() => closed++} />
    </AntApp>,
  );
  return { f, closed: () => closed, ...utils };
}

const dialog = () => document.querySelector('.ant-modal') as HTMLElement;
const exportButton = () => within(dialog()).getByRole('button', { name: /导\s*出/ });
const parentInput = () => screen.getByLabelText('选择存放位置') as HTMLInputElement;
const nameInput = () => screen.getByLabelText('文件夹名') as HTMLInputElement;

beforeEach(() => localStorage.clear());
afterEach(() => installShell(null));

describe('export helpers', () => {
  it('proposes a folder name from project, version, format and minute', () => {
    const at = new Date(2026, 0, 5, 9, 7);
    const cases: [string, string | null, string][] = [
      ['helmet', null, 'helmet_yolo_20260105_0907'],
      ['a/b:c', null, 'a_b_c_yolo_20260105_0907'],
      ['helmet', 'v1*', 'helmet_v1__yolo_20260105_0907'],
    ];
    for (const [name, version, want] of cases) expect(proposedFolderName(name, 'yolo', version, at)).toBe(want);
  });

  it('joins the output folder with the parent own separator', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['/data/', '/data/n'],
      ['/data', '/data/n'],
      ['D:\\exports\\', 'D:\\exports\\n'],
      ['D:\\exports\\\\//', 'D:\\exports\\n'],
    ];
    for (const [parent, want] of cases) expect(outputFolder(parent, 'n')).toBe(want);
  });

  it('summarises a result by task', () => {
    expect(resultLine('detect', RESULT)).toBe('8 张图片、20 个框、2 个类别');
    expect(resultLine('segment', RESULT)).toBe('8 张图片、3 个轮廓、20 个框、2 个类别');
    expect(resultLine('segment', { ...RESULT, boxes: 0 })).toBe('8 张图片、3 个轮廓、2 个类别');
    expect(resultLine('pose', { ...RESULT, kpts: 4 })).toBe('8 张图片、4 个关键点目标、2 个类别');
    expect(resultLine('classify', RESULT)).toBe('8 张图片、2 个类别');
  });

  it('preselects private-looking labels', () => {
    expect(['Face', '车牌号', 'license_plate', '牌照', '人脸'].every(isPrivateLabel)).toBe(true);
    expect(['person', 'car'].some(isPrivateLabel)).toBe(false);
  });
});

// A whole Ant Design modal in jsdom is slow on a busy machine.
const SLOW = 120_000;

describe('export dialog', () => {
  it(
    'offers only class folders in a classify project, whatever was stored',
    async () => {
      localStorage.setItem('tloom.exportFormat', 'coco');
      await mount('classify', () => RESULT);
      const formats = dialog().querySelector('.ant-radio-group')!;
      expect(formats.querySelectorAll('input[type="radio"]')).toHaveLength(1);
      expect(within(formats as HTMLElement).getByText('分类文件夹')).toBeTruthy();
      await waitFor(() => expect(nameInput().value).toMatch(/^p_cls_\d{8}_\d{4}$/));
    },
    SLOW,
  );

  it(
    'refuses missing folder, empty name and empty masking before any call',
    async () => {
      const { f } = await mount('detect', () => RESULT);
      fireEvent.click(exportButton());
      await screen.findByText('请选择导出位置');
      fireEvent.change(parentInput(), { target: { value: '/data/out' } });
      await waitFor(() => expect(nameInput().value).not.toBe(''));
      fireEvent.change(nameInput(), { target: { value: '   ' } });
      fireEvent.click(exportButton());
      await screen.findByText('请填写文件夹名');
      fireEvent.change(nameInput(), { target: { value: 'ds' } });
      fireEvent.click(screen.getByText('给图片打码（人脸、车牌等隐私区域；只改导出的副本，项目里的原图不动）'));
      fireEvent.click(screen.getByText('自动找人脸'));
      fireEvent.click(screen.getByText('自动找车牌'));
      await screen.findByText('还没选要打码的内容');
      fireEvent.click(exportButton());
      await screen.findByText('打码：请选择要打码的类别，或勾选自动找人脸 / 车牌');
      expect(f.calls.some((c) => c.cmd === 'export_dataset')).toBe(false);
    },
    SLOW,
  );

  it(
    'exports with the options, follows progress, remembers the choice and reports the result',
    async () => {
      let answer: (r: ExportResult) => void = () => {};
      const { f, closed } = await mount('segment', (cmd) =>
        cmd === 'export_dataset' ? new Promise<ExportResult>((resolve) => (answer = resolve)) : null,
      );
      await screen.findByText(/当前可导出 8 张：训练 5 · 验证 1 · 测试 0/);
      expect(screen.getByText(/未划分 2/)).toBeTruthy();
      fireEvent.click(screen.getByText('COCO'));
      fireEvent.change(parentInput(), { target: { value: 'D:\\out\\' } });
      fireEvent.change(nameInput(), { target: { value: 'ds' } });
      fireEvent.change(screen.getByLabelText('测试'), { target: { value: '20' } });
      fireEvent.click(exportButton());
      await waitFor(() => expect(f.calls.some((c) => c.cmd === 'export_dataset')).toBe(true));
      const call = f.calls.find((c) => c.cmd === 'export_dataset')!;
      expect(call.args).toEqual({
        options: { format: 'coco', outDir: 'D:\\out\\ds', onlyReviewed: false, ratios: [0.8, 0.2, 0.2] },
        anonymize: null,
      });
      await waitFor(() => expect(f.listenerCount('export-progress')).toBe(1));
      f.emit('export-progress', { done: 1, total: 3 });
      await waitFor(() => expect(document.querySelector('.ant-progress-text')?.textContent).toBe('33%'));
      answer(RESULT);
      expect((await screen.findAllByText('导出完成')).length).toBeGreaterThan(0);
      expect(screen.getByText('8 张图片、3 个轮廓、20 个框、2 个类别')).toBeTruthy();
      expect(screen.getByText('训练 6 · 验证 2 · 测试 0')).toBeTruthy();
      expect(screen.getByText('/data/out/p_yolo')).toBeTruthy();
      expect(closed()).toBe(1);
      expect(localStorage.getItem('tloom.exportFormat')).toBe('coco');
      expect(localStorage.getItem('tloom.exportParent')).toBe('D:\\out\\');
      expect(f.listenerCount('export-progress')).toBe(0);
      expect(f.listenerCount('export-log')).toBe(0);
    },
    SLOW,
  );

  it(
    'keeps the dialog and its values when the back end refuses',
    async () => {
      const { closed } = await mount('detect', (cmd) => {
        if (cmd === 'export_dataset') throw '导出目录不为空：/data/out/ds';
        return null;
      });
      fireEvent.change(parentInput(), { target: { value: '/data/out' } });
      fireEvent.change(nameInput(), { target: { value: 'ds' } });
      fireEvent.click(exportButton());
      await screen.findByText('导出目录不为空：/data/out/ds');
      expect(closed()).toBe(0);
      expect(nameInput().value).toBe('ds');
      expect(localStorage.getItem('tloom.exportParent')).toBeNull();
    },
    SLOW,
  );

  it(
    're-splits everything after confirmation',
    async () => {
      const { f } = await mount('detect', (cmd) =>
        cmd === 'assign_splits' ? { train: 6, val: 2, test: 0, unset: 0 } : null,
      );
      fireEvent.click(await screen.findByText('全部重新划分'));
      fireEvent.click(await screen.findByRole('button', { name: '重新划分' }));
      await screen.findByText('已重新划分');
      expect(f.calls.find((c) => c.cmd === 'assign_splits')!.args).toEqual({ ratios: [0.8, 0.2, 0], all: true });
      await screen.findByText(/当前可导出 8 张：训练 6 · 验证 2 · 测试 0/);
    },
    SLOW,
  );
});

describe('anonymisation options', () => {
  type Options = Awaited<ReturnType<typeof withShell>>['AnonymizeOptions'];
  function Host({
    task,
    seen,
    AnonymizeOptions,
  }: {
    task: TaskType;
    seen: (Anonymize | null)[];
    AnonymizeOptions: Options;
  }) {
    const [v, setV] = useState<Anonymize | null>(null);
    return (
      <AnonymizeOptions
        task={task}
        value={v}
        onChange={(n) => {
          seen.push(n);
          setV(n);
        }}
      />
    );
  }
  const toggle = () =>
    fireEvent.click(screen.getByText('给图片打码（人脸、车牌等隐私区域；只改导出的副本，项目里的原图不动）'));

  it('preselects private labels and restores the last settings when switched on again', async () => {
    const { f, AnonymizeOptions } = await withShell((cmd) =>
      cmd === 'list_labels'
        ? [
            { id: 1, name: 'person', color: '#000000', count: 0, prompt: null, description: null },
            { id: 2, name: 'Face', color: '#000000', count: 0, prompt: null, description: null },
            { id: 3, name: '车牌', color: '#000000', count: 0, prompt: null, description: null },
          ]
        : null,
    );
    const seen: (Anonymize | null)[] = [];
    render(<Host task="detect" seen={seen} AnonymizeOptions={AnonymizeOptions} />);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'list_labels')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    toggle();
    expect(seen.at(-1)).toEqual({ labels: [2, 3], faces: true, plates: true, mode: 'mosaic' });
    fireEvent.click(screen.getByText('模糊'));
    fireEvent.click(screen.getByText('自动找车牌'));
    expect(seen.at(-1)).toEqual({ labels: [2, 3], faces: true, plates: false, mode: 'blur' });
    toggle();
    expect(seen.at(-1)).toBeNull();
    toggle();
    expect(seen.at(-1)).toEqual({ labels: [2, 3], faces: true, plates: false, mode: 'blur' });
  });

  it('shows no label choice in a classify project', async () => {
    const { f, AnonymizeOptions } = await withShell(() => []);
    const seen: (Anonymize | null)[] = [];
    render(<Host task="classify" seen={seen} AnonymizeOptions={AnonymizeOptions} />);
    toggle();
    expect(screen.queryByText('这些类别的标注区域打码（可不选）')).toBeNull();
    expect(seen.at(-1)).toEqual({ labels: [], faces: true, plates: true, mode: 'mosaic' });
    expect(f.calls.some((c) => c.cmd === 'list_labels')).toBe(false);
  });
});
