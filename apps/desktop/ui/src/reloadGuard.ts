// Work that has to reach the back end before the page reloads itself, such as the editor's pending
// save when the system colour scheme changes under the "auto" theme.
export type Flusher = () => Promise<boolean>;

const flushers = new Set<Flusher>();

// A flusher resolves true when nothing is left unsaved. Returns the function that removes it.
export function beforeReload(flush: Flusher): () => void {
  flushers.add(flush);
  return () => {
    flushers.delete(flush);
  };
}

// True when every flusher got its work saved; a throwing flusher counts as a failure.
export async function flushBeforeReload(): Promise<boolean> {
  const results = await Promise.all(
    [...flushers].map(async (f) => {
      try {
        return await f();
      } catch {
        return false;
      }
    }),
  );
  return results.every(Boolean);
}

// The desktop shell calls this before its window closes and waits (for a bounded time) for the
// answer; a false answer makes it ask the user whether to close anyway.
export const BEFORE_CLOSE_KEY = '__TAGLOOM_BEFORE_CLOSE__';

export function installCloseHook(target: object = window): void {
  Object.defineProperty(target, BEFORE_CLOSE_KEY, { value: flushBeforeReload, configurable: true });
}
