// Saves the working set 400 ms after the last edit. Saves run one after another, so the last edit
// always wins, and `flush` tells its caller whether everything is on disk before it moves on.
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
}

export class SaveCycle {
  private dirty = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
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
      this.deps.onSaved?.(snap.imageId, status, timed);
      this.set(this.dirty ? 'dirty' : 'saved');
      return true;
    } catch (e) {
      this.dirty = true;
      this.set('error', errorText(e));
      return false;
    }
  }

  private cancelTimer(): void {
    if (this.timer != null) clearTimeout(this.timer);
    this.timer = null;
  }

  private set(state: SaveState, error?: string): void {
    const changed = state !== this.state;
    this.state = state;
    this.deps.onState(state, error);
    if (changed) for (const f of this.watchers) f();
  }
}
