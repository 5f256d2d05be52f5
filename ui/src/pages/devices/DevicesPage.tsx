import { useCallback, useEffect, useState } from 'react';
import { checkHardwareSecurity, forgetCachedReads, getSessionInfo, isDesktopShell, isHardwareKeyConnected, listHardwareKeys } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { useTranslation } from '../../i18n';
import { settle } from '../overview/panels';
import { startedAtMs } from '../overview/logic';
import { HardwareSealSection } from '../../components/seal/HardwareSealSection';
import { readWhileAlive, useAlive } from '../../frame/useAlive';

interface HardwareKey {
  id: string;
  name: string;
  registered: boolean;
  connected: boolean;
  keyType: string;
}

interface State {
  session: { startedAt?: unknown; hardwareKeyUsed?: unknown; carrierPath?: unknown } | null;
  hardware: { providerName?: unknown; counterValue?: unknown } | null;
  keys: HardwareKey[];
  anyConnected: boolean;
}

const EMPTY: State = { session: null, hardware: null, keys: [], anyConnected: false };

function toKeys(value: unknown): HardwareKey[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((k): k is Record<string, unknown> => typeof k === 'object' && k !== null)
    .map((k) => ({
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- an identifier may come as a number
      id: typeof k.id === 'string' ? k.id : String(k.id ?? ''),
      name: typeof k.name === 'string' ? k.name : '',
      registered: k.registered === true,
      connected: k.connected === true,
      keyType: typeof k.keyType === 'string' ? k.keyType : '',
    }));
}

export function formatSessionStart(startedAt: unknown, locale: string): string | null {
  const ms = startedAtMs(startedAt);
  if (ms === null) return null;
  return new Intl.DateTimeFormat(locale === 'de' ? 'de-DE' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
}

/** The desktop session, the security chip and the registered hardware keys. */
export function DevicesPage() {
  const { t, locale } = useTranslation();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [state, setState] = useState<State>(EMPTY);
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
      t('devices.error_load'),
      () =>
        Promise.all([
          settle<State['session']>(() => getSessionInfo(), null),
          settle<State['hardware']>(() => checkHardwareSecurity(), null),
          settle<unknown>(() => listHardwareKeys(), []),
          settle<unknown>(() => isHardwareKeyConnected(), false),
        ]),
      ([session, hardware, keys, any]) => setState({ session, hardware, keys: toKeys(keys), anyConnected: any === true }),
      () => setState(EMPTY),
    );
  }, [alive, t]);

  useEffect(() => {
    void load();
  }, [load]);

  const refresh = () => {
    // The chip and key reads are kept until a key change, the session for a minute: ask afresh.
    forgetCachedReads(true);
    void load();
  };

  const registered = state.keys.filter((k) => k.registered);
  const connected = state.keys.filter((k) => k.connected);
  const started = state.session ? formatSessionStart(state.session.startedAt, locale) : null;
  const provider = typeof state.hardware?.providerName === 'string' && state.hardware.providerName ? state.hardware.providerName : null;
  const counter = state.hardware?.counterValue;
  const carrier = typeof state.session?.carrierPath === 'string' && state.session.carrierPath ? state.session.carrierPath : '-';

  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="devices" color="sky" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('devices.title')}</h1>
          <p className="vk-muted">{t('devices.description')}</p>
        </div>
        <button type="button" className="vk-button" disabled={loading} onClick={refresh}>
          <Icon name="refresh" color="slate" size={14} className={loading ? 'vk-spin' : undefined} /> {t('common.refresh')}
        </button>
      </header>
      {error ? <p className="vk-form-error">{error}</p> : null}
      <div className="vk-counters">
        <div className="vk-card" data-testid="tile-session">
          <span className="vk-muted">{t('devices.active_session')}</span>
          <span className="vk-counter-value">{t(state.session ? 'common.active' : 'common.none')}</span>
          <span className="vk-muted">{started ? t('devices.session_started', { date: started }) : t('devices.no_active_session')}</span>
        </div>
        <div className="vk-card" data-testid="tile-keys">
          <span className="vk-muted">{t('devices.registered_keys')}</span>
          <span className="vk-counter-value">{registered.length}</span>
          <span className="vk-muted">{state.anyConnected ? t('devices.at_least_one') : t('devices.connected_count', { count: connected.length })}</span>
        </div>
        <div className="vk-card" data-testid="tile-provider">
          <span className="vk-muted">{t('devices.hw_provider')}</span>
          <span className="vk-counter-value">{provider ?? t('devices.hw_provider_unknown')}</span>
          <span className="vk-muted">{t('devices.counter', { value: typeof counter === 'number' || typeof counter === 'string' ? counter : '-' })}</span>
        </div>
      </div>
      <section className="vk-card">
        <h2 className="vk-section-title">{t('devices.current_session')}</h2>
        {state.session ? (
          <>
            <p>
              {t('devices.carrier')}
              <span className="vk-mono">{carrier}</span>
            </p>
            <p>
              {t('devices.hw_factor_used')}
              {t(state.session.hardwareKeyUsed === true ? 'common.yes' : 'common.no')}
            </p>
          </>
        ) : (
          <p className="vk-muted">{t('devices.no_session_data')}</p>
        )}
      </section>
      <section className="vk-card" data-testid="hw-keys">
        <h2 className="vk-section-title">{t('devices.hw_keys_heading')}</h2>
        {registered.length === 0 ? <p className="vk-muted">{t('devices.no_registered_keys')}</p> : null}
        {registered.map((k) => (
          <div key={k.id} className="vk-threat">
            <Icon name="usb" color="sky" size={16} />
            <div className="vk-threat-body">
              <div className="vk-threat-title">{k.name || t('devices.hw_key_fallback')}</div>
              <div className="vk-mono vk-muted">{k.id}</div>
            </div>
            <span className="vk-badge">{t(k.connected ? 'common.connected' : 'common.disconnected')}</span>
            <span className="vk-muted">{k.keyType}</span>
          </div>
        ))}
      </section>
      <HardwareSealSection />
    </main>
  );
}
