// The library's state: the merged list of recordings, the suggestions for the recording view, and
// the consent being documented. It outlives the library view while the recording view stands in
// for it, so the list keeps reloading and the consent asked for after a stop is not missed.
import { recordingApi, recordingsApi } from '../lib/api';
import { listen } from '../lib/bridge';
import { buildConsentRecord } from '../lib/consent';
import { errorText, isFilesLeft } from '../lib/errors';
import { focus } from '../lib/focus.svelte';
import { deleteMessage, interruptedMessage, keepUnchanged } from '../lib/library';
import { recordingStore } from '../lib/stores.svelte';
import { subscriptions } from '../lib/subscriptions';
import type { ConsentMethod, RecordingListItem } from '../lib/types';

const RELOAD_MS = 4000;

/** The names a recording goes by for the focus: its row, and what stands for it (its detail, its
 *  consent dialog, the recording view while it runs), so the focus finds its row again, also once
 *  the server lists it under another key. */
export const recordingNames = (item: Pick<RecordingListItem, 'key' | 'localId'>) => [
  `recording ${item.key}`,
  item.localId === null ? null : `local ${item.localId}`,
];

export class Library {
  items = $state.raw<RecordingListItem[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  mandanten = $state.raw<string[]>([]);
  teilnehmer = $state.raw<string[]>([]);
  voiceRecognition = $state(false);
  consentItem = $state.raw<RecordingListItem | null>(null);
  // A stop that leaves its recording waiting for the consent is announced twice (stopped, then
  // awaiting consent). The dialog opens on the first of the two that finds it waiting, so the later
  // one does not bring back a dialog the user has closed since.
  #stop: { id: unknown; heard: number; asked: boolean } | null = null;
  consentMethod = $state<ConsentMethod>('verbal_recorded');
  speakerCount = $state<number | null>(null);
  saving = $state(false);
  /** How many list answers, or failures, have come. */
  answers = $state(0);
  /** Why the last recording ended by itself, until another one starts. */
  notice = $state.raw<{ id: string; text: string } | null>(null);
  /** The notice is to take the focus: its recording's stop settled without a consent question,
   *  whose dialog would have told why (a screen reader tells what takes the focus). */
  tellNotice = $state(false);
  #untold: string | null = null;

  async reload(silent = false) {
    if (!silent) this.loading = true;
    try {
      // Matched against what is shown when the answer arrives: an unchanged answer keeps the
      // shown list and rows, so an idle library re-renders nothing.
      const answer = await recordingsApi.list({ limit: 50 });
      this.items = keepUnchanged(this.items, answer);
      this.error = null;
    } catch (e) {
      if (!silent) this.error = errorText(e);
    } finally {
      if (!silent) this.loading = false;
      this.answers++;
    }
  }

  async loadSuggestions() {
    try {
      const s = await recordingsApi.suggestions();
      this.mandanten = s.mandanten;
      this.teilnehmer = s.teilnehmer;
    } catch {
      // Suggestions are a convenience; the fields work without them.
    }
  }

  #byLocalId(id: unknown) {
    return this.items.find((i) => i.localId !== null && i.localId === id);
  }

  // Once the listed row of the notice's recording no longer runs: told by the consent dialog when it
  // asks, else by the notice itself. The list is read after the stop has stored the row's state.
  #settle() {
    const id = this.#untold;
    if (id === null) return;
    const item = this.#byLocalId(id);
    if (item?.status === 'recording' || (item?.consentPending && !this.consentItem)) return;
    this.#untold = null;
    if (this.consentItem?.localId !== id) this.tellNotice = true;
  }

  /** One announcement of recording `id` heard, asking for the consent of `item` when given. */
  #heard(id: unknown, item: RecordingListItem | null) {
    const stop = this.#stop?.id === id ? this.#stop : null;
    if (stop && ++stop.heard === 2) this.#stop = null;
    if (!item || stop?.asked) return;
    if (stop) stop.asked = true;
    this.consentItem = item;
  }

  async start() {
    this.error = null;
    try {
      await recordingStore.start({ captureSystemAudio: true });
      await this.reload();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async retry(localId: string) {
    this.error = null;
    try {
      await recordingsApi.retryUpload(localId);
      await this.reload();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async openInDashboard(remoteId: string) {
    try {
      await recordingsApi.openInDashboard(remoteId);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async remove(item: RecordingListItem) {
    try {
      // Loaded on first use: the native box is rarely needed.
      const { ask } = await import('../lib/ask');
      const yes = await ask(deleteMessage(item), { title: 'Aufnahme löschen?', kind: 'warning' });
      if (!yes) return;
      this.error = null;
      await recordingsApi.delete(item);
      await this.reload();
    } catch (e) {
      // Deleted, with its file still on the disk: gone from the list, and the user is told.
      if (isFilesLeft(e)) await this.reload(true);
      this.error = errorText(e);
    }
  }

  async confirmConsent() {
    const item = this.consentItem;
    if (!item?.localId) return;
    this.saving = true;
    this.error = null;
    try {
      const record = buildConsentRecord({
        method: this.consentMethod,
        participants: [],
        standing: [],
        scriptShown: false,
        biometric: this.voiceRecognition,
      });
      await recordingApi.confirmConsent(item.localId, record, this.speakerCount);
      this.consentItem = null;
      this.consentMethod = 'verbal_recorded';
      this.speakerCount = null;
      await this.reload();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.saving = false;
    }
  }

  /** Reads everything, then keeps the list fresh and listens; returns what stops it all. */
  open(): () => void {
    const subs = subscriptions();

    recordingsApi.voiceRecognitionEnabled().then(
      (on) => subs.alive && (this.voiceRecognition = on === true),
      () => {},
    );
    const timer = setInterval(() => void this.reload(true), RELOAD_MS);

    // Listening from the start: a stop while the first reads run (the settings just closed over a
    // running recording) still asks for its consent. A refused first read of the recording drops it.
    const events = subscriptions();
    void Promise.allSettled([recordingStore.refresh(), this.reload(), this.loadSuggestions()]).then(([refreshed]) => {
      if (refreshed.status === 'rejected') events.drop();
    });
    events.add(
      listen('recording:started', (e) => {
        // A start on a full disk may be announced after it ended: its notice stays.
        if (this.notice?.id !== e.payload) {
          this.notice = null;
          this.#untold = null;
        }
        void this.reload();
      }),
    );
    events.add(
      listen('recording:stopped', async (e) => {
        this.#stop = { id: e.payload, heard: 0, asked: false };
        focus.reported('stop');
        await recordingStore.refresh().catch(() => {});
        await this.reload();
        const item = this.#byLocalId(e.payload);
        this.#heard(e.payload, item?.consentPending ? item : null);
        this.#settle();
      }),
    );
    events.add(listen('recording:processed', () => void this.loadSuggestions()));
    events.add(
      listen('recording:awaiting_consent', async (e) => {
        await this.reload();
        this.#heard(e.payload, this.#byLocalId(e.payload) ?? null);
        this.#settle();
      }),
    );
    events.add(
      listen('recording:interrupted', async ({ payload: p }) => {
        this.notice = { id: p.id, text: interruptedMessage(p.reason, p.error) };
        this.#untold = p.id;
        this.tellNotice = false;
        await this.reload();
        this.#settle();
      }),
    );

    // Escape closes the consent dialog anywhere in the window, also behind the recording view.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') this.consentItem = null;
    };
    window.addEventListener('keydown', onKey);

    return () => {
      clearInterval(timer);
      subs.drop();
      events.drop();
      window.removeEventListener('keydown', onKey);
    };
  }
}
