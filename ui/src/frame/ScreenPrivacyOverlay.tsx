import { useEffect, useState } from 'react';
import { Wordmark } from '../components/Icon';
import { useTranslation } from '../i18n';
import { Logo } from './Logo';

/** Covers the window while it is not in the foreground. It hides; it does not lock. */
export function ScreenPrivacyOverlay() {
  const { t } = useTranslation();
  const [covered, setCovered] = useState(false);

  useEffect(() => {
    const onVisibility = () => setCovered(document.visibilityState === 'hidden');
    const onBlur = () => setCovered(true);
    const onFocus = () => setCovered(false);
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  return (
    <div className={`vk-privacy${covered ? ' vk-privacy--shown' : ''}`} aria-hidden={!covered} data-testid="vk-privacy">
      {covered ? (
        <div className="vk-center-column">
          <Logo className="vk-privacy-logo" />
          <Wordmark />
          <p className="vk-muted">{t('screen_protection.subtitle')}</p>
          <p className="vk-privacy-status">
            <span className="vk-privacy-dot" />
            {t('screen_protection.locked')}
          </p>
        </div>
      ) : null}
    </div>
  );
}
