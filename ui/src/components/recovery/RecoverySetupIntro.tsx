import { useTranslation } from '../../i18n';
import { Modal, ModalButton } from '../Modal';
import { SetupStepBar } from '../setup/SetupStepBar';
import { AudioGuideCard } from './AudioGuideCard';
import { useSetupScreenFlag } from './useSetupScreenFlag';

/** The first dialog of the set-up chain, with the spoken guide. */
export function RecoverySetupIntro({ open, onContinue }: { open: boolean; onContinue: () => void }) {
  const { t, locale } = useTranslation();
  useSetupScreenFlag(open);
  return (
    <Modal
      open={open}
      dismissable={false}
      maxWidth={520}
      icon="shield"
      iconColor="em"
      title={t('login_seal.intro_heading')}
      subtitle={t('login_seal.intro_sub')}
      footer={
        <ModalButton primary onClick={onContinue}>
          {t('login_seal.intro_continue')}
        </ModalButton>
      }
    >
      <div className="vk-field" data-testid="recovery-intro">
        <SetupStepBar step={1} />
        <div className="vk-box">
          <strong>{t('login_seal.intro_steps_title')}</strong>
          <span className="vk-muted">{t('login_seal.intro_steps_body')}</span>
        </div>
        <AudioGuideCard
          src={locale === 'en' ? '/anleitung-en.mp3' : '/anleitung-de.mp3'}
          title={t('login_seal.guide_title')}
          body={t('login_seal.guide_body')}
        />
        <p className="vk-footnote">{t('login_seal.intro_settings_note')}</p>
      </div>
    </Modal>
  );
}
