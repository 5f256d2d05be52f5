import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { copySensitiveText, createEntry, deleteEntry, getEntries, getEntryCustomFields, getErrorMessage, isDesktopShell, updateEntry } from '../../api';
import { IconTile } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { FormError } from '../../components/FormError';
import { toast } from '../../components/notices';
import { type CustomFieldDto, toCustomFields } from '../../entries/customFields';
import { useEntryDeepLink } from '../../entries/deepLink';
import { EntrySearchBox } from '../../entries/EntrySearchBox';
import { FieldInput, IconButton } from '../../entries/FieldInput';
import { useListFocus } from '../../entries/useListFocus';
import { useViewMode, ViewModeToggle } from '../../entries/viewMode';
import { useTranslation } from '../../i18n';
import { type EntryItem, toEntryItems } from '../passwords/logic';
import {
  categoryForGroup,
  DEFAULT_GROUP_KEYS,
  DETAILS,
  type Details,
  detailsOf,
  fieldsForDetails,
  groupList,
  groupOfCategory,
  initials,
  shownGroup,
} from './logic';
import { EntryPageHeader, ListSearchInput } from '../../entries/EntryPageHead';
import { DeleteEntryDialog } from '../../entries/DeleteEntryDialog';

const ALL = '__all__';
const COPIED_MS = 1500;
type SortKey = 'name_asc' | 'name_desc' | 'updated';

interface Contact {
  id: string;
  name: string;
  group: string | null;
  updatedAt: string;
}

const EMPTY_DETAILS: Details = { phone: '', email: '', address: '', birthday: '', note: '' };

/** The address book. */
export function ContactsPage() {
  const { t, locale } = useTranslation();
  const deepLink = useEntryDeepLink();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [search, setSearch] = useState('');
  const [group, setGroup] = useState(ALL);
  const [sort, setSort] = useState<SortKey>('name_asc');
  const [view, setView] = useViewMode('contacts', 'tiles');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [fields, setFields] = useState<CustomFieldDto[] | null>(null);
  // The contact whose fields are wanted now: a late answer for another one is dropped, or an edit
  // would save that other contact's details.
  const wantedFields = useRef<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [editor, setEditor] = useState<{ contact?: Contact; existing: CustomFieldDto[] } | null>(null);
  const [name, setName] = useState('');
  const [formGroup, setFormGroup] = useState('');
  const [details, setDetails] = useState<Details>(EMPTY_DETAILS);
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState<Contact | null>(null);
  // The entry of the address last opened; a later address may name another one.
  const deepLinkUsed = useRef<string | null>(null);
  const defaults = useMemo(() => DEFAULT_GROUP_KEYS.map((key) => t(key)), [t]);

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setContacts([]);
      return;
    }
    try {
      const list = toEntryItems(await getEntries<unknown>()).filter((e) => e.entryType === 'contact');
      setContacts(list.map((e: EntryItem) => ({ id: e.id, name: e.name, group: shownGroup(groupOfCategory(e.category), t), updatedAt: e.updatedAt })));
    } catch (error) {
      setContacts((c) => c ?? []);
      toast.error(getErrorMessage(error, t('contacts.error_loading')));
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  const expand = useCallback(
    async (id: string) => {
      if (expanded === id) {
        wantedFields.current = null;
        setExpanded(null);
        setFields(null);
        return;
      }
      wantedFields.current = id;
      setExpanded(id);
      setFields(null);
      try {
        const loaded = toCustomFields(await getEntryCustomFields<unknown>(id));
        if (wantedFields.current === id) setFields(loaded);
      } catch (error) {
        if (wantedFields.current === id) toast.error(getErrorMessage(error, t('contacts.error_loading')));
      }
    },
    [expanded, t],
  );

  useEffect(() => {
    if (deepLink === null || deepLinkUsed.current === deepLink || !contacts) return;
    if (contacts.some((c) => c.id === deepLink)) {
      deepLinkUsed.current = deepLink;
      setGroup(ALL);
      if (expanded !== deepLink) void expand(deepLink);
    }
  }, [deepLink, contacts, expand, expanded]);

  const groups = useMemo(() => groupList(defaults, (contacts ?? []).map((c) => c.group)), [defaults, contacts]);
  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    const collator = new Intl.Collator(locale, { sensitivity: 'base' });
    const list = (contacts ?? []).filter(
      (c) =>
        (!q || c.name.toLowerCase().includes(q) || (c.group ?? '').toLowerCase().includes(q)) &&
        (group === ALL || (c.group ?? '').toLowerCase() === group.toLowerCase()),
    );
    if (sort === 'name_desc') return list.sort((a, b) => collator.compare(b.name, a.name));
    if (sort === 'updated') return list.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : collator.compare(a.name, b.name)));
    return list.sort((a, b) => collator.compare(a.name, b.name));
  }, [contacts, search, group, sort, locale]);

  const activate = useCallback((i: number) => shown[i] && void expand(shown[i].id), [shown, expand]);
  const [focus, setFocus] = useListFocus(shown.length, 9, activate, editor !== null || deleting !== null, true);
  useEffect(() => setFocus(null), [search, group, sort, setFocus]);

  const openNew = () => {
    setName('');
    setFormGroup(group === ALL ? defaults[0] : group);
    setDetails(EMPTY_DETAILS);
    setFormError(null);
    setEditor({ existing: [] });
  };

  const openEdit = async (c: Contact) => {
    let existing: CustomFieldDto[];
    if (expanded === c.id && fields) existing = fields;
    else {
      try {
        existing = toCustomFields(await getEntryCustomFields<unknown>(c.id));
      } catch (error) {
        toast.error(getErrorMessage(error, t('contacts.error_loading')));
        return;
      }
    }
    setName(c.name);
    setFormGroup(c.group ?? '');
    setDetails(detailsOf(existing));
    setFormError(null);
    setEditor({ contact: c, existing });
  };

  const save = async () => {
    if (!editor || saving) return;
    const trimmed = name.trim();
    if (!trimmed) {
      setFormError(t('contacts.error_name_required'));
      return;
    }
    const category = categoryForGroup(formGroup, defaults[0]);
    const customFields = fieldsForDetails(details, editor.existing);
    setSaving(true);
    try {
      if (editor.contact) {
        await updateEntry({ id: editor.contact.id, name: trimmed, category, customFields });
        toast.success(t('contacts.toast_saved'));
      } else {
        await createEntry({ name: trimmed, username: '', password: '', url: '', category, customFields });
        toast.success(t('contacts.toast_created'));
      }
      setEditor(null);
      wantedFields.current = null;
      setExpanded(null);
      setFields(null);
      await load();
    } catch (error) {
      setFormError(getErrorMessage(error, t('common.unknown')));
    } finally {
      setSaving(false);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    try {
      await deleteEntry(deleting.id);
      toast.success(t('contacts.toast_deleted'));
      setDeleting(null);
      wantedFields.current = null;
      setExpanded(null);
      setFields(null);
      await load();
    } catch (error) {
      toast.error(getErrorMessage(error, t('common.unknown')));
    }
  };

  const copy = async (key: string, value: string) => {
    try {
      await copySensitiveText(value);
      setCopied(key);
      setTimeout(() => setCopied((c) => (c === key ? null : c)), COPIED_MS);
    } catch (error) {
      toast.error(getErrorMessage(error, t('common.unknown')));
    }
  };

  const setDetail = (key: keyof Details) => (value: string) => {
    setDetails((d) => ({ ...d, [key]: value }));
    setFormError(null);
  };

  return (
    <main className="vk-page">
      <EntryPageHeader
        icon="user"
        color="sky"
        title={t('contacts.title')}
        subtitle={t('contacts.subtitle', { count: contacts?.length ?? 0 })}
        newLabel={t('contacts.btn_new')}
        onNew={openNew}
      />
      <div className="vk-toolbar">
        <ListSearchInput value={search} label={t('contacts.search_placeholder')} onChange={setSearch} shownCount={shown.length} onEnterList={() => setFocus(0)} />
        <select className="vk-input vk-toolbar-select" aria-label={t('common.sort_entries')} value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
          <option value="name_asc">{t('passwords.sort_name_asc')}</option>
          <option value="name_desc">{t('passwords.sort_name_desc')}</option>
          <option value="updated">{t('passwords.sort_updated')}</option>
        </select>
        <ViewModeToggle mode={view} onChange={setView} />
      </div>
      <div className="vk-filter-bar">
        <button type="button" className="vk-chip" aria-pressed={group === ALL} onClick={() => setGroup(ALL)}>
          {t('contacts.group_all')}
        </button>
        {groups.map((g) => (
          <button key={g} type="button" className="vk-chip" aria-pressed={group.toLowerCase() === g.toLowerCase()} onClick={() => setGroup(g)}>
            {g}
          </button>
        ))}
      </div>
      {contacts === null ? <p className="vk-muted">{t('common.loading')}</p> : null}
      {contacts !== null && shown.length === 0 ? <p className="vk-muted vk-empty">{t('contacts.empty')}</p> : null}
      <div className={`vk-entry-list vk-entry-list--${view}`}>
        {shown.map((c, index) => {
          const open = expanded === c.id;
          const present = open && fields ? DETAILS.map((d) => ({ d, f: fields.find((x) => x.label === d.label) })).filter((x) => x.f) : [];
          return (
            <div
              key={c.id}
              data-testid={`contact-${c.id}`}
              className={`vk-entry-row${open ? ' vk-entry-row--open' : ''}${focus === index ? ' vk-entry-row--focus' : ''}`}
              role="button"
              tabIndex={-1}
              aria-expanded={open}
              onClick={() => void expand(c.id)}
            >
              <div className="vk-entry-main">
                <IconTile name="user" color="sky" size={32} />
                <div className="vk-entry-text">
                  <div className="vk-entry-name">{c.name}</div>
                  <div className="vk-muted">
                    {c.group || t('contacts.group_none')} · {initials(c.name)}
                  </div>
                </div>
                <div className="vk-entry-actions">
                  <IconButton icon="pen" label={t('common.edit')} onClick={() => void openEdit(c)} />
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setDeleting(c)} />
                </div>
              </div>
              {open ? (
                <div className="vk-entry-details" onClick={(e) => e.stopPropagation()}>
                  {fields === null ? <p className="vk-muted">{t('common.loading')}</p> : null}
                  {fields !== null && fields.length === 0 ? <p className="vk-muted">{t('contacts.no_details')}</p> : null}
                  {fields !== null && fields.length >= 3 ? <EntrySearchBox entryId={c.id} /> : null}
                  {present.map(({ d, f }) => (
                    <div key={d.key} className="vk-detail">
                      <span className="vk-detail-label">{t(d.textKey)}</span>
                      <span className={`vk-detail-value${d.mono ? ' vk-mono' : ''}`}>{f!.value}</span>
                      <IconButton icon={copied === `${c.id}:${d.key}` ? 'check' : 'copy'} label={t('common.copy')} onClick={() => void copy(`${c.id}:${d.key}`, f!.value)} />
                    </div>
                  ))}
                </div>
              ) : null}
            </div>
          );
        })}
      </div>
      <Modal
        open={editor !== null}
        onClose={saving ? undefined : () => setEditor(null)}
        icon="user"
        iconColor="sky"
        title={t(editor?.contact ? 'contacts.edit_title' : 'contacts.add_title')}
        subtitle={t('contacts.editor_subtitle')}
        maxWidth={860}
        footer={
          <>
            <ModalButton onClick={() => setEditor(null)} disabled={saving}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton primary icon="save" disabled={saving} onClick={() => void save()}>
              {t(saving ? 'common.saving' : 'common.save')}
            </ModalButton>
          </>
        }
      >
        <div className="vk-editor-columns">
          <div className="vk-editor-column">
            <h3 className="vk-editor-heading">{t('contacts.editor_person')}</h3>
            <FieldInput label={t('contacts.field_name')} icon="user" iconColor="sky" required autoFocus value={name} placeholder={t('contacts.placeholder_name')} onChange={(v) => { setName(v); setFormError(null); }} />
            <FieldInput label={t('contacts.field_group')} icon="layers" value={formGroup} placeholder={defaults[0]} onChange={(v) => { setFormGroup(v); setFormError(null); }} />
            <div className="vk-chips">
              {groups.map((g) => (
                <button key={g} type="button" className="vk-chip" aria-pressed={formGroup === g} onClick={() => setFormGroup(g)}>
                  {g}
                </button>
              ))}
            </div>
            <FieldInput label={t('contacts.field_phone')} icon="phone" mono value={details.phone} placeholder={t('common.placeholder_phone')} onChange={setDetail('phone')} />
            <FieldInput label={t('contacts.field_email')} icon="mail" mono value={details.email} placeholder="name@example.com" onChange={setDetail('email')} />
          </div>
          <div className="vk-editor-column">
            <h3 className="vk-editor-heading">{t('contacts.editor_more')}</h3>
            <FieldInput label={t('contacts.field_address')} icon="globe" value={details.address} placeholder={t('contacts.placeholder_address')} onChange={setDetail('address')} />
            <FieldInput label={t('contacts.field_birthday')} icon="clock" mono value={details.birthday} placeholder={t('common.placeholder_date')} onChange={setDetail('birthday')} />
            <FieldInput
              label={t('contacts.field_note')}
              icon="note"
              value={details.note}
              placeholder={t('contacts.placeholder_note')}
              onChange={setDetail('note')}
              trailing={<IconButton icon="x" label={t('common.clear_search')} onClick={() => setDetail('note')('')} />}
            />
          </div>
        </div>
        <FormError message={formError} />
      </Modal>
      <DeleteEntryDialog
        open={deleting !== null}
        title={t('contacts.delete_title')}
        subtitle={deleting?.name}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void confirmDelete()}
      >
        <p>{t('contacts.delete_body')}</p>
      </DeleteEntryDialog>
    </main>
  );
}
