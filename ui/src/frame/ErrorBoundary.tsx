import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { useTranslation } from '../i18n';
import { Logo } from './Logo';

interface State {
  failed: boolean;
  attempt: number;
}

abstract class Boundary<P extends { children?: ReactNode }> extends Component<P, State> {
  state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    // Details stay out of release builds: they may carry what the page was showing.
    if (import.meta.env.DEV) console.error(error, info.componentStack);
  }

  retry = () => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }));
}

/** Outermost catch: outside the translation context, so its texts are fixed. */
export class ErrorBoundary extends Boundary<{ children?: ReactNode }> {
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="vk-fullscreen vk-center-column" role="alert">
        <Logo />
        <h1 className="vk-heading">Unerwarteter Fehler</h1>
        <p className="vk-muted">Ein unerwarteter Fehler ist aufgetreten. Bitte lade die Anwendung neu.</p>
        <button type="button" className="vk-button vk-button--primary" onClick={() => window.location.reload()}>
          Neu laden
        </button>
      </div>
    );
  }
}

function ErrorPage({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="vk-fullscreen vk-center-column" role="alert">
      <Logo />
      <h1 className="vk-heading">{t('error_page.title')}</h1>
      <p className="vk-muted">{t('error_page.message')}</p>
      <button type="button" className="vk-button vk-button--primary" onClick={onRetry}>
        {t('error_page.retry')}
      </button>
    </div>
  );
}

/** Replaces only the failed page; retrying renders the page anew. */
class PageBoundary extends Boundary<{ children?: ReactNode; path: string }> {
  componentDidUpdate(previous: { path: string }) {
    // The error view stands for the page that failed; another route (a lock sending the window
    // to /unlock, a redirect of the route guard) shows its own page again.
    if (this.state.failed && previous.path !== this.props.path) this.retry();
  }

  render() {
    if (this.state.failed) return <ErrorPage onRetry={this.retry} />;
    return <PageKey key={this.state.attempt}>{this.props.children}</PageKey>;
  }
}

export function PageErrorBoundary({ children }: { children?: ReactNode }) {
  const { pathname } = useLocation();
  return <PageBoundary path={pathname}>{children}</PageBoundary>;
}

function PageKey({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
