// One method per host command. Each shapes its arguments and calls invoke exactly once; results
// and rejections pass through untouched. The shell's own commands reject with a plain text.
import { invoke, type Channel } from './bridge';
import type {
  AskAnswer,
  AskTurn,
  AuthStatus,
  ConsentRecord,
  CurrentRecording,
  InputDevice,
  PendingUpdate,
  ProgressMessage,
  RecordingListItem,
  RecordingSuggestions,
  RecordingSummary,
  Settings,
  SettingsUpdate,
} from './types';

/** The text without surrounding white space, or null when nothing is left. */
export function trimmed(value: string | null | undefined): string | null {
  if (typeof value !== 'string') return null;
  const t = value.trim();
  return t === '' ? null : t;
}

/** A non-empty list as given, else null. */
export function list<T>(value: readonly T[] | null | undefined): readonly T[] | null {
  return Array.isArray(value) && value.length > 0 ? value : null;
}

function orDefault<T, D>(value: T | undefined, fallback: D): T | D {
  return value === undefined ? fallback : value;
}

export const authApi = {
  requestMagicLink: (email: string) => invoke<null>('auth_request_magic_link', { email }),
  verifyMagicLink: (token: string) => invoke<null>('auth_verify_magic_link', { token }),
  logout: () => invoke<null>('auth_logout'),
  logoutAndWipe: () => invoke<null>('auth_logout_and_wipe'),
  status: () => invoke<AuthStatus>('auth_status'),
};

export const audioApi = {
  listInputDevices: () => invoke<InputDevice[]>('list_input_devices'),
  checkPermissions: () => invoke<unknown>('check_audio_permissions'),
  requestPermissions: () => invoke<unknown>('request_audio_permissions'),
  requestScreenRecording: () => invoke<unknown>('request_screen_recording'),
};

export interface StartOptions {
  title?: string | null;
  inputDeviceId?: string | null;
  captureSystemAudio?: boolean;
  mandant?: string | null;
  attendees?: string[] | null;
  expectedSpeakers?: number | null;
}

export interface MetadataFields {
  title?: string | null;
  mandant?: string | null;
  attendees?: string[] | null;
  notes?: string | null;
  consent?: ConsentRecord | null;
  expectedSpeakers?: number | null;
  /** The recording the fields belong to: also after its stop, until its metadata is read. */
  id?: string;
  /** The view's last word about that recording: nothing of it is on its way any more. */
  final?: boolean;
}

export const recordingApi = {
  // The title goes as typed here; only the metadata update trims it.
  start: (options: StartOptions = {}) =>
    invoke<unknown>('recording_start', {
      title: orDefault(options.title, null),
      inputDeviceId: orDefault(options.inputDeviceId, null),
      captureSystemAudio: options.captureSystemAudio,
      mandant: trimmed(options.mandant),
      attendees: list(options.attendees),
      expectedSpeakers: orDefault(options.expectedSpeakers, null),
    }),
  stop: () => invoke<unknown>('recording_stop'),
  updateMetadata: (fields: MetadataFields = {}) =>
    invoke<null>('recording_update_metadata', {
      title: trimmed(fields.title),
      mandant: trimmed(fields.mandant),
      attendees: list(fields.attendees),
      notes: trimmed(fields.notes),
      consent: orDefault(fields.consent, null),
      expectedSpeakers: orDefault(fields.expectedSpeakers, null),
      ...(fields.id !== undefined && { id: fields.id }),
      ...(fields.final && { final: true }),
    }),
  confirmConsent: (id: string, consent: ConsentRecord, speakers?: number | null) =>
    invoke<null>('recording_confirm_consent', {
      id,
      consent,
      expectedSpeakers: orDefault(speakers, null),
    }),
  consents: () => invoke<string[]>('consents_list'),
  addConsent: (name: string, method: string) => invoke<null>('consents_add', { name, method }),
  current: () => invoke<CurrentRecording | null>('recording_current'),
  keepRecording: () => invoke<null>('recording_keep_recording'),
};

export const recordingsApi = {
  list: (options: { limit?: number; offset?: number } = {}) =>
    invoke<RecordingListItem[]>('recordings_list', {
      limit: orDefault(options.limit, 50),
      offset: orDefault(options.offset, 0),
    }),
  suggestions: () => invoke<RecordingSuggestions>('recordings_suggestions'),
  voiceRecognitionEnabled: () => invoke<boolean>('voice_recognition_enabled'),
  get: (id: string) => invoke<unknown>('recording_get', { id }),
  deleteLocal: (id: string) => invoke<null>('recording_delete_local', { id }),
  delete: (item: { localId?: string | null; remoteId?: string | null }) =>
    invoke<null>('recording_delete', {
      localId: item.localId ?? null,
      remoteId: item.remoteId ?? null,
    }),
  retryUpload: (id: string) => invoke<null>('recording_retry_upload', { id }),
  openInDashboard: (remoteId: string, t?: number | null) =>
    invoke<null>('recording_open_in_dashboard', { remoteId, t: orDefault(t, null) }),
  summary: (remoteId: string) => invoke<RecordingSummary>('recording_summary', { remoteId }),
  updateSummary: (remoteId: string, contentMarkdown: string) =>
    invoke<RecordingSummary>('recording_update_summary', { remoteId, contentMarkdown }),
  ask: (remoteId: string, question: string, history?: AskTurn[]) =>
    invoke<AskAnswer>('recording_ask', { remoteId, question, history: orDefault(history, []) }),
};

export const settingsApi = {
  getAll: () => invoke<Settings>('settings_get_all'),
  update: (updates: SettingsUpdate) => invoke<Settings>('settings_update', { updates }),
};

export const appApi = {
  version: () => invoke<string>('app_version'),
  /** The shell's answer, which the settings show. */
  shellVersion: () => invoke<string>('plugin:app|version'),
  openDashboard: () => invoke<null>('open_dashboard'),
};

export const updaterApi = {
  check: () => invoke<PendingUpdate | null>('plugin:updater|check'),
  /** `rid` names the update that `check` found; the progress arrives on `onEvent`. */
  downloadAndInstall: (onEvent: Channel<ProgressMessage>, rid: number) =>
    invoke<null>('plugin:updater|download_and_install', { onEvent, rid }),
  restart: () => invoke<null>('plugin:process|restart'),
};
