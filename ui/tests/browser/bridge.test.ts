import { describe, expect, test } from 'vitest';
import { buildProbe, PROBE_PATH } from './probe-build';
import { useRig, type OpenOptions } from './rig';

type Probe = typeof import('./probe');
type Win = Window & { probe: Probe; seen: unknown[] };

const rig = useRig(buildProbe);

async function openWithProbe(options: OpenOptions = {}) {
  // The application's own start waits on a status read that is never answered, so the calls seen
  // are the probe's alone.
  const opened = await rig.open({ ...options, answers: { auth_status: { hold: true }, ...options.answers } });
  const p = {
    ...opened,
    calls: async () => (await opened.calls()).filter((c) => !c.startsWith('{"cmd":"auth_status"')),
  };
  // A text, not a function: the test runner would rewrite import() inside a function.
  await p.page.evaluate(`import(${JSON.stringify(PROBE_PATH)}).then((m) => { window.probe = m; window.seen = []; })`);
  return p;
}

describe('bridge in the browser', () => {
  test('a call posts its exact text and resolves with the host value', async () => {
    const items = [{ key: 'a' }];
    const p = await openWithProbe({
      answers: { recordings_list: { ok: true, value: items }, recording_start: { ok: true, value: null } },
    });
    const value = await p.page.evaluate(() => (window as unknown as Win).probe.recordingsApi.list());
    expect(value).toEqual(items);
    await p.page.evaluate(() =>
      (window as unknown as Win).probe.recordingApi.start({ title: ' Termin ', mandant: '  Huber GmbH ', attendees: [] }),
    );
    expect(await p.calls()).toEqual([
      '{"cmd":"recordings_list","args":{"limit":50,"offset":0}}',
      '{"cmd":"recording_start","args":{"title":" Termin ","inputDeviceId":null,"mandant":"Huber GmbH","attendees":null,"expectedSpeakers":null}}',
    ]);
  });

  test('a refusal rejects with the AppError object, a shell refusal with its text', async () => {
    const p = await openWithProbe({
      answers: {
        recording_stop: { ok: false, error: { code: 'Internal', message: 'no active recording' } },
        auth_status: { ok: false, error: { code: 'NotAuthenticated' } },
        'plugin:window|set_title': { ok: false, error: 'plugin:window|set_title not allowed' },
      },
    });
    const outcome = await p.page.evaluate(async () => {
      const { invoke, recordingApi, authApi, errorText, isNotAuthenticated } = (window as unknown as Win).probe;
      const caught = async (f: () => Promise<unknown>) => f().then(() => 'resolved', (e: unknown) => e);
      const stop = await caught(() => recordingApi.stop());
      const status = await caught(() => authApi.status());
      const shell = await caught(() => invoke('plugin:window|set_title', { title: 'x' }));
      return {
        stop,
        stopText: errorText(stop),
        status,
        expired: isNotAuthenticated(status),
        shell,
        shellText: errorText(shell),
      };
    });
    expect(outcome).toEqual({
      stop: { code: 'Internal', message: 'no active recording' },
      stopText: 'no active recording',
      status: { code: 'NotAuthenticated' },
      expired: true,
      shell: 'plugin:window|set_title not allowed',
      shellText: 'plugin:window|set_title not allowed',
    });
  });

  test('an event reaches its listener until the listener is dropped', async () => {
    const p = await openWithProbe();
    await p.page.evaluate(async () => {
      const w = window as unknown as Win & { unlisten: () => Promise<void> };
      w.unlisten = await w.probe.listen('recording:stopped', (e) => w.seen.push(e));
    });
    await p.emit('recording:stopped', '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b');
    await p.emit('recording:started', 'other');
    await p.emit('auth:expired');
    await expect
      .poll(() => p.page.evaluate(() => (window as unknown as Win).seen))
      .toEqual([{ event: 'recording:stopped', id: 1, payload: '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b' }]);

    await p.page.evaluate(() => (window as unknown as { unlisten: () => Promise<void> }).unlisten());
    await p.emit('recording:stopped', 'later');
    const calls = await p.calls();
    expect(calls).toHaveLength(2);
    expect(calls[0]).toMatch(
      /^\{"cmd":"plugin:event\|listen","args":\{"event":"recording:stopped","target":\{"kind":"Any"\},"handler":\d+\}\}$/,
    );
    expect(calls[1]).toBe('{"cmd":"plugin:event|unlisten","args":{"event":"recording:stopped","eventId":1}}');
    expect(await p.page.evaluate(() => (window as unknown as Win).seen)).toHaveLength(1);
  });

  test('what the host sent after keys the page has not seen yet waits for them, at most 2 s', async () => {
    const p = await openWithProbe({ answers: { recording_current: { ok: true, value: null, keys: 5 } } });
    await p.page.evaluate(async () => {
      const w = window as unknown as Win;
      const field = document.createElement('input');
      document.body.append(field);
      field.focus();
      await w.probe.listen('recording:stopped', () => w.seen.push(field.value));
    });
    const seen = () => p.page.evaluate(() => (window as unknown as Win).seen);
    // Three keys were handed on before the event: it comes once the last one is in the field.
    await p.emit('recording:stopped', 'r1', 3);
    await p.page.keyboard.type('ab');
    await p.page.clock.runFor(10);
    expect(await seen()).toEqual([]);
    await p.page.keyboard.type('c');
    await p.page.clock.runFor(1);
    expect(await seen()).toEqual(['abc']);
    // An answer after five keys, of which one never comes: it waits 2 s, and what follows does not
    // wait for that key again.
    await p.page.evaluate(() => {
      const w = window as unknown as Win;
      void w.probe.invoke('recording_current').then(() => w.seen.push('answer'));
    });
    await p.page.keyboard.type('d');
    await p.page.clock.runFor(1900);
    expect(await seen()).toEqual(['abc']);
    await p.page.clock.runFor(100);
    expect(await seen()).toEqual(['abc', 'answer']);
    await p.emit('recording:stopped', 'r1', 5);
    expect(await seen()).toEqual(['abc', 'answer', 'abcd']);
  });

  test('the confirm chunk asks through a native yes/no box', async () => {
    const p = await openWithProbe({
      answers: { 'plugin:dialog|message': [{ ok: true, value: 'Yes' }, { ok: true, value: 'No' }] },
    });
    await p.page.evaluate(`import(${JSON.stringify(rig.files().askScript)}).then((m) => { window.askChunk = m; })`);
    const answers = await p.page.evaluate(async () => {
      const { ask } = (window as unknown as { askChunk: typeof import('../../src/lib/ask') }).askChunk;
      const options = { title: 'Aufnahme löschen?', kind: 'warning' } as const;
      return [await ask('Diese Aufnahme löschen?', options), await ask('Diese Aufnahme löschen?', options)];
    });
    expect(answers).toEqual([true, false]);
    expect((await p.calls())[0]).toBe(
      '{"cmd":"plugin:dialog|message","args":{"message":"Diese Aufnahme löschen?","title":"Aufnahme löschen?","kind":"warning","buttons":"YesNo"}}',
    );
  });

  test('channel messages reach the page in the order the host numbered them', async () => {
    const messages = [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }];
    const p = await openWithProbe({
      answers: { 'plugin:updater|download_and_install': { ok: true, value: null, channel: { arg: 'onEvent', messages } } },
    });
    const seen = await p.page.evaluate(async () => {
      const w = window as unknown as Win;
      const onEvent = new w.probe.Channel((m) => w.seen.push(m));
      await w.probe.invoke('plugin:updater|download_and_install', { onEvent, rid: 7 });
      return w.seen;
    });
    expect(seen).toEqual(messages);
    expect((await p.calls())[0]).toMatch(
      /^\{"cmd":"plugin:updater\|download_and_install","args":\{"onEvent":\{"__channel":\d+\},"rid":7\}\}$/,
    );
  });
});

describe('stores in the browser', () => {
  test('the recording poll runs on the page clock', async () => {
    const running = { id: 'r1', localPath: '/r1.wav', elapsedSeconds: 1, sizeBytes: 32_000 };
    const p = await openWithProbe({
      answers: { recording_start: { hold: true }, recording_current: { ok: true, value: running } },
    });
    await p.page.evaluate(() => {
      const w = window as unknown as Win & { started: Promise<void> };
      w.started = w.probe.recordingStore.start({ title: 'Mandantengespräch' });
    });
    expect(await p.page.evaluate(() => (window as unknown as Win).probe.recordingStore.busy)).toBe(true);
    await p.release('recording_start', { ok: true, value: { recordingId: 'r1' } });
    await p.page.evaluate(() => (window as unknown as { started: Promise<void> }).started);
    const reads = async () => (await p.calls()).filter((c) => c.includes('"recording_current"')).length;
    expect(await reads()).toBe(1);
    await p.page.clock.runFor(1500);
    expect(await reads()).toBe(4);
    await p.setAnswer('recording_current', { ok: true, value: null });
    await p.page.clock.runFor(500);
    await p.page.clock.runFor(5000);
    expect(await reads()).toBe(5);
    expect(await p.page.evaluate(() => (window as unknown as Win).probe.recordingStore.current)).toBeNull();
  });
});
