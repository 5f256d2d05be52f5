import { useTranslation } from '../i18n';
import { Icon } from '../components/Icon';
import { Logo } from './Logo';

export function LoadingView() {
  const { t } = useTranslation();
  return (
    <div className="vk-fullscreen vk-center-column" aria-busy="true">
      <Logo className="vk-pulse" />
      <div className="vk-loading-line">
        <Icon name="sync" size={16} className="vk-spin" />
        <span>{t('router.loading')}</span>
      </div>
    </div>
  );
}
