import { useEffect, useRef, useState } from 'react';
import { getEntries, getEntryCustomFields, getEntryNotes, getEntryPassword } from '../api';
import { Icon } from '../components/Icon';
import { useTranslation } from '../i18n';
import { isSecretField, toCustomFields } from './customFields';
import { type FieldMatch, type SearchableField, searchFields } from './entrySearch';
import { IconButton } from './FieldInput';

export const ENTRY_SEARCH_DELAY_MS = 180;

type Status = 'idle' | 'loading' | 'ready' | 'error';

interface EntryItem {
  id: string;
  name?: string;
  username?: string;
  url?: string;
  category?: string;
  folder?: string;
  tags?: string[];
  entryType?: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** Search inside one entry: its public fields, password, notes and custom fields. */
export function EntrySearchBox({ entryId }: { entryId: string }) {
  const { t } = useTranslation();
  const [query, setQuery] = useState('');
  const [status, setStatus] = useState<Status>('idle');
  const [matches, setMatches] = useState<FieldMatch[]>([]);
  const [current, setCurrent] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        inputRef.current?.focus();
        inputRef.current?.select();
      }
    };
    const onVisibility = () => {
      if (document.hidden) {
        setQuery('');
        setMatches([]);
        setStatus('idle');
        setCurrent(0);
      }
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  useEffect(() => {
    if (!query.trim()) return;
    let live = true;
    const timer = setTimeout(() => void (async () => {
      try {
        const [entries, password, notes, custom] = await Promise.all([
          getEntries<unknown>(),
          getEntryPassword<unknown>(entryId),
          getEntryNotes<unknown>(entryId),
          getEntryCustomFields<unknown>(entryId),
        ]);
        if (!live || document.hidden) return;
        const entry = Array.isArray(entries) ? (entries as EntryItem[]).find((e) => e?.id === entryId) : undefined;
        if (!entry) throw new Error('entry not listed');
        const fields: SearchableField[] = [
          { label: t('passwords.label_name'), value: text(entry.name), secret: false },
          { label: t('passwords.label_username'), value: text(entry.username), secret: false },
          { label: t('passwords.label_website'), value: text(entry.url), secret: false },
          { label: t('passwords.label_category'), value: text(entry.category), secret: false },
          { label: t('passwords.label_folder'), value: text(entry.folder), secret: false },
          { label: t('passwords.label_tags'), value: Array.isArray(entry.tags) ? entry.tags.join(', ') : '', secret: false },
          { label: t('passwords.label_password'), value: text(password), secret: true },
          { label: t('notes.label_content'), value: text(notes), secret: entry.entryType === 'wallet' },
          ...toCustomFields(custom).map((f) => ({ label: f.label, value: f.value, secret: isSecretField(f) })),
        ];
        setMatches(searchFields(fields, query));
        setCurrent(0);
        setStatus('ready');
      } catch {
        if (!live || document.hidden) return;
        setMatches([]);
        setStatus('error');
      }
    })(), ENTRY_SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, entryId, t]);

  const change = (value: string) => {
    setQuery(value);
    setMatches([]);
    setCurrent(0);
    setStatus(value.trim() ? 'loading' : 'idle');
  };

  const step = (by: number) => {
    if (matches.length === 0) return;
    setCurrent((c) => (c + by + matches.length) % matches.length);
  };

  const shown = matches[current];
  return (
    <div
      className="vk-entry-search"
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => e.stopPropagation()}
    >
      <div className="vk-field-row">
        <Icon name="search" color="slate" size={15} />
        <input
          ref={inputRef}
          className="vk-input"
          value={query}
          placeholder={t('entry_search.placeholder')}
          aria-label={t('entry_search.placeholder')}
          onChange={(e) => change(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              step(e.shiftKey ? -1 : 1);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              change('');
            }
          }}
        />
        <IconButton icon="chevronLeft" label={t('entry_search.previous')} disabled={matches.length === 0} onClick={() => step(-1)} />
        <IconButton icon="chevronRight" label={t('entry_search.next')} disabled={matches.length === 0} onClick={() => step(1)} />
      </div>
      <div className="vk-entry-search-result" data-testid="entry-search-result">
        {status === 'loading' ? t('passwords.custom_fields_loading') : null}
        {status === 'error' ? t('entry_search.error') : null}
        {status === 'ready' && !shown ? t('entry_search.none') : null}
        {status === 'ready' && shown ? (
          <>
            <span>{t('entry_search.results', { current: current + 1, total: matches.length })}</span>
            <span> · {shown.label} </span>
            {shown.secret ? (
              <em>{t('entry_search.secret')}</em>
            ) : (
              <span className="vk-entry-search-context">
                {shown.before}
                <mark>{shown.match}</mark>
                {shown.after}
              </span>
            )}
          </>
        ) : null}
      </div>
    </div>
  );
}
