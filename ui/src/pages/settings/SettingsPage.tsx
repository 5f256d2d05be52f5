import { useCallback, useEffect, useState } from 'react';
import { Link } from 'react-router';
import { getErrorMessage, getSettings, isDesktopShell, setAutoLockTimeout, setClipboardClear, setStrictHostMatching } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { toast } from '../../components/notices';
import { HardwareSealSection } from '../../components/seal';
import { LANGUAGES, useTranslation } from '../../i18n';
import { AboutDialog } from './AboutDialog';
import { HardwareKeyList } from './HardwareKeyList';
import { AUTO_LOCK_CHOICES, clipboardDelay, STRICT_HOST_MATCHING_AVAILABLE, strictSwitchShown, toSettings, type SettingsValues } from './logic';
import { UpdateCard } from './UpdateCard';
import { readWhileAlive, useAlive } from '../../frame/useAlive';

/** The settings the user may change directly, the language, hardware keys, updates and About. */
export function SettingsPage() {
  const { t, locale, setLocale } = useTranslation();
  const [loading, setLoading] = useState(true);
  const [values, setValues] = useState<SettingsValues | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();
  const shell = isDesktopShell();

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setLoading(false);
      return;
    }
    await readWhileAlive(alive, { setLoading, setError }, t('app_settings.error_load'), getSettings, (v) => setValues(toSettings(v)));
  }, [alive, t]);

  useEffect(() => {
    void load();
  }, [load]);

  const chooseAutoLock = async (minutes: number) => {
    try {
      await setAutoLockTimeout(minutes);
      if (!alive.current) return;
      setValues((v) => (v ? { ...v, autoLockMinutes: minutes } : v));
      toast.success(t('app_settings.toast_autolock'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('app_settings.error_autolock')));
    }
  };

  const toggleClipboard = async (current: SettingsValues) => {
    const enabled = !current.clearClipboard;
    try {
      await setClipboardClear(enabled, clipboardDelay(current));
      if (!alive.current) return;
      setValues((v) => (v ? { ...v, clearClipboard: enabled } : v));
      toast.success(t('app_settings.toast_clipboard'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('app_settings.error_clipboard')));
    }
  };

  const toggleStrict = async (current: SettingsValues) => {
    if (!STRICT_HOST_MATCHING_AVAILABLE) return;
    const enabled = !current.strictHostMatching;
    try {
      await setStrictHostMatching(enabled);
      if (!alive.current) return;
      setValues((v) => (v ? { ...v, strictHostMatching: enabled } : v));
      toast.success(t('app_settings.toast_strict_match'));
    } catch (e) {
      toast.error(getErrorMessage(e, t('app_settings.error_strict_match')));
    }
  };

  const strict = values ? strictSwitchShown(values) : null;
  const languageCard = (
    <section className="vk-card">
      <h2 className="vk-section-title">{t('app_settings.language_title')}</h2>
      <div className="vk-chips">
        {LANGUAGES.map((l) => (
          <button key={l.code} type="button" className="vk-chip" aria-pressed={locale === l.code} onClick={() => setLocale(l.code)}>
            {l.label}
          </button>
        ))}
      </div>
    </section>
  );
  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="gear" color="slate" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('app_settings.title')}</h1>
          <p className="vk-muted">{t('app_settings.description')}</p>
        </div>
        <button type="button" className="vk-button" disabled={loading} onClick={() => void load()}>
          <Icon name="refresh" color="slate" size={14} className={loading ? 'vk-spin' : undefined} /> {t('app_settings.btn_reload')}
        </button>
      </header>
      {!shell ? <p className="vk-form-error">{t('common.native_core_unavailable')}</p> : null}
      {error ? (
        <p className="vk-form-error" role="alert">
          {error}
        </p>
      ) : null}
      {shell && !values && !loading ? <p className="vk-muted">{t('app_settings.no_data')}</p> : null}
      {values ? (
        <>
          <section className="vk-card">
            <h2 className="vk-section-title">{t('app_settings.backup_title')}</h2>
            <p className="vk-muted">{t('app_settings.backup_desc')}</p>
            <div className="vk-chips">
              <Link className="vk-button" to="/dashboard/backup">
                {t('app_settings.backup_open')}
              </Link>
              <Link className="vk-button" to="/dashboard/exchange">
                {t('app_settings.exchange_open')}
              </Link>
            </div>
          </section>
          <section className="vk-card">
            <h2 className="vk-section-title">{t('app_settings.auto_lock')}</h2>
            <div className="vk-chips" data-testid="auto-lock-choices">
              {AUTO_LOCK_CHOICES.map((m) => (
                <button key={m} type="button" className="vk-chip" aria-pressed={values.autoLockMinutes === m} onClick={() => void chooseAutoLock(m)}>
                  {t('app_settings.minutes_suffix', { minutes: m })}
                </button>
              ))}
            </div>
          </section>
          <section className="vk-card">
            <label className="vk-switch">
              <input type="checkbox" checked={values.clearClipboard} onChange={() => void toggleClipboard(values)} /> {t('app_settings.clipboard')}
            </label>
            <p className="vk-muted">{t('app_settings.clipboard_current', { seconds: clipboardDelay(values) })}</p>
            <label className="vk-switch">
              <input type="checkbox" checked={strict!.checked} disabled={strict!.disabled} onChange={() => void toggleStrict(values)} /> {t('app_settings.strict_match')}
              {!STRICT_HOST_MATCHING_AVAILABLE ? <span className="vk-badge">{t('app_settings.coming_soon_badge')}</span> : null}
            </label>
            <p className="vk-muted">{t('app_settings.strict_match_hint')}</p>
          </section>
          {languageCard}
          <HardwareSealSection />
          <HardwareKeyList />
        </>
      ) : (
        languageCard
      )}
      <div className="vk-counters">
        <UpdateCard />
      </div>
      <AboutDialog />
    </main>
  );
}
