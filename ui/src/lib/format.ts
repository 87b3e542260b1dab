// Numbers and times as the views print them (German, local time).

const pad2 = (n: number) => String(n).padStart(2, '0');

/** 3661 → "01:01:01"; hours wider than two digits are written whole. */
export function formatDuration(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const secs = Math.floor(seconds % 60);
  return `${pad2(hours)}:${pad2(minutes)}:${pad2(secs)}`;
}

/** 512 B, 2 KB, 1.5 MB: whole kilobytes, megabytes to one decimal, halves rounded up. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${Math.round(n / 1024)} KB`;
  return `${(Math.round((n / 1_048_576) * 10) / 10).toFixed(1)} MB`;
}

const MONTHS = [
  'Jan.',
  'Feb.',
  'März',
  'Apr.',
  'Mai',
  'Juni',
  'Juli',
  'Aug.',
  'Sep.',
  'Okt.',
  'Nov.',
  'Dez.',
];

// RFC 3339 and its near forms ("T" or a blank between date and time, any number of fraction
// digits, an optional zone). Parsed here rather than by Date, whose handling of anything beyond
// the three-digit form differs between engines and which rolls 30 February over into March.
const DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/;

function parseDateTime(text: string): Date | null {
  const m = DATE_TIME.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute] = m.slice(1, 6).map(Number);
  const second = m[6] ? Number(m[6]) : 0;
  const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return null;
  const calendarDay = new Date(Date.UTC(year, month - 1, day));
  if (calendarDay.getUTCMonth() !== month - 1 || calendarDay.getUTCDate() !== day) return null;
  if (!m[8] && !m[9]) return new Date(year, month - 1, day, hour, minute, second, ms);
  const offsetMinutes = m[9] ? (m[9] === '-' ? -1 : 1) * (Number(m[10]) * 60 + Number(m[11])) : 0;
  return new Date(Date.UTC(year, month - 1, day, hour, minute, second, ms) - offsetMinutes * 60_000);
}

/** "5. März 2026 · 09:07" in the computer's time zone; "—" for nothing or no date and time. */
export function formatDate(text: string | null | undefined): string {
  const d = text ? parseDateTime(text) : null;
  if (!d) return '—';
  return `${d.getDate()}. ${MONTHS[d.getMonth()]} ${d.getFullYear()} · ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
