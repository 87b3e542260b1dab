import { beforeEach, describe, expect, test } from 'vitest';
import { answers, host } from '../test/host';
import { appApi, audioApi, authApi, recordingApi, recordingsApi, settingsApi, updaterApi } from './api';
import { Channel } from './bridge';
import type { ConsentRecord, ProgressMessage } from './types';

const progress = new Channel<ProgressMessage>();

const consent: ConsentRecord = {
  status: 'confirmed',
  method: 'written',
  participants: [],
  covered_by_standing: [],
  script_shown: false,
  biometric: false,
  statement: 'Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).',
  confirmed_at: '2026-03-05T08:07:00.000Z',
};

beforeEach(() => host.reset(() => ({ ok: true, value: null })));

describe('each method posts one call with its arguments shaped', () => {
  test.each<[string, () => Promise<unknown>, string]>([
    ['requestMagicLink', () => authApi.requestMagicLink('a@kanzlei.de'), '{"cmd":"auth_request_magic_link","args":{"email":"a@kanzlei.de"}}'],
    ['verifyMagicLink', () => authApi.verifyMagicLink('tok'), '{"cmd":"auth_verify_magic_link","args":{"token":"tok"}}'],
    ['logout', () => authApi.logout(), '{"cmd":"auth_logout","args":{}}'],
    ['logoutAndWipe', () => authApi.logoutAndWipe(), '{"cmd":"auth_logout_and_wipe","args":{}}'],
    ['status', () => authApi.status(), '{"cmd":"auth_status","args":{}}'],
    ['listInputDevices', () => audioApi.listInputDevices(), '{"cmd":"list_input_devices","args":{}}'],
    ['checkPermissions', () => audioApi.checkPermissions(), '{"cmd":"check_audio_permissions","args":{}}'],
    ['requestPermissions', () => audioApi.requestPermissions(), '{"cmd":"request_audio_permissions","args":{}}'],
    ['requestScreenRecording', () => audioApi.requestScreenRecording(), '{"cmd":"request_screen_recording","args":{}}'],
    [
      'start without options',
      () => recordingApi.start(),
      '{"cmd":"recording_start","args":{"title":null,"inputDeviceId":null,"mandant":null,"attendees":null,"expectedSpeakers":null}}',
    ],
    [
      'start keeps the title as typed',
      () =>
        recordingApi.start({
          title: '  Erstgespräch ',
          inputDeviceId: 'mic-1',
          captureSystemAudio: false,
          mandant: ' Huber GmbH ',
          attendees: [' Frau Huber'],
          expectedSpeakers: 0,
        }),
      '{"cmd":"recording_start","args":{"title":"  Erstgespräch ","inputDeviceId":"mic-1","captureSystemAudio":false,"mandant":"Huber GmbH","attendees":[" Frau Huber"],"expectedSpeakers":0}}',
    ],
    ['stop', () => recordingApi.stop(), '{"cmd":"recording_stop","args":{}}'],
    [
      'updateMetadata of blanks',
      () => recordingApi.updateMetadata({ title: '   ', mandant: ' Huber ', attendees: [], notes: '' }),
      '{"cmd":"recording_update_metadata","args":{"title":null,"mandant":"Huber","attendees":null,"notes":null,"consent":null,"expectedSpeakers":null}}',
    ],
    [
      'updateMetadata in full',
      () =>
        recordingApi.updateMetadata({
          title: ' T ',
          attendees: ['A', ' B '],
          notes: ' n\n',
          consent,
          expectedSpeakers: 3,
        }),
      `{"cmd":"recording_update_metadata","args":{"title":"T","mandant":null,"attendees":["A"," B "],"notes":"n","consent":${JSON.stringify(consent)},"expectedSpeakers":3}}`,
    ],
    [
      'confirmConsent without speakers',
      () => recordingApi.confirmConsent('r1', consent),
      `{"cmd":"recording_confirm_consent","args":{"id":"r1","consent":${JSON.stringify(consent)},"expectedSpeakers":null}}`,
    ],
    [
      'confirmConsent with speakers',
      () => recordingApi.confirmConsent('r1', consent, 6),
      `{"cmd":"recording_confirm_consent","args":{"id":"r1","consent":${JSON.stringify(consent)},"expectedSpeakers":6}}`,
    ],
    ['consents', () => recordingApi.consents(), '{"cmd":"consents_list","args":{}}'],
    ['addConsent', () => recordingApi.addConsent('Huber', 'written'), '{"cmd":"consents_add","args":{"name":"Huber","method":"written"}}'],
    ['current', () => recordingApi.current(), '{"cmd":"recording_current","args":{}}'],
    ['keepRecording', () => recordingApi.keepRecording(), '{"cmd":"recording_keep_recording","args":{}}'],
    ['list without options', () => recordingsApi.list(), '{"cmd":"recordings_list","args":{"limit":50,"offset":0}}'],
    ['list with limit 0', () => recordingsApi.list({ limit: 0 }), '{"cmd":"recordings_list","args":{"limit":0,"offset":0}}'],
    ['list with offset', () => recordingsApi.list({ limit: 10, offset: 20 }), '{"cmd":"recordings_list","args":{"limit":10,"offset":20}}'],
    ['suggestions', () => recordingsApi.suggestions(), '{"cmd":"recordings_suggestions","args":{}}'],
    ['voiceRecognitionEnabled', () => recordingsApi.voiceRecognitionEnabled(), '{"cmd":"voice_recognition_enabled","args":{}}'],
    ['get', () => recordingsApi.get('r1'), '{"cmd":"recording_get","args":{"id":"r1"}}'],
    ['deleteLocal', () => recordingsApi.deleteLocal('r1'), '{"cmd":"recording_delete_local","args":{"id":"r1"}}'],
    [
      'delete of a local item',
      () => recordingsApi.delete({ localId: 'r1', remoteId: null }),
      '{"cmd":"recording_delete","args":{"localId":"r1","remoteId":null}}',
    ],
    ['delete of an item without remoteId', () => recordingsApi.delete({ localId: 'r1' }), '{"cmd":"recording_delete","args":{"localId":"r1","remoteId":null}}'],
    ['delete of a server item', () => recordingsApi.delete({ remoteId: 's1' }), '{"cmd":"recording_delete","args":{"localId":null,"remoteId":"s1"}}'],
    ['retryUpload', () => recordingsApi.retryUpload('r1'), '{"cmd":"recording_retry_upload","args":{"id":"r1"}}'],
    ['openInDashboard', () => recordingsApi.openInDashboard('s1'), '{"cmd":"recording_open_in_dashboard","args":{"remoteId":"s1","t":null}}'],
    ['openInDashboard at 0 s', () => recordingsApi.openInDashboard('s1', 0), '{"cmd":"recording_open_in_dashboard","args":{"remoteId":"s1","t":0}}'],
    ['summary', () => recordingsApi.summary('s1'), '{"cmd":"recording_summary","args":{"remoteId":"s1"}}'],
    [
      'updateSummary',
      () => recordingsApi.updateSummary('s1', '# Titel\n'),
      '{"cmd":"recording_update_summary","args":{"remoteId":"s1","contentMarkdown":"# Titel\\n"}}',
    ],
    ['ask without history', () => recordingsApi.ask('s1', 'Frist?'), '{"cmd":"recording_ask","args":{"remoteId":"s1","question":"Frist?","history":[]}}'],
    [
      'ask with history',
      () => recordingsApi.ask('s1', 'Und dann?', [{ question: 'Frist?', answer: 'Der 5. März.' }]),
      '{"cmd":"recording_ask","args":{"remoteId":"s1","question":"Und dann?","history":[{"question":"Frist?","answer":"Der 5. März."}]}}',
    ],
    ['getAll', () => settingsApi.getAll(), '{"cmd":"settings_get_all","args":{}}'],
    [
      'update',
      () => settingsApi.update({ autoStopOnSilence: false, localRetentionDays: 0 }),
      '{"cmd":"settings_update","args":{"updates":{"autoStopOnSilence":false,"localRetentionDays":0}}}',
    ],
    ['version', () => appApi.version(), '{"cmd":"app_version","args":{}}'],
    ['openDashboard', () => appApi.openDashboard(), '{"cmd":"open_dashboard","args":{}}'],
    ['shellVersion', () => appApi.shellVersion(), '{"cmd":"plugin:app|version","args":{}}'],
    ['check', () => updaterApi.check(), '{"cmd":"plugin:updater|check","args":{}}'],
    [
      'downloadAndInstall',
      () => updaterApi.downloadAndInstall(progress, 7),
      `{"cmd":"plugin:updater|download_and_install","args":{"onEvent":{"__channel":${progress.id}},"rid":7}}`,
    ],
    ['restart', () => updaterApi.restart(), '{"cmd":"plugin:process|restart","args":{}}'],
  ])('%s', async (_name, call, posted) => {
    await call();
    expect(host.calls).toEqual([posted]);
  });
});

test('results and rejections pass through unchanged', async () => {
  const summary = { contentMarkdown: '# x', contentStructured: null, isEdited: true };
  host.reset(
    answers({
      recording_summary: { ok: true, value: summary },
      recording_ask: { ok: false, error: { code: 'ApiError', message: 'HTTP 502' } },
      recording_get: { ok: false, error: 'missing field `id`' },
    }),
  );
  await expect(recordingsApi.summary('s1')).resolves.toEqual(summary);
  await expect(recordingsApi.ask('s1', 'q')).rejects.toEqual({ code: 'ApiError', message: 'HTTP 502' });
  await expect(recordingsApi.get('r1')).rejects.toBe('missing field `id`');
  expect(host.calls).toHaveLength(3);
});
