import { useCallback, useState } from 'react';
import {
  addToHiddenVault,
  copyHiddenVaultPath,
  createHiddenVaultDir,
  extractFromHiddenVault,
  getErrorMessage,
  getRawErrorMessage,
  planHiddenVaultFolderImport,
  renameHiddenVaultPath,
  setCreationInProgress,
} from '../../api';
import { openDialog } from '../../bridge';
import { toast } from '../../components/notices';
import type { TranslateFn } from '../../i18n';
import { exportNames, exportOutputs, type FolderPlan, folderImportWork, toFolderPlan, type TransferStatus, writeFailureMessage } from './fileOps';
import { baseName } from './logic';

function creationInProgress(active: boolean) {
  setCreationInProgress(active).catch(() => undefined);
}

function paths(value: string | string[] | null): string[] {
  if (value === null) return [];
  return Array.isArray(value) ? value : [value];
}

/** Imports, exports, moves and copies of the open vault, one at a time. */
export function useVaultTransfers(
  currentDir: string,
  reload: () => Promise<void>,
  t: TranslateFn,
  showListing: (entries: unknown) => void = () => undefined,
) {
  const [status, setStatus] = useState<TransferStatus | null>(null);
  const [queue, setQueue] = useState<string[]>([]);

  const finish = useCallback(() => {
    setStatus(null);
    setQueue([]);
    creationInProgress(false);
  }, []);

  const importFiles = useCallback(
    async (hostPaths: string[]) => {
      if (hostPaths.length === 0) return;
      creationInProgress(true);
      const names = hostPaths.map(baseName);
      setQueue(names);
      let last: { directoryPath?: unknown; directoryEntries?: unknown } | null = null;
      let failed = false;
      try {
        for (let i = 0; i < hostPaths.length; i++) {
          setStatus({ mode: 'upload', total: hostPaths.length, done: i, current: names[i] });
          last = await addToHiddenVault(hostPaths[i], currentDir === '/' ? names[i] : `${currentDir}/${names[i]}`, undefined);
        }
      } catch (e) {
        failed = true;
        toast.error(writeFailureMessage(e, 'tresore.error_file_add', t));
      } finally {
        finish();
      }
      // The back end answers with the folder it wrote into; when that is the shown one, its
      // listing is taken as it comes.
      const folder = typeof last?.directoryPath === 'string' ? last.directoryPath || '/' : null;
      if (!failed && folder === currentDir && Array.isArray(last?.directoryEntries)) showListing(last.directoryEntries);
      else await reload();
      if (!failed) toast.success(t('tresore.file_added'));
    },
    [currentDir, reload, t, finish, showListing],
  );

  const importPaths = useCallback(
    async (hostPaths: string[]) => {
      if (hostPaths.length === 0) return;
      creationInProgress(true);
      setStatus({ mode: 'upload', total: hostPaths.length, done: 0, current: null });
      const plain: string[] = [];
      const plans: FolderPlan[] = [];
      try {
        for (const p of hostPaths) {
          try {
            plans.push(toFolderPlan(p, await planHiddenVaultFolderImport<unknown>(p)));
          } catch (e) {
            if (getRawErrorMessage(e).includes('Expected a regular folder')) plain.push(p);
            else throw e;
          }
        }
      } catch (e) {
        toast.error(writeFailureMessage(e, 'tresore.error_folder_import', t));
        finish();
        return;
      }
      if (plans.length === 0) {
        finish();
        await importFiles(plain);
        return;
      }
      const work = folderImportWork(currentDir, plain, plans);
      try {
        setQueue(work.items.map((i) => i.shown));
        for (const folder of work.folders) await createHiddenVaultDir(folder);
        let skipped = work.skipped;
        for (let i = 0; i < work.items.length; i++) {
          const item = work.items[i];
          setStatus({ mode: 'upload', total: work.items.length, done: i, current: item.shown });
          try {
            await addToHiddenVault(item.hostPath, item.target, item.sourceDir);
          } catch (e) {
            // A planned file that a link or something other than a file replaced since the plan
            // is skipped, and counted with the entries the plan skipped.
            if (item.sourceDir === undefined || !getRawErrorMessage(e).includes('IMPORT_ENTRY_SKIPPED')) throw e;
            skipped += 1;
          }
        }
        await reload();
        const title = t('tresore.folder_import_done', { count: work.items.length - (skipped - work.skipped) });
        if (skipped > 0) toast.warning(title, { description: t('tresore.folder_import_skipped', { count: skipped }) });
        else toast.success(title);
      } catch (e) {
        toast.error(writeFailureMessage(e, 'tresore.error_folder_import', t));
        await reload();
      } finally {
        finish();
      }
    },
    [currentDir, reload, t, finish, importFiles],
  );

  const chooseFiles = useCallback(async () => {
    try {
      await importFiles(paths(await openDialog({ title: t('tresore.dialog_import_file'), multiple: true })));
    } catch {
      toast.error(t('tresore.error_file_dialog'));
    }
  }, [importFiles, t]);

  const chooseFolder = useCallback(async () => {
    try {
      await importPaths(paths(await openDialog({ title: t('tresore.dialog_import_folder'), directory: true })).slice(0, 1));
    } catch {
      toast.error(t('tresore.error_file_dialog'));
    }
  }, [importPaths, t]);

  const exportFiles = useCallback(
    async (vaultPaths: string[]) => {
      if (vaultPaths.length === 0) return false;
      let destination: string | null;
      try {
        destination = paths(await openDialog({ title: t('tresore.dialog_select_target'), directory: true }))[0] ?? null;
      } catch {
        toast.error(t('tresore.error_file_dialog'));
        return false;
      }
      if (!destination) return false;
      creationInProgress(true);
      const names = exportNames(vaultPaths);
      const outputs = exportOutputs(destination, vaultPaths);
      setQueue(names);
      try {
        for (let i = 0; i < vaultPaths.length; i++) {
          setStatus({ mode: 'extract', total: vaultPaths.length, done: i, current: names[i] });
          await extractFromHiddenVault(vaultPaths[i], outputs[i]);
        }
        toast.success(t(vaultPaths.length === 1 ? 'tresore.file_exported' : 'tresore.files_exported'));
        return true;
      } catch (e) {
        if (getRawErrorMessage(e).includes('Damaged')) toast.error(t('tresore.damaged_piece_title'), { description: t('tresore.damaged_piece_desc') });
        else toast.error(getErrorMessage(e, t('tresore.error_export')));
        return false;
      } finally {
        finish();
      }
    },
    [t, finish],
  );

  const moveOrCopy = useCallback(
    async (mode: 'move' | 'copy', from: string, to: string) => {
      creationInProgress(true);
      try {
        if (mode === 'move') await renameHiddenVaultPath(from, to);
        else await copyHiddenVaultPath(from, to);
        toast.success(t(mode === 'move' ? 'tresore.moved' : 'tresore.copied_entry'));
        await reload();
        return true;
      } catch (e) {
        toast.error(writeFailureMessage(e, mode === 'move' ? 'tresore.error_move' : 'tresore.error_copy', t));
        return false;
      } finally {
        creationInProgress(false);
      }
    },
    [reload, t],
  );

  return { status, queue, importFiles, importPaths, chooseFiles, chooseFolder, exportFiles, moveOrCopy };
}
