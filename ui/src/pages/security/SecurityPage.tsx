import { useCallback, useEffect, useState } from 'react';
import { checkHardwareSecurity, forgetCachedReads, getFileVaultStatus, getLockoutStatus, isDesktopShell, openFileVaultSettings } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { useTranslation } from '../../i18n';
import { ActivityPanel, SecurityScorePanel, settle, ThreatMonitor } from '../overview/panels';
import { signInFailures } from '../../frame/signInAudit';
import { readWhileAlive, useAlive } from '../../frame/useAlive';

interface State {
  lockout: { isLocked?: unknown; failedAttempts?: unknown } | null;
  // Failed attempts before this session, the same count the arrival notice told.
  failed: number;
  hardware: { providerName?: unknown } | null;
  disk: { supported?: unknown; enabled?: unknown } | null;
}

const EMPTY: State = { lockout: null, failed: 0, hardware: null, disk: null };

/** Lockout state, failed attempts, the security chip and disk encryption, then the full panels. */
export function SecurityPage() {
  const { t } = useTranslation();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [state, setState] = useState<State>(EMPTY);
  const [round, setRound] = useState(0);
  const alive = useAlive();

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setError(t('common.native_core_unavailable'));
      setState(EMPTY);
      setLoading(false);
      return;
    }
    await readWhileAlive(
      alive,
      { setLoading, setError },
      t('security_status.error_load'),
      () =>
        Promise.all([
          settle<State['lockout']>(() => getLockoutStatus(), null),
          settle<State['hardware']>(() => checkHardwareSecurity(), null),
          settle<State['disk']>(() => getFileVaultStatus(), null),
          signInFailures(),
        ]),
      ([lockout, hardware, disk, failed]) => setState({ lockout, failed, hardware, disk }),
      () => setState(EMPTY),
    );
  }, [alive, t]);

  useEffect(() => {
    void load();
  }, [load]);

  const refresh = () => {
    // The chip answer is kept until a key change and the lockout state for a minute: ask afresh.
    forgetCachedReads(true);
    setRound((r) => r + 1);
    void load();
  };

  const openDisk = async () => {
    try {
      await openFileVaultSettings();
    } catch {
      setError(t('security_status.disk_open_failed'));
    }
  };

  const locked = state.lockout?.isLocked === true;
  const failed = state.failed;
  const provider = typeof state.hardware?.providerName === 'string' ? state.hardware.providerName : '';
  const diskOn = state.disk?.enabled === true;

  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="shield" color="gold" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('security_status.title')}</h1>
          <p className="vk-muted">{t('security_status.description')}</p>
        </div>
        <button type="button" className="vk-button" disabled={loading} onClick={refresh}>
          <Icon name="refresh" color="slate" size={14} className={loading ? 'vk-spin' : undefined} /> {t('common.refresh')}
        </button>
      </header>
      {error ? <p className="vk-form-error">{error}</p> : null}
      <section className="vk-card" data-testid="status-card">
        <Icon name={locked ? 'alert' : 'shield'} color={locked ? 'amber' : 'em'} size={22} />
        <p>{t(locked ? 'security_status.lockout_active' : 'security_status.lockout_inactive')}</p>
        <p>
          {failed === 0
            ? t('security_status.failed_attempts_none')
            : failed === 1
              ? t('security_status.failed_attempts_one')
              : t('security_status.failed_attempts_some', { count: failed })}
        </p>
        <p>{provider ? t('security_status.anchor', { name: provider }) : t('security_status.anchor_unknown')}</p>
      </section>
      {state.disk?.supported === true ? (
        <section className="vk-card" data-testid="disk-card">
          <Icon name={diskOn ? 'shield' : 'alert'} color={diskOn ? 'em' : 'amber'} size={22} />
          <h2 className="vk-section-title">{t(diskOn ? 'security_status.disk_title_on' : 'security_status.disk_title_off')}</h2>
          <p className="vk-muted">{t(diskOn ? 'security_status.disk_body_on' : 'security_status.disk_body_off')}</p>
          {!diskOn ? (
            <>
              <button type="button" className="vk-button vk-button--primary" onClick={() => void openDisk()}>
                {t('security_status.disk_cta')}
              </button>
              <p className="vk-muted">{t('security_status.disk_cta_hint')}</p>
            </>
          ) : null}
        </section>
      ) : null}
      <ThreatMonitor key={`t${round}`} limit={6} />
      <SecurityScorePanel key={`s${round}`} />
      <ActivityPanel key={`a${round}`} full />
    </main>
  );
}
