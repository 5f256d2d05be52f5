#!/usr/bin/env node
// Checks the text tables: German and English hold the same keys with the same placeholders, and
// every text key written in the interface's sources exists in both. A key is any quoted text that
// starts with the name of a table section followed by a dot, so keys handed around by the error
// mappings are checked as well as direct calls of t.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '..');

// Every section the tables are made of, also those whose file is still to be written, so that a
// key of a missing section is reported instead of passing unseen.
export const SECTIONS = [
  'common', 'sidebar', 'dashboard', 'credentials', 'radar', 'stats', 'threats', 'devices_panel',
  'passwords', 'notes', 'contacts', 'wallets', 'tfa', 'generator', 'crypto', 'entry_search',
  'tresore', 'tresore_preview', 'files', 'landing', 'adopt', 'setup', 'unlock', 'unlocking',
  'login_seal', 'migration', 'backup_page', 'recovery_banner', 'backup_settings', 'hardware_keys',
  'app_settings', 'update', 'about', 'security_status', 'devices', 'exchange_page', 'router',
  'screen_protection', 'error', 'error_page', 'not_found', 'search',
];

function flatten(tree, prefix, into) {
  for (const [key, value] of Object.entries(tree ?? {})) {
    const dotted = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') into.set(dotted, value);
    else if (value && typeof value === 'object' && !Array.isArray(value)) flatten(value, dotted, into);
  }
  return into;
}

function placeholders(text) {
  return [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort().join(',');
}

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else if (/\.(ts|tsx)$/.test(name) && !name.endsWith('.gen.ts')) out.push(path);
  }
  return out;
}

export function checkTexts(root = uiRoot) {
  const tablesDir = join(root, 'src/i18n/tables');
  const problems = [];
  const tables = { en: new Map(), de: new Map() };
  for (const file of readdirSync(tablesDir).filter((f) => f.endsWith('.json')).sort()) {
    const section = file.slice(0, -5);
    if (!SECTIONS.includes(section)) problems.push(`${file}: not a known section`);
    const data = JSON.parse(readFileSync(join(tablesDir, file), 'utf8'));
    for (const locale of ['en', 'de']) {
      if (!data[locale]) problems.push(`${file}: no "${locale}" table`);
      flatten(data[locale], section, tables[locale]);
    }
  }
  for (const [a, b] of [['en', 'de'], ['de', 'en']]) {
    for (const key of tables[a].keys()) {
      if (!tables[b].has(key)) problems.push(`${key}: in ${a} but not in ${b}`);
    }
  }
  for (const [key, en] of tables.en) {
    const de = tables.de.get(key);
    if (de !== undefined && placeholders(en) !== placeholders(de)) {
      problems.push(`${key}: placeholders differ between en and de`);
    }
    if (!en.trim() || (de !== undefined && !de.trim())) problems.push(`${key}: empty text`);
  }
  const keyPattern = new RegExp(
    `['"\`]((?:${SECTIONS.join('|')})\\.[a-z0-9_]+(?:\\.[a-z0-9_]+)*)['"\`]`,
    'g',
  );
  for (const file of walk(join(root, 'src'))) {
    const text = readFileSync(file, 'utf8');
    const keys = new Set([...text.matchAll(keyPattern)].map((m) => m[1]));
    for (const m of text.matchAll(/\bt\(\s*['"]([^'"]+)['"]/g)) keys.add(m[1]);
    for (const key of keys) {
      for (const locale of ['en', 'de']) {
        if (!tables[locale].has(key)) {
          problems.push(`${relative(root, file)}: key ${key} missing in ${locale}`);
        }
      }
    }
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const problems = checkTexts();
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
}
