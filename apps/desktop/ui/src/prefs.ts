// Preferences live in localStorage under "tloom." + key as text. Storage that throws (disabled,
// private mode, quota) must never break the page: reads fall back, writes are dropped.

const PREFIX = 'tloom.';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export const prefs = {
  get(key: string, fallback: string): string {
    try {
      const v = storage()?.getItem(PREFIX + key);
      return v == null ? fallback : v;
    } catch {
      return fallback;
    }
  },
  set(key: string, value: string): void {
    try {
      storage()?.setItem(PREFIX + key, value);
    } catch {
      // nothing to do: the choice simply does not survive a reload
    }
  },
};
