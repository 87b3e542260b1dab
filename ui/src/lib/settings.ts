// The settings view's pure parts: which keys a save sends, how saves follow each other, and the
// texts derived from the account, the platform and the updater.
import type { Settings, SettingsUpdate } from './types';
import type { UpdateStatus } from './updater.svelte';

/** Every save sends exactly these; the calendar setting is neither shown nor sent. */
export const SAVED_KEYS = [
  'apiBaseUrl',
  'dashboardBaseUrl',
  'defaultInputDevice',
  'captureSystemAudio',
  'autoDeleteLocalAfterUpload',
  'localRetentionDays',
  'autoStopOnSilence',
  'autoStopSilenceMinutes',
] as const satisfies readonly (keyof Settings)[];

export function savedValues(settings: Settings): SettingsUpdate {
  const out: Record<string, unknown> = {};
  for (const key of SAVED_KEYS) out[key] = settings[key];
  return out as SettingsUpdate;
}

export interface SaveHooks {
  /** A request is about to go out. */
  started(): void;
  /** The reply to the newest change. */
  saved(settings: Settings): void;
  failed(error: unknown): void;
}

/**
 * Sends one request per change, each after the one before has been answered, so the host stores
 * the changes in the order they were made. Only the reply to the newest change is taken: an
 * earlier reply would show an older value over the one on screen.
 */
export class SaveChain {
  #tail: Promise<void> = Promise.resolve();
  #latest = 0;

  constructor(
    private readonly send: (updates: SettingsUpdate) => Promise<Settings>,
    private readonly hooks: SaveHooks,
  ) {}

  save(updates: SettingsUpdate): Promise<void> {
    const seq = ++this.#latest;
    this.#tail = this.#tail.then(async () => {
      this.hooks.started();
      try {
        const reply = await this.send(updates);
        if (seq === this.#latest) this.hooks.saved(reply);
      } catch (e) {
        this.hooks.failed(e);
      }
    });
    return this.#tail;
  }
}

/** Two letters for the account mark: first letters of the first two parts of the name or address. */
export function initials(displayName: string | null | undefined, email: string | null | undefined): string {
  const parts = (displayName || email || '').split(/[\s@.]+/).filter((p) => p !== '');
  const first = (part: string | undefined) => (part === undefined ? '' : [...part][0]);
  return ((parts.length > 0 ? first(parts[0]) : 'Q') + first(parts[1])).toUpperCase();
}

export function platformLabel(userAgent: string): string {
  if (userAgent.includes('Windows')) return 'Windows 10+';
  if (userAgent.includes('Linux')) return 'Linux';
  return 'macOS 14.4+';
}

export function updateDescription(status: UpdateStatus): string {
  switch (status.kind) {
    case 'idle':
      return 'Quorvel prüft beim Start automatisch nach Updates.';
    case 'checking':
      return 'Wird geprüft …';
    case 'available':
      return `Update auf ${status.version} verfügbar.`;
    case 'downloading':
      return 'Wird geladen …';
    case 'installing':
      return 'Wird installiert …';
    case 'uptodate':
      return 'Sie verwenden die aktuelle Version.';
    case 'error':
      return `Update-Prüfung fehlgeschlagen: ${status.message}`;
  }
}
