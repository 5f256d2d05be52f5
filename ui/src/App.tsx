import { Navigate, Route, Routes, useLocation } from 'react-router';
import { NotFoundPage } from './pages/NotFoundPage';
import { PagePlaceholder } from './pages/PagePlaceholder';
import { LandingPage } from './pages/LandingPage';
import { RecoveryPhraseSignInPage } from './pages/RecoveryPhraseSignInPage';
import { SetupPage } from './pages/SetupPage';
import { UnlockingPage } from './pages/UnlockingPage';
import { UnlockPage } from './pages/UnlockPage';

function ForwardToVaultPreview() {
  const { search } = useLocation();
  return <Navigate to={`/dashboard/tresore/preview${search}`} replace />;
}

/** Every route of the interface. Pages that are not built yet show a placeholder. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<LandingPage />} />
      <Route path="/setup" element={<SetupPage />} />
      <Route path="/unlock" element={<UnlockPage />} />
      <Route path="/unlock/recovery-phrase" element={<RecoveryPhraseSignInPage />} />
      <Route path="/unlocking" element={<UnlockingPage />} />
      <Route path="/dashboard" element={<PagePlaceholder titleKey="sidebar.dashboard" icon="dash" />} />
      <Route path="/dashboard/passwoerter" element={<PagePlaceholder titleKey="sidebar.passwords" icon="key" />} />
      <Route path="/dashboard/2fa" element={<PagePlaceholder titleKey="sidebar.tfa" icon="clock" />} />
      <Route path="/dashboard/notizen" element={<PagePlaceholder titleKey="sidebar.notes" icon="note" />} />
      <Route path="/dashboard/adressbuch" element={<PagePlaceholder titleKey="sidebar.contacts" icon="user" />} />
      <Route path="/dashboard/wallets" element={<PagePlaceholder titleKey="sidebar.wallets" icon="wallet" />} />
      <Route path="/dashboard/krypto" element={<PagePlaceholder titleKey="sidebar.crypto" icon="coins" />} />
      <Route path="/dashboard/generator" element={<PagePlaceholder icon="sparkles" />} />
      <Route path="/dashboard/tresore" element={<PagePlaceholder titleKey="sidebar.vaults" icon="safe" />} />
      <Route path="/dashboard/tresore/preview" element={<PagePlaceholder titleKey="sidebar.vaults" icon="file" />} />
      <Route path="/dashboard/files" element={<Navigate to="/dashboard/tresore" replace />} />
      <Route path="/dashboard/files/preview" element={<ForwardToVaultPreview />} />
      <Route path="/dashboard/geraete" element={<PagePlaceholder titleKey="sidebar.devices" icon="devices" />} />
      <Route path="/dashboard/sicherheit" element={<PagePlaceholder titleKey="sidebar.security" icon="shield" />} />
      <Route path="/dashboard/backup" element={<PagePlaceholder titleKey="sidebar.backup" icon="database" />} />
      <Route path="/dashboard/exchange" element={<PagePlaceholder titleKey="sidebar.exchange" icon="transfer" />} />
      <Route path="/dashboard/settings" element={<PagePlaceholder titleKey="sidebar.settings" icon="gear" />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
