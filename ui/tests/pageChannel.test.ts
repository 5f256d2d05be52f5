// The sealed channel's page side (src/shell/channel.ts): the agreement and the texts against one
// channel made with Node's crypto (OpenSSL, tests/vectors/page-channel, which the program's
// channel tests check too), agreement with OpenSSL's ChaCha20-Poly1305 on random inputs, the
// refusals, and the channel as the page bridge uses it in a page.
import { createCipheriv, createDecipheriv, randomBytes, webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import {
  CHANNEL_LABELS,
  Direction,
  DirectionKey,
  agreeChannel,
  fromBase64,
  openText,
  sealText,
  startChannel,
  toBase64,
  type MessageHandler,
} from '../src/shell/channel';
import { installPageBridge, type PageBridge, type PageWindow } from '../src/shell/pageBridge';

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

interface Vectors {
  labels: string[];
  pagePrivate: string;
  pagePublic: string;
  programPublic: string;
  shared: string;
  keys: string[];
  texts: { plain: string; sealed: string }[][];
}
const vectors = JSON.parse(
  readFileSync(resolve(__dirname, '../../tests/vectors/page-channel/vectors.json'), 'utf8'),
) as Vectors;

const hex = (text: string) => Uint8Array.from(Buffer.from(text, 'hex'));
const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url');

// The vectors' page key as the page holds its own: the private half not extractable.
async function vectorPagePair(): Promise<CryptoKeyPair> {
  const point = fromBase64(vectors.pagePublic);
  const jwk = { kty: 'EC', crv: 'P-256', x: b64url(point.subarray(1, 33)), y: b64url(point.subarray(33, 65)) };
  const curve = { name: 'ECDH', namedCurve: 'P-256' };
  const privateKey = await subtle.importKey('jwk', { ...jwk, d: vectors.pagePrivate }, curve, false, ['deriveBits']);
  const publicKey = await subtle.importKey('jwk', jwk, curve, true, []);
  return { privateKey, publicKey };
}

// A program that answers the greeting with the vectors' half and records what it was sent.
function vectorGreeting() {
  const sent: string[] = [];
  const greet = async (text: string) => {
    sent.push(text);
    return JSON.stringify({ ok: true, value: { hello: vectors.programPublic } });
  };
  return { sent, greet };
}

describe('the channel against the OpenSSL reference', () => {
  it('uses the labels the program derives its keys under', () => {
    expect([...CHANNEL_LABELS]).toEqual(vectors.labels);
  });

  it('agrees the reference keys from the greeting and opens and seals the reference texts', async () => {
    const { sent, greet } = vectorGreeting();
    const keys = await agreeChannel(subtle, greet, await vectorPagePair());
    expect(sent).toEqual([JSON.stringify({ hello: vectors.pagePublic })]);
    vectors.texts.forEach((texts, direction) => {
      texts.forEach(({ plain, sealed }, n) => {
        expect(sealText(keys[direction], n, plain), `direction ${direction} text ${n}`).toBe(sealed);
        expect(openText(keys[direction], n, sealed)).toBe(plain);
      });
    });
  });

  it('refuses a greeting answer that is no agreement', async () => {
    const pair = await vectorPagePair();
    const answers = [
      JSON.stringify({ ok: false, error: 'Malformed greeting' }),
      JSON.stringify({ ok: true, value: {} }),
      JSON.stringify({ ok: true, value: { hello: toBase64(new Uint8Array(65).fill(4)) } }),
      'not json',
    ];
    for (const answer of answers) {
      await expect(agreeChannel(subtle, async () => answer, pair), answer).rejects.toThrow();
    }
  });

  it('agrees with OpenSSL ChaCha20-Poly1305 both ways on random keys, numbers and texts', () => {
    const lengths = [0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4095, 4096, 4097, 70000];
    for (const length of lengths) {
      const direction = (length % 3) as Direction;
      const raw = randomBytes(32);
      const n = length * 7919 + 0x1_0000_0001 * (length % 2);
      const nonce = Buffer.alloc(12);
      nonce.writeBigUInt64BE(BigInt(n), 4);
      const plain = randomBytes(length);
      const aad = Buffer.from(CHANNEL_LABELS[direction]);
      const cipher = createCipheriv('chacha20-poly1305', raw, nonce, { authTagLength: 16 }).setAAD(aad);
      const reference = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
      const key = new DirectionKey(new Uint8Array(raw), direction);
      const sealed = key.seal(n, new Uint8Array(plain));
      expect(Buffer.from(sealed).toString('hex'), `length ${length}`).toBe(reference.toString('hex'));
      expect(Buffer.from(key.open(n, new Uint8Array(reference))!).equals(plain)).toBe(true);
      const decipher = createDecipheriv('chacha20-poly1305', raw, nonce, { authTagLength: 16 }).setAAD(aad);
      decipher.setAuthTag(Buffer.from(sealed.subarray(length)));
      expect(Buffer.concat([decipher.update(sealed.subarray(0, length)), decipher.final()]).equals(plain)).toBe(true);
    }
  });
});

describe('refusals', () => {
  const keysOf = (direction: Direction) => new DirectionKey(hex(vectors.keys[direction]), direction);
  const call = vectors.texts[Direction.Calls][0];

  it('opens a text only as its own number, direction and bytes', () => {
    const sealed = fromBase64(call.sealed);
    const key = keysOf(Direction.Calls);
    for (let i = 0; i < sealed.length; ++i) {
      const changed = sealed.slice();
      changed[i] ^= 0x01;
      expect(key.open(0, changed), `byte ${i}`).toBeNull();
    }
    const cases: [string, DirectionKey, number, Uint8Array][] = [
      ['the next number (a replay)', key, 1, sealed],
      ['a number 2^32 on', key, 0x1_0000_0000, sealed],
      ['the same key bytes under the answers label', new DirectionKey(hex(vectors.keys[0]), Direction.Answers), 0, sealed],
      ['the answers key', keysOf(Direction.Answers), 0, sealed],
      ['the tag cut short', key, 0, sealed.subarray(0, sealed.length - 1)],
      ['the tag alone', key, 0, sealed.subarray(sealed.length - 16)],
      ['less than a tag', key, 0, sealed.subarray(0, 15)],
      ['a byte added', key, 0, Uint8Array.from([...sealed, 0])],
    ];
    for (const [what, k, n, bytes] of cases) expect(k.open(n, bytes), what).toBeNull();
    expect(key.open(0, sealed)).not.toBeNull();
  });

  it('opens and seals nothing once wiped', () => {
    const key = keysOf(Direction.Calls);
    key.wipe();
    expect(key.open(0, fromBase64(call.sealed))).toBeNull();
    expect(() => key.seal(0, new Uint8Array(1))).toThrow();
  });

  it('keeps no reference to the bytes it was made from', () => {
    const raw = hex(vectors.keys[0]);
    const key = new DirectionKey(raw, Direction.Calls);
    raw.fill(0);
    expect(openText(key, 0, call.sealed)).toBe(call.plain);
  });

  it('refuses a text that is no base64 as it refuses a changed one', () => {
    const key = keysOf(Direction.Calls);
    for (const text of ['', '%%%%', `${call.sealed.slice(0, -2)}`]) {
      expect(() => openText(key, 0, text), text).toThrow('The channel refused a text');
    }
  });
});

// The page as the shell sets it up: the bridge in the page, the channel beside it, and a program
// made of the reference keys that opens the calls in order and answers with its own numbers.
describe('the channel in a page', () => {
  function program() {
    const keys = vectors.keys.map((k, direction) => new DirectionKey(hex(k), direction as Direction));
    const counters = [0, 0, 0];
    const received: string[] = [];
    let hold: Promise<void> = Promise.resolve();
    const handler: MessageHandler = {
      async postMessage(text: string) {
        await hold;
        if (text.startsWith('{')) return JSON.stringify({ ok: true, value: { hello: vectors.programPublic } });
        let call: { command: string; args: unknown };
        try {
          call = JSON.parse(openText(keys[Direction.Calls], counters[Direction.Calls], text)) as typeof call;
        } catch {
          throw new Error('Malformed command call');
        }
        counters[Direction.Calls]++;
        received.push(text);
        const envelope = JSON.stringify({ ok: true, value: { echo: call.command, args: call.args } });
        return sealText(keys[Direction.Answers], counters[Direction.Answers]++, envelope);
      },
    };
    const event = (message: unknown) => sealText(keys[Direction.Events], counters[Direction.Events]++, JSON.stringify(message));
    const holdUntil = (gate: Promise<void>) => {
      hold = gate;
    };
    return { handler, received, event, holdUntil, counters };
  }

  // A page of its own for each case: what the scripts define on a window stays there.
  async function page(plainAnswersAccepted = false) {
    const win = new JSDOM('', { url: 'https://localhost/' }).window as unknown as PageWindow;
    installPageBridge(win);
    const backend = program();
    const ready = startChannel({ handler: backend.handler, plainAnswersAccepted, win, subtle, pair: await vectorPagePair() });
    const scripts = win as unknown as { __VORNAKITE__: PageBridge; __vornakiteSealedEvent: (text: string) => void };
    return { win, backend, ready, bridge: scripts.__VORNAKITE__, sealedEvent: scripts.__vornakiteSealedEvent };
  }

  it('carries calls made before and after the agreement in order, each sealed', async () => {
    const { backend, ready, bridge } = await page();
    const early = [bridge.invoke('first', { a: 1 }), bridge.invoke('second')];
    await ready;
    const late = bridge.invoke('third', { text: 'Größe' });
    expect(await Promise.all([...early, late])).toEqual([
      { echo: 'first', args: { a: 1 } },
      { echo: 'second', args: {} },
      { echo: 'third', args: { text: 'Größe' } },
    ]);
    expect(backend.received).toHaveLength(3);
    for (const text of backend.received) expect(text).toMatch(/^[A-Za-z0-9+/]+=*$/);
    expect(backend.received.join()).not.toMatch(/first|third/);
  });

  it('fails the call whose answer does not open and goes on with the next numbers', async () => {
    const { backend, ready, bridge } = await page();
    await ready;
    const original = backend.handler.postMessage.bind(backend.handler);
    // An answer replayed: the program's first answer arrives again as the second.
    let first = '';
    backend.handler.postMessage = async (text) => {
      const answer = String(await original(text));
      if (!first) first = answer;
      else if (backend.counters[Direction.Answers] === 2) return first;
      return answer;
    };
    expect(await bridge.invoke('one')).toEqual({ echo: 'one', args: {} });
    await expect(bridge.invoke('two')).rejects.toBe('The channel refused a text');
    // The refused answer took its number: the program's third answer opens as the page's third.
    expect(await bridge.invoke('three')).toEqual({ echo: 'three', args: {} });
  });

  it('reads an unsealed answer only where the build accepts them', async () => {
    for (const accepted of [true, false]) {
      const { backend, ready, bridge } = await page(accepted);
      await ready;
      backend.handler.postMessage = async () => JSON.stringify({ ok: true, value: 'in the clear' });
      const answer = bridge.invoke('x');
      if (accepted) await expect(answer).resolves.toBe('in the clear');
      else await expect(answer).rejects.toBe('The channel refused a text');
    }
  });

  it('delivers events in their order and drops one replayed or out of order', async () => {
    const { backend, ready, bridge, sealedEvent } = await page();
    const seen: unknown[] = [];
    bridge.listen('fixture-event', (m) => seen.push(m.payload));
    const events = [1, 2, 3, 4, 5, 6, 7].map((n) => backend.event(['fixture-event', n]));
    // Sent before the agreement has ended: opened once the keys are there.
    sealedEvent(events[0]);
    await ready;
    sealedEvent(events[1]);
    sealedEvent(events[1]); // in the place of the third
    sealedEvent(events[3]);
    sealedEvent(events[5]); // the sixth before the fifth
    sealedEvent(events[4]);
    sealedEvent(events[6]);
    await expect.poll(() => seen).toEqual([1, 2, 4, 7]);
  });

  it('holds the event the shell marks for the first listener, and only that one', async () => {
    const { backend, ready, bridge, sealedEvent } = await page();
    await ready;
    const probes: unknown[] = [];
    bridge.listen('probe', (m) => probes.push(m.payload));
    sealedEvent(backend.event(['app-locked', 'auto_lock', true]));
    sealedEvent(backend.event(['fixture-event', 'unheard']));
    // Events are delivered in their order: once the probe is heard, both before it were handled.
    sealedEvent(backend.event(['probe', 1]));
    await expect.poll(() => probes).toEqual([1]);
    const seen: unknown[] = [];
    bridge.listen('fixture-event', (m) => seen.push(m.payload));
    const locks: unknown[] = [];
    bridge.listen('app-locked', (m) => locks.push(m.payload));
    await expect.poll(() => locks).toEqual(['auto_lock']);
    sealedEvent(backend.event(['probe', 2]));
    await expect.poll(() => probes).toEqual([1, 2]);
    expect(seen).toEqual([]);
  });

  it('wipes its keys when the page goes, but not for a page kept for its return', async () => {
    const { win, ready, bridge } = await page();
    await ready;
    win.dispatchEvent(new win.PageTransitionEvent('pagehide', { persisted: true }));
    expect(await bridge.invoke('kept')).toEqual({ echo: 'kept', args: {} });
    win.dispatchEvent(new win.PageTransitionEvent('pagehide', { persisted: false }));
    await expect(bridge.invoke('gone')).rejects.toBe('The channel has ended');
  });
});
