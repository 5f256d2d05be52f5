// The types of gen-suffix-rules.mjs, for the tests that import it.
export const LIST_PATH: string;
export const OUTPUT_PATH: string;
export function parseList(text: string): string[];
export function generate(listText: string): string;
