// Contacts keep their group in the entry's category and their details in custom fields.
import type { CustomFieldDto } from '../../entries/customFields';
import type { TranslateFn } from '../../i18n';
import { LANGUAGES } from '../../i18n/tables';
import { translate } from '../../i18n/translate';

export const DEFAULT_GROUP_KEYS = ['contacts.group_family', 'contacts.group_friends', 'contacts.group_customers'] as const;

/**
 * The group as this interface shows it. A default group is stored in the language the contact
 * was saved in; read back in another language it is the same group, so it is shown by its text
 * in the current one ("Friends" saved in English is "Freunde" in German). Other groups stay as
 * typed.
 */
export function shownGroup(group: string | null, t: TranslateFn): string | null {
  if (group === null) return null;
  const lower = group.toLowerCase();
  for (const key of DEFAULT_GROUP_KEYS) {
    if (LANGUAGES.some(({ code }) => translate(code, key).toLowerCase() === lower)) return t(key);
  }
  return group;
}

export function groupOfCategory(category: string): string | null {
  const c = category.trim();
  if (!c.toLowerCase().startsWith('contacts:')) return null;
  return c.slice('contacts:'.length).trim();
}

export function categoryForGroup(group: string, firstDefault: string): string {
  return `contacts:${group.trim() || firstDefault}`;
}

export const DETAILS = [
  { key: 'phone', label: 'phone', kind: 'phone', textKey: 'contacts.field_phone', mono: true },
  { key: 'email', label: 'email', kind: 'email', textKey: 'contacts.field_email', mono: true },
  { key: 'address', label: 'address', kind: 'address', textKey: 'contacts.field_address', mono: false },
  { key: 'birthday', label: 'birthday', kind: 'date', textKey: 'contacts.field_birthday', mono: true },
  { key: 'note', label: 'note', kind: 'text', textKey: 'contacts.field_note', mono: false },
] as const;

export type DetailKey = (typeof DETAILS)[number]['key'];
export type Details = Record<DetailKey, string>;

const DETAIL_LABELS = new Set<string>(DETAILS.map((d) => d.label));

export function detailsOf(fields: CustomFieldDto[]): Details {
  const out = { phone: '', email: '', address: '', birthday: '', note: '' };
  for (const d of DETAILS) out[d.key] = fields.find((f) => f.label === d.label)?.value ?? '';
  return out;
}

/**
 * The custom fields to store: the five details that are filled, in their order, then every field
 * with another label unchanged, so that fields written elsewhere survive an edit.
 */
export function fieldsForDetails(details: Details, existing: CustomFieldDto[] = []): CustomFieldDto[] {
  const own: CustomFieldDto[] = [];
  for (const d of DETAILS) {
    const value = details[d.key].trim();
    if (value !== '') own.push({ label: d.label, value, kind: d.kind, sensitive: false });
  }
  return [...own, ...existing.filter((f) => !DETAIL_LABELS.has(f.label))];
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = Array.from(words[0])[0] ?? '';
  const last = words.length > 1 ? (Array.from(words[words.length - 1])[0] ?? '') : '';
  return (first + last).toUpperCase() || '?';
}

export function groupList(defaults: string[], groups: (string | null)[]): string[] {
  const out = [...defaults];
  for (const g of groups) {
    if (g && !out.some((x) => x.toLowerCase() === g.toLowerCase())) out.push(g);
  }
  return out;
}
