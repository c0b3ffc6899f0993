import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/react';
import {
  detectLanguage,
  languageChoice,
  loadLanguage,
  missingTextKeys,
  setLanguageState,
  uiLanguage,
  uiText,
  uiTextNode,
  type TextTable,
} from '../src/i18n';

function setBrowserLanguages(list: string[], single = list[0] ?? '') {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(list);
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(single);
}

afterEach(() => {
  vi.restoreAllMocks();
  setLanguageState('zh', {});
});

describe('detectLanguage', () => {
  it.each([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hant'], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['zh-SG'], 'zh'],
    [['zh-CN', 'en-US'], 'zh'],
    [['pt-BR'], 'pt'],
    [['nb-NO', 'de-DE'], 'de'],
    [['nb-NO'], 'en'],
    [['FR-ca'], 'fr'],
    [['id-ID'], 'id'],
  ])('%j -> %s', (list, want) => {
    setBrowserLanguages(list);
    expect(detectLanguage()).toBe(want);
  });

  it('uses the single preferred language when the list is empty', () => {
    setBrowserLanguages([], 'ko-KR');
    expect(detectLanguage()).toBe('ko');
  });
});

describe('languageChoice', () => {
  it.each([
    [null, 'auto'],
    ['fr-CA', 'auto'],
    ['auto', 'auto'],
    ['zh-TW', 'zh-TW'],
    ['ja', 'ja'],
  ])('stored %s reads as %s', (stored, want) => {
    if (stored != null) localStorage.setItem('tloom.lang', stored);
    expect(languageChoice()).toBe(want);
  });

  it('reads auto when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(languageChoice()).toBe('auto');
  });
});

describe('uiText', () => {
  const en: TextTable = { '关闭@@状态': 'Off', 关闭: 'Close', '今天提交 {n} 张': '{n} submitted today', 空: '' };
  const zhTW: TextTable = { 关闭: '關閉' };

  it.each([
    ['zh', {}, {}, '关闭@@状态', undefined, '关闭'],
    ['en', en, {}, '关闭@@状态', undefined, 'Off'],
    ['en', en, {}, '关闭', undefined, 'Close'],
    ['zh-TW', zhTW, en, '关闭', undefined, '關閉'],
    ['zh-TW', zhTW, en, '关闭@@状态', undefined, 'Off'],
    ['zh-TW', zhTW, en, '没有的词@@上下文', undefined, '没有的词'],
    ['en', en, {}, '空', undefined, '空'],
    ['en', en, {}, '今天提交 {n} 张', { n: null }, ' submitted today'],
    ['zh', {}, {}, '请求失败（{status}）', undefined, '请求失败（{status}）'],
    ['zh', {}, {}, '{a} 和 {b}', { b: 2 }, '{a} 和 2'],
    ['zh', {}, {}, '{a}{a}', { a: 'x' }, 'xx'],
    // one pass: a value that looks like a placeholder is not expanded again
    ['zh', {}, {}, '{a} / {b}', { a: '{b}', b: 'B' }, '{b} / B'],
  ] as const)('%s %j', (lang, table, fb, key, params, want) => {
    setLanguageState(lang, { ...table }, { ...fb });
    expect(uiText(key, params as Record<string, unknown> | undefined)).toBe(want);
  });

  it.each([
    [{ n: 1 }, 'Copied 1 box from the previous image'],
    [{ n: 2 }, 'Copied 2 boxes from the previous image'],
    [{ n: 0 }, 'Copied 0 boxes from the previous image'],
    [{ n: '1' }, 'Copied 1 box from the previous image'],
    [undefined, 'Copied {n} boxes from the previous image'],
  ])('a count of %j picks the noun form', (params, want) => {
    setLanguageState('en', { '已复制上一张的 {n} 个框': 'Copied {n} [[n:box|boxes]] from the previous image' });
    expect(uiText('已复制上一张的 {n} 个框', params)).toBe(want);
  });

  // Forms per language in its categories' order; the expected text comes from Intl.PluralRules.
  describe('counts take the forms of the language', () => {
    const KEY = '{n} 个文件';
    const FORMS = {
      en: { one: 'file', other: 'files', list: 'file|files' },
      fr: { one: 'fichier', many: 'de fichiers', other: 'fichiers', list: 'fichier|de fichiers|fichiers' },
      ru: { one: 'файл', few: 'файла', many: 'файлов', other: 'файла*', list: 'файл|файла|файлов|файла*' },
    } as Record<string, Record<string, string>>;
    const cases = (['ru', 'fr', 'en'] as const).flatMap((lang) =>
      [0, 1, 2, 5, 11, 21, 22].map((n) => [lang, n] as const),
    );
    it.each(cases)('%s %i', (lang, n) => {
      const f = FORMS[lang];
      setLanguageState(lang, { [KEY]: `{n} [[n:${f.list}]]` });
      const want = f[new Intl.PluralRules(lang).select(n)];
      expect(uiText(KEY, { n })).toBe(`${n} ${want}`);
    });

    it.each([
      ['ru', 1, '1 файл'],
      ['ru', 2, '2 файла'],
      ['ru', 5, '5 файлов'],
      ['ru', 11, '11 файлов'],
      ['ru', 21, '21 файл'],
      ['ru', 22, '22 файла'],
      ['ru', 1.5, '1.5 файла*'],
      ['fr', 0, '0 fichier'],
      ['fr', 1, '1 fichier'],
      ['fr', 2, '2 fichiers'],
      ['fr', 1000000, '1000000 de fichiers'],
      ['en', 0, '0 files'],
      ['en', 1, '1 file'],
    ] as const)('%s %d reads "%s"', (lang, n, want) => {
      setLanguageState(lang, { [KEY]: `{n} [[n:${FORMS[lang].list}]]` });
      expect(uiText(KEY, { n })).toBe(want);
    });

    it('a text from the English fallback uses English forms; a short form list its last form', () => {
      setLanguageState('ru', {}, { [KEY]: '{n} [[n:file|files]]' });
      expect(uiText(KEY, { n: 1 })).toBe('1 file');
      expect(uiText(KEY, { n: 5 })).toBe('5 files');
      setLanguageState('ru', { [KEY]: '{n} [[n:файл|файлы]]' });
      expect(uiText(KEY, { n: 5 })).toBe('5 файлы');
      expect(uiText(KEY)).toBe('{n} файлы');
    });
  });

  it('the shipped English table says 1 duplicate, 1 class and 1 minute', async () => {
    const table = (await import('../locales/en.json')).default as TextTable;
    setLanguageState('en', table);
    expect(uiText('新增 {added} 张，跳过重复 {dup} 张', { added: 3, dup: 1 })).toBe('3 new, 1 duplicate skipped');
    expect(uiText('{images} 张图片、{classes} 个类别', { images: 1, classes: 1 })).toBe('1 image, 1 class');
    expect(uiText('{n} 分钟前', { n: 1 })).toBe('1 minute ago');
    expect(uiText('{n} 分钟前', { n: 5 })).toBe('5 minutes ago');
  });

  it('collects keys the current table lacks', () => {
    setLanguageState('en', en);
    uiText('关闭');
    uiText('不在表里');
    uiText('空');
    expect(missingTextKeys()).toEqual(['不在表里', '空']);
  });
});

describe('uiTextNode', () => {
  it('puts the element in place of the placeholder', () => {
    const { container } = render(<div>{uiTextNode('Update to {version} now', 'version', <b>v1.2</b>)}</div>);
    expect(container.innerHTML).toBe('<div>Update to <b>v1.2</b> now</div>');
  });

  it('returns a text without the placeholder unchanged', () => {
    expect(uiTextNode('no mark here', 'version', <b>x</b>)).toBe('no mark here');
  });
});

describe('loadLanguage', () => {
  it.each([
    ['zh', [] as string[], 'zh-CN'],
    ['en', ['en'], 'en'],
    ['zh-TW', ['zh-TW', 'en'], 'zh-TW'],
    ['de', ['de', 'en'], 'de'],
  ])('%s loads %j', async (choice, wantLoads, langAttr) => {
    localStorage.setItem('tloom.lang', choice);
    const loads: string[] = [];
    const code = await loadLanguage(async (c) => {
      loads.push(c);
      return { 保存: `save-${c}` };
    });
    expect(code).toBe(choice);
    expect(uiLanguage()).toBe(choice);
    expect(loads.sort()).toEqual([...wantLoads].sort());
    expect(document.documentElement.getAttribute('lang')).toBe(langAttr);
  });

  it('treats a table that fails to load as empty and falls back to English', async () => {
    localStorage.setItem('tloom.lang', 'fr');
    await loadLanguage(async (c) => {
      if (c === 'fr') throw new Error('404');
      return { 保存: 'Save' };
    });
    expect(uiText('保存')).toBe('Save');
    expect(uiText('取消')).toBe('取消');
  });

  it('follows the browser under auto', async () => {
    setBrowserLanguages(['ja-JP']);
    expect(await loadLanguage(async () => ({}))).toBe('ja');
  });

  it('starts with auto when storage is disabled', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    setBrowserLanguages(['ru-RU']);
    expect(await loadLanguage(async () => ({}))).toBe('ru');
  });
});
