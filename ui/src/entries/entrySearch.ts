// Search inside one entry: which fields are searched and how a match is reported.

export interface SearchableField {
  label: string;
  value: string;
  secret: boolean;
}

export interface FieldMatch {
  label: string;
  /** True when the match lies in a secret value: it is reported without context. */
  secret: boolean;
  before: string;
  match: string;
  after: string;
}

export const CONTEXT_BEFORE = 60;
export const CONTEXT_AFTER = 100;

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function lastChars(text: string, count: number): string {
  const chars = Array.from(text);
  return chars.slice(Math.max(0, chars.length - count)).join('');
}

function firstChars(text: string, count: number): string {
  return Array.from(text).slice(0, count).join('');
}

function matchesIn(text: string, pattern: RegExp): [number, number][] {
  const out: [number, number][] = [];
  pattern.lastIndex = 0;
  for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
    if (m[0] === '') {
      pattern.lastIndex += 1;
      continue;
    }
    out.push([m.index, m.index + m[0].length]);
  }
  return out;
}

/** Every match of the query, taken literally and ignoring case, in field order. */
export function searchFields(fields: readonly SearchableField[], query: string): FieldMatch[] {
  const q = query.trim();
  if (!q) return [];
  const pattern = new RegExp(escapeRegExp(q), 'giu');
  const found: FieldMatch[] = [];
  for (const field of fields) {
    for (const [start, end] of matchesIn(field.label, pattern)) {
      found.push({
        label: field.label,
        secret: false,
        before: field.label.slice(0, start),
        match: field.label.slice(start, end),
        after: field.label.slice(end),
      });
    }
    for (const [start, end] of matchesIn(field.value, pattern)) {
      if (field.secret) {
        found.push({ label: field.label, secret: true, before: '', match: '', after: '' });
      } else {
        found.push({
          label: field.label,
          secret: false,
          before: lastChars(field.value.slice(0, start), CONTEXT_BEFORE),
          match: field.value.slice(start, end),
          after: firstChars(field.value.slice(end), CONTEXT_AFTER),
        });
      }
    }
  }
  return found;
}

/** Whether a page shows the search inside an entry. */
export function entrySearchWanted(customFieldCount: number, notesLength: number): boolean {
  return customFieldCount >= 3 || notesLength > 400;
}
