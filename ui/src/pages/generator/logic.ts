// Rules of the generator page that do not depend on rendering.

export const HISTORY_LIMIT = 6;
export const SEPARATOR_LIMIT = 3;

/** A history item masked: short ones fully, longer ones keep three characters at each end. */
export function maskHistory(text: string): string {
  const chars = Array.from(text);
  if (chars.length <= 8) return '•'.repeat(chars.length);
  return chars.slice(0, 3).join('') + '•'.repeat(chars.length - 6) + chars.slice(-3).join('');
}

export interface HistoryItem {
  id: string;
  text: string;
}

export function pushHistory(history: HistoryItem[], item: HistoryItem): HistoryItem[] {
  return [item, ...history.filter((h) => h.text !== item.text)].slice(0, HISTORY_LIMIT);
}

export function cutSeparator(text: string): string {
  return Array.from(text).slice(0, SEPARATOR_LIMIT).join('');
}

/** The strength bar: its share of the full width and its colour. */
export function strengthBar(score: number): { width: number; tone: 'red' | 'yellow' | 'green' } {
  const s = Math.min(7, Math.max(0, Number.isFinite(score) ? score : 0));
  return { width: s / 7, tone: score <= 2 ? 'red' : score <= 4 ? 'yellow' : 'green' };
}

export interface PasswordOptions {
  length: number;
  includeUppercase: boolean;
  includeLowercase: boolean;
  includeNumbers: boolean;
  includeSymbols: boolean;
}

export const PROFILES: readonly { id: string; labelKey: string; descKey: string; options: PasswordOptions }[] = [
  {
    id: 'web',
    labelKey: 'generator.preset_web_label',
    descKey: 'generator.preset_web_desc',
    options: { length: 16, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: true },
  },
  {
    id: 'high',
    labelKey: 'generator.preset_high_label',
    descKey: 'generator.preset_high_desc',
    options: { length: 24, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: true },
  },
  {
    id: 'legacy',
    labelKey: 'generator.preset_legacy_label',
    descKey: 'generator.preset_legacy_desc',
    options: { length: 14, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: false },
  },
];

export function newHistoryId(): string {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : String(Date.now());
}
