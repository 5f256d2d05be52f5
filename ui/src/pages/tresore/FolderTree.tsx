import { useCallback, useEffect, useRef, useState } from 'react';
import { listHiddenVaultFiles } from '../../api';
import { Icon } from '../../components/Icon';
import { useTranslation } from '../../i18n';
import { lastSegment, toVaultFiles } from './logic';

/** Every folder above a path, root first ("/a/b" gives "/", "/a"). */
export function ancestorsOf(path: string): string[] {
  const parts = path.split('/').filter((p) => p !== '');
  const out = ['/'];
  for (let i = 1; i < parts.length; i++) out.push(`/${parts.slice(0, i).join('/')}`);
  return out;
}

/** The folders of the vault as a tree; children are loaded on first expansion. */
export function FolderTree({ currentDir, onOpen }: { currentDir: string; onOpen: (dir: string) => void }) {
  const { t, locale } = useTranslation();
  const [children, setChildren] = useState<Map<string, string[]>>(new Map());
  const [expanded, setExpanded] = useState<Set<string>>(new Set(['/']));
  const loading = useRef(new Set<string>());

  const load = useCallback(
    async (dir: string) => {
      if (loading.current.has(dir)) return;
      loading.current.add(dir);
      let folders: string[] = [];
      try {
        folders = toVaultFiles(await listHiddenVaultFiles<unknown>(dir === '/' ? undefined : dir))
          .filter((f) => f.isDir)
          .map((f) => f.path)
          .sort((a, b) => lastSegment(a).localeCompare(lastSegment(b), locale));
      } catch {
        folders = [];
      }
      setChildren((m) => new Map(m).set(dir, folders));
    },
    [locale],
  );

  useEffect(() => {
    void load('/');
  }, [load]);

  // The way to the shown folder is open.
  useEffect(() => {
    const way = ancestorsOf(currentDir);
    setExpanded((s) => new Set([...s, ...way]));
    for (const dir of way) void load(dir);
  }, [currentDir, load]);

  const toggle = (dir: string) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(dir)) next.delete(dir);
      else next.add(dir);
      return next;
    });
    void load(dir);
  };

  const node = (dir: string, depth: number) => {
    const kids = children.get(dir);
    const open = expanded.has(dir);
    return (
      <li key={dir}>
        <div className={`vk-tree-node${dir === currentDir ? ' vk-tree-node--current' : ''}`} style={{ paddingLeft: depth * 12 }}>
          {kids === undefined || kids.length > 0 ? (
            <button type="button" className="vk-link" aria-label={open ? t('common.collapse') : t('common.expand')} aria-expanded={open} onClick={() => toggle(dir)}>
              {open ? '▾' : '▸'}
            </button>
          ) : (
            <span className="vk-tree-spacer" />
          )}
          <button type="button" className="vk-link" onClick={() => onOpen(dir)}>
            <Icon name={dir === '/' ? 'safe' : 'folder'} color="gold" size={13} /> {dir === '/' ? t('tresore.browser_root') : lastSegment(dir)}
          </button>
        </div>
        {open && kids && kids.length > 0 ? <ul>{kids.map((k) => node(k, depth + 1))}</ul> : null}
      </li>
    );
  };

  return (
    <nav className="vk-folder-tree" aria-label={t('tresore.browser_folders')} data-testid="folder-tree">
      <h3>{t('tresore.browser_folders')}</h3>
      <ul>{node('/', 0)}</ul>
    </nav>
  );
}
