import { useEffect, useRef, useState } from 'react';
import { backupStatus, confirmLoginRecoverySetup } from '../../api';
import { isDesktopShell } from '../../bridge';
import { BackupMigrationDialog } from './BackupMigrationDialog';
import { RecoveryPhrasePanel } from './RecoveryPhrasePanel';
import { RecoverySetupIntro } from './RecoverySetupIntro';
import { RescueFileDialog } from './RescueFileDialog';

export type GateState = 'idle' | 'intro' | 'phrase' | 'ort' | 'umstieg';

interface BackupStatus {
  recoverySetupConfirmed?: boolean;
  recoveryPhraseEnrolled?: boolean;
  migration140Done?: boolean;
}

/** Where the gate opens for a `backup_status` answer. */
export function gateEntryState(status: BackupStatus | null | undefined): GateState {
  if (!status) return 'idle';
  if (status.recoverySetupConfirmed !== true) return status.recoveryPhraseEnrolled === true ? 'ort' : 'intro';
  if (status.migration140Done !== true) return 'umstieg';
  return 'idle';
}

/**
 * Blocks the dashboard until the way back in is set up. Mounted once by the dashboard layout; the
 * check runs once per mount.
 */
export function BackupSetupGate() {
  const [state, setState] = useState<GateState>('idle');
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current || !isDesktopShell()) return;
    checked.current = true;
    let active = true;
    backupStatus<BackupStatus>()
      .then((status) => {
        if (active) setState(gateEntryState(status));
      })
      .catch(() => {});
    return () => {
      active = false;
    };
  }, []);

  return (
    <>
      <RecoverySetupIntro open={state === 'intro'} onContinue={() => setState('phrase')} />
      <RecoveryPhrasePanel
        open={state === 'phrase'}
        mode="enroll"
        mandatory
        onClose={() => {}}
        onBack={() => setState('intro')}
        onLocked={() => setState('idle')}
        onEnrolled={() => setState('ort')}
      />
      <RescueFileDialog
        open={state === 'ort'}
        onBack={() => setState('phrase')}
        onDone={() => {
          confirmLoginRecoverySetup().catch(() => {});
          setState('idle');
        }}
      />
      <BackupMigrationDialog open={state === 'umstieg'} onFinished={() => setState('idle')} onLocked={() => setState('idle')} />
    </>
  );
}
