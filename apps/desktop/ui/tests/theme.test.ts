import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, effectiveTheme, themeChoice, themeConfig } from '../src/theme';
import { prefs } from '../src/prefs';
import { platformEnabled, setPlatformEnabled } from '../src/platform';
import { setLanguageState } from '../src/i18n';

type Listener = () => void;

// A colour-scheme query whose answer the test can flip.
function fakeScheme(dark: boolean) {
  const listeners: Listener[] = [];
  const q = {
    matches: dark,
    addEventListener: (_: string, l: Listener) => listeners.push(l),
    removeEventListener: () => {},
  };
  vi.spyOn(window, 'matchMedia').mockImplementation(() => q as unknown as MediaQueryList);
  return {
    flip(toDark: boolean) {
      q.matches = toDark;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

const initScript = readFileSync(join(__dirname, '../public/theme-init.js'), 'utf8');

afterEach(() => {
  vi.restoreAllMocks();
  document.documentElement.removeAttribute('data-theme');
  setLanguageState('zh', {});
});

describe('effective theme', () => {
  it.each([
    [null, false, 'light'],
    [null, true, 'dark'],
    ['auto', true, 'dark'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['sepia', true, 'dark'],
    ['sepia', false, 'light'],
  ])('choice %s, system dark %s -> %s', (stored, systemDark, want) => {
    if (stored != null) localStorage.setItem('tloom.theme', stored);
    fakeScheme(systemDark);
    expect(effectiveTheme()).toBe(want);
    // the early script must paint with the same rule
    document.documentElement.removeAttribute('data-theme');
    new Function(initScript)();
    expect(document.documentElement.getAttribute('data-theme')).toBe(want);
  });

  it('reads a stored value outside the list as auto', () => {
    localStorage.setItem('tloom.theme', 'blue');
    expect(themeChoice()).toBe('auto');
  });

  it('is light under auto without colour-scheme queries, and installs no listener', () => {
    const original = window.matchMedia;
    Object.defineProperty(window, 'matchMedia', { configurable: true, writable: true, value: undefined });
    try {
      expect(applyTheme(() => {})).toBe('light');
      expect(document.documentElement.getAttribute('data-theme')).toBe('light');
      new Function(initScript)();
      expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    } finally {
      Object.defineProperty(window, 'matchMedia', { configurable: true, writable: true, value: original });
    }
  });
});

describe('applyTheme', () => {
  it.each([
    ['auto', 1],
    ['dark', 0],
    ['light', 0],
  ])('choice %s: a system scheme change reloads %i times', async (choice, reloads) => {
    localStorage.setItem('tloom.theme', choice);
    const scheme = fakeScheme(false);
    const reload = vi.fn();
    applyTheme(reload);
    scheme.flip(true);
    await vi.waitFor(() => expect(reload).toHaveBeenCalledTimes(reloads));
    await settle();
    expect(reload).toHaveBeenCalledTimes(reloads);
  });

  it('sets data-theme and color-scheme', () => {
    localStorage.setItem('tloom.theme', 'dark');
    fakeScheme(false);
    applyTheme(() => {});
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.style.colorScheme).toBe('dark');
  });

  it('gives the dark and light token sets and the language font', () => {
    const dark = themeConfig(true, 'ja');
    expect(dark.token).toMatchObject({ colorPrimary: '#3d8bfd', colorBgBase: '#14161a', borderRadius: 6 });
    expect(String(dark.token?.fontFamily)).toContain('Yu Gothic UI');
    const light = themeConfig(false, 'en');
    expect(light.token).toMatchObject({ colorPrimary: '#2f7cf6', colorBgLayout: '#f4f6f9' });
    expect(light.token).not.toHaveProperty('colorBgBase');
    expect(String(light.token?.fontFamily)).toMatch(/^system-ui, 'Segoe UI'/);
  });
});

describe('prefs', () => {
  it('round-trips under the tloom. prefix', () => {
    prefs.set('updateSkip', '1.2.3');
    expect(localStorage.getItem('tloom.updateSkip')).toBe('1.2.3');
    expect(prefs.get('updateSkip', '')).toBe('1.2.3');
    expect(prefs.get('nothing', 'dflt')).toBe('dflt');
  });

  it('falls back and drops writes when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(() => prefs.set('k', 'v')).not.toThrow();
    expect(prefs.get('k', 'dflt')).toBe('dflt');
  });
});

describe('platformEnabled', () => {
  it.each([
    ['zh', null, true],
    ['en', null, false],
    ['zh-TW', null, false],
    ['en', '1', true],
    ['zh', '0', false],
  ])('language %s, stored %s -> %s', (lang, stored, want) => {
    setLanguageState(lang, {});
    if (stored != null) localStorage.setItem('tloom.vistary', stored);
    expect(platformEnabled()).toBe(want);
  });

  it('stores the switch as 1 / 0', () => {
    setPlatformEnabled(false);
    expect(localStorage.getItem('tloom.vistary')).toBe('0');
    setPlatformEnabled(true);
    expect(localStorage.getItem('tloom.vistary')).toBe('1');
  });
});
