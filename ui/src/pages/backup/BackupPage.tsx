import { useCallback, useEffect, useRef, useState } from 'react';
import {
  automaticBackupHealth,
  backupStatus,
  createLoginBackup,
  getErrorMessage,
  isDesktopShell,
  listBackupLocations,
  removeBackupLocation,
  restoreLoginBackupFromFile,
  saveLoginBackupFile,
  verifyLoginBackupFile,
} from '../../api';
import { openDialog, saveDialog } from '../../bridge';
import { Icon, IconTile } from '../../components/Icon';
import { Modal, ModalButton } from '../../components/Modal';
import { toast } from '../../components/notices';
import { AddBackupFolderDialog, RecoveryPhrasePanel, RotatePhraseConfirmDialog } from '../../components/recovery';
import { TwelveWordGrid } from '../../components/TwelveWordGrid';
import { useTranslation } from '../../i18n';
import {
  BACKUP_EXTENSION,
  canRestore,
  destinationKindKey,
  destinationStatusKey,
  fileNameOf,
  formatClock,
  restoreBlocked,
  restoreErrorIsTargetNotEmpty,
  toLocations,
  toTargets,
  toVerifyResult,
  windowCanVerify,
  type BackupLocation,
  type HealthTarget,
} from './logic';

type Mode = 'create' | 'verify' | 'restore';

interface Status {
  recoveryPhraseEnrolled: boolean;
  entryCount: number;
}

function toStatus(value: unknown): Status | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  return { recoveryPhraseEnrolled: v.recoveryPhraseEnrolled === true, entryCount: typeof v.entryCount === 'number' ? v.entryCount : 0 };
}

/** Backup destinations and hand-made backup files: create, verify, restore. */
/** The button that picks a backup file, and the picked file's name under it. */
function BackupFileChoice({ path, pick, onPicked }: { path: string | null; pick: () => Promise<string | null>; onPicked: (path: string) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <button
        type="button"
        className="vk-button"
        onClick={() =>
          void pick().then((picked) => {
            if (picked) onPicked(picked);
          })
        }
      >
        <Icon name="file" color="sky" size={14} /> {t('backup_page.btn_pick_file')}
      </button>
      {path ? <p className="vk-mono">{fileNameOf(path)}</p> : null}
    </>
  );
}

export function BackupPage() {
  const { t, locale } = useTranslation();
  const [status, setStatus] = useState<Status | null>(null);
  const [mode, setMode] = useState<Mode>('create');
  const [createWords, setCreateWords] = useState('');
  const [creating, setCreating] = useState(false);
  const [bundle, setBundle] = useState<{ bundleBase64: string; entryCount: number } | null>(null);
  const [savingFile, setSavingFile] = useState(false);
  const [saved, setSaved] = useState(false);
  const [savedInfo, setSavedInfo] = useState<{ file: string; time: string } | null>(null);
  const [verifyPath, setVerifyPath] = useState<string | null>(null);
  const [verifyWords, setVerifyWords] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [verifyResult, setVerifyResult] = useState<ReturnType<typeof toVerifyResult>>(null);
  // Each new result is brought into view: it appears below the buttons, often under the fold.
  const verifyResultRef = useRef<HTMLParagraphElement | null>(null);
  useEffect(() => {
    if (verifyResult) verifyResultRef.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [verifyResult]);
  const [wordsWindowOpen, setWordsWindowOpen] = useState(false);
  const [restorePath, setRestorePath] = useState<string | null>(null);
  const [restoreWords, setRestoreWords] = useState('');
  const [restoring, setRestoring] = useState(false);
  const [restoredCount, setRestoredCount] = useState<number | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [rotateConfirmOpen, setRotateConfirmOpen] = useState(false);
  const [rotatePanelOpen, setRotatePanelOpen] = useState(false);
  const [locations, setLocations] = useState<BackupLocation[]>([]);
  const [targets, setTargets] = useState<HealthTarget[]>([]);
  const [removing, setRemoving] = useState<string | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const alive = useRef(true);
  const shell = isDesktopShell();

  const loadStatus = useCallback(async () => {
    try {
      const s = toStatus(await backupStatus());
      if (alive.current) setStatus(s);
    } catch (e) {
      toast.error(getErrorMessage(e, t('backup_page.error_load')));
    }
  }, [t]);

  const loadDestinations = useCallback(async () => {
    const [list, health] = await Promise.all([listBackupLocations().catch(() => []), automaticBackupHealth().catch(() => null)]);
    if (!alive.current) return;
    setLocations(toLocations(list));
    setTargets(toTargets(health));
  }, []);

  useEffect(() => {
    alive.current = true;
    if (isDesktopShell()) {
      void loadStatus();
      void loadDestinations();
    }
    return () => {
      alive.current = false;
    };
  }, [loadStatus, loadDestinations]);

  if (!shell) {
    return (
      <main className="vk-page">
        <p className="vk-form-error">{t('common.native_core_unavailable')}</p>
      </main>
    );
  }

  const enrolled = status?.recoveryPhraseEnrolled === true;
  const filters = [{ name: t('backup_page.file_filter_name'), extensions: [BACKUP_EXTENSION] }];

  const pickFile = async (): Promise<string | null> => {
    try {
      const picked = await openDialog({ title: t('backup_page.open_dialog_title'), filters, multiple: false });
      return Array.isArray(picked) ? (picked[0] ?? null) : picked;
    } catch (e) {
      toast.error(getErrorMessage(e, t('backup_page.error_pick')));
      return null;
    }
  };

  const remove = async (directory: string) => {
    if (removing !== null) return;
    setRemoving(directory);
    try {
      await removeBackupLocation(directory);
      toast.success(t('backup_page.destinations_removed'));
      await loadDestinations();
    } catch {
      toast.error(t('backup_page.destinations_error_remove'));
    } finally {
      if (alive.current) setRemoving(null);
    }
  };

  const create = async () => {
    if (creating) return;
    if (!createWords.trim()) {
      toast.error(t('backup_page.error_no_phrase'));
      return;
    }
    setCreating(true);
    try {
      const answer = (await createLoginBackup<Record<string, unknown>>(createWords)) ?? {};
      setBundle({
        bundleBase64: typeof answer.bundleBase64 === 'string' ? answer.bundleBase64 : '',
        entryCount: typeof answer.entryCount === 'number' ? answer.entryCount : 0,
      });
      setSaved(false);
      setSavedInfo(null);
      setCreateWords('');
      toast.success(t('backup_page.prepared_toast'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('backup_page.error_create')));
    } finally {
      setCreating(false);
    }
  };

  const save = async () => {
    if (!bundle) return;
    setSavingFile(true);
    try {
      const path = await saveDialog({ title: t('backup_page.save_dialog_title'), defaultPath: t('backup_page.default_filename'), filters });
      if (!path) return;
      await saveLoginBackupFile(bundle.bundleBase64, path);
      setSavedInfo({ file: fileNameOf(path), time: formatClock(new Date(), locale) });
      setSaved(true);
      toast.success(t('backup_page.saved_toast'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('backup_page.error_save')));
    } finally {
      setSavingFile(false);
    }
  };

  const verify = async (fromWindow: boolean) => {
    if (verifying) return;
    if (!verifyPath) {
      toast.error(t('backup_page.error_no_file'));
      return;
    }
    setVerifying(true);
    try {
      const words = verifyWords.trim() ? verifyWords : null;
      const result = toVerifyResult(await verifyLoginBackupFile(verifyPath, words));
      setVerifyResult(result);
      if (fromWindow) {
        setWordsWindowOpen(false);
        setVerifyWords('');
      }
    } catch (e) {
      toast.error(getErrorMessage(e, t('backup_page.error_verify')));
    } finally {
      setVerifying(false);
    }
  };

  const restore = async () => {
    if (restoring || restoreBlocked(status?.entryCount)) return;
    if (!restoreWords.trim()) {
      toast.error(t('backup_page.error_no_phrase'));
      return;
    }
    if (!restorePath) {
      toast.error(t('backup_page.error_no_file'));
      return;
    }
    setRestoring(true);
    try {
      const answer = (await restoreLoginBackupFromFile<Record<string, unknown>>(restorePath, restoreWords)) ?? {};
      setRestoredCount(typeof answer.restoredEntryCount === 'number' ? answer.restoredEntryCount : 0);
      setRestoreWords('');
      toast.success(t('backup_page.restored_toast'));
      await loadStatus();
    } catch (e) {
      toast.error(restoreErrorIsTargetNotEmpty(e) ? t('backup_page.error_target_not_empty') : getErrorMessage(e, t('backup_page.error_restore')));
    } finally {
      setRestoring(false);
    }
  };

  const reloadStatusAfterPanel = () => {
    setPanelOpen(false);
    setRotatePanelOpen(false);
    void loadStatus();
  };

  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="safe" color="em" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('backup_page.title')}</h1>
          <p className="vk-muted">{t('backup_page.subtitle')}</p>
        </div>
      </header>
      <p className="vk-muted">{t('backup_page.e2e_note')}</p>
      <p className="vk-muted">{t('backup_page.offsite_note')}</p>

      <section className="vk-card" data-testid="backup-destinations">
        <h2 className="vk-section-title">{t('backup_page.destinations_title')}</h2>
        <p className="vk-muted">{t('backup_page.destinations_intro')}</p>
        {locations.length === 0 ? <p className="vk-muted">{t('backup_page.destinations_empty')}</p> : null}
        {locations.map((l) => (
          <div key={l.directory} className="vk-threat" data-testid="backup-destination">
            <Icon name="folder" color="sky" size={16} />
            <div className="vk-threat-body">
              <div className="vk-threat-title vk-mono">{l.directory}</div>
              <div className="vk-muted">
                {t(destinationKindKey(l))} · {t(destinationStatusKey(l.directory, targets))}
              </div>
            </div>
            <button type="button" className="vk-button" disabled={!enrolled || removing !== null} onClick={() => void remove(l.directory)}>
              {t('backup_page.destinations_remove')}
            </button>
          </div>
        ))}
        <p className="vk-muted">{t('backup_page.destinations_honest')}</p>
        <p className="vk-muted">{t('backup_page.destinations_recommend')}</p>
        <button type="button" className="vk-button" disabled={!enrolled} onClick={() => setAddOpen(true)}>
          <Icon name="folderPlus" color="em" size={14} /> {t('backup_page.destinations_add')}
        </button>
      </section>

      <div className="vk-chips" role="tablist">
        {(
          [
            ['create', 'backup_page.tab_create', 'save'],
            ['verify', 'backup_page.tab_verify', 'shield'],
            ['restore', 'backup_page.tab_restore', 'restore'],
          ] as const
        ).map(([m, label, icon]) => (
          <button key={m} type="button" role="tab" className="vk-chip" aria-selected={mode === m} aria-pressed={mode === m} onClick={() => setMode(m)}>
            <Icon name={icon} color="slate" size={14} /> {t(label)}
          </button>
        ))}
      </div>

      {mode === 'create' ? (
        <section className="vk-card" data-testid="backup-create">
          {status !== null && !enrolled ? (
            <div data-testid="need-phrase">
              <h2 className="vk-section-title">{t('backup_page.need_phrase_title')}</h2>
              <p className="vk-muted">{t('backup_page.need_phrase_desc')}</p>
              <button type="button" className="vk-button" onClick={() => setPanelOpen(true)}>
                {t('backup_page.need_phrase_cta')}
              </button>
            </div>
          ) : bundle === null ? (
            <>
              <h2 className="vk-section-title">{t('backup_page.create_heading')}</h2>
              <p className="vk-muted">{t('backup_page.create_desc')}</p>
              <p>{t('backup_page.phrase_label')}</p>
              <TwelveWordGrid value={createWords} onChange={setCreateWords} onSubmit={() => void create()} />
              <button type="button" className="vk-button" disabled={creating} onClick={() => void create()}>
                {t(creating ? 'backup_page.creating' : 'backup_page.btn_create')}
              </button>
            </>
          ) : (
            <div data-testid="backup-prepared">
              <h2 className="vk-section-title">
                {saved && savedInfo ? t('backup_page.saved_heading', { file: savedInfo.file, time: savedInfo.time }) : t('backup_page.prepared_heading')}
              </h2>
              <p className="vk-muted">{t(saved ? 'backup_page.saved_desc' : 'backup_page.created_desc', { count: bundle.entryCount })}</p>
              <div className="vk-chips">
                <button type="button" className="vk-button" disabled={savingFile} onClick={() => void save()}>
                  {savingFile ? (
                    t('backup_page.saving')
                  ) : saved ? (
                    <>
                      <Icon name="check" color="em" size={14} /> {t('backup_page.saved')}
                    </>
                  ) : (
                    t('backup_page.btn_save_file')
                  )}
                </button>
                <button
                  type="button"
                  className="vk-button"
                  onClick={() => {
                    setBundle(null);
                    setSaved(false);
                    setSavedInfo(null);
                  }}
                >
                  {t('backup_page.btn_new')}
                </button>
              </div>
            </div>
          )}
          {enrolled ? (
            <button type="button" className="vk-button" onClick={() => setRotateConfirmOpen(true)}>
              <Icon name="refresh" color="slate" size={14} /> {t('backup_page.rotate_phrase_cta')}
            </button>
          ) : null}
        </section>
      ) : null}

      {mode === 'verify' ? (
        <section className="vk-card" data-testid="backup-verify">
          <h2 className="vk-section-title">{t('backup_page.verify_heading')}</h2>
          <p className="vk-muted">{t('backup_page.verify_desc')}</p>
          <BackupFileChoice
            path={verifyPath}
            pick={pickFile}
            onPicked={(path) => {
              setVerifyPath(path);
              setVerifyResult(null);
            }}
          />
          <div className="vk-chips">
            <button type="button" className="vk-button" disabled={!verifyPath} onClick={() => setWordsWindowOpen(true)}>
              {t('backup_page.btn_open_phrase_window')}
            </button>
            <button type="button" className="vk-button" disabled={verifying} onClick={() => void verify(false)}>
              {t(verifying ? 'backup_page.verifying' : 'backup_page.btn_verify')}
            </button>
          </div>
          {verifyResult ? (
            <p
              ref={verifyResultRef}
              data-testid="verify-result"
              className={verifyResult.status === 'ok' ? 'vk-ok-text' : verifyResult.status === 'factor_missing' ? 'vk-warning-text' : 'vk-form-error'}
            >
              {verifyResult.status === 'ok'
                ? t('backup_page.verify_ok', { count: verifyResult.entryCount })
                : verifyResult.status === 'factor_missing'
                  ? t('backup_page.verify_factor_missing')
                  : t('backup_page.verify_unreadable')}
            </p>
          ) : null}
          <Modal
            open={wordsWindowOpen}
            onClose={() => {
              setWordsWindowOpen(false);
              setVerifyWords('');
            }}
            icon="shield"
            title={t('backup_page.phrase_window_heading')}
            subtitle={verifyPath ? fileNameOf(verifyPath) : undefined}
            footer={
              <>
                <ModalButton
                  icon="x"
                  onClick={() => {
                    setWordsWindowOpen(false);
                    setVerifyWords('');
                  }}
                >
                  {t('common.cancel')}
                </ModalButton>
                <ModalButton primary disabled={!windowCanVerify(verifyWords, verifying)} onClick={() => void verify(true)}>
                  {t('backup_page.btn_verify')}
                </ModalButton>
              </>
            }
          >
            <p>{t('backup_page.phrase_window_body')}</p>
            <TwelveWordGrid
              autoFocus
              value={verifyWords}
              onChange={setVerifyWords}
              onSubmit={() => {
                if (windowCanVerify(verifyWords, verifying)) void verify(true);
              }}
            />
          </Modal>
        </section>
      ) : null}

      {mode === 'restore' ? (
        <section className="vk-card" data-testid="backup-restore">
          {restoredCount !== null ? null : restoreBlocked(status?.entryCount) ? (
            <p className="vk-form-error" data-testid="restore-blocked">
              {t('backup_page.restore_blocked', { count: status!.entryCount })}
            </p>
          ) : (
            <p className="vk-warning-text" data-testid="restore-warn">
              {t('backup_page.restore_warn')}
            </p>
          )}
          <BackupFileChoice
            path={restorePath}
            pick={pickFile}
            onPicked={(path) => {
              setRestorePath(path);
              setRestoredCount(null);
            }}
          />
          <p>{t('backup_page.phrase_label')}</p>
          <TwelveWordGrid value={restoreWords} onChange={setRestoreWords} onSubmit={() => void restore()} />
          <button
            type="button"
            className="vk-button"
            disabled={!canRestore({ restoring, entryCount: status?.entryCount, path: restorePath })}
            onClick={() => void restore()}
          >
            {t(restoring ? 'backup_page.restoring' : 'backup_page.btn_restore')}
          </button>
          {restoredCount !== null ? (
            <p className="vk-ok-text" data-testid="restore-done">
              {t('backup_page.restored', { count: restoredCount })}
            </p>
          ) : null}
        </section>
      ) : null}

      <RecoveryPhrasePanel open={panelOpen} mode="enroll" onClose={() => setPanelOpen(false)} onEnrolled={reloadStatusAfterPanel} />
      <RotatePhraseConfirmDialog
        open={rotateConfirmOpen}
        onClose={() => setRotateConfirmOpen(false)}
        onConfirm={() => {
          setRotateConfirmOpen(false);
          setRotatePanelOpen(true);
        }}
      />
      <RecoveryPhrasePanel open={rotatePanelOpen} mode="rotate" onClose={reloadStatusAfterPanel} onEnrolled={reloadStatusAfterPanel} />
      <AddBackupFolderDialog
        open={addOpen}
        onClose={() => setAddOpen(false)}
        onAdded={() => {
          setAddOpen(false);
          void loadDestinations();
        }}
      />
    </main>
  );
}
