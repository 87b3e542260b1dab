import { beforeEach, afterEach, describe, expect, test, vi } from 'vitest';
import { downloadMessages, update } from '../test/fixtures';
import { answers, deferred, host, type Envelope } from '../test/host';
import { UpdaterStore } from './updater.svelte';


const ok = (value: unknown): Envelope => ({ ok: true, value });
const count = (cmd: string) => host.commands().filter((c) => c === cmd).length;
const win = globalThis as unknown as { __ipc: { deliver(id: number, v: unknown): void } };

// A store per test; the page has one.
const fresh = (): UpdaterStore => new UpdaterStore();

beforeEach(() => {
  vi.useFakeTimers();
  host.reset();
});
afterEach(() => vi.useRealTimers());

describe('updaterStore check', () => {
  test.each<[string, boolean, Envelope, unknown, boolean]>([
    ['an update with notes', false, ok(update), { kind: 'available', version: '0.2.0', notes: 'Schnellere Uploads' }, true],
    ['an update without notes', true, ok({ ...update, body: null }), { kind: 'available', version: '0.2.0', notes: null }, true],
    ['no update', false, ok(null), { kind: 'uptodate' }, false],
    ['a manual check the shell refuses', false, { ok: false, error: 'endpoint unreachable' }, { kind: 'error', message: 'endpoint unreachable' }, false],
    ['a silent check the shell refuses', true, { ok: false, error: 'endpoint unreachable' }, { kind: 'idle' }, false],
  ])('%s', async (_name, silent, answer, status, pending) => {
    const store = fresh();
    store.pending = { ...update, rid: 1 };
    const reply = deferred<Envelope>();
    host.reset(answers({ 'plugin:updater|check': () => reply.promise }));
    const done = silent ? store.checkSilent() : store.check();
    expect(store.status).toEqual({ kind: 'checking' });
    reply.resolve(answer);
    await done;
    expect(store.status).toEqual(status);
    expect(store.pending !== null).toBe(pending);
    expect(host.calls).toEqual(['{"cmd":"plugin:updater|check","args":{}}']);
  });

  test('the periodic check acts only from idle, up to date and error', async () => {
    const store = fresh();
    const replies: Envelope[] = [{ ok: false, error: 'offline' }, ok(null), ok(update)];
    host.reset(answers({ 'plugin:updater|check': () => replies.shift() ?? ok(update) }));
    store.startPeriodic();
    store.startPeriodic(); // a second start replaces the timer
    await vi.advanceTimersByTimeAsync(21_599_999);
    expect(count('plugin:updater|check')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.status).toEqual({ kind: 'idle' });
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(store.status).toEqual({ kind: 'uptodate' });
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(store.status.kind).toBe('available');
    await vi.advanceTimersByTimeAsync(10 * 21_600_000);
    expect(count('plugin:updater|check')).toBe(3);
    store.status = { kind: 'error', message: 'x' };
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(count('plugin:updater|check')).toBe(4);
    store.stopPeriodic();
    store.status = { kind: 'idle' };
    await vi.advanceTimersByTimeAsync(5 * 21_600_000);
    expect(count('plugin:updater|check')).toBe(4);
  });

  test('a tick while a check runs starts no second one', async () => {
    const store = fresh();
    host.reset(answers({ 'plugin:updater|check': () => new Promise<Envelope>(() => {}) }));
    void store.check();
    store.startPeriodic(1000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count('plugin:updater|check')).toBe(1);
    store.stopPeriodic();
  });
});

describe('updaterStore install', () => {
  const progress = (index: number, message: unknown) => ({ index, message });

  test('follows the progress channel, then restarts', async () => {
    const store = fresh();
    const seen: unknown[] = [];
    const installed = deferred<Envelope>();
    let channel = 0;
    host.reset(
      answers({
        'plugin:updater|check': ok(update),
        'plugin:updater|download_and_install': (_cmd, args) => {
          channel = (args.onEvent as { __channel: number }).__channel;
          return installed.promise;
        },
        'plugin:process|restart': ok(null),
      }),
    );
    await store.check();
    const done = store.install();
    seen.push(store.status);
    await vi.waitFor(() => expect(channel).not.toBe(0));
    downloadMessages.forEach((m, i) => {
      win.__ipc.deliver(channel, progress(i, m));
      seen.push(store.status);
    });
    installed.resolve(ok(null));
    await done;
    expect(seen).toEqual([
      { kind: 'downloading', downloaded: 0, total: null },
      { kind: 'downloading', downloaded: 0, total: 1_200_000 },
      { kind: 'downloading', downloaded: 400_000, total: 1_200_000 },
      { kind: 'downloading', downloaded: 800_000, total: 1_200_000 },
      { kind: 'downloading', downloaded: 1_200_000, total: 1_200_000 },
      { kind: 'installing' },
    ]);
    expect(host.calls.slice(1)).toEqual([
      `{"cmd":"plugin:updater|download_and_install","args":{"onEvent":{"__channel":${channel}},"rid":7}}`,
      '{"cmd":"plugin:process|restart","args":{}}',
    ]);
  });

  test.each<[string, Record<string, Envelope>, string]>([
    ['the installation', { 'plugin:updater|download_and_install': { ok: false, error: 'signature mismatch' } }, 'signature mismatch'],
    [
      'the restart',
      { 'plugin:updater|download_and_install': ok(null), 'plugin:process|restart': { ok: false, error: 'restart refused' } },
      'restart refused',
    ],
  ])('a refusal of %s keeps the pending update and shows the message', async (_name, table, message) => {
    const store = fresh();
    host.reset(answers({ 'plugin:updater|check': ok(update), ...table }));
    await store.check();
    await store.install();
    expect(store.status).toEqual({ kind: 'error', message });
    expect(store.pending?.rid).toBe(7);
  });

  test('without a pending update nothing happens', async () => {
    const store = fresh();
    await store.install();
    expect(store.status).toEqual({ kind: 'idle' });
    expect(host.calls).toEqual([]);
  });
});
