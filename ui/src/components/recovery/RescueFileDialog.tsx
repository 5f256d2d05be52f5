import { useState } from 'react';
import { createInitialFileBackup } from '../../api';
import { isDesktopShell, saveDialog } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Modal, ModalButton } from '../Modal';
import { FormError } from '../FormError';
import { SetupStepBar } from '../setup/SetupStepBar';
import { useSetupScreenFlag } from './useSetupScreenFlag';

type Progress = 'none' | 'writing' | 'done';

/** The step that writes the first backup file. */
export function RescueFileDialog({ open, onDone, onBack }: { open: boolean; onDone: () => void; onBack: () => void }) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress>('none');
  const [error, setError] = useState<string | null>(null);
  useSetupScreenFlag(open);
  const working = progress === 'writing';

  const pick = async () => {
    try {
      const chosen = await saveDialog({
        title: t('login_seal.ort_rescue_heading'),
        defaultPath: t('login_seal.ort_backup_filename'),
        filters: [{ name: t('login_seal.ort_backup_filter'), extensions: ['vornakite-backup'] }],
      });
      if (!chosen) return;
      setPath(chosen);
      setProgress('none');
      setError(null);
    } catch {
      setError(t('login_seal.ort_failed_backup'));
    }
  };

  const check = async () => {
    if (!path || working) return;
    if (!isDesktopShell()) {
      setError(t('common.native_core_unavailable'));
      return;
    }
    setError(null);
    setProgress('writing');
    try {
      await createInitialFileBackup(path, undefined);
      setProgress('done');
    } catch {
      setProgress('none');
      setError(t('login_seal.ort_failed_backup'));
    }
  };

  const marker = (line: 0 | 1) => {
    if (progress === 'done') return 'done';
    if (progress === 'writing' && line === 0) return 'current';
    return 'idle';
  };

  return (
    <Modal
      open={open}
      dismissable={false}
      maxWidth={520}
      icon="save"
      iconColor="em"
      title={t('login_seal.ort_rescue_heading')}
      subtitle={t('login_seal.ort_rescue_sub')}
      footer={
        <>
          <ModalButton disabled={working} onClick={onBack}>
            {t('common.back')}
          </ModalButton>
          {progress === 'done' ? (
            <ModalButton primary onClick={onDone}>
              {t('login_seal.ort_continue')}
            </ModalButton>
          ) : (
            <ModalButton primary disabled={!path || working} onClick={() => void check()}>
              {working ? t('login_seal.ort_checking') : t('login_seal.ort_check')}
            </ModalButton>
          )}
        </>
      }
    >
      <div className="vk-field" data-testid="rescue-file">
        <SetupStepBar step={4} />
        <p className="vk-muted">{t('login_seal.ort_why_rescue')}</p>
        <span className="vk-label">{t('login_seal.ort_rescue_label')}</span>
        <span className="vk-mono">{path ?? t('login_seal.ort_rescue_none')}</span>
        <ModalButton disabled={working} onClick={() => void pick()}>
          {path ? t('login_seal.ort_rescue_other') : t('login_seal.ort_rescue_pick')}
        </ModalButton>
        {(
          [
            [0, 'login_seal.ort_step_open'],
            [1, 'login_seal.ort_step_all'],
          ] as const
        ).map(([line, key]) => (
          <div key={key} className="vk-ort-line" data-state={marker(line)}>
            <span className={`vk-ort-marker vk-ort-marker--${marker(line)}`} />
            {t(key)}
          </div>
        ))}
        <FormError message={error} className="vk-error-line" />
      </div>
    </Modal>
  );
}
