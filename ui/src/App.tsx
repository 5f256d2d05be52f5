import { Route, Routes } from 'react-router';
import { DashboardLayout } from './layout/DashboardLayout';
import { NotFoundPage } from './pages/NotFoundPage';
import { ContactsPage } from './pages/contacts/ContactsPage';
import { NotesPage } from './pages/notes/NotesPage';
import { GeneratorPage } from './pages/generator/GeneratorPage';
import { WalletsPage } from './pages/wallets/WalletsPage';
import { DevicesPage } from './pages/devices/DevicesPage';
import { OverviewPage } from './pages/overview/OverviewPage';
import { SecurityPage } from './pages/security/SecurityPage';
import { PasswordsPage } from './pages/passwords/PasswordsPage';
import { TfaPage } from './pages/tfa/TfaPage';
import { FilesRedirect } from './pages/tresore/FilesRedirect';
import { FileViewerPage } from './pages/tresore/FileViewerPage';
import { HiddenVaultsPage } from './pages/tresore/HiddenVaultsPage';
import { BackupPage } from './pages/backup/BackupPage';
import { CryptoPage } from './pages/crypto/CryptoPage';
import { ExchangePage } from './pages/exchange/ExchangePage';
import { SettingsPage } from './pages/settings/SettingsPage';
import { LandingPage } from './pages/LandingPage';
import { RecoveryPhraseSignInPage } from './pages/RecoveryPhraseSignInPage';
import { SetupPage } from './pages/SetupPage';
import { UnlockingPage } from './pages/UnlockingPage';
import { UnlockPage } from './pages/UnlockPage';

/** Every route of the interface. Pages that are not built yet show a placeholder. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<LandingPage />} />
      <Route path="/setup" element={<SetupPage />} />
      <Route path="/unlock" element={<UnlockPage />} />
      <Route path="/unlock/recovery-phrase" element={<RecoveryPhraseSignInPage />} />
      <Route path="/unlocking" element={<UnlockingPage />} />
      <Route element={<DashboardLayout />}>
        <Route path="/dashboard" element={<OverviewPage />} />
        <Route path="/dashboard/passwoerter" element={<PasswordsPage />} />
        <Route path="/dashboard/2fa" element={<TfaPage />} />
        <Route path="/dashboard/notizen" element={<NotesPage />} />
        <Route path="/dashboard/adressbuch" element={<ContactsPage />} />
        <Route path="/dashboard/wallets" element={<WalletsPage />} />
        <Route path="/dashboard/krypto" element={<CryptoPage />} />
        <Route path="/dashboard/generator" element={<GeneratorPage />} />
        <Route path="/dashboard/tresore" element={<HiddenVaultsPage />} />
        <Route path="/dashboard/tresore/preview" element={<FileViewerPage />} />
        <Route path="/dashboard/files" element={<FilesRedirect to="/dashboard/tresore" textKey="files.redirect_vaults" />} />
        <Route path="/dashboard/files/preview" element={<FilesRedirect to="/dashboard/tresore/preview" textKey="files.redirect_preview" keepQuery />} />
        <Route path="/dashboard/geraete" element={<DevicesPage />} />
        <Route path="/dashboard/sicherheit" element={<SecurityPage />} />
        <Route path="/dashboard/backup" element={<BackupPage />} />
        <Route path="/dashboard/exchange" element={<ExchangePage />} />
        <Route path="/dashboard/settings" element={<SettingsPage />} />
      </Route>
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
