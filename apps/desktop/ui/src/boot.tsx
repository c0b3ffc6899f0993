import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { App as AntApp, ConfigProvider } from 'antd';
import type { Locale } from 'antd/es/locale';
import { languageInfo, loadLanguage } from './i18n';
import { installCloseHook } from './reloadGuard';
import { applyTheme, themeConfig } from './theme';
import { browserMode, INTERNALS_KEY, type ShellInternals } from './transport';

export const ANTD_LOCALES: Record<string, () => Promise<{ default: Locale }>> = {
  zh_CN: () => import('antd/locale/zh_CN'),
  zh_TW: () => import('antd/locale/zh_TW'),
  en_US: () => import('antd/locale/en_US'),
  ja_JP: () => import('antd/locale/ja_JP'),
  ko_KR: () => import('antd/locale/ko_KR'),
  es_ES: () => import('antd/locale/es_ES'),
  pt_BR: () => import('antd/locale/pt_BR'),
  ru_RU: () => import('antd/locale/ru_RU'),
  de_DE: () => import('antd/locale/de_DE'),
  fr_FR: () => import('antd/locale/fr_FR'),
  vi_VN: () => import('antd/locale/vi_VN'),
  id_ID: () => import('antd/locale/id_ID'),
};

// Ant Design's locale files are CommonJS; in the built bundle the module's default is their
// `exports` object, whose own `default` is the locale.
export function unwrapLocale(value: unknown): Locale {
  const v = value as Locale & { default?: Locale };
  return v && typeof v.locale !== 'string' && v.default ? v.default : v;
}

export async function antdLocale(name: string): Promise<Locale> {
  try {
    return unwrapLocale((await ANTD_LOCALES[name]()).default);
  } catch {
    return unwrapLocale((await ANTD_LOCALES.en_US()).default);
  }
}

// A member's page through a relay carries none of the server's headers, so nothing forbids
// another site to show it in a frame (and trick a member into clicking through it): inside a
// frame the browser client does not start.
export function framed(): boolean {
  try {
    return window.top !== window.self;
  } catch {
    return true;
  }
}

export async function boot(): Promise<void> {
  if (browserMode && framed()) return;
  const dark = applyTheme() === 'dark';
  const lang = await loadLanguage();
  if (!browserMode) {
    installCloseHook();
    const shell = (window as unknown as Record<string, ShellInternals | undefined>)[INTERNALS_KEY];
    try {
      shell?.invoke('set_language', { lang }).catch(() => {});
    } catch {
      // the back end keeps its own language; the page still starts
    }
  }
  const [locale, desktop, remote] = await Promise.all([
    antdLocale(languageInfo(lang).antdLocale),
    import('./App'),
    import('./RemoteApp'),
  ]);
  const Root: ComponentType = browserMode ? remote.default : desktop.default;
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ConfigProvider locale={locale} theme={themeConfig(dark, lang)}>
        <AntApp>
          <Root />
        </AntApp>
      </ConfigProvider>
    </StrictMode>,
  );
}
