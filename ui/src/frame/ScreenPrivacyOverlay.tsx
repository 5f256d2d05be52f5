import { useEffect, useState } from 'react';
import { Wordmark } from '../components/Icon';
import { useTranslation } from '../i18n';
import { Logo } from './Logo';

/**
 * Covers the window while it is not in the foreground. It hides; it does not lock.
 *
 * Files dragged from the desktop arrive while another program holds the focus, so the cover is
 * up: while such a drag is over the window the cover stays drawn but lets the drag through to the
 * page beneath, where the file browser takes the drop. The drag is over at the drop, at its end,
 * and, for one that left the window again, at the next pointer movement over the window, which
 * comes before any click there.
 */
export function ScreenPrivacyOverlay() {
  const { t } = useTranslation();
  const [covered, setCovered] = useState(false);
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    const start = () => setDragging(true);
    const over = () => setDragging(false);
    document.addEventListener('dragenter', start, true);
    document.addEventListener('drop', over, true);
    document.addEventListener('dragend', over, true);
    document.addEventListener('pointermove', over, true);
    return () => {
      document.removeEventListener('dragenter', start, true);
      document.removeEventListener('drop', over, true);
      document.removeEventListener('dragend', over, true);
      document.removeEventListener('pointermove', over, true);
    };
  }, []);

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
    <div
      className={`vk-privacy${covered ? ' vk-privacy--shown' : ''}${covered && dragging ? ' vk-privacy--passing' : ''}`}
      aria-hidden={!covered}
      data-testid="vk-privacy"
    >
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
