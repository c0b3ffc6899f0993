import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import ImageViewer, { fitSize } from '../src/pages/ImageViewer';
import type { ImageItem } from '../src/types';

const items: ImageItem[] = [1, 2, 3].map((id) => ({
  id,
  name: `f${id}.jpg`,
  width: 800,
  height: 600,
  status: 'todo',
  split: 'unset',
}));

// Image loads are scripted: every source fails, so the plain element path is taken.
class FailingImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  static loaded: string[] = [];
  set src(v: string) {
    FailingImage.loaded.push(v);
    setTimeout(() => this.onerror?.(), 0);
  }
}

function Harness({ start, onAnnotate }: { start: number; onAnnotate?: (id: number) => void }) {
  const [index, setIndex] = useState<number | null>(start);
  return (
    <>
      <span data-testid="index">{String(index)}</span>
      <ImageViewer projectPath="/p" items={items} index={index} onIndex={setIndex} onAnnotate={onAnnotate} />
    </>
  );
}

const shownIndex = () => document.querySelector('[data-testid="index"]')!.textContent;
const key = (k: string) => act(() => void fireEvent.keyDown(window, { key: k }));

afterEach(() => {
  vi.unstubAllGlobals();
  FailingImage.loaded = [];
});

describe('image viewer', () => {
  it.each([
    [800, 600, 400, 400, 400, 300],
    [100, 50, 1000, 1000, 1000, 500],
    [333, 777, 500, 500, 214, 500],
    [800, 600, 0, 400, 0, 0],
  ])('fits %ix%i into %ix%i as %ix%i', (iw, ih, bw, bh, w, h) => {
    expect(fitSize(iw, ih, bw, bh)).toEqual({ w, h });
  });

  it('pages with the arrow keys and stops at both ends of the page', async () => {
    vi.stubGlobal('Image', FailingImage);
    render(<Harness start={0} />);
    expect(document.querySelector('[aria-label="previous"]')).toBeDisabled();
    key('ArrowLeft');
    expect(shownIndex()).toBe('0');
    key('ArrowRight');
    key('ArrowRight');
    expect(shownIndex()).toBe('2');
    expect(document.querySelector('[aria-label="next"]')).toBeDisabled();
    key('ArrowRight');
    expect(shownIndex()).toBe('2');
    expect(document.body.textContent).toContain('本页第 3 / 3 张 · ← → 翻页');
    fireEvent.click(document.querySelector('[aria-label="previous"]')!);
    expect(shownIndex()).toBe('1');
  });

  it('shows a broken image as a plain element at the stored size, fetches neighbours and hands out the id', async () => {
    vi.stubGlobal('Image', FailingImage);
    const annotate = vi.fn();
    render(<Harness start={1} onAnnotate={annotate} />);
    await act(() => new Promise((r) => setTimeout(r, 5)));
    const img = document.querySelector('.viewer img') as HTMLImageElement;
    expect(img).toBeTruthy();
    expect(document.querySelector('.viewer .ant-spin')).toBeNull();
    expect(document.body.textContent).toContain('800×600');
    expect(FailingImage.loaded.map((s) => s.split('/image/')[1]?.split('?')[0])).toEqual(['2', '1', '3']);
    fireEvent.click(document.querySelector('.ant-modal-title button')!);
    expect(annotate).toHaveBeenCalledWith(2);
  });

  it('keeps the name and place of the picture on screen until the next one is there', async () => {
    // loads settle only when the test says so
    const held = new Map<string, (() => void)[]>();
    class HeldImage {
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      set src(v: string) {
        const id = v.split('/image/')[1]?.split('?')[0] ?? '';
        held.set(id, [...(held.get(id) ?? []), () => this.onerror?.()]);
      }
    }
    const pending = { get: (id: string) => () => held.get(id)?.forEach((settle) => settle()) };
    vi.stubGlobal('Image', HeldImage);
    const annotate = vi.fn();
    render(<Harness start={0} onAnnotate={annotate} />);
    await act(async () => pending.get('1')!());
    const title = () => document.querySelector('.ant-modal-title')!.textContent ?? '';
    expect(title()).toContain('f1.jpg');
    key('ArrowRight');
    expect(shownIndex()).toBe('1');
    expect(title()).toContain('f1.jpg');
    expect(title()).toContain('本页第 1 / 3 张');
    fireEvent.click(document.querySelector('.ant-modal-title button')!);
    expect(annotate).toHaveBeenLastCalledWith(1);
    await act(async () => pending.get('2')!());
    expect(title()).toContain('f2.jpg');
    expect(title()).toContain('本页第 2 / 3 张');
  });
});
