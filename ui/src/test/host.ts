// Unit tests talk to the shell's real bridge script (the file the shell injects), loaded once into
// this process over a fake "ipc" message handler, so every call is checked as posted text.
import { readFileSync } from 'node:fs';
import { runInThisContext } from 'node:vm';
import { fileURLToPath } from 'node:url';

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };
type Answer = (cmd: string, args: Record<string, unknown>) => Envelope | Promise<Envelope>;

const noAnswer: Answer = (cmd) => ({ ok: false, error: `no answer for ${cmd}` });

type Host = {
  calls: string[];
  answer: Answer;
  commands(): string[];
  reset(answer?: Answer): void;
};

const g = globalThis as unknown as { window: unknown; webkit: unknown; __ipc?: unknown; __testHost?: Host };

// Kept on the global object so a test that reloads modules still reaches the same fake.
export const host: Host = (g.__testHost ??= {
  /** Every text posted to the handler, in order. */
  calls: [] as string[],
  answer: noAnswer,
  /** Commands posted so far, in order. */
  commands(): string[] {
    return host.calls.map((c) => JSON.parse(c).cmd);
  },
  reset(answer: Answer = noAnswer): void {
    host.calls = [];
    host.answer = answer;
  },
});

/** Answers by command name; anything else is refused. */
export function answers(table: Record<string, Envelope | Answer>): Answer {
  return (cmd, args) => {
    const a = table[cmd];
    if (a === undefined) return noAnswer(cmd, args);
    return typeof a === 'function' ? a(cmd, args) : a;
  };
}

/** A promise with its resolve handle, to hold an answer back. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

if (!g.__ipc) {
  g.window = globalThis;
  // No keys come here: the bridge's keydown count stays at none.
  if (typeof globalThis.addEventListener !== 'function') Object.assign(globalThis, { addEventListener() {} });
  g.webkit = {
    messageHandlers: {
      ipc: {
        async postMessage(text: string) {
          host.calls.push(text);
          const { cmd, args } = JSON.parse(text);
          return JSON.stringify(await host.answer(cmd, args));
        },
      },
    },
  };
  const script = fileURLToPath(new URL('../../../src/shell/bridge.js', import.meta.url));
  runInThisContext(readFileSync(script, 'utf8'), { filename: script });
}
