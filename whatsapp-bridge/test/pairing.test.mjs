// The sign-in by phone number against a stand-in for the library's socket: when a code may be
// asked for, the server's answer to the request, and what an abandoned request leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { join } from 'node:path';
import { PassThrough } from 'node:stream';
import { runBridge, stderrLogger } from '../connection.mjs';
import { PAIRING_CODE_VALID_S } from '../pairing.mjs';
import { openSessionStore } from '../session_store.mjs';
import { tempFolder, waitFor } from '../test_support/helpers.mjs';

// The library's socket as far as a code request goes: stanza ids from one counter, a request
// that takes the next id and returns the code without waiting for the server, and the server's
// answer under that id on the WebSocket, as `reply` gives it (undefined: no answer).
function makePairingSocket(config) {
  let counter = 0;
  const socket = {
    config,
    ev: new EventEmitter(),
    ws: new EventEmitter(),
    calls: [],
    codes: ['K7M2Q9XZ', 'W3RT5YPA'],
    reply: (id) => ({ tag: 'iq', attrs: { id, type: 'result', from: 's.whatsapp.net' } }),
    generateMessageTag: () => `51234.4321-${(counter += 1)}`,
    async requestPairingCode(phone) {
      socket.calls.push(['requestPairingCode', phone]);
      const code = socket.codes.shift();
      config.auth.creds.me = { id: `${phone}@s.whatsapp.net`, name: '~' };
      socket.ev.emit('creds.update', config.auth.creds);
      const id = socket.generateMessageTag();
      await new Promise((resolve) => setTimeout(resolve, 2));
      const answer = socket.reply(id);
      if (answer) {
        setTimeout(() => socket.ws.emit(`TAG:${id}`, answer), 2);
      }
      return code;
    },
    end(error) {
      socket.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
  };
  return socket;
}

const refusal = (code, text) => (id) => ({
  tag: 'iq',
  attrs: { id, type: 'error', from: 's.whatsapp.net' },
  content: [{ tag: 'error', attrs: { code, text } }],
});

function startBridge(t, options = {}) {
  const file = join(tempFolder(t), 'whatsapp.db');
  const store = openSessionStore(file);
  const input = new PassThrough();
  const lines = [];
  const sockets = [];
  const ended = runBridge({
    store,
    name: 'kavrel-test',
    input,
    write: (line) => lines.push(JSON.parse(line)),
    makeSocket: (config) => {
      sockets.push(makePairingSocket(config));
      return sockets.at(-1);
    },
    logger: stderrLogger('fatal'),
    ...options,
  });
  let next = 0;
  const ask = (phone = '79991234567') => {
    const id = (next += 1);
    input.write(`${JSON.stringify({ id, op: 'pairing_code', phone })}\n`);
    return waitFor(() => lines.find((line) => line.id === id), 'the answer');
  };
  return { file, store, input, lines, ended, ask, socket: () => sockets.at(-1) };
}

test('a code is given only while the login shows a QR code, and each new code replaces the last', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  assert.deepEqual(await bridge.ask(), { id: 1, result: { refused: 'no_sign_in' } }, 'still starting');
  assert.ok((await bridge.ask('+79991234567')).error);
  assert.deepEqual(socket.calls, [], 'nothing reaches the library before a QR code, nor a bad number');

  socket.ev.emit('connection.update', { qr: '2@ref' });
  assert.deepEqual(await bridge.ask(), { id: 3, result: null });
  assert.deepEqual(await bridge.ask(), { id: 4, result: null });
  const events = bridge.lines.filter((line) => line.event);
  assert.deepEqual(events, [
    { event: 'qr', data: '2@ref' },
    { event: 'pairing_code', code: 'K7M2Q9XZ', valid_s: PAIRING_CODE_VALID_S },
    { event: 'pairing_code', code: 'W3RT5YPA', valid_s: PAIRING_CODE_VALID_S },
  ]);
  // The code is announced before the answer, so the program has it when its request returns.
  const order = bridge.lines.map((line) => line.event ?? line.id);
  assert.ok(order.indexOf('pairing_code') < order.indexOf(3));
  assert.deepEqual(socket.calls, [['requestPairingCode', '79991234567'], ['requestPairingCode', '79991234567']]);

  socket.ev.emit('connection.update', { connection: 'open' });
  assert.deepEqual(await bridge.ask(), { id: 5, result: { refused: 'no_sign_in' } }, 'signed in');
  bridge.input.end();
  assert.equal(await bridge.ended, 0);
});

test('the server refusing the request reaches the program with its reason, never as a code', async (t) => {
  const cases = [
    [refusal('429', 'rate-overlimit'), { refused: 'rate_limited' }],
    [refusal('404', 'item-not-found'), { refused: 'not_registered' }],
    [refusal('400', 'bad-request'), { refused: '400' }],
    [refusal('x y', 'odd'), { refused: 'unknown' }],
  ];
  for (const [reply, result] of cases) {
    const bridge = startBridge(t);
    bridge.socket().ev.emit('connection.update', { qr: '2@ref' });
    bridge.socket().reply = reply;
    assert.deepEqual((await bridge.ask()).result, result, JSON.stringify(result));
    assert.equal(bridge.lines.filter((line) => line.event === 'pairing_code').length, 0);
    bridge.input.end();
    await bridge.ended;
  }

  // No answer in time: a failed request, and no code either.
  const silent = startBridge(t, { pairingLimitMs: 50 });
  silent.socket().ev.emit('connection.update', { qr: '2@ref' });
  silent.socket().reply = () => undefined;
  assert.match((await silent.ask()).error, /did not answer/);
  assert.equal(silent.lines.filter((line) => line.event === 'pairing_code').length, 0);
  silent.input.end();
  await silent.ended;
});

test('a code asked for but never used leaves no account behind; a linked one stays', async (t) => {
  for (const linked of [false, true]) {
    const bridge = startBridge(t);
    const socket = bridge.socket();
    socket.ev.emit('connection.update', { qr: '2@ref' });
    await bridge.ask();
    if (linked) {
      socket.ev.emit('connection.update', { isNewLogin: true, qr: undefined });
    }
    bridge.input.end();
    assert.equal(await bridge.ended, 0);
    const reopened = openSessionStore(bridge.file);
    assert.deepEqual(reopened.state.creds.me, linked ? { id: '79991234567@s.whatsapp.net', name: '~' } : undefined);
    reopened.close();
  }
});
