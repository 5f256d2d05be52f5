import { type CSSProperties, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createEntry, deleteEntry, getEntries, getEntryCustomFields, getEntryNotes, getErrorMessage, isDesktopShell, updateEntry } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { FormError } from '../../components/FormError';
import { toast } from '../../components/notices';
import { CustomFieldEditor } from '../../entries/CustomFieldEditor';
import { type CustomFieldDto, isSecretField, toCustomFields } from '../../entries/customFields';
import { useEntryDeepLink } from '../../entries/deepLink';
import { EntrySearchBox } from '../../entries/EntrySearchBox';
import { entrySearchWanted } from '../../entries/entrySearch';
import { FieldInput, IconButton } from '../../entries/FieldInput';
import { useListFocus } from '../../entries/useListFocus';
import { useViewMode, ViewModeToggle } from '../../entries/viewMode';
import { useTranslation } from '../../i18n';
import { toEntryItems } from '../passwords/logic';
import { categoryForFolder, wipeNote, folderOfCategory, folderOptions, formatNoteDate, NO_FOLDER, type Note, noteMatches, noteUpdate } from './logic';
import { EntryPageHeader, ListSearchInput } from '../../entries/EntryPageHead';
import { DeleteEntryDialog } from '../../entries/DeleteEntryDialog';

type SortKey = 'title_asc' | 'title_desc' | 'updated';
const FADE_LIMIT = 60;

interface Form {
  title: string;
  content: string;
  folder: string;
}
const EMPTY: Form = { title: '', content: '', folder: '' };

/** Secure notes, sorted into folders. */
export function NotesPage() {
  const { t, locale } = useTranslation();
  const deepLink = useEntryDeepLink();
  const [notes, setNotes] = useState<Note[]>([]);
  // Until the first load has answered, an empty list is not yet "no notes".
  const [loaded, setLoaded] = useState(false);
  const [search, setSearch] = useState('');
  const [folder, setFolder] = useState(NO_FOLDER);
  const [sort, setSort] = useState<SortKey>('title_asc');
  const [view, setView] = useViewMode('notes', 'tiles');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [shownSecrets, setShownSecrets] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<{ note?: Note } | null>(null);
  const [form, setForm] = useState<Form>(EMPTY);
  const [fields, setFields] = useState<CustomFieldDto[]>([]);
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState<Note | null>(null);
  const [duplicating, setDuplicating] = useState<string | null>(null);
  const savingRef = useRef(false);
  const duplicateBusy = useRef(false);
  // The entry of the address last opened; a later address may name another one.
  const deepLinkUsed = useRef<string | null>(null);
  const dialogOpen = useRef(false);
  dialogOpen.current = dialog !== null;

  const load = useCallback(async () => {
    if (!isDesktopShell()) return;
    try {
      const list = toEntryItems(await getEntries<unknown>()).filter((e) => e.entryType === 'note');
      const loaded = await Promise.all(
        list.map(async (e) => {
          const [content, custom] = await Promise.all([getEntryNotes<unknown>(e.id), getEntryCustomFields<unknown>(e.id)]);
          return {
            id: e.id,
            title: e.name,
            content: typeof content === 'string' ? content : '',
            customFields: toCustomFields(custom),
            favorite: e.favorite,
            folder: folderOfCategory(e.category),
            updatedAt: e.updatedAt || t('common.unknown'),
          } satisfies Note;
        }),
      );
      // A load that ends while the window is hidden keeps no texts either.
      setNotes(document.hidden && !dialogOpen.current ? loaded.map(wipeNote) : loaded);
    } catch {
      // the page keeps what it had
    } finally {
      setLoaded(true);
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) {
        if (dialogOpen.current) return;
        setNotes((list) => list.map(wipeNote));
      } else {
        void load();
      }
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, [load]);

  useEffect(() => {
    if (deepLink === null || deepLinkUsed.current === deepLink) return;
    if (notes.some((n) => n.id === deepLink)) {
      deepLinkUsed.current = deepLink;
      setFolder(NO_FOLDER);
      setExpanded(deepLink);
    }
  }, [deepLink, notes]);

  const folders = useMemo(
    () => folderOptions(notes, [t('notes.folder_work'), t('notes.folder_personal'), t('notes.folder_software')]),
    [notes, t],
  );
  const shown = useMemo(() => {
    const collator = new Intl.Collator(locale, { sensitivity: 'base' });
    const list = notes.filter((n) => noteMatches(n, search, folder));
    if (sort === 'title_desc') return list.sort((a, b) => collator.compare(b.title, a.title));
    if (sort === 'updated') return list.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : collator.compare(a.title, b.title)));
    return list.sort((a, b) => collator.compare(a.title, b.title));
  }, [notes, search, folder, sort, locale]);

  const toggle = useCallback((id: string) => {
    setShownSecrets(new Set());
    setExpanded((x) => (x === id ? null : id));
  }, []);
  const activate = useCallback((i: number) => shown[i] && toggle(shown[i].id), [shown, toggle]);
  const [focus, setFocus] = useListFocus(shown.length, 9, activate, dialog !== null || deleting !== null, true);
  useEffect(() => setFocus(null), [search, folder, sort, setFocus]);

  const openNew = () => {
    setForm(EMPTY);
    setFields([]);
    setFormError(null);
    setDialog({});
  };
  // The texts of a note, read again when they were wiped: an edit or copy of a wiped note would
  // otherwise store an empty text and no custom fields.
  const withTexts = async (n: Note): Promise<Note> => {
    if (!n.wiped) return n;
    const [content, custom] = await Promise.all([getEntryNotes<unknown>(n.id), getEntryCustomFields<unknown>(n.id)]);
    return { ...n, content: typeof content === 'string' ? content : '', customFields: toCustomFields(custom), wiped: false };
  };

  const fillEditor = (n: Note) => {
    setForm({ title: n.title, content: n.content, folder: n.folder === NO_FOLDER ? '' : n.folder });
    setFields(n.customFields);
    setFormError(null);
    setDialog({ note: n });
  };
  const openEdit = (n: Note) => {
    if (!n.wiped) {
      fillEditor(n);
      return;
    }
    withTexts(n).then(fillEditor, (error) =>
      toast.error(t('notes.error_generic', { message: getErrorMessage(error, t('common.unknown')) })),
    );
  };

  const save = async () => {
    if (savingRef.current || !dialog) return;
    const title = form.title.trim();
    if (!title) {
      setFormError(t('notes.error_title_required'));
      return;
    }
    const note = dialog.note;
    if (!note && !form.content.trim()) {
      setFormError(t('notes.error_content_required'));
      return;
    }
    let update: Record<string, unknown> | null = null;
    if (note) {
      update = noteUpdate(note, form, fields);
      if (update === null) {
        setDialog(null);
        return;
      }
    }
    savingRef.current = true;
    setSaving(true);
    try {
      if (update) await updateEntry(update);
      else
        await createEntry({
          name: title,
          username: '',
          password: '',
          url: '',
          category: categoryForFolder(form.folder),
          notes: form.content.trim(),
          customFields: fields,
        });
      toast.success(t(note ? 'notes.toast_updated' : 'notes.toast_created'));
      setDialog(null);
      setForm(EMPTY);
      await load();
    } catch (error) {
      toast.error(t('notes.error_generic', { message: getErrorMessage(error, t('common.unknown')) }));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const duplicate = async (shown: Note) => {
    if (duplicateBusy.current) return;
    duplicateBusy.current = true;
    setDuplicating(shown.id);
    try {
      const n = await withTexts(shown);
      await createEntry({
        name: t('notes.copy_name', { name: n.title }),
        username: '',
        password: '',
        url: '',
        category: categoryForFolder(n.folder),
        notes: n.content,
        customFields: n.customFields,
      });
      await load();
      toast.success(t('notes.toast_duplicated'));
    } catch (error) {
      toast.error(getErrorMessage(error, t('notes.error_duplicate')));
    } finally {
      duplicateBusy.current = false;
      setDuplicating(null);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    try {
      await deleteEntry(deleting.id);
      toast.success(t('notes.toast_deleted'));
      setDeleting(null);
      await load();
    } catch (error) {
      toast.error(t('notes.error_generic', { message: getErrorMessage(error, t('common.unknown')) }));
    }
  };

  const folderLabel = (f: string) => (f === NO_FOLDER ? t('notes.folder_all') : f);
  const fade = shown.length <= FADE_LIMIT;

  return (
    <main className="vk-page">
      <EntryPageHeader
        icon="note"
        color="amber"
        title={t('notes.title')}
        subtitle={t('notes.count', { count: notes.length })}
        newLabel={t('notes.btn_new')}
        onNew={openNew}
      />
      <div className="vk-toolbar">
        <ListSearchInput value={search} label={t('notes.search_placeholder')} onChange={setSearch} shownCount={shown.length} onEnterList={() => setFocus(0)} />
        <select className="vk-input vk-toolbar-select" aria-label={t('common.sort_entries')} value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
          <option value="title_asc">{t('notes.sort_title_asc')}</option>
          <option value="title_desc">{t('notes.sort_title_desc')}</option>
          <option value="updated">{t('notes.sort_updated')}</option>
        </select>
        <ViewModeToggle mode={view} onChange={setView} />
      </div>
      <div className="vk-filter-bar">
        {folders.map((f) => (
          <button key={f} type="button" className="vk-chip" aria-pressed={folder === f} onClick={() => setFolder(f)}>
            {folderLabel(f)}
          </button>
        ))}
      </div>
      {loaded && shown.length === 0 ? (
        <p className="vk-muted vk-empty" data-testid="notes-empty">
          {t(notes.length === 0 ? 'notes.empty' : 'notes.empty_filtered')}
        </p>
      ) : null}
      <div className={`vk-entry-list vk-entry-list--${view}`}>
        {shown.map((n, index) => {
          const open = expanded === n.id;
          const style: CSSProperties | undefined = fade ? { animationDelay: `${Math.min(index, 8) * 0.012}s` } : undefined;
          const lines = n.content.split('\n').slice(0, 3);
          return (
            <div
              key={n.id}
              data-testid={`note-${n.id}`}
              className={`vk-entry-row${fade ? ' vk-fade-in' : ''}${open ? ' vk-entry-row--open' : ''}${focus === index ? ' vk-entry-row--focus' : ''}`}
              style={style}
              role="button"
              tabIndex={-1}
              aria-expanded={open}
              onClick={() => toggle(n.id)}
            >
              <div className="vk-entry-main">
                <IconTile name="note" color="amber" size={32} />
                <div className="vk-entry-text">
                  <div className="vk-entry-name">
                    {n.title}
                    {n.favorite ? <Icon name="star" color="gold" size={12} /> : null}
                    <Icon name="lock" color="em" size={12} />
                  </div>
                  <div className="vk-muted">{folderLabel(n.folder)}</div>
                </div>
                <div className="vk-entry-actions">
                  <IconButton icon={duplicating === n.id ? 'refresh' : 'layers'} spin={duplicating === n.id} label={t('notes.title_duplicate')} onClick={() => void duplicate(n)} />
                  <IconButton icon="pen" label={t('common.edit')} onClick={() => openEdit(n)} />
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setDeleting(n)} />
                </div>
              </div>
              {!open ? (
                <div className="vk-note-preview">
                  {lines.map((l, i) => (
                    <div key={i} className="vk-note-preview-line">
                      {l}
                    </div>
                  ))}
                </div>
              ) : (
                <div className="vk-entry-details" onClick={(e) => e.stopPropagation()}>
                  {entrySearchWanted(n.customFields.length, n.content.length) ? <EntrySearchBox entryId={n.id} /> : null}
                  <div className="vk-note-text">{n.content}</div>
                  {n.customFields.map((f, i) => {
                    const secret = isSecretField(f);
                    const visible = !secret || shownSecrets.has(String(i));
                    return (
                      <div key={i} className="vk-detail">
                        <span className="vk-detail-label">{f.label}:</span>
                        <span className="vk-detail-value">{visible ? f.value : '••••••••'}</span>
                        {secret ? (
                          <IconButton
                            icon={visible ? 'eyeOff' : 'eye'}
                            label={t(visible ? 'passwords.custom_field_hide' : 'passwords.custom_field_show')}
                            onClick={() =>
                              setShownSecrets((s) => {
                                const next = new Set(s);
                                if (next.has(String(i))) next.delete(String(i));
                                else next.add(String(i));
                                return next;
                              })
                            }
                          />
                        ) : null}
                      </div>
                    );
                  })}
                </div>
              )}
              <div className="vk-muted vk-note-date">{formatNoteDate(n.updatedAt, locale)}</div>
            </div>
          );
        })}
      </div>
      <Modal
        open={dialog !== null}
        onClose={saving ? undefined : () => setDialog(null)}
        icon="note"
        iconColor="amber"
        title={t(dialog?.note ? 'notes.edit_title' : 'notes.add_title')}
        maxWidth={760}
        footer={
          <>
            <ModalButton onClick={() => setDialog(null)} disabled={saving}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton primary icon="save" disabled={saving} onClick={() => void save()}>
              {t(saving ? 'common.saving' : 'common.save')}
            </ModalButton>
          </>
        }
      >
        <div className="vk-editor-column">
          <FieldInput
            label={t('notes.label_title')}
            icon="note"
            iconColor="amber"
            required
            autoFocus
            value={form.title}
            placeholder={t('notes.placeholder_title')}
            onChange={(v) => setForm((f) => ({ ...f, title: v }))}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void save();
              }
            }}
          />
          <label className="vk-field-label">
            {t('notes.label_content')}
            <textarea
              className="vk-input vk-textarea"
              rows={8}
              value={form.content}
              placeholder={t('notes.placeholder_content')}
              onChange={(e) => setForm((f) => ({ ...f, content: e.target.value }))}
            />
          </label>
          <CustomFieldEditor fields={fields} onChange={setFields} disabled={saving} />
          <FieldInput
            label={t('notes.label_folder')}
            icon="folder"
            value={form.folder}
            placeholder={t('notes.placeholder_folder')}
            suggestions={folders.filter((f) => f !== NO_FOLDER)}
            onChange={(v) => setForm((f) => ({ ...f, folder: v }))}
          />
          <FormError message={formError} />
        </div>
      </Modal>
      <DeleteEntryDialog
        open={deleting !== null}
        title={t('notes.delete_title')}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void confirmDelete()}
      >
        <p>
          {deleting?.title}
          {t('notes.delete_description_suffix')}
        </p>
      </DeleteEntryDialog>
    </main>
  );
}
