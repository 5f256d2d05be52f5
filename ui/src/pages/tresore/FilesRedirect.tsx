import { useEffect } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { Icon } from '../../components/Icon';
import { useTranslation } from '../../i18n';

/** The old addresses of the vault pages: forwarded, with a spinner meanwhile. */
export function FilesRedirect({ to, textKey, keepQuery = false }: { to: string; textKey: 'files.redirect_vaults' | 'files.redirect_preview'; keepQuery?: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { search } = useLocation();
  useEffect(() => {
    navigate(`${to}${keepQuery ? search : ''}`, { replace: true });
  }, [navigate, to, search, keepQuery]);
  return (
    <main className="vk-page vk-center" role="status">
      <Icon name="refresh" color="em" size={22} className="vk-spin" />
      <p className="vk-muted">{t(textKey)}</p>
    </main>
  );
}
