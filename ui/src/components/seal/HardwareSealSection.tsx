import { useCallback, useEffect, useState } from 'react';
import { getRecoveryStatus } from '../../api';
import { isDesktopShell } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Icon, IconTile } from '../Icon';
import { RecoveryPhrasePanel } from '../recovery/RecoveryPhrasePanel';
import { ArmSealDialog } from './ArmSealDialog';
import { useAlive } from '../../frame/useAlive';

/** The card that lets the user seal the sign-in to a hardware key once the words are saved. */
export function HardwareSealSection() {
  const { t } = useTranslation();
  const [phraseSecured, setPhraseSecured] = useState(false);
  const [loading, setLoading] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [armOpen, setArmOpen] = useState(false);
  const alive = useAlive();

  const refresh = useCallback(async () => {
    if (!isDesktopShell()) {
      setPhraseSecured(false);
      return;
    }
    setLoading(true);
    try {
      const status = await getRecoveryStatus<{ phraseConfigured?: boolean }>();
      if (alive.current) setPhraseSecured(status?.phraseConfigured === true);
    } catch {
      if (alive.current) setPhraseSecured(false);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [alive]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  return (
    <section className="vk-entry-card" data-testid="seal-section">
      <div className="vk-ort-line">
        <IconTile name="key" color="blue" size={38} />
        <div className="vk-row-text">
          <strong>{t('login_seal.section_heading')}</strong>
          <span className="vk-muted">{t('login_seal.section_desc')}</span>
        </div>
      </div>
      <button type="button" className="vk-row-button" onClick={() => setPanelOpen(true)}>
        <IconTile name="shield" color="em" size={34} />
        <span className="vk-row-text">
          <strong>{t('login_seal.entry_secure_phrase')}</strong>
          <span className="vk-muted">{t('login_seal.entry_secure_phrase_desc')}</span>
        </span>
        {loading ? (
          <Icon name="refresh" color="slate" size={16} />
        ) : phraseSecured ? (
          <span className="vk-pill vk-pill--ok">
            <Icon name="check" color="em" size={12} /> {t('login_seal.gate_phrase_secured')}
          </span>
        ) : (
          <Icon name="chevronRight" color="slate" size={16} />
        )}
      </button>
      <button type="button" className="vk-row-button" disabled={!phraseSecured} onClick={() => setArmOpen(true)}>
        <IconTile name="key" color="blue" size={34} />
        <span className="vk-row-text">
          <strong>{t('login_seal.entry_arm')}</strong>
          <span className="vk-muted">{t('login_seal.entry_arm_desc')}</span>
        </span>
      </button>
      {!loading && !phraseSecured ? (
        <div className="vk-warn-box">
          <strong>{t('login_seal.gate_needs_phrase_title')}</strong>
          <span>{t('login_seal.gate_needs_phrase_body')}</span>
          <button type="button" className="vk-button" onClick={() => setPanelOpen(true)}>
            {t('login_seal.gate_secure_phrase_btn')}
          </button>
        </div>
      ) : null}
      <RecoveryPhrasePanel
        open={panelOpen}
        onClose={() => setPanelOpen(false)}
        onEnrolled={() => {
          setPanelOpen(false);
          void refresh();
        }}
      />
      <ArmSealDialog
        open={armOpen}
        onClose={() => setArmOpen(false)}
        onArmed={() => {
          setArmOpen(false);
          void refresh();
        }}
      />
    </section>
  );
}
