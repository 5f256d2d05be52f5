import { useEffect, useState } from 'react';
import { fetchStreamToBlobUrl } from './media';

/**
 * The address a media element plays: the stream fetched into a Blob address (released when the
 * stream changes or the player goes), or the stream address itself when it is too large or cannot
 * be fetched by ranges.
 */
export function useBlobStream(url: string | null, mime: string | undefined): string | null {
  const [playable, setPlayable] = useState<string | null>(null);
  useEffect(() => {
    setPlayable(null);
    if (!url) return;
    if (url.startsWith('data:') || url.startsWith('blob:')) {
      setPlayable(url);
      return;
    }
    const abort = new AbortController();
    let made: string | null = null;
    let alive = true;
    fetchStreamToBlobUrl(url, mime, abort.signal)
      .then((blobUrl) => {
        if (!alive) {
          if (blobUrl) URL.revokeObjectURL(blobUrl);
          return;
        }
        made = blobUrl;
        setPlayable(blobUrl ?? url);
      })
      .catch(() => {
        if (alive) setPlayable(url);
      });
    return () => {
      alive = false;
      abort.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [url, mime]);
  return playable;
}
