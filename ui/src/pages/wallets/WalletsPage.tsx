import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  copySensitiveText,
  createEntry,
  deleteEntry,
  generatePassword,
  getEntries,
  getEntry,
  getErrorMessage,
  isDesktopShell,
  openExternalUrl,
  updateEntry,
} from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { FormError } from '../../components/FormError';
import { toast } from '../../components/notices';
import { useEntryDeepLink } from '../../entries/deepLink';
import { FieldInput, IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { toEntryItems } from '../passwords/logic';
import {
  categoryOfKind,
  cleanIban,
  explorerUrl,
  formatIban,
  isValidIban,
  kindOfCategory,
  NETWORKS,
  receiveCode,
  shortAddress,
  type WalletKind,
} from './logic';
import { QrCanvas } from './QrCanvas';
import { EntryPageHeader, ListSearchInput } from '../../entries/EntryPageHead';
import { DeleteEntryDialog } from '../../entries/DeleteEntryDialog';

type KindFilter = 'Alle' | 'Crypto' | 'Fiat';
const COPIED_MS = 2000;
const IBAN_CHECK_FROM = 15;

interface WalletRecord {
  id: string;
  name: string;
  kind: WalletKind;
  address: string;
  network: string;
  watchOnly: boolean;
}

interface NewForm {
  network: string | null;
  name: string;
  address: string;
  password: string;
}
const EMPTY_NEW: NewForm = { network: null, name: '', address: '', password: '' };

interface EditForm {
  id: string;
  name: string;
  address: string;
  network: string;
  kind: WalletKind;
}

/** Crypto wallets and bank accounts. */
export function WalletsPage() {
  const { t } = useTranslation();
  const deepLink = useEntryDeepLink();
  const [records, setRecords] = useState<WalletRecord[]>([]);
  // Until the first load has answered, an empty list is not yet "no wallets".
  const [loaded, setLoaded] = useState(false);
  const [search, setSearch] = useState('');
  const [kind, setKind] = useState<KindFilter>('Alle');
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [copied, setCopied] = useState<string | null>(null);
  const [qr, setQr] = useState<WalletRecord | null>(null);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<NewForm>(EMPTY_NEW);
  const [showPassword, setShowPassword] = useState(false);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [editing, setEditing] = useState<EditForm | null>(null);
  const [editLoading, setEditLoading] = useState(false);
  const [deleting, setDeleting] = useState<WalletRecord | null>(null);
  const [saving, setSaving] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const generatingRef = useRef(false);
  // The entry of the address last opened; a later address may name another one.
  const deepLinkUsed = useRef<string | null>(null);

  const load = useCallback(async () => {
    if (!isDesktopShell()) return;
    try {
      const list = toEntryItems(await getEntries<unknown>()).filter((e) => e.entryType === 'wallet' || e.entryType === 'watch-wallet');
      setRecords(
        list.map((e) => ({
          id: e.id,
          name: e.name,
          kind: kindOfCategory(e.category),
          address: e.username,
          network: e.url || t('wallets.network_unknown'),
          watchOnly: e.entryType === 'watch-wallet',
        })),
      );
    } catch {
      setRecords([]);
    } finally {
      setLoaded(true);
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  const openEdit = useCallback(
    async (r: WalletRecord) => {
      if (r.watchOnly) return;
      setFormError(null);
      setEditing({ id: r.id, name: r.name, address: r.address, network: r.network === t('wallets.network_unknown') ? '' : r.network, kind: r.kind });
      setEditLoading(true);
      try {
        const e = await getEntry<Record<string, unknown>>(r.id);
        const str = (v: unknown) => (typeof v === 'string' ? v : '');
        setEditing((cur) =>
          cur && cur.id === r.id
            ? { id: r.id, name: str(e?.name), address: str(e?.username), network: str(e?.url), kind: kindOfCategory(str(e?.category)) }
            : cur,
        );
      } catch (error) {
        toast.warning(t('wallets.edit_fallback_toast'), { description: getErrorMessage(error, t('wallets.edit_fallback_desc')) });
      } finally {
        setEditLoading(false);
      }
    },
    [t],
  );

  useEffect(() => {
    if (deepLink === null || deepLinkUsed.current === deepLink) return;
    const r = records.find((x) => x.id === deepLink);
    if (r) {
      deepLinkUsed.current = deepLink;
      void openEdit(r);
    }
  }, [deepLink, records, openEdit]);

  const shown = useMemo(() => {
    const q = search.toLowerCase();
    return records.filter(
      (r) =>
        (r.name.toLowerCase().includes(q) || r.address.toLowerCase().includes(q)) &&
        (kind === 'Alle' || (kind === 'Crypto' ? r.kind === 'crypto' : r.kind === 'fiat')),
    );
  }, [records, search, kind]);

  const copyAddress = async (r: WalletRecord) => {
    try {
      await copySensitiveText(r.address);
      setCopied(r.id);
      setTimeout(() => setCopied((c) => (c === r.id ? null : c)), COPIED_MS);
      toast.success(t('wallets.toast_address_copied'));
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const openExplorer = async (r: WalletRecord) => {
    const url = explorerUrl(r.network, r.address);
    if (url === null) {
      toast.warning(t('wallets.no_address'));
      return;
    }
    try {
      await openExternalUrl(url);
    } catch (error) {
      toast.error(getErrorMessage(error, t('wallets.error_explorer_open')));
    }
  };

  const showQr = (r: WalletRecord) => {
    if (r.address.trim() === '') {
      toast.warning(t('wallets.no_address'));
      return;
    }
    setQr(r);
  };

  const network = NETWORKS.find((n) => n.label === form.network) ?? null;
  const isIban = form.network === 'IBAN';
  const ibanChecked = isIban && cleanIban(form.address).length >= IBAN_CHECK_FROM;
  const ibanValid = isIban && isValidIban(form.address);

  const setAddress = (value: string) => {
    setFormError(null);
    if (isIban && value.replace(/\s+/g, '').length > 2) setForm((f) => ({ ...f, address: formatIban(value) }));
    else setForm((f) => ({ ...f, address: value }));
  };

  const generate = async () => {
    if (generatingRef.current) return;
    generatingRef.current = true;
    setGenerating(true);
    try {
      const pw = await generatePassword({ length: 32, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: true });
      setForm((f) => ({ ...f, password: typeof pw === 'string' ? pw : '' }));
      setShowPassword(true);
      toast.success(t('wallets.toast_password_generated'));
    } catch (error) {
      toast.error(getErrorMessage(error, t('wallets.error_generate_password')));
    } finally {
      generatingRef.current = false;
      setGenerating(false);
    }
  };

  const closeAdd = () => {
    setAdding(false);
    setForm(EMPTY_NEW);
    setShowPassword(false);
    setPasswordOpen(false);
  };

  const saveNew = async () => {
    if (saving) return;
    const name = form.name.trim();
    const address = form.address.trim();
    if (!name || !address) {
      setFormError(t('wallets.error_name_address_required'));
      return;
    }
    setSaving(true);
    try {
      await createEntry({
        name,
        username: address,
        // Only crypto networks offer the password field; one typed before switching to IBAN is hidden.
        password: network?.kind === 'fiat' ? '' : form.password,
        url: (form.network ?? '').trim(),
        category: categoryOfKind(network?.kind ?? 'crypto'),
        notes: '',
      });
      toast.success(t('wallets.toast_created'));
      closeAdd();
      await load();
    } catch (error) {
      toast.error(getErrorMessage(error, t('wallets.network_unknown')));
    } finally {
      setSaving(false);
    }
  };

  const saveEdit = async () => {
    if (!editing || saving) return;
    const name = editing.name.trim();
    const address = editing.address.trim();
    if (!name || !address) {
      setFormError(t('wallets.error_name_address_required'));
      return;
    }
    setSaving(true);
    try {
      await updateEntry({ id: editing.id, name, username: address, url: editing.network.trim(), category: categoryOfKind(editing.kind) });
      toast.success(t('wallets.toast_updated'));
      setEditing(null);
      await load();
    } catch (error) {
      toast.error(getErrorMessage(error, t('wallets.network_unknown')));
    } finally {
      setSaving(false);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    try {
      await deleteEntry(deleting.id);
      toast.success(t('wallets.toast_deleted'));
      setDeleting(null);
      await load();
    } catch (error) {
      toast.error(getErrorMessage(error, t('wallets.network_unknown')));
    }
  };

  const newSaveDisabled = saving || !form.name.trim() || !form.address.trim() || (isIban && !ibanValid);
  const code = qr ? receiveCode(qr) : null;

  return (
    <main className="vk-page">
      <EntryPageHeader
        icon="wallet"
        color="violet"
        title={t('wallets.title')}
        subtitle={t('wallets.count', { count: records.length })}
        newLabel={t('wallets.btn_add')}
        onNew={() => { setFormError(null); setAdding(true); }}
      />
      <div className="vk-toolbar">
        <ListSearchInput value={search} label={t('wallets.search_placeholder')} onChange={setSearch} />
        {(['Alle', 'Crypto', 'Fiat'] as const).map((k) => (
          <button key={k} type="button" className="vk-chip" aria-pressed={kind === k} onClick={() => setKind(k)}>
            {t(k === 'Alle' ? 'wallets.type_all' : k === 'Crypto' ? 'wallets.type_crypto' : 'wallets.type_fiat')}
          </button>
        ))}
      </div>
      {loaded && shown.length === 0 ? (
        <p className="vk-muted vk-empty" data-testid="wallets-empty">
          {t(records.length === 0 ? 'wallets.empty' : 'wallets.empty_filtered')}
        </p>
      ) : null}
      <div className="vk-wallet-grid">
        {shown.map((r) => {
          const whole = revealed.has(r.id);
          return (
            <div key={r.id} className="vk-entry-row vk-wallet-card" data-testid={`wallet-${r.id}`}>
              <div className="vk-entry-main">
                <span className="vk-entry-initials">{r.kind === 'fiat' ? 'BA' : 'W'}</span>
                <div className="vk-entry-text">
                  <div className="vk-entry-name">{r.name}</div>
                  <div className="vk-muted">{r.network}</div>
                </div>
                <div className="vk-entry-actions">
                  <IconButton icon="qr" label={t('common.show_qr')} onClick={() => showQr(r)} />
                  {!r.watchOnly ? <IconButton icon="pen" label={t('common.edit')} onClick={() => void openEdit(r)} /> : null}
                  <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => setDeleting(r)} />
                </div>
              </div>
              <div className="vk-detail">
                <span className="vk-detail-label">{t('wallets.label_address')}</span>
                <span className="vk-mono vk-detail-value" data-testid="wallet-address">
                  {whole ? r.address : shortAddress(r.address)}
                </span>
                <IconButton
                  icon={whole ? 'eyeOff' : 'eye'}
                  label={t(whole ? 'common.collapse' : 'common.expand')}
                  onClick={() =>
                    setRevealed((s) => {
                      const n = new Set(s);
                      if (n.has(r.id)) n.delete(r.id);
                      else n.add(r.id);
                      return n;
                    })
                  }
                />
                <IconButton icon={copied === r.id ? 'check' : 'copy'} label={t('common.copy_address')} onClick={() => void copyAddress(r)} />
                {r.kind === 'crypto' ? <IconButton icon="external" label={t('common.open_website')} onClick={() => void openExplorer(r)} /> : null}
              </div>
            </div>
          );
        })}
      </div>

      <Modal
        open={qr !== null}
        onClose={() => setQr(null)}
        icon="qr"
        iconColor="violet"
        title={qr?.name ?? ''}
        subtitle={qr?.kind === 'fiat' ? t('wallets.qr_title_iban') : t('wallets.qr_title_suffix')}
        footer={
          <>
            <ModalButton onClick={() => setQr(null)}>{t('common.close')}</ModalButton>
            <ModalButton primary icon="copy" onClick={() => qr && void copyAddress(qr)}>
              {t('wallets.qr_btn_copy')}
            </ModalButton>
          </>
        }
      >
        {code ? (
          <div className="vk-qr-box">
            <QrCanvas text={code.text} />
            <div className="vk-mono vk-detail-value">{qr?.address}</div>
            {code.format ? <div className="vk-muted">{code.format}</div> : null}
          </div>
        ) : null}
      </Modal>

      <Modal
        open={adding}
        onClose={saving ? undefined : closeAdd}
        icon="wallet"
        iconColor="violet"
        title={t('wallets.add_title')}
        maxWidth={640}
        footer={
          <>
            <ModalButton onClick={closeAdd} disabled={saving}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton primary icon="save" disabled={newSaveDisabled} onClick={() => void saveNew()}>
              {t(saving ? 'common.saving' : 'common.save')}
            </ModalButton>
          </>
        }
      >
        <div className="vk-editor-column">
          <p className="vk-muted">{t('wallets.offline_guarantee')}</p>
          <div className="vk-field-label">
            {t('wallets.label_network')}
            <div className="vk-chips">
              {NETWORKS.map((n) => (
                <button key={n.label} type="button" className="vk-chip" aria-pressed={form.network === n.label} onClick={() => setForm((f) => ({ ...f, network: n.label }))}>
                  {n.label}
                </button>
              ))}
            </div>
          </div>
          <FieldInput
            label={t('wallets.label_name')}
            icon="tag"
            value={form.name}
            placeholder={t(isIban ? 'wallets.placeholder_name_bank' : 'wallets.placeholder_name')}
            onChange={(v) => { setForm((f) => ({ ...f, name: v })); setFormError(null); }}
          />
          <FieldInput
            label={t(isIban ? 'wallets.label_iban' : 'wallets.label_address')}
            icon={isIban ? 'database' : 'wallet'}
            mono
            value={form.address}
            placeholder={network?.placeholder ?? t('wallets.placeholder_address')}
            onChange={setAddress}
            trailing={ibanChecked ? <Icon name={ibanValid ? 'checkCircle' : 'xCircle'} color={ibanValid ? 'em' : 'rose'} size={16} /> : undefined}
          />
          {ibanChecked ? <p className={ibanValid ? 'vk-ok-text' : 'vk-form-error'}>{t(ibanValid ? 'wallets.iban_valid' : 'wallets.iban_invalid')}</p> : null}
          {network && network.kind === 'crypto' ? (
            <div className="vk-fold">
              <button type="button" className="vk-fold-head" aria-expanded={passwordOpen} onClick={() => setPasswordOpen((o) => !o)}>
                <Icon name="key" color="teal" size={14} /> {t('wallets.password_section_title')} <span className="vk-muted">{t('wallets.optional')}</span>
              </button>
              {passwordOpen ? (
                <div className="vk-editor-column">
                  <p className="vk-muted">{t('wallets.password_section_desc')}</p>
                  <FieldInput
                    icon="key"
                    mono
                    type={showPassword ? 'text' : 'password'}
                    value={form.password}
                    placeholder={t('wallets.placeholder_password')}
                    onChange={(v) => setForm((f) => ({ ...f, password: v }))}
                    trailing={
                      <>
                        {form.password ? (
                          <IconButton icon={showPassword ? 'eyeOff' : 'eye'} label={t(showPassword ? 'common.hide_password' : 'common.show_password')} onClick={() => setShowPassword((s) => !s)} />
                        ) : null}
                        <IconButton icon={generating ? 'refresh' : 'sparkles'} spin={generating} label={t('generator.btn_regenerate')} onClick={() => void generate()} />
                        {form.password ? (
                          <IconButton icon="copy" label={t('common.copy_password')} onClick={() => void copySensitiveText(form.password).catch(() => toast.error(t('common.error_copy')))} />
                        ) : null}
                      </>
                    }
                  />
                  {form.password ? <p className="vk-muted">{t('wallets.password_stored_hint')}</p> : null}
                </div>
              ) : null}
            </div>
          ) : null}
          <FormError message={formError} />
        </div>
      </Modal>

      <Modal
        open={editing !== null}
        onClose={saving ? undefined : () => setEditing(null)}
        icon="wallet"
        iconColor="violet"
        title={t('wallets.edit_title')}
        maxWidth={600}
        footer={
          <>
            <ModalButton onClick={() => setEditing(null)} disabled={saving}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton primary icon="save" disabled={saving} onClick={() => void saveEdit()}>
              {t(saving ? 'common.saving' : 'common.save')}
            </ModalButton>
          </>
        }
      >
        {editing ? (
          <div className="vk-editor-column">
            {editLoading ? <p className="vk-muted">{t('wallets.edit_loading')}</p> : null}
            <FieldInput label={t('wallets.label_name')} icon="tag" value={editing.name} onChange={(v) => setEditing((e) => e && { ...e, name: v })} />
            <FieldInput label={t('wallets.label_address')} icon="wallet" mono value={editing.address} onChange={(v) => setEditing((e) => e && { ...e, address: v })} />
            <FieldInput label={t('wallets.label_network_type')} icon="globe" value={editing.network} placeholder={t('wallets.placeholder_network')} onChange={(v) => setEditing((e) => e && { ...e, network: v })} />
            <div className="vk-field-label">
              {t('wallets.label_type')}
              <div className="vk-chips">
                {(['crypto', 'fiat'] as const).map((k) => (
                  <button key={k} type="button" className="vk-chip" aria-pressed={editing.kind === k} onClick={() => setEditing((e) => e && { ...e, kind: k })}>
                    {t(k === 'crypto' ? 'wallets.type_crypto' : 'wallets.type_fiat')}
                  </button>
                ))}
              </div>
            </div>
            <FormError message={formError} />
          </div>
        ) : null}
      </Modal>

      <DeleteEntryDialog
        open={deleting !== null}
        title={t('wallets.delete_title')}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void confirmDelete()}
      >
        <p>
          <strong>{deleting?.name}</strong> {t('wallets.delete_permanently')}
        </p>
      </DeleteEntryDialog>
    </main>
  );
}
