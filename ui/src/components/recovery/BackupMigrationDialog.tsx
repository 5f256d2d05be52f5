import { useCallback, useEffect, useRef, useState } from 'react';
import {
  automaticBackupHealth,
  completeMigration140,
  getRawErrorMessage,
  isNotAuthenticated,
  listBackupLocations,
  proveBackupTargets,
  refreshAutomaticBackup,
  removeBackupLocation,
} from '../../api';
import { useTranslation } from '../../i18n';
import { IconTile } from '../Icon';
import { Modal, ModalButton } from '../Modal';
import { FormError } from '../FormError';
import { toast } from '../notices';
import { AddBackupFolderDialog } from './AddBackupFolderDialog';
import { RecoveryPhrasePanel } from './RecoveryPhrasePanel';
import { RotatePhraseConfirmDialog } from './RotatePhraseConfirmDialog';
import { useAlive } from '../../frame/useAlive';
import { destinationStatusKey } from '../../pages/backup/logic';

export const MIGRATION_STEPS = ['thanks', 'file', 'words_intro', 'destinations', 'words', 'proof', 'done'] as const;
export type MigrationStep = (typeof MIGRATION_STEPS)[number];
const STEP_ICONS = ['checkCircle', 'folder', 'key', 'folder', 'shield', 'checkCircle', 'checkCircle'];
const SUBTITLES: Partial<Record<MigrationStep, string>> = {
  destinations: 'migration.destinations_body',
  words: 'migration.words_body',
  proof: 'migration.proof_body',
};

export interface BackupFolder {
  directory: string;
  syncKind?: string;
  carrierPath?: string;
}

interface TargetState {
  directory: string;
  written?: boolean;
  proven?: boolean;
  error?: string | null;
}

export interface ProofResult {
  directory: string;
  fileName?: string;
  proven?: boolean;
  entryCount?: number;
  error?: string | null;
}

const kindKey = (f: BackupFolder) =>
  f.syncKind === 'cloudSynced' ? 'backup_page.destinations_kind_cloud' : 'backup_page.destinations_kind_device';

function targetsOf(answer: unknown): TargetState[] {
  const targets = (answer as { targets?: unknown } | null)?.targets;
  return Array.isArray(targets) ? (targets as TargetState[]) : [];
}

export function proofLineKey(r: ProofResult): string {
  if (r.proven) return 'migration.proof_ok';
  if (r.error === 'unreachable') return 'migration.proof_unreachable';
  if (r.error === 'content_mismatch') return 'migration.proof_content_mismatch';
  return 'migration.proof_failed';
}

function lastSegment(path: string | undefined): string {
  if (!path) return '';
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

/** The destinations step: the backup folders, their state, adding and removing. */
function DestinationsStep({ onReady, onLocked }: { onReady: (ready: boolean) => void; onLocked: () => void }) {
  const { t, locale } = useTranslation();
  const [folders, setFolders] = useState<BackupFolder[]>([]);
  const [targets, setTargets] = useState<TargetState[]>([]);
  const [deferred, setDeferred] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [removing, setRemoving] = useState(false);
  const [adding, setAdding] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const load = useCallback(async () => {
    setLoading(true);
    setNote(null);
    setError(null);
    let list: BackupFolder[] = [];
    try {
      const answer = await listBackupLocations<BackupFolder[]>();
      list = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (isNotAuthenticated(e)) return onLocked();
    }
    let states: TargetState[] = [];
    let later = false;
    try {
      states = targetsOf(await refreshAutomaticBackup(locale));
    } catch (e) {
      if (isNotAuthenticated(e)) return onLocked();
      const raw = getRawErrorMessage(e);
      later = true;
      if (raw.includes('No recovery phrase is set up') || raw.includes('BACKUP_NOT_CONFIGURED')) {
        if (alive.current) setNote(t('migration.destinations_written_after_words'));
      } else if (alive.current) setError(t('migration.destinations_write_failed'));
      try {
        states = targetsOf(await automaticBackupHealth());
      } catch {
        states = [];
      }
    }
    if (!alive.current) return;
    setFolders(list);
    setTargets(states);
    setDeferred(later);
    setLoading(false);
  }, [locale, onLocked, t]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => onReady(folders.length > 0 && !loading), [folders, loading, onReady]);

  const remove = async (directory: string) => {
    if (removing) return;
    setRemoving(true);
    try {
      await removeBackupLocation(directory);
      toast.success(t('backup_page.destinations_removed'));
      await load();
    } catch (e) {
      if (isNotAuthenticated(e)) return onLocked();
      toast.error(t('backup_page.destinations_error_remove'));
    } finally {
      if (alive.current) setRemoving(false);
    }
  };

  const statusKey = (f: BackupFolder) => {
    const target = targets.find((x) => x.directory === f.directory);
    if (deferred && !target?.proven) return 'migration.destinations_status_pending';
    return destinationStatusKey(f.directory, targets);
  };

  return (
    <div className="vk-field" data-testid="destinations">
      {note ? <p className="vk-note-line">{note}</p> : null}
      <FormError message={error} className="vk-error-line" />
      {folders.length === 0 && !loading ? <p className="vk-muted">{t('backup_page.destinations_empty')}</p> : null}
      {folders.map((f) => (
        <div key={f.directory} className="vk-box">
          <span className="vk-mono">{f.directory}</span>
          <span className="vk-footnote">{t(kindKey(f))}</span>
          <span className="vk-muted">{t(statusKey(f))}</span>
          <ModalButton disabled={removing} onClick={() => void remove(f.directory)}>
            {t('backup_page.destinations_remove')}
          </ModalButton>
        </div>
      ))}
      <p className="vk-footnote">{t('backup_page.destinations_recommend')}</p>
      <p className="vk-footnote">{t('migration.destinations_local_ok')}</p>
      <ModalButton icon="folderPlus" onClick={() => setAdding(true)}>
        {t('backup_page.destinations_add')}
      </ModalButton>
      <AddBackupFolderDialog open={adding} onClose={() => setAdding(false)} onAdded={() => void load()} />
    </div>
  );
}

/** The one-time move to the new backup scheme. Not dismissable; Escape does nothing while open. */
export function BackupMigrationDialog({ open, onFinished, onLocked }: { open: boolean; onFinished: () => void; onLocked: () => void }) {
  const { t, locale } = useTranslation();
  const [step, setStep] = useState<MigrationStep>('thanks');
  const [ready, setReady] = useState(false);
  const [panelMode, setPanelMode] = useState<'verify-only' | 'rotate' | null>(null);
  const [confirmRotate, setConfirmRotate] = useState(false);
  const [finalizing, setFinalizing] = useState(false);
  const [notProven, setNotProven] = useState<string | null>(null);
  const [proofs, setProofs] = useState<ProofResult[]>([]);
  const [proofError, setProofError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [folders, setFolders] = useState<BackupFolder[]>([]);
  const [finishing, setFinishing] = useState(false);
  const [doneError, setDoneError] = useState<string | null>(null);
  const alive = useAlive();

  useEffect(() => {
    if (!open) {
      setStep('thanks');
      setPanelMode(null);
      setConfirmRotate(false);
    }
  }, [open]);

  // Escape is swallowed for the whole window while the dialog is open.
  useEffect(() => {
    if (!open) return;
    const swallow = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener('keydown', swallow, true);
    return () => window.removeEventListener('keydown', swallow, true);
  }, [open]);

  const locked = useCallback(() => {
    setPanelMode(null);
    onLocked();
  }, [onLocked]);

  const prove = useCallback(async () => {
    setChecking(true);
    setProofError(null);
    try {
      await refreshAutomaticBackup(locale).catch((e) => {
        if (isNotAuthenticated(e)) throw e;
      });
      const results = await proveBackupTargets<ProofResult[]>(locale);
      if (alive.current) setProofs(Array.isArray(results) ? results : []);
    } catch (e) {
      if (isNotAuthenticated(e)) return locked();
      if (alive.current) {
        setProofs([]);
        setProofError(t('migration.proof_error'));
      }
    } finally {
      if (alive.current) setChecking(false);
    }
  }, [alive, locale, locked, t]);

  useEffect(() => {
    if (open && step === 'proof') void prove();
    if (open && step === 'done') {
      listBackupLocations<BackupFolder[]>()
        .then((list) => alive.current && setFolders(Array.isArray(list) ? list : []))
        .catch(() => alive.current && setFolders([]));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a step starts its work once, not again for a new handler
  }, [open, step]);

  const panelDone = async () => {
    const mode = panelMode;
    setPanelMode(null);
    setFinalizing(true);
    if (mode === 'rotate') {
      try {
        await refreshAutomaticBackup(locale);
      } catch (e) {
        if (isNotAuthenticated(e)) {
          setFinalizing(false);
          return locked();
        }
      }
    }
    if (!alive.current) return;
    setFinalizing(false);
    setNotProven(null);
    setStep('proof');
  };

  const finish = async () => {
    if (finishing) return;
    setFinishing(true);
    setDoneError(null);
    try {
      await completeMigration140();
      if (alive.current) onFinished();
    } catch (e) {
      if (!alive.current) return;
      if (isNotAuthenticated(e)) return locked();
      if (getRawErrorMessage(e).includes('MIGRATION_NOT_PROVEN')) {
        setNotProven(t('migration.proof_not_proven'));
        setStep('proof');
      } else setDoneError(t('migration.done_error'));
    } finally {
      if (alive.current) setFinishing(false);
    }
  };

  const index = MIGRATION_STEPS.indexOf(step);
  const back = (to: MigrationStep, disabled = false) => (
    <ModalButton disabled={disabled} onClick={() => setStep(to)}>
      {t('common.back')}
    </ModalButton>
  );
  const next = (to: MigrationStep, key: string, disabled = false) => (
    <ModalButton primary disabled={disabled} onClick={() => setStep(to)}>
      {t(key)}
    </ModalButton>
  );

  let body = null;
  let footer = null;
  switch (step) {
    case 'thanks':
      body = <p className="vk-muted">{t('migration.thanks_body')}</p>;
      footer = next('file', 'migration.thanks_cta');
      break;
    case 'file':
      body = <p className="vk-muted">{t('migration.file_body')}</p>;
      footer = (
        <>
          {back('thanks')}
          {next('words_intro', 'migration.file_cta')}
        </>
      );
      break;
    case 'words_intro':
      body = (
        <div className="vk-field">
          <p className="vk-muted">{t('migration.words_intro_lead')}</p>
          <div className="vk-box">
            <strong>{t('migration.words_intro_login_label')}</strong>
            <span className="vk-muted">{t('migration.words_intro_login_body')}</span>
          </div>
          <div className="vk-box">
            <strong>{t('migration.words_intro_vault_label')}</strong>
            <span className="vk-muted">{t('migration.words_intro_vault_body')}</span>
          </div>
          <p className="vk-footnote">{t('migration.words_intro_keep')}</p>
        </div>
      );
      footer = (
        <>
          {back('file')}
          {next('destinations', 'migration.words_intro_cta')}
        </>
      );
      break;
    case 'destinations':
      body = <DestinationsStep onReady={setReady} onLocked={locked} />;
      footer = (
        <>
          {back('words_intro')}
          {next('words', 'common.next', !ready)}
        </>
      );
      break;
    case 'words':
      body = (
        <div className="vk-field">
          <button type="button" className="vk-row-button" onClick={() => setPanelMode('verify-only')}>
            <IconTile name="shield" color="em" size={34} />
            <span className="vk-row-text">
              <strong>{t('migration.words_verify_title')}</strong>
              <span className="vk-muted">{t('migration.words_verify_body')}</span>
            </span>
          </button>
          <button type="button" className="vk-row-button" onClick={() => setConfirmRotate(true)}>
            <IconTile name="key" color="gold" size={34} />
            <span className="vk-row-text">
              <strong>{t('migration.words_rotate_title')}</strong>
              <span className="vk-muted">{t('migration.words_rotate_body')}</span>
            </span>
          </button>
        </div>
      );
      footer = finalizing ? <p className="vk-muted">{t('migration.finalizing')}</p> : back('destinations');
      break;
    case 'proof': {
      const hint = proofError ?? notProven ?? (checking ? t('migration.proof_checking') : null);
      body = (
        <div className="vk-field" data-testid="proof">
          {proofs.map((r) => (
            <div key={r.directory} className="vk-ort-line">
              <IconTile name={r.proven ? 'check' : 'alert'} color={r.proven ? 'em' : 'rose'} size={28} />
              <span className="vk-row-text">
                <span className="vk-mono">{r.directory}</span>
                <span className="vk-footnote">{r.fileName}</span>
                <span className="vk-muted">{t(proofLineKey(r), { count: r.entryCount ?? 0 })}</span>
              </span>
            </div>
          ))}
          {hint ? <p className={proofError || notProven ? 'vk-error-line' : 'vk-muted'}>{hint}</p> : null}
          <ModalButton disabled={checking} onClick={() => void prove()}>
            {t('migration.proof_retry')}
          </ModalButton>
        </div>
      );
      footer = (
        <>
          {back('words')}
          {next('done', 'common.next', checking || !proofs.some((r) => r.proven))}
        </>
      );
      break;
    }
    case 'done': {
      const rows = folders.length
        ? folders.map((f) => ({
            directory: f.directory,
            fileName: proofs.find((p) => p.directory === f.directory)?.fileName ?? lastSegment(f.carrierPath),
            kind: kindKey(f),
          }))
        : proofs.map((p) => ({ directory: p.directory, fileName: p.fileName ?? '', kind: 'backup_page.destinations_kind_device' }));
      body = (
        <div className="vk-field">
          {rows.map((r) => (
            <div key={r.directory} className="vk-box">
              <span className="vk-mono">{r.directory}</span>
              <span className="vk-footnote">{r.fileName}</span>
              <span className="vk-muted">{t(r.kind)}</span>
            </div>
          ))}
          <p className="vk-muted">{t('migration.done_needs')}</p>
          <FormError message={doneError} className="vk-error-line" />
        </div>
      );
      footer = (
        <>
          {back('proof', finishing)}
          <ModalButton primary disabled={finishing} onClick={() => void finish()}>
            {t('common.done')}
          </ModalButton>
        </>
      );
      break;
    }
  }

  return (
    <>
      <Modal
        open={open && panelMode === null && !confirmRotate}
        dismissable={false}
        maxWidth={560}
        icon={STEP_ICONS[index]}
        iconColor="em"
        title={t(`migration.${step}_title`)}
        subtitle={SUBTITLES[step] ? t(SUBTITLES[step]) : undefined}
        footer={footer}
      >
        <div data-testid="migration" data-step={step}>
          {body}
        </div>
      </Modal>
      <RotatePhraseConfirmDialog
        open={open && confirmRotate}
        onClose={() => setConfirmRotate(false)}
        onConfirm={() => {
          setConfirmRotate(false);
          setPanelMode('rotate');
        }}
      />
      <RecoveryPhrasePanel
        open={open && panelMode !== null}
        mode={panelMode ?? 'verify-only'}
        mandatory
        onClose={() => setPanelMode(null)}
        onBack={() => setPanelMode(null)}
        onLocked={locked}
        onEnrolled={() => void panelDone()}
        onSwitchToRotate={() => {
          setPanelMode(null);
          setConfirmRotate(true);
        }}
      />
    </>
  );
}
