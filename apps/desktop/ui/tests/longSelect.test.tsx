import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import LongSelect from '../src/LongSelect';

const LONG = 'yolox_s 夜间补充数据第三轮 · 从 2025-03-07 的版本接着训 · mAP50 0.812';

// jsdom lays nothing out: the chosen value's box reports the widths a narrow select would have.
function boxWidths(scroll: number, client: number) {
  const proto = HTMLElement.prototype;
  const saved = [
    Object.getOwnPropertyDescriptor(proto, 'scrollWidth'),
    Object.getOwnPropertyDescriptor(proto, 'clientWidth'),
  ];
  Object.defineProperty(proto, 'scrollWidth', { configurable: true, get: () => scroll });
  Object.defineProperty(proto, 'clientWidth', { configurable: true, get: () => client });
  return () => {
    for (const [name, d] of [
      ['scrollWidth', saved[0]],
      ['clientWidth', saved[1]],
    ] as const)
      if (d) Object.defineProperty(proto, name, d);
      else delete (proto as unknown as Record<string, unknown>)[name];
  };
}

let restore: (() => void) | null = null;
afterEach(() => {
  restore?.();
  restore = null;
});

describe('LongSelect', () => {
  it.each([
    ['cut short', 600, 200, true],
    ['whole', 200, 200, false],
  ])('a chosen value %s', async (_n, scroll, client, tip) => {
    restore = boxWidths(scroll, client);
    render(<LongSelect style={{ width: 200 }} value={1} options={[{ value: 1, label: LONG }]} />);
    const shown = document.querySelector('.ant-select-selection-item span')!;
    expect(shown.textContent).toBe(LONG);
    fireEvent.mouseEnter(shown);
    if (tip) expect((await screen.findByRole('tooltip')).textContent).toBe(LONG);
    else {
      await new Promise((r) => setTimeout(r, 300));
      expect(screen.queryByRole('tooltip')).toBeNull();
    }
  });
});
