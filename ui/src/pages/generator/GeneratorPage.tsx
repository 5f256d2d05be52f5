import { useCallback, useEffect, useRef, useState } from 'react';
import { checkPasswordStrength, copySensitiveText, generatePassphrase, generatePassword, isDesktopShell } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { toast } from '../../components/notices';
import { IconButton } from '../../entries/FieldInput';
import { useTranslation } from '../../i18n';
import { cutSeparator, type HistoryItem, maskHistory, newHistoryId, type PasswordOptions, PROFILES, pushHistory, strengthBar } from './logic';

type Mode = 'password' | 'passphrase';
const COPIED_MS = 1800;

interface Rating {
  score: number;
  label: string;
  entropyBits: number;
}

interface PassphraseOptions {
  wordCount: number;
  separator: string;
  capitalize: boolean;
  includeNumber: boolean;
}

/** Passwords and passphrases from the back end's generator. */
export function GeneratorPage() {
  const { t } = useTranslation();
  const [mode, setMode] = useState<Mode>('password');
  const [pw, setPw] = useState<PasswordOptions>({ length: 18, includeUppercase: true, includeLowercase: true, includeNumbers: true, includeSymbols: true });
  const [pp, setPp] = useState<PassphraseOptions>({ wordCount: 5, separator: '-', capitalize: false, includeNumber: true });
  const [result, setResult] = useState('');
  const [rating, setRating] = useState<Rating | null>(null);
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState<HistoryItem[]>([]);
  const [copied, setCopied] = useState<string | null>(null);
  const generation = useRef(0);

  const noClass = mode === 'password' && !(pw.includeUppercase || pw.includeLowercase || pw.includeNumbers || pw.includeSymbols);

  const generate = useCallback(async () => {
    if (mode === 'password' && !(pw.includeUppercase || pw.includeLowercase || pw.includeNumbers || pw.includeSymbols)) {
      generation.current += 1;
      setBusy(false);
      setResult('');
      toast.error(t('generator.toast_charset_required'));
      return;
    }
    if (!isDesktopShell()) return;
    const mine = ++generation.current;
    setBusy(true);
    try {
      const answer = mode === 'password' ? await generatePassword({ ...pw }) : await generatePassphrase({ ...pp });
      if (mine !== generation.current) return;
      const text = typeof answer === 'string' ? answer : '';
      setResult(text);
      setHistory((h) => pushHistory(h, { id: newHistoryId(), text }));
    } catch {
      if (mine === generation.current) toast.error(t('generator.toast_generate_failed'));
    } finally {
      if (mine === generation.current) setBusy(false);
    }
  }, [mode, pw, pp, t]);

  useEffect(() => {
    void generate();
  }, [generate]);

  useEffect(() => {
    setRating(null);
    if (!result) return;
    let live = true;
    checkPasswordStrength<Rating>(result).then(
      (r) => {
        if (live && r && typeof r.score === 'number') setRating(r);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [result]);

  const copy = async (key: string, text: string) => {
    try {
      await copySensitiveText(text);
      toast.success(t('generator.toast_copied'));
      setCopied(key);
      setTimeout(() => setCopied((c) => (c === key ? null : c)), COPIED_MS);
    } catch {
      toast.error(t('common.error_copy'));
    }
  };

  const choose = (profile: (typeof PROFILES)[number]) => {
    toast.success(t('generator.toast_preset_activated', { name: t(profile.labelKey) }));
    const o = profile.options;
    const same = (Object.keys(o) as (keyof PasswordOptions)[]).every((k) => o[k] === pw[k]);
    if (!same) setPw({ ...o });
  };

  const bar = rating ? strengthBar(rating.score) : null;
  const toggle = (key: Exclude<keyof PasswordOptions, 'length'>) => setPw((o) => ({ ...o, [key]: !o[key] }));

  return (
    <main className="vk-page">
      <header className="vk-page-head">
        <IconTile name="sparkles" color="em" size={40} />
        <div className="vk-page-heading">
          <h1 className="vk-page-title">{t('generator.title')}</h1>
          <p className="vk-muted">{t('generator.description')}</p>
        </div>
        <span className="vk-badge" data-testid="rating-label">{rating?.label || t('generator.strength_unknown')}</span>
        <span className="vk-badge">{rating ? t('generator.entropy_bits', { bits: Math.round(rating.entropyBits) }) : '—'}</span>
        <div className="vk-mode-buttons">
          <button type="button" className="vk-chip" aria-pressed={mode === 'password'} onClick={() => setMode('password')}>
            {t('generator.mode_password')}
          </button>
          <button type="button" className="vk-chip" aria-pressed={mode === 'passphrase'} onClick={() => setMode('passphrase')}>
            {t('generator.mode_passphrase')}
          </button>
        </div>
        <button type="button" className="vk-button" disabled={busy || noClass} onClick={() => void generate()}>
          <Icon name="refresh" color="slate" size={14} /> {t('generator.btn_regenerate')}
        </button>
        <button type="button" className="vk-button vk-button--primary" disabled={busy || !result} onClick={() => void copy('main', result)}>
          <Icon name={copied === 'main' ? 'check' : 'copy'} color="em" size={14} /> {t(copied === 'main' ? 'generator.btn_copied' : 'generator.btn_copy')}
        </button>
      </header>
      <section className="vk-card">
        <h2 className="vk-section-title">{t(mode === 'password' ? 'generator.section_current_password' : 'generator.section_current_passphrase')}</h2>
        {busy ? <Icon name="refresh" color="slate" size={20} className="vk-spin" /> : <div className="vk-mono vk-generated" data-testid="generated">{result || '—'}</div>}
        <div className="vk-strength-row">
          <span>{t('generator.password_strength')}</span>
          <span>{rating?.label ?? ''}</span>
        </div>
        <div className="vk-bar">
          {bar ? <div className={`vk-bar-fill vk-bar-fill--${bar.tone}`} style={{ width: `${bar.width * 100}%` }} data-testid="strength-bar" /> : null}
        </div>
      </section>
      <section className="vk-card">
        <h2 className="vk-section-title">{t('generator.settings_title')}</h2>
        {mode === 'password' ? (
          <>
            <label className="vk-field-label">
              <span>
                {t('generator.settings_length')} · {t('generator.settings_length_value', { length: pw.length })}
              </span>
              <input type="range" min={8} max={64} step={1} value={pw.length} onChange={(e) => setPw((o) => ({ ...o, length: Number(e.target.value) }))} />
            </label>
            {(
              [
                ['includeUppercase', 'generator.settings_uppercase'],
                ['includeLowercase', 'generator.settings_lowercase'],
                ['includeNumbers', 'generator.settings_numbers'],
                ['includeSymbols', 'generator.settings_symbols'],
              ] as const
            ).map(([key, label]) => (
              <label key={key} className="vk-switch">
                <input type="checkbox" checked={pw[key]} onChange={() => toggle(key)} /> {t(label)}
              </label>
            ))}
            {noClass ? <p className="vk-form-error">{t('generator.settings_charset_required')}</p> : null}
          </>
        ) : (
          <>
            <label className="vk-field-label">
              <span>
                {t('generator.settings_word_count')} · {t('generator.settings_word_count_value', { count: pp.wordCount })}
              </span>
              <input type="range" min={4} max={12} step={1} value={pp.wordCount} onChange={(e) => setPp((o) => ({ ...o, wordCount: Number(e.target.value) }))} />
            </label>
            <label className="vk-field-label">
              {t('generator.settings_separator')}
              <input className="vk-input" value={pp.separator} placeholder="-" onChange={(e) => setPp((o) => ({ ...o, separator: cutSeparator(e.target.value) }))} />
            </label>
            <label className="vk-switch">
              <input type="checkbox" checked={pp.capitalize} onChange={() => setPp((o) => ({ ...o, capitalize: !o.capitalize }))} /> {t('generator.settings_capitalize')}
            </label>
            <label className="vk-switch">
              <input type="checkbox" checked={pp.includeNumber} onChange={() => setPp((o) => ({ ...o, includeNumber: !o.includeNumber }))} /> {t('generator.settings_append_number')}
            </label>
          </>
        )}
      </section>
      <section className="vk-card">
        <h2 className="vk-section-title">{t('generator.profiles_title')}</h2>
        {mode === 'password' ? (
          <div className="vk-chips">
            {PROFILES.map((p) => (
              <button key={p.id} type="button" className="vk-profile" onClick={() => choose(p)}>
                <strong>{t(p.labelKey)}</strong>
                <span className="vk-muted">{t(p.descKey)}</span>
              </button>
            ))}
          </div>
        ) : (
          <div>
            <strong>{t('generator.profiles_passphrase_mode')}</strong>
            <p className="vk-muted">{t('generator.profiles_passphrase_desc')}</p>
          </div>
        )}
      </section>
      <section className="vk-card">
        <h2 className="vk-section-title">
          {t('generator.history_title')} <span className="vk-muted">{t('generator.history_local_only')}</span>
        </h2>
        {history.length === 0 ? <p className="vk-muted">{t('generator.history_empty')}</p> : null}
        {history.map((h) => (
          <div key={h.id} className="vk-detail vk-history-item">
            <span className="vk-mono" data-testid="history-item">{maskHistory(h.text)}</span>
            <span className="vk-muted">{t('generator.time_just_now')}</span>
            <IconButton icon={copied === h.id ? 'check' : 'copy'} label={t('common.copy_password')} onClick={() => void copy(h.id, h.text)} />
          </div>
        ))}
      </section>
    </main>
  );
}
