import type { ReactNode } from 'react';
import { IconGradients } from '../components/Icon';
import { TranslationProvider } from '../i18n';
import { ActivityReporter } from './ActivityReporter';
import { CloseHandler } from './CloseHandler';
import { ErrorBoundary, PageErrorBoundary } from './ErrorBoundary';
import { FileBackupRefresher } from './FileBackupRefresher';
import { LanguageChooser } from './LanguageChooser';
import { RouteGuard } from './RouteGuard';
import { ScreenPrivacyOverlay } from './ScreenPrivacyOverlay';

/** The frame around every page; mounted once for the whole life of the document. */
export function Providers({ children }: { children: ReactNode }) {
  return (
    <ErrorBoundary>
      <TranslationProvider>
        <LanguageChooser>
          <RouteGuard>
            <IconGradients />
            <PageErrorBoundary>{children}</PageErrorBoundary>
            <ActivityReporter />
            <FileBackupRefresher />
            <CloseHandler />
            <ScreenPrivacyOverlay />
          </RouteGuard>
        </LanguageChooser>
      </TranslationProvider>
    </ErrorBoundary>
  );
}
