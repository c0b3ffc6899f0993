export declare const MAY_EQUAL_KEY: Set<string>;
export declare function placeholders(text: string): string[];
export declare function checkTable(keys: string[], table: Record<string, unknown>, code: string): string[];
