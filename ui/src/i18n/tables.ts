// The German and English text tables, assembled from one file per section. Each section file
// holds both languages side by side so that a key is added to both at once.

export type Locale = 'de' | 'en';

export const LANGUAGES: readonly { code: Locale; label: string }[] = [
  { code: 'de', label: 'Deutsch' },
  { code: 'en', label: 'English' },
];

export const DEFAULT_LOCALE: Locale = 'en';

export function isLocale(value: unknown): value is Locale {
  return value === 'de' || value === 'en';
}

type Tree = { [key: string]: unknown };

const sections = import.meta.glob<{ en: Tree; de: Tree }>('./tables/*.json', {
  eager: true,
  import: 'default',
});

function sectionName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1, -'.json'.length);
}

/** Flattens a tree of texts into dotted keys; leaves that are neither text nor object are skipped. */
export function flatten(tree: Tree, prefix = '', into = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(tree)) {
    const dotted = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') into.set(dotted, value);
    else if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      flatten(value as Tree, dotted, into);
    }
  }
  return into;
}

function build(locale: Locale): Map<string, string> {
  const tree: Tree = {};
  for (const [path, section] of Object.entries(sections)) tree[sectionName(path)] = section[locale];
  return flatten(tree);
}

export const TABLES: Record<Locale, Map<string, string>> = { en: build('en'), de: build('de') };
