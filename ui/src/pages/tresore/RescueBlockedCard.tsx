import { useNavigate } from 'react-router';
import { Icon } from '../../components/Icon';
import { useTranslation } from '../../i18n';
import { rescueReason } from './logic';
import { RescueHolderList } from './RescueHolderList';

/** Why the vault's rescue could not be placed in the backup yet. */
export function RescueBlockedCard({ reason }: { reason: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { mainKey, detail } = rescueReason(reason, t);
  return (
    <section className="vk-card vk-rescue-card" data-testid="rescue-card">
      <div className="vk-eyebrow">
        <Icon name="alert" color="amber" size={14} />
        {t('tresore.rescue_blocked_title')}
      </div>
      {mainKey ? <p>{t(mainKey)}</p> : null}
      {detail ? (
        <p className="vk-muted">
          {t('tresore.rescue_blocked_detail')} {detail}
        </p>
      ) : null}
      {reason.startsWith('rescue_slots_full') ? (
        <RescueHolderList />
      ) : (
        <button type="button" className="vk-button" onClick={() => navigate('/dashboard/backup')}>
          {t('tresore.rescue_go_to_backup')}
        </button>
      )}
    </section>
  );
}
