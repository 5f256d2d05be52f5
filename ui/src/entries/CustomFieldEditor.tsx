import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { CUSTOM_FIELD_KINDS, type CustomFieldKind } from '../api';
import { Icon } from '../components/Icon';
import { FormError } from '../components/FormError';
import { useTranslation } from '../i18n';
import { CUSTOM_FIELD_LIMIT, type CustomFieldDto, isSecretField, kindOf } from './customFields';
import { IconButton } from './FieldInput';

const KIND_ICONS: Record<CustomFieldKind, string> = {
  text: 'text',
  password: 'key',
  url: 'link',
  email: 'mail',
  phone: 'phone',
  date: 'clock',
  address: 'user',
};

const KIND_KEYS: Record<CustomFieldKind, string> = {
  text: 'passwords.custom_field_kind_text',
  password: 'passwords.custom_field_kind_password',
  url: 'passwords.custom_field_kind_url',
  email: 'passwords.custom_field_kind_email',
  phone: 'passwords.custom_field_kind_phone',
  date: 'passwords.custom_field_kind_date',
  address: 'passwords.custom_field_kind_address',
};

const HIGHLIGHT_MS = 1400;
/** Room the row menu needs below its button; with less it opens above. */
export const MENU_ROOM_PX = 224;

export function menuOpensBelow(buttonBottom: number, viewportHeight: number): boolean {
  return viewportHeight - buttonBottom > MENU_ROOM_PX;
}

const monospaced = (kind: CustomFieldKind) => kind !== 'text' && kind !== 'address';

export interface CustomFieldEditorProps {
  fields: CustomFieldDto[];
  onChange: (fields: CustomFieldDto[]) => void;
  disabled?: boolean;
}

/** Edits an entry's custom fields in place; each change hands over the whole list. */
export function CustomFieldEditor({ fields, onChange, disabled = false }: CustomFieldEditorProps) {
  const { t } = useTranslation();
  const [kind, setKind] = useState<CustomFieldKind>('text');
  const [label, setLabel] = useState('');
  const [value, setValue] = useState('');
  const [sensitive, setSensitive] = useState(false);
  const [showValue, setShowValue] = useState(false);
  const [editing, setEditing] = useState<number | null>(null);
  const [insertAt, setInsertAt] = useState<number | null>(null);
  const [revealed, setRevealed] = useState<Set<number>>(new Set());
  const [menu, setMenu] = useState<{ index: number; below: boolean } | null>(null);
  const [highlight, setHighlight] = useState<number | null>(null);
  const [hint, setHint] = useState(false);
  const labelRef = useRef<HTMLInputElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const full = fields.length >= CUSTOM_FIELD_LIMIT;
  const formDisabled = disabled || (full && editing === null);

  useEffect(() => {
    if (highlight === null) return;
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) close();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    window.addEventListener('scroll', close, true);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', close);
    };
  }, [menu]);

  const clearForm = () => {
    setKind('text');
    setLabel('');
    setValue('');
    setSensitive(false);
    setShowValue(false);
    setEditing(null);
    setInsertAt(null);
    setHint(false);
  };

  const confirm = () => {
    if (formDisabled) return;
    const l = label.trim();
    if (!l) {
      setHint(true);
      return;
    }
    const record: CustomFieldDto = { label: l, value: value.trim(), kind, sensitive: kind === 'password' || sensitive };
    const next = [...fields];
    let at: number;
    if (editing !== null) {
      next[editing] = record;
      at = editing;
    } else if (insertAt !== null) {
      next.splice(insertAt, 0, record);
      at = insertAt;
    } else {
      next.push(record);
      at = next.length - 1;
    }
    onChange(next);
    clearForm();
    setHighlight(at);
    labelRef.current?.focus();
  };

  const move = (index: number, by: number) => {
    const other = index + by;
    if (other < 0 || other >= fields.length) return;
    const next = [...fields];
    [next[index], next[other]] = [next[other], next[index]];
    onChange(next);
    // The row being edited moves with its field; revealed marks would otherwise uncover the neighbour.
    const follow = (at: number | null) => (at === index ? other : at === other ? index : at);
    setEditing(follow);
    setRevealed(new Set());
  };

  const startEdit = (index: number) => {
    const f = fields[index];
    setKind(kindOf(f));
    setLabel(f.label);
    setValue(f.value);
    setSensitive(f.sensitive);
    setEditing(index);
    setInsertAt(null);
    setHint(false);
  };

  const remove = (index: number) => {
    onChange(fields.filter((_, i) => i !== index));
    // Positions after the removed row move up by one, so an edit or insert keeps its place.
    if (editing === index) clearForm();
    else if (editing !== null && editing > index) setEditing(editing - 1);
    if (insertAt !== null && insertAt > index) setInsertAt(insertAt - 1);
    setRevealed(new Set());
  };

  const onValueKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      confirm();
    }
  };

  const placeholder =
    kind === 'url'
      ? 'https://example.com'
      : kind === 'email'
        ? 'name@example.com'
        : kind === 'phone'
          ? t('common.placeholder_phone')
          : kind === 'date'
            ? t('common.placeholder_date')
            : t('passwords.custom_field_value');

  let formTitle = t('passwords.custom_field_new');
  if (editing !== null) formTitle = t('passwords.custom_field_editing');
  else if (insertAt !== null) formTitle = t('passwords.custom_field_new_at', { position: insertAt + 1 });

  const hideValue = (kind === 'password' || sensitive) && !showValue;

  const run = (action: () => void) => {
    setMenu(null);
    action();
  };

  return (
    <section className="vk-custom-fields">
      <header className="vk-custom-fields-head">
        <span>{t('passwords.label_custom_fields')}</span>
        <span className="vk-muted">{t('passwords.custom_field_count', { count: fields.length })}</span>
      </header>
      <ul className="vk-custom-field-list">
        {fields.map((f, i) => {
          const k = kindOf(f);
          const secret = isSecretField(f);
          const shown = !secret || revealed.has(i);
          return (
            <li key={i} className={`vk-custom-field${highlight === i ? ' vk-custom-field--added' : ''}`} data-testid="custom-field-row">
              <Icon name={KIND_ICONS[k]} color="slate" size={15} />
              <div className="vk-custom-field-body">
                <div className="vk-custom-field-label">
                  {f.label} · {t(KIND_KEYS[k])}
                  {highlight === i ? <span className="vk-custom-field-added">{t('passwords.custom_field_added')}</span> : null}
                </div>
                <div className={`vk-custom-field-value${monospaced(k) ? ' vk-mono' : ''}`}>
                  {f.value === '' ? (
                    <span className="vk-muted">{t('passwords.custom_field_still_empty')}</span>
                  ) : shown ? (
                    f.value
                  ) : (
                    '••••••••'
                  )}
                </div>
              </div>
              {secret && f.value !== '' ? (
                <IconButton
                  icon={shown ? 'eyeOff' : 'eye'}
                  label={t('passwords.custom_field_masked')}
                  pressed={shown}
                  onClick={() =>
                    setRevealed((r) => {
                      const n = new Set(r);
                      if (n.has(i)) n.delete(i);
                      else n.add(i);
                      return n;
                    })
                  }
                />
              ) : null}
              <div className="vk-menu-anchor">
                <button
                  type="button"
                  className="vk-icon-button"
                  aria-label={t('passwords.custom_field_actions')}
                  title={t('passwords.custom_field_actions')}
                  aria-haspopup="menu"
                  aria-expanded={menu?.index === i}
                  disabled={disabled}
                  onClick={(e) => {
                    const rect = e.currentTarget.getBoundingClientRect();
                    setMenu(menu?.index === i ? null : { index: i, below: menuOpensBelow(rect.bottom, window.innerHeight) });
                  }}
                >
                  <Icon name="dots" color="slate" size={15} />
                </button>
                {menu?.index === i ? (
                  <div ref={menuRef} role="menu" className={`vk-menu ${menu.below ? 'vk-menu--below' : 'vk-menu--above'}`}>
                    <button type="button" role="menuitem" disabled={i === 0} onClick={() => run(() => move(i, -1))}>
                      {t('common.move_up')}
                    </button>
                    <button type="button" role="menuitem" disabled={i === fields.length - 1} onClick={() => run(() => move(i, 1))}>
                      {t('common.move_down')}
                    </button>
                    <button type="button" role="menuitem" onClick={() => run(() => startEdit(i))}>
                      {t('common.edit')}
                    </button>
                    <button type="button" role="menuitem" disabled={full} onClick={() => run(() => { clearForm(); setInsertAt(i); })}>
                      {t('passwords.custom_field_insert_before')}
                    </button>
                    <button type="button" role="menuitem" disabled={full} onClick={() => run(() => { clearForm(); setInsertAt(i + 1); })}>
                      {t('passwords.custom_field_insert_after')}
                    </button>
                    <button type="button" role="menuitem" className="vk-menu-danger" onClick={() => run(() => remove(i))}>
                      {t('passwords.custom_field_remove')}
                    </button>
                  </div>
                ) : null}
              </div>
            </li>
          );
        })}
      </ul>
      <div className="vk-custom-field-form">
        <div className="vk-custom-field-form-title">{formTitle}</div>
        <label className="vk-field-label">
          {t('passwords.custom_field_pick_kind')}
          <select
            className="vk-input"
            value={kind}
            disabled={formDisabled}
            onChange={(e) => setKind(e.target.value as CustomFieldKind)}
          >
            {CUSTOM_FIELD_KINDS.map((k) => (
              <option key={k} value={k}>
                {t(KIND_KEYS[k])}
              </option>
            ))}
          </select>
        </label>
        <label className="vk-field-label">
          {t('passwords.custom_field_label')}
          <input
            ref={labelRef}
            className="vk-input"
            value={label}
            disabled={formDisabled}
            placeholder={t('passwords.custom_field_label_placeholder')}
            onChange={(e) => {
              setLabel(e.target.value);
              setHint(false);
            }}
          />
        </label>
        <label className="vk-field-label">
          {t('passwords.custom_field_value')}
          <span className="vk-field-row">
            <input
              className={`vk-input${monospaced(kind) ? ' vk-mono' : ''}`}
              type={hideValue ? 'password' : 'text'}
              value={value}
              disabled={formDisabled}
              placeholder={placeholder}
              autoComplete="off"
              onChange={(e) => setValue(e.target.value)}
              onKeyDown={onValueKey}
            />
            {kind === 'password' || sensitive ? (
              <IconButton
                icon={showValue ? 'eyeOff' : 'eye'}
                label={t(showValue ? 'passwords.custom_field_hide' : 'passwords.custom_field_show')}
                onClick={() => setShowValue((s) => !s)}
              />
            ) : null}
          </span>
        </label>
        <FormError message={hint ? t('passwords.custom_field_hint_empty') : null} />
        {full ? <p className="vk-muted">{t('passwords.custom_field_limit')}</p> : null}
        <div className="vk-custom-field-actions">
          {editing !== null || insertAt !== null ? (
            <button type="button" className="vk-button" onClick={clearForm}>
              {t('common.cancel')}
            </button>
          ) : null}
          <button type="button" className="vk-button vk-button--primary" disabled={formDisabled} onClick={confirm}>
            {t(editing !== null ? 'passwords.custom_field_apply_edit' : 'passwords.custom_field_confirm')}
          </button>
        </div>
      </div>
    </section>
  );
}
