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

/** "5. März 2026 · 09:07" in the computer's time zone; "—" for nothing or no date. */
export function formatDate(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '—';
  return `${d.getDate()}. ${MONTHS[d.getMonth()]} ${d.getFullYear()} · ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
