import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { getErrorMessage, unlockLoginWithRecoveryPhrase } from '../api';
import { isDesktopShell } from '../bridge';
import { Icon, IconTile, Wordmark } from '../components/Icon';
import { FormError } from '../components/FormError';
import { toast } from '../components/notices';
import { useTranslation } from '../i18n';

/** "/unlock/recovery-phrase": the twelve words in place of the hardware key. */
export function RecoveryPhraseSignInPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [mounted, setMounted] = useState(false);
  const [phraseText, setPhraseText] = useState('');
  const [busy, setBusy] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    setMounted(true);
    return () => void (alive.current = false);
  }, []);

  const canSubmit = phraseText.trim() !== '' && !busy;

  const unlock = async () => {
    if (!canSubmit) return;
    if (!isDesktopShell()) {
      toast.error(t('common.native_core_unavailable'));
      return;
    }
    setBusy(true);
    setPageError(null);
    try {
      const ok = await unlockLoginWithRecoveryPhrase(phraseText.trim());
      if (!alive.current) return;
      if (ok === true) {
        setPhraseText('');
        navigate('/unlocking');
      } else setPageError(t('login_seal.unlock_error_wrong_phrase'));
    } catch (error) {
      if (alive.current) setPageError(getErrorMessage(error, t('login_seal.unlock_error')));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (!mounted) return null;

  return (
    <main className="vk-entry vk-entry--centered" data-page="recovery-phrase">
      <section className="vk-entry-card">
        <IconTile name="key" color="em" size={52} />
        <h1 className="vk-heading">{t('login_seal.unlock_heading')}</h1>
        <p className="vk-muted">{t('login_seal.unlock_body')}</p>
        <FormError message={pageError} className="vk-error-line" icon={<Icon name="alert" color="rose" size={14} />} />
        <label className="vk-field">
          <span className="vk-label">{t('login_seal.unlock_phrase_label')}</span>
          <textarea
            className="vk-input vk-input--mono"
            rows={3}
            value={phraseText}
            placeholder={t('login_seal.unlock_phrase_placeholder')}
            disabled={busy}
            autoFocus
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            onChange={(e) => setPhraseText(e.target.value)}
          />
        </label>
        <button type="button" className="vk-button vk-button--primary" disabled={!canSubmit} onClick={() => void unlock()}>
          {busy ? (
            <>
              <Icon name="refresh" color="em" size={14} className="vk-spin" /> {t('login_seal.unlock_unlocking')}
            </>
          ) : (
            t('login_seal.unlock_button')
          )}
        </button>
        <button type="button" className="vk-link" onClick={() => navigate('/unlock')}>
          <Icon name="arrowLeft" color="em" size={14} /> {t('login_seal.unlock_back_link')}
        </button>
      </section>
      <Wordmark />
    </main>
  );
}
