import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { backupStatus } from '../api';
import { isDesktopShell } from '../bridge';
import { Icon } from '../components/Icon';
import { useTranslation } from '../i18n';

export const BANNER_POLL_MS = 30_000;

/** The amber strip above every dashboard page while no recovery phrase is enrolled. */
export function RecoveryPhraseBanner() {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let alive = true;
    const poll = () => {
      backupStatus<{ recoveryPhraseEnrolled?: unknown }>().then(
        (status) => {
          if (alive) setShown(status?.recoveryPhraseEnrolled === false);
        },
        () => {
          if (alive) setShown(false);
        },
      );
    };
    poll();
    const timer = setInterval(poll, BANNER_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  if (!shown) return null;
  return (
    <div className="vk-recovery-banner" role="status">
      <Icon name="alert" color="amber" size={16} />
      <span className="vk-recovery-banner-title">{t('recovery_banner.title')}:</span>
      <span className="vk-recovery-banner-text">{t('recovery_banner.message')}</span>
      <Link to="/dashboard/backup" className="vk-recovery-banner-link">
        {t('recovery_banner.action')}
      </Link>
    </div>
  );
}
