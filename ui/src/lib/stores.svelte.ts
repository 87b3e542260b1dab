// Values several views show: who is signed in, and the running recording. Fields are reactive,
// so every view that reads them redraws when they change.
import { authApi, recordingApi, type StartOptions } from './api';
import type { AuthStatus, CurrentRecording } from './types';

const signedOut = (): AuthStatus => ({ authenticated: false });

export class AuthStore {
  value = $state.raw<AuthStatus>(signedOut());
  loaded = $state(false);

  /** Reads the status; any failure counts as signed out. Never rejects. */
  async refresh(): Promise<AuthStatus> {
    try {
      this.value = await authApi.status();
    } catch {
      this.value = signedOut();
    }
    this.loaded = true;
    return this.value;
  }

  async logout(): Promise<void> {
    await authApi.logout();
    this.value = signedOut();
  }
}

export const POLL_INTERVAL_MS = 500;

export class RecordingStore {
  current = $state.raw<CurrentRecording | null>(null);
  busy = $state(false);
  isRecording = $derived(this.current !== null);
  // One poll timer for the whole page.
  #timer: ReturnType<typeof setInterval> | undefined;
  // Whether the page itself asked for the recording it shows next, or for the stop the host
  // reports next, rather than the tray or the global shortcut.
  #asked = { start: false, stop: false };

  async start(options: StartOptions = {}): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.#asked.start = true;
    try {
      await recordingApi.start(options);
      this.current = await recordingApi.current();
      this.#startPolling();
    } catch (e) {
      this.#asked.start = false;
      throw e;
    } finally {
      this.busy = false;
    }
  }

  async stop(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.#asked.stop = true;
    try {
      await recordingApi.stop();
      this.current = null;
      this.#stopPolling();
    } catch (e) {
      this.#asked.stop = false;
      throw e;
    } finally {
      this.busy = false;
    }
  }

  /** Whether the page asked for the recording now shown, or the stop just reported; true once
   *  for each it asked for. */
  takeAsked(what: 'start' | 'stop'): boolean {
    const asked = this.#asked[what];
    this.#asked[what] = false;
    return asked;
  }

  async refresh(): Promise<void> {
    this.current = await recordingApi.current();
    if (this.current !== null) this.#startPolling();
    else this.#stopPolling();
  }

  #startPolling(): void {
    if (this.#timer !== undefined) return;
    this.#timer = setInterval(() => {
      recordingApi.current().then(
        (value) => {
          this.current = value;
          if (value === null) this.#stopPolling();
        },
        () => {},
      );
    }, POLL_INTERVAL_MS);
  }

  #stopPolling(): void {
    if (this.#timer === undefined) return;
    clearInterval(this.#timer);
    this.#timer = undefined;
  }
}

export const authStore = new AuthStore();
export const recordingStore = new RecordingStore();
