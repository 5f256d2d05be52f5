import { useState, type MouseEvent } from 'react';
import { isDesktopShell, openFirstPartyUrl } from '../../api';
import { Icon, Wordmark } from '../../components/Icon';
import { Modal } from '../../components/Modal';
import { useTranslation } from '../../i18n';
import { contactUrl, MAKER_NAME, MAKER_WEBSITE } from './logic';
import { useAppVersion } from './UpdateCard';

function MakerLink({ href, children }: { href: string; children: string }) {
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktopShell()) return;
    // Inside the shell the web view must not navigate: the shell opens the maker's page.
    e.preventDefault();
    openFirstPartyUrl(href).catch(() => {});
  };
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer" onClick={onClick}>
      {children}
    </a>
  );
}

/** The About trigger and its dialog. */
export function AboutDialog() {
  const { t, locale } = useTranslation();
  const version = useAppVersion();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="vk-button vk-full-width" onClick={() => setOpen(true)}>
        <Icon name="info" color="slate" size={14} /> {t('about.title')}
      </button>
      <Modal open={open} onClose={() => setOpen(false)} icon="info" title={t('about.title')}>
        <div className="vk-about">
          <img src="/brand-logo.png" alt="" width={48} height={48} />
          <Wordmark />
          <p className="vk-muted">{t('about.version', { version })}</p>
          <p>{t('about.description')}</p>
          <p>
            <MakerLink href={MAKER_WEBSITE}>{t('about.website')}</MakerLink> · <MakerLink href={contactUrl(locale)}>{t('about.contact')}</MakerLink>
          </p>
          <p className="vk-muted">{t('about.copyright', { maker: MAKER_NAME })}</p>
        </div>
      </Modal>
    </>
  );
}
