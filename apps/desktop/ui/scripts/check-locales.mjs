// Checks every table in locales/ against the key list: same keys, same placeholders, no empty values.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkTable } from './locale-check.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const keys = JSON.parse(readFileSync(join(root, 'tests/fixtures/ui-keys.json'), 'utf8'));
const only = process.argv.slice(2);
const files = readdirSync(join(root, 'locales')).filter((f) => f.endsWith('.json'));
let bad = 0;
let checked = 0;
for (const f of files) {
  const code = f.slice(0, -5);
  if (only.length && !only.includes(code)) continue;
  checked++;
  const problems = checkTable(keys, JSON.parse(readFileSync(join(root, 'locales', f), 'utf8')), code);
  for (const p of problems) console.log(p);
  if (problems.length) bad++;
  console.log(`${code}: ${problems.length ? problems.length + ' problems' : 'ok'} (${keys.length} keys)`);
}
console.log(`${checked - bad} passed, ${bad} failed`);
process.exit(bad || (only.length && checked < only.length) ? 1 : 0);
