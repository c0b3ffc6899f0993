import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { idCount, restoredText } from '../src/dialogs/VersionsDialog';
import { proposedFolderName } from '../src/dialogs/ExportDialog';
import type { DatasetVersion, VersionDiff } from '../src/types';

function version(id: number, name: string, extra: Partial<DatasetVersion> = {}): DatasetVersion {
  return {
    id,
    name,
    note: '',
    createdAt: 1767600000,
    images: 12,
    annotations: 30,
    train: 9,
    val: 3,
    test: 0,
    classes: [],
    ...extra,
  };
}

async function mount(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell((cmd, args) => {
    if (cmd === 'project_stats') return { total: 3, todo: 0, labeled: 3, reviewed: 0, skipped: 0 };
    if (cmd === 'split_summary') return { train: 0, val: 0, test: 0, unset: 0 };
    if (cmd === 'list_labels') return [];
    return handler(cmd, args);
  });
  installShell(f.shell);
  const { default: VersionsDialog } = await import('../src/dialogs/VersionsDialog');
  const { appStore } = await import('../src/store');
  appStore.getState().setProject({
    path: '/p/helmet',
    name: 'helmet',
    task: 'detect',
    stats: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 },
  });
  let closed = 0;
  const utils = render(
    <AntApp>
      <VersionsDialog project={{ name: 'helmet', task: 'detect' }} open onClose={() => closed++} />
    </AntApp>,
  );
  return { f, closed: () => closed, ...utils };
}

const calls = (f: ReturnType<typeof fakeShell>, cmd: string) => f.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const row = (name: string) => screen.getByText(name).closest('tr') as HTMLElement;
const actionButton = (name: string, title: string) => within(row(name)).getByLabelText(title);

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

describe('versions helpers', () => {
  it('shows a full id list as a lower bound', () => {
    const cases: [number, string][] = [
      [0, '0'],
      [999, '999'],
      [1000, '1000+'],
    ];
    for (const [n, want] of cases) expect(idCount(Array.from({ length: n }, (_, i) => i))).toBe(want);
  });

  it('words the restore result by whether images were missing', () => {
    expect(restoredText({ images: 5, missing: 0, backup: 3 })).toBe('已恢复 5 张图的标注');
    expect(restoredText({ images: 5, missing: 2, backup: 3 })).toBe(
      '已恢复 5 张图的标注，2 张图已从项目删除，没法恢复',
    );
  });

  it('never proposes a folder that is only dots or crosses folders, whatever the version is called', () => {
    const at = new Date(2026, 0, 5, 9, 7);
    const cases: [string, string][] = [
      ['.', 'p_._yolo_20260105_0907'],
      ['..', 'p_.._yolo_20260105_0907'],
      ['a/b', 'p_a_b_yolo_20260105_0907'],
      ['..\\x', 'p_.._x_yolo_20260105_0907'],
    ];
    for (const [name, want] of cases) expect(proposedFolderName('p', 'yolo', name, at)).toBe(want);
  });
});

describe('versions dialog', () => {
  it('lists versions with their splits, notes and class tags', async () => {
    await mount((cmd) =>
      cmd === 'list_versions'
        ? [version(2, 'night', { note: 'more night shots', classes: [{ name: 'cat', count: 4 }] }), version(1, 'v1')]
        : null,
    );
    await screen.findByText('night');
    expect(screen.getByText('more night shots')).toBeTruthy();
    expect(within(row('v1')).getByText('12（训 9 / 验 3 / 测 0）')).toBeTruthy();
    expect(within(row('v1')).queryByText('more night shots')).toBeNull();
    fireEvent.click(within(row('night')).getByRole('button', { name: /展开|expand/i }));
    expect(await screen.findByText('cat 4')).toBeTruthy();
  });

  it('saves on the button and on Enter in the note only, keeping the fields when refused', async () => {
    let fail = true;
    const { f } = await mount((cmd) => {
      if (cmd === 'list_versions') return [];
      if (cmd === 'create_version') {
        if (fail) throw '还没有已标注或已审核的图片，没法建版本';
        return version(1, 'v1', { images: 3, annotations: 7 });
      }
      return null;
    });
    await screen.findByText('还没有版本');
    const name = screen.getByLabelText('版本名，如 v1、补充夜间图') as HTMLInputElement;
    const note = screen.getByLabelText('备注（可选）：这一版改了什么') as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'first' } });
    fireEvent.keyDown(name, { key: 'Enter', code: 'Enter', keyCode: 13 });
    expect(calls(f, 'create_version')).toHaveLength(0);
    fireEvent.change(note, { target: { value: 'day' } });
    fireEvent.keyDown(note, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await screen.findByText('还没有已标注或已审核的图片，没法建版本');
    expect(name.value).toBe('first');
    expect(note.value).toBe('day');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: '保存当前数据为新版本' }));
    await screen.findByText('已保存版本「v1」：3 张图、7 个标注');
    expect(calls(f, 'create_version')).toEqual([
      { name: 'first', note: 'day', ratios: [0.8, 0.2, 0] },
      { name: 'first', note: 'day', ratios: [0.8, 0.2, 0] },
    ]);
    await waitFor(() => expect(name.value).toBe(''));
    expect(note.value).toBe('');
    await waitFor(() => expect(calls(f, 'list_versions')).toHaveLength(2));
  });

  it('compares with capped cards and signed class changes', async () => {
    const diff: VersionDiff = {
      added: Array.from({ length: 1000 }, (_, i) => i + 10),
      removed: [1, 2],
      changed: [],
      classes: [
        { name: '未分类', before: 0, after: 2 },
        { name: 'dog', before: 5, after: 3 },
      ],
    };
    const { f } = await mount((cmd) =>
      cmd === 'list_versions' ? [version(4, 'v4')] : cmd === 'diff_version' ? diff : null,
    );
    await screen.findByText('v4');
    fireEvent.click(actionButton('v4', '和当前数据对比'));
    await screen.findByText('版本「v4」→ 当前数据');
    expect(calls(f, 'diff_version')).toEqual([{ id: 4 }]);
    const card = (title: string) => document.querySelector(`[data-card="${title}"]`)!.textContent;
    expect(card('新增的图')).toBe('新增的图1000+');
    expect(card('移出的图')).toBe('移出的图2');
    expect(card('标注改过的图')).toBe('标注改过的图0');
    expect(screen.getByText('+2')).toBeTruthy();
    expect(screen.getByText('-2')).toBeTruthy();
    expect(screen.queryByText('各类别的标注数量没有变化。')).toBeNull();
  });

  it('says so when no class count moved', async () => {
    await mount((cmd) =>
      cmd === 'list_versions'
        ? [version(4, 'v4')]
        : cmd === 'diff_version'
          ? { added: [3], removed: [], changed: [], classes: [] }
          : null,
    );
    await screen.findByText('v4');
    fireEvent.click(actionButton('v4', '和当前数据对比'));
    await screen.findByText('各类别的标注数量没有变化。');
  });

  it('restores after confirmation and reloads the list and the counts', async () => {
    let restored = false;
    const { f } = await mount((cmd) => {
      if (cmd === 'list_versions')
        return restored ? [version(5, '恢复前自动备份'), version(4, 'v4')] : [version(4, 'v4')];
      if (cmd === 'restore_version') {
        restored = true;
        return { images: 10, missing: 2, backup: 5 };
      }
      return null;
    });
    await screen.findByText('v4');
    fireEvent.click(actionButton('v4', '恢复到这个版本'));
    await screen.findAllByText('恢复到版本「v4」？');
    expect(screen.getByText('版本里这 12 张图的标注、训练/验证/测试划分、审核状态会改回保存时的样子。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '恢 复' }));
    await screen.findByText('已恢复 10 张图的标注，2 张图已从项目删除，没法恢复');
    await screen.findByText('恢复前自动备份');
    expect(calls(f, 'restore_version')).toEqual([{ id: 4 }]);
    await waitFor(() => expect(calls(f, 'project_stats').length).toBeGreaterThan(0));
    const { appStore } = await import('../src/store');
    await waitFor(() => expect(appStore.getState().project?.stats.labeled).toBe(3));
  });

  it('keeps the edit dialog open when the rename is refused', async () => {
    const { f } = await mount((cmd, args) => {
      if (cmd === 'list_versions') return [version(4, 'v4', { note: 'n' })];
      if (cmd === 'rename_version' && !String(args.name).trim()) throw '版本名不能为空';
      return null;
    });
    await screen.findByText('v4');
    fireEvent.click(actionButton('v4', '改名、备注'));
    const edit = (await screen.findByText('修改版本')).closest('.ant-modal') as HTMLElement;
    const field = within(edit).getByLabelText('版本') as HTMLInputElement;
    expect(field.value).toBe('v4');
    fireEvent.change(field, { target: { value: ' ' } });
    fireEvent.click(within(edit).getByRole('button', { name: '保 存' }));
    await screen.findByText('版本名不能为空');
    expect(screen.getByText('修改版本')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'day' } });
    fireEvent.click(within(edit).getByRole('button', { name: '保 存' }));
    await waitFor(() => expect(calls(f, 'rename_version')).toHaveLength(2));
    expect(calls(f, 'rename_version')[1]).toEqual({ id: 4, name: 'day', note: 'n' });
    await waitFor(() => expect(screen.queryByText('修改版本')).toBeNull());
  });

  it('deletes after confirmation', async () => {
    const { f } = await mount((cmd) => (cmd === 'list_versions' ? [version(4, 'v4')] : null));
    await screen.findByText('v4');
    fireEvent.click(actionButton('v4', '删除这个版本'));
    await screen.findAllByText('删除版本「v4」？');
    fireEvent.click(document.querySelector('.ant-modal-confirm-btns .ant-btn-dangerous') as HTMLElement);
    await waitFor(() => expect(calls(f, 'delete_version')).toEqual([{ id: 4 }]));
    await waitFor(() => expect(calls(f, 'list_versions')).toHaveLength(2));
  });

  it('exports a version with its fixed splits through export_version', async () => {
    const { f } = await mount((cmd) => {
      if (cmd === 'list_versions') return [version(4, 'a/b', { images: 12, train: 9, val: 3, test: 0 })];
      if (cmd === 'export_version')
        return {
          outDir: '/o',
          images: 12,
          boxes: 1,
          polys: 0,
          tags: 0,
          kpts: 0,
          train: 9,
          val: 3,
          test: 0,
          classes: ['cat'],
        };
      return null;
    });
    await screen.findByText('a/b');
    fireEvent.click(actionButton('a/b', '导出这个版本'));
    const dialog = (await screen.findByText('导出数据集版本「a/b」')).closest('.ant-modal') as HTMLElement;
    expect(within(dialog).getByText('版本里固定的划分：训练 9 · 验证 3 · 测试 0（共 12 张）')).toBeTruthy();
    expect(within(dialog).queryByLabelText('训练')).toBeNull();
    const folder = within(dialog).getByLabelText('文件夹名') as HTMLInputElement;
    expect(folder.value.startsWith('helmet_a_b_yolo_')).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('选择存放位置'), { target: { value: '/data' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /导\s*出/ }));
    await screen.findAllByText('导出完成');
    const [args] = calls(f, 'export_version');
    expect(args.id).toBe(4);
    expect(args.anonymize).toBeNull();
    expect((args.options as { outDir: string }).outDir).toBe('/data/' + folder.value);
    expect(calls(f, 'export_dataset')).toHaveLength(0);
  }, 90000);

  it('keeps the export settings from one version export to the next', async () => {
    const { f } = await mount((cmd) => {
      if (cmd === 'list_versions') return [version(5, 'v5'), version(4, 'v4')];
      if (cmd === 'export_version')
        return {
          outDir: '/o',
          images: 12,
          boxes: 1,
          polys: 0,
          tags: 0,
          kpts: 0,
          train: 9,
          val: 3,
          test: 0,
          classes: ['cat'],
        };
      return null;
    });
    await screen.findByText('v4');
    const open = async (name: string) => {
      fireEvent.click(actionButton(name, '导出这个版本'));
      return (await screen.findByText(`导出数据集版本「${name}」`)).closest('.ant-modal') as HTMLElement;
    };
    // set, then cancel: nothing reaches the preferences, so only the dialog itself can remember
    let dialog = await open('v4');
    fireEvent.click(within(dialog).getByText('COCO'));
    fireEvent.click(within(dialog).getByText('只导出已审核的图片'));
    fireEvent.change(within(dialog).getByLabelText('选择存放位置'), { target: { value: '/data' } });
    fireEvent.click(within(dialog).getByText('给图片打码（人脸、车牌等隐私区域；只改导出的副本，项目里的原图不动）'));
    fireEvent.click(within(dialog).getByRole('button', { name: /取\s*消/ }));
    await waitFor(() => expect(screen.queryByText('导出数据集版本「v4」')).toBeNull());
    expect(localStorage.getItem('tloom.exportParent')).toBeNull();

    dialog = await open('v5');
    expect((within(dialog).getByLabelText('文件夹名') as HTMLInputElement).value.startsWith('helmet_v5_coco_')).toBe(
      true,
    );
    fireEvent.click(within(dialog).getByRole('button', { name: /导\s*出/ }));
    await screen.findAllByText('导出完成');
    const [args] = calls(f, 'export_version');
    expect(args.id).toBe(5);
    expect(args.options).toMatchObject({ format: 'coco', onlyReviewed: true });
    expect((args.options as { outDir: string }).outDir.startsWith('/data/helmet_v5_coco_')).toBe(true);
    expect(args.anonymize).toEqual({ labels: [], faces: true, plates: true, mode: 'mosaic' });
  }, 90000);
});
