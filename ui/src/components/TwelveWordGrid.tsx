import { type ClipboardEvent, type KeyboardEvent, useEffect, useRef } from 'react';
import { useTranslation } from '../i18n';

export const WORD_SLOTS = 12;

/** The twelve slots of a value: split at whitespace, empty pieces dropped, the first twelve. */
export function slotsOf(value: string): string[] {
  const pieces = value.split(/\s+/).filter((p) => p.length > 0).slice(0, WORD_SLOTS);
  return Array.from({ length: WORD_SLOTS }, (_, i) => pieces[i] ?? '');
}

/** The value reported for twelve slots: joined by one space, trailing whitespace removed. */
export function valueOf(slots: readonly string[]): string {
  return slots.join(' ').replace(/\s+$/, '');
}

/** Typing into slot i (0-based): the slot is trimmed. */
export function typeIntoSlot(value: string, i: number, typed: string): string {
  const slots = slotsOf(value);
  slots[i] = typed.trim();
  return valueOf(slots);
}

/** Pasting into slot i (0-based); null when the paste is an ordinary one (at most one word). */
export function pasteIntoSlot(value: string, i: number, pasted: string): string | null {
  const words = pasted.split(/\s+/).filter((w) => w.length > 0);
  if (words.length <= 1) return null;
  const slots = slotsOf(value);
  for (let k = 0; k < words.length && i + k < WORD_SLOTS; k++) slots[i + k] = words[k];
  return valueOf(slots);
}

export interface TwelveWordGridProps {
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  wrongSlots?: readonly number[];
  autoFocus?: boolean;
  onSubmit?: () => void;
}

/** The input of the twelve recovery words. It keeps no state: the slots follow the value. */
export function TwelveWordGrid({ value, onChange, disabled = false, wrongSlots = [], autoFocus = false, onSubmit }: TwelveWordGridProps) {
  const { t } = useTranslation();
  const first = useRef<HTMLInputElement>(null);
  const slots = slotsOf(value);
  useEffect(() => {
    if (autoFocus) first.current?.focus();
  }, [autoFocus]);

  const onPaste = (i: number) => (e: ClipboardEvent<HTMLInputElement>) => {
    const next = pasteIntoSlot(value, i, e.clipboardData.getData('text'));
    if (next === null) return;
    e.preventDefault();
    onChange(next);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && onSubmit) {
      e.preventDefault();
      onSubmit();
    }
  };

  return (
    <div className={`vk-word-grid${disabled ? ' vk-word-grid--disabled' : ''}`}>
      {slots.map((word, i) => {
        const label = t('login_seal.verify_slot_label', { n: i + 1 });
        return (
          <label key={i} className="vk-word-slot">
            <span>{label}</span>
            <input
              ref={i === 0 ? first : undefined}
              className={`vk-input vk-input--mono${wrongSlots.includes(i + 1) ? ' vk-input--wrong' : ''}`}
              aria-label={label}
              value={word}
              disabled={disabled}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              onChange={(e) => onChange(typeIntoSlot(value, i, e.target.value))}
              onPaste={onPaste(i)}
              onKeyDown={onKeyDown}
            />
          </label>
        );
      })}
    </div>
  );
}
