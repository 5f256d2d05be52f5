import { useEffect, useState } from 'react';
import { checkForUpdates } from '../../api';
import { appVersion } from '../../bridge';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/notices';
import { useTranslation } from '../../i18n';
import { formatCheckedTime, toUpdateResult, updateLine, type UpdateResult } from './logic';

/** The application version hint shared by the update card and the About dialog. */
export function useAppVersion(): string {
  const [version, setVersion] = useState('—');
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((v) => {
        if (alive && v) setVersion(v);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

/** The current version and a check for a newer one; it never downloads or installs. */
export function UpdateCard() {
  const { t, locale } = useTranslation();
  const version = useAppVersion();
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateResult | null>(null);
  const [lastChecked, setLastChecked] = useState<Date | null>(null);

  const check = async () => {
    setChecking(true);
    try {
      const answer = toUpdateResult(await checkForUpdates());
      setResult(answer);
      if (answer.status === 'UpToDate') toast.success(t('update.up_to_date'));
      else if (answer.status === 'Available') toast.info(t('update.available', { version: answer.version ?? '' }));
    } catch {
      setResult({ status: 'Error' });
      toast.error(t('update.error'));
    } finally {
      setLastChecked(new Date());
      setChecking(false);
    }
  };

  const line = result ? updateLine(result) : null;
  const lineText = line ? ('text' in line ? line.text : t(line.key, line.params)) : null;
  return (
    <section className="vk-card" data-testid="update-card">
      <h2 className="vk-section-title">{t('update.title')}</h2>
      <p>
        <span className="vk-muted">{t('update.current_version')}</span> <span className="vk-mono">{version}</span>
      </p>
      <button type="button" className="vk-button" disabled={checking} onClick={() => void check()}>
        <Icon name="refresh" color="slate" size={14} className={checking ? 'vk-spin' : undefined} /> {t(checking ? 'update.checking' : 'update.check_button')}
      </button>
      {result && lineText !== null ? (
        <p className={result.status === 'Error' ? 'vk-form-error' : undefined} data-testid="update-line">
          {result.status === 'UpToDate' ? <Icon name="check" color="em" size={14} /> : null}
          {result.status === 'Available' ? <Icon name="download" color="sky" size={14} /> : null} {lineText}
        </p>
      ) : null}
      {lastChecked && !checking ? <p className="vk-muted">{t('update.last_checked', { time: formatCheckedTime(lastChecked, locale) })}</p> : null}
    </section>
  );
}
