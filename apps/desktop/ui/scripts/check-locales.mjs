// Checks every text table of both sides against its key list and the shared rules:
//   node scripts/check-locales.mjs             all languages; a missing table is a failure
//   node scripts/check-locales.mjs --present   only the tables there are (while languages arrive)
//   node scripts/check-locales.mjs ru de       only these languages
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Converter } from 'opencc-js/cn2t';
import { LANGUAGES, checkTable, glossaryGaps, parseGlossary } from './locale-check.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const backend = join(root, '../backend/i18n');
const args = process.argv.slice(2);
const present = args.includes('--present');
const only = args.filter((a) => !a.startsWith('--'));
const langs = only.length ? only : LANGUAGES;

const sides = [
  {
    name: 'ui',
    keys: JSON.parse(readFileSync(join(root, 'tests/fixtures/ui-keys.json'), 'utf8')),
    file: (code) => join(root, 'locales', `${code}.json`),
  },
  {
    name: 'backend',
    keys: readFileSync(join(backend, 'keys.txt'), 'utf8')
      .split('\n')
      .filter((l) => l !== ''),
    file: (code) => join(backend, `${code}.json`),
  },
];

const { glossary, problems: glossaryProblems } = parseGlossary(
  readFileSync(join(root, 'locales/glossary.tsv'), 'utf8'),
);
const toTraditional = Converter({ from: 'cn', to: 'twp' });

let bad = 0;
let good = 0;
for (const p of glossaryProblems) console.log(p);
if (glossaryProblems.length) bad++;

for (const code of langs) {
  const gaps = glossaryGaps(glossary, code);
  if (gaps.length && !(present && sides.every((s) => !existsSync(s.file(code))))) {
    console.log(`glossary: the ${code} column lacks forms for ${gaps.join(' ')}`);
    bad++;
  }
  for (const side of sides) {
    const file = side.file(code);
    if (!existsSync(file)) {
      if (present) continue;
      console.log(`${side.name} ${code}: no table (${file})`);
      bad++;
      continue;
    }
    const table = JSON.parse(readFileSync(file, 'utf8'));
    const problems = checkTable(side.keys, table, code, { side: side.name, terms: glossary[code], toTraditional });
    for (const p of problems) console.log(`${side.name} ${p}`);
    if (problems.length) bad++;
    else good++;
    console.log(
      `${side.name} ${code}: ${problems.length ? problems.length + ' problems' : 'ok'} (${side.keys.length} keys)`,
    );
  }
}
console.log(`${good} passed, ${bad} failed`);
process.exit(bad ? 1 : 0);
