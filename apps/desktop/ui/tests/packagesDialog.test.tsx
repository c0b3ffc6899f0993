import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { mergeSummary, splitDoneText, splitNames } from '../src/dialogs/PackagesDialog';
import type { AnnotatorPackage, MergeResult } from '../src/types';

function result(extra: Partial<MergeResult> = {}): MergeResult {
  return {
    assignee: '',
    updated: 3,
    unchanged: 2,
    conflicts: [],
    added: 0,
    missing: 0,
    labelsAdded: [],
    skipped: [],
    ...extra,
  };
}

function pkg(id: number, assignee: string, images: number): AnnotatorPackage {
  return {
    id,
    name: `p_${assignee}`,
    assignee,
    dir: `/out/p_${assignee}`,
    images,
    createdAt: 1767600000,
    mergedAt: null,
  };
}

async function mount(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell((cmd, args) => {
    if (cmd === 'list_packages') return [];
    if (cmd === 'list_labels') return [];
    return handler(cmd, args);
  });
  installShell(f.shell);
  const { default: PackagesDialog } = await import('../src/dialogs/PackagesDialog');
  render(
    <AntApp>
      <PackagesDialog project={{ name: 'helmet', task: 'detect' }} open onClose={() => {}} />
    </AntApp>,
  );
  await waitFor(() => expect(f.calls.some((c) => c.cmd === 'list_packages')).toBe(true));
  return f;
}

const splitButton = () => document.querySelector('button[data-act="split"]') as HTMLButtonElement;

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

describe('annotator names', () => {
  it.each([
    ['line breaks of both kinds', '张三\n李四\r\n王五', ['张三', '李四', '王五']],
    ['ASCII and full-width commas and 、', 'a,b，c、d', ['a', 'b', 'c', 'd']],
    ['pieces trimmed, blanks dropped', '  张三 ,, \n\n ，、 李四\t', ['张三', '李四']],
    ['repeated names stay', '张三、张三', ['张三', '张三']],
    ['inner spaces kept', 'Mary Ann, Bo', ['Mary Ann', 'Bo']],
    ['only separators', ' ,，、\n\r\n ', []],
  ])('%s', (_n, text, want) => {
    expect(splitNames(text)).toEqual(want);
  });
});

describe('result texts', () => {
  it.each([
    ['only counts', result(), '合并了 3 张，2 张没变化'],
    ['added', result({ added: 4 }), '合并了 3 张，2 张没变化，新加 4 张'],
    ['missing', result({ missing: 1 }), '合并了 3 张，2 张没变化，1 张在原项目里已删除'],
    [
      'both, with zero updates',
      result({ updated: 0, added: 2, missing: 5 }),
      '合并了 0 张，2 张没变化，新加 2 张，5 张在原项目里已删除',
    ],
    ['a package', result({ assignee: '张三', added: 1 }), '张三 的包：合并了 3 张，2 张没变化，新加 1 张'],
    // A plain project folder has no package file, so no one to name.
    ['a plain project', result({ assignee: '' }), '合并了 3 张，2 张没变化'],
  ])('merge summary: %s', (_n, r, want) => {
    expect(mergeSummary(r)).toBe(want);
  });

  it('names every package made with its image count', () => {
    expect(splitDoneText([pkg(1, '张三', 2), pkg(2, '李四', 3)])).toBe('已分成 2 个包：张三 2 张、李四 3 张');
  });
});

describe('packages dialog', () => {
  it('counts the annotators in the split button and needs a folder and a name', async () => {
    await mount(() => null);
    const names = screen.getByLabelText('标注人');
    const folder = screen.getByLabelText('选择存放标注包的文件夹');
    fireEvent.change(names, { target: { value: '张三，李四、王五' } });
    expect(splitButton()).toHaveTextContent('分成 3 个包');
    expect(splitButton()).toBeDisabled();
    fireEvent.change(folder, { target: { value: '/out' } });
    expect(splitButton()).toBeEnabled();
    fireEvent.change(names, { target: { value: ' ,\n，' } });
    // Ant Design spaces out a two-character Chinese label.
    expect(splitButton()).toHaveTextContent(/^分 ?包$/);
    expect(splitButton()).toBeDisabled();
  });

  it('offers the folder of the last split when opened again', async () => {
    const f = await mount((cmd) => (cmd === 'split_packages' ? [pkg(1, 'a', 1)] : null));
    fireEvent.change(screen.getByLabelText('选择存放标注包的文件夹'), { target: { value: '/out/team' } });
    fireEvent.change(screen.getByLabelText('标注人'), { target: { value: 'a' } });
    fireEvent.click(splitButton());
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'reveal_path')).toBe(true));
    expect(f.calls.find((c) => c.cmd === 'split_packages')?.args.options).toEqual({
      outDir: '/out/team',
      assignees: ['a'],
      scope: 'todo',
      withAnnotations: true,
      anonymize: null,
    });
    cleanup();
    await mount(() => null);
    expect(screen.getByLabelText('选择存放标注包的文件夹')).toHaveValue('/out/team');
  });
});
