// The back end says why it refuses a new PIN in English sentences of its own. They are shown in
// the interface's language: each known sentence has a text key, and a text key passes as it is.
// A sentence not known here is shown as it stands rather than hidden.
import type { TranslateFn } from '../../i18n';

const SENTENCES: readonly [RegExp, string][] = [
  [/^PIN must have at least (\d+) digits$/, 'setup.reason_pin_too_short'],
  [/^PIN must have at most (\d+) digits$/, 'setup.reason_pin_too_long'],
  [/^PIN must contain digits only$/, 'setup.reason_pin_digits_only'],
  [/^Too simple\b/, 'setup.reason_pin_too_simple'],
];

export function pinReasonText(t: TranslateFn, reason: string): string {
  const text = reason.trim();
  for (const [pattern, key] of SENTENCES) {
    const m = pattern.exec(text);
    if (m) return t(key, m[1] !== undefined ? { count: Number(m[1]) } : undefined);
  }
  return t(text);
}
