// The types of check-text-keys.mjs, for the tests that import it.
export const SECTIONS: string[];
/** The problems found in the text tables and their uses under `root`, one line each. */
export function checkTexts(root?: string): string[];
