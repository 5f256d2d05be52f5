import { type KeyboardEvent, useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { searchEntries } from '../api';
import { IconTile } from '../components/Icon';
import { Modal } from '../components/Modal';
import { TABLES, useTranslation } from '../i18n';
import { hitKindOf, hitTarget, OPEN_SEARCH_EVENT } from './navigation';

export const SEARCH_DELAY_MS = 180;
export const SEARCH_MIN_CHARS = 2;
const FOCUS_DELAY_MS = 30;

export interface SearchMatch {
  field: string;
  custom?: boolean;
  sensitive?: boolean;
  excerpt?: string | null;
}

export interface SearchHit {
  id: string;
  name: string;
  entryType: string;
  matches?: SearchMatch[];
}

type Status = 'idle' | 'loading' | 'ready' | 'error';

function isHit(value: unknown): value is SearchHit {
  return typeof value === 'object' && value !== null && typeof (value as SearchHit).id === 'string';
}

/** The search over every entry, opened with Ctrl/Cmd+K or the open-search event. */
export function GlobalSearch() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [status, setStatus] = useState<Status>('idle');
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);

  const close = useCallback(() => {
    setOpen(false);
    setQuery('');
    setHits([]);
    setStatus('idle');
    setSelected(0);
  }, []);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setOpen((was) => {
          if (was) {
            setQuery('');
            setHits([]);
            setStatus('idle');
            setSelected(0);
          }
          return !was;
        });
      }
    };
    const onOpen = () => setOpen(true);
    window.addEventListener('keydown', onKey);
    window.addEventListener(OPEN_SEARCH_EVENT, onOpen);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener(OPEN_SEARCH_EVENT, onOpen);
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const onVisibility = () => {
      if (document.hidden) close();
    };
    document.addEventListener('visibilitychange', onVisibility);
    const focus = setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      clearTimeout(focus);
    };
  }, [open, close]);

  useEffect(() => {
    if (!open || query.trim().length < SEARCH_MIN_CHARS) return;
    let current = true;
    const timer = setTimeout(() => {
      searchEntries<unknown>(query).then(
        (answer) => {
          if (!current) return;
          setHits(Array.isArray(answer) ? answer.filter(isHit) : []);
          setSelected(0);
          setStatus('ready');
        },
        () => {
          if (!current) return;
          setHits([]);
          setStatus('error');
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [open, query]);

  const onChange = (text: string) => {
    setQuery(text);
    setHits([]);
    setSelected(0);
    setStatus(text.trim().length >= SEARCH_MIN_CHARS ? 'loading' : 'idle');
  };

  const openHit = (hit: SearchHit | undefined) => {
    if (!hit) return;
    close();
    navigate(hitTarget(hit.entryType, hit.id));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'ArrowDown' && hits.length > 0) {
      e.preventDefault();
      setSelected((i) => (i + 1) % hits.length);
    } else if (e.key === 'ArrowUp' && hits.length > 0) {
      e.preventDefault();
      setSelected((i) => (i - 1 + hits.length) % hits.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      openHit(hits[selected]);
    }
  };

  const fieldName = (m: SearchMatch) => {
    if (m.custom) return m.field;
    const key = `search.field_${m.field}`;
    return TABLES.en.has(key) ? t(key) : m.field;
  };

  let line: string;
  if (query.trim().length < SEARCH_MIN_CHARS) line = t('search.hint_two_letters');
  else if (status === 'loading') line = t('search.searching');
  else if (status === 'error') line = t('search.failed');
  else line = t('search.result_count', { count: hits.length });

  return (
    <Modal open={open} onClose={close} icon="search" iconColor="teal" title={t('search.title')} subtitle={t('search.subtitle')} maxWidth={720}>
      <input
        ref={inputRef}
        className="vk-input vk-search-input"
        type="text"
        value={query}
        placeholder={t('search.placeholder')}
        aria-label={t('search.title')}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <p className="vk-search-line vk-muted" data-testid="search-line">
        {line}
      </p>
      <ul className="vk-search-hits" role="listbox">
        {hits.map((hit, index) => {
          const kind = hitKindOf(hit.entryType);
          return (
            <li
              key={hit.id}
              role="option"
              aria-selected={index === selected}
              className={`vk-search-hit${index === selected ? ' vk-search-hit--selected' : ''}`}
              onMouseEnter={() => setSelected(index)}
              onClick={() => openHit(hit)}
            >
              <IconTile name={kind.icon} color={kind.color} size={30} />
              <div className="vk-search-hit-body">
                <div className="vk-search-hit-head">
                  <span className="vk-search-hit-name">{hit.name}</span>
                  <span className="vk-search-hit-kind">{t(kind.labelKey)}</span>
                </div>
                {(hit.matches ?? []).map((m, i) => (
                  <div key={i} className="vk-search-match">
                    <span className="vk-search-match-field">{fieldName(m)}</span>
                    <span> · </span>
                    {m.sensitive ? (
                      <em className="vk-search-protected">{t('search.in_protected_field')}</em>
                    ) : (
                      <span className="vk-search-excerpt">{m.excerpt ?? ''}</span>
                    )}
                  </div>
                ))}
              </div>
            </li>
          );
        })}
      </ul>
    </Modal>
  );
}
