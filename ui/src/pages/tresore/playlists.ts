// Playlists kept inside the vault, and the slideshow's stepping.
import { isImageFile, isPlayableMedia, isVideoFile } from './fileKinds';

export interface Playlist {
  id: string;
  name: string;
  items: string[];
  createdAt: string;
}

export const PLAYLIST_NAME_MAX = 60;
export const SLIDESHOW_MIN_IMAGES = 5;
export const SLIDE_DURATIONS_MS = [2000, 3000, 4000, 6000, 10000, 15000] as const;
export const DEFAULT_SLIDE_MS = 4000;

/** The playlists of the file's text; a missing, broken or malformed file holds none. */
export function parsePlaylistsFile(text: unknown): Playlist[] {
  if (typeof text !== 'string' || !text) return [];
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  const list = data && typeof data === 'object' ? (data as { playlists?: unknown }).playlists : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .filter((p): p is Record<string, unknown> => p !== null && typeof p === 'object' && typeof (p as Record<string, unknown>).id === 'string')
    .map((p) => ({
      id: p.id as string,
      name: typeof p.name === 'string' ? p.name.slice(0, PLAYLIST_NAME_MAX) : '',
      items: Array.isArray(p.items) ? p.items.filter((i): i is string => typeof i === 'string') : [],
      createdAt: typeof p.createdAt === 'string' ? p.createdAt : '',
    }));
}

/** The file's text for the whole list. */
export function playlistsFileText(playlists: readonly Playlist[]): string {
  return JSON.stringify({ version: 1, playlists });
}

/** The list with the candidates not yet in it appended, in order. */
export function appendCandidates(items: readonly string[], candidates: readonly string[]): string[] {
  const out = [...items];
  for (const c of candidates) if (!out.includes(c)) out.push(c);
  return out;
}

export function newPlaylist(name: string, items: readonly string[], now: Date, id: string): Playlist {
  return { id, name: name.trim().slice(0, PLAYLIST_NAME_MAX), items: [...items], createdAt: now.toISOString() };
}

/** Media a playlist can take: the explicit pick, else the selected playable media, else all. */
export function playlistCandidates(shown: readonly string[], selected: readonly string[], pick: readonly string[] | null): string[] {
  if (pick) return [...pick];
  const playable = shown.filter(isPlayableMedia);
  if (selected.length > 0) return playable.filter((p) => selected.includes(p));
  return playable;
}

export function slideshowImages(shown: readonly string[]): string[] {
  return shown.filter(isImageFile);
}

/** A playlist of videos only plays once; anything with pictures loops. */
export function playlistLoops(items: readonly string[]): boolean {
  return !(items.length > 0 && items.every(isVideoFile));
}

export interface SlideState {
  index: number;
  playing: boolean;
  loop: boolean;
}

/** One automatic step: at the end without loop, playing stops and the last item stays. */
export function advance(state: SlideState, count: number): SlideState {
  if (count === 0) return state;
  if (!state.loop && state.index % count === count - 1) return { ...state, playing: false };
  return { ...state, index: state.index + 1 };
}

/** A step by the user's buttons: always moves, wrapping around. */
export function step(state: SlideState, count: number, by: 1 | -1): SlideState {
  if (count === 0) return state;
  return { ...state, index: (((state.index + by) % count) + count) % count };
}

export function currentIndex(index: number, count: number): number {
  return count === 0 ? 0 : ((index % count) + count) % count;
}

/** The item positions whose preview stays open around the current one (previous, current, next). */
export function keptPositions(index: number, count: number): number[] {
  if (count === 0) return [];
  const i = currentIndex(index, count);
  if (count === 1) return [i];
  return [...new Set([(i - 1 + count) % count, i, (i + 1) % count])];
}
