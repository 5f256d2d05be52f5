import { type RefObject, useEffect, useState } from 'react';
import { openStreamPlayback } from './mediaSource';

/**
 * The address a media element plays: the stream fetched into a Blob address, or above the size
 * limit fed through Media Source (both released when the stream changes or the player goes), or the
 * stream address itself when neither can take it. `media` is the element that plays it.
 */
export function useBlobStream(url: string | null, mime: string | undefined, media?: RefObject<HTMLMediaElement | null>): string | null {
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
    openStreamPlayback(url, mime, { signal: abort.signal, media: () => media?.current ?? null })
      .then((address) => {
        if (!alive) {
          if (address) URL.revokeObjectURL(address);
          return;
        }
        made = address;
        setPlayable(address ?? url);
      })
      .catch(() => {
        if (alive) setPlayable(url);
      });
    return () => {
      alive = false;
      abort.abort();
      if (made) URL.revokeObjectURL(made);
    };
    // The element is read through its holder when it is needed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url, mime]);
  return playable;
}
