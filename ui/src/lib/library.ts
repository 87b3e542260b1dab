// How the library shows a recording: its title, its state's label and colours, and which action it offers.
import type { EndReason } from './events';
import type { ListStatus, RecordingListItem } from './types';

export interface StatusLook {
  label: string;
  dot: string | null;
  badge: string;
}

// One look for every list status, so a status added to `ListStatus` does not compile without its
// look. A Map, so that a status text such as "constructor" finds nothing of Object's.
const LOOKS = new Map<string, StatusLook>(Object.entries({
  recording: { label: 'Nimmt auf', dot: 'v-row__state--rec', badge: 'v-badge--neutral' },
  uploading: { label: 'Wird hochgeladen', dot: 'v-row__state--rec', badge: 'v-badge--neutral' },
  processing: { label: 'Wird verarbeitet', dot: 'v-row__state--warn', badge: 'v-badge--neutral' },
  awaiting_consent: { label: 'Einwilligung ausstehend', dot: 'v-row__state--warn', badge: 'v-badge--warning' },
  completed: { label: 'Abgeschlossen', dot: 'v-row__state--ok', badge: 'v-badge--success' },
  failed: { label: 'Fehlgeschlagen', dot: 'v-row__state--err', badge: 'v-badge--error' },
} satisfies Record<ListStatus, StatusLook>));

/** A state the page does not know is shown as its own text, neutral. */
export function statusLook(status: string): StatusLook {
  return LOOKS.get(status) ?? { label: status, dot: null, badge: 'v-badge--neutral' };
}

export const isOpenable = (item: RecordingListItem) =>
  item.canOpen && !!item.remoteId && item.status === 'completed';

/** A failed row whose audio is gone offers no retry: there is nothing to send. */
export const isRetryable = (item: RecordingListItem) =>
  !!item.localId && item.status === 'failed' && !item.audioMissing;

/** Items still being written or sent can be neither deleted nor called local-only. */
export const isSettled = (item: RecordingListItem) => item.status !== 'recording' && item.status !== 'uploading';

/** An upload that is retried after a failure: its row says why, and it may be deleted. */
export const isRetrying = (item: RecordingListItem) =>
  !!item.localId && item.status === 'uploading' && !!item.errorMessage;

/** Settled rows, and uploads that keep failing, can be deleted. */
export const isDeletable = (item: RecordingListItem) => isSettled(item) || isRetrying(item);

export type RowAction = 'consent' | 'retry' | 'open' | 'dashboard' | null;

/** The one action a row offers: the first that applies. */
export function rowAction(item: RecordingListItem): RowAction {
  if (item.consentPending) return 'consent';
  if (isRetryable(item)) return 'retry';
  if (isOpenable(item)) return 'open';
  if (item.canOpen && item.remoteId) return 'dashboard';
  return null;
}

export const deleteMessage = (item: RecordingListItem) =>
  item.remoteId
    ? 'Diese Aufnahme endgültig löschen? Sie wird auch aus dem Web-Dashboard entfernt.'
    : 'Diese Aufnahme löschen? Der lokale Eintrag und die Datei werden entfernt.';

// Unicode's White_Space, the host's blank rule too (String.prototype.trim differs: it strips U+FEFF
// and keeps U+0085).
const WHITE_SPACE_ONLY = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

/** The title a recording shows: "Unbenannte Aufnahme" when it has none or only blanks. */
export function shownTitle(title: string | null): string {
  return title === null || WHITE_SPACE_ONLY.test(title) ? 'Unbenannte Aufnahme' : title;
}

/** Equal as JSON values: objects and arrays by their contents, a missing field unlike a null one. */
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const fields = Object.keys(a);
  if (fields.length !== Object.keys(b).length) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  return fields.every((f) => Object.prototype.hasOwnProperty.call(y, f) && sameJson(x[f], y[f]));
}

/**
 * The list to show for a fresh answer: `shown` itself when the answer equals it, else the answer
 * with every item whose fields are all unchanged kept as the object already shown (matched by
 * `key`), so the page re-renders only what changed.
 */
export function keepUnchanged(shown: RecordingListItem[], answer: RecordingListItem[]): RecordingListItem[] {
  const byKey = new Map(shown.map((item) => [item.key, item]));
  let changed = answer.length !== shown.length;
  const merged = answer.map((item, i) => {
    const old = byKey.get(item.key);
    const kept = old !== undefined && sameJson(old, item) ? old : item;
    if (kept !== shown[i]) changed = true;
    return kept;
  });
  return changed ? merged : shown;
}

const SAVED = 'Was bis dahin aufgenommen wurde, ist gespeichert.';

/** What the library says when a recording ended by itself, per reason; "{error}" stands for what
 *  the failing part said. */
const END_TEXTS: Record<EndReason, string> = {
  silence: `Die Aufnahme wurde beendet, weil längere Zeit Stille war. ${SAVED}`,
  disk_full: `Die Aufnahme wurde beendet, weil der Speicherplatz voll ist. ${SAVED}`,
  write_failed: `Die Aufnahme wurde beendet, weil die Datei nicht mehr geschrieben werden konnte ({error}). ${SAVED}`,
  size_limit: `Die Aufnahme wurde beendet, weil ihre Datei die größte mögliche Länge erreicht hat. ${SAVED}`,
  file_lost: 'Die Aufnahme wurde beendet, weil ihre Datei während der Aufnahme gelöscht wurde. Was aufgenommen wurde, ist verloren.',
  microphone_lost: `Die Aufnahme wurde beendet, weil das Mikrofon nicht mehr verfügbar ist. ${SAVED}`,
};

function isEndReason(reason: string): reason is EndReason {
  return Object.prototype.hasOwnProperty.call(END_TEXTS, reason);
}

/** Why a recording ended by itself, for the library; `error` is the host's text. A reason of a
 *  newer host reads as a failed write. */
export function interruptedMessage(reason: string, error: string): string {
  return END_TEXTS[isEndReason(reason) ? reason : 'write_failed'].replace('{error}', () => error);
}
