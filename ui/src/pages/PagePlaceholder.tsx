import { useLocation } from 'react-router';
import { Icon, Wordmark } from '../components/Icon';
import { useTranslation } from '../i18n';

/** Stands in for a page that this build does not have yet: says so, and offers no actions. */
export function PagePlaceholder({ titleKey, icon = 'layers' }: { titleKey?: string; icon?: string }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  return (
    <main className="vk-fullscreen vk-center-column vk-placeholder" data-route={pathname}>
      <Wordmark />
      <Icon name={icon} color="slate" size={40} />
      {titleKey ? <h1 className="vk-heading">{t(titleKey)}</h1> : null}
      <p className="vk-muted vk-mono">{pathname}</p>
      <p className="vk-muted">{t('common.not_available')}</p>
    </main>
  );
}
