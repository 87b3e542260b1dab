// Values that cross the bridge, as the page reads them.

/** The wire form of the host's error: "message" is missing for NotAuthenticated and NotSupportedOnPlatform. */
export interface AppError {
  code:
    | 'NotAuthenticated'
    | 'AudioDeviceUnavailable'
    | 'ApiError'
    | 'InvalidInput'
    | 'DatabaseError'
    | 'IoError'
    | 'NotSupportedOnPlatform'
    | 'Internal'
    | 'Terminal'
    | 'ProxyRefused';
  message?: string;
}

export interface AuthUser {
  id: string;
  email: string;
  displayName: string | null;
  tenant: AuthTenant;
}

export interface AuthTenant {
  id: string;
  name: string;
}

export interface AuthStatus {
  authenticated: boolean;
  user?: AuthUser | null;
  tenant?: AuthTenant | null;
}

export interface CurrentRecording {
  id: string;
  localPath: string;
  elapsedSeconds: number;
  sizeBytes: number;
}

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export type ListStatus =
  | 'recording'
  | 'uploading'
  | 'processing'
  | 'completed'
  | 'failed'
  | 'awaiting_consent';

export interface RecordingListItem {
  key: string;
  localId: string | null;
  remoteId: string | null;
  title: string | null;
  status: ListStatus;
  rawState: string;
  createdAt: string;
  source: string;
  mandant: string | null;
  audioFormat: string | null;
  sizeBytes: number | null;
  canOpen: boolean;
  canRetry: boolean;
  /** Failed, and its audio is gone: there is nothing to send again, it can only be deleted. */
  audioMissing: boolean;
  errorMessage: string | null;
  consentPending: boolean;
}

export interface RecordingSuggestions {
  mandanten: string[];
  teilnehmer: string[];
}

export interface RecordingSummary {
  contentMarkdown: string;
  contentStructured: unknown;
  isEdited: boolean;
}

export interface AskTurn {
  question: string;
  answer: string;
}

export interface AskCitation {
  recordingId: string;
  recordingTitle: string;
  mandant: string | null;
  speaker: string | null;
  start: number;
  end: number;
  quote: string;
}

export interface AskAnswer {
  answer: string;
  citations: AskCitation[];
  retrieved: number;
}

export type ConsentMethod = 'verbal_recorded' | 'written' | 'framework';

export interface ConsentRecord {
  status: 'confirmed';
  method: ConsentMethod;
  participants: string[];
  covered_by_standing: string[];
  script_shown: boolean;
  biometric: boolean;
  statement: string;
  confirmed_at: string;
}

export interface Settings {
  apiBaseUrl: string;
  dashboardBaseUrl: string;
  defaultInputDevice: string;
  captureSystemAudio: boolean;
  autoDeleteLocalAfterUpload: boolean;
  localRetentionDays: number;
  enableCalendarPrompts: boolean;
  autoStopOnSilence: boolean;
  autoStopSilenceMinutes: number;
}

export type SettingsUpdate = Partial<Settings>;

/** The shell's description of a newer version; `rid` names it in the install call. */
export interface PendingUpdate {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type ProgressMessage =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };
