import { prefs } from './prefs';
import { uiLanguage } from './i18n';

// The Vistary platform is a domestic service: shown by default only to a Simplified Chinese UI.
export function platformEnabled(): boolean {
  return prefs.get('vistary', uiLanguage() === 'zh' ? '1' : '0') === '1';
}

export function setPlatformEnabled(on: boolean): void {
  prefs.set('vistary', on ? '1' : '0');
}
