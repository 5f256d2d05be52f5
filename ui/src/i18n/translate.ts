import { type Locale, TABLES } from './tables';

export type TranslateParams = Record<string, unknown>;
export type TranslateFn = (key: string, params?: TranslateParams) => string;

/** Looks a key up in the language's table, then in English, and fills the placeholders. */
export function translate(
  locale: Locale,
  key: string,
  params?: TranslateParams,
  tables: Record<Locale, Map<string, string>> = TABLES,
): string {
  let text = tables[locale]?.get(key) ?? tables.en.get(key) ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
