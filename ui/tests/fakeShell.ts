// A stand-in for the desktop shell's page-side channel: answers commands from a table of
// handlers, records every call, and delivers events the way the shell does.
import { EVENT_NAME } from '../src/bridge';

export type CommandHandler = (args: unknown) => unknown | Promise<unknown>;

export interface FakeShell {
  calls: { command: string; args: unknown }[];
  shellOps: { op: string; args: unknown }[];
  handlers: Record<string, CommandHandler>;
  /** Calls of one command, in order. */
  callsOf(command: string): unknown[];
  emit(event: string, payload: unknown): void;
  uninstall(): void;
}

export class Failure {
  constructor(
    public code: string,
    public message: string,
  ) {}
}

/** Defers an answer until the test resolves it. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function installFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const fake: FakeShell = {
    calls: [],
    shellOps: [],
    handlers,
    callsOf: (command) => fake.calls.filter((c) => c.command === command).map((c) => c.args),
    emit: (event, payload) =>
      window.dispatchEvent(new CustomEvent(EVENT_NAME, { detail: { event, payload } })),
    uninstall: () => {
      delete window.__VORNAKITE_SHELL__;
    },
  };
  let nextListenId = 1;
  window.__VORNAKITE_SHELL__ = {
    async post(text: string) {
      const message = JSON.parse(text);
      if (message.kind === 'shell') {
        fake.shellOps.push({ op: message.op, args: message.args });
        if (message.op === 'listen') return JSON.stringify({ ok: true, value: nextListenId++ });
        if (message.op === 'version') return JSON.stringify({ ok: true, value: '1.9.3' });
        return JSON.stringify({ ok: true, value: null });
      }
      fake.calls.push({ command: message.command, args: message.args });
      const handler = fake.handlers[message.command];
      if (!handler) {
        return JSON.stringify({
          ok: false,
          error: { code: 'NOT_IMPLEMENTED', message: `no answer for ${message.command}` },
        });
      }
      try {
        const value = await handler(message.args);
        return JSON.stringify({ ok: true, value: value ?? null });
      } catch (e) {
        const error = e instanceof Failure ? { code: e.code, message: e.message } : String(e);
        return JSON.stringify({ ok: false, error });
      }
    },
  };
  return fake;
}
