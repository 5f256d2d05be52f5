// Stand-ins for the recovery-word components that the sign-in work provides: the twelve-word
// grid, the recovery-phrase panel, the rotation confirmation and the add-folder dialog. Each keeps
// the shape the backup page uses so that the real component takes its place without other changes.
import { useEffect, useRef } from 'react';

export interface TwelveWordGridSlotProps {
  value: string;
  onChange: (text: string) => void;
  onEnter?: () => void;
  autoFocus?: boolean;
  label?: string;
}

/** Until the twelve-word grid lands: one field that takes the words separated by blanks. */
export function TwelveWordGridSlot({ value, onChange, onEnter, autoFocus = false, label }: TwelveWordGridSlotProps) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (autoFocus) ref.current?.focus();
  }, [autoFocus]);
  return (
    <input
      ref={ref}
      className="vk-input vk-mono"
      type="password"
      autoComplete="off"
      spellCheck={false}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && onEnter) {
          e.preventDefault();
          onEnter();
        }
      }}
    />
  );
}

/** Until the recovery-phrase panel lands: nothing is shown. */
export function RecoveryPhrasePanelSlot(_props: { open: boolean; mode: 'enroll' | 'rotate'; onClose: () => void; onDone: () => void }) {
  return null;
}

/** Until the rotation confirmation lands: nothing is shown. */
export function RotatePhraseConfirmDialogSlot(_props: { open: boolean; onCancel: () => void; onConfirm: () => void }) {
  return null;
}

/** Until the add-folder dialog lands: nothing is shown. */
export function AddBackupFolderDialogSlot(_props: { open: boolean; onClose: () => void; onAdded: () => void }) {
  return null;
}
