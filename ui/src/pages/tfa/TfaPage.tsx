import { type CSSProperties, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  addTotpSecret,
  copySensitiveText,
  deleteTotpEntry,
  getEntries,
  getErrorMessage,
  getTotpCode,
  listTotpEntries,
  parseTotpImport,
  setTotpDomain,
  setTotpFavorite,
} from '../../api';
import { Icon } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { countTotpCoverage } from '../../domain/domain';
import { useEntryDeepLink } from '../../entries/deepLink';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { decodeQrFromImageFile } from '../../qr';
import { toEntryItems } from '../passwords/logic';
import {
  type AddForm,
  addRequest,
  applyImport,
  avatarColor,
  avatarText,
  copyWaits,
  displayCode,
  EMPTY_FORM,
  isOtpauthText,
  matchesSearch,
  normaliseSecret,
  periodsInUse,
  secondsLeft,
  type SortKey,
  sortAccounts,
  stepText,
  toAccounts,
  type TotpAccount,
  urgency,
} from './logic';
import { EntryPageHeader, ListSearchInput } from '../../entries/EntryPageHead';

const CLOCK_MS = 250;
const COPIED_MARK_MS = 2000;
const FADE_LIMIT = 60;
const URGENCY_COLOR = { red: '#f87171', yellow: '#facc15', green: '#34d399' } as const;

/** The authenticator: the vault's TOTP accounts with their current codes. */
export function TfaPage() {
  const { t, locale } = useTranslation();
  const deepLink = useEntryDeepLink();
  const [accounts, setAccounts] = useState<TotpAccount[]>([]);
  const [coverage, setCoverage] = useState({ logins: 0, mit: 0 });
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<SortKey>('favorites');
  const [copied, setCopied] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [refreshCount, setRefreshCount] = useState(0);
  const [addOpen, setAddOpen] = useState(false);
  const [form, setForm] = useState<AddForm>(EMPTY_FORM);
  const [showKey, setShowKey] = useState(false);
  const [website, setWebsite] = useState<{ account: TotpAccount; value: string } | null>(null);
  const loaded = useRef(false);
  const loadBusy = useRef(false);
  const lastSteps = useRef<string | null>(null);
  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;
  const fileInput = useRef<HTMLInputElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const deepLinkUsed = useRef<string | null>(null);
  const readSeq = useRef(0);

  const load = useCallback(async () => {
    if (loadBusy.current) return;
    loadBusy.current = true;
    try {
      const [list, entries] = await Promise.all([listTotpEntries<unknown>(), getEntries<unknown>().catch(() => [])]);
      const next = toAccounts(list);
      const logins = toEntryItems(entries)
        .filter((e) => e.entryType === 'login')
        .map((e) => ({ name: e.name, url: e.url, username: e.username }));
      setAccounts(next);
      setCoverage(countTotpCoverage(next, logins));
      setLoadError(false);
      loaded.current = true;
    } catch {
      if (!loaded.current) setLoadError(true);
    } finally {
      loadBusy.current = false;
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  // The clock: drives the countdowns and reloads once per boundary of each period in use.
  useEffect(() => {
    const id = setInterval(() => {
      const ms = Date.now();
      setNow((prev) => (Math.floor(prev / 1000) === Math.floor(ms / 1000) ? prev : ms));
      const text = stepText(periodsInUse(accountsRef.current), ms);
      if (lastSteps.current === null) {
        lastSteps.current = text;
        return;
      }
      if (text !== lastSteps.current) {
        lastSteps.current = text;
        setRefreshCount((n) => n + 1);
        void load();
      }
    }, CLOCK_MS);
    return () => clearInterval(id);
  }, [load]);

  const copyNow = useCallback(
    async (account: TotpAccount, fresh: boolean) => {
      let code: string;
      try {
        const answer = (await getTotpCode<{ code?: unknown; remainingSeconds?: unknown }>(account.id)) ?? {};
        // eslint-disable-next-line @typescript-eslint/no-base-to-string -- a code may come as a number
        code = String(answer.code ?? '').replace(/\s+/g, '');
        const left = typeof answer.remainingSeconds === 'number' ? answer.remainingSeconds : account.remainingSeconds;
        setAccounts((list) => list.map((a) => (a.id === account.id ? { ...a, code, remainingSeconds: left } : a)));
      } catch {
        toast.error(t('tfa.error_code_refresh'));
        return;
      }
      try {
        await copySensitiveText(code);
      } catch {
        toast.error(t('common.error_copy'));
        return;
      }
      setCopied(account.id);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(null), COPIED_MARK_MS);
      if (fresh) toast.success(t('tfa.toast_fresh_code_copied'), { description: t('tfa.toast_fresh_code_desc') });
      else if (account.domain)
        toast.success(t('tfa.toast_code_copied_domain', { domain: account.domain }), {
          description: t('tfa.toast_code_copied_domain_desc', { domain: account.domain }),
        });
      else toast.success(t('tfa.toast_code_copied'));
    },
    [t],
  );

  // A code asked for near its end is copied right after the next counted refresh.
  const waitingRef = useRef(waiting);
  waitingRef.current = waiting;
  useEffect(() => {
    const id = waitingRef.current;
    if (refreshCount === 0 || id === null) return;
    setWaiting(null);
    const account = accountsRef.current.find((a) => a.id === id);
    if (account) void copyNow(account, true);
  }, [refreshCount, copyNow]);

  const onCodeClick = (account: TotpAccount) => {
    if (copyWaits(secondsLeft(account.period, now))) {
      setWaiting(account.id);
      toast.info(t('tfa.toast_code_expiring'), { description: t('tfa.toast_code_expiring_desc') });
      return;
    }
    void copyNow(account, false);
  };

  const toggleFavorite = async (account: TotpAccount) => {
    const old = account.isFavorite;
    setAccounts((list) => list.map((a) => (a.id === account.id ? { ...a, isFavorite: !old } : a)));
    try {
      await setTotpFavorite(account.id, !old);
    } catch (e) {
      setAccounts((list) => list.map((a) => (a.id === account.id ? { ...a, isFavorite: old } : a)));
      toast.error(getErrorMessage(e, t('tfa.error_favorite')));
    }
  };

  const remove = async (account: TotpAccount) => {
    try {
      await deleteTotpEntry(account.id);
    } catch {
      toast.error(t('common.error_delete'));
      return;
    }
    await load();
    toast.success(t('tfa.toast_deleted'));
  };

  const saveWebsite = async () => {
    if (!website) return;
    try {
      await setTotpDomain(website.account.id, website.value.trim());
    } catch (e) {
      toast.error(getErrorMessage(e, t('common.error_update')));
      return;
    }
    setWebsite(null);
    toast.success(t('tfa.toast_domain_saved'));
    await load();
  };

  const readKey = async (text: string, quiet: boolean) => {
    if (!text.trim()) {
      if (!quiet) toast.error(t('tfa.error_import_empty'));
      return;
    }
    // Only the answer for the latest text fills the form; an older one would bring an older key.
    const seq = ++readSeq.current;
    try {
      const result = await parseTotpImport<unknown>(text);
      if (seq !== readSeq.current) return;
      setForm((f) => applyImport(f, result));
      if (!quiet) toast.success(t('tfa.toast_import_success'));
    } catch (e) {
      if (seq !== readSeq.current) return;
      setForm((f) => ({ ...f, secret: normaliseSecret(text) }));
      if (!quiet) toast.error(getErrorMessage(e, t('tfa.error_import_failed')));
    }
  };

  const onKeyChange = (raw: string) => {
    readSeq.current += 1;
    setForm((f) => ({ ...f, raw, secret: normaliseSecret(raw) }));
    if (isOtpauthText(raw)) void readKey(raw, true);
  };

  const onPicture = async (file: File | undefined) => {
    if (!file) return;
    let text: string | null = null;
    try {
      text = await decodeQrFromImageFile(file);
    } catch {
      text = null;
    }
    if (text === null) {
      toast.error(t('tfa.error_qr_none'));
      return;
    }
    setForm((f) => ({ ...f, raw: text, secret: normaliseSecret(text) }));
    await readKey(text, false);
  };

  // A dialog closed without adding forgets what was typed or read: the secret stays nowhere.
  const closeAdd = () => {
    setAddOpen(false);
    setForm(EMPTY_FORM);
    setShowKey(false);
  };

  const add = async () => {
    const request = addRequest(form);
    if (!request) {
      toast.error(t('tfa.error_name_secret_required'));
      return;
    }
    try {
      await addTotpSecret(request);
    } catch (e) {
      toast.error(getErrorMessage(e, t('tfa.error_invalid_secret')));
      return;
    }
    await load();
    setForm(EMPTY_FORM);
    setShowKey(false);
    setAddOpen(false);
    toast.success(t('tfa.toast_added'));
  };

  const shown = useMemo(
    () => sortAccounts(accounts.filter((a) => matchesSearch(a, search)), sort, locale),
    [accounts, search, sort, locale],
  );

  // A search hit names an account: bring its card into view once, with the focus ring.
  useEffect(() => {
    if (!deepLink || deepLinkUsed.current === deepLink) return;
    if (!accounts.some((a) => a.id === deepLink)) return;
    deepLinkUsed.current = deepLink;
    const card = [...document.querySelectorAll<HTMLElement>('[data-totp-id]')].find((el) => el.dataset.totpId === deepLink);
    card?.scrollIntoView?.({ block: 'center' });
    card?.focus();
  }, [deepLink, accounts]);

  const periods = periodsInUse(accounts);
  const headLeft = secondsLeft(periods[0], now);
  const headColor = URGENCY_COLOR[urgency(headLeft)];
  const ring = 2 * Math.PI * 16;
  const fade = shown.length <= FADE_LIMIT;

  if (loading && !loaded.current) {
    return (
      <main className="vk-page" aria-busy="true">
        <div className="vk-spinner" role="status" />
      </main>
    );
  }
  if (loadError) {
    return (
      <main className="vk-page">
        <div className="vk-empty">
          <p>{t('tfa.load_error')}</p>
          <button type="button" className="vk-button" onClick={() => void load()}>
            {t('tfa.load_retry')}
          </button>
        </div>
      </main>
    );
  }

  return (
    <main className="vk-page">
      <EntryPageHeader
        icon="clock"
        color="teal"
        title={t('tfa.title')}
        subtitle={t('tfa.count', { count: accounts.length })}
        newLabel={t('tfa.btn_add')}
        onNew={() => setAddOpen(true)}
      />
      <div className="vk-toolbar">
        <ListSearchInput value={search} label={t('tfa.search_placeholder')} onChange={setSearch} />
        <select className="vk-input vk-toolbar-select" aria-label={t('common.sort_entries')} value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
          <option value="favorites">{t('tfa.sort_favorites')}</option>
          <option value="alphabetic">{t('tfa.sort_alphabetic')}</option>
          <option value="newest">{t('tfa.sort_newest')}</option>
        </select>
        <svg width="40" height="40" viewBox="0 0 40 40" role="timer" aria-label={String(headLeft)} data-testid="tfa-countdown">
          <circle cx="20" cy="20" r="16" fill="none" stroke="rgba(255,255,255,0.1)" strokeWidth="3" />
          <circle
            cx="20"
            cy="20"
            r="16"
            fill="none"
            stroke={headColor}
            strokeWidth="3"
            strokeDasharray={ring}
            strokeDashoffset={ring * (1 - headLeft / periods[0])}
            transform="rotate(-90 20 20)"
          />
          <text x="20" y="24" textAnchor="middle" fontSize="11" fill={headColor}>
            {headLeft}
          </text>
        </svg>
      </div>
      {coverage.logins > 0 ? (
        <p className="vk-muted" data-testid="tfa-coverage">
          <Icon name={coverage.mit === coverage.logins ? 'check' : 'shield'} color="em" size={14} />
          {coverage.mit === coverage.logins
            ? t('tfa.coverage_all', { total: coverage.logins })
            : t('tfa.coverage_some', { mit: coverage.mit, total: coverage.logins })}
        </p>
      ) : null}
      {shown.length === 0 ? (
        <div className="vk-empty">
          {search ? (
            <p>
              {t('tfa.empty_search')} &quot;{search}&quot;
            </p>
          ) : (
            <p>{t('tfa.empty')}</p>
          )}
        </div>
      ) : (
        <div className="vk-card-grid vk-card-grid--3">
          {shown.map((a, index) => {
            const left = secondsLeft(a.period, now);
            const color = URGENCY_COLOR[urgency(left)];
            const style: CSSProperties | undefined = fade ? { animationDelay: `${Math.min(index, 12) * 0.03}s` } : undefined;
            const isWaiting = waiting === a.id;
            return (
              <div
                key={a.id}
                data-totp-id={a.id}
                data-testid={`totp-${a.id}`}
                tabIndex={-1}
                className={`vk-card vk-totp-card${fade ? ' vk-fade-in' : ''}`}
                style={style}
              >
                <div className="vk-totp-head">
                  <span className="vk-avatar" style={{ background: avatarColor(a.issuer) }} aria-hidden="true">
                    {avatarText(a)}
                  </span>
                  <div className="vk-entry-text">
                    <div className="vk-entry-name">
                      {a.name}
                      {a.isFavorite ? <Icon name="star" color="gold" size={12} /> : null}
                    </div>
                    <div className="vk-muted">{a.issuer || a.name}</div>
                    {a.domain ? (
                      <span className="vk-badge">
                        {a.domain}
                        {a.domainAutoDetected ? ` · ${t('tfa.label_website_derived')}` : ''}
                      </span>
                    ) : null}
                  </div>
                  <div className="vk-entry-actions">
                    <IconButton icon="globe" label={t('tfa.label_website_edit')} onClick={() => setWebsite({ account: a, value: a.domainAutoDetected ? '' : a.domain })} />
                    <IconButton
                      icon="star"
                      color={a.isFavorite ? 'gold' : 'slate'}
                      pressed={a.isFavorite}
                      label={a.isFavorite ? t('tfa.title_remove_favorite') : t('tfa.title_add_favorite')}
                      onClick={() => void toggleFavorite(a)}
                    />
                    <IconButton icon="trash" color="rose" label={t('common.delete')} onClick={() => void remove(a)} />
                  </div>
                </div>
                <button
                  type="button"
                  className={`vk-totp-code${isWaiting ? ' vk-totp-code--waiting' : ''}`}
                  data-testid={`totp-code-${a.id}`}
                  onClick={() => onCodeClick(a)}
                >
                  <span className="vk-mono">{displayCode(a.code)}</span>
                  {copied === a.id ? <Icon name="check" color="em" size={16} /> : isWaiting ? <Icon name="clock" color="amber" size={16} className="vk-pulse" /> : null}
                </button>
                <div className="vk-totp-bar" aria-hidden="true">
                  <div style={{ width: `${(left / (a.period > 0 ? a.period : 30)) * 100}%`, background: color }} />
                </div>
              </div>
            );
          })}
        </div>
      )}

      <Modal
        open={website !== null}
        onClose={() => setWebsite(null)}
        icon="globe"
        title={t('tfa.label_website_edit')}
        subtitle={t('tfa.label_website_hint')}
        footer={
          <>
            <ModalButton onClick={() => setWebsite(null)}>{t('common.cancel')}</ModalButton>
            <ModalButton primary onClick={() => void saveWebsite()}>
              {t('common.save')}
            </ModalButton>
          </>
        }
      >
        <input
          className="vk-input"
          aria-label={t('tfa.label_website')}
          placeholder={t('tfa.placeholder_domain')}
          value={website?.value ?? ''}
          onChange={(e) => setWebsite((w) => (w ? { ...w, value: e.target.value } : w))}
        />
      </Modal>

      <Modal
        open={addOpen}
        onClose={closeAdd}
        icon="clock"
        title={t('tfa.add_title')}
        subtitle={t('tfa.add_description')}
        footer={
          <>
            <ModalButton onClick={closeAdd}>{t('common.cancel')}</ModalButton>
            <ModalButton primary onClick={() => void add()}>
              {t('common.add')}
            </ModalButton>
          </>
        }
      >
        <label className="vk-field">
          <span>{t('tfa.label_import')}</span>
          <div className="vk-field-row">
            <input
              className="vk-input vk-mono"
              type={showKey ? 'text' : 'password'}
              autoComplete="off"
              spellCheck={false}
              placeholder={t('tfa.placeholder_secret')}
              value={form.raw}
              onChange={(e) => onKeyChange(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void readKey(form.raw, false);
                }
              }}
            />
            <IconButton icon={showKey ? 'eye' : 'eye'} label={showKey ? t('common.hide_password') : t('common.show_password')} onClick={() => setShowKey((s) => !s)} />
            <button type="button" className="vk-button" onClick={() => fileInput.current?.click()}>
              {t('tfa.label_import_qr')}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept="image/*"
              hidden
              data-testid="tfa-qr-file"
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = '';
                void onPicture(file);
              }}
            />
          </div>
          <small className="vk-muted">{t('tfa.label_secret_hint')}</small>
        </label>
        <label className="vk-field">
          <span>{t('tfa.label_name')}</span>
          <input className="vk-input" placeholder={t('tfa.placeholder_name')} value={form.name} onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))} />
        </label>
        <label className="vk-field">
          <span>
            {t('tfa.label_website')}
            {form.domainAutoDetected ? <span className="vk-badge">{t('tfa.label_domain_auto')}</span> : null}
          </span>
          <input
            className="vk-input"
            placeholder={t('tfa.placeholder_domain')}
            value={form.domain}
            onChange={(e) => setForm((f) => ({ ...f, domain: e.target.value, domainAutoDetected: false }))}
          />
          <small className="vk-muted">{t('tfa.label_website_hint')}</small>
        </label>
      </Modal>
    </main>
  );
}
