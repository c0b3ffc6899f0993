import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';
import { presetValue } from '../src/pages/train/augmentation';

async function mount(
  props: { aug?: Record<string, unknown>; task?: string; fixedSize?: boolean },
  handler: InvokeHandler = () => null,
) {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: AugmentationPanel } = await import('../src/pages/train/AugmentationPanel');
  const onChange = vi.fn();
  render(
    <AntApp>
      <AugmentationPanel
        aug={props.aug}
        task={props.task ?? 'detect'}
        imgSize={props.fixedSize ? 320 : 640}
        fixedSize={!!props.fixedSize}
        onChange={onChange}
      />
    </AntApp>,
  );
  fireEvent.click(screen.getByText('数据增强'));
  await waitFor(() => expect(screen.getByTestId('aug-panel')).toBeInTheDocument());
  return { f, onChange };
}

const rows = () => [...document.querySelectorAll('.aug-row')].map((r) => r.getAttribute('data-field'));
const segments = () => [...document.querySelectorAll('.ant-segmented-item-label')].map((s) => s.textContent);

afterEach(() => installShell(null));
beforeAll(async () => {
  await import('../src/pages/train/AugmentationPanel');
}, 180000);

describe('Augmentation panel', () => {
  it('reads a missing value as the default and sends a chosen preset whole', async () => {
    const { onChange } = await mount({});
    expect(document.querySelector('.ant-collapse-header')!.textContent).toContain('· 默认');
    expect(segments()).toEqual(['关闭', '默认', '轻度', '标准', '强（数据少时）']);
    expect(rows()).toEqual(['brightness', 'contrast', 'saturation', 'hue', 'blur', 'noise', 'scale']);
    fireEvent.click(screen.getByText('标准'));
    expect(onChange).toHaveBeenCalledWith(presetValue('standard', 'detect'));
  });

  it('offers "自定义" only for a value that matches no preset', async () => {
    await mount({ aug: { blur: 0.05 } });
    expect(document.querySelector('.ant-collapse-header')!.textContent).toContain('· 自定义');
    expect(segments()).toContain('自定义');
  });

  it.each([
    [
      'pose hides the up-down flip',
      { task: 'pose' },
      false,
      ['brightness', 'contrast', 'saturation', 'hue', 'blur', 'noise', 'scale'],
    ],
    [
      'a fixed-size model hides the multi-scale row',
      { fixedSize: true },
      true,
      ['brightness', 'contrast', 'saturation', 'hue', 'blur', 'noise'],
    ],
    [
      'classify has rotation and crop',
      { task: 'classify' },
      true,
      ['brightness', 'contrast', 'saturation', 'hue', 'blur', 'noise', 'rotate', 'crop'],
    ],
  ])('%s', async (_n, props, vflip, want) => {
    await mount(props);
    expect(screen.queryByText('上下翻转') != null).toBe(vflip);
    expect(rows()).toEqual(want);
  });

  it('classify "关闭" reads the crop as off', async () => {
    await mount({ task: 'classify', aug: presetValue('off', 'classify') });
    expect(document.querySelector('[data-field="crop"] .aug-value')!.textContent).toBe('关');
    expect(document.querySelector('.ant-collapse-header')!.textContent).toContain('· 关闭');
  });

  it('previews at the fixed size and closes the dialog on failure', async () => {
    const { f } = await mount({ fixedSize: true }, (cmd) =>
      cmd === 'aug_preview' ? Promise.reject('还没有已标注的图片，没法预览') : null,
    );
    fireEvent.click(screen.getByTestId('aug-preview'));
    await waitFor(() => expect(screen.getByText('还没有已标注的图片，没法预览')).toBeInTheDocument());
    expect(f.calls.find((c) => c.cmd === 'aug_preview')!.args).toEqual({
      aug: presetValue('default', 'detect'),
      imgSize: 320,
    });
    await waitFor(() =>
      expect(document.querySelector('.ant-modal-wrap:not([style*="display: none"]) .ant-modal-title')).toBeNull(),
    );
  });
});
