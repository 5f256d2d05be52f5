import { useCallback, useEffect, useRef, useState } from 'react';
import {
  confirmWalletImport,
  copySensitiveText,
  getErrorMessage,
  getWalletAddresses,
  getWalletBalanceConsent,
  getWalletBalances,
  listWalletAccounts,
  removeWalletAccount,
  renameWalletAccount,
  setWalletBalanceConsent,
  walletScanCancel,
  walletScanPart,
  walletScanStart,
} from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { CRYPTO_WALLETS_AVAILABLE } from '../../features';
import { useTranslation } from '../../i18n';
import { QrCanvas } from '../wallets/QrCanvas';
import {
  acknowledgedFlag,
  ADDRESS_PAGE,
  batches,
  canConfirmImport,
  detectedFormat,
  ETH_CHAIN_ID,
  feedParts,
  LEGACY_CONSENT_KEY,
  progressShare,
  readBalances,
  shortAddress,
  splitPasted,
  toAccounts,
  toScanAnswer,
  type BalanceRow,
  type ImportPreview,
  type ScanAnswer,
  type WalletAccount,
} from './logic';
import { decodeQrFromImageFile, QrCameraScanner } from '../../qr';

/** The route: only the notice while the feature is off; nothing is called then. */
/** The QR texts found in the chosen pictures, one picture after another. */
async function decodeQrPictures(files: readonly File[]): Promise<string[]> {
  const texts: string[] = [];
  for (const file of files) {
    // A picture the web view cannot decode holds no code for us either.
    const text = await decodeQrFromImageFile(file).catch(() => null);
    if (text) texts.push(text);
  }
  return texts;
}

export function CryptoPage({ available = CRYPTO_WALLETS_AVAILABLE }: { available?: boolean }) {
  return available ? <CryptoWallets /> : <CryptoComingSoon />;
}

function CryptoComingSoon() {
  const { t } = useTranslation();
  return (
    <main className="vk-page" data-testid="crypto-coming-soon">
      <header className="vk-page-head">
        <IconTile name="gem" color="rose" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">
            {t('crypto.title')} <span className="vk-badge">{t('crypto.coming_soon_badge')}</span>
          </h1>
          <p className="vk-muted">{t('crypto.coming_soon_body')}</p>
        </div>
      </header>
    </main>
  );
}

function SupportBadge({ supported }: { supported: boolean }) {
  const { t } = useTranslation();
  return <span className="vk-badge">{t(supported ? 'crypto.badge_supported' : 'crypto.badge_unsupported')}</span>;
}

function CryptoWallets() {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<WalletAccount[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [consent, setConsent] = useState(false);
  const [balances, setBalances] = useState<Map<string, BalanceRow>>(new Map());
  const [queried, setQueried] = useState(false);
  const [querying, setQuerying] = useState(false);
  const [pairOpen, setPairOpen] = useState(false);
  const [receiveFor, setReceiveFor] = useState<WalletAccount | null>(null);
  const [removeFor, setRemoveFor] = useState<WalletAccount | null>(null);
  const alive = useRef(true);

  const loadAccounts = useCallback(async () => {
    try {
      const list = toAccounts(await listWalletAccounts());
      if (!alive.current) return;
      setAccounts(list);
      setLoadError(null);
    } catch (e) {
      if (alive.current) setLoadError(getErrorMessage(e, t('crypto.error_load')));
    }
  }, [t]);

  useEffect(() => {
    alive.current = true;
    try {
      window.localStorage.removeItem(LEGACY_CONSENT_KEY);
    } catch {
      // storage may be unavailable
    }
    void loadAccounts();
    getWalletBalanceConsent()
      .then((v) => alive.current && setConsent(v === true))
      .catch(() => alive.current && setConsent(false));
    return () => {
      alive.current = false;
    };
  }, [loadAccounts]);

  const addressKey = accounts.map((a) => a.firstAddress).join(',');
  const queryBalances = useCallback(async () => {
    const addresses = addressKey ? addressKey.split(',') : [];
    if (addresses.length === 0) return;
    setQuerying(true);
    const found = new Map<string, BalanceRow>();
    // One call after another, at most ten addresses each; a failing call leaves its addresses out.
    for (const batch of batches(addresses)) {
      try {
        for (const [k, v] of readBalances(await getWalletBalances(ETH_CHAIN_ID, batch))) found.set(k, v);
      } catch {
        // those addresses stay unconfirmed
      }
    }
    if (!alive.current) return;
    setBalances(found);
    setQueried(true);
    setQuerying(false);
  }, [addressKey]);

  useEffect(() => {
    if (consent && addressKey) void queryBalances();
  }, [consent, addressKey, queryBalances]);

  const giveConsent = async () => {
    try {
      await setWalletBalanceConsent();
      setConsent(true);
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_load')));
    }
  };

  const startPairing = async () => {
    try {
      await walletScanStart('import');
      setPairOpen(true);
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_scan_start')));
    }
  };

  const anyMissing = accounts.some((a) => !balances.get(a.firstAddress.toLowerCase())?.confirmed);
  return (
    <main className="vk-page" data-testid="crypto-page">
      <header className="vk-page-head">
        <IconTile name="gem" color="rose" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('crypto.title')}</h1>
          <p className="vk-muted">{t('crypto.description')}</p>
        </div>
        {accounts.length > 0 && consent ? (
          <button type="button" className="vk-button" disabled={querying} onClick={() => void queryBalances()}>
            <Icon name="refresh" color="slate" size={14} className={querying ? 'vk-spin' : undefined} /> {t('crypto.balance_refresh')}
          </button>
        ) : null}
        {accounts.length > 0 ? (
          <button type="button" className="vk-button" onClick={() => void startPairing()}>
            <Icon name="qr" color="em" size={14} /> {t('crypto.btn_pair')}
          </button>
        ) : null}
      </header>
      {loadError ? <p className="vk-form-error">{loadError}</p> : null}
      {accounts.length > 0 && !consent ? (
        <section className="vk-card" data-testid="balance-consent">
          <p>{t('crypto.balance_consent_text')}</p>
          <button type="button" className="vk-button" onClick={() => void giveConsent()}>
            {t('crypto.balance_consent_button')}
          </button>
        </section>
      ) : null}
      {accounts.length === 0 && !loadError ? (
        <section className="vk-card" data-testid="crypto-empty">
          <h2 className="vk-section-title">{t('crypto.empty_title')}</h2>
          <p className="vk-muted">{t('crypto.empty_text')}</p>
          <div className="vk-chips">
            <span className="vk-badge">{t('crypto.empty_badge_watchonly')}</span>
            <span className="vk-badge">{t('crypto.empty_badge_airgap')}</span>
          </div>
          <button type="button" className="vk-button" onClick={() => void startPairing()}>
            <Icon name="qr" color="em" size={14} /> {t('crypto.btn_pair')}
          </button>
        </section>
      ) : null}
      {accounts.map((a) => {
        const row = balances.get(a.firstAddress.toLowerCase());
        const shown = querying ? null : row?.confirmed && row.amount !== null ? `${row.amount} ETH` : queried ? t('crypto.balance_unconfirmed') : '—';
        const tooltip = row?.confirmed ? undefined : queried ? t('crypto.balance_unavailable_hint') : t('crypto.balance_pending_hint');
        return (
          <div key={a.id} className="vk-threat" data-testid="crypto-account">
            <Icon name="gem" color="rose" size={16} />
            <div className="vk-threat-body">
              <div className="vk-threat-title">
                {a.label} <SupportBadge supported={a.officiallySupported} />
              </div>
              <div className="vk-mono vk-muted">{shortAddress(a.firstAddress)}</div>
            </div>
            <span className="vk-muted">{t('crypto.balance_label')}</span>{' '}
            {querying ? <Icon name="refresh" color="slate" size={14} className="vk-spin" /> : <span title={tooltip} data-testid="crypto-balance">{shown}</span>}
            <button type="button" className="vk-button" onClick={() => setReceiveFor(a)}>
              {t('crypto.btn_receive')}
            </button>
            <button type="button" className="vk-button" aria-label={t('common.delete')} onClick={() => setRemoveFor(a)}>
              <Icon name="trash" color="rose" size={14} />
            </button>
          </div>
        );
      })}
      {queried && !querying && accounts.length > 0 && anyMissing ? <p className="vk-muted">{t('crypto.balance_unconfirmed_hint')}</p> : null}
      {pairOpen ? (
        <PairingDialog
          onClose={() => setPairOpen(false)}
          onImported={() => {
            setPairOpen(false);
            void loadAccounts();
          }}
        />
      ) : null}
      {receiveFor ? <ReceiveDialog account={receiveFor} onClose={() => setReceiveFor(null)} onRenamed={() => void loadAccounts()} /> : null}
      <Modal
        open={removeFor !== null}
        onClose={() => setRemoveFor(null)}
        icon="trash"
        iconColor="rose"
        title={t('crypto.remove_title')}
        footer={
          <>
            <ModalButton icon="x" onClick={() => setRemoveFor(null)}>
              {t('common.cancel')}
            </ModalButton>
            <ModalButton
              primary
              danger
              icon="trash"
              onClick={() =>
                void (async () => {
                  if (!removeFor) return;
                  try {
                    await removeWalletAccount(removeFor.id);
                    toast.success(t('crypto.toast_removed'));
                    setRemoveFor(null);
                    void loadAccounts();
                  } catch (e) {
                    toast.error(getErrorMessage(e, t('crypto.error_remove')));
                  }
                })()
              }
            >
              {t('common.delete')}
            </ModalButton>
          </>
        }
      >
        <p>{removeFor ? t('crypto.remove_text', { label: removeFor.label }) : null}</p>
      </Modal>
    </main>
  );
}

type Step = 'scan' | 'confirm' | 'importing';

function PairingDialog({ onClose, onImported }: { onClose: () => void; onImported: () => void }) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>('scan');
  const [progress, setProgress] = useState<{ received: number; expected: number | null }>({ received: 0, expected: null });
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [ticked, setTicked] = useState(false);
  const [cameraError, setCameraError] = useState<'denied' | 'unavailable' | null>(null);
  const [scanError, setScanError] = useState<{ message: string; format: string } | null>(null);
  const [firstFormat, setFirstFormat] = useState<string | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [pasteOpen, setPasteOpen] = useState(false);
  const [pasteText, setPasteText] = useState('');
  const [cameraRun, setCameraRun] = useState(0);
  const busy = useRef(false);
  // Whether the back end has a scan open for this dialog. Set in the same turn as the answer that
  // opens or ends it: the step shown only changes at the next commit, and until then the camera
  // keeps handing over frames of a code that loops. A part sent after the completing one would be
  // refused, and the cancel after that refusal would drop the import awaiting confirmation.
  const scanOpen = useRef(true);
  const firstFormatRef = useRef<string | null>(null);

  const apply = (answer: ScanAnswer) => {
    if (answer.complete) scanOpen.current = false;
    setProgress({ received: answer.received, expected: answer.expected });
    if (answer.accepted || answer.received > 0) setAccepted(true);
    if (answer.complete && answer.preview) {
      setPreview(answer.preview);
      setTicked(false);
      setStep('confirm');
    } else if (answer.complete) {
      // Complete without a preview: the scan is over all the same, and only a new one can help.
      setScanError({ message: t('crypto.error_scan'), format: firstFormatRef.current ?? '—' });
    }
  };

  const onCode = async (text: string) => {
    if (firstFormatRef.current === null) {
      firstFormatRef.current = detectedFormat(text);
      setFirstFormat(firstFormatRef.current);
    }
    // One call at a time: codes that arrive meanwhile are dropped.
    if (busy.current || !scanOpen.current) return;
    busy.current = true;
    try {
      apply(toScanAnswer(await walletScanPart(text)));
    } catch (e) {
      scanOpen.current = false;
      setScanError({ message: getErrorMessage(e, t('crypto.error_scan')), format: firstFormatRef.current ?? '—' });
      walletScanCancel().catch(() => {});
      setProgress({ received: 0, expected: null });
    } finally {
      busy.current = false;
    }
  };

  // A new scan from nothing; no part goes out before the back end has opened it. When it cannot be
  // opened the dialog closes with the reason.
  const reopenScan = async () => {
    scanOpen.current = false;
    firstFormatRef.current = null;
    setFirstFormat(null);
    setAccepted(false);
    setProgress({ received: 0, expected: null });
    try {
      await walletScanStart('import');
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_scan_start')));
      onClose();
      return;
    }
    scanOpen.current = true;
  };

  const retryScan = () => {
    setScanError(null);
    void reopenScan();
  };

  const feedBatch = async (parts: readonly string[]) => {
    if (parts.length === 0 || busy.current || !scanOpen.current) return;
    busy.current = true;
    let failed = false;
    try {
      const result = await feedParts(parts, (p) => walletScanPart(p), apply);
      if (result === 'incomplete') toast.info(t('crypto.scan_need_more'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_scan')));
      failed = true;
    } finally {
      busy.current = false;
    }
    if (failed) await reopenScan();
  };

  const close = () => {
    if (step === 'importing') return;
    walletScanCancel().catch(() => {});
    onClose();
  };

  const confirm = async () => {
    if (!preview) return;
    setStep('importing');
    try {
      const answer = await confirmWalletImport<unknown>(acknowledgedFlag(preview.needsAcknowledgment, ticked));
      const count = Array.isArray(answer) ? answer.length : typeof answer === 'object' && answer !== null && typeof (answer as { count?: unknown }).count === 'number' ? (answer as { count: number }).count : preview.accounts.length;
      toast.success(t('crypto.toast_imported', { count }), { description: t('crypto.paired_success') });
      onImported();
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_import')));
      // The back end gives up the import awaiting confirmation whatever went wrong, so the same
      // confirmation could only fail again: back to the camera for a new scan.
      setPreview(null);
      setTicked(false);
      setStep('scan');
      await reopenScan();
    }
  };

  return (
    <Modal open onClose={close} dismissable={step !== 'importing'} icon="qr" title={step === 'scan' ? t('crypto.pair_title') : t('crypto.confirm_title')}>
      {step === 'scan' ? (
        <div data-testid="pair-scan">
          <p>{t('crypto.pair_text')}</p>
          <p className="vk-muted">{t('crypto.pair_text_sync')}</p>
          {cameraError ? (
            <div className="vk-card">
              <strong>{t('crypto.camera_blocked_title')}</strong>
              <p>{t(cameraError === 'denied' ? 'crypto.camera_blocked_denied' : 'crypto.camera_blocked_unavailable')}</p>
              <button
                type="button"
                className="vk-button"
                onClick={() => {
                  setCameraError(null);
                  setCameraRun((n) => n + 1);
                }}
              >
                {t('crypto.camera_retry')}
              </button>
            </div>
          ) : (
            <QrCameraScanner key={cameraRun} active={scanError === null} onCode={(c) => void onCode(c)} onError={setCameraError} />
          )}
          <p>
            {t('crypto.scan_progress_label')} ·{' '}
            <span data-testid="scan-progress">
              {progress.expected !== null ? t('crypto.scan_progress_parts', { received: progress.received, expected: progress.expected }) : t('crypto.scan_progress_waiting')}
            </span>
          </p>
          <progress max={1} value={progressShare(progress.received, progress.expected)} />
          {scanError ? (
            <div className="vk-card" data-testid="scan-error">
              <strong>{t('crypto.scan_halted_title')}</strong>
              <p className="vk-form-error">{scanError.message}</p>
              <p className="vk-mono">{t('crypto.scan_hint_detected', { code: scanError.format })}</p>
              <p className="vk-muted">{t('crypto.scan_hint_use_account_export')}</p>
              <button type="button" className="vk-button" onClick={retryScan}>
                {t('crypto.scan_halted_retry')}
              </button>
            </div>
          ) : accepted ? null : firstFormat !== null ? (
            <div data-testid="scan-hint">
              <p>{t('crypto.scan_hint_wrong_format')}</p>
              <p className="vk-mono">{t('crypto.scan_hint_detected', { code: firstFormat })}</p>
            </div>
          ) : (
            <p className="vk-muted" data-testid="scan-hint">
              {t('crypto.scan_hint_framing')}
            </p>
          )}
          <p className="vk-muted">{t('crypto.camera_free_or')}</p>
          <div className="vk-chips">
            <label className="vk-button">
              <Icon name="image" color="sky" size={14} /> {t('crypto.import_photo')}
              <input
                type="file"
                accept="image/*"
                multiple
                hidden
                onChange={(e) => {
                  const files = Array.from(e.target.files ?? []);
                  e.target.value = '';
                  void decodeQrPictures(files).then((texts) => {
                    if (texts.length === 0) toast.error(t('crypto.error_no_qr_in_image'));
                    else return feedBatch(texts);
                  });
                }}
              />
            </label>
            <button type="button" className="vk-button" onClick={() => setPasteOpen(true)}>
              {t('crypto.paste_manual')}
            </button>
          </div>
          {pasteOpen ? (
            <div>
              <textarea className="vk-input vk-mono" aria-label={t('crypto.paste_manual')} placeholder={t('crypto.paste_manual_placeholder')} value={pasteText} onChange={(e) => setPasteText(e.target.value)} />
              <div className="vk-chips">
                <button
                  type="button"
                  className="vk-button"
                  onClick={() => {
                    setPasteOpen(false);
                    setPasteText('');
                  }}
                >
                  {t('common.cancel')}
                </button>
                <button
                  type="button"
                  className="vk-button"
                  onClick={() => {
                    const parts = splitPasted(pasteText);
                    setPasteText('');
                    setPasteOpen(false);
                    void feedBatch(parts);
                  }}
                >
                  {t('crypto.paste_manual_apply')}
                </button>
              </div>
            </div>
          ) : null}
          <ModalButton icon="x" onClick={close}>
            {t('common.cancel')}
          </ModalButton>
        </div>
      ) : preview ? (
        <div data-testid="pair-confirm">
          <p>
            {preview.deviceName ?? t('crypto.unknown_device')} <SupportBadge supported={preview.officiallySupported} />
          </p>
          {preview.needsAcknowledgment ? (
            <>
              <p className="vk-warning-text">{t('crypto.ack_warning')}</p>
              <label className="vk-switch">
                <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} /> {t('crypto.ack_checkbox')}
              </label>
            </>
          ) : null}
          <ul>
            {preview.accounts.map((a, i) => (
              <li key={i}>
                {a.label} <span className="vk-mono">{shortAddress(a.firstAddress)}</span>
              </li>
            ))}
          </ul>
          {preview.skippedNonEvm > 0 ? <p className="vk-muted">{t('crypto.skipped_non_evm', { count: preview.skippedNonEvm })}</p> : null}
          <div className="vk-chips">
            {step === 'confirm' ? (
              <ModalButton icon="x" onClick={close}>
                {t('common.cancel')}
              </ModalButton>
            ) : null}
            <ModalButton primary disabled={!canConfirmImport(preview.needsAcknowledgment, ticked, step === 'importing')} onClick={() => void confirm()}>
              {t('crypto.btn_import')}
            </ModalButton>
          </div>
        </div>
      ) : null}
    </Modal>
  );
}

function ReceiveDialog({ account, onClose, onRenamed }: { account: WalletAccount; onClose: () => void; onRenamed: () => void }) {
  const { t } = useTranslation();
  const [addresses, setAddresses] = useState<{ index: number; address: string }[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [label, setLabel] = useState(account.label);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const load = useCallback(
    async (start: number) => {
      try {
        const answer = await getWalletAddresses<unknown>(account.id, start, ADDRESS_PAGE);
        const rows = Array.isArray(answer)
          ? answer
              .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null && typeof (r as Record<string, unknown>).address === 'string')
              .map((r) => ({ index: typeof r.index === 'number' ? r.index : 0, address: r.address as string }))
          : [];
        setAddresses((old) => (start === 0 ? rows : [...old, ...rows]));
        if (start === 0) setSelected(rows[0]?.address ?? null);
      } catch (e) {
        toast.error(getErrorMessage(e, t('crypto.error_addresses')));
      }
    },
    [account.id, t],
  );

  useEffect(() => {
    void load(0);
  }, [load]);

  const copy = async () => {
    if (!selected) return;
    try {
      await copySensitiveText(selected);
      setCopied(true);
      toast.success(t('crypto.toast_copied'));
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const rename = async () => {
    if (renaming === null) return;
    try {
      await renameWalletAccount(account.id, renaming);
      setLabel(renaming);
      setRenaming(null);
      onRenamed();
    } catch (e) {
      toast.error(getErrorMessage(e, t('crypto.error_rename')));
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      icon="qr"
      title={
        renaming !== null ? (
          <span>
            <input className="vk-input" aria-label={t('crypto.btn_rename')} value={renaming} onChange={(e) => setRenaming(e.target.value)} />
            <button type="button" className="vk-button" onClick={() => void rename()}>
              {t('common.save')}
            </button>
          </span>
        ) : (
          <span>
            {label}{' '}
            <button type="button" className="vk-button" onClick={() => setRenaming(label)}>
              {t('crypto.btn_rename')}
            </button>
          </span>
        )
      }
    >
      <div data-testid="receive-dialog">
        <SupportBadge supported={account.officiallySupported} />
        <p>{t('crypto.receive_title')}</p>
        {selected ? (
          <>
            <QrCanvas text={selected} size={220} />
            <p className="vk-mono" data-testid="receive-address">
              {selected}
            </p>
            <button type="button" className="vk-button" onClick={() => void copy()}>
              <Icon name="copy" color="slate" size={14} /> {copied ? t('crypto.toast_copied') : t('common.copy_address')}
            </button>
          </>
        ) : null}
        <h3>{t('crypto.addresses_title')}</h3>
        <ul>
          {addresses.map((a) => (
            <li key={a.index}>
              <button type="button" className="vk-chip" aria-pressed={a.address === selected} onClick={() => setSelected(a.address)}>
                #{a.index} <span className="vk-mono">{shortAddress(a.address)}</span>
              </button>
            </li>
          ))}
        </ul>
        {account.canDerive ? (
          <button type="button" className="vk-button" onClick={() => void load(addresses.length)}>
            {t('crypto.btn_more_addresses')}
          </button>
        ) : null}
      </div>
    </Modal>
  );
}
