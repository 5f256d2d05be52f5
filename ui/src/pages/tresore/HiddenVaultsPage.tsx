import { useCallback, useEffect, useRef, useState } from 'react';
import { TwelveWordGrid } from '../../components/TwelveWordGrid';
import { useLocation } from 'react-router';
import {
  closeHiddenVault,
  copySensitiveText,
  createContainer,
  defaultCamouflageExtension,
  getContainerUpgradeStatus,
  getErrorMessage,
  getHiddenVaultSessionState,
  isDesktopShell,
  openHiddenVault,
  openHiddenVaultWithBackupFile,
  readBackupFileBase64,
  retryContainerUpgrade,
  revealActiveVaultInFileManager,
  upgradeContainerNow,
} from '../../api';
import { openDialog } from '../../bridge';
import { Icon, IconTile } from '../../components/Icon';
import { FormError } from '../../components/FormError';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { useTranslation } from '../../i18n';
import {
  backupOpenEnabled,
  baseName,
  CAMOUFLAGES,
  CREATE_ARM_MS,
  CREATE_HANDOVER_MS,
  createEnabled,
  createErrorKey,
  createRequest,
  customSizeBytes,
  type OpenInfo,
  openFailure,
  passwordStrength,
  SESSION_MARKER,
  SIZES,
  type SizeChoice,
  toOpenInfo,
  toVaultFiles,
  type VaultFile,
  type VaultView,
} from './logic';
import { toUpgradeStatus, UPGRADE_POLL_MS, type UpgradeStatus, upgradeRunning } from './upgrade';
import { RescueHolderList } from './RescueHolderList';
import { VaultFileBrowser } from './VaultFileBrowser';
import { PacedProgress } from '../../components/setup/ProgressBar';

function firstPath(value: string | string[] | null): string | null {
  if (Array.isArray(value)) return value[0] ?? null;
  return value;
}

/** The twelve words of the backup-file open, under their label. Enter submits. */
function BackupWordsField({ label, value, onChange, onSubmit }: { label: string; value: string; onChange: (v: string) => void; onSubmit: () => void }) {
  return (
    <div className="vk-field">
      <span>{label}</span>
      <TwelveWordGrid value={value} onChange={onChange} onSubmit={onSubmit} />
    </div>
  );
}

/** Hidden vaults: create a container, open one, and work with its files. */
export function HiddenVaultsPage() {
  const { t } = useTranslation();
  const location = useLocation();
  const shell = isDesktopShell();
  const [view, setView] = useState<VaultView>('select_type');
  const [vaultPath, setVaultPath] = useState('');
  const [marker, setMarker] = useState('');
  const [currentDir, setCurrentDir] = useState('/');
  const [openInfo, setOpenInfo] = useState<OpenInfo | null>(null);
  const [files, setFiles] = useState<VaultFile[]>([]);
  const [createdPath, setCreatedPath] = useState('');
  const [rescueProven, setRescueProven] = useState(false);
  const [rescueBlockedReason, setRescueBlockedReason] = useState<string | null>(null);
  const [upgradeStatus, setUpgradeStatus] = useState<UpgradeStatus | null>(null);
  const [upgradeBusy, setUpgradeBusy] = useState(false);
  const [closeOpen, setCloseOpen] = useState(false);
  const skipAutoload = useRef<string | null>(null);
  const previousView = useRef<VaultView>(view);

  // Open form.
  const [openPassword, setOpenPassword] = useState('');
  const [showOpenPassword, setShowOpenPassword] = useState(false);
  const [selectedOpenPath, setSelectedOpenPath] = useState('');
  const [recoveryOpenRequired, setRecoveryOpenRequired] = useState(false);
  const [isOpeningVault, setIsOpeningVault] = useState(false);
  const [backupBase64, setBackupBase64] = useState<string | null>(null);
  const [backupFileName, setBackupFileName] = useState<string | null>(null);
  const [sectionError, setSectionError] = useState<string | null>(null);
  const [phrase, setPhrase] = useState('');

  // Wizard.
  const [location_, setLocation] = useState('');
  const [filename, setFilename] = useState('tresor');
  const [camouflage, setCamouflage] = useState<string>('.zip');
  const camouflagePicked = useRef(false);
  const [size, setSize] = useState<SizeChoice>('500mb');
  const [customMiB, setCustomMiB] = useState('1024');
  const [customBytes, setCustomBytes] = useState<number | null>(null);
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [armed, setArmed] = useState(false);
  const [isCreating, setIsCreating] = useState(false);
  const [creatingDone, setCreatingDone] = useState(false);
  const createInFlight = useRef(false);
  const handover = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const unavailable = () => toast.error(t('common.native_core_unavailable'));

  const readUpgrade = useCallback(async () => {
    if (!isDesktopShell()) return;
    try {
      setUpgradeStatus(toUpgradeStatus(await getContainerUpgradeStatus<unknown>()));
    } catch {
      setUpgradeStatus(null);
    }
  }, []);

  // The camouflage the back end proposes, unless the user picked one already.
  useEffect(() => {
    if (!shell) return;
    defaultCamouflageExtension<unknown>()
      .then((ext) => {
        if (typeof ext === 'string' && ext && !camouflagePicked.current) setCamouflage(ext);
      })
      .catch(() => undefined);
  }, [shell]);

  useEffect(() => () => clearTimeout(handover.current), []);

  // Leaving the file browser forgets the session's page state.
  useEffect(() => {
    if (previousView.current === 'file_browser' && view !== 'file_browser') {
      setMarker('');
      setVaultPath('');
      setCurrentDir('/');
      setOpenInfo(null);
      setRescueBlockedReason(null);
      setUpgradeStatus(null);
      setRescueProven(false);
      setFiles([]);
    }
    previousView.current = view;
  }, [view]);

  // An open session is found again whenever the page is shown outside the browser.
  useEffect(() => {
    if (view === 'file_browser' || !shell) return;
    let stale = false;
    const dir = new URLSearchParams(location.search).get('dir') || '/';
    getHiddenVaultSessionState<Record<string, unknown>>(dir)
      .then((state) => {
        if (stale || !state || typeof state !== 'object') return;
        const path = typeof state.containerPath === 'string' ? state.containerPath : '';
        const folder = typeof state.currentDir === 'string' && state.currentDir ? state.currentDir : dir;
        setCreatedPath(path);
        setVaultPath(path);
        setMarker(SESSION_MARKER);
        setOpenInfo(toOpenInfo(state));
        setCurrentDir(folder);
        setFiles(toVaultFiles(state.currentFiles));
        skipAutoload.current = folder;
        setRescueProven(state.recoveryProven === true);
        setRescueBlockedReason(null);
        setView('file_browser');
        void readUpgrade();
      })
      .catch(() => undefined);
    return () => {
      stale = true;
    };
  }, [view, location.search, shell, readUpgrade]);

  // Poll the upgrade while a run goes on.
  const running = view === 'file_browser' && upgradeRunning(upgradeStatus);
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => void readUpgrade(), UPGRADE_POLL_MS);
    return () => clearInterval(id);
  }, [running, readUpgrade]);

  const applyOpen = (result: Record<string, unknown>, path: string) => {
    setOpenInfo(toOpenInfo(result));
    setCreatedPath(path);
    setVaultPath(path);
    setMarker(SESSION_MARKER);
    setOpenPassword('');
    setPhrase('');
    setRecoveryOpenRequired(false);
    setCurrentDir('/');
    setFiles(toVaultFiles(result.rootFiles));
    skipAutoload.current = '/';
    setRescueProven(result.rescueProven === true);
    setRescueBlockedReason(typeof result.rescueBlockedReason === 'string' && result.rescueBlockedReason ? result.rescueBlockedReason : null);
    setView('file_browser');
    void readUpgrade();
    toast.success(t('tresore.vault_opened'));
    if (result.rebound === true) toast.info(t('tresore.rebound_notice'), { confirmLabel: t('common.dismiss') });
    if (result.migratedFromPassword === true) toast.info(t('tresore.migrated_notice'), { confirmLabel: t('common.dismiss') });
  };

  const openWithPassword = async () => {
    if (!shell) return unavailable();
    if (!selectedOpenPath || !openPassword) {
      toast.error(t('tresore.error_file_and_password'));
      return;
    }
    setIsOpeningVault(true);
    try {
      const result = await openHiddenVault<Record<string, unknown>>({ path: selectedOpenPath, password: openPassword });
      applyOpen(result ?? {}, selectedOpenPath);
    } catch (e) {
      const failure = openFailure(e);
      if (failure.recovery) setRecoveryOpenRequired(true);
      toast.error(t(failure.title), { description: t(failure.description) });
    } finally {
      setIsOpeningVault(false);
    }
  };

  const chooseVaultFile = async () => {
    if (!shell) return unavailable();
    try {
      const path = firstPath(await openDialog({ title: t('tresore.dialog_select_vault'), multiple: false }));
      if (path) setSelectedOpenPath(path);
    } catch {
      toast.error(t('tresore.error_file_dialog'));
    }
  };

  const chooseBackupFile = async () => {
    if (!shell) return unavailable();
    setSectionError(null);
    try {
      const path = firstPath(
        await openDialog({ title: t('tresore.open_with_backup_file'), multiple: false, filters: [{ name: 'VornaKite', extensions: ['vornakite-backup'] }] }),
      );
      if (!path) return;
      const content = await readBackupFileBase64<unknown>(path);
      if (typeof content !== 'string' || !content) {
        setSectionError(t('tresore.error_file_dialog'));
        return;
      }
      setBackupBase64(content);
      setBackupFileName(baseName(path));
    } catch {
      setSectionError(t('tresore.error_file_dialog'));
    }
  };

  const backupReady = backupOpenEnabled({ backupBase64, path: selectedOpenPath, password: openPassword, phrase, opening: isOpeningVault });
  const openWithBackup = async () => {
    if (!backupReady) return;
    setIsOpeningVault(true);
    try {
      const result = await openHiddenVaultWithBackupFile<Record<string, unknown>>({ path: selectedOpenPath, password: openPassword, backupBytesBase64: backupBase64, phrase });
      applyOpen(result ?? {}, selectedOpenPath);
    } catch (e) {
      toast.error(getErrorMessage(e, t('tresore.error_recovery_failed')));
    } finally {
      setIsOpeningVault(false);
    }
  };

  const confirmClose = async () => {
    setCloseOpen(false);
    try {
      await closeHiddenVault();
      setView('select_type');
      toast.success(t('tresore.vault_closed'));
    } catch {
      setView('select_type');
    }
  };

  const copyPath = async () => {
    try {
      await copySensitiveText(createdPath);
      toast.success(t('tresore.path_copied'));
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const reveal = async () => {
    if (!shell) return unavailable();
    try {
      await revealActiveVaultInFileManager();
    } catch {
      toast.error(t('tresore.error_path_open'));
    }
  };

  const upgradeAction = async (run: () => Promise<unknown>) => {
    if (upgradeBusy) return;
    setUpgradeBusy(true);
    try {
      const answer = (await run()) as { started?: unknown } | null;
      if (answer?.started === true) toast.success(t('tresore.upgrade_started'));
      else toast.info(t('tresore.upgrade_not_started'));
    } catch {
      toast.error(t('tresore.upgrade_not_started'));
    } finally {
      setUpgradeBusy(false);
      await readUpgrade();
    }
  };

  // Wizard steps.
  const chooseLocation = async () => {
    if (!shell) return unavailable();
    try {
      const path = firstPath(await openDialog({ title: t('tresore.dialog_select_location'), directory: true }));
      if (path) setLocation(path);
    } catch {
      toast.error(t('tresore.error_file_dialog'));
    }
  };

  const pickSize = (value: SizeChoice) => {
    setSize(value);
    if (value !== 'custom') setCustomBytes(null);
  };

  const sizeNext = () => {
    if (size === 'custom') {
      const bytes = customSizeBytes(customMiB);
      if (bytes === null) {
        toast.error(t('tresore.error_invalid_custom_size'));
        return;
      }
      setCustomBytes(bytes);
    } else setCustomBytes(null);
    setView('step3_password');
  };

  // "Create vault" takes presses only a moment after step 3 shows, so a double click on "Next"
  // cannot press it too.
  useEffect(() => {
    if (view !== 'step3_password') return;
    setArmed(false);
    const id = setTimeout(() => setArmed(true), CREATE_ARM_MS);
    return () => clearTimeout(id);
  }, [view]);

  const create = async () => {
    if (createInFlight.current) return;
    if (!shell) return unavailable();
    if (!location_ || !password) {
      toast.error(t('tresore.error_fill_all_fields'));
      return;
    }
    createInFlight.current = true;
    setIsCreating(true);
    setView('creating');
    setCreatingDone(false);
    setRescueProven(false);
    setRescueBlockedReason(null);
    try {
      const result =
        (await createContainer<Record<string, unknown>>(createRequest({ location: location_, filename, camouflage, size, customBytes, password }))) ?? {};
      const path = typeof result.path === 'string' ? result.path : '';
      // The container is open now: the page keeps no password.
      setPassword('');
      setConfirm('');
      setCreatingDone(true);
      setCreatedPath(path);
      setVaultPath(path);
      setMarker(SESSION_MARKER);
      setCurrentDir('/');
      toast.success(t('tresore.vault_created', { path }));
      clearTimeout(handover.current);
      handover.current = setTimeout(() => {
        setView('file_browser');
        setIsCreating(false);
        setCreatingDone(false);
        setRescueProven(result.rescueProven === true);
        setRescueBlockedReason(typeof result.rescueBlockedReason === 'string' && result.rescueBlockedReason ? result.rescueBlockedReason : null);
        void readUpgrade();
      }, CREATE_HANDOVER_MS);
    } catch (e) {
      setCreatingDone(false);
      setIsCreating(false);
      setView('step3_password');
      const key = createErrorKey(e);
      toast.error(key ? t(key) : getErrorMessage(e, t('tresore.error_creating_vault')));
    } finally {
      createInFlight.current = false;
    }
  };

  const strength = passwordStrength(password);
  const canCreate = createEnabled({ armed, creating: isCreating, password, confirm });

  return (
    <main className="vk-page vk-vaults-page" data-view={view}>
      {view === 'select_type' ? (
        <section>
          <header className="vk-page-head">
            <IconTile name="safe" color="em" size={40} />
            <div className="vk-page-heading">
              <h1 className="vk-page-title">{t('tresore.select_type_title')}</h1>
              <p className="vk-muted">{t('tresore.select_type_subtitle')}</p>
            </div>
          </header>
          <div className="vk-card-grid vk-card-grid--2">
            <button type="button" className="vk-card vk-choice-card" onClick={() => setView('step1_location')}>
              <IconTile name="safe" color="em" size={34} />
              <h2>{t('tresore.container_title')}</h2>
              <p className="vk-muted">{t('tresore.container_desc')}</p>
              <ul>
                <li>
                  <Icon name="check" color="em" size={12} /> {t('tresore.container_feature_capacity')}
                </li>
                <li>
                  <Icon name="check" color="em" size={12} /> {t('tresore.container_feature_hidden')}
                </li>
              </ul>
            </button>
            <button type="button" className="vk-card vk-choice-card" onClick={() => setView('open_password')}>
              <IconTile name="unlock" color="sky" size={34} />
              <h2>{t('tresore.open_title')}</h2>
              <p className="vk-muted">{t('tresore.open_desc')}</p>
            </button>
          </div>
          <RescueHolderList />
        </section>
      ) : null}

      {view === 'open_password' ? (
        <section className="vk-card vk-vault-form">
          <div className="vk-eyebrow">{t('tresore.open_title')}</div>
          <h1 className="vk-page-title">{t('tresore.open_password_title')}</h1>
          <p className="vk-muted">{t('tresore.open_password_subtitle')}</p>
          <div className="vk-field-row">
            <span className="vk-path" data-testid="open-path">
              {selectedOpenPath || t('tresore.no_file_selected')}
            </span>
            <button type="button" className="vk-button" onClick={() => void chooseVaultFile()}>
              {t('tresore.select_file')}
            </button>
          </div>
          <div className="vk-field-row">
            <input
              className="vk-input"
              type={showOpenPassword ? 'text' : 'password'}
              placeholder={t('tresore.password_placeholder')}
              aria-label={t('tresore.password_placeholder')}
              value={openPassword}
              onChange={(e) => setOpenPassword(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void openWithPassword();
              }}
            />
            <button type="button" className="vk-button" onClick={() => setShowOpenPassword((s) => !s)}>
              {showOpenPassword ? t('common.hide_password') : t('common.show_password')}
            </button>
          </div>
          {recoveryOpenRequired ? (
            <section className="vk-subcard" data-testid="backup-section">
              <h2>{t('tresore.open_with_backup_title')}</h2>
              <p className="vk-muted">{t('tresore.open_with_backup_desc')}</p>
              <div className="vk-field-row">
                <span className="vk-path">{backupFileName ?? t('tresore.open_with_backup_file')}</span>
                <button type="button" className="vk-button" onClick={() => void chooseBackupFile()}>
                  {t('tresore.select_file')}
                </button>
              </div>
              <FormError message={sectionError} className="vk-error" icon={<Icon name="alert" color="rose" size={12} />} />
              <BackupWordsField label={t('tresore.open_with_backup_phrase')} value={phrase} onChange={setPhrase} onSubmit={() => void openWithBackup()} />
              <button type="button" className="vk-button vk-button--primary" disabled={!backupReady} onClick={() => void openWithBackup()}>
                {t('tresore.open_with_backup_cta')}
              </button>
            </section>
          ) : null}
          <div className="vk-button-row">
            <button type="button" className="vk-button" onClick={() => setView('select_type')}>
              {t('common.back')}
            </button>
            <button
              type="button"
              className="vk-button vk-button--primary"
              disabled={!selectedOpenPath || !openPassword || isOpeningVault}
              onClick={() => void openWithPassword()}
            >
              {isOpeningVault ? t('tresore.opening_vault') : t('tresore.open_vault_btn')}
            </button>
          </div>
          {isOpeningVault ? <PacedProgress /> : null}
        </section>
      ) : null}

      {view === 'step1_location' ? (
        <section className="vk-card vk-vault-form">
          <div className="vk-eyebrow">{t('tresore.step1_label')}</div>
          <h1 className="vk-page-title">{t('tresore.step1_title')}</h1>
          <p className="vk-muted">{t('tresore.step1_subtitle')}</p>
          <div className="vk-field-row">
            <span className="vk-path">{location_ || t('tresore.no_location')}</span>
            <button type="button" className="vk-button" onClick={() => void chooseLocation()}>
              {t('tresore.select_folder')}
            </button>
          </div>
          <label className="vk-field">
            <span>{t('tresore.filename_label')}</span>
            <div className="vk-field-row">
              <input className="vk-input" placeholder={t('tresore.filename_placeholder')} value={filename} onChange={(e) => setFilename(e.target.value)} />
              <span className="vk-mono">{camouflage}</span>
            </div>
          </label>
          {location_ ? <p className="vk-muted vk-mono">{`→ ${location_}/${filename}${camouflage}`}</p> : null}
          <div className="vk-field">
            <span>{t('tresore.camouflage_label')}</span>
            <small className="vk-muted">{t('tresore.camouflage_desc')}</small>
            <div className="vk-filter-bar">
              {CAMOUFLAGES.map((c) => (
                <button
                  key={c}
                  type="button"
                  className="vk-chip"
                  aria-pressed={camouflage === c}
                  onClick={() => {
                    camouflagePicked.current = true;
                    setCamouflage(c);
                  }}
                >
                  {c}
                </button>
              ))}
            </div>
          </div>
          <div className="vk-button-row">
            <button type="button" className="vk-button" onClick={() => setView('select_type')}>
              {t('common.back')}
            </button>
            <button type="button" className="vk-button vk-button--primary" disabled={!location_ || !filename} onClick={() => setView('step2_size')}>
              {t('common.next')}
            </button>
          </div>
        </section>
      ) : null}

      {view === 'step2_size' ? (
        <section className="vk-card vk-vault-form">
          <div className="vk-eyebrow">{t('tresore.step2_label')}</div>
          <h1 className="vk-page-title">{t('tresore.step2_title')}</h1>
          <p className="vk-muted">{t('tresore.step2_subtitle')}</p>
          <div role="radiogroup">
            {SIZES.map((s) => (
              <label key={s} className="vk-radio-row">
                <input type="radio" name="vault-size" checked={size === s} onChange={() => pickSize(s)} />
                <span>{t(`tresore.size_${s}`)}</span>
                <small className="vk-muted">{t(`tresore.size_${s}_desc`)}</small>
              </label>
            ))}
          </div>
          {size === 'custom' ? (
            <label className="vk-field">
              <span>{t('tresore.custom_size_label')}</span>
              <input className="vk-input" type="number" min={1} value={customMiB} onChange={(e) => setCustomMiB(e.target.value)} />
            </label>
          ) : null}
          <div className="vk-button-row">
            <button type="button" className="vk-button" onClick={() => setView('step1_location')}>
              {t('common.back')}
            </button>
            <button type="button" className="vk-button vk-button--primary" onClick={sizeNext}>
              {t('common.next')}
            </button>
          </div>
        </section>
      ) : null}

      {view === 'step3_password' ? (
        <section className="vk-card vk-vault-form">
          <div className="vk-eyebrow">{t('tresore.step3_label')}</div>
          <h1 className="vk-page-title">{t('tresore.step3_title')}</h1>
          <p className="vk-muted">{t('tresore.step3_subtitle')}</p>
          <input
            className="vk-input"
            type={showPassword ? 'text' : 'password'}
            placeholder={t('tresore.password_placeholder')}
            aria-label={t('tresore.password_placeholder')}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          {strength ? (
            <div className="vk-strength" data-testid="strength">
              <div style={{ width: `${strength.fraction * 100}%`, background: strength.color, height: 4 }} />
              <small style={{ color: strength.color }}>{t(strength.key)}</small>
            </div>
          ) : null}
          <input
            className="vk-input"
            type={showPassword ? 'text' : 'password'}
            placeholder={t('tresore.confirm_password')}
            aria-label={t('tresore.confirm_password')}
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
          <button type="button" className="vk-button" onClick={() => setShowPassword((s) => !s)}>
            {showPassword ? t('common.hide_password') : t('common.show_password')}
          </button>
          <div className="vk-button-row">
            <button type="button" className="vk-button" onClick={() => setView('step2_size')}>
              {t('common.back')}
            </button>
            <button type="button" className="vk-button vk-button--primary" disabled={!canCreate} onClick={() => void create()}>
              {isCreating ? t('common.creating') : t('tresore.create_vault_btn')}
            </button>
          </div>
        </section>
      ) : null}

      {view === 'creating' ? (
        <section className={`vk-creating${creatingDone ? ' vk-creating--done' : ''}`} data-testid="creating-view" role="status">
          <div className="vk-vault-door" aria-hidden="true">
            <Icon name={creatingDone ? 'check' : 'safe'} color={creatingDone ? 'blue' : 'em'} size={48} />
          </div>
          <h1 className="vk-page-title">{t(creatingDone ? 'tresore.creating_title_done' : 'tresore.creating_title')}</h1>
          <p>{t(creatingDone ? 'tresore.creating_status_done' : 'tresore.creating_status')}</p>
          <p className="vk-muted">{t(creatingDone ? 'tresore.creating_subtext_done' : 'tresore.creating_subtext')}</p>
          <PacedProgress done={creatingDone} />
        </section>
      ) : null}

      {view === 'file_browser' && marker === SESSION_MARKER ? (
        <VaultFileBrowser
          currentDir={currentDir}
          setCurrentDir={setCurrentDir}
          files={files}
          setFiles={setFiles}
          skipAutoload={skipAutoload}
          openInfo={openInfo}
          mergeOpenInfo={setOpenInfo}
          createdPath={createdPath}
          rescueProven={rescueProven}
          rescueBlockedReason={rescueBlockedReason}
          upgradeStatus={upgradeStatus}
          upgradeBusy={upgradeBusy}
          onRetryUpgrade={() => void upgradeAction(() => retryContainerUpgrade())}
          onUpgradeNow={() => void upgradeAction(() => upgradeContainerNow())}
          onCopyPath={() => void copyPath()}
          onReveal={() => void reveal()}
          onClose={() => setCloseOpen(true)}
        />
      ) : null}
      {vaultPath ? <span hidden data-testid="vault-path">{vaultPath}</span> : null}

      <Modal
        open={closeOpen}
        onClose={() => setCloseOpen(false)}
        icon="lock"
        iconColor="rose"
        title={t('tresore.browser_close_vault')}
        footer={
          <>
            <ModalButton onClick={() => setCloseOpen(false)}>{t('common.cancel')}</ModalButton>
            <ModalButton primary danger icon="lock" onClick={() => void confirmClose()}>
              {t('tresore.browser_close_vault')}
            </ModalButton>
          </>
        }
      >
        <p>{t('tresore.browser_close_vault_confirm')}</p>
      </Modal>
    </main>
  );
}
