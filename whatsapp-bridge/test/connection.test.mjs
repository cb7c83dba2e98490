import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { join } from 'node:path';
import { PassThrough } from 'node:stream';
import { proto } from '@whiskeysockets/baileys';
import { redact, runBridge, stderrLogger } from '../connection.mjs';
import {
  FATAL_EXIT,
  makeRetryCounterCache,
  RESTART_LIMIT,
  START_LIMIT_MS,
} from '../connection_lifecycle.mjs';
import { PAIRING_CODE_VALID_S } from '../pairing.mjs';
import { openSessionStore } from '../session_store.mjs';
import { protocolLine, tempFolder, waitFor } from '../test_support/helpers.mjs';

const quiet = stderrLogger('fatal');

// A stand-in for the library's socket: it records what the bridge calls and lets the test play
// the library's events, its WebSocket's and its processing locks. A sent message is
// acknowledged by the server as `acknowledge` says: by default at once, before the send returns.
function makeFakeSocket(config) {
  const lock = () => {
    let queue = Promise.resolve();
    return {
      mutex(work) {
        queue = queue.then(work, work);
        return queue;
      },
    };
  };
  const socket = {
    config,
    ev: new EventEmitter(),
    ws: new EventEmitter(),
    calls: [],
    lookupAnswer: [],
    sendFailure: undefined,
    logoutFailure: undefined,
    // How long the library asks the server for the recipient's devices before the message leaves.
    deviceQueryMs: 0,
    acknowledge: (id, jid) => socket.serverAck({ class: 'message', id, from: jid }),
    // An acknowledgement frame as the server sends it, on the socket's WebSocket.
    serverAck(attrs) {
      socket.ws.emit('CB:ack,class:message', { tag: 'ack', attrs });
    },
    // The library's processing locks, under which it decrypts and writes keys.
    messageMutex: lock(),
    receiptMutex: lock(),
    notificationMutex: lock(),
    appStatePatchMutex: lock(),
    async onWhatsApp(...jids) {
      socket.calls.push(['onWhatsApp', ...jids]);
      return socket.lookupAnswer;
    },
    async sendMessage(jid, content, options = {}) {
      socket.calls.push(['sendMessage', jid, content]);
      if (socket.sendFailure) {
        throw socket.sendFailure;
      }
      await new Promise((resolve) => setTimeout(resolve, socket.deviceQueryMs));
      const id = options.messageId;
      socket.acknowledge(id, jid);
      return { key: { id, remoteJid: jid, fromMe: true }, message: { conversation: content.text } };
    },
    // A code request as the library makes it: the next stanza id of its counter, the code
    // returned without waiting for the server, whose answer (`pairingReply`; undefined: none)
    // comes under that id on the WebSocket.
    pairingCodes: ['K7M2Q9XZ', 'W3RT5YPA'],
    pairingReply: (id) => ({ tag: 'iq', attrs: { id, type: 'result', from: 's.whatsapp.net' } }),
    stanzaCounter: 0,
    generateMessageTag: () => `51234.4321-${(socket.stanzaCounter += 1)}`,
    async requestPairingCode(phone) {
      socket.calls.push(['requestPairingCode', phone]);
      config.auth.creds.me = { id: `${phone}@s.whatsapp.net`, name: '~' };
      socket.ev.emit('creds.update', config.auth.creds);
      const id = socket.generateMessageTag();
      await new Promise((resolve) => setTimeout(resolve, 2));
      const answer = socket.pairingReply(id);
      if (answer) {
        setTimeout(() => socket.ws.emit(`TAG:${id}`, answer), 2);
      }
      return socket.pairingCodes.shift();
    },
    async logout() {
      socket.calls.push(['logout']);
      if (socket.logoutFailure) {
        throw socket.logoutFailure;
      }
      socket.close(401);
    },
    end(error) {
      socket.calls.push(['end']);
      socket.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
    // The library's report of a closed connection, with its status code as Boom carries it.
    close(code) {
      const error =
        code === undefined
          ? new Error('closed')
          : Object.assign(new Error('closed'), { output: { statusCode: code } });
      socket.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
  };
  return socket;
}

// One bridge run over a fresh store in a temporary folder, with the fake socket.
function startBridge(t, options = {}) {
  const folder = tempFolder(t);
  const file = join(folder, 'whatsapp.db');
  const store = openSessionStore(file);
  const input = new PassThrough();
  const lines = [];
  const sockets = [];
  const ended = runBridge({
    store,
    name: 'kavrel-test',
    input,
    write: (line) => lines.push(protocolLine(line)),
    makeSocket: (config) => {
      const socket = makeFakeSocket(config);
      sockets.push(socket);
      return socket;
    },
    logger: quiet,
    ...options,
  });
  const request = async (message) => {
    input.write(`${JSON.stringify(message)}\n`);
    return waitFor(
      () => lines.find((line) => line.id === message.id),
      `the answer to ${message.op}`,
    );
  };
  return {
    folder,
    file,
    store,
    input,
    lines,
    sockets,
    ended,
    request,
    socket: () => sockets.at(-1),
  };
}

test('each close reason reaches the program by name where it has one, else by code', async (t) => {
  const cases = [
    [401, { event: 'logged_out' }],
    [402, { event: 'temporary_ban' }],
    [405, { event: 'client_outdated' }],
    [440, { event: 'stream_replaced' }],
    [428, { event: 'disconnected' }],
    [408, { event: 'disconnected' }],
    [undefined, { event: 'disconnected' }],
    [403, { event: 'failure', reason: 403 }],
    [406, { event: 'failure', reason: 406 }],
    [411, { event: 'failure', reason: 411 }],
    [429, { event: 'failure', reason: 429 }],
    [500, { event: 'failure', reason: 500 }],
    [503, { event: 'failure', reason: 503 }],
    [NaN, { event: 'failure' }],
  ];
  for (const [code, report] of cases) {
    const bridge = startBridge(t);
    bridge.socket().close(code);
    assert.equal(await bridge.ended, 0, `code ${code}`);
    assert.deepEqual(bridge.lines, [report], `code ${code}`);
  }
});

test('an HTTP answer to the upgrade ends the run with its status and keeps the link', async (t) => {
  // A proxy or a captive portal answers so: none of these is a close reason of WhatsApp's.
  for (const status of [401, 403, 429, 500]) {
    const bridge = startBridge(t);
    bridge.store.state.creds.me = { id: '79991234567:3@s.whatsapp.net', name: 'Shop' };
    bridge.store.saveCreds();
    const request = {
      destroyed: false,
      destroy() {
        this.destroyed = true;
      },
    };
    bridge.socket().ws.emit('unexpected-response', request, { statusCode: status, destroy() {} });
    assert.equal(await bridge.ended, 0);
    assert.deepEqual(bridge.lines, [{ event: 'failure', http_status: status }]);
    assert.ok(request.destroyed, 'the refused request is not left open');
    const reopened = openSessionStore(bridge.file);
    assert.equal(reopened.state.creds.me.name, 'Shop', `status ${status} is not a logout`);
    reopened.close();
  }
});

test('no QR code and no open connection in time ends the start as a connect failure', async (t) => {
  const stuck = startBridge(t, { startLimitMs: 30 });
  assert.equal(await stuck.ended, 0);
  assert.deepEqual(stuck.lines, [{ event: 'failure', reason: 408 }]);

  // A QR code in time ends the wait; the run then lasts as long as the pairing does.
  const pairing = startBridge(t, { startLimitMs: 30 });
  pairing.socket().ev.emit('connection.update', { qr: '2@ref' });
  await new Promise((resolve) => setTimeout(resolve, 80));
  assert.deepEqual(pairing.lines, [{ event: 'qr', data: '2@ref' }]);
  // After pairing the library restarts the socket, which must open in time again.
  pairing.socket().close(515);
  assert.equal(pairing.sockets.length, 2);
  assert.equal(await pairing.ended, 0);
  assert.deepEqual(pairing.lines.at(-1), { event: 'failure', reason: 408 });
});

test('an unhandled rejection ends the run before the connection opens, not after', async (t) => {
  const rejections = new EventEmitter();
  const early = startBridge(t, { rejections });
  rejections.emit('unhandledRejection', new Error('login step failed'));
  assert.equal(await early.ended, FATAL_EXIT);
  assert.deepEqual(early.socket().calls, [['end']]);
  assert.equal(rejections.listenerCount('unhandledRejection'), 0, 'an ended run stops listening');

  const late = startBridge(t, { rejections });
  late.socket().ev.emit('connection.update', { connection: 'open' });
  rejections.emit('unhandledRejection', new Error('a sync step failed'));
  late.socket().lookupAnswer = [];
  assert.deepEqual(await late.request({ id: 1, op: 'lookup', phone: '79990000000' }), {
    id: 1,
    result: [],
  });
  late.input.end();
  assert.equal(await late.ended, 0);
});

test('QR codes and the account name reach the program, also a name that comes later', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  assert.equal(socket.config.auth, bridge.store.state);
  assert.equal(socket.config.waWebSocketUrl, undefined, 'the program never sets the address');
  assert.equal(
    socket.config.version,
    undefined,
    'without a looked-up version the library picks its own',
  );

  socket.ev.emit('connection.update', { qr: '2@ref,key,identity' });
  bridge.store.state.creds.me = { id: '79991234567:3@s.whatsapp.net' };
  socket.ev.emit('connection.update', { connection: 'open' });
  bridge.store.state.creds.me.name = 'Пекарня';
  socket.ev.emit('creds.update', { me: bridge.store.state.creds.me });
  socket.ev.emit('creds.update', { me: bridge.store.state.creds.me }); // same name: said once
  assert.deepEqual(bridge.lines, [
    { event: 'qr', data: '2@ref,key,identity' },
    { event: 'connected', name: null },
    { event: 'connected', name: 'Пекарня' },
  ]);

  bridge.input.end(); // a closed input ends the bridge as a stop does
  assert.equal(await bridge.ended, 0);
  assert.deepEqual(socket.calls, [['end']]);
  const reopened = openSessionStore(bridge.file);
  assert.equal(reopened.state.creds.me.name, 'Пекарня');
  reopened.close();
});

test('the looked-up web version is the one presented', async (t) => {
  const bridge = startBridge(t, { version: [2, 3000, 1029384756] });
  assert.deepEqual(bridge.socket().config.version, [2, 3000, 1029384756]);
  bridge.input.end();
  await bridge.ended;
});

test('a restart after pairing makes a new socket on the same store, silently', async (t) => {
  const bridge = startBridge(t);
  const first = bridge.socket();
  first.close(515);
  assert.equal(bridge.sockets.length, 2);
  const second = bridge.socket();
  assert.equal(second.config.auth, first.config.auth);
  assert.equal(
    second.config.msgRetryCounterCache,
    first.config.msgRetryCounterCache,
    'retry counts outlive the restart',
  );

  first.ev.emit('connection.update', { qr: 'stale' }); // the old socket is no longer heard
  second.ev.emit('connection.update', { connection: 'open' });
  assert.deepEqual(bridge.lines, [{ event: 'connected', name: null }]);
  second.close(428);
  assert.equal(await bridge.ended, 0);
  assert.deepEqual(bridge.lines.at(-1), { event: 'disconnected' });
});

test('restarts in a row without an open connection are bounded, then a failure', async (t) => {
  const looping = startBridge(t);
  for (let restart = 0; restart < RESTART_LIMIT; restart += 1) {
    looping.socket().close(515);
  }
  assert.equal(looping.sockets.length, RESTART_LIMIT + 1);
  assert.deepEqual(looping.lines, [], 'restarts within the bound are not reported');
  looping.socket().close(515);
  assert.equal(await looping.ended, 0);
  assert.equal(looping.sockets.length, RESTART_LIMIT + 1, 'no socket after the last restart');
  assert.deepEqual(looping.lines, [{ event: 'failure', reason: 515 }]);

  // An open connection starts the count again.
  const reopening = startBridge(t);
  for (let restart = 0; restart < RESTART_LIMIT; restart += 1) {
    reopening.socket().close(515);
  }
  reopening.socket().ev.emit('connection.update', { connection: 'open' });
  for (let restart = 0; restart < RESTART_LIMIT; restart += 1) {
    reopening.socket().close(515);
  }
  assert.equal(reopening.sockets.length, 2 * RESTART_LIMIT + 1);
  assert.deepEqual(reopening.lines, [{ event: 'connected', name: null }]);
  reopening.input.end();
  assert.equal(await reopening.ended, 0);
});

test('the start wait counts from the first socket, not from each restart', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const bridge = startBridge(t);
  t.mock.timers.tick(START_LIMIT_MS - 1000);
  bridge.socket().close(515);
  t.mock.timers.tick(999);
  assert.deepEqual(bridge.lines, []);
  t.mock.timers.tick(1);
  assert.deepEqual(bridge.lines, [{ event: 'failure', reason: 408 }]);
  assert.deepEqual(bridge.socket().calls, [['end']], 'the restarted socket is the one ended');
  assert.equal(bridge.sockets.length, 2);
  assert.equal(await bridge.ended, 0);
});

test("a send counts as sent unless the server's acknowledgement refuses it", async (t) => {
  const jid = '79991234567@s.whatsapp.net';
  const later = (work) => setTimeout(work, 5);
  const cases = [
    [
      'taken',
      (socket) => (id) => later(() => socket.serverAck({ class: 'message', id, from: jid })),
      undefined,
    ],
    [
      'refused',
      (socket) => (id) =>
        later(() =>
          socket.serverAck({ class: 'message', id, from: jid, error: '463', t: '1760000000' }),
        ),
      '463',
    ],
    [
      'refused at once',
      (socket) => (id) => socket.serverAck({ class: 'message', id, error: 479 }),
      '479',
    ],
    [
      'refused, as the library reports it',
      (socket) => (id) =>
        later(() =>
          socket.ev.emit('messages.update', [
            {
              key: { remoteJid: jid, fromMe: true, id },
              update: { status: 0, messageStubParameters: ['463'] },
            },
          ]),
        ),
      '463',
    ],
    [
      'refused with an unreadable code',
      (socket) => (id) => later(() => socket.serverAck({ class: 'message', id, error: 'a b\n' })),
      'unknown',
    ],
    ['no answer in time', () => () => {}, undefined],
    [
      'only an answer about another message',
      (socket) => () =>
        later(() => socket.serverAck({ class: 'message', id: '3EB0OTHER', error: '463' })),
      undefined,
    ],
    ['the connection closes first', (socket) => () => later(() => socket.close(428)), undefined],
  ];
  for (const [name, acknowledge, refused] of cases) {
    const bridge = startBridge(t, { ackLimitMs: 200 });
    const socket = bridge.socket();
    socket.ev.emit('connection.update', { connection: 'open' });
    socket.acknowledge = acknowledge(socket);
    const answer = await bridge.request({ id: 1, op: 'send', jid, text: 'Заказ готов' });
    const id = answer.result?.message_id;
    assert.match(id, /^3EB0/, name);
    assert.deepEqual(
      answer,
      { id: 1, result: refused === undefined ? { message_id: id } : { message_id: id, refused } },
      name,
    );
    bridge.input.end();
    assert.equal(await bridge.ended, 0, name);
  }
});

test('the wait for the acknowledgement starts once the message has left', async (t) => {
  const jid = '79991234567@s.whatsapp.net';
  const bridge = startBridge(t, { ackLimitMs: 100 });
  const socket = bridge.socket();
  socket.ev.emit('connection.update', { connection: 'open' });
  // The devices come after two and a half limits; the refusal a moment after the message left.
  socket.deviceQueryMs = 250;
  socket.acknowledge = (id) =>
    setTimeout(() => socket.serverAck({ class: 'message', id, from: jid, error: '463' }), 30);
  const answer = await bridge.request({ id: 1, op: 'send', jid, text: 'Заказ готов' });
  assert.deepEqual(answer, {
    id: 1,
    result: { message_id: answer.result.message_id, refused: '463' },
  });
  bridge.input.end();
  assert.equal(await bridge.ended, 0);
});

test('lookup and send map onto the library and answer by id', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();

  socket.lookupAnswer = [{ exists: true, jid: '79991234567@s.whatsapp.net', lid: 'x' }];
  assert.deepEqual(await bridge.request({ id: 1, op: 'lookup', phone: '79991234567' }), {
    id: 1,
    result: [{ exists: true, jid: '79991234567@s.whatsapp.net' }],
  });
  assert.deepEqual(socket.calls.at(-1), ['onWhatsApp', '79991234567@s.whatsapp.net']);
  socket.lookupAnswer = [];
  assert.deepEqual(await bridge.request({ id: 2, op: 'lookup', phone: '79990000000' }), {
    id: 2,
    result: [],
  });
  socket.lookupAnswer = [{ exists: false }];
  assert.deepEqual(await bridge.request({ id: 3, op: 'lookup', phone: '79990000000' }), {
    id: 3,
    result: [{ exists: false, jid: '' }],
  });

  // An answer the library could not read is a failed lookup, never "not on WhatsApp".
  let id = 10;
  for (const answer of [
    undefined,
    null,
    'yes',
    [{ jid: 'x@s.whatsapp.net' }],
    [{ exists: 'true', jid: 'x' }],
    [{ exists: true }],
    [null],
  ]) {
    socket.lookupAnswer = answer;
    const reply = await bridge.request({ id, op: 'lookup', phone: '79990000000' });
    assert.equal(reply.result, undefined, JSON.stringify(answer));
    assert.match(reply.error, /could not be read/);
    id += 1;
  }

  const calls = socket.calls.length;
  for (const phone of ['+79991234567', '7999@g.us', 79991234567]) {
    assert.ok((await bridge.request({ id, op: 'lookup', phone })).error, String(phone));
    id += 1;
  }
  assert.equal(socket.calls.length, calls, 'a phone that is not digits never reaches the library');

  const sent = await bridge.request({
    id: 30,
    op: 'send',
    jid: '79991234567@s.whatsapp.net',
    text: 'Привет https://x.example',
  });
  assert.match(
    sent.result.message_id,
    /^3EB0[0-9A-F]{18}$/,
    'an id made as the library makes its own',
  );
  assert.deepEqual(sent, { id: 30, result: { message_id: sent.result.message_id } });
  assert.deepEqual(socket.calls.at(-1), [
    'sendMessage',
    '79991234567@s.whatsapp.net',
    { text: 'Привет https://x.example', linkPreview: null },
  ]);

  socket.sendFailure = new Error('Connection Closed');
  assert.deepEqual(
    await bridge.request({ id: 31, op: 'send', jid: '1@s.whatsapp.net', text: 'x' }),
    { id: 31, error: 'Connection Closed' },
  );
  assert.ok((await bridge.request({ id: 32, op: 'format_disk' })).error);
  assert.ok((await bridge.request({ id: 33, op: '__proto__' })).error);

  assert.deepEqual(await bridge.request({ id: 34, op: 'stop' }), { id: 34, result: null });
  assert.equal(await bridge.ended, 0);
  assert.equal(bridge.lines.filter((line) => line.event).length, 0, 'a stop reports no close');
});

test('a sent message can be given again to a retry receipt, also by a later run', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  const remoteJid = '79991234567@s.whatsapp.net';
  assert.equal(
    await socket.config.getMessage({ remoteJid, fromMe: true, id: '3EB0NOTSENT' }),
    undefined,
  );
  const sent = await bridge.request({ id: 1, op: 'send', jid: remoteJid, text: 'Заказ готов' });
  const key = { remoteJid, fromMe: true, id: sent.result.message_id };
  const again = await socket.config.getMessage(key);
  assert.ok(again instanceof proto.Message);
  assert.equal(again.conversation, 'Заказ готов');
  assert.equal(await socket.config.getMessage({ ...key, id: 'OTHER' }), undefined);
  bridge.input.end();
  await bridge.ended;

  const reopened = openSessionStore(bridge.file);
  assert.equal(reopened.sentMessage(key.id).conversation, 'Заказ готов');
  reopened.close();
});

test('the retry counter cache counts, forgets after its time and stays bounded', () => {
  let now = 0;
  const cache = makeRetryCounterCache({ ttlMs: 1000, maxEntries: 2, now: () => now });
  cache.set('a:1', 1);
  cache.set('a:1', (cache.get('a:1') ?? 0) + 1);
  assert.equal(cache.get('a:1'), 2);
  now = 999;
  assert.equal(cache.get('a:1'), 2);
  now = 1500;
  assert.equal(cache.get('a:1'), undefined);
  cache.set('b', 1);
  cache.set('c', 1);
  cache.set('d', 1);
  assert.deepEqual([cache.get('b'), cache.get('c'), cache.get('d')], [undefined, 1, 1]);
  cache.del('c');
  assert.equal(cache.get('c'), undefined);
});

test('logout unlinks and empties the store, so the next run needs a QR code', async (t) => {
  for (const logoutFailure of [undefined, new Error('Connection Closed')]) {
    const bridge = startBridge(t);
    bridge.socket().logoutFailure = logoutFailure;
    bridge.store.state.creds.me = { id: '79991234567:3@s.whatsapp.net', name: 'Shop' };
    bridge.store.saveCreds();
    await bridge.store.state.keys.set({ session: { '7999.0': Buffer.from([1, 2, 3]) } });
    const noiseKey = Buffer.from(bridge.store.state.creds.noiseKey.public);

    const answer = await bridge.request({ id: 1, op: 'logout' });
    assert.deepEqual(
      answer,
      logoutFailure ? { id: 1, error: 'Connection Closed' } : { id: 1, result: null },
    );
    assert.equal(await bridge.ended, 0);
    if (!logoutFailure) {
      assert.deepEqual(bridge.lines[0], { event: 'logged_out' });
    }
    // The library may still report new credentials while it winds down: they stay unsaved.
    bridge.socket().ev.emit('creds.update', {});

    const reopened = openSessionStore(bridge.file);
    assert.equal(
      reopened.state.creds.me,
      undefined,
      `server ${logoutFailure ? 'unreachable' : 'told'}`,
    );
    assert.notDeepEqual(Buffer.from(reopened.state.creds.noiseKey.public), noiseKey);
    assert.deepEqual(await reopened.state.keys.get('session', ['7999.0']), {});
    reopened.close();
  }
});

test('the store is closed only after the key writes in flight have landed', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  socket.ev.emit('connection.update', { connection: 'open' });
  // A message being decrypted when the stop comes: its session write follows a moment later.
  socket.messageMutex.mutex(async () => {
    await new Promise((resolve) => setTimeout(resolve, 40));
    await bridge.store.state.keys.set({ session: { 'decrypted.0': Buffer.from([7]) } });
  });
  // And a notification whose key write comes later still.
  socket.notificationMutex.mutex(async () => {
    await new Promise((resolve) => setTimeout(resolve, 80));
    await bridge.store.state.keys.set({ 'sender-key': { 'group.1': Buffer.from([8]) } });
  });
  assert.deepEqual(await bridge.request({ id: 1, op: 'stop' }), { id: 1, result: null });
  assert.equal(await bridge.ended, 0);

  const reopened = openSessionStore(bridge.file);
  assert.deepEqual(Object.keys(await reopened.state.keys.get('session', ['decrypted.0'])), [
    'decrypted.0',
  ]);
  assert.deepEqual(Object.keys(await reopened.state.keys.get('sender-key', ['group.1'])), [
    'group.1',
  ]);
  reopened.close();
  // Whatever still comes after the close is refused, not dropped without a word.
  await assert.rejects(
    bridge.store.state.keys.set({ session: { late: Buffer.from([9]) } }),
    /closed/,
  );
});

test('log lines never carry binary values', () => {
  const lines = [];
  const logger = stderrLogger('warn', { client: 'kavrel-test' }, (line) => lines.push(line)).child({
    class: 'signal',
  });
  const key = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
  logger.info({ key }, 'below the level');
  logger.warn(
    { session: { currentRatchet: { rootKey: key, chainKey: new Uint8Array(key) } }, list: [key] },
    'session',
  );
  logger.error(
    {
      error: Object.assign(new Error('Stream Errored'), {
        output: { statusCode: 515 },
        data: { key },
      }),
    },
    'x',
  );
  assert.equal(lines.length, 2);
  const text = lines.join('');
  for (const form of [key.toString('hex'), key.toString('base64'), '00 11 22 33', '0, 17, 34']) {
    assert.ok(!text.includes(form), form);
  }
  assert.match(lines[0], /rootKey: '\[16 bytes\]'/);
  assert.match(lines[1], /Stream Errored/);
  assert.deepEqual(redact({ a: { b: { c: { d: { e: 1 } } } } }), { a: { b: { c: { d: '[…]' } } } });
});

const refusal = (code, text) => (id) => ({
  tag: 'iq',
  attrs: { id, type: 'error', from: 's.whatsapp.net' },
  content: [{ tag: 'error', attrs: { code, text } }],
});

// Asks the bridge for a code for `phone`.
const askCode = (bridge, id, phone = '79991234567') =>
  bridge.request({ id, op: 'pairing_code', phone });

test('codes come only while a QR code is shown, each new one replacing the last', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  assert.deepEqual(
    await askCode(bridge, 1),
    { id: 1, result: { refused: 'no_sign_in' } },
    'still starting',
  );
  assert.ok((await askCode(bridge, 2, '+79991234567')).error);
  assert.deepEqual(
    socket.calls,
    [],
    'nothing reaches the library before a QR code, nor a bad number',
  );

  socket.ev.emit('connection.update', { qr: '2@ref' });
  assert.deepEqual(await askCode(bridge, 3), { id: 3, result: null });
  assert.deepEqual(await askCode(bridge, 4), { id: 4, result: null });
  const events = bridge.lines.filter((line) => line.event);
  assert.deepEqual(events, [
    { event: 'qr', data: '2@ref' },
    { event: 'pairing_code', code: 'K7M2Q9XZ', valid_s: PAIRING_CODE_VALID_S },
    { event: 'pairing_code', code: 'W3RT5YPA', valid_s: PAIRING_CODE_VALID_S },
  ]);
  // The code is announced before the answer, so the program has it when its request returns.
  const order = bridge.lines.map((line) => line.event ?? line.id);
  assert.ok(order.indexOf('pairing_code') < order.indexOf(3));
  assert.deepEqual(socket.calls, [
    ['requestPairingCode', '79991234567'],
    ['requestPairingCode', '79991234567'],
  ]);

  socket.ev.emit('connection.update', { connection: 'open' });
  assert.deepEqual(
    await askCode(bridge, 5),
    { id: 5, result: { refused: 'no_sign_in' } },
    'signed in',
  );
  bridge.input.end();
  assert.equal(await bridge.ended, 0);
});

test('a refused code request reaches the program with its reason, never as a code', async (t) => {
  const cases = [
    [refusal('429', 'rate-overlimit'), { refused: 'rate_limited' }],
    [refusal('404', 'item-not-found'), { refused: 'not_registered' }],
    [refusal('400', 'bad-request'), { refused: '400' }],
    [refusal('x y', 'odd'), { refused: 'unknown' }],
  ];
  for (const [reply, result] of cases) {
    const bridge = startBridge(t);
    bridge.socket().ev.emit('connection.update', { qr: '2@ref' });
    bridge.socket().pairingReply = reply;
    assert.deepEqual((await askCode(bridge, 1)).result, result, JSON.stringify(result));
    assert.equal(bridge.lines.filter((line) => line.event === 'pairing_code').length, 0);
    bridge.input.end();
    await bridge.ended;
  }

  // No answer in time: a failed request, and no code either.
  const silent = startBridge(t, { pairingLimitMs: 50 });
  silent.socket().ev.emit('connection.update', { qr: '2@ref' });
  silent.socket().pairingReply = () => undefined;
  assert.match((await askCode(silent, 1)).error, /did not answer/);
  assert.equal(silent.lines.filter((line) => line.event === 'pairing_code').length, 0);
  silent.input.end();
  await silent.ended;
});

test('a code asked for but never used leaves no account behind; a linked one stays', async (t) => {
  for (const linked of [false, true]) {
    const bridge = startBridge(t);
    const socket = bridge.socket();
    socket.ev.emit('connection.update', { qr: '2@ref' });
    await askCode(bridge, 1);
    if (linked) {
      socket.ev.emit('connection.update', { isNewLogin: true, qr: undefined });
    }
    bridge.input.end();
    assert.equal(await bridge.ended, 0);
    const reopened = openSessionStore(bridge.file);
    assert.deepEqual(
      reopened.state.creds.me,
      linked ? { id: '79991234567@s.whatsapp.net', name: '~' } : undefined,
    );
    reopened.close();
  }
});
