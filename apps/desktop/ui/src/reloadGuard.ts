// Work that has to reach the back end before the page reloads itself, such as the editor's pending
// save when the system colour scheme changes under the "auto" theme.
export type Flusher = () => Promise<boolean>;

const flushers = new Set<Flusher>();
// Flushes already under way whose page has gone, such as the editor's last save on leaving it.
const settling = new Set<Promise<boolean>>();

// A flusher resolves true when nothing is left unsaved. Returns the function that removes it.
export function beforeReload(flush: Flusher): () => void {
  flushers.add(flush);
  return () => {
    flushers.delete(flush);
  };
}

// Keeps a flush that is already running counted until it settles, so that a reload or a close
// waits for it after its flusher was removed. Returns the flush.
export function settleBeforeReload(flush: Promise<boolean>): Promise<boolean> {
  const kept = flush.catch(() => false);
  settling.add(kept);
  void kept.then(() => settling.delete(kept));
  return flush;
}

// True when every flusher got its work saved; a throwing flusher counts as a failure.
export async function flushBeforeReload(): Promise<boolean> {
  const results = await Promise.all([
    ...[...flushers].map(async (f) => {
      try {
        return await f();
      } catch {
        return false;
      }
    }),
    ...settling,
  ]);
  return results.every(Boolean);
}

// The desktop shell calls this before its window closes and waits (for a bounded time) for the
// answer; a false answer makes it ask the user whether to close anyway.
export const BEFORE_CLOSE_KEY = '__TAGLOOM_BEFORE_CLOSE__';

export function installCloseHook(target: object = window): void {
  Object.defineProperty(target, BEFORE_CLOSE_KEY, { value: flushBeforeReload, configurable: true });
}
