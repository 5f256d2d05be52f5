import { useEffect, useRef, useState } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { getEntries, listTotpEntries, lockApp } from '../api';
import { isDesktopShell } from '../bridge';
import { Icon, Wordmark } from '../components/Icon';
import { toast } from '../components/notices';
import { forgetSignIn } from '../frame/loginAttempt';
import { Logo } from '../frame/Logo';
import { runLastAutomaticBackup } from '../frame/backup';
import { useTranslation } from '../i18n';
import { isCurrentRoute, NAV_GROUPS, searchKeyHint, sucheOeffnen } from './navigation';

/** The last automatic backup may hold the lock for at most this long. */
export const LOCK_BACKUP_LIMIT_MS = 3000;

/** The fixed navigation rail on the left of every dashboard page. */
export function Sidebar() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [locking, setLocking] = useState(false);
  // Two clicks can arrive before the button is drawn disabled; the second starts no second lock.
  const lockRunning = useRef(false);

  useEffect(() => {
    // Warms the read cache so the entry pages opened next answer at once.
    if (!isDesktopShell()) return;
    getEntries().catch(() => {});
    listTotpEntries().catch(() => {});
  }, []);

  const lock = async () => {
    if (!isDesktopShell()) {
      toast.error(t('common.native_core_unavailable'));
      return;
    }
    if (lockRunning.current) return;
    lockRunning.current = true;
    setLocking(true);
    try {
      await runLastAutomaticBackup(LOCK_BACKUP_LIMIT_MS);
      await lockApp();
      forgetSignIn();
      toast.dismissAll();
      toast.success(t('sidebar.toast_locked'));
      navigate('/unlock', { replace: true });
    } catch {
      toast.error(t('sidebar.toast_lock_error'));
    } finally {
      lockRunning.current = false;
      setLocking(false);
    }
  };

  return (
    <aside className="vk-rail">
      <div className="vk-rail-head">
        <Logo size={32} className="vk-rail-logo" />
        <Wordmark />
      </div>
      <button type="button" className="vk-rail-search" onClick={sucheOeffnen}>
        <Icon name="search" color="slate" size={15} />
        <span className="vk-rail-search-text">{t('search.title')}</span>
        <kbd className="vk-rail-kbd">{searchKeyHint()}</kbd>
      </button>
      <nav className="vk-rail-nav">
        {NAV_GROUPS.map((group) => (
          <div key={group.labelKey} className="vk-rail-group">
            <div className="vk-rail-group-label">{t(group.labelKey)}</div>
            {group.entries.map((entry) => {
              const current = isCurrentRoute(pathname, entry.route);
              return (
                <Link
                  key={entry.route}
                  to={entry.route}
                  className={`vk-rail-link${current ? ' vk-rail-link--current' : ''}`}
                  aria-current={current ? 'page' : undefined}
                >
                  <Icon name={entry.icon} color={entry.color} size={17} />
                  <span className="vk-rail-link-label">{t(entry.labelKey)}</span>
                  {entry.badgeKey ? <span className="vk-rail-badge">{t(entry.badgeKey)}</span> : null}
                </Link>
              );
            })}
          </div>
        ))}
      </nav>
      <button type="button" className="vk-rail-lock" onClick={() => void lock()} disabled={locking}>
        <Icon name={locking ? 'refresh' : 'lock'} color="rose" size={16} className={locking ? 'vk-spin' : undefined} />
        <span>{t(locking ? 'sidebar.locking' : 'sidebar.lock_vault')}</span>
      </button>
    </aside>
  );
}
