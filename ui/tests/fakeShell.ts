// A stand-in for the desktop shell's page-side object: answers commands from a table of
// handlers, records every call, and delivers events the way the shell does.

// An answer, or a promise of one.
export type CommandHandler = (args: unknown) => unknown;

export interface FakeShell {
  calls: { command: string; args: unknown }[];
  shellOps: { op: string; args: unknown }[];
  /** Answers of shell operations (the native dialogs), by operation name; null when absent. */
  shellAnswers: Record<string, unknown>;
  handlers: Record<string, CommandHandler>;
  /** Calls of one command, in order. */
  callsOf(command: string): unknown[];
  /** Subscriptions currently held, by event name. */
  listening(event: string): number;
  emit(event: string, payload: unknown): void;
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
  const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  const fake: FakeShell = {
    calls: [],
    shellOps: [],
    shellAnswers: {},
    handlers,
    callsOf: (command) => fake.calls.filter((c) => c.command === command).map((c) => c.args),
    listening: (event) => listeners.get(event)?.size ?? 0,
    emit: (event, payload) => {
      for (const l of [...(listeners.get(event) ?? [])]) l({ event, payload });
    },
  };
  window.__VORNAKITE__ = {
    async invoke(command: string, args?: unknown) {
      // The wire carries JSON: what the back end sees is the serialised argument object.
      const sent: unknown = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      if (command.startsWith('shell:')) {
        fake.shellOps.push({ op: command.slice(6), args: sent });
        const op = command.slice(6);
        if (Object.hasOwn(fake.shellAnswers, op)) return fake.shellAnswers[op];
        return op === 'app_version' ? '1.9.3' : null;
      }
      fake.calls.push({ command, args: sent });
      const handler = fake.handlers[command];
      if (!handler) throw `Command ${command} not found`;
      try {
        const value = await handler(sent);
        return value === undefined ? null : (JSON.parse(JSON.stringify(value)) as unknown);
      } catch (e) {
        throw e instanceof Failure ? { code: e.code, message: e.message } : String(e);
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
  return fake;
}
