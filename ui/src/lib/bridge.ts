// The page's one way to the host: command calls, event subscriptions and channels, all over
// window.__ipc, which the shell injects at document start (src/shell/bridge.js).
import type { HostEventName, HostEvents } from './events';

export type CommandArgs = Record<string, unknown>;

/** What an event handler receives: the emitted JSON value in `payload` (null when none). */
export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

function host(): HostBridge {
  const ipc = typeof window === 'undefined' ? undefined : window.__ipc;
  if (!ipc) throw new Error('the host bridge is not available');
  return ipc;
}

/**
 * Calls a host command. Keys whose value is undefined are left out on the wire, null is sent as
 * null. The promise rejects with the host's rejection value unchanged: an AppError object
 * {code, message?} for our own commands, a plain text for the shell's.
 */
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  let ipc: HostBridge;
  try {
    ipc = host();
  } catch (e) {
    return Promise.reject(e);
  }
  return ipc.invoke(cmd, args) as Promise<T>;
}

/** Registers a page function the host can call by id. */
export function callback(fn: (value: unknown) => void): number {
  return host().callback(fn);
}

/**
 * Subscribes a handler to a host event; resolves with the operation that drops it. The name is one
 * of the host's events, and the handler's payload is that event's.
 */
export async function listen<E extends HostEventName>(
  event: E,
  handler: (event: HostEvent<HostEvents[E]>) => void,
): Promise<UnlistenFn> {
  const handlerId = callback((value) => handler(value as HostEvent<HostEvents[E]>));
  const eventId = await invoke<number>('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: handlerId,
  });
  return async () => {
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/**
 * A stream of messages from the host to one page function (download progress). Sent as an
 * argument it becomes {"__channel": id}; the host numbers its messages, and they reach the
 * handler in that order even when deliveries arrive out of order.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #early = new Map<number, T>();

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = callback((raw) => this.#receive(raw as { index: number; message: T }));
  }

  #receive({ index, message }: { index: number; message: T }): void {
    if (index < this.#next) return;
    this.#early.set(index, message);
    while (this.#early.has(this.#next)) {
      const m = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#next += 1;
      this.onmessage(m);
    }
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}
