import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { checkTable, placeholders } from '../scripts/locale-check.mjs';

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
    ['a plural of one form', { ...good, '剩余约 {m} 分 {s} 秒': '{s}s, {m} [[m:minutes]] left' }, /bad plural/],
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

  it('counts placeholders as a multiset', () => {
    expect(placeholders('{b} {a} {b}')).toEqual(['{a}', '{b}', '{b}']);
  });
});

describe('the shipped tables', () => {
  it('the key list has 1327 distinct keys with the five context keys', () => {
    expect(new Set(KEYS).size).toBe(1327);
    expect(KEYS.filter((k) => k.includes('@@')).sort()).toEqual([
      '主题@@MQTT',
      '关闭@@状态',
      '打开@@启用',
      '标注@@数量',
      '模糊@@图片质量',
    ]);
  });

  const tables = readdirSync(join(root, 'locales')).filter((f) => f.endsWith('.json'));

  it('includes English', () => {
    expect(tables).toContain('en.json');
  });

  it.each(tables)('%s passes the checker', (file) => {
    const table = JSON.parse(readFileSync(join(root, 'locales', file), 'utf8'));
    expect(checkTable(KEYS, table, file.slice(0, -5))).toEqual([]);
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
