export { Providers } from './Providers';
export { markMediaActivity, lastMediaActivity } from './mediaActivity';
export { runLastAutomaticBackup } from './backup';
export { useBackendEvent } from './useBackendEvent';
export { PUBLIC_ROUTES } from './RouteGuard';
export { Logo } from './Logo';
