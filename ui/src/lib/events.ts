// The host's events by name, each with the payload it carries (the host's list is src/events.h).

/** The payload of each host event; `null` for those that carry none. */
export interface HostEvents {
  /** The recording's id, for each of these. */
  'recording:started': string;
  'recording:stopped': string;
  'recording:awaiting_consent': string;
  'recording:uploaded': string;
  'recording:processed': string;
  'recording:failed': string;
  'recording:silence_cleared': string;
  /** Silence for a while: the recording stops by itself after `graceSeconds`. */
  'recording:silence_warning': { id: string; graceSeconds: number };
  /** Right after the stop of a recording whose file could no longer be written, which keeps what
   *  was recorded until then; `reason` is "disk_full" or "write_failed". */
  'recording:interrupted': { id: string; reason: string; error: string };
  'auth:expired': null;
  'tray:open_settings': null;
  'tray:open_dashboard': null;
}

export type HostEventName = keyof HostEvents;
