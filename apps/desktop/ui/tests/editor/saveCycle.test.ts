import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SaveCycle, remoteRetryDelay, type SaveState } from '../../src/editor/page/saveCycle';
import type { Annotation, ImageStatus } from '../../src/types';

interface Pending {
  imageId: number;
  annotations: Annotation[];
  resolve: (s: ImageStatus) => void;
  reject: (e: unknown) => void;
}

function setup(retryDelay?: (failures: number) => number | null) {
  const pending: Pending[] = [];
  const states: [SaveState, string | undefined][] = [];
  let version = 0;
  let image: number | null = 7;
  let inFlight = 0;
  let maxInFlight = 0;
  const saved: [number, ImageStatus][] = [];
  const cycle = new SaveCycle({
    save: (imageId, annotations) =>
      new Promise<ImageStatus>((resolve, reject) => {
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        const done = () => inFlight--;
        pending.push({
          imageId,
          annotations,
          resolve: (s) => (done(), resolve(s)),
          reject: (e) => (done(), reject(e)),
        });
      }),
    snapshot: () =>
      image == null
        ? null
        : { imageId: image, annotations: [{ type: 'tag', data: { v: version }, score: null, labelId: 1 }] },
    onState: (s, err) => states.push([s, err]),
    onSaved: (id, s) => saved.push([id, s]),
    retryDelay,
  });
  const edit = () => {
    version++;
    cycle.markDirty();
  };
  return {
    cycle,
    pending,
    states,
    saved,
    edit,
    setImage: (id: number | null) => (image = id),
    maxInFlight: () => maxInFlight,
  };
}

const sentVersion = (p: Pending) => (p.annotations[0].data as { v: number }).v;

describe('save cycle', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves once, 400 ms after the last of a run of edits', async () => {
    const t = setup();
    t.edit();
    await vi.advanceTimersByTimeAsync(300);
    t.edit();
    await vi.advanceTimersByTimeAsync(300);
    t.edit();
    await vi.advanceTimersByTimeAsync(399);
    expect(t.pending).toHaveLength(0);
    expect(t.cycle.state).toBe('dirty');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.pending).toHaveLength(1);
    expect(sentVersion(t.pending[0])).toBe(3);
    expect(t.cycle.state).toBe('saving');
    t.pending[0].resolve('labeled');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.cycle.state).toBe('saved');
    expect(t.saved).toEqual([[7, 'labeled']]);
  });

  it('an edit during a save stays dirty and gives a second save; saves never overlap', async () => {
    const t = setup();
    t.edit();
    await vi.advanceTimersByTimeAsync(400);
    expect(t.pending).toHaveLength(1);
    t.edit();
    // an explicit flush while the first save runs must wait for it
    const flushed = t.cycle.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.pending).toHaveLength(1);
    t.pending[0].resolve('labeled');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pending).toHaveLength(2);
    expect(sentVersion(t.pending[1])).toBe(2);
    t.pending[1].resolve('labeled');
    expect(await flushed).toBe(true);
    expect(t.maxInFlight()).toBe(1);
    expect(t.cycle.state).toBe('saved');
  });

  it('shows "dirty" after a save that finished while a newer edit waits for its timer', async () => {
    const t = setup();
    t.edit();
    await vi.advanceTimersByTimeAsync(400);
    t.edit();
    t.pending[0].resolve('labeled');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.cycle.state).toBe('dirty');
    await vi.advanceTimersByTimeAsync(400);
    expect(t.pending).toHaveLength(2);
  });

  it('a failed save reports the error, keeps the edits dirty and is retried by the next flush', async () => {
    const t = setup();
    t.edit();
    await vi.advanceTimersByTimeAsync(400);
    t.pending[0].reject('磁盘已满');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.cycle.state).toBe('error');
    expect(t.states.at(-1)).toEqual(['error', '磁盘已满']);
    // no timer restarts on its own
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.pending).toHaveLength(1);

    const again = t.cycle.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pending).toHaveLength(2);
    t.pending[1].reject('磁盘已满');
    expect(await again).toBe(false);

    const third = t.cycle.flush();
    await vi.advanceTimersByTimeAsync(0);
    t.pending[2].resolve('labeled');
    expect(await third).toBe(true);
    expect(t.cycle.state).toBe('saved');
  });

  it('saves under the image the edits belong to and does nothing when clean or without an image', async () => {
    const t = setup();
    expect(await t.cycle.flush()).toBe(true);
    t.setImage(null);
    t.edit();
    expect(await t.cycle.flush()).toBe(true);
    expect(t.pending).toHaveLength(0);
    t.setImage(3);
    const f = t.cycle.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pending.map((p) => p.imageId)).toEqual([3]);
    t.pending[0].resolve('todo');
    await f;
    expect(t.saved).toEqual([[3, 'todo']]);
  });

  it("a browser member's failed save goes out again by itself, backing off, and at once when the link is back", async () => {
    const t = setup(remoteRetryDelay);
    t.edit();
    await vi.advanceTimersByTimeAsync(400);
    t.pending[0].reject('连不上');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.cycle.state).toBe('error');
    expect(t.cycle.hasUnsaved).toBe(true);
    // 1 s, then 2 s
    await vi.advanceTimersByTimeAsync(999);
    expect(t.pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.pending).toHaveLength(2);
    t.pending[1].reject('连不上');
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.pending).toHaveLength(2);
    expect(t.cycle.failures).toBe(2);
    // the connection is back before the timer: the save goes now, once
    t.cycle.retryNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pending).toHaveLength(3);
    expect(t.cycle.state).toBe('saving');
    t.cycle.retryNow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.pending).toHaveLength(3);
    // "saved" only once the host answered, and then nothing more goes out
    t.pending[2].resolve('labeled');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.states.map(([s]) => s).filter((s) => s === 'saved')).toHaveLength(1);
    expect(t.cycle.state).toBe('saved');
    expect(t.cycle.hasUnsaved).toBe(false);
    expect(t.cycle.failures).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.pending).toHaveLength(3);
    expect(sentVersion(t.pending[2])).toBe(1);
  });

  it('a retry waiting for its timer gives way to a new edit, and leaving the image drops it', async () => {
    const t = setup(remoteRetryDelay);
    t.edit();
    await vi.advanceTimersByTimeAsync(400);
    t.pending[0].reject('连不上');
    await vi.advanceTimersByTimeAsync(500);
    t.edit();
    // the edit's own timer saves the newest version; the old retry does not fire besides
    await vi.advanceTimersByTimeAsync(400);
    expect(t.pending).toHaveLength(2);
    expect(sentVersion(t.pending[1])).toBe(2);
    t.pending[1].reject('连不上');
    await vi.advanceTimersByTimeAsync(0);
    t.cycle.reset();
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.pending).toHaveLength(2);
    expect(remoteRetryDelay(1)).toBe(1000);
    expect(remoteRetryDelay(10)).toBe(15000);
  });
});
