// Consistency rules for the text tables of both sides (the interface's locales/ and the back end's
// dictionaries); used by check-locales.mjs and by the unit tests.

// Every language but Simplified Chinese, whose texts are the keys themselves.
export const LANGUAGES = ['zh-TW', 'en', 'ja', 'ko', 'es', 'pt', 'ru', 'de', 'fr', 'vi', 'id'];

// Tables whose script writes some texts exactly as Simplified Chinese does.
export const MAY_EQUAL_KEY = new Set(['zh-TW', 'ja']);

// The interface writes a count's forms in the CLDR categories of the table's language, in the
// order zero, one, two, few, many, other; languages without forms write the noun once.
export const PLURAL_CATEGORIES = {
  en: ['one', 'other'],
  de: ['one', 'other'],
  fr: ['one', 'many', 'other'],
  es: ['one', 'many', 'other'],
  pt: ['one', 'many', 'other'],
  ru: ['one', 'few', 'many', 'other'],
};

// The back end picks the first of two forms for exactly 1: right only where that is the rule.
export const BACKEND_PLURAL_LANGUAGES = new Set(['en', 'de']);

// Keys that carry their meaning after "@@" have one fixed text per language.

const fixed = (...values) => Object.fromEntries(LANGUAGES.map((l, i) => [l, values[i]]));
export const FIXED_VALUES = {
  '主题@@MQTT': fixed(
    '主題',
    'Topic',
    'トピック',
    '토픽',
    'Tópico',
    'Tópico',
    'Топик',
    'Topic',
    'Topic',
    'Topic',
    'Topik',
  ),
  '关闭@@状态': fixed(
    '關閉',
    'Off',
    'オフ',
    '끔',
    'Desactivado',
    'Desligado',
    'Выкл.',
    'Aus',
    'Désactivé',
    'Tắt',
    'Mati',
  ),
  '打开@@启用': fixed(
    '開啟',
    'Enable',
    'オンにする',
    '켜기',
    'Activar',
    'Ativar',
    'Включить',
    'Aktivieren',
    'Activer',
    'Bật',
    'Aktifkan',
  ),
  '标注@@数量': fixed(
    '標註',
    'Annotations',
    'アノテーション数',
    '라벨 수',
    'Anotaciones',
    'Anotações',
    'Разметок',
    'Annotationen',
    'Annotations',
    'Số nhãn',
    'Anotasi',
  ),
  '模糊@@图片质量': fixed(
    '模糊',
    'Blurry',
    'ぼやけ',
    '흐림',
    'Borrosa',
    'Borrada',
    'Размытие',
    'Unschärfe',
    'Floue',
    'Mờ',
    'Buram',
  ),
};

// The product's terms: a short label (at most this many characters before "@@", placeholders and
// spaces not counted) that contains one must use that language's word for it.
export const GLOSSARY_TERMS = ['项目', '标注', '审核', '类别', '数据集', '模型', '训练', '版本'];
export const GLOSSARY_MAX = 8;

// The glossary file: a header "term<TAB>en<TAB>zh-TW…", then one row per term whose cells list
// that language's forms separated by "|" (matched case-insensitively, as substrings).
export function parseGlossary(text) {
  const rows = text.split('\n').filter((l) => l.trim() !== '');
  const problems = [];
  const glossary = {};
  const head = (rows.shift() ?? '').split('\t');
  if (head[0] !== 'term') problems.push('glossary: the first line must be the header "term<TAB>en<TAB>…"');
  const langs = head.slice(1);
  for (const l of langs) glossary[l] = {};
  for (const row of rows) {
    const [term, ...cells] = row.split('\t');
    if (!GLOSSARY_TERMS.includes(term)) problems.push(`glossary: unknown term ${JSON.stringify(term)}`);
    langs.forEach((l, i) => {
      glossary[l][term] = (cells[i] ?? '')
        .split('|')
        .map((f) => f.trim().toLowerCase())
        .filter(Boolean);
    });
  }
  return { glossary, problems };
}

// The terms a language's column lacks forms for.
export function glossaryGaps(glossary, code) {
  return GLOSSARY_TERMS.filter((t) => !glossary[code]?.[t]?.length);
}

export function placeholders(text) {
  const found = text.match(/\{[^{}]+\}/g) ?? [];
  return found.sort();
}

function sameList(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

const HAN = /\p{Script=Han}/gu;

// Phrase conversions the Simplified→Traditional converter also applies to text that is already
// Taiwan's usage: words it splits wrongly (連接埠, 仍在線上, 實例, 權限) or reads in a sense the
// product does not mean (參數 as a program's argument). Both sides are read in the accepted form
// before comparing; every other change it makes is a fault of the table.
export const TW_ACCEPTED = [
  ['連線埠', '連接埠'],
  ['線上上', '在線上'],
  ['例項', '實例'],
  ['許可權', '權限'],
  ['引數', '參數'],
  ['型別', '類型'],
  ['檢視', '查看'],
  ['畫素', '像素'],
  ['映象', '鏡像'],
  ['平臺', '平台'],
  ['控臺', '控台'],
  ['這臺', '這台'],
  ['佔用', '占用'],
];

function twAccepted(text) {
  for (const [made, kept] of TW_ACCEPTED) text = text.replaceAll(made, kept);
  return text;
}

function twProblem(value, toTraditional) {
  const converted = toTraditional(value);
  return twAccepted(converted) === twAccepted(value) ? null : converted;
}

function glossaryProblems(code, key, value, terms) {
  if (!terms) return [];
  const before = key.split('@@')[0];
  if ([...before.replace(/\{[^{}]+\}|\s/g, '')].length > GLOSSARY_MAX) return [];
  const lower = value.toLowerCase();
  const out = [];
  for (const t of GLOSSARY_TERMS) {
    const forms = terms[t];
    if (!forms?.length || !before.includes(t)) continue;
    if (!forms.some((f) => lower.includes(f))) {
      out.push(
        `${code}: ${JSON.stringify(key)} is a label with ${t} but ${JSON.stringify(value)} has none of ${forms.join('|')}`,
      );
    }
  }
  return out;
}

function pluralProblems(code, key, value, side) {
  const out = [];
  const marks = [...value.matchAll(/\[\[([^\]]*)\]\]/g)];
  if (!marks.length) return out;
  const cats = PLURAL_CATEGORIES[code] ?? ['other'];
  if (side === 'backend' && !BACKEND_PLURAL_LANGUAGES.has(code)) {
    return [`${code}: ${JSON.stringify(key)} has count forms, which the back end picks right only in en and de`];
  }
  if (side !== 'backend' && cats.length === 1) {
    return [`${code}: ${JSON.stringify(key)} has count forms, but ${code} writes a noun once`];
  }
  const want = side === 'backend' ? 2 : cats.length;
  const pv = placeholders(value);
  for (const m of marks) {
    const form = /^([^:|]+):(.*)$/s.exec(m[1]);
    if (!form || !pv.includes(`{${form[1]}}`)) {
      out.push(`${code}: bad plural ${m[0]} in ${JSON.stringify(key)}`);
    } else if (form[2].split('|').length !== want) {
      out.push(
        `${code}: ${m[0]} in ${JSON.stringify(key)} needs ${want} forms` +
          (side === 'backend' ? '' : ` (${cats.join('|')})`),
      );
    }
  }
  return out;
}

// Returns a list of readable problems; empty means the table is sound. Options: side "ui" (the
// default) or "backend"; terms, the glossary's forms for this language; toTraditional, the
// Simplified→Traditional (Taiwan) conversion a zh-TW value must come through unchanged.
export function checkTable(keys, table, code, options = {}) {
  const { side = 'ui', terms, toTraditional } = options;
  const problems = [];
  const want = new Set(keys);
  for (const k of keys)
    if (!Object.prototype.hasOwnProperty.call(table, k)) problems.push(`${code}: missing key ${JSON.stringify(k)}`);
  for (const k of Object.keys(table)) if (!want.has(k)) problems.push(`${code}: unknown key ${JSON.stringify(k)}`);
  for (const [k, v] of Object.entries(table)) {
    if (!want.has(k)) continue;
    if (typeof v !== 'string' || v.trim() === '') {
      problems.push(`${code}: empty value for ${JSON.stringify(k)}`);
      continue;
    }
    const pk = placeholders(k);
    const pv = placeholders(v);
    if (!sameList(pk, pv)) {
      problems.push(
        `${code}: placeholders of ${JSON.stringify(k)} are [${pk.join(' ')}] but the value has [${pv.join(' ')}]`,
      );
    }
    if (v === k && !MAY_EQUAL_KEY.has(code)) {
      problems.push(`${code}: value equals its key ${JSON.stringify(k)}`);
      continue;
    }
    const fixedValue = FIXED_VALUES[k]?.[code];
    if (fixedValue !== undefined && v !== fixedValue) {
      problems.push(`${code}: ${JSON.stringify(k)} must be ${JSON.stringify(fixedValue)}, not ${JSON.stringify(v)}`);
    }
    problems.push(...pluralProblems(code, k, v, side));
    if (!MAY_EQUAL_KEY.has(code)) {
      const han = v.replaceAll('澄眺', '').match(HAN);
      if (han) problems.push(`${code}: Chinese characters ${han.join('')} in the value of ${JSON.stringify(k)}`);
    }
    if (code === 'zh-TW' && toTraditional) {
      const converted = twProblem(v, toTraditional);
      if (converted !== null) {
        problems.push(
          `zh-TW: ${JSON.stringify(v)} is not Taiwan's Traditional Chinese (would be ${JSON.stringify(converted)})`,
        );
      }
    }
    problems.push(...glossaryProblems(code, k, v, terms));
  }
  return problems;
}
