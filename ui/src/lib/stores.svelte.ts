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

  async start(options: StartOptions = {}): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await recordingApi.start(options);
      this.current = await recordingApi.current();
      this.#startPolling();
    } finally {
      this.busy = false;
    }
  }

  async stop(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await recordingApi.stop();
      this.current = null;
      this.#stopPolling();
    } finally {
      this.busy = false;
    }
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
