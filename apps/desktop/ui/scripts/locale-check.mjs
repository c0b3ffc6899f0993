// Consistency rules for the UI text tables; used by check-locales.mjs and by the unit tests.

// Tables whose script writes some texts exactly as Simplified Chinese does.
export const MAY_EQUAL_KEY = new Set(['zh-TW', 'ja']);

export function placeholders(text) {
  const found = text.match(/\{[^{}]+\}/g) ?? [];
  return found.sort();
}

function sameList(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Returns a list of readable problems; empty means the table is sound.
export function checkTable(keys, table, code) {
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
    if (v === k && !MAY_EQUAL_KEY.has(code)) problems.push(`${code}: value equals its key ${JSON.stringify(k)}`);
    // a noun's two forms follow a count the text has: "[[n:box|boxes]]" next to "{n}"
    for (const m of v.matchAll(/\[\[([^\]]*)\]\]/g)) {
      const form = /^([^:|]+):[^|]*\|[^|]*$/.exec(m[1]);
      if (!form || !pv.includes(`{${form[1]}}`)) problems.push(`${code}: bad plural ${m[0]} in ${JSON.stringify(k)}`);
    }
  }
  return problems;
}
