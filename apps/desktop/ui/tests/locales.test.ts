import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Converter } from 'opencc-js/cn2t';
import {
  LANGUAGES,
  PLURAL_CATEGORIES,
  checkTable,
  glossaryGaps,
  parseGlossary,
  placeholders,
} from '../scripts/locale-check.mjs';
import { pluralCategories } from '../src/i18n';

const root = join(__dirname, '..');
const KEYS: string[] = JSON.parse(readFileSync(join(root, 'tests/fixtures/ui-keys.json'), 'utf8'));

describe('table checker', () => {
  const keys = ['保存', '剩余约 {m} 分 {s} 秒', '{a} 和 {a}', '关闭@@状态'];
  const good = {
    保存: 'Save',
    '剩余约 {m} 分 {s} 秒': '{s}s, {m}m left',
    '{a} 和 {a}': '{a} and {a}',
    '关闭@@状态': 'Off',
  };

  it('accepts a sound table, placeholders in any order', () => {
    expect(checkTable(keys, good, 'en')).toEqual([]);
  });

  it.each([
    ['a missing key', { ...good, 保存: undefined }, /missing key "保存"/],
    ['an unknown key', { ...good, 多余: 'extra' }, /unknown key "多余"/],
    ['an empty value', { ...good, 保存: ' ' }, /empty value for "保存"/],
    ['a lost placeholder', { ...good, '剩余约 {m} 分 {s} 秒': '{m}m left' }, /placeholders of/],
    ['a renamed placeholder', { ...good, '剩余约 {m} 分 {s} 秒': '{min}m {s}s left' }, /placeholders of/],
    ['a placeholder once instead of twice', { ...good, '{a} 和 {a}': '{a} twice' }, /placeholders of/],
    ['a value equal to its key', { ...good, 保存: '保存' }, /equals its key/],
    ['a plural of no count', { ...good, '剩余约 {m} 分 {s} 秒': '{s}s, {m} [[x:minute|minutes]] left' }, /bad plural/],
    ['a plural of one form', { ...good, '剩余约 {m} 分 {s} 秒': '{s}s, {m} [[m:minutes]] left' }, /needs 2 forms/],
  ])('reports %s', (_n, table, want) => {
    const t = Object.fromEntries(Object.entries(table).filter(([, v]) => v !== undefined)) as Record<string, string>;
    const problems = checkTable(keys, t, 'en');
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(want);
  });

  it('lets zh-TW and ja keep texts written the same way', () => {
    expect(checkTable(['保存'], { 保存: '保存' }, 'ja')).toEqual([]);
    expect(checkTable(['保存'], { 保存: '保存' }, 'zh-TW')).toEqual([]);
  });

  const one = (key: string, value: string, code: string, options = {}) =>
    checkTable([key], { [key]: value }, code, options);

  it.each([
    ['ru', '{n} [[n:файл|файла|файлов|файла]]', null],
    ['ru', '{n} [[n:файл|файлов]]', /needs 4 forms \(one\|few\|many\|other\)/],
    ['fr', '{n} [[n:fichier|fichiers|fichiers]]', null],
    ['fr', '{n} [[n:fichier|fichiers]]', /needs 3 forms/],
    ['de', '{n} [[n:Datei|Dateien]]', null],
    ['ja', '{n} [[n:ファイル|ファイル]]', /writes a noun once/],
    ['ko', '파일 {n}개', null],
    ['en', '{n} [[n:file|files]] [[m:x|y]]', /bad plural \[\[m:x\|y\]\]/],
  ])('the count forms of %s: %s', (code, value, want) => {
    const problems = one('{n} 个文件', value, code);
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  it.each([
    ['en', '{n} [[n:file|files]]', null],
    ['de', '{n} [[n:Datei|Dateien]]', null],
    ['de', '{n} [[n:Datei|Dateien|Dateien]]', /needs 2 forms/],
    ['ru', '{n} [[n:файл|файла|файлов|файла]]', /right only in en and de/],
    ['ru', 'Файлов: {n}', null],
  ])('back-end count forms of %s: %s', (code, value, want) => {
    const problems = one('{n} 个文件', value, code, { side: 'backend' });
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  it.each([
    ['fr', 'Désactivé', null],
    ['fr', 'Fermé', /must be "Désactivé"/],
    ['zh-TW', '關閉', null],
    ['ru', 'Выкл', /must be "Выкл\."/],
  ])('the fixed text of a context key in %s: %s', (code, value, want) => {
    const problems = one('关闭@@状态', value, code);
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  it.each([
    ['de', 'Verbindung zu Vistary (澄眺)', null],
    ['de', 'Klasse 安全帽', /Chinese characters 安全帽/],
    ['ko', '項目', /Chinese characters 項目/],
    ['ja', '項目を開く', null],
    ['zh-TW', '開啟專案', null],
  ])('Han characters in %s: %s', (code, value, want) => {
    const problems = one('打开项目', value, code);
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  const toTraditional = Converter({ from: 'cn', to: 'twp' });
  it.each([
    ['開啟專案資料夾', null],
    ['开启專案資料夾', /not Taiwan's Traditional Chinese/],
    ['開啟項目文件夾', /not Taiwan's Traditional Chinese/],
    ['無法開啟連接埠，可能被其他程式占用了', null],
    ['沒有讀取這個檔案的權限', null],
  ])('zh-TW through the Taiwan conversion: %s', (value, want) => {
    const problems = one('打开项目文件夹', value, 'zh-TW', { toTraditional });
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  it.each([
    ['训练轮数', 'Trainingsepochen', null],
    ['训练轮数', 'Epochen', /label with 训练/],
    ['版本「{name}」', 'VERSION "{name}"', null],
    // A sentence is free to word the term otherwise.
    ['训练完成后会自动评估一遍验证集', 'Nach dem Lauf wird die Validierung bewertet', null],
  ])('the glossary binds short labels: %s → %s', (key, value, want) => {
    const problems = one(key, value, 'de', { terms: { 训练: ['training', 'trainier'], 版本: ['version'] } });
    if (want) expect(problems).toEqual([expect.stringMatching(want)]);
    else expect(problems).toEqual([]);
  });

  it('reads the glossary file by its header, one column per language', () => {
    const { glossary, problems } = parseGlossary(
      'term\ten\tde\n项目\tproject\tProjekt\n训练\ttrain\tTraining | trainier\n',
    );
    expect(problems).toEqual([]);
    expect(glossary.de).toEqual({ 项目: ['projekt'], 训练: ['training', 'trainier'] });
    expect(glossaryGaps(glossary, 'en')).toEqual(['标注', '审核', '类别', '数据集', '模型', '版本']);
    expect(parseGlossary('项目\tproject\n').problems).toEqual([expect.stringMatching(/header/)]);
  });

  it('uses the same plural categories as the runtime, which match Intl.PluralRules', () => {
    for (const code of LANGUAGES) {
      const cats = (PLURAL_CATEGORIES as Record<string, string[]>)[code] ?? ['other'];
      expect(pluralCategories(code)).toEqual(cats);
      const order = ['zero', 'one', 'two', 'few', 'many', 'other'];
      const have = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
      expect(cats).toEqual(order.filter((c) => have.includes(c as Intl.LDMLPluralRule)));
    }
  });

  it('counts placeholders as a multiset', () => {
    expect(placeholders('{b} {a} {b}')).toEqual(['{a}', '{b}', '{b}']);
  });
});

describe('the shipped tables', () => {
  it('the key list has 1333 distinct keys with the five context keys', () => {
    expect(new Set(KEYS).size).toBe(1333);
    expect(KEYS.filter((k) => k.includes('@@')).sort()).toEqual([
      '主题@@MQTT',
      '关闭@@状态',
      '打开@@启用',
      '标注@@数量',
      '模糊@@图片质量',
    ]);
  });

  const tables = readdirSync(join(root, 'locales')).filter((f) => f.endsWith('.json'));
  const { glossary, problems: glossaryProblems } = parseGlossary(
    readFileSync(join(root, 'locales/glossary.tsv'), 'utf8'),
  );

  it('has a table and a glossary column for every language', () => {
    expect(glossaryProblems).toEqual([]);
    expect(tables.sort()).toEqual(LANGUAGES.map((l) => `${l}.json`).sort());
    expect(LANGUAGES.filter((l) => glossaryGaps(glossary, l).length)).toEqual([]);
  });

  it.each(tables)('%s passes the checker', (file) => {
    const code = file.slice(0, -5);
    const table = JSON.parse(readFileSync(join(root, 'locales', file), 'utf8'));
    expect(
      checkTable(KEYS, table, code, { terms: glossary[code], toTraditional: Converter({ from: 'cn', to: 'twp' }) }),
    ).toEqual([]);
  });

  it.each(tables)('%s keeps the key order of the key list', (file) => {
    const table = JSON.parse(readFileSync(join(root, 'locales', file), 'utf8'));
    expect(Object.keys(table)).toEqual(KEYS);
  });
});

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    if (statSync(p).isDirectory()) return sourceFiles(p);
    return /\.(ts|tsx)$/.test(f) ? [p] : [];
  });
}

describe('texts in the code', () => {
  it('every literal passed to uiText is a key of the tables', () => {
    const known = new Set(KEYS);
    const unknown: string[] = [];
    for (const file of sourceFiles(join(root, 'src'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\buiText\(\s*(['"])((?:\\.|(?!\1).)*)\1/g)) {
        const key = m[2].replace(/\\n/g, '\n').replace(/\\(['"\\])/g, '$1');
        if (!known.has(key)) unknown.push(`${file.slice(root.length + 1)}: ${key}`);
      }
    }
    expect(unknown).toEqual([]);
  });

  it('navigation, titles and vocabularies use table keys', async () => {
    const { PAGE_TITLES } = await import('../src/pages');
    const known = new Set(KEYS);
    const texts = [
      ...Object.values(PAGE_TITLES),
      '项目',
      '数据',
      '标注',
      '体检',
      '训练',
      '评估',
      '部署',
      '协作',
      '设置',
    ];
    expect(texts.filter((t) => !known.has(t))).toEqual([]);
  });
});
