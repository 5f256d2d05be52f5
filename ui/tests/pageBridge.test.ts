// The page bridge (src/shell/pageBridge.ts) on its own, with the channel script's side played by
// the test: what it hands the channel, how it reads the answers, and its listeners.
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { EVENT_EVENT, REPLY_EVENT, REQUEST_EVENT, installPageBridge, type PageBridge, type PageWindow } from '../src/shell/pageBridge';

function page() {
  const win = new JSDOM('', { url: 'https://localhost/' }).window as unknown as PageWindow;
  installPageBridge(win);
  const requests: { id: number; command: string; args: unknown }[] = [];
  win.document.addEventListener(REQUEST_EVENT, (e) => requests.push(JSON.parse((e as CustomEvent<string>).detail) as (typeof requests)[number]));
  const reply = (id: unknown, envelope: string) =>
    win.document.dispatchEvent(new win.CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, envelope }) }));
  const event = (detail: string) => win.document.dispatchEvent(new win.CustomEvent(EVENT_EVENT, { detail }));
  const bridge = (win as unknown as { __VORNAKITE__: PageBridge }).__VORNAKITE__;
  return { win, bridge, requests, reply, event };
}

describe('page bridge', () => {
  it('is defined once, frozen, and not in a frame', () => {
    const { win, bridge } = page();
    installPageBridge(win);
    expect((win as unknown as { __VORNAKITE__: PageBridge }).__VORNAKITE__).toBe(bridge);
    expect(Object.isFrozen(bridge)).toBe(true);
    const frame = win.document.createElement('iframe');
    win.document.body.append(frame);
    installPageBridge(frame.contentWindow as PageWindow);
    expect((frame.contentWindow as unknown as { __VORNAKITE__?: unknown }).__VORNAKITE__).toBeUndefined();
  });

  it('matches each answer to its call and reads both envelope shapes', async () => {
    const { bridge, requests, reply } = page();
    const first = bridge.invoke('get_vault_status');
    const second = bridge.invoke('get_entry', { id: 'x' });
    expect(requests).toEqual([
      { id: 1, command: 'get_vault_status', args: {} },
      { id: 2, command: 'get_entry', args: { id: 'x' } },
    ]);
    reply(2, JSON.stringify({ ok: false, error: { code: 'NOT_FOUND', message: 'no entry' } }));
    reply(99, JSON.stringify({ ok: true, value: 'nobody asked' }));
    reply(1, JSON.stringify({ ok: true, value: { isUnlocked: false } }));
    await expect(second).rejects.toEqual({ code: 'NOT_FOUND', message: 'no entry' });
    await expect(first).resolves.toEqual({ isUnlocked: false });
  });

  it('fails a call whose arguments are no JSON or whose answer is unreadable, and only once', async () => {
    const { bridge, requests, reply } = page();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge.invoke('x', cyclic)).rejects.toMatch(/circular|cyclic/i);
    expect(requests).toEqual([]);
    const call = bridge.invoke('y');
    // The refused call's number is not given again.
    expect(requests).toEqual([{ id: 2, command: 'y', args: {} }]);
    reply(2, 'not json');
    reply(2, JSON.stringify({ ok: true, value: 'late' }));
    await expect(call).rejects.toBe('Malformed answer from the back end');
  });

  it('delivers events to every listener, past one that throws, until it unlistens', async () => {
    const { win, bridge, event } = page();
    const errors: unknown[] = [];
    win.addEventListener('error', (e) => {
      errors.push(e.error);
      e.preventDefault();
    });
    const seen: unknown[] = [];
    bridge.listen('e', () => {
      throw new Error('listener fault');
    });
    const stop = bridge.listen('e', (m) => seen.push(m));
    event(JSON.stringify(['e', 1]));
    event('not json');
    event(JSON.stringify({ e: 2 }));
    stop();
    event(JSON.stringify(['e', 3]));
    expect(seen).toEqual([{ event: 'e', payload: 1 }]);
    // The fault of the listener still listening, once per event, surfaces as the page's own.
    await expect.poll(() => errors.map(String)).toEqual(['Error: listener fault', 'Error: listener fault']);
  });

  it('keeps every held event until the first listener, in order, and delivers the rest at once', async () => {
    const { bridge, event } = page();
    event(JSON.stringify(['vornakite://closing', null, true]));
    event(JSON.stringify(['progress', 1, true]));
    event(JSON.stringify(['progress', 2, true]));
    event(JSON.stringify(['unheld', 'lost', false]));
    const closing: unknown[] = [];
    const progress: unknown[] = [];
    const unheld: unknown[] = [];
    bridge.listen('unheld', (m) => unheld.push(m.payload));
    bridge.listen('progress', (m) => progress.push(m.payload));
    bridge.listen('vornakite://closing', (m) => closing.push(m.payload));
    await expect.poll(() => progress).toEqual([1, 2]);
    await expect.poll(() => closing).toEqual([null]);
    expect(unheld).toEqual([]);
    // What comes between a listener's start and the held events' delivery goes behind them.
    const ordered: unknown[] = [];
    event(JSON.stringify(['window-active', false, true]));
    bridge.listen('window-active', (m) => ordered.push(m.payload));
    event(JSON.stringify(['window-active', true]));
    await expect.poll(() => ordered).toEqual([false, true]);
    // Held once: a second listener gets only what comes after it.
    const later: unknown[] = [];
    bridge.listen('progress', (m) => later.push(m.payload));
    event(JSON.stringify(['progress', 3, true]));
    expect(progress).toEqual([1, 2, 3]);
    expect(later).toEqual([3]);
  });
});
