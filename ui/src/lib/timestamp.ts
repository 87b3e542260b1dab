// Where a cited passage begins, as a clock: "02:05", or "1:00:00" from the first hour on.

const pad2 = (n: number) => String(n).padStart(2, '0');

export function formatTimestamp(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(r)}` : `${pad2(m)}:${pad2(r)}`;
}
