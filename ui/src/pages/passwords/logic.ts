// The rules of the passwords page that do not depend on rendering.
import { getRawErrorMessage } from '../../api/errors';
import type { CustomFieldDto } from '../../entries/customFields';

export interface EntryItem {
  id: string;
  name: string;
  username: string;
  url: string;
  entryType: string;
  category: string;
  tags: string[];
  folder: string;
  favorite: boolean;
  strength: string;
  createdAt: string;
  updatedAt: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function toEntryItems(value: unknown): EntryItem[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => typeof e === 'object' && e !== null && typeof (e as Record<string, unknown>).id === 'string')
    .map((e) => ({
      id: e.id as string,
      name: str(e.name),
      username: str(e.username),
      url: str(e.url),
      entryType: str(e.entryType),
      category: str(e.category),
      tags: Array.isArray(e.tags) ? e.tags.filter((t): t is string => typeof t === 'string') : [],
      folder: str(e.folder),
      favorite: e.favorite === true,
      strength: str(e.strength),
      createdAt: str(e.createdAt),
      updatedAt: str(e.updatedAt),
    }));
}

/** Tags typed as one text: items separated by "," or ";", trimmed, empty ones dropped. */
export function splitTags(text: string): string[] {
  return text
    .split(/[,;]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

export const ALL_CATEGORIES = '__all__';
export const ALL_FOLDERS = '__all_folders__';
export type SortKey = 'name_asc' | 'name_desc' | 'created' | 'updated';

export interface Filters {
  search: string;
  category: string;
  folder: string;
  tags: string[];
}

export function matchesFilters(e: EntryItem, f: Filters): boolean {
  const q = f.search.toLowerCase();
  if (q && !(e.name.toLowerCase().includes(q) || e.username.toLowerCase().includes(q) || e.tags.some((t) => t.toLowerCase().includes(q)))) {
    return false;
  }
  if (f.category !== ALL_CATEGORIES && e.category !== f.category) return false;
  if (f.folder !== ALL_FOLDERS && e.folder.toLowerCase() !== f.folder.toLowerCase()) return false;
  const own = new Set(e.tags.map((t) => t.toLowerCase()));
  return f.tags.every((t) => own.has(t.toLowerCase()));
}

export function sortEntries(list: EntryItem[], key: SortKey, locale: string): EntryItem[] {
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  const byName = (a: EntryItem, b: EntryItem) => collator.compare(a.name, b.name);
  const byText = (field: 'createdAt' | 'updatedAt') => (a: EntryItem, b: EntryItem) =>
    a[field] < b[field] ? 1 : a[field] > b[field] ? -1 : byName(a, b);
  const copy = [...list];
  if (key === 'name_desc') return copy.sort((a, b) => byName(b, a));
  if (key === 'created') return copy.sort(byText('createdAt'));
  if (key === 'updated') return copy.sort(byText('updatedAt'));
  return copy.sort(byName);
}

/** Distinct values, unique case-insensitively (the first spelling kept). */
export function distinctCaseless(values: string[]): string[] {
  const seen = new Map<string, string>();
  for (const v of values) if (v && !seen.has(v.toLowerCase())) seen.set(v.toLowerCase(), v);
  return [...seen.values()];
}

export function folderList(entries: EntryItem[]): string[] {
  const collator = new Intl.Collator(undefined, { numeric: true });
  return distinctCaseless(entries.map((e) => e.folder)).sort(collator.compare);
}

export function tagList(entries: EntryItem[]): string[] {
  return distinctCaseless(entries.flatMap((e) => e.tags)).sort((a, b) => a.localeCompare(b));
}

export const FALLBACK_CATEGORIES = ['Email', 'Development', 'Entertainment', 'Shopping', 'Finance'];

export function categorySuggestions(entries: EntryItem[], defaultCategory: string): string[] {
  const own = [...new Set(entries.map((e) => e.category).filter((c) => c !== ''))].sort();
  return own.length > 0 ? own : [defaultCategory, ...FALLBACK_CATEGORIES];
}

export type CharClass = 'digit' | 'letter' | 'symbol';

export function charClass(ch: string): CharClass {
  if (/^[0-9]$/.test(ch)) return 'digit';
  if (/^\p{L}$/u.test(ch)) return 'letter';
  return 'symbol';
}

/** A password cut into runs of one character class, for colouring. */
export function passwordRuns(password: string): { cls: CharClass; text: string }[] {
  const runs: { cls: CharClass; text: string }[] = [];
  for (const ch of Array.from(password)) {
    const cls = charClass(ch);
    const last = runs[runs.length - 1];
    if (last && last.cls === cls) last.text += ch;
    else runs.push({ cls, text: ch });
  }
  return runs;
}

/** A TOTP code with a space after every three digits. */
export function groupCode(code: string): string {
  return code.replace(/\s+/g, '').replace(/(\d{3})(?=\d)/g, '$1 ');
}

export function totpChipLabel(account: { name?: string | null; issuer?: string | null }): string {
  const name = str(account.name);
  const issuer = str(account.issuer);
  if (name && issuer && name.toLowerCase() !== issuer.toLowerCase()) return `${issuer} · ${name}`;
  return name || issuer;
}

export interface EntryForm {
  name: string;
  username: string;
  password: string;
  url: string;
  category: string;
  totpImport: string;
  tags: string;
  folder: string;
}

export function createRequest(form: EntryForm, customFields: CustomFieldDto[], defaultCategory: string) {
  return {
    name: form.name,
    username: form.username,
    password: form.password,
    url: form.url,
    category: form.category.trim() || defaultCategory,
    tags: splitTags(form.tags),
    customFields,
    folder: form.folder.trim(),
  };
}

export function updateRequest(
  id: string,
  form: EntryForm,
  customFields: CustomFieldDto[] | null,
  defaultCategory: string,
): Record<string, unknown> {
  const request: Record<string, unknown> = {
    id,
    name: form.name.trim(),
    username: form.username.trim(),
    url: form.url.trim(),
    category: form.category.trim() || defaultCategory,
    tags: splitTags(form.tags),
    folder: form.folder.trim(),
  };
  if (customFields !== null) request.customFields = customFields;
  const password = form.password.trim();
  if (password !== '') request.password = password;
  return request;
}

export function isDuplicateName(error: unknown): boolean {
  return getRawErrorMessage(error).includes('DUPLICATE_NAME');
}
