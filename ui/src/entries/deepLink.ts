import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';

/**
 * The entry named by the page address's "entry" parameter. The parameter is taken and then removed
 * from the address, so that reloading does not open the entry again. The identifier stays with the
 * page; an address that names another entry while the page is shown (a search hit for an entry of
 * the same page) replaces it.
 */
export function useEntryDeepLink(): string | null {
  const location = useLocation();
  const navigate = useNavigate();
  const [id, setId] = useState<string | null>(() => new URLSearchParams(location.search).get('entry'));
  useEffect(() => {
    const named = new URLSearchParams(location.search).get('entry');
    if (named === null) return;
    setId(named);
    navigate({ pathname: location.pathname, hash: location.hash }, { replace: true });
  }, [location.search, location.pathname, location.hash, navigate]);
  return id;
}
