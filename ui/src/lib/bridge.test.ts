import { expect, expectTypeOf, test } from 'vitest';
import '../test/host';
import { Channel, listen, type HostEvent } from './bridge';

test('a channel hands messages on in the host\'s order, each once', () => {
  const seen: unknown[] = [];
  const channel = new Channel((m) => seen.push(m));
  const deliver = (index: number, message: unknown) => window.__ipc!.deliver(channel.id, { index, message });
  deliver(1, 'progress');
  expect(seen).toEqual([]);
  deliver(0, 'started');
  deliver(0, 'started again');
  deliver(3, 'finished');
  deliver(2, 'progress 2');
  expect(seen).toEqual(['started', 'progress', 'progress 2', 'finished']);
  expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":{"__channel":${channel.id}}}`);
});

test('a subscription names one of the host events and its handler gets that event\'s payload', () => {
  // Checked by the type check; nothing runs.
  expectTypeOf(listen<'recording:stopped'>).parameter(1).parameter(0).toEqualTypeOf<HostEvent<string>>();
  expectTypeOf(listen<'tray:open_settings'>).parameter(1).parameter(0).toEqualTypeOf<HostEvent<null>>();
  // @ts-expect-error a misspelt name is no host event
  expectTypeOf(listen).toBeCallableWith('recording:stoped', () => {});
});
