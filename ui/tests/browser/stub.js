// Runs in the page before the shell's bridge script: stands in for the host's "ipc" message
// handler. Records every posted text, answers from a table, keeps event subscriptions and can
// emit events to them, as the program's shell does.
//
// An answer is an envelope as the host sends it ({ok:true, value} or {ok:false, error}), a list
// of envelopes used in turn (the last one stays), or {hold: true}: the call waits until the test
// releases it. An envelope may carry {channel: {arg, messages}}: those messages go to the channel
// named by that argument, in order, before the call resolves, and {keys}: the key presses the host
// sends with it.
(function installStub(answers) {
  const rig = {
    calls: [],
    answers: Object.assign({}, answers),
    held: [],
    listeners: [],
    nextEventId: 1,
    emit(event, payload, keys) {
      for (const l of rig.listeners.slice()) {
        if (l.event === event) {
          const message = { event, id: l.eventId, payload: payload === undefined ? null : payload };
          window.__ipc.deliver(l.handler, keys === undefined ? message : { ...message, keys });
        }
      }
    },
    release(cmd, envelope) {
      const i = rig.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [h] = rig.held.splice(i, 1);
      h.resolve(rig.reply(h.args, envelope));
    },
    reply(args, envelope) {
      const channel = envelope.channel;
      if (channel) {
        const id = args && args[channel.arg] && args[channel.arg].__channel;
        channel.messages.forEach((message, index) => window.__ipc.deliver(id, { index, message }));
      }
      return JSON.stringify({ ok: envelope.ok, value: envelope.value, error: envelope.error, keys: envelope.keys });
    },
  };

  function answer(cmd, args) {
    if (cmd === 'plugin:event|listen') {
      const eventId = rig.nextEventId++;
      rig.listeners.push({ event: args.event, handler: args.handler, eventId });
      return { ok: true, value: eventId };
    }
    if (cmd === 'plugin:event|unlisten') {
      rig.listeners = rig.listeners.filter((l) => !(l.event === args.event && l.eventId === args.eventId));
      return { ok: true, value: null };
    }
    const entry = rig.answers[cmd];
    if (entry === undefined) return { ok: false, error: 'no answer for ' + cmd };
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  const handler = {
    postMessage(text) {
      rig.calls.push(text);
      const { cmd, args } = JSON.parse(text);
      const envelope = answer(cmd, args);
      if (envelope.hold) {
        return new Promise((resolve) => rig.held.push({ cmd, args, resolve }));
      }
      return Promise.resolve(rig.reply(args, envelope));
    },
  };
  window.webkit = { messageHandlers: { ipc: handler } };
  window.__rig = rig;
})
