import { describe, expect, it, vi } from 'vitest';
import { guardUnsaved, type UnsavedWork } from '../src/remote/unsavedGuard';

function work(unsaved: boolean) {
  const w = {
    hasUnsaved: unsaved,
    flush: vi.fn(() => Promise.resolve(true)),
    retryNow: vi.fn(),
  };
  return w satisfies UnsavedWork;
}

function leave(target: EventTarget) {
  const e = new Event('beforeunload', { cancelable: true }) as BeforeUnloadEvent;
  target.dispatchEvent(e);
  return e.defaultPrevented;
}

describe('the member page holds unsaved edits', () => {
  it('asks before the tab goes only while an edit is unconfirmed, and sends it meanwhile', () => {
    const target = new EventTarget() as Window;
    const w = work(true);
    const off = guardUnsaved(w, () => () => undefined, target);
    expect(leave(target)).toBe(true);
    expect(w.flush).toHaveBeenCalledTimes(1);
    w.hasUnsaved = false;
    expect(leave(target)).toBe(false);
    expect(w.flush).toHaveBeenCalledTimes(1);
    // gone with the editor
    w.hasUnsaved = true;
    off();
    expect(leave(target)).toBe(false);
  });

  it('retries when the live socket or the browser says the link is back, until taken away', () => {
    const target = new EventTarget() as Window;
    const w = work(true);
    let connected: (() => void) | null = null;
    const unlisten = vi.fn();
    const off = guardUnsaved(
      w,
      (f) => {
        connected = f;
        return unlisten;
      },
      target,
    );
    connected!();
    target.dispatchEvent(new Event('online'));
    expect(w.retryNow).toHaveBeenCalledTimes(2);
    off();
    expect(unlisten).toHaveBeenCalled();
    target.dispatchEvent(new Event('online'));
    expect(w.retryNow).toHaveBeenCalledTimes(2);
  });
});
