import { Fragment, type ReactNode } from 'react';
import { prefs } from './prefs';

export interface LanguageInfo {
  code: string;
  label: string;
  antdLocale: string;
  fontFamily: string | null;
}

// Order matters: it is the order of the language list on the Settings page.
export const LANGUAGES: readonly LanguageInfo[] = [
  {
    code: 'zh',
    label: '简体中文',
    antdLocale: 'zh_CN',
    fontFamily: "'Microsoft YaHei UI', 'PingFang SC', system-ui, sans-serif",
  },
  {
    code: 'zh-TW',
    label: '繁體中文',
    antdLocale: 'zh_TW',
    fontFamily: "'Microsoft JhengHei UI', 'PingFang TC', system-ui, sans-serif",
  },
  { code: 'en', label: 'English', antdLocale: 'en_US', fontFamily: null },
  {
    code: 'ja',
    label: '日本語',
    antdLocale: 'ja_JP',
    fontFamily: "'Yu Gothic UI', 'Hiragino Sans', system-ui, sans-serif",
  },
  {
    code: 'ko',
    label: '한국어',
    antdLocale: 'ko_KR',
    fontFamily: "'Malgun Gothic', 'Apple SD Gothic Neo', system-ui, sans-serif",
  },
  { code: 'es', label: 'Español', antdLocale: 'es_ES', fontFamily: null },
  { code: 'pt', label: 'Português', antdLocale: 'pt_BR', fontFamily: null },
  { code: 'ru', label: 'Русский', antdLocale: 'ru_RU', fontFamily: null },
  { code: 'de', label: 'Deutsch', antdLocale: 'de_DE', fontFamily: null },
  { code: 'fr', label: 'Français', antdLocale: 'fr_FR', fontFamily: null },
  { code: 'vi', label: 'Tiếng Việt', antdLocale: 'vi_VN', fontFamily: null },
  { code: 'id', label: 'Bahasa Indonesia', antdLocale: 'id_ID', fontFamily: null },
];

export const DEFAULT_FONT_FAMILY = "system-ui, 'Segoe UI', Roboto, 'Microsoft YaHei UI', sans-serif";

const CODES = new Set(LANGUAGES.map((l) => l.code));

export type TextTable = Record<string, string>;
export type TextParams = Record<string, unknown>;

let current = 'zh';
let primary: TextTable = {};
let fallback: TextTable = {};
const missing = new Set<string>();

export function isLanguageCode(code: string): boolean {
  return CODES.has(code);
}

export function languageInfo(code: string): LanguageInfo {
  return LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[2];
}

export function languageChoice(): string {
  const v = prefs.get('lang', 'auto');
  return isLanguageCode(v) ? v : 'auto';
}

export function setLanguageChoice(value: string): void {
  prefs.set('lang', value);
}

function browserLanguages(): string[] {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  if (!nav) return [];
  const list = nav.languages && nav.languages.length ? [...nav.languages] : nav.language ? [nav.language] : [];
  return list.map((t) => t.toLowerCase());
}

export function detectLanguage(): string {
  for (const tag of browserLanguages()) {
    if (tag.startsWith('zh')) {
      return ['hant', 'tw', 'hk', 'mo'].some((m) => tag.includes(m)) ? 'zh-TW' : 'zh';
    }
    const primaryTag = tag.split('-')[0];
    if (CODES.has(primaryTag)) return primaryTag;
  }
  return 'en';
}

export type TableLoader = (code: string) => Promise<TextTable>;

// Each table is its own chunk, fetched only for the language in use (and English as fallback).
const tableModules = import.meta.glob<{ default: TextTable }>('../locales/*.json');

export const loadTable: TableLoader = async (code) => {
  const load = tableModules[`../locales/${code}.json`];
  if (!load) return {};
  return (await load()).default;
};

async function safeLoad(loader: TableLoader, code: string): Promise<TextTable> {
  try {
    const t = await loader(code);
    return t && typeof t === 'object' ? t : {};
  } catch {
    return {};
  }
}

export async function loadLanguage(loader: TableLoader = loadTable): Promise<string> {
  const choice = languageChoice();
  const code = choice === 'auto' ? detectLanguage() : choice;
  let p: TextTable = {};
  let f: TextTable = {};
  if (code !== 'zh') {
    [p, f] = await Promise.all([safeLoad(loader, code), code === 'en' ? Promise.resolve({}) : safeLoad(loader, 'en')]);
  }
  current = code;
  primary = p;
  fallback = f;
  missing.clear();
  document.documentElement.setAttribute('lang', code === 'zh' ? 'zh-CN' : code);
  return code;
}

export function uiLanguage(): string {
  return current;
}

// The locale dates and numbers are written in: the interface's, not the system's.
export function uiLocale(): string {
  return current === 'zh' ? 'zh-CN' : current;
}

// The CLDR plural categories each table writes a count's forms in: "[[n:f1|f2|…]]" holds one
// form per category, in the order zero, one, two, few, many, other filtered to the language's.
const PLURAL_CATEGORIES: Record<string, readonly string[]> = {
  en: ['one', 'other'],
  de: ['one', 'other'],
  fr: ['one', 'many', 'other'],
  es: ['one', 'many', 'other'],
  pt: ['one', 'many', 'other'],
  ru: ['one', 'few', 'many', 'other'],
};

export function pluralCategories(code: string): readonly string[] {
  return PLURAL_CATEGORIES[code] ?? ['other'];
}

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralCategory(code: string, n: number): string {
  let rules = pluralRules.get(code);
  if (!rules) {
    rules = new Intl.PluralRules(code === 'zh' ? 'zh-CN' : code);
    pluralRules.set(code, rules);
  }
  return rules.select(n);
}

// One pass over the text: a value that itself contains "{x}" is never expanded again.
// A count's forms "[[n:box|boxes]]" are picked by the category of parameter n in the language the
// text is written in; without n (or for a category the list lacks) the last form, "other", is used.
const PLURAL = /\[\[([^:|\]]+):([^\]]*)\]\]/g;

function pickPlurals(text: string, lang: string, params?: TextParams): string {
  if (!text.includes('[[')) return text;
  const cats = pluralCategories(lang);
  return text.replace(PLURAL, (_w, name: string, body: string) => {
    const forms = body.split('|');
    let at = -1;
    if (params && Object.prototype.hasOwnProperty.call(params, name)) {
      const n = Number(params[name]);
      if (Number.isFinite(n)) at = cats.indexOf(pluralCategory(lang, n));
    }
    return forms[at >= 0 && at < forms.length ? at : forms.length - 1];
  });
}

export function fillParams(text: string, params: TextParams, lang: string = current): string {
  return pickPlurals(text, lang, params).replace(/\{([^{}]+)\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const v = params[name];
    return v == null ? '' : String(v);
  });
}

export function uiText(source: string, params?: TextParams): string {
  const at = source.indexOf('@@');
  const display = at < 0 ? source : source.slice(0, at);
  let text = display;
  // The forms of a count follow the language the text found is written in.
  let lang = current;
  if (current !== 'zh') {
    const own = primary[source];
    if (own) {
      text = own;
    } else {
      missing.add(source);
      text = fallback[source] || display;
      lang = fallback[source] ? 'en' : 'zh';
    }
  }
  return params ? fillParams(text, params, lang) : pickPlurals(text, lang);
}

// Items of a list joined as the language writes lists ("、" in Chinese, ", " in English).
export function listText(items: readonly string[]): string {
  return items.join(uiText('、'));
}

// An already translated text whose one placeholder {name} becomes a UI element.
export function uiTextNode(text: string, name: string, node: ReactNode): ReactNode {
  const mark = `{${name}}`;
  const at = text.indexOf(mark);
  if (at < 0) return text;
  return (
    <Fragment>
      {text.slice(0, at)}
      {node}
      {text.slice(at + mark.length)}
    </Fragment>
  );
}

// Keys looked up in this page's life that the current table lacks; read by end-to-end runs.
export function missingTextKeys(): string[] {
  return [...missing].sort();
}

if (typeof window !== 'undefined') {
  (window as unknown as { __tloomMissingTexts?: () => string[] }).__tloomMissingTexts = missingTextKeys;
}

// For tests: install tables without fetching.
export function setLanguageState(code: string, table: TextTable, fallbackTable: TextTable = {}): void {
  current = code;
  primary = table;
  fallback = fallbackTable;
  missing.clear();
}
