import { useCallback, useEffect, useState } from 'react';
import { freeVaultRescueSlot, getErrorMessage, listVaultRescueHolders } from '../../api';
import { toast } from '../../components/notices';
import { useTranslation } from '../../i18n';

export interface RescueHolder {
  slot: number;
  path: string | null;
  lastUsed: string | null;
  found: boolean;
}

interface HolderList {
  inUse: number;
  holders: RescueHolder[];
}

function toHolderList(value: unknown): HolderList {
  const v = (value ?? {}) as { inUse?: unknown; holders?: unknown };
  const holders = Array.isArray(v.holders) ? (v.holders as RescueHolder[]) : [];
  return { inUse: typeof v.inUse === 'number' ? v.inUse : holders.length, holders };
}

/**
 * The vaults that hold a rescue place in the backup. Nothing is freed without the user: a vault
 * whose file is missing may only be on a drive that is not plugged in, and a vault that still
 * exists gets a new rescue place the next time it is opened.
 */
export function RescueHolderList() {
  const { t } = useTranslation();
  const [list, setList] = useState<HolderList | null>(null);
  const [armed, setArmed] = useState<number | null>(null);

  const load = useCallback(async () => {
    try {
      setList(toHolderList(await listVaultRescueHolders()));
    } catch {
      setList(null);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (slot: number) => {
    if (armed !== slot) {
      setArmed(slot);
      return;
    }
    setArmed(null);
    try {
      setList(toHolderList(await freeVaultRescueSlot(slot)));
    } catch (e) {
      toast.error(getErrorMessage(e, t('tresore.rescue_holder_error')));
    }
  };

  if (!list || list.holders.length === 0) return null;
  return (
    <section className="vk-card" data-testid="rescue-holders">
      <h2>{t('tresore.rescue_holders_title')}</h2>
      <p className="vk-muted">{t('tresore.rescue_holders_desc')}</p>
      <p className="vk-muted">{t('tresore.rescue_holders_in_use', { count: list.inUse })}</p>
      <ul>
        {list.holders.map((h) => (
          <li key={h.slot} data-testid="rescue-holder">
            <span className="vk-path">{h.path ?? t('tresore.rescue_holder_unknown')}</span>
            {h.lastUsed ? <span className="vk-muted"> {t('tresore.rescue_holder_last_used', { date: h.lastUsed.slice(0, 10) })}</span> : null}
            {h.path && !h.found ? <p className="vk-muted">{t('tresore.rescue_holder_missing')}</p> : null}
            <button type="button" className={armed === h.slot ? 'vk-button vk-button--danger' : 'vk-button'} onClick={() => void remove(h.slot)}>
              {armed === h.slot ? t('tresore.rescue_holder_remove_confirm') : t('tresore.rescue_holder_remove')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
