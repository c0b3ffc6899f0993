// The front end's lint suite: each check is one case; its findings are printed when it fails.
import { spawnSync } from 'node:child_process';

const checks = [
  ['eslint', ['eslint', '--max-warnings', '0', '.']],
  // Code only: the locale files and documents keep their own layout.
  ['prettier', ['prettier', '--check', '**/*.{ts,tsx,js,mjs}']],
  // Every text table of both sides, against its key list and the glossary.
  ['locales', ['node', 'scripts/check-locales.mjs']],
];

let passed = 0;
let failed = 0;
for (const [name, args] of checks) {
  const r = spawnSync('npx', ['--no-install', ...args], { encoding: 'utf8' });
  if (r.status === 0) {
    passed++;
    console.log(`✓ ${name}`);
  } else {
    failed++;
    console.log(`✗ ${name}\n${(r.stdout || '') + (r.stderr || '')}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
