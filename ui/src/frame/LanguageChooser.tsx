import { type ReactNode, useState } from 'react';
import { LANGUAGES, type Locale, useTranslation } from '../i18n';
import { Wordmark } from '../components/Icon';
import { Logo } from './Logo';

function playWelcome(code: Locale) {
  try {
    const audio = new Audio(`/willkommen-${code}.mp3`);
    const played = audio.play();
    // Older engines answer play() with nothing rather than a promise.
    Promise.resolve(played).catch(() => {});
  } catch {
    // The welcome sound is a nicety; the choice works without it.
  }
}

/** The first-run screen: asks once for the interface language, in both languages. */
export function LanguageChooser({ children }: { children: ReactNode }) {
  const { firstRun, setLocale } = useTranslation();
  const [picked, setPicked] = useState(false);

  if (firstRun === 'chosen' || picked) return <>{children}</>;
  if (firstRun === 'pending') return <div className="vk-fullscreen" />;

  const choose = (code: Locale) => {
    playWelcome(code);
    setLocale(code);
    setPicked(true);
  };
  return (
    <div className="vk-fullscreen vk-center-column vk-language-chooser">
      <div className="vk-logo-ring">
        <Logo />
      </div>
      <Wordmark />
      <h1 className="vk-heading">Choose your language</h1>
      <p className="vk-muted">Wähle deine Sprache</p>
      <div className="vk-language-buttons">
        {LANGUAGES.map(({ code, label }) => (
          <button key={code} type="button" className="vk-button vk-button--language" lang={code} onClick={() => choose(code)}>
            {label}
          </button>
        ))}
      </div>
      <p className="vk-footnote">You can change this later in settings · Später in den Einstellungen änderbar</p>
    </div>
  );
}
