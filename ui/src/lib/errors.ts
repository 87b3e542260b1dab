// What a view shows for a rejected call, and the error kinds views branch on.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

// The host words every error it sends, a proxy's refusal among them; the page shows its text.
export function errorText(value: unknown): string {
  if (isObject(value)) {
    if (typeof value.message === 'string' && value.message !== '') return value.message;
    if (typeof value.code === 'string') return value.code;
  }
  if (value instanceof Error) return value.message;
  return String(value);
}

export function isNotAuthenticated(value: unknown): boolean {
  return isObject(value) && value.code === 'NotAuthenticated';
}

/** A deletion or the wipe did its part, but audio files are still on the disk: the host's text says
 *  so, and the next start removes them. */
export function isFilesLeft(value: unknown): boolean {
  return isObject(value) && value.code === 'IoError';
}
