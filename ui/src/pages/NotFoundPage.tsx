import { Link } from 'react-router';
import { Logo } from '../frame/Logo';
import { useTranslation } from '../i18n';

export function NotFoundPage() {
  const { t } = useTranslation();
  return (
    <div className="vk-fullscreen vk-center-column">
      <Logo />
      <h1 className="vk-heading">{t('not_found.title')}</h1>
      <p className="vk-muted">{t('not_found.message')}</p>
      <Link className="vk-button vk-button--primary" to="/dashboard">
        {t('not_found.back')}
      </Link>
    </div>
  );
}
