import { describe, expect, it } from 'vitest';
import {
  advance,
  appendCandidates,
  keptPositions,
  newPlaylist,
  parsePlaylistsFile,
  playlistCandidates,
  playlistLoops,
  playlistsFileText,
  slideshowImages,
  step,
} from '../src/pages/tresore/playlists';

describe('playlists file', () => {
  it.each([
    [null],
    [''],
    ['{broken'],
    ['{"version":1,"playlists":{"a":{"id":"x"}}}'],
    ['[1,2]'],
  ])('%j holds no playlists', (text) => {
    expect(parsePlaylistsFile(text)).toEqual([]);
  });

  it('writes version 1 with the whole list and reads it back', () => {
    const p = newPlaylist('  Trip  ', ['/a.jpg'], new Date('2026-01-02T03:04:05Z'), 'id-1');
    const text = playlistsFileText([p]);
    expect(JSON.parse(text)).toEqual({ version: 1, playlists: [{ id: 'id-1', name: 'Trip', items: ['/a.jpg'], createdAt: '2026-01-02T03:04:05.000Z' }] });
    expect(parsePlaylistsFile(text)).toEqual([p]);
    expect(newPlaylist('x'.repeat(80), [], new Date(0), 'i').name).toHaveLength(60);
  });

  it('adds the same candidates twice without duplicates', () => {
    expect(appendCandidates(appendCandidates(['/a.jpg'], ['/b.mp4', '/a.jpg']), ['/b.mp4'])).toEqual(['/a.jpg', '/b.mp4']);
  });

  it('takes the pick, else the selected media, else all playable media', () => {
    const shown = ['/a.jpg', '/b.mp4', '/c.txt', '/d.svg'];
    expect(playlistCandidates(shown, [], null)).toEqual(['/a.jpg', '/b.mp4']);
    expect(playlistCandidates(shown, ['/b.mp4', '/c.txt'], null)).toEqual(['/b.mp4']);
    expect(playlistCandidates(shown, ['/b.mp4'], ['/z.jpg'])).toEqual(['/z.jpg']);
    expect(slideshowImages(['/1.png', '/2.png', '/3.png', '/4.png', '/x.svg'])).toHaveLength(4);
  });
});

describe('slideshow', () => {
  it('loops for mixed lists and stops after the last video otherwise', () => {
    expect(playlistLoops(['/a.mp4', '/b.webm'])).toBe(false);
    expect(playlistLoops(['/a.mp4', '/b.jpg'])).toBe(true);
    let s = { index: 0, playing: true, loop: false };
    s = advance(advance(s, 3), 3);
    expect(s).toEqual({ index: 2, playing: true, loop: false });
    expect(advance(s, 3)).toEqual({ index: 2, playing: false, loop: false });
    expect(step(s, 3, 1).index).toBe(0);
    expect(step({ ...s, index: 0 }, 3, -1).index).toBe(2);
    const looping = advance({ index: 2, playing: true, loop: true }, 3);
    expect(looping.playing).toBe(true);
    expect(looping.index % 3).toBe(0);
  });

  it('keeps at most three previews open', () => {
    expect(keptPositions(0, 5)).toEqual([4, 0, 1]);
    expect(keptPositions(7, 5)).toEqual([1, 2, 3]);
    expect(keptPositions(0, 1)).toEqual([0]);
    expect(keptPositions(0, 2)).toEqual([1, 0]);
    expect(keptPositions(0, 0)).toEqual([]);
  });
});

describe('playlist editing and the media picker', () => {
  it('keeps the old name for a blank one and moves items within bounds', async () => {
    const { editedPlaylist, moveItem } = await import('../src/pages/tresore/PlaylistEditor');
    const p = { id: 'i', name: 'Old', items: ['/a.jpg'], createdAt: '' };
    expect(editedPlaylist(p, '   ', ['/b.jpg'])).toEqual({ ...p, items: ['/b.jpg'] });
    expect(editedPlaylist(p, ' New ', []).name).toBe('New');
    expect(moveItem(['a', 'b', 'c'], 0, 1)).toEqual(['b', 'a', 'c']);
    expect(moveItem(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
    expect(moveItem(['a', 'b', 'c'], 2, 1)).toEqual(['a', 'b', 'c']);
  });

  it('ticks in play order and selects all here or none', async () => {
    const { tickAll, toggleTicked } = await import('../src/pages/tresore/MediaPicker');
    expect(toggleTicked(toggleTicked(['/x'], '/b'), '/x')).toEqual(['/b']);
    expect(tickAll(['/b'], ['/a', '/b', '/c'])).toEqual(['/b', '/a', '/c']);
    expect(tickAll(['/z', '/a', '/b'], ['/a', '/b'])).toEqual(['/z']);
  });
});
