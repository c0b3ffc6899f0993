import { theme as antdTheme, type ThemeConfig } from 'antd';
import { prefs } from '../prefs';
import { DEFAULT_FONT_FAMILY, languageInfo } from '../i18n';
import { flushBeforeReload } from '../reloadGuard';

export type ThemeChoice = 'light' | 'dark' | 'auto';
export type Theme = 'light' | 'dark';

const SCHEME_QUERY = '(prefers-color-scheme: dark)';

export function themeChoice(): ThemeChoice {
  const v = prefs.get('theme', 'auto');
  return v === 'light' || v === 'dark' ? v : 'auto';
}

export function setThemeChoice(value: ThemeChoice): void {
  prefs.set('theme', value);
}

function schemeQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia(SCHEME_QUERY) : null;
  } catch {
    return null;
  }
}

export function effectiveTheme(): Theme {
  const choice = themeChoice();
  if (choice !== 'auto') return choice;
  return schemeQuery()?.matches ? 'dark' : 'light';
}

export function applyTheme(reload: () => void = () => window.location.reload()): Theme {
  const t = effectiveTheme();
  const root = document.documentElement;
  root.setAttribute('data-theme', t);
  root.style.colorScheme = t;
  const q = schemeQuery();
  if (q) {
    const wanted = () => themeChoice() === 'auto' && effectiveTheme() !== root.getAttribute('data-theme');
    let flushing = false;
    // Unsaved edits go first; when they cannot be saved the page stays as it is, edits and all.
    const onChange = () => {
      if (flushing || !wanted()) return;
      flushing = true;
      void flushBeforeReload().then((saved) => {
        flushing = false;
        if (saved && wanted()) reload();
      });
    };
    if (typeof q.addEventListener === 'function') q.addEventListener('change', onChange);
    else if (typeof q.addListener === 'function') q.addListener(onChange);
  }
  return t;
}

const DARK_TOKENS = {
  colorPrimary: '#3d8bfd',
  colorBgBase: '#14161a',
  colorBgContainer: '#1b1e23',
  colorBgElevated: '#22262c',
  colorBorder: '#2e333a',
  colorBorderSecondary: '#2e333a',
};

const LIGHT_TOKENS = {
  colorPrimary: '#2f7cf6',
  colorBgLayout: '#f4f6f9',
  colorBgContainer: '#ffffff',
  colorBgElevated: '#ffffff',
  colorBorder: '#d9dee5',
  colorBorderSecondary: '#e6e9ee',
};

export function themeConfig(dark: boolean, lang: string): ThemeConfig {
  const fontFamily = languageInfo(lang).fontFamily ?? DEFAULT_FONT_FAMILY;
  return {
    algorithm: dark ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm,
    token: { ...(dark ? DARK_TOKENS : LIGHT_TOKENS), borderRadius: 6, fontFamily },
  };
}
