// The interface's own texts in both languages, read from its tables, so that a run on the real
// program presses buttons and finds fields by what they say in the language the page shows.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tables = join(dirname(fileURLToPath(import.meta.url)), '../../../ui/src/i18n/tables');
const texts = Object.fromEntries(
  readdirSync(tables)
    .filter((f) => f.endsWith('.json'))
    .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(join(tables, f), 'utf8'))]),
);

// The language's names as its chips and the first start's chooser show them.
export const LANGUAGE_NAMES = { en: 'English', de: 'Deutsch' };

// The text of `key` ("section.path.to.text") in `lang`, with its {name} places filled from
// `params`; fails when the table lacks it.
export function say(lang, key, params = {}) {
  const [section, ...path] = key.split('.');
  const text = path.reduce((node, part) => node?.[part], texts[section]?.[lang]);
  assert.equal(typeof text, 'string', `no ${lang} text ${key}`);
  return Object.entries(params).reduce((out, [name, value]) => out.split(`{${name}}`).join(String(value)), text);
}
