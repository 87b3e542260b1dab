// The host's events by name, each with the payload it carries (the host's list is src/events.h).

/** Why a recording ended other than by the user's own stop (the host's `audio::EndReason`). A
 *  reason added here does not compile until each table keyed by it has its entry. */
export type EndReason = 'silence' | 'disk_full' | 'write_failed' | 'size_limit' | 'file_lost' | 'microphone_lost';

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
  /** An upload is retried after a failure, `reason` its German text; `null` once it no longer is. */
  'recording:retrying': { id: string; reason: string | null };
  /** Silence for a while: the recording stops by itself after `graceSeconds`. */
  'recording:silence_warning': { id: string; graceSeconds: number };
  /** Right after the stop of a recording that ended by itself; `error` is what the failing part
   *  said (empty for silence). A newer host may send a reason this page does not know. */
  'recording:interrupted': { id: string; reason: EndReason | (string & {}); error: string };
  'auth:expired': null;
  'tray:open_settings': null;
  'tray:open_dashboard': null;
}

export type HostEventName = keyof HostEvents;
