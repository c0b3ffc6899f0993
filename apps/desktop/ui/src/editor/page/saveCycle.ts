// Saves the working set 400 ms after the last edit. Saves run one after another, so the last edit
// always wins, and `flush` tells its caller whether everything is on disk before it moves on.
// "saved" is set only once a save's reply came back; a failed save stays pending and, when the
// owner asks for it, is tried again by itself.
import { errorText } from '../../transport';
import type { Annotation, ImageStatus } from '../../types';

export type SaveState = 'saved' | 'dirty' | 'saving' | 'error';

export const SAVE_DELAY_MS = 400;

export interface SaveCycleDeps {
  save: (imageId: number, annotations: Annotation[]) => Promise<ImageStatus>;
  // The image the working set belongs to and its annotations; null when no image is open.
  snapshot: () => { imageId: number; annotations: Annotation[] } | null;
  onState: (state: SaveState, error?: string) => void;
  // `timed` is true for the save the 400 ms timer started, false for an explicit flush (whose
  // caller goes on with its own step, such as opening the next image).
  onSaved?: (imageId: number, status: ImageStatus, timed: boolean) => void;
  // The wait before trying a failed save again, for the `failures`-th failure in a row; null or
  // absent: not by itself (an edit, a flush or `retryNow` still saves).
  retryDelay?: (failures: number) => number | null;
}

// The browser member's back-off: 1 s, doubling, at most 15 s.
export function remoteRetryDelay(failures: number): number {
  return Math.min(1000 * 2 ** Math.max(0, failures - 1), 15000);
}

export class SaveCycle {
  private dirty = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  // Failed saves in a row; 0 after any save that went through.
  failures = 0;
  private tail: Promise<unknown> = Promise.resolve();
  private watchers = new Set<() => void>();
  state: SaveState = 'saved';

  constructor(private readonly deps: SaveCycleDeps) {}

  // For a view of the state alone, so that a state change re-renders only that view.
  subscribe = (f: () => void): (() => void) => {
    this.watchers.add(f);
    return () => this.watchers.delete(f);
  };

  getState = (): SaveState => this.state;

  get isDirty(): boolean {
    return this.dirty;
  }

  // An edit not yet confirmed: waiting, being saved or failed.
  get hasUnsaved(): boolean {
    return this.dirty || this.state === 'saving';
  }

  // A failed save goes out again now (the connection is back); nothing else is done.
  retryNow(): void {
    if (this.state !== 'error' || !this.dirty) return;
    void this.run(true);
  }

  markDirty(): void {
    this.dirty = true;
    this.set('dirty');
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run(true);
    }, SAVE_DELAY_MS);
  }

  // Resolves true when nothing is left unsaved, false when the save failed.
  flush(): Promise<boolean> {
    return this.run(false);
  }

  // A freshly loaded image starts clean.
  reset(): void {
    this.cancelTimer();
    this.failures = 0;
    this.dirty = false;
    this.set('saved');
  }

  dispose(): void {
    this.cancelTimer();
  }

  private run(timed: boolean): Promise<boolean> {
    this.cancelTimer();
    const run = this.tail.then(() => this.saveOnce(timed));
    this.tail = run.catch(() => undefined);
    return run;
  }

  private async saveOnce(timed: boolean): Promise<boolean> {
    const snap = this.deps.snapshot();
    if (!this.dirty || !snap) return true;
    this.dirty = false;
    this.set('saving');
    try {
      const status = await this.deps.save(snap.imageId, snap.annotations);
      this.failures = 0;
      this.deps.onSaved?.(snap.imageId, status, timed);
      this.set(this.dirty ? 'dirty' : 'saved');
      return true;
    } catch (e) {
      this.dirty = true;
      this.failures++;
      this.set('error', errorText(e));
      this.scheduleRetry();
      return false;
    }
  }

  private scheduleRetry(): void {
    const wait = this.deps.retryDelay?.(this.failures);
    if (wait == null) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.retryNow();
    }, wait);
  }

  // Every save that starts replaces both the edit timer and a waiting retry.
  private cancelTimer(): void {
    if (this.timer != null) clearTimeout(this.timer);
    this.timer = null;
    if (this.retryTimer != null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private set(state: SaveState, error?: string): void {
    const changed = state !== this.state;
    this.state = state;
    this.deps.onState(state, error);
    if (changed) for (const f of this.watchers) f();
  }
}
