import { useTranslation } from '../../i18n';
import { Icon } from '../Icon';

export const PIN_MAX_DIGITS = 8;
const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'C', '0', '⌫'] as const;
export type PadKey = (typeof KEYS)[number];

/** What a key does to the typed digits: C empties, ⌫ removes one, a digit is added up to 8. */
export function applyPadKey(pin: string, key: string): string {
  if (key === 'C') return '';
  if (key === '⌫') return pin.slice(0, -1);
  if (/^[0-9]$/.test(key) && pin.length < PIN_MAX_DIGITS) return pin + key;
  return pin;
}

/** The on-screen pad. Pointer only: the page listens to no keyboard input for the PIN. */
export function PinPad({ onKey, disabled = false, dimmed = false }: { onKey: (key: PadKey) => void; disabled?: boolean; dimmed?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={`vk-pinpad${dimmed ? ' vk-pinpad--dimmed' : ''}`}>
      {KEYS.map((k) => (
        <button
          key={k}
          type="button"
          className="vk-pinpad-key"
          disabled={disabled}
          tabIndex={-1}
          aria-label={k === '⌫' ? t('common.backspace') : k}
          onClick={() => onKey(k)}
        >
          {k === '⌫' ? <Icon name="backspace" color="slate" size={18} /> : k}
        </button>
      ))}
    </div>
  );
}

/** Eight dots, filled for typed digits. */
export function PinDots({ count, error = false }: { count: number; error?: boolean }) {
  return (
    <div className="vk-pindots" data-count={count} aria-hidden="true">
      {Array.from({ length: PIN_MAX_DIGITS }, (_, i) => (
        <span key={i} className={`vk-pindot${i < count ? ' vk-pindot--on' : ''}${error ? ' vk-pindot--error' : ''}`} />
      ))}
    </div>
  );
}
