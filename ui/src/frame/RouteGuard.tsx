import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { resolveRoute } from '../api';
import { isDesktopShell } from '../bridge';
import { toast } from '../components/notices';
import { useTranslation } from '../i18n';
import { LoadingView } from './LoadingView';
import { Logo } from './Logo';

/** Routes that still render when the back end cannot be asked. */
export const PUBLIC_ROUTES: readonly string[] = ['/unlock', '/unlocking', '/', '/setup'];

interface RouteDecision {
  allowCurrent?: boolean;
  targetPath?: string;
  reason?: string;
}

function NativeCoreRequired() {
  const { t } = useTranslation();
  return (
    <div className="vk-fullscreen vk-center-column" role="alert">
      <Logo />
      <h1 className="vk-heading">{t('router.native_core_required')}</h1>
      <p className="vk-muted">{t('router.native_core_required_desc')}</p>
    </div>
  );
}

/** Shows the page only once the back end has cleared the current route. */
export function RouteGuard({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [visible, setVisible] = useState(false);
  const cleared = useRef(false);
  const current = useRef(pathname);
  current.current = pathname;
  const desktop = isDesktopShell();

  useEffect(() => {
    if (!desktop) return;
    let cancelled = false;
    const path = pathname;
    // Until one check has succeeded, no page shows before its own check has answered.
    if (!cleared.current) setVisible(false);
    resolveRoute<RouteDecision>(path).then(
      (decision) => {
        if (cancelled || current.current !== path) return;
        if (decision?.reason === 'vault_unlocked_without_entry_plane') {
          toast.warning(t('router.toast_no_stego_title'), { description: t('router.toast_no_stego_desc') });
        }
        const target = decision?.targetPath;
        if (decision?.allowCurrent === false && typeof target === 'string' && target !== path) {
          navigate(target, { replace: true });
          return;
        }
        cleared.current = true;
        setVisible(true);
      },
      () => {
        if (cancelled || current.current !== path) return;
        if (PUBLIC_ROUTES.includes(path)) {
          setVisible(true);
        } else {
          setVisible(false);
          navigate('/unlock', { replace: true });
        }
      },
    );
    return () => {
      cancelled = true;
    };
  }, [pathname, t, desktop, navigate]);

  if (!desktop) return <NativeCoreRequired />;
  if (visible) return <>{children}</>;
  return cleared.current ? null : <LoadingView />;
}
