// The types of gen-commands.mjs, for the tests that import it.
export interface CommandRow {
  command: string;
  wrapper: string;
  rule: string;
  form: string;
  keys: string[];
}
export const TABLE_PATH: string;
export const OUTPUT_PATH: string;
export const BACKEND_NAMES_PATH: string;
export function parseTable(text: string): CommandRow[];
export function compareWithBackend(rows: readonly CommandRow[], backendText: string): { missingInBackend: string[]; unwrapped: string[] };
export function generate(tableText: string): string;
