import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { automaticBackupHealth, clearSecurityAudit, getSecurityAudit, isDesktopShell, takeUpdateNotice } from '../../api';
import { Icon, Wordmark } from '../../components/Icon';
import { toast } from '../../components/notices';
import { Logo } from '../../frame/Logo';
import { rememberSignInAudit } from '../../frame/signInAudit';
import { type TranslateFn, useTranslation } from '../../i18n';
import { ActivityPanel, Counters, DevicesPanel, RecentCredentials, SecurityScorePanel, ThreatMonitor } from './panels';

export const MANIPULATION_NOTICE_MS = 15_000;
export const FAILED_ATTEMPTS_NOTICE_MS = 8_000;

const HEALTH_PROBLEMS: Record<string, string> = {
  BACKUP_LOCATION_MISSING: 'backup_settings.health_location_missing',
  BACKUP_COVER_MISSING: 'backup_settings.health_cover_missing',
};

/** The notices a visit of the overview starts with. */
export async function runArrivalChecks(t: TranslateFn, onUpdateNotice: () => void): Promise<void> {
  if (!isDesktopShell()) return;
  const audit = getSecurityAudit<{ manipulationDetected?: unknown; failedAttemptsSinceLastLogin?: unknown }>().then(
    async (a) => {
      const failed = rememberSignInAudit(a);
      if (a?.manipulationDetected === true) {
        toast.error(t('dashboard.toast_manipulation_warning'), {
          duration: MANIPULATION_NOTICE_MS,
          icon: <Icon name="shieldAlert" color="rose" size={16} />,
        });
      } else if (failed > 0) {
        toast.warning(
          failed === 1 ? t('dashboard.toast_failed_attempt_singular') : t('dashboard.toast_failed_attempts_plural', { count: failed }),
          { duration: FAILED_ATTEMPTS_NOTICE_MS, icon: <Icon name="alert" color="amber" size={16} /> },
        );
      }
      await clearSecurityAudit();
    },
  );
  const health = automaticBackupHealth<{ enabled?: unknown; healthy?: unknown; problem?: unknown }>().then((h) => {
    if (h?.enabled !== true || h.healthy !== false) return;
    const key = (typeof h.problem === 'string' && HEALTH_PROBLEMS[h.problem]) || 'backup_settings.health_carrier_unreadable';
    toast.warning(t('backup_settings.health_problem_title'), {
      duration: Infinity,
      confirmLabel: t('backup_settings.health_understood'),
      description: (
        <span>
          {t(key)} <Link to="/dashboard/backup">{t('backup_settings.health_go_to_backup')}</Link>
        </span>
      ),
    });
  });
  // The back end hands the installed version's text once (null otherwise); true is read the same.
  const update = takeUpdateNotice<unknown>().then((due) => {
    if (due === true || (typeof due === 'string' && due.trim() !== '')) onUpdateNotice();
  });
  await Promise.allSettled([audit, health, update]);
}

function UpdateCard({ onDismiss }: { onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <section className="vk-card vk-update-card" data-testid="update-card">
      <div className="vk-page-head">
        <Icon name="checkCircle" color="em" size={22} />
        <h2 className="vk-section-title">{t('unlocking.post_unlock_title')}</h2>
      </div>
      <p>
        <Icon name="shield" color="em" size={14} /> {t('unlocking.post_unlock_version')}
      </p>
      <p>
        <Icon name="search" color="sky" size={14} /> {t('unlocking.post_unlock_checked')}
      </p>
      <p>
        <Icon name="lock" color="teal" size={14} /> {t('unlocking.post_unlock_data')}
      </p>
      <button type="button" className="vk-button vk-button--primary" onClick={onDismiss}>
        {t('unlocking.post_unlock_dismiss')}
      </button>
    </section>
  );
}

type PanelId = 'access' | 'analysis' | 'devices';
const PANELS: { id: PanelId; icon: string }[] = [
  { id: 'access', icon: 'key' },
  { id: 'analysis', icon: 'activity' },
  { id: 'devices', icon: 'devices' },
];

/** The first page after signing in: the vault's security state at a glance. */
export function OverviewPage() {
  const { t } = useTranslation();
  const [updateDue, setUpdateDue] = useState(false);
  const [panel, setPanel] = useState<PanelId>('access');
  const arrived = useRef(false);

  useEffect(() => {
    if (arrived.current) return;
    arrived.current = true;
    void runArrivalChecks(t, () => setUpdateDue(true));
    // Once per visit, in the language of the moment.
  }, [t]);

  return (
    <main className="vk-page">
      {updateDue ? <UpdateCard onDismiss={() => setUpdateDue(false)} /> : null}
      <header className="vk-page-head">
        <Logo size={64} />
        <div className="vk-page-heading">
          <div className="vk-page-head">
            <Wordmark />
            <span className="vk-badge">{t('dashboard.badge_command_center')}</span>
          </div>
          <p className="vk-muted">{t('dashboard.subtitle')}</p>
        </div>
        <span className="vk-badge">{t('dashboard.badge_local')}</span>
      </header>
      <Counters />
      <div className="vk-overview-columns">
        <ThreatMonitor limit={4} />
        <div className="vk-editor-column">
          <div className="vk-panel-pills" role="tablist">
            {PANELS.map((p) => (
              <button key={p.id} type="button" role="tab" className="vk-panel-pill" aria-selected={panel === p.id} onClick={() => setPanel(p.id)}>
                <Icon name={p.icon} color="em" size={15} />
                <span className="vk-panel-pill-text">
                  <span className="vk-muted">{t(`dashboard.panel_${p.id}_eyebrow`)}</span>
                  <strong>{t(`dashboard.panel_${p.id}_label`)}</strong>
                </span>
              </button>
            ))}
          </div>
          <h2 className="vk-section-title">{t(`dashboard.panel_${panel}_title`)}</h2>
          <p className="vk-muted">{t(`dashboard.panel_${panel}_description`)}</p>
          {panel === 'access' ? <RecentCredentials count={4} /> : null}
          {panel === 'analysis' ? (
            <>
              <SecurityScorePanel />
              <ActivityPanel full={false} />
            </>
          ) : null}
          {panel === 'devices' ? <DevicesPanel /> : null}
        </div>
      </div>
    </main>
  );
}
