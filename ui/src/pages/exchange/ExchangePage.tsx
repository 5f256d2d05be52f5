import { useRef, useState } from 'react';
import {
  exchangeExportCreate,
  exchangeExportSaveFile,
  exchangeImportApply,
  exchangeImportPreview,
  exchangeImportReadFile,
  getErrorMessage,
} from '../../api';
import { openDialog, saveDialog } from '../../bridge';
import { Icon, IconTile } from '../../components/Icon';
import { toast } from '../../components/notices';
import { useTranslation } from '../../i18n';
import {
  canSeal,
  COUNT_FIELDS,
  exchangeErrorKey,
  exchangeFileName,
  leftBehindNames,
  previewTotal,
  skipReasonKey,
  toPreview,
  type Preview,
} from './logic';

type Mode = 'export' | 'import';

const COUNT_KEYS = {
  passwords: 'exchange_page.import_count_passwords',
  totp: 'exchange_page.import_count_totp',
  notes: 'exchange_page.import_count_notes',
  checklists: 'exchange_page.import_count_checklists',
  wallets: 'exchange_page.import_count_wallets',
  contacts: 'exchange_page.import_count_contacts',
} as const;

/** Carries entries to another installation as a sealed package file. */
export function ExchangePage() {
  const { t } = useTranslation();
  const [mode, setMode] = useState<Mode>('export');
  const [passphrase, setPassphrase] = useState('');
  const [currentPassword, setCurrentPassword] = useState('');
  const [sealing, setSealing] = useState(false);
  const [envelope, setEnvelope] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [importEnvelope, setImportEnvelope] = useState<string | null>(null);
  const [importPassphrase, setImportPassphrase] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [importing, setImporting] = useState(false);
  // Raised on every import reset and every change of the import passphrase; older answers are dropped.
  const generation = useRef(0);
  // The generation a preview was last asked for, so that Enter followed by leaving the field asks once,
  // and the one whose answer is still awaited, so that a press on the button while the ask of leaving
  // the field is on its way does not ask a second time.
  const previewAsked = useRef(-1);
  const previewAwaited = useRef<number | null>(null);
  const generic = t('exchange_page.err_generic');

  const resetExport = () => {
    setEnvelope(null);
    setSaved(false);
    setPassphrase('');
    setCurrentPassword('');
  };
  const resetImport = () => {
    generation.current += 1;
    setImportEnvelope(null);
    setPreview(null);
    setImportPassphrase('');
  };
  const chooseMode = (next: Mode) => {
    resetExport();
    resetImport();
    setMode(next);
  };

  const seal = async () => {
    setSealing(true);
    try {
      const answer = await exchangeExportCreate<Record<string, unknown>>(passphrase, currentPassword);
      setEnvelope(typeof answer?.envelope === 'string' ? answer.envelope : null);
      setSaved(false);
      const names = leftBehindNames(answer);
      if (names.length > 0) toast.warning(t('exchange_page.export_left_behind', { count: names.length, names: names.join(', ') }));
    } catch (e) {
      const key = exchangeErrorKey(e);
      toast.error(key ? t(key) : generic);
    } finally {
      setCurrentPassword('');
      setSealing(false);
    }
  };

  const saveFile = async () => {
    if (!envelope) return;
    setSaving(true);
    try {
      const path = await saveDialog({ defaultPath: exchangeFileName(new Date()) });
      if (!path) return;
      await exchangeExportSaveFile(envelope, passphrase, path);
      setSaved(true);
    } catch (e) {
      toast.error(getErrorMessage(e, generic));
    } finally {
      setSaving(false);
    }
  };

  // The package in hand stays until another file is chosen: a cancelled dialog keeps it, its
  // passphrase and its preview.
  const chooseFile = async () => {
    try {
      const picked = await openDialog({ multiple: false });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      resetImport();
      const mine = generation.current;
      const text = await exchangeImportReadFile(path);
      if (generation.current !== mine) return;
      setImportEnvelope(typeof text === 'string' ? text : null);
      setPreview(null);
    } catch (e) {
      toast.error(getErrorMessage(e, generic));
    }
  };

  const changeImportPassphrase = (text: string) => {
    generation.current += 1;
    setImportPassphrase(text);
    setPreview(null);
  };

  // Leaving the field asks once per passphrase; the button and Enter always ask again.
  const loadPreview = async (again: boolean) => {
    if (!importEnvelope) return;
    const mine = generation.current;
    if (!again && previewAsked.current === mine) return;
    if (again && previewAwaited.current === mine) return;
    previewAsked.current = mine;
    previewAwaited.current = mine;
    try {
      const answer = toPreview(await exchangeImportPreview(importEnvelope, importPassphrase));
      if (generation.current === mine) setPreview(answer);
    } catch (e) {
      if (generation.current !== mine) return;
      const key = exchangeErrorKey(e);
      toast.error(key ? t(key) : getErrorMessage(e, t('exchange_page.err_wrong_pass')));
    } finally {
      if (previewAwaited.current === mine) previewAwaited.current = null;
    }
  };

  const bringIn = async () => {
    if (!importEnvelope || !preview) return;
    setImporting(true);
    try {
      const answer = await exchangeImportApply<Record<string, unknown>>(importEnvelope, importPassphrase, preview.packageId);
      const count = typeof answer?.imported === 'number' ? answer.imported : 0;
      const skipped = typeof answer?.skipped === 'number' ? answer.skipped : 0;
      toast.success(skipped > 0 ? t('exchange_page.import_done_skipped', { count, skipped }) : t('exchange_page.import_done', { count }));
      resetImport();
    } catch (e) {
      toast.error(getErrorMessage(e, generic));
    } finally {
      setImporting(false);
    }
  };

  const total = preview ? previewTotal(preview) : 0;
  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="transfer" color="sky" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('exchange_page.title')}</h1>
          <p className="vk-muted">{t('exchange_page.subtitle')}</p>
        </div>
      </header>
      <div className="vk-counters">
        <section className="vk-card">
          <h2 className="vk-section-title">{t('exchange_page.includes_title')}</h2>
          <p className="vk-muted">{t('exchange_page.includes')}</p>
        </section>
        <section className="vk-card">
          <h2 className="vk-section-title">{t('exchange_page.excludes_title')}</h2>
          <p className="vk-muted">{t('exchange_page.excludes')}</p>
        </section>
      </div>
      <div className="vk-counters">
        {(
          [
            ['export', 'exchange_page.tab_export', 'exchange_page.send_lead'],
            ['import', 'exchange_page.tab_import', 'exchange_page.receive_lead'],
          ] as const
        ).map(([m, title, lead]) => (
          <button key={m} type="button" className="vk-card vk-chip" aria-pressed={mode === m} onClick={() => chooseMode(m)}>
            <strong>{t(title)}</strong>
            <span className="vk-muted"> {t(lead)}</span>
          </button>
        ))}
      </div>
      {mode === 'export' ? (
        <section className="vk-card" data-testid="export-section">
          <h2 className="vk-section-title">{t('exchange_page.tab_export')}</h2>
          {envelope === null ? (
            <>
              <label className="vk-field-label">
                {t('exchange_page.vault_password_label')}
                <input
                  className="vk-input"
                  type="password"
                  autoComplete="current-password"
                  value={currentPassword}
                  onChange={(e) => setCurrentPassword(e.target.value)}
                />
              </label>
              <p className="vk-muted">{t('exchange_page.vault_password_hint')}</p>
              <label className="vk-field-label">
                {t('exchange_page.passphrase_label')}
                <input className="vk-input" type="password" autoComplete="new-password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
              </label>
              <p className="vk-muted">{t('exchange_page.passphrase_hint')}</p>
              <button type="button" className="vk-button" disabled={!canSeal(passphrase, currentPassword, sealing)} onClick={() => void seal()}>
                {sealing ? <Icon name="refresh" color="slate" size={14} className="vk-spin" /> : <Icon name="lock" color="em" size={14} />}{' '}
                {t(sealing ? 'exchange_page.creating' : 'exchange_page.btn_create')}
              </button>
            </>
          ) : (
            <>
              <h3>{t('exchange_page.created_heading')}</h3>
              <p className="vk-muted">{t('exchange_page.created_desc')}</p>
              <div className="vk-chips">
                <button type="button" className="vk-button" disabled={saving} onClick={() => void saveFile()}>
                  {saving ? (
                    t('exchange_page.saving')
                  ) : saved ? (
                    <>
                      <Icon name="check" color="em" size={14} /> {t('exchange_page.saved')}
                    </>
                  ) : (
                    t('exchange_page.btn_save_file')
                  )}
                </button>
                <button type="button" className="vk-button" onClick={resetExport}>
                  {t('exchange_page.btn_start_over')}
                </button>
              </div>
            </>
          )}
        </section>
      ) : (
        <section className="vk-card" data-testid="import-section">
          <h2 className="vk-section-title">{t('exchange_page.tab_import')}</h2>
          <button type="button" className="vk-button" onClick={() => void chooseFile()}>
            <Icon name="file" color="sky" size={14} /> {t('exchange_page.import_choose_file')}
          </button>
          {importEnvelope === null ? null : (
            <>
              <form
                className="vk-inline-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  void loadPreview(true);
                }}
              >
                <label className="vk-field-label">
                  {t('exchange_page.passphrase_label')}
                  <input
                    className="vk-input"
                    type="password"
                    autoComplete="off"
                    value={importPassphrase}
                    onChange={(e) => changeImportPassphrase(e.target.value)}
                    onBlur={(e) => {
                      // Focus going to the form's own button: its press is the ask.
                      const to = e.relatedTarget;
                      if (to instanceof HTMLButtonElement && to.type === 'submit' && to.form === e.currentTarget.form) return;
                      void loadPreview(false);
                    }}
                  />
                </label>
                <button type="submit" className="vk-button" disabled={importPassphrase === ''}>
                  {t('exchange_page.btn_preview')}
                </button>
              </form>
              {preview ? (
                <div data-testid="import-preview">
                  <h3>{t('exchange_page.import_preview_heading')}</h3>
                  {total === 0 ? (
                    <p>{t('exchange_page.import_nothing_new')}</p>
                  ) : (
                    <ul>
                      {COUNT_FIELDS.filter((f) => preview.counts[f] > 0).map((f) => (
                        <li key={f}>{t(COUNT_KEYS[f], { count: preview.counts[f] })}</li>
                      ))}
                    </ul>
                  )}
                  {preview.skipped.length > 0 ? (
                    <>
                      <h3>{t('exchange_page.import_skipped_heading')}</h3>
                      <ul data-testid="import-skipped">
                        {preview.skipped.map((s, i) => {
                          const key = skipReasonKey(s.reason);
                          return <li key={i}>{`${s.label} — ${key ? t(key) : s.reason}`}</li>;
                        })}
                      </ul>
                    </>
                  ) : null}
                  <button type="button" className="vk-button" disabled={importing || total === 0} onClick={() => void bringIn()}>
                    {t(importing ? 'exchange_page.importing' : 'exchange_page.btn_import')}
                  </button>
                </div>
              ) : null}
            </>
          )}
        </section>
      )}
    </main>
  );
}
