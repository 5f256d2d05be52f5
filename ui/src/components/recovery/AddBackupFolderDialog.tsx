import { useEffect, useRef, useState } from 'react';
import { addBackupLocation, getRawErrorMessage, refreshAutomaticBackup, suggestBackupFolders } from '../../api';
import { openDialog } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Icon } from '../Icon';
import { Modal, ModalButton } from '../Modal';
import { toast } from '../notices';

interface Suggestion {
  path: string;
  provider?: string;
  writable?: boolean;
}

const PROVIDERS: Record<string, string> = {
  icloud: 'backup_page.destinations_provider_icloud',
  onedrive: 'backup_page.destinations_provider_onedrive',
  'google-drive': 'backup_page.destinations_provider_google_drive',
  dropbox: 'backup_page.destinations_provider_dropbox',
  proton: 'backup_page.destinations_provider_proton',
  nextcloud: 'backup_page.destinations_provider_nextcloud',
  owncloud: 'backup_page.destinations_provider_owncloud',
  syncthing: 'backup_page.destinations_provider_syncthing',
};

export function providerKey(provider: unknown): string {
  return (typeof provider === 'string' && PROVIDERS[provider]) || 'backup_page.destinations_provider_other';
}

/** The text for a refused folder, chosen by the back end's message. */
export function addFolderErrorKey(error: unknown): string {
  const raw = getRawErrorMessage(error);
  if (raw.includes('BACKUP_FOLDER_IS_LOGIN_FOLDER')) return 'backup_page.destinations_error_login_folder';
  if (raw.includes('BACKUP_FOLDER_IS_PHOTO_LIBRARY')) return 'backup_page.destinations_error_photo_library';
  if (raw.includes('BACKUP_PATH_INVALID')) return 'backup_page.destinations_error_path_invalid';
  if (raw.includes('BACKUP_TOO_MANY_LOCATIONS')) return 'backup_page.destinations_error_too_many';
  return 'backup_page.destinations_error_add';
}

/** Adds a backup folder: a suggested one or one picked in the native folder dialog. */
export function AddBackupFolderDialog({ open, onClose, onAdded }: { open: boolean; onClose: () => void; onAdded: () => void }) {
  const { t } = useTranslation();
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [adding, setAdding] = useState<string | null>(null);
  const session = useRef(0);

  useEffect(() => {
    session.current += 1;
    setSuggestions([]);
    setAdding(null);
    if (!open) return;
    const mine = session.current;
    suggestBackupFolders<Suggestion[]>()
      .then((list) => {
        if (mine === session.current) setSuggestions(Array.isArray(list) ? list : []);
      })
      .catch(() => {});
  }, [open]);

  const add = async (directory: string) => {
    if (adding !== null) return;
    const mine = session.current;
    setAdding(directory);
    try {
      await addBackupLocation(directory);
      await refreshAutomaticBackup(undefined).catch(() => {});
      if (mine !== session.current) return;
      toast.success(t('backup_page.destinations_added'));
      onAdded();
      onClose();
    } catch (error) {
      if (mine === session.current) toast.error(t(addFolderErrorKey(error)));
    } finally {
      if (mine === session.current) setAdding(null);
    }
  };

  const pickOther = async () => {
    if (adding !== null) return;
    try {
      const chosen = await openDialog({ title: t('backup_page.destinations_pick_folder_title'), directory: true, multiple: false });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (dir) await add(dir);
    } catch {
      toast.error(t('backup_page.destinations_error_add'));
    }
  };

  return (
    <Modal
      open={open}
      onClose={adding === null ? onClose : undefined}
      dismissable={adding === null}
      icon="folderPlus"
      iconColor="em"
      title={t('backup_page.destinations_add_title')}
      subtitle={t('backup_page.destinations_add_subtitle')}
      footer={
        <>
          <ModalButton disabled={adding !== null} onClick={onClose}>
            {t('common.cancel')}
          </ModalButton>
          <ModalButton primary icon="folder" disabled={adding !== null} onClick={() => void pickOther()}>
            {t('backup_page.destinations_pick_other')}
          </ModalButton>
        </>
      }
    >
      {suggestions.length === 0 ? (
        <p className="vk-muted">{t('backup_page.destinations_suggestions_empty')}</p>
      ) : (
        <div className="vk-field">
          {suggestions.map((s) => (
            <button
              key={s.path}
              type="button"
              className="vk-row-button"
              disabled={s.writable === false || adding !== null}
              onClick={() => void add(s.path)}
            >
              <Icon name="folder" color="em" size={18} />
              <span className="vk-row-text">
                <strong>{t(providerKey(s.provider))}</strong>
                <span className="vk-mono">{s.path}</span>
                {s.writable === false ? <span className="vk-footnote">{t('backup_page.destinations_suggestion_unwritable')}</span> : null}
                {adding === s.path ? <span className="vk-footnote">{t('backup_page.destinations_adding')}</span> : null}
              </span>
            </button>
          ))}
        </div>
      )}
    </Modal>
  );
}
