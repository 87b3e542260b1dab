import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { answers, deferred, host, type Envelope } from '../test/host';
import { AuthStore, RecordingStore } from './stores.svelte';

const running = { id: 'r1', localPath: '/data/recordings/r1.wav', elapsedSeconds: 3, sizeBytes: 96_000 };
const ok = (value: unknown): Envelope => ({ ok: true, value });
const count = (cmd: string) => host.commands().filter((c) => c === cmd).length;

// Each test gets stores of its own; the page has one of each.
function freshStores(): { authStore: AuthStore; recordingStore: RecordingStore } {
  return { authStore: new AuthStore(), recordingStore: new RecordingStore() };
}

beforeEach(() => {
  vi.useFakeTimers();
  host.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('authStore', () => {
  test('refresh takes the host status and marks the store loaded', async () => {
    const { authStore } = freshStores();
    const status = { authenticated: true, user: { id: 'u', email: 'a@kanzlei.de', displayName: null, tenant: { id: 't', name: 'K' } }, tenant: { id: 't', name: 'K' } };
    host.reset(answers({ auth_status: ok(status) }));
    expect(authStore.loaded).toBe(false);
    await expect(authStore.refresh()).resolves.toEqual(status);
    expect(authStore.value).toEqual(status);
    expect(authStore.loaded).toBe(true);
  });

  test('a refused status read counts as signed out and does not reject', async () => {
    const { authStore } = freshStores();
    host.reset(answers({ auth_status: { ok: false, error: { code: 'ApiError', message: 'connect: refused' } } }));
    await expect(authStore.refresh()).resolves.toStrictEqual({ authenticated: false });
    expect(authStore.value).toStrictEqual({ authenticated: false });
    expect(authStore.loaded).toBe(true);
  });

  test('logout signs out only when the host agrees', async () => {
    const { authStore } = freshStores();
    const status = { authenticated: true, user: null, tenant: null };
    host.reset(answers({ auth_status: ok(status), auth_logout: { ok: false, error: { code: 'Internal', message: 'keyring locked' } } }));
    await authStore.refresh();
    await expect(authStore.logout()).rejects.toEqual({ code: 'Internal', message: 'keyring locked' });
    expect(authStore.value).toEqual(status);
    host.reset(answers({ auth_logout: ok(null) }));
    await authStore.logout();
    expect(authStore.value).toStrictEqual({ authenticated: false });
  });
});

describe('recordingStore', () => {
  test('start reads the recording and polls every 500 ms until the host reports none', async () => {
    const { recordingStore } = freshStores();
    const currents = [running, { ...running, elapsedSeconds: 4 }, { ...running, elapsedSeconds: 5 }, null];
    host.reset(answers({ recording_start: ok({ recordingId: 'r1' }), recording_current: () => ok(currents.shift() ?? null) }));
    await recordingStore.start({ title: 'T' });
    expect(host.commands()).toEqual(['recording_start', 'recording_current']);
    expect(recordingStore.current).toEqual(running);
    expect(recordingStore.isRecording).toBe(true);
    expect(recordingStore.busy).toBe(false);

    await vi.advanceTimersByTimeAsync(499);
    expect(count('recording_current')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(recordingStore.current?.elapsedSeconds).toBe(4);
    await vi.advanceTimersByTimeAsync(1000);
    expect(recordingStore.current).toBeNull();
    expect(recordingStore.isRecording).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(count('recording_current')).toBe(4);
  });

  test('a refused tick keeps the value and the poll', async () => {
    const { recordingStore } = freshStores();
    const replies: Envelope[] = [ok(running), { ok: false, error: 'busy' }, ok({ ...running, elapsedSeconds: 9 })];
    host.reset(answers({ recording_current: () => replies.shift() ?? ok(null) }));
    await recordingStore.refresh();
    await vi.advanceTimersByTimeAsync(500);
    expect(recordingStore.current).toEqual(running);
    await vi.advanceTimersByTimeAsync(500);
    expect(recordingStore.current?.elapsedSeconds).toBe(9);
  });

  test('after a stop no recording is read until a start or refresh finds one', async () => {
    const { recordingStore } = freshStores();
    host.reset(answers({ recording_start: ok(null), recording_current: ok(running), recording_stop: ok(null) }));
    await recordingStore.start();
    await vi.advanceTimersByTimeAsync(500);
    await recordingStore.stop();
    expect(recordingStore.current).toBeNull();
    const reads = count('recording_current');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count('recording_current')).toBe(reads);
  });

  test('while a stop is in progress start and stop do nothing', async () => {
    const { recordingStore } = freshStores();
    const stopAnswer = deferred<Envelope>();
    host.reset(answers({ recording_current: ok(running), recording_stop: () => stopAnswer.promise }));
    await recordingStore.refresh();
    const stopping = recordingStore.stop();
    expect(recordingStore.busy).toBe(true);
    await recordingStore.start({ title: 'zweite' });
    await recordingStore.stop();
    expect(host.commands()).toEqual(['recording_current', 'recording_stop']);
    stopAnswer.resolve(ok(null));
    await stopping;
    expect(recordingStore.busy).toBe(false);
    expect(recordingStore.current).toBeNull();
  });

  test('a refused stop leaves the recording current and polled', async () => {
    const { recordingStore } = freshStores();
    host.reset(answers({ recording_current: ok(running), recording_stop: { ok: false, error: { code: 'IoError', message: 'flush: disk full' } } }));
    await recordingStore.refresh();
    await expect(recordingStore.stop()).rejects.toEqual({ code: 'IoError', message: 'flush: disk full' });
    expect(recordingStore.busy).toBe(false);
    expect(recordingStore.current).toEqual(running);
    await vi.advanceTimersByTimeAsync(500);
    expect(count('recording_current')).toBe(2);
  });

  test.each<[string, Record<string, Envelope>]>([
    ['the start is refused', { recording_start: { ok: false, error: { code: 'Internal', message: 'a recording is already active' } } }],
    ['the read after the start is refused', { recording_start: ok(null), recording_current: { ok: false, error: { code: 'DatabaseError', message: 'locked' } } }],
  ])('when %s the rejection reaches the caller, nothing changes and no poll starts', async (_name, table) => {
    const { recordingStore } = freshStores();
    host.reset(answers(table));
    await expect(recordingStore.start()).rejects.toMatchObject({ message: expect.any(String) });
    expect(recordingStore.busy).toBe(false);
    expect(recordingStore.current).toBeNull();
    const calls = host.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.calls).toHaveLength(calls);
  });

  test('refresh starts the poll when a recording runs and ends it when none does', async () => {
    const { recordingStore } = freshStores();
    let current: typeof running | null = running;
    host.reset(answers({ recording_current: () => ok(current) }));
    await recordingStore.refresh();
    await recordingStore.refresh();
    await vi.advanceTimersByTimeAsync(500);
    expect(count('recording_current')).toBe(3);
    current = null;
    await recordingStore.refresh();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count('recording_current')).toBe(4);
    host.reset(answers({ recording_current: { ok: false, error: 'gone' } }));
    await expect(recordingStore.refresh()).rejects.toBe('gone');
    expect(recordingStore.current).toBeNull();
  });
});
