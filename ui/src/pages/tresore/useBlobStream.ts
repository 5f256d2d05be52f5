import { type RefObject, useEffect, useState } from 'react';
import { chooseStreamPlayback, playThroughMediaSource, type StreamChoice } from './mediaSource';

/**
 * The address a media element plays: the stream fetched into a Blob address, or above the size
 * limit fed through Media Source (both released when the stream changes or the player goes), or the
 * stream address itself when neither can take it. `media` holds the element that plays it. A Media
 * Source belongs to one element: a player that replaces its element (as the full-screen switch
 * does) gives each one its own `element` key and gets a fresh address for it.
 */
export function useBlobStream(url: string | null, mime: string | undefined, media?: RefObject<HTMLMediaElement | null>, element?: unknown): string | null {
  const [choice, setChoice] = useState<{ url: string; choice: StreamChoice } | null>(null);
  const [fed, setFed] = useState<{ choice: object; element: unknown; address: string } | null>(null);

  useEffect(() => {
    setChoice(null);
    if (!url) return;
    if (url.startsWith('data:') || url.startsWith('blob:')) {
      setChoice({ url, choice: { address: url } });
      return;
    }
    const abort = new AbortController();
    let made: string | null = null;
    let alive = true;
    chooseStreamPlayback(url, mime, { signal: abort.signal })
      .then((c) => {
        const address = 'address' in c ? c.address : null;
        if (!alive) {
          if (address) URL.revokeObjectURL(address);
          return;
        }
        made = address;
        setChoice({ url, choice: c });
      })
      .catch(() => {
        if (alive) setChoice({ url, choice: { address: null } });
      });
    return () => {
      alive = false;
      abort.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [url, mime]);

  useEffect(() => {
    setFed(null);
    if (!choice || 'address' in choice.choice) return;
    const abort = new AbortController();
    const address = playThroughMediaSource({ ...choice.choice.feed, signal: abort.signal, media: () => media?.current ?? null });
    setFed({ choice, element, address });
    return () => {
      abort.abort();
      URL.revokeObjectURL(address);
    };
    // The element is read through its holder when it is needed.
  }, [choice, element, media]);

  if (!choice || choice.url !== url) return null;
  if ('address' in choice.choice) return choice.choice.address ?? url;
  return fed && fed.choice === choice && Object.is(fed.element, element) ? fed.address : null;
}
