import { useCallback, useEffect, useState } from 'react';
import { forgetCachedReads, getErrorMessage, isDesktopShell, listHardwareKeys, removeHardwareKey } from '../../api';
import { Icon, IconTile } from '../../components/Icon';
import { FormError } from '../../components/FormError';
import { toast } from '../../components/notices';
import { useTranslation } from '../../i18n';
import { keyIdSuffix, toHardwareKeys, type HardwareKey } from './logic';
import { readWhileAlive, useAlive } from '../../frame/useAlive';

/** Every registered or plugged-in hardware key, with removal of registered ones. */
export function HardwareKeyList() {
  const { t } = useTranslation();
  const [keys, setKeys] = useState<HardwareKey[]>([]);
  const [loading, setLoading] = useState(true);
  const [removingId, setRemovingId] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const alive = useAlive();

  const load = useCallback(async () => {
    if (!isDesktopShell()) {
      setKeys([]);
      setListError(t('common.native_core_unavailable'));
      setLoading(false);
      return;
    }
    await readWhileAlive(alive, { setLoading, setError: setListError }, t('hardware_keys.error_load'), listHardwareKeys, (list) => setKeys(toHardwareKeys(list)));
  }, [alive, t]);

  useEffect(() => {
    void load();
  }, [load]);

  const refresh = () => {
    // The key list is kept until a key change: a key plugged in meanwhile needs a fresh read.
    forgetCachedReads(true);
    void load();
  };

  const remove = async (key: HardwareKey) => {
    setRemovingId(key.id);
    setListError(null);
    try {
      await removeHardwareKey(key.id);
      toast.success(t('hardware_keys.toast_removed'));
      await load();
    } catch (e) {
      if (alive.current) setListError(getErrorMessage(e, t('hardware_keys.error_remove')));
    } finally {
      if (alive.current) setRemovingId(null);
    }
  };

  return (
    <section className="vk-card" data-testid="hardware-key-list">
      <div className="vk-page-head">
        <div className="vk-page-heading">
          <h2 className="vk-section-title">{t('hardware_keys.registered_keys')}</h2>
          <p className="vk-muted">{t('hardware_keys.registered_sub')}</p>
        </div>
        <button type="button" className="vk-button" disabled={loading} onClick={refresh}>
          <Icon name="refresh" color="slate" size={14} className={loading ? 'vk-spin' : undefined} /> {t('common.refresh_list')}
        </button>
      </div>
      {loading && keys.length === 0 ? <p className="vk-muted">{t('hardware_keys.searching_keys')}</p> : null}
      {!loading && keys.length === 0 ? (
        <div>
          <p>{t('hardware_keys.no_key_found')}</p>
          <p className="vk-muted">{t('hardware_keys.connect_hint')}</p>
        </div>
      ) : null}
      {keys.map((k, i) => (
        <div key={k.id || `unregistered-${i}`} className="vk-threat" data-testid="hardware-key">
          <IconTile name="key" color={k.sealed ? 'em' : 'sky'} size={32} />
          <div className="vk-threat-body">
            <div className="vk-threat-title">{k.name}</div>
            <div className="vk-muted">
              {k.keyType} {t(k.connected ? 'hardware_keys.status_connected' : 'hardware_keys.status_disconnected')}
              {keyIdSuffix(k)}
            </div>
          </div>
          {k.registered ? (
            <>
              <span className="vk-badge">{t(k.sealed ? 'hardware_keys.badge_sealed' : 'hardware_keys.badge_registered')}</span>
              <button type="button" className="vk-button" disabled={removingId === k.id} onClick={() => void remove(k)}>
                {removingId === k.id ? <Icon name="refresh" color="slate" size={14} className="vk-spin" /> : <Icon name="trash" color="rose" size={14} />}{' '}
                {t('common.remove_key')}
              </button>
            </>
          ) : (
            <span className="vk-badge">{t('hardware_keys.badge_not_registered')}</span>
          )}
        </div>
      ))}
      <FormError message={listError} />
    </section>
  );
}
