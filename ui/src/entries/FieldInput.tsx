import { type KeyboardEvent, type ReactNode, useId } from 'react';
import { Icon, IconTile, type IconColor } from '../components/Icon';

export interface FieldInputProps {
  label?: ReactNode;
  icon: string;
  iconColor?: IconColor;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  mono?: boolean;
  placeholder?: string;
  required?: boolean;
  disabled?: boolean;
  trailing?: ReactNode;
  autoFocus?: boolean;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
  suggestions?: readonly string[];
  inputRef?: React.Ref<HTMLInputElement>;
}

/** A labelled text input with an icon tile on its left and room for small buttons on its right. */
export function FieldInput({
  label,
  icon,
  iconColor = 'slate',
  value,
  onChange,
  type = 'text',
  mono = false,
  placeholder,
  required = false,
  disabled = false,
  trailing,
  autoFocus,
  onKeyDown,
  suggestions,
  inputRef,
}: FieldInputProps) {
  const id = useId();
  const listId = suggestions && suggestions.length > 0 ? `${id}-list` : undefined;
  return (
    <div className="vk-field">
      {label !== undefined ? (
        <label className="vk-field-label" htmlFor={id}>
          {/* One line: the label lays its children out in a column. */}
          <span>
            {label}
            {required ? <span className="vk-field-required">*</span> : null}
          </span>
        </label>
      ) : null}
      <div className="vk-field-row">
        <IconTile name={icon} color={iconColor} size={30} />
        <input
          id={id}
          ref={inputRef}
          className={`vk-input${mono ? ' vk-mono' : ''}`}
          type={type}
          value={value}
          placeholder={placeholder}
          required={required}
          disabled={disabled}
          autoFocus={autoFocus}
          autoComplete="off"
          spellCheck={false}
          list={listId}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {trailing ? <div className="vk-field-trailing">{trailing}</div> : null}
      </div>
      {listId ? (
        <datalist id={listId}>
          {suggestions!.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
      ) : null}
    </div>
  );
}

export interface IconButtonProps {
  icon: string;
  label: string;
  onClick?: () => void;
  color?: IconColor;
  disabled?: boolean;
  pressed?: boolean;
  className?: string;
  spin?: boolean;
}

/** A small button whose label is both its accessible name and its tooltip. */
export function IconButton({ icon, label, onClick, color = 'slate', disabled = false, pressed, className, spin = false }: IconButtonProps) {
  return (
    <button
      type="button"
      className={`vk-icon-button${className ? ` ${className}` : ''}`}
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        onClick?.();
      }}
    >
      <Icon name={icon} color={color} size={15} className={spin ? 'vk-spin' : undefined} />
    </button>
  );
}
