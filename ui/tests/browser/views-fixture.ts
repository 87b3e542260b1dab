// Shared by the library and recording view tests: a signed-in user, the host's answers for a
// quiet library, list items, and opening the views' test document with the library mounted.
import { VIEWS_DOC, VIEWS_PATH } from './probe-build';
import type { Answers, PageRig, Rig } from './rig';
import type { RecordingListItem } from '../../src/lib/types';

export const ME = {
  authenticated: true,
  user: {
    id: 'u1',
    email: 'lena@kanzlei-huber.de',
    displayName: 'Ich',
    tenant: { id: 't1', name: 'Kanzlei Huber' },
  },
  tenant: { id: 't1', name: 'Kanzlei Huber' },
};

export const ok = (value: unknown) => ({ ok: true as const, value });
export const refused = (error: unknown) => ({ ok: false as const, error });

/** A list item as the host sends it; `status` may be any text. */
export function item(key: string, fields: Partial<Omit<RecordingListItem, 'status'>> & { status: string }) {
  return {
    key,
    localId: null,
    remoteId: null,
    title: null,
    rawState: fields.status,
    createdAt: '2026-03-05T08:07:00Z',
    source: 'local',
    mandant: null,
    audioFormat: null,
    sizeBytes: null,
    canOpen: false,
    canRetry: false,
    audioMissing: false,
    errorMessage: null,
    consentPending: false,
    ...fields,
  } as unknown as RecordingListItem;
}

/** The page's time while a test runs. */
export const NOW = new Date('2030-03-05T08:07:00.000Z');

/** The window's usual size and its smallest. */
export const WINDOW_SIZES = [
  { width: 760, height: 640 },
  { width: 560, height: 480 },
];

export const RUNNING = { id: 'rec-1', localPath: '/data/recordings/rec-1.wav', elapsedSeconds: 5, sizeBytes: 160_000 };

/** The host's answers for an empty library with nothing recording. */
export const quietLibrary: Answers = {
  recording_current: ok(null),
  recordings_list: ok([]),
  recordings_suggestions: ok({ mandanten: [], teilnehmer: [] }),
  voice_recognition_enabled: ok(false),
  consents_list: ok([]),
};

export function quietHost(extra: Answers = {}): Answers {
  return { auth_status: ok(ME), ...quietLibrary, ...extra };
}

export interface ViewsPage extends PageRig {
  /** The parsed arguments of every call of `cmd`, in order. */
  args(cmd: string): Promise<Record<string, unknown>[]>;
  /** The posted texts of every call of `cmd`, in order. */
  texts(cmd: string): Promise<string[]>;
  /** What the view handed to its frame. */
  seen(): Promise<unknown[][]>;
}

/** Opens the views' document with the clock held at NOW and mounts the library. */
export async function openLibrary(rig: Rig, answers: Answers): Promise<ViewsPage> {
  const p = await rig.open({ now: NOW, answers, path: VIEWS_DOC });
  // A text, not a function: the test runner would rewrite import() inside a function.
  await p.page.evaluate(`import(${JSON.stringify(VIEWS_PATH)}).then((m) => { window.views = m; return m.showMain(); })`);
  const texts = async (cmd: string) =>
    (await p.calls()).filter((c) => JSON.parse(c).cmd === cmd);
  return {
    ...p,
    texts,
    args: async (cmd) => (await texts(cmd)).map((c) => JSON.parse(c).args),
    seen: () => p.page.evaluate(() => (window as unknown as { views: { seen: unknown[][] } }).views.seen.slice()),
  };
}
