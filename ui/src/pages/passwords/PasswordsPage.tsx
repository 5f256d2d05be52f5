import { type CSSProperties, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import {
  addTotpSecret,
  copySensitiveText,
  createEntry,
  deleteEntry,
  getEntries,
  getEntryCustomFields,
  getEntryPassword,
  getEntryPasswordHistory,
  getTotpCode,
  isDesktopShell,
  listTotpEntries,
  parseTotpImport,
  updateEntry,
} from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { TooltipText } from '../../components/TooltipText';
import { hostOf, pairTotpWithLogin, type TotpPairing } from '../../domain/domain';
import { type CustomFieldDto, isSecretField, toCustomFields } from '../../entries/customFields';
import { useEntryDeepLink } from '../../entries/deepLink';
import { EntrySearchBox } from '../../entries/EntrySearchBox';
import { IconButton } from '../../entries/FieldInput';
import { copySecret, openWebsite } from '../../entries/links';
import { totpTimeStep } from '../../entries/totpTime';
import { useViewMode, ViewModeToggle } from '../../entries/viewMode';
import { useTranslation } from '../../i18n';
import { EMPTY_FORM, EntryDialog } from './EntryDialog';
import {
  ALL_CATEGORIES,
  ALL_FOLDERS,
  categorySuggestions,
  createRequest,
  type EntryForm,
  type EntryItem,
  folderList,
  groupCode,
  isDuplicateName,
  matchesFilters,
  passwordRuns,
  type SortKey,
  sortEntries,
  tagList,
  toEntryItems,
  totpChipLabel,
  updateRequest,
} from './logic';
import { EntryPageHeader, ListSearchInput } from '../../entries/EntryPageHead';
import { DeleteEntryDialog } from '../../entries/DeleteEntryDialog';

export const TOTP_TICK_MS = 250;
const COPIED_MS = 2000;
const FADE_LIMIT = 60;

export interface TotpItem {
  id: string;
  name: string;
  issuer: string;
  domain: string;
  code: string;
  remainingSeconds: number;
  period: number;
}

function toTotpItems(value: unknown): TotpItem[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => typeof v === 'object' && v !== null && typeof (v as Record<string, unknown>).id === 'string')
    .map((v) => ({
      id: v.id as string,
      name: typeof v.name === 'string' ? v.name : '',
      issuer: typeof v.issuer === 'string' ? v.issuer : '',
      domain: typeof v.domain === 'string' ? v.domain : '',
      code: typeof v.code === 'string' ? v.code : '',
      remainingSeconds: typeof v.remainingSeconds === 'number' ? v.remainingSeconds : 0,
      period: typeof v.period === 'number' ? v.period : 30,
    }));
}

/** The joined time steps of every period in use; it changes when any code rolls over. */
export function totpStepsText(accounts: { period: number }[], now: number): string {
  const periods = [...new Set(accounts.map((a) => a.period))];
  if (periods.length === 0) periods.push(30);
  return periods.map((p) => totpTimeStep(p, now)).join(',');
}

interface HistoryItem {
  password: string;
  replacedAt: string;
}

function toHistory(value: unknown): HistoryItem[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => typeof v === 'object' && v !== null)
    .map((v) => ({ password: typeof v.password === 'string' ? v.password : '', replacedAt: typeof v.replacedAt === 'string' ? v.replacedAt : '' }));
}

function formatDate(text: string, locale: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

export function ColouredPassword({ password }: { password: string }) {
  return (
    <span className="vk-mono vk-password">
      {passwordRuns(password).map((run, i) => (
        <span key={i} className={`vk-char vk-char--${run.cls}`}>
          {run.text}
        </span>
      ))}
    </span>
  );
}

async function addTotpFor(name: string, url: string, secret: string): Promise<void> {
  const parsed = await parseTotpImport<Record<string, unknown>>(secret);
  await addTotpSecret({
    name,
    secret: parsed?.secret,
    issuer: (typeof parsed?.issuer === 'string' && parsed.issuer) || name,
    digits: parsed?.digits,
    period: parsed?.period,
    algorithm: parsed?.algorithm,
    domain: (typeof parsed?.domain === 'string' && parsed.domain) || hostOf(url) || null,
    domainAutoDetected: parsed?.domainAutoDetected,
  });
}

/** The vault's login entries. */
export function PasswordsPage() {
  const { t, locale } = useTranslation();
  const deepLink = useEntryDeepLink();
  const [entries, setEntries] = useState<EntryItem[]>([]);
  const [totps, setTotps] = useState<TotpItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState(ALL_CATEGORIES);
  const [folder, setFolder] = useState(ALL_FOLDERS);
  const [selectedTags, setSelectedTags] = useState<string[]>([]);
  const [sort, setSort] = useState<SortKey>('name_asc');
  const [view, setView] = useViewMode('passwords', 'list');
  const [revealed, setRevealed] = useState<Record<string, string>>({});
  const [noPassword, setNoPassword] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<string | null>(null);
  const [details, setDetails] = useState<{ fields: CustomFieldDto[]; history: HistoryItem[] } | null>(null);
  const [detailShown, setDetailShown] = useState<Set<string>>(new Set());
  const [copied, setCopied] = useState<string | null>(null);
  const [duplicating, setDuplicating] = useState<string | null>(null);
  const [chooser, setChooser] = useState<string | null>(null);
  const [large, setLarge] = useState<{ name: string; password: string } | null>(null);
  const [deleting, setDeleting] = useState<EntryItem | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [dialog, setDialog] = useState<{ mode: 'new' | 'edit'; entry?: EntryItem; initial: EntryForm } | null>(null);
  const [dialogFields, setDialogFields] = useState<CustomFieldDto[] | null>([]);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [focus, setFocus] = useState<number | null>(null);
  // The entry of the address last opened; a later address may name another one.
  const deepLinkUsed = useRef<string | null>(null);
  // The entries whose details and whose dialog fields are wanted now; late answers for another
  // entry are dropped (in the dialog they would be saved onto the wrong entry).
  const wantedDetails = useRef<string | null>(null);
  const wantedDialogFields = useRef<string | null>(null);
  const duplicateBusy = useRef(false);
  const savingRef = useRef(false);
  const defaultCategory = t('passwords.category_default');

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setLoading(false);
      return;
    }
    const [list, totpList] = await Promise.allSettled([getEntries<unknown>(), listTotpEntries<unknown>()]);
    setRevealed({});
    setNoPassword(new Set());
    if (list.status === 'fulfilled') {
      setEntries(toEntryItems(list.value).filter((e) => e.entryType === 'login'));
      setTotps(totpList.status === 'fulfilled' ? toTotpItems(totpList.value) : []);
    } else {
      setEntries([]);
      setTotps([]);
      toast.error(t('passwords.error_load'));
    }
    setLoading(false);
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  // Reload the codes once after each step boundary of the periods in use.
  const totpsRef = useRef(totps);
  totpsRef.current = totps;
  useEffect(() => {
    if (!isDesktopShell()) return;
    let previous: string | null = null;
    let reloading = false;
    const timer = setInterval(() => {
      const text = totpStepsText(totpsRef.current, Date.now());
      if (previous !== null && text !== previous && !reloading) {
        reloading = true;
        listTotpEntries<unknown>()
          .then((v) => setTotps(toTotpItems(v)))
          .catch(() => {})
          .finally(() => {
            reloading = false;
          });
      }
      previous = text;
    }, TOTP_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const shown = useMemo(
    () => sortEntries(entries.filter((e) => matchesFilters(e, { search, category, folder, tags: selectedTags })), sort, locale),
    [entries, search, category, folder, selectedTags, sort, locale],
  );
  useEffect(() => setFocus(null), [search, category, folder, selectedTags, sort]);

  const categories = useMemo(() => categorySuggestions(entries, defaultCategory), [entries, defaultCategory]);
  const folders = useMemo(() => folderList(entries), [entries]);
  const tags = useMemo(() => tagList(entries), [entries]);

  const flashCopied = (key: string) => {
    setCopied(key);
    setTimeout(() => setCopied((c) => (c === key ? null : c)), COPIED_MS);
  };

  const hasNoPassword = (e: EntryItem) => e.strength === 'none' || noPassword.has(e.id);
  const markPassword = (id: string, empty: boolean) =>
    setNoPassword((s) => {
      const n = new Set(s);
      if (empty) n.add(id);
      else n.delete(id);
      return n;
    });

  const fetchPassword = async (e: EntryItem): Promise<string | null> => {
    try {
      const pw = await getEntryPassword<unknown>(e.id);
      const text = typeof pw === 'string' ? pw : '';
      markPassword(e.id, text === '');
      if (text === '') {
        toast.warning(t('passwords.no_password_stored'));
        return null;
      }
      return text;
    } catch {
      toast.error(t('passwords.error_load_password'));
      return null;
    }
  };

  const toggleReveal = async (e: EntryItem) => {
    if (e.id in revealed) {
      setRevealed(({ [e.id]: _, ...rest }) => rest);
      return;
    }
    const pw = await fetchPassword(e);
    if (pw !== null) setRevealed((r) => ({ ...r, [e.id]: pw }));
  };

  const copyPassword = async (e: EntryItem) => {
    if (!isDesktopShell()) {
      toast.error(t('common.native_core_unavailable'));
      return;
    }
    let pw: string;
    try {
      const v = await getEntryPassword<unknown>(e.id);
      pw = typeof v === 'string' ? v : '';
    } catch {
      toast.error(t('common.error_copy'));
      return;
    }
    markPassword(e.id, pw === '');
    if (pw === '') {
      toast.warning(t('passwords.no_password_stored'));
      return;
    }
    if (await copySecret(pw, t, 'passwords.toast_copied')) flashCopied(`pw:${e.id}`);
  };

  const showLarge = async (e: EntryItem) => {
    const pw = await fetchPassword(e);
    if (pw !== null) setLarge({ name: e.name, password: pw });
  };

  const copyTotp = async (entryId: string, account: TotpItem) => {
    try {
      const answer = await getTotpCode<{ code?: unknown; remainingSeconds?: unknown }>(account.id);
      const code = typeof answer?.code === 'string' ? answer.code.replace(/\s+/g, '') : '';
      await copySensitiveText(code);
      setTotps((list) =>
        list.map((a) =>
          a.id === account.id
            ? { ...a, code, remainingSeconds: typeof answer?.remainingSeconds === 'number' ? answer.remainingSeconds : a.remainingSeconds }
            : a,
        ),
      );
      flashCopied(`totp:${entryId}`);
      toast.success(t('passwords.toast_totp_copied'));
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const expand = useCallback(async (e: EntryItem) => {
    setChooser(null);
    setDetailShown(new Set());
    if (expanded === e.id) {
      wantedDetails.current = null;
      setExpanded(null);
      setDetails(null);
      return;
    }
    wantedDetails.current = e.id;
    setExpanded(e.id);
    setDetails(null);
    const [fields, history] = await Promise.allSettled([getEntryCustomFields<unknown>(e.id), getEntryPasswordHistory<unknown>(e.id)]);
    if (wantedDetails.current !== e.id) return;
    setDetails({
      fields: fields.status === 'fulfilled' ? toCustomFields(fields.value) : [],
      history: history.status === 'fulfilled' ? toHistory(history.value) : [],
    });
  }, [expanded]);

  useEffect(() => {
    if (deepLink === null || deepLinkUsed.current === deepLink) return;
    const e = entries.find((x) => x.id === deepLink);
    if (e) {
      deepLinkUsed.current = deepLink;
      if (expanded !== e.id) void expand(e);
    }
  }, [deepLink, entries, expand, expanded]);

  const duplicate = async (e: EntryItem) => {
    if (duplicateBusy.current) return;
    duplicateBusy.current = true;
    setDuplicating(e.id);
    try {
      // A failed read must not produce a copy without its password or fields.
      const password = await getEntryPassword<unknown>(e.id);
      const fields = toCustomFields(await getEntryCustomFields<unknown>(e.id));
      await createEntry({
        name: t('passwords.copy_name', { name: e.name }),
        username: e.username,
        password: typeof password === 'string' ? password : '',
        url: e.url,
        category: e.category,
        tags: e.tags,
        folder: e.folder,
        customFields: fields,
      });
      await load();
      toast.success(t('passwords.toast_duplicated'));
    } catch {
      toast.error(t('passwords.error_duplicate'));
    } finally {
      duplicateBusy.current = false;
      setDuplicating(null);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    setDeleteBusy(true);
    try {
      await deleteEntry(deleting.id);
      setDeleting(null);
      if (expanded === deleting.id) {
        wantedDetails.current = null;
        setExpanded(null);
      }
      await load();
      toast.success(t('passwords.toast_deleted'));
    } catch {
      toast.error(t('common.error_delete'));
    } finally {
      setDeleteBusy(false);
    }
  };

  const openNew = () => {
    wantedDialogFields.current = null;
    setDialogError(null);
    setDialogFields([]);
    setDialog({ mode: 'new', initial: { ...EMPTY_FORM, category: defaultCategory } });
  };

  const openEdit = (e: EntryItem) => {
    setDialogError(null);
    setDialogFields(null);
    setDialog({
      mode: 'edit',
      entry: e,
      initial: { ...EMPTY_FORM, name: e.name, username: e.username, url: e.url, category: e.category, tags: e.tags.join(', '), folder: e.folder },
    });
    // A failed read leaves the fields unloaded, so the update leaves them out and the stored ones
    // stay; an empty list here would be saved over them.
    wantedDialogFields.current = e.id;
    getEntryCustomFields<unknown>(e.id).then(
      (v) => {
        if (wantedDialogFields.current === e.id) setDialogFields(toCustomFields(v));
      },
      () => {},
    );
  };

  const save = async (form: EntryForm) => {
    if (savingRef.current || !dialog) return;
    if (!isDesktopShell()) {
      setDialogError(t('common.native_core_unavailable'));
      return;
    }
    if (form.name.trim() === '') {
      setDialogError(t('passwords.error_field_name_required'));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setDialogError(null);
    const isNew = dialog.mode === 'new';
    const name = isNew ? form.name : form.name.trim();
    try {
      if (isNew) await createEntry(createRequest(form, dialogFields ?? [], defaultCategory));
      else await updateEntry(updateRequest(dialog.entry!.id, form, dialogFields, defaultCategory));
    } catch (error) {
      setDialogError(
        isDuplicateName(error)
          ? t('passwords.error_duplicate_name', { name })
          : t(isNew ? 'common.error_add' : 'common.error_update'),
      );
      savingRef.current = false;
      setSaving(false);
      return;
    }
    if (form.totpImport.trim() !== '') {
      try {
        await addTotpFor(name, form.url, form.totpImport.trim());
      } catch {
        toast.warning(t('passwords.toast_totp_failed'));
      }
    }
    await load();
    if (!isNew && expanded === dialog.entry!.id) {
      const id = dialog.entry!.id;
      const [fields, history] = await Promise.allSettled([getEntryCustomFields<unknown>(id), getEntryPasswordHistory<unknown>(id)]);
      if (wantedDetails.current === id) {
        setDetails({
          fields: fields.status === 'fulfilled' ? toCustomFields(fields.value) : [],
          history: history.status === 'fulfilled' ? toHistory(history.value) : [],
        });
      }
    }
    wantedDialogFields.current = null;
    setDialog(null);
    savingRef.current = false;
    setSaving(false);
    toast.success(t(isNew ? 'passwords.toast_added' : 'passwords.toast_updated'));
  };

  // Keyboard movement through the list while the focus is not in a field.
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      if (active && ['INPUT', 'TEXTAREA', 'SELECT'].includes(active.tagName)) return;
      if (dialog || deleting || large || shown.length === 0) return;
      const last = shown.length - 1;
      let next: number | null = null;
      if (e.key === 'ArrowDown') next = focus === null ? 0 : Math.min(last, focus + 1);
      else if (e.key === 'ArrowUp') next = focus === null ? last : Math.max(0, focus - 1);
      else if (e.key === 'PageDown') next = focus === null ? 0 : Math.min(last, focus + 10);
      else if (e.key === 'PageUp') next = focus === null ? last : Math.max(0, focus - 10);
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = last;
      else if ((e.key === 'Enter' || e.key === ' ') && focus !== null) {
        e.preventDefault();
        void expand(shown[focus]);
        return;
      }
      if (next === null) return;
      e.preventDefault();
      setFocus(next);
      listRef.current?.querySelectorAll('[data-row]')[next]?.scrollIntoView?.({ block: 'nearest' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [focus, shown, dialog, deleting, large, expand]);

  const toggleTag = (tag: string) =>
    setSelectedTags((list) =>
      list.some((x) => x.toLowerCase() === tag.toLowerCase()) ? list.filter((x) => x.toLowerCase() !== tag.toLowerCase()) : [...list, tag],
    );

  const pairingOf = (e: EntryItem): TotpPairing<TotpItem> => pairTotpWithLogin(totps, { url: e.url, username: e.username });

  const renderTotp = (e: EntryItem, pairing: TotpPairing<TotpItem>) => {
    if (pairing.kind === 'one' && pairing.entry.code) {
      return (
        <button
          type="button"
          className="vk-totp-button vk-mono"
          title={t('passwords.title_copy_totp')}
          onClick={(ev) => {
            ev.stopPropagation();
            void copyTotp(e.id, pairing.entry);
          }}
        >
          {copied === `totp:${e.id}` ? <Icon name="check" color="em" size={13} /> : <Icon name="clock" color="pink" size={13} />}
          {groupCode(pairing.entry.code)}
        </button>
      );
    }
    if (pairing.kind === 'ambiguous') {
      return (
        <button
          type="button"
          className="vk-totp-button"
          onClick={(ev) => {
            ev.stopPropagation();
            setChooser((c) => (c === e.id ? null : e.id));
          }}
        >
          <Icon name="clock" color="pink" size={13} />
          {t('passwords.title_choose_totp')}
        </button>
      );
    }
    return null;
  };

  const renderDetails = (e: EntryItem, pairing: TotpPairing<TotpItem>) => {
    if (!details) return <p className="vk-muted">{t('common.loading')}</p>;
    const toggleShown = (key: string) =>
      setDetailShown((s) => {
        const n = new Set(s);
        if (n.has(key)) n.delete(key);
        else n.add(key);
        return n;
      });
    return (
      <div className="vk-entry-details" onClick={(ev) => ev.stopPropagation()}>
        {details.fields.length >= 3 ? <EntrySearchBox entryId={e.id} /> : null}
        <div className="vk-detail">
          <span className="vk-detail-label">{t('passwords.label_website')}</span>
          {e.url ? (
            <button type="button" className="vk-link" onClick={() => void openWebsite(e.url, t)}>
              {e.url}
            </button>
          ) : (
            <span className="vk-muted">{t('passwords.label_no_url')}</span>
          )}
        </div>
        <div className="vk-detail">
          <span className="vk-detail-label">{t('passwords.label_category')}</span>
          <span>{e.category}</span>
        </div>
        <div className="vk-detail">
          <span className="vk-detail-label">{t('passwords.label_totp')}</span>
          {pairing.kind === 'one' ? (
            <span>{t('passwords.totp_bound', { name: pairing.entry.issuer || pairing.entry.name })}</span>
          ) : pairing.kind === 'ambiguous' ? (
            <span>{t('passwords.totp_ambiguous')}</span>
          ) : (
            <Link to="/dashboard/2fa">{t('passwords.totp_add_link')}</Link>
          )}
        </div>
        {details.history.length > 0 ? (
          <div className="vk-detail-block">
            <div className="vk-detail-label">{t('passwords.label_password_history')}</div>
            {details.history.map((h, i) => {
              const key = `h${i}`;
              const open = detailShown.has(key);
              return (
                <div key={key} className="vk-detail">
                  <span className="vk-muted">{t('passwords.history_replaced_on', { date: formatDate(h.replacedAt, locale) })}</span>
                  <span className="vk-mono">{open ? h.password : '••••••••'}</span>
                  <IconButton icon={open ? 'eyeOff' : 'eye'} label={t(open ? 'passwords.history_hide' : 'passwords.history_show')} onClick={() => toggleShown(key)} />
                  <IconButton icon="copy" label={t('passwords.history_copy')} onClick={() => void copySecret(h.password, t, 'passwords.toast_field_copied')} />
                </div>
              );
            })}
          </div>
        ) : null}
        {details.fields.length > 0 ? (
          <div className="vk-detail-block">
            <div className="vk-detail-label">{t('passwords.label_custom_fields')}</div>
            {details.fields.map((f, i) => {
              const key = `c${i}`;
              const secret = isSecretField(f);
              const open = !secret || detailShown.has(key);
              return (
                <div key={key} className="vk-detail">
                  <span className="vk-detail-label">{f.label}</span>
                  <span className="vk-detail-value">{open ? f.value : '••••••••'}</span>
                  {secret ? (
                    <IconButton icon={open ? 'eyeOff' : 'eye'} label={t(open ? 'passwords.custom_field_hide' : 'passwords.custom_field_show')} onClick={() => toggleShown(key)} />
                  ) : null}
                  <IconButton icon="copy" label={t('passwords.custom_field_copy')} onClick={() => void copySecret(f.value, t, 'passwords.toast_field_copied')} />
                </div>
              );
            })}
          </div>
        ) : null}
      </div>
    );
  };

  const fade = shown.length <= FADE_LIMIT;
  return (
    <main className="vk-page">
      <EntryPageHeader
        icon="key"
        color="teal"
        title={t('passwords.title')}
        subtitle={t('passwords.count', { count: entries.length })}
        newLabel={t('passwords.btn_new')}
        onNew={openNew}
      />
      <div className="vk-toolbar">
        <ListSearchInput value={search} label={t('passwords.search_placeholder')} onChange={setSearch} shownCount={shown.length} onEnterList={() => setFocus(0)} />
        <select className="vk-input vk-toolbar-select" aria-label={t('common.sort_entries')} value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
          <option value="name_asc">{t('passwords.sort_name_asc')}</option>
          <option value="name_desc">{t('passwords.sort_name_desc')}</option>
          <option value="created">{t('passwords.sort_created')}</option>
          <option value="updated">{t('passwords.sort_updated')}</option>
        </select>
        <ViewModeToggle mode={view} onChange={setView} />
      </div>
      <div className="vk-filter-bar">
        {folders.length > 0 ? (
          <>
            <button type="button" className="vk-chip" aria-pressed={folder === ALL_FOLDERS} onClick={() => setFolder(ALL_FOLDERS)}>
              {t('passwords.folder_all')}
            </button>
            {folders.map((f) => (
              <button key={f} type="button" className="vk-chip" aria-pressed={folder.toLowerCase() === f.toLowerCase()} onClick={() => setFolder(folder.toLowerCase() === f.toLowerCase() ? ALL_FOLDERS : f)}>
                <Icon name="folder" color="amber" size={12} /> {f}
              </button>
            ))}
          </>
        ) : null}
        <button type="button" className="vk-chip" aria-pressed={category === ALL_CATEGORIES} onClick={() => setCategory(ALL_CATEGORIES)}>
          {t('passwords.category_all')}
        </button>
        {categories.map((c) => (
          <button key={c} type="button" className="vk-chip" aria-pressed={category === c} onClick={() => setCategory(c)}>
            {c}
          </button>
        ))}
      </div>
      {tags.length > 0 ? (
        <div className="vk-filter-bar">
          <button type="button" className="vk-chip" aria-pressed={selectedTags.length === 0} onClick={() => setSelectedTags([])}>
            {t('passwords.tag_filter_all')}
          </button>
          {tags.map((tag) => (
            <button key={tag} type="button" className="vk-chip" aria-pressed={selectedTags.some((x) => x.toLowerCase() === tag.toLowerCase())} onClick={() => toggleTag(tag)}>
              #{tag}
            </button>
          ))}
        </div>
      ) : null}
      <div className={`vk-entry-list vk-entry-list--${view}`} ref={listRef} onMouseLeave={() => setFocus(null)}>
        {loading ? <Icon name="refresh" color="slate" size={22} className="vk-spin" /> : null}
        {!loading && shown.length === 0 ? <p className="vk-muted vk-empty">{t('passwords.empty')}</p> : null}
        {shown.map((e, index) => {
          const pairing = pairingOf(e);
          const none = hasNoPassword(e);
          const pw = revealed[e.id];
          const isOpen = expanded === e.id;
          const style: CSSProperties | undefined = fade ? { animationDelay: `${Math.min(index, 8) * 0.012}s` } : undefined;
          return (
            <div
              key={e.id}
              data-row
              data-testid={`entry-${e.id}`}
              className={`vk-entry-row${fade ? ' vk-fade-in' : ''}${isOpen ? ' vk-entry-row--open' : ''}${focus === index ? ' vk-entry-row--focus' : ''}`}
              style={style}
              role="button"
              tabIndex={-1}
              aria-expanded={isOpen}
              onClick={() => void expand(e)}
            >
              <div className="vk-entry-main">
                <span className="vk-entry-initials">{Array.from(e.name).slice(0, 2).join('').toUpperCase()}</span>
                <div className="vk-entry-text">
                  <div className="vk-entry-name">
                    <TooltipText className="vk-entry-line">{e.name}</TooltipText>
                    {e.favorite ? <Icon name="star" color="gold" size={12} /> : null}
                    {e.strength === 'weak' ? <Icon name="alert" color="amber" size={12} /> : null}
                  </div>
                  <TooltipText as="div" className="vk-muted vk-entry-line">
                    {e.username}
                  </TooltipText>
                  <div className="vk-entry-tags">
                    {e.tags.map((tag) => (
                      <span key={tag} className="vk-tag">
                        #{tag}
                      </span>
                    ))}
                  </div>
                </div>
                <div className="vk-entry-secret">
                  <div className="vk-entry-password" data-testid="password-area">
                    {none ? (
                      <span className="vk-warning-text">{t('passwords.no_password_stored')}</span>
                    ) : pw !== undefined ? (
                      <ColouredPassword password={pw} />
                    ) : (
                      <span className="vk-mono">••••••••••••</span>
                    )}
                  </div>
                  <span className={`vk-strength vk-strength--${e.strength}`}>
                    {e.strength === 'strong' || e.strength === 'medium' || e.strength === 'weak' ? t(`passwords.strength_${e.strength}`) : ''}
                  </span>
                </div>
                <div className="vk-entry-actions">
                  <IconButton icon={pw !== undefined ? 'eyeOff' : 'eye'} label={t(pw !== undefined ? 'common.hide_password' : 'common.show_password')} disabled={none} onClick={() => void toggleReveal(e)} />
                  <IconButton icon="maximize" label={t('passwords.title_large_view')} disabled={none} onClick={() => void showLarge(e)} />
                  <IconButton icon={copied === `pw:${e.id}` ? 'check' : 'copy'} label={t('common.copy_password')} disabled={none} onClick={() => void copyPassword(e)} />
                  {renderTotp(e, pairing)}
                  <IconButton icon="external" label={e.url ? t('passwords.title_open_url') : t('passwords.title_no_url_hint')} onClick={() => void openWebsite(e.url, t)} />
                  <IconButton icon={duplicating === e.id ? 'refresh' : 'layers'} spin={duplicating === e.id} label={t('passwords.title_duplicate')} onClick={() => void duplicate(e)} />
                  <IconButton icon="pen" label={t('passwords.title_edit')} onClick={() => openEdit(e)} />
                  <IconButton icon="trash" color="rose" label={t('passwords.title_delete')} onClick={() => setDeleting(e)} />
                </div>
              </div>
              {chooser === e.id && pairing.kind === 'ambiguous' ? (
                <div className="vk-chips vk-totp-chooser">
                  {pairing.entries.map((a) => (
                    <button key={a.id} type="button" className="vk-chip" onClick={(ev) => { ev.stopPropagation(); void copyTotp(e.id, a); }}>
                      {totpChipLabel(a)}
                    </button>
                  ))}
                </div>
              ) : null}
              {isOpen ? renderDetails(e, pairing) : null}
            </div>
          );
        })}
      </div>
      {dialog ? (
        <EntryDialog
          mode={dialog.mode}
          open
          initial={dialog.initial}
          customFields={dialogFields}
          onCustomFields={setDialogFields}
          categories={categories}
          knownTags={tags}
          knownFolders={folders}
          totpAccounts={totps}
          saving={saving}
          error={dialogError}
          onSave={(form) => void save(form)}
          onClose={() => {
            wantedDialogFields.current = null;
            setDialog(null);
          }}
        />
      ) : null}
      <DeleteEntryDialog
        open={deleting !== null}
        title={t('passwords.delete_title')}
        busy={deleteBusy}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void confirmDelete()}
      >
        <p>{t('passwords.delete_description', { name: deleting?.name ?? '' })}</p>
      </DeleteEntryDialog>
      <Modal
        open={large !== null}
        onClose={() => setLarge(null)}
        icon="maximize"
        title={t('passwords.large_view_title')}
        subtitle={large?.name}
        maxWidth={760}
        footer={
          <ModalButton primary icon="copy" onClick={() => large && void copySecret(large.password, t, 'passwords.toast_copied')}>
            {t('common.copy_password')}
          </ModalButton>
        }
      >
        {large ? <LargePassword password={large.password} /> : null}
      </Modal>
    </main>
  );
}

function LargePassword({ password }: { password: string }) {
  const { t } = useTranslation();
  const chars = Array.from(password);
  const digits = chars.filter((c) => /^[0-9]$/.test(c)).length;
  const symbols = chars.filter((c) => !/^[0-9]$/.test(c) && !/^\p{L}$/u.test(c)).length;
  return (
    <div>
      <div className="vk-large-password">
        {passwordRuns(password).flatMap((run, r) =>
          Array.from(run.text).map((ch, i) => (
            <span key={`${r}-${i}`} className={`vk-large-char vk-char--${run.cls}`}>
              <span className="vk-mono">{ch}</span>
            </span>
          )),
        ).map((el, position) => (
          <span key={position} className="vk-large-cell">
            {el}
            <small className="vk-muted">{position + 1}</small>
          </span>
        ))}
      </div>
      <p className="vk-muted">
        {t('passwords.legend_digits')} {digits} · {t('passwords.legend_symbols')} {symbols}
      </p>
    </div>
  );
}
