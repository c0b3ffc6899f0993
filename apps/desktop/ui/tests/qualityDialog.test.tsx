import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import type { QualityItem, QualityScan } from '../src/types';

function item(imageId: number, issues: QualityItem['issues'], sharpness = 10): QualityItem {
  return { imageId, issues, sharpness, brightness: 20.4, overexposed: 0.256, contrast: 3.6 };
}

const SCAN: QualityScan = {
  checked: 12,
  failed: 0,
  items: [item(1, ['blur', 'dark']), item(2, ['blur']), item(3, ['dark']), item(4, ['flat'])],
};

async function mountDialog(handler: InvokeHandler) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: QualityDialog } = await import('../src/dialogs/QualityDialog');
  const { appStore } = await import('../src/store');
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect' as const,
    stats: { total: 12, todo: 12, labeled: 0, reviewed: 0, skipped: 0 },
  };
  appStore.getState().setProject(project);
  const onChanged = vi.fn();
  render(
    <AntApp>
      <QualityDialog project={project} open onClose={() => {}} onChanged={onChanged} />
    </AntApp>,
  );
  return { f, appStore, onChanged };
}

const tiles = () => [...document.querySelectorAll('.thumbs .thumb')].map((t) => Number(t.getAttribute('data-id')));
const button = (act: string) => document.querySelector(`[data-act="${act}"]`) as HTMLButtonElement;

afterEach(() => installShell(null));

describe('quality dialog', { timeout: 60000 }, () => {
  it('scans, selects everything found and filters by kind', async () => {
    const { f } = await mountDialog((cmd) => (cmd === 'quality_scan' ? SCAN : null));
    fireEvent.click(document.querySelector('[data-quality="scan"]')!);
    await waitFor(() => expect(tiles()).toEqual([1, 2, 3, 4]));
    expect(f.calls.find((c) => c.cmd === 'quality_scan')!.args).toEqual({ onlyTodo: true });
    expect(screen.getByText('已选 4 张（点图片取消选择）')).toBeTruthy();
    expect(screen.getByText('查了 12 张')).toBeTruthy();
    expect(document.querySelector('.thumb[data-id="1"] .nm')!.textContent).toBe('模糊、过暗');
    expect(document.querySelector('.thumb[data-id="1"]')!.getAttribute('title')).toBe(
      '清晰度 10 · 亮度 20 · 过曝 26% · 对比度 4',
    );
    for (const label of ['全部 4', '模糊 2', '过暗 2', '过曝 0', '对比度低 1'])
      expect(screen.getByText(label)).toBeTruthy();

    fireEvent.click(screen.getByText('过暗 2'));
    await waitFor(() => expect(tiles()).toEqual([1, 3]));
    fireEvent.click(screen.getByText('过曝 0'));
    await screen.findByText('没有发现质量问题');
    fireEvent.click(screen.getByText('全部 4'));
    await waitFor(() => expect(tiles()).toEqual([1, 2, 3, 4]));
    expect(screen.getByText('重新筛查')).toBeTruthy();
  });

  it('unselecting everything disables skip and delete but not the review', async () => {
    const { appStore } = await mountDialog((cmd) => (cmd === 'quality_scan' ? SCAN : null));
    fireEvent.click(document.querySelector('[data-quality="scan"]')!);
    await waitFor(() => expect(tiles()).toHaveLength(4));
    for (const id of [1, 2, 3, 4]) fireEvent.click(document.querySelector(`.thumb[data-id="${id}"]`)!);
    expect((document.querySelector('.thumb[data-id="2"]') as HTMLElement).style.opacity).toBe('0.4');
    expect(button('skip')).toBeDisabled();
    expect(button('delete')).toBeDisabled();
    expect(button('review')).not.toBeDisabled();
    fireEvent.click(button('review'));
    expect(appStore.getState().queue).toEqual({ ids: [1, 2, 3, 4], name: '质量问题' });
    expect(appStore.getState().page).toBe('annotate');
  });

  it('skips only the selected shown images and the counts follow', async () => {
    const { f, onChanged } = await mountDialog((cmd) => {
      if (cmd === 'quality_scan') return { ...SCAN, failed: 2 };
      if (cmd === 'project_stats') return { total: 12, todo: 10, labeled: 0, reviewed: 0, skipped: 2 };
      return null;
    });
    fireEvent.click(document.querySelector('[data-quality="scan"]')!);
    await screen.findByText('查了 12 张，2 张读不出来');
    fireEvent.click(screen.getByText('模糊 2'));
    await waitFor(() => expect(tiles()).toEqual([1, 2]));
    fireEvent.click(button('skip'));
    await screen.findByText('已把 2 张设为「跳过」，不参与训练');
    expect(f.calls.filter((c) => c.cmd === 'set_image_status').map((c) => c.args)).toEqual([
      { imageId: 1, status: 'skipped' },
      { imageId: 2, status: 'skipped' },
    ]);
    await waitFor(() => expect(onChanged).toHaveBeenCalledTimes(1));
    expect(screen.getByText('模糊 0')).toBeTruthy();
    expect(screen.getByText('全部 2')).toBeTruthy();
  });

  it('a failed skip keeps the list and a delete asks first', async () => {
    let n = 0;
    const { f } = await mountDialog((cmd) => {
      if (cmd === 'quality_scan') return SCAN;
      if (cmd === 'set_image_status') return ++n === 2 ? Promise.reject('图片不存在：2') : null;
      if (cmd === 'delete_images') return 4;
      return null;
    });
    fireEvent.click(document.querySelector('[data-quality="scan"]')!);
    await waitFor(() => expect(tiles()).toHaveLength(4));
    fireEvent.click(button('skip'));
    await screen.findByText('图片不存在：2');
    expect(tiles()).toHaveLength(4);
    fireEvent.click(button('delete'));
    await waitFor(() => expect(screen.getAllByText('删除这 4 张图？').length).toBeGreaterThan(0));
    fireEvent.click(document.querySelector('.ant-modal-confirm-btns .ant-btn-dangerous')!);
    await screen.findByText('已删除 4 张');
    expect(f.calls.find((c) => c.cmd === 'delete_images')!.args).toEqual({ scope: 'ids', ids: [1, 2, 3, 4] });
    await screen.findByText('没有发现质量问题');
  });
});
