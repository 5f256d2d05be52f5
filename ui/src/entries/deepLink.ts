import { useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router';

/**
 * The entry named by the page address's "entry" parameter. The parameter is taken once and then
 * removed from the address, so that reloading does not open the entry again.
 */
export function useEntryDeepLink(): string | null {
  const location = useLocation();
  const navigate = useNavigate();
  const taken = useRef<{ id: string | null } | null>(null);
  if (taken.current === null) {
    taken.current = { id: new URLSearchParams(location.search).get('entry') };
  }
  const id = taken.current.id;
  useEffect(() => {
    if (id !== null && new URLSearchParams(location.search).has('entry')) {
      navigate({ pathname: location.pathname, hash: location.hash }, { replace: true });
    }
    // Only the first render decides.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return id;
}
