import { afterEach, describe, expect, it, vi } from 'vitest';
import { pictureNeed, renditionRunsOut, screenWidthOf } from '../../src/editor/picture';
import { PictureWarmer } from '../../src/editor/page/pictureWarmer';

describe('screen copy of the picture', () => {
  it.each([
    ['first frame of a fitted photo: a copy with headroom', 6000, 1300, null, 1950],
    ['a zoom within the headroom keeps the copy', 6000, 1900, 1950, null],
    ['a zoom past the copy makes a larger one', 6000, 2000, 1950, 3000],
    ['close to full size: the original', 6000, 4000, 3000, 'full'],
    ['the original stays while it is wanted', 6000, 4500, 6000, null],
    ['zooming out from the original goes back to a copy', 6000, 1000, 6000, 1500],
    ['a picture smaller than the screen is drawn as it is', 400, 768, null, 'full'],
    ['a picture without a size is drawn as it is', 0, 768, null, 'full'],
  ] as const)('%s', (_name, natural, wanted, shown, want) => {
    expect(pictureNeed(natural, wanted, shown)).toBe(want);
  });

  it.each([
    ['a fitted photo is drawn from its rendition', 2048, 6000, 1500, false],
    ['all of the rendition on screen is still enough', 2048, 6000, 2048, false],
    ['a zoom past the rendition needs the original', 2048, 6000, 2049, true],
    ['a small picture comes as it is and never runs out', 800, 800, 4000, false],
    ['a rendition not yet measured waits for its size', 0, 6000, 4000, false],
  ] as const)('%s', (_name, natural, imgW, wanted, want) => {
    expect(renditionRunsOut(natural, imgW, wanted)).toBe(want);
  });

  it('measures the wanted width in device pixels', () => {
    expect(screenWidthOf(6000, 0.2, 2)).toBe(2400);
    expect(screenWidthOf(6000, 0.00001, 1)).toBe(1);
  });
});

class FakeImage {
  static made: FakeImage[] = [];
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  decoding = '';
  src = '';
  complete = false;
  naturalWidth = 0;
  naturalHeight = 0;
  decode = vi.fn(() => Promise.resolve());
  constructor() {
    FakeImage.made.push(this);
  }
  arrive(w: number, h: number) {
    this.complete = true;
    this.naturalWidth = w;
    this.naturalHeight = h;
    this.onload?.();
  }
}

describe('picture warmer', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    FakeImage.made = [];
  });

  // frames and timers run only when the test lets them
  const stubs = () => {
    vi.stubGlobal('Image', FakeImage);
    vi.useFakeTimers();
  };
  const runTimers = () => vi.runAllTimers();

  it('hands over a fetched picture at once and its copy after the frame; keeps the latest few', async () => {
    stubs();
    const copy = {} as HTMLCanvasElement;
    const prepare = vi.fn(() => copy);
    const w = new PictureWarmer(2, prepare);
    expect(w.picture('a')).toBeNull();
    w.warm('a');
    w.warm('a');
    expect(FakeImage.made).toHaveLength(1);
    const a = w.picture('a')!;
    // a switch can only draw it at once after it has arrived
    expect(w.arrived('a')).toBeNull();
    FakeImage.made[0].arrive(6000, 4000);
    expect(w.arrived('a')).toEqual({ img: FakeImage.made[0], copy: null });
    const got = await a;
    expect(got).toEqual({ img: FakeImage.made[0], copy: null });
    expect(prepare).not.toHaveBeenCalled();
    runTimers();
    expect(got?.copy).toBe(copy);
    // with a copy to make, no full-size decode is asked for
    expect(FakeImage.made[0].decode).not.toHaveBeenCalled();

    w.warm('b');
    FakeImage.made[1].onerror?.();
    expect(await w.picture('b')).toBeNull();
    expect(w.arrived('b')).toBeNull();
    w.warm('c');
    expect(w.picture('a')).toBeNull();
    expect(w.picture('b')).not.toBeNull();
  });

  it('makes no copy of a picture dropped before it arrived, nor of one a switch has copied already', async () => {
    stubs();
    const prepare = vi.fn(() => null);
    const w = new PictureWarmer(1, prepare);
    w.warm('a');
    w.warm('b');
    FakeImage.made[0].arrive(10, 10);
    FakeImage.made[1].arrive(10, 10);
    const b = (await w.picture('b'))!;
    b.copy = {} as HTMLCanvasElement;
    runTimers();
    expect(prepare).not.toHaveBeenCalled();
  });
});
