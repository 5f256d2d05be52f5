// The sealed channel's page side, run by the shell in an isolated script world of the top frame,
// the only world that can reach the shell's message handler. Per page load it greets the program
// with the public half of an ECDH P-256 key whose private half cannot leave the page's crypto
// engine, derives by HKDF-SHA-256 one ChaCha20-Poly1305 key per direction (calls from the page,
// answers and events from the program) into its own closure, and seals every call and opens every
// answer and event there; the keys are wiped when the page goes. Each text's nonce is its number in
// its direction, taken in the order the texts are sent and arrive and never sent itself: a text
// replayed, dropped or put out of order fails to open. Between the page and the program (in the
// engine's buffers of both processes) only sealed texts travel.
//
// The cipher runs in script (@noble/ciphers, constant-time, no tables): WebCrypto's promises cost a
// round through the engine's work queue per text, several hundred microseconds a call. The key
// agreement and the key schedule stay in WebCrypto.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { EVENT_EVENT, REPLY_EVENT, REQUEST_EVENT, type PageWindow } from './pageBridge';

export const Direction = { Calls: 0, Answers: 1, Events: 2 } as const;
export type Direction = (typeof Direction)[keyof typeof Direction];

// The key of each direction is derived under its label, which is also each text's associated data.
export const CHANNEL_LABELS = [
  'vornakite.page-channel.calls.v2',
  'vornakite.page-channel.answers.v2',
  'vornakite.page-channel.events.v2',
] as const;

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const labelBytes = CHANNEL_LABELS.map((label) => encoder.encode(label));

/** The nonce of text number n: four zero bytes, then n as eight big-endian bytes. */
export function nonceOf(n: number): Uint8Array {
  const nonce = new Uint8Array(12);
  const view = new DataView(nonce.buffer);
  view.setUint32(4, Math.floor(n / 0x100000000));
  view.setUint32(8, n >>> 0);
  return nonce;
}

type WithBase64 = Uint8Array & { toBase64?: () => string };
type Uint8ArrayWithBase64 = typeof Uint8Array & { fromBase64?: (text: string) => Uint8Array };

// The engine's own base64 where it has one (a few microseconds for 4 KiB, the loops below twenty
// times that).
export function toBase64(bytes: Uint8Array): string {
  const own = (bytes as WithBase64).toBase64;
  if (typeof own === 'function') return own.call(bytes);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

/** The bytes of a standard base64 text; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  const own = (Uint8Array as Uint8ArrayWithBase64).fromBase64;
  if (typeof own === 'function') return own(text);
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** The key of one direction: seals or opens text number n under it. */
export class DirectionKey {
  readonly #key: Uint8Array;
  readonly #aad: Uint8Array;
  #wiped = false;

  /** Copies `raw` (32 bytes); the caller wipes its own copy. */
  constructor(raw: Uint8Array, direction: Direction) {
    if (raw.length !== 32) throw new Error('A channel key has 32 bytes');
    this.#key = raw.slice();
    this.#aad = labelBytes[direction];
  }

  /** The sealed text with its 16-byte tag behind. */
  seal(n: number, plain: Uint8Array): Uint8Array {
    if (this.#wiped) throw new Error('The channel has ended');
    return chacha20poly1305(this.#key, nonceOf(n), this.#aad).encrypt(plain);
  }

  /** The text, or null when it is not text number n sealed under this key. */
  open(n: number, sealed: Uint8Array): Uint8Array | null {
    if (this.#wiped || sealed.length < 16) return null;
    try {
      return chacha20poly1305(this.#key, nonceOf(n), this.#aad).decrypt(sealed);
    } catch {
      return null;
    }
  }

  wipe(): void {
    this.#key.fill(0);
    this.#wiped = true;
  }
}

/** Text number n of a direction sealed as the program expects it: standard base64. */
export function sealText(key: DirectionKey, n: number, text: string): string {
  const plain = encoder.encode(text);
  const sealed = key.seal(n, plain);
  plain.fill(0);
  return toBase64(sealed);
}

/** Opens text number n of a direction; throws when it does not open. */
export function openText(key: DirectionKey, n: number, text: string): string {
  let sealed: Uint8Array;
  try {
    sealed = fromBase64(text);
  } catch {
    sealed = new Uint8Array(0);
  }
  const plain = key.open(n, sealed);
  if (plain === null) throw new Error('The channel refused a text');
  const message = decoder.decode(plain);
  plain.fill(0);
  return message;
}

/** The three keys from the agreed secret, with both public halves (the page's first) as salt. */
export async function deriveKeys(
  subtle: SubtleCrypto,
  shared: ArrayBuffer | Uint8Array,
  pagePublic: Uint8Array,
  programPublic: Uint8Array,
): Promise<DirectionKey[]> {
  const material = await subtle.importKey('raw', shared as BufferSource, 'HKDF', false, ['deriveBits']);
  const salt = new Uint8Array(pagePublic.length + programPublic.length);
  salt.set(pagePublic, 0);
  salt.set(programPublic, pagePublic.length);
  const raws = await Promise.all(
    labelBytes.map((info) =>
      subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: info as BufferSource }, material, 256),
    ),
  );
  return raws.map((bits, direction) => {
    const raw = new Uint8Array(bits);
    const key = new DirectionKey(raw, direction as Direction);
    raw.fill(0);
    return key;
  });
}

const curve = { name: 'ECDH', namedCurve: 'P-256' } as const;

/**
 * Agrees the page's channel with the program: `greet` posts the greeting text and resolves with
 * the program's answer text. `pair` is the page's key pair, its private half not extractable.
 */
export async function agreeChannel(
  subtle: SubtleCrypto,
  greet: (text: string) => Promise<unknown>,
  pair?: CryptoKeyPair,
): Promise<DirectionKey[]> {
  const own = pair ?? (await subtle.generateKey(curve, false, ['deriveBits']));
  const ownPublic = new Uint8Array(await subtle.exportKey('raw', own.publicKey));
  const reply = JSON.parse(String(await greet(JSON.stringify({ hello: toBase64(ownPublic) })))) as {
    ok?: boolean;
    value?: { hello?: unknown };
  };
  if (!reply?.ok || typeof reply.value?.hello !== 'string') throw new Error('The program refused the channel');
  const theirs = fromBase64(reply.value.hello);
  const peer = await subtle.importKey('raw', theirs as BufferSource, curve, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, own.privateKey, 256);
  try {
    return await deriveKeys(subtle, shared, ownPublic, theirs);
  } finally {
    new Uint8Array(shared).fill(0);
  }
}

export interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

export interface ChannelOptions {
  handler: MessageHandler;
  /** Test builds only: an answer the program sent unsealed on purpose is read as it is. */
  plainAnswersAccepted: boolean;
  win: PageWindow;
  subtle: SubtleCrypto;
  /** The page's key pair; a fresh one when absent. */
  pair?: CryptoKeyPair;
}

/**
 * Runs the channel in `win`: greets the program in the task after this one, carries the page bridge's calls sealed
 * and hands back their answers, and delivers the events the program passes to
 * win.__vornakiteSealedEvent. Resolves when the keys are agreed.
 */
export function startChannel(options: ChannelOptions): Promise<void> {
  const { handler, plainAnswersAccepted, win, subtle } = options;
  const doc = win.document;
  let keys: DirectionKey[] | null = null;
  let ended = false;
  // The key agreement starts in a task of its own, once the parser has had its turn: run at the
  // document's start it held back the requests for the page's own scripts, styles and fonts by
  // some 30 ms; left until the markup was parsed, it fell behind the interface's first render and
  // held back the first call. Calls made meanwhile wait for the keys as before.
  const turn = new Promise<void>((done) => win.setTimeout(done, 0));
  const ready = turn
    .then(() => agreeChannel(subtle, (text) => handler.postMessage(text), options.pair))
    .then((derived) => {
      if (ended) derived.forEach((key) => key.wipe());
      keys = derived;
      return derived;
    });
  ready.catch(() => {});
  // The page is going away (every lock replaces it): its channel's keys go with it. A page kept
  // for its return (a navigation away that the window then refuses brings it back as it was)
  // keeps them.
  win.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    ended = true;
    keys?.forEach((key) => key.wipe());
  });
  const counters = [0, 0, 0];
  // Takes the text's number now, in arrival order, and opens it once the keys are there.
  const open = (direction: Direction, text: string): Promise<string> => {
    const n = counters[direction]++;
    if (keys) {
      try {
        return Promise.resolve(openText(keys[direction], n, text));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return ready.then((all) => openText(all[direction], n, text));
  };
  const openAnswer = (answer: unknown): Promise<string> | string => {
    const text = String(answer);
    if (plainAnswersAccepted && text.startsWith('{')) return text;
    return open(Direction.Answers, text);
  };
  // Calls leave in the order of their numbers; each answer is numbered as it arrives.
  let sending: Promise<unknown> = Promise.resolve();
  const send = (text: string): Promise<string> => {
    const n = counters[Direction.Calls]++;
    const sealed = keys
      ? Promise.resolve(sealText(keys[Direction.Calls], n, text))
      : ready.then((all) => sealText(all[Direction.Calls], n, text));
    const posted = sending
      .then(() => sealed)
      .then((body) => ({ answer: handler.postMessage(body).then(openAnswer) }));
    sending = posted.then(
      () => undefined,
      () => undefined,
    );
    return posted.then((call) => call.answer);
  };
  let delivering: Promise<unknown> = Promise.resolve();
  Object.defineProperty(win, '__vornakiteSealedEvent', {
    value: (text: unknown) => {
      const opened = open(Direction.Events, String(text));
      delivering = delivering
        .then(() => opened)
        .then(
          (message) => {
            doc.dispatchEvent(new win.CustomEvent(EVENT_EVENT, { detail: message }));
          },
          () => {},
        );
    },
  });
  doc.addEventListener(REQUEST_EVENT, (event) => void (async () => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== 'string') return;
    let request: { id?: unknown; command?: unknown; args?: unknown };
    try {
      request = JSON.parse(detail) as typeof request;
    } catch {
      return;
    }
    // Every call gets its answer, a failure of the channel itself (an ended one among them) too.
    let envelope: string;
    try {
      envelope = await send(JSON.stringify({ command: request.command, args: request.args }));
    } catch (e) {
      envelope = JSON.stringify({ ok: false, error: String((e as Error)?.message || e) });
    }
    doc.dispatchEvent(
      new win.CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: request.id, envelope: String(envelope) }) }),
    );
  })());
  return ready.then(() => undefined);
}

/** Whether `win` is the top frame of the program's own page, the only place the channel runs. */
export function isAppTopPage(win: Window): boolean {
  return win.top === win && win.location.protocol === 'vornakite:' && win.location.hostname === 'localhost';
}
