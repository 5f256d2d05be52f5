import { useEffect, useRef, useState } from 'react';
import { closePreview, getPreviewStreamUrl, openPreview } from '../../api';
import { descriptorTokens, type PreviewDescriptor, toDescriptor } from './viewerLogic';

function release(d: PreviewDescriptor) {
  for (const token of descriptorTokens(d)) closePreview(token).catch(() => undefined);
}

/** Thumbnail addresses of the given pictures, opened one at a time and closed when no longer listed. */
export function useThumbnails(paths: readonly string[], enabled: boolean): Map<string, string> {
  const [urls, setUrls] = useState<Map<string, string>>(new Map());
  const open = useRef(new Map<string, PreviewDescriptor>());
  const run = useRef(0);
  const key = paths.join('\n');

  useEffect(() => {
    const seq = ++run.current;
    const wanted = new Set(enabled ? paths : []);
    for (const [p, d] of [...open.current.entries()]) {
      if (wanted.has(p)) continue;
      open.current.delete(p);
      release(d);
    }
    setUrls((old) => new Map([...old].filter(([p]) => wanted.has(p))));
    void (async () => {
      for (const p of wanted) {
        if (open.current.has(p)) continue;
        let d: PreviewDescriptor | null = null;
        try {
          d = toDescriptor(await openPreview<unknown>(p));
        } catch {
          continue;
        }
        if (!d) continue;
        if (seq !== run.current) {
          release(d);
          return;
        }
        const url = d.thumbnailStreamUrl ?? d.streamUrl ?? d.inlineDataUrl ?? (d.token ? getPreviewStreamUrl(d.token) : undefined);
        if (!url) {
          release(d);
          continue;
        }
        open.current.set(p, d);
        setUrls((old) => new Map(old).set(p, url));
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the list of paths, as one text, decides
  }, [key, enabled]);

  useEffect(
    () => () => {
      run.current += 1;
      for (const d of open.current.values()) release(d);
      open.current.clear();
    },
    [],
  );

  return urls;
}
