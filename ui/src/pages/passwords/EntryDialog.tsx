import { useEffect, useState } from 'react';
import { Icon } from '../../components/Icon';
import { FormError } from '../../components/FormError';
import { Modal, ModalButton } from '../../components/Modal';
import { CustomFieldEditor } from '../../entries/CustomFieldEditor';
import type { CustomFieldDto } from '../../entries/customFields';
import { FieldInput, IconButton } from '../../entries/FieldInput';
import { pairTotpWithLogin, type TotpAccount } from '../../domain/domain';
import { useTranslation } from '../../i18n';
import { type EntryForm, splitTags } from './logic';

export const EMPTY_FORM: EntryForm = {
  name: '',
  username: '',
  password: '',
  url: '',
  category: '',
  totpImport: '',
  tags: '',
  folder: '',
};

export interface EntryDialogProps {
  mode: 'new' | 'edit';
  open: boolean;
  initial: EntryForm;
  /** Custom fields, or null while they are still loading. */
  customFields: CustomFieldDto[] | null;
  onCustomFields: (fields: CustomFieldDto[]) => void;
  categories: string[];
  knownTags: string[];
  knownFolders: string[];
  totpAccounts: (TotpAccount & { id: string })[];
  saving: boolean;
  error: string | null;
  onSave: (form: EntryForm) => void;
  onClose: () => void;
}

/** The dialog that creates or edits a login entry. */
export function EntryDialog(props: EntryDialogProps) {
  const { t } = useTranslation();
  const { mode, open, initial } = props;
  const [form, setForm] = useState<EntryForm>(initial);
  const [showPassword, setShowPassword] = useState(false);

  useEffect(() => {
    if (open) {
      setForm(initial);
      setShowPassword(false);
    }
  }, [open, initial]);

  const set = (key: keyof EntryForm) => (value: string) => setForm((f) => ({ ...f, [key]: value }));
  const tags = splitTags(form.tags);
  const toggleTag = (tag: string) => {
    const has = tags.some((x) => x.toLowerCase() === tag.toLowerCase());
    const next = has ? tags.filter((x) => x.toLowerCase() !== tag.toLowerCase()) : [...tags, tag];
    setForm((f) => ({ ...f, tags: next.join(', ') }));
  };

  const pairing = mode === 'edit' ? pairTotpWithLogin(props.totpAccounts, { url: form.url, username: form.username }) : { kind: 'none' as const };

  return (
    <Modal
      open={open}
      onClose={props.saving ? undefined : props.onClose}
      icon="key"
      iconColor="teal"
      title={t(mode === 'new' ? 'passwords.add_title' : 'passwords.edit_title')}
      subtitle={t('passwords.editor_subtitle')}
      maxWidth={960}
      footer={
        <>
          <ModalButton onClick={props.onClose} disabled={props.saving}>
            {t('common.cancel')}
          </ModalButton>
          <ModalButton primary icon="save" disabled={props.saving} onClick={() => props.onSave(form)}>
            {t(props.saving ? 'common.saving' : 'common.save')}
          </ModalButton>
        </>
      }
    >
      <div className="vk-editor-columns">
        <div className="vk-editor-column">
          <h3 className="vk-editor-heading">{t('passwords.editor_access')}</h3>
          <FieldInput label={t('passwords.label_name')} icon="tag" value={form.name} onChange={set('name')} placeholder={t('passwords.placeholder_name')} required autoFocus />
          <FieldInput label={t('passwords.label_username')} icon="user" value={form.username} onChange={set('username')} placeholder={t('passwords.placeholder_username')} />
          <FieldInput
            label={t(mode === 'new' ? 'passwords.label_password' : 'passwords.label_new_password')}
            icon="key"
            type={showPassword ? 'text' : 'password'}
            mono
            value={form.password}
            onChange={set('password')}
            placeholder={t(mode === 'new' ? 'passwords.placeholder_password' : 'passwords.placeholder_keep_old')}
            trailing={
              <IconButton
                icon={showPassword ? 'eyeOff' : 'eye'}
                label={t(showPassword ? 'common.hide_password' : 'common.show_password')}
                onClick={() => setShowPassword((s) => !s)}
              />
            }
          />
          <FieldInput label={t('passwords.label_url')} icon="globe" value={form.url} onChange={set('url')} placeholder="https://example.com" mono />
          <FieldInput
            label={t('passwords.label_category')}
            icon="layers"
            value={form.category}
            onChange={set('category')}
            placeholder={t('passwords.placeholder_category')}
            suggestions={props.categories}
          />
          <div className="vk-chips">
            {props.categories.map((c) => (
              <button key={c} type="button" className="vk-chip" aria-pressed={form.category === c} onClick={() => set('category')(c)}>
                {c}
              </button>
            ))}
          </div>
        </div>
        <div className="vk-editor-column">
          {props.customFields === null ? (
            <p className="vk-muted">{t('passwords.custom_fields_loading')}</p>
          ) : (
            <CustomFieldEditor fields={props.customFields} onChange={props.onCustomFields} disabled={props.saving} />
          )}
          <h3 className="vk-editor-heading">{t('passwords.editor_two_factor')}</h3>
          {pairing.kind === 'one' ? (
            <p className="vk-muted">
              <Icon name="clock" color="pink" size={14} /> {t('passwords.totp_bound', { name: pairing.entry.issuer || pairing.entry.name || '' })}
            </p>
          ) : pairing.kind === 'ambiguous' ? (
            <p className="vk-muted">{t('passwords.totp_ambiguous')}</p>
          ) : (
            <FieldInput
              label={t('passwords.label_totp_optional')}
              icon="clock"
              iconColor="pink"
              mono
              value={form.totpImport}
              onChange={set('totpImport')}
              placeholder={t('passwords.placeholder_totp')}
            />
          )}
          <FieldInput label={t('passwords.label_tags')} icon="tag" value={form.tags} onChange={set('tags')} placeholder={t('passwords.placeholder_tags')} />
          {props.knownTags.length > 0 ? (
            <div className="vk-chips">
              {props.knownTags.map((tag) => (
                <button
                  key={tag}
                  type="button"
                  className="vk-chip"
                  aria-pressed={tags.some((x) => x.toLowerCase() === tag.toLowerCase())}
                  onClick={() => toggleTag(tag)}
                >
                  #{tag}
                </button>
              ))}
            </div>
          ) : null}
          <FieldInput label={t('passwords.label_folder')} icon="folder" value={form.folder} onChange={set('folder')} placeholder={t('passwords.placeholder_folder')} />
          {props.knownFolders.length > 0 ? (
            <div className="vk-chips">
              {props.knownFolders.map((folder) => (
                <button
                  key={folder}
                  type="button"
                  className="vk-chip"
                  aria-pressed={form.folder === folder}
                  onClick={() => set('folder')(form.folder === folder ? '' : folder)}
                >
                  {folder}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      </div>
      <FormError message={props.error} />
    </Modal>
  );
}
