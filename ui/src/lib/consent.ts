// The consent record the page writes into a recording's metadata, and the speaker arithmetic of
// the recording view. The host reads only `status`; the rest travels with the upload as proof.
import type { ConsentMethod, ConsentRecord } from './types';

export const CONSENT_STATEMENT =
  'Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).';
export const BIOMETRIC_STATEMENT =
  'Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).';

const norm = (name: string) => name.trim().toLowerCase();

export interface ConsentInput {
  method: ConsentMethod;
  participants: readonly string[];
  standing: readonly string[];
  scriptShown: boolean;
  biometric: boolean;
  now?: Date;
}

/** Keys in the order the record is stored and sent. */
export function buildConsentRecord(input: ConsentInput): ConsentRecord {
  const standing = new Set(input.standing.map(norm));
  return {
    status: 'confirmed',
    method: input.method,
    participants: [...input.participants],
    covered_by_standing: input.participants.filter((p) => standing.has(norm(p))),
    script_shown: input.scriptShown,
    biometric: input.biometric,
    statement: input.biometric ? `${CONSENT_STATEMENT} ${BIOMETRIC_STATEMENT}` : CONSENT_STATEMENT,
    confirmed_at: (input.now ?? new Date()).toISOString(),
  };
}

/** Distinct attendees besides the user (compared trimmed and lower-cased; blanks never count). */
export function otherSpeakers(attendees: readonly string[], displayName: string | null | undefined): number {
  const me = displayName ? norm(displayName) : null;
  const names = new Set(attendees.map(norm).filter((n) => n !== '' && n !== me));
  return names.size;
}

/** The user plus the others, at most 99; none while nobody is listed. */
export function derivedSpeakers(attendees: readonly string[], displayName: string | null | undefined): number | null {
  if (attendees.length === 0) return null;
  return Math.min(otherSpeakers(attendees, displayName) + 1, 99);
}

/** Standing consents first, then earlier attendees; each text once, in German order. */
export function attendeeSuggestions(standing: readonly string[], earlier: readonly string[]): string[] {
  return [...new Set([...standing, ...earlier])].sort(new Intl.Collator('de').compare);
}

/** At most eight suggestions containing the typed text (all while nothing is typed), in order. */
export function matching(suggestions: readonly string[], typed: string, limit = 8): string[] {
  const q = norm(typed);
  return suggestions.filter((s) => q === '' || s.toLowerCase().includes(q)).slice(0, limit);
}

/** The speaker choices of the count dialogs: 1 to 5, and ">5", which stands for 6. */
export const SPEAKER_CHOICES = [1, 2, 3, 4, 5, 6].map((n) => ({
  n,
  label: n > 5 ? '>5' : String(n),
  title: n > 5 ? 'Mehr als 5 Sprecher' : undefined,
}));
