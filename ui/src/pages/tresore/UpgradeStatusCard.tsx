import { Icon } from '../../components/Icon';
import { useTranslation } from '../../i18n';
import { upgradeCard, type UpgradeStatus } from './upgrade';

export interface UpgradeStatusCardProps {
  status: UpgradeStatus | null;
  busy: boolean;
  onRetry: () => void;
  onUpgradeNow: () => void;
}

/** How far the move to the current container format is, or why it waits. */
export function UpgradeStatusCard({ status, busy, onRetry, onUpgradeNow }: UpgradeStatusCardProps) {
  const { t } = useTranslation();
  const card = upgradeCard(status, t);
  if (!card) return null;
  if (card.kind === 'running') {
    return (
      <section className="vk-card vk-upgrade-card vk-upgrade-card--running" data-testid="upgrade-card">
        <div className="vk-eyebrow">
          <Icon name="chip" color="em" size={14} />
          {t('tresore.upgrade_card_eyebrow')}
        </div>
        <p>{card.text}</p>
        <div className="vk-progress" role="progressbar" aria-valuenow={card.percent} aria-valuemin={0} aria-valuemax={100}>
          <div style={{ width: `${card.percent}%` }} />
        </div>
        <p className="vk-muted">{card.line}</p>
      </section>
    );
  }
  if (card.kind === 'stopped') {
    return (
      <section className="vk-card vk-upgrade-card vk-upgrade-card--waiting" data-testid="upgrade-card">
        <div className="vk-eyebrow">
          <Icon name="alert" color="amber" size={14} />
          {card.title}
        </div>
        <p>{card.text}</p>
      </section>
    );
  }
  return (
    <section className="vk-card vk-upgrade-card vk-upgrade-card--waiting" data-testid="upgrade-card">
      <div className="vk-eyebrow">
        <Icon name="alert" color="amber" size={14} />
        {t('tresore.upgrade_deferred_title')}
      </div>
      {card.kind === 'pending_write' ? (
        <p>{t('tresore.error_upgrade_pending_write')}</p>
      ) : (
        <>
          <p>{card.text}</p>
          {card.writesBlocked ? <p className="vk-muted">{t('tresore.upgrade_writes_blocked_hint')}</p> : null}
          <div className="vk-button-row">
            {card.buttons.map((b) => (
              <button key={b} type="button" className="vk-button" disabled={busy} onClick={b === 'now' ? onUpgradeNow : onRetry}>
                {t(b === 'now' ? 'tresore.upgrade_now' : 'tresore.upgrade_retry')}
              </button>
            ))}
          </div>
        </>
      )}
    </section>
  );
}
