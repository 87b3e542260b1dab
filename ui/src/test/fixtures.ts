// Host values shared by the unit and browser tests of the frame, updates and settings.

export const storedSettings = {
  apiBaseUrl: 'https://api.quorvel.com',
  dashboardBaseUrl: 'https://app.quorvel.com',
  defaultInputDevice: 'system_default',
  captureSystemAudio: true,
  autoDeleteLocalAfterUpload: true,
  localRetentionDays: 7,
  enableCalendarPrompts: false,
  autoStopOnSilence: true,
  autoStopSilenceMinutes: 3,
};

export const update = {
  rid: 7,
  currentVersion: '0.1.123',
  version: '0.2.0',
  date: '2026-12-01T09:00:00Z',
  body: 'Schnellere Uploads',
  rawJson: {},
};

/** A whole download as the shell reports it: 1,200,000 bytes in three chunks. */
export const downloadMessages = [
  { event: 'Started', data: { contentLength: 1_200_000 } },
  { event: 'Progress', data: { chunkLength: 400_000 } },
  { event: 'Progress', data: { chunkLength: 400_000 } },
  { event: 'Progress', data: { chunkLength: 400_000 } },
  { event: 'Finished' },
];
