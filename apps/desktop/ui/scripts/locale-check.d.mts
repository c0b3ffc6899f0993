export declare const LANGUAGES: string[];
export declare const MAY_EQUAL_KEY: Set<string>;
export declare const PLURAL_CATEGORIES: Record<string, string[]>;
export declare const BACKEND_PLURAL_LANGUAGES: Set<string>;
export declare const FIXED_VALUES: Record<string, Record<string, string>>;
export declare const GLOSSARY_TERMS: string[];
export declare const GLOSSARY_MAX: number;
export declare const TW_ACCEPTED: [string, string][];
export type Glossary = Record<string, Record<string, string[]>>;
export declare function parseGlossary(text: string): { glossary: Glossary; problems: string[] };
export declare function glossaryGaps(glossary: Glossary, code: string): string[];
export declare function placeholders(text: string): string[];
export interface CheckOptions {
  side?: 'ui' | 'backend';
  terms?: Record<string, string[]>;
  toTraditional?: (text: string) => string;
}
export declare function checkTable(
  keys: string[],
  table: Record<string, unknown>,
  code: string,
  options?: CheckOptions,
): string[];
