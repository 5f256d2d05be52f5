import { useTranslation } from '../i18n';
import { Icon, IconGradients } from '../components/Icon';
import { Logo } from './Logo';

export function LoadingView() {
  const { t } = useTranslation();
  return (
    <div className="vk-fullscreen vk-center-column" aria-busy="true">
      {/* The frame's own gradients sit beside the page, which is not there yet; without them the
          spinning glyph would have no paint. */}
      <IconGradients />
      <Logo className="vk-pulse" />
      <div className="vk-loading-line">
        <Icon name="sync" size={16} className="vk-spin" />
        <span>{t('router.loading')}</span>
      </div>
    </div>
  );
}
