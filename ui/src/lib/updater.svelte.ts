// The page's side of self-update: one check at start, one every six hours, and the download,
// installation and restart on the user's request. The shell's updater does the network work and
// verifies every package; the page only sees its three commands and the progress.
import { updaterApi } from './api';
import { Channel } from './bridge';
import type { PendingUpdate, ProgressMessage } from './types';

export type UpdateStatus =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string; notes: string | null }
  | { kind: 'uptodate' }
  | { kind: 'error'; message: string }
  | { kind: 'downloading'; downloaded: number; total: number | null }
  | { kind: 'installing' };

export const UPDATE_INTERVAL_MS = 21_600_000;

// Ticks act only where no check runs and no update waits.
const TICK_KINDS: ReadonlySet<UpdateStatus['kind']> = new Set(['idle', 'uptodate', 'error']);

/** The shell rejects with a text; anything else is told by its message. */
function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'object' && value !== null && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return String(value);
}

export class UpdaterStore {
  status = $state.raw<UpdateStatus>({ kind: 'idle' });
  pending = $state.raw<PendingUpdate | null>(null);
  #timer: ReturnType<typeof setInterval> | undefined;

  checkSilent(): Promise<void> {
    return this.#check(true);
  }

  check(): Promise<void> {
    return this.#check(false);
  }

  async #check(silent: boolean): Promise<void> {
    this.status = { kind: 'checking' };
    try {
      const update = await updaterApi.check();
      if (update) {
        this.pending = update;
        this.status = { kind: 'available', version: update.version, notes: update.body || null };
      } else {
        this.pending = null;
        this.status = { kind: 'uptodate' };
      }
    } catch (e) {
      this.pending = null;
      this.status = silent ? { kind: 'idle' } : { kind: 'error', message: messageOf(e) };
    }
  }

  startPeriodic(intervalMs: number = UPDATE_INTERVAL_MS): void {
    this.stopPeriodic();
    this.#timer = setInterval(() => {
      if (TICK_KINDS.has(this.status.kind)) void this.checkSilent();
    }, intervalMs);
  }

  stopPeriodic(): void {
    if (this.#timer === undefined) return;
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  async install(): Promise<void> {
    const update = this.pending;
    if (!update) return;
    let downloaded = 0;
    let total: number | null = null;
    this.status = { kind: 'downloading', downloaded, total };
    const onEvent = new Channel<ProgressMessage>((m) => {
      if (m.event === 'Started') {
        downloaded = 0;
        total = m.data?.contentLength ?? null;
        this.status = { kind: 'downloading', downloaded, total };
      } else if (m.event === 'Progress') {
        downloaded += m.data.chunkLength;
        this.status = { kind: 'downloading', downloaded, total };
      } else if (m.event === 'Finished') {
        this.status = { kind: 'installing' };
      }
    });
    try {
      await updaterApi.downloadAndInstall(onEvent, update.rid);
      await updaterApi.restart();
    } catch (e) {
      this.status = { kind: 'error', message: messageOf(e) };
    }
  }
}

export const updaterStore = new UpdaterStore();
