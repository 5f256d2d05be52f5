// How notes keep their folder in the entry's category, and the page's filters.
import type { CustomFieldDto } from '../../entries/customFields';

/** The internal name of "no folder". */
export const NO_FOLDER = 'Alle';

export function categoryForFolder(folder: string): string {
  const f = folder.trim();
  return f === '' || f.toLowerCase() === 'alle' ? 'notes' : `notes:${f}`;
}

export function folderOfCategory(category: string): string {
  const c = category.trim();
  const lower = c.toLowerCase();
  if (c === '' || lower === 'notes' || lower === 'note' || lower === 'secure-note') return NO_FOLDER;
  if (lower.startsWith('notes:')) return c.slice(6).trim() || NO_FOLDER;
  return c;
}

export interface Note {
  id: string;
  title: string;
  content: string;
  customFields: CustomFieldDto[];
  favorite: boolean;
  folder: string;
  updatedAt: string;
  /** True while the text and custom fields are wiped from memory (window hidden): not known. */
  wiped?: boolean;
}

/** A note with its text and custom fields forgotten. */
export function wipeNote(note: Note): Note {
  return { ...note, content: '', customFields: [], wiped: true };
}

export function folderOptions(notes: Note[], defaults: string[]): string[] {
  if (notes.length === 0) return [NO_FOLDER, ...defaults];
  const out = [NO_FOLDER];
  for (const n of notes) if (!out.includes(n.folder)) out.push(n.folder);
  return out;
}

export function noteMatches(n: Note, search: string, folder: string): boolean {
  const q = search.toLowerCase();
  const inText =
    !q ||
    n.title.toLowerCase().includes(q) ||
    n.content.toLowerCase().includes(q) ||
    n.customFields.some((f) => f.label.toLowerCase().includes(q) || f.value.toLowerCase().includes(q));
  return inText && (folder === NO_FOLDER || n.folder === folder);
}

export function sameFields(a: CustomFieldDto[], b: CustomFieldDto[]): boolean {
  return (
    a.length === b.length &&
    a.every((f, i) => f.label === b[i].label && f.value === b[i].value && (f.kind ?? 'text') === (b[i].kind ?? 'text') && f.sensitive === b[i].sensitive)
  );
}

/**
 * The update of an edited note, or null when nothing changed. Username, password and address are
 * left out: an entry that became a note through its category keeps them.
 */
export function noteUpdate(
  note: Note,
  form: { title: string; content: string; folder: string },
  fields: CustomFieldDto[],
): Record<string, unknown> | null {
  const title = form.title.trim();
  const content = form.content.trim();
  const category = categoryForFolder(form.folder);
  const unchanged =
    title === note.title &&
    content === note.content.trim() &&
    folderOfCategory(category) === note.folder &&
    sameFields(fields, note.customFields);
  if (unchanged) return null;
  return { id: note.id, name: title, category, notes: content, customFields: fields, favorite: note.favorite };
}

export function formatNoteDate(text: string, locale: string): string {
  const d = new Date(text);
  if (text === '' || Number.isNaN(d.getTime())) return text;
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(d);
}
