import { useLayoutEffect } from 'react';
import { Outlet } from 'react-router';
import { BackgroundEffects } from './BackgroundEffects';
import { BackupSetupGate } from '../components/recovery/BackupSetupGate';
import { GlobalSearch } from './GlobalSearch';
import { RecoveryPhraseBanner } from './RecoveryPhraseBanner';
import { Sidebar } from './Sidebar';

export const RAIL_WIDTH = '16rem';

/** The frame of every page under /dashboard: rail, banner, page, search and the set-up gate. */
export function DashboardLayout() {
  useLayoutEffect(() => {
    // Dialogs render in a portal outside this tree and centre themselves by the rail width.
    const root = document.documentElement;
    root.style.setProperty('--vk-rail', RAIL_WIDTH);
    return () => {
      root.style.removeProperty('--vk-rail');
    };
  }, []);

  return (
    <div className="vk-dashboard">
      <BackgroundEffects />
      <Sidebar />
      <div className="vk-dashboard-content">
        <RecoveryPhraseBanner />
        <div className="vk-dashboard-page">
          <Outlet />
        </div>
      </div>
      <GlobalSearch />
      <BackupSetupGate />
    </div>
  );
}
