import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PassThrough } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { parseArguments, runBridge, stderrLogger } from '../bridge.mjs';
import { openSessionStore } from '../session_store.mjs';

const BRIDGE = fileURLToPath(new URL('../bridge.mjs', import.meta.url));
const quiet = stderrLogger('fatal');

// A stand-in for the library's socket: it records what the bridge calls and lets the test play
// the library's events.
function makeFakeSocket(config) {
  const socket = {
    config,
    ev: new EventEmitter(),
    calls: [],
    lookupAnswer: [],
    sendFailure: undefined,
    async onWhatsApp(...jids) {
      socket.calls.push(['onWhatsApp', ...jids]);
      return socket.lookupAnswer;
    },
    async sendMessage(jid, content) {
      socket.calls.push(['sendMessage', jid, content]);
      if (socket.sendFailure) {
        throw socket.sendFailure;
      }
      return { key: { id: '3EB0C0FFEE' } };
    },
    async logout() {
      socket.calls.push(['logout']);
      socket.close(401);
    },
    end(error) {
      socket.calls.push(['end']);
      socket.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
    // The library's report of a closed connection, with its status code as Boom carries it.
    close(code) {
      const error = code === undefined ? new Error('closed') : Object.assign(new Error('closed'), { output: { statusCode: code } });
      socket.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
  };
  return socket;
}

async function waitFor(predicate) {
  for (let i = 0; i < 500; i++) {
    const value = predicate();
    if (value) {
      return value;
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  throw new Error('waited in vain');
}

// One bridge run over a fresh store in a temporary folder, with the fake socket.
function startBridge(t, folder = mkdtempSync(join(tmpdir(), 'kavrel-bridge-'))) {
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const file = join(folder, 'whatsapp.db');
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
      const socket = makeFakeSocket(config);
      sockets.push(socket);
      return socket;
    },
    logger: quiet,
  });
  const request = async (message) => {
    input.write(`${JSON.stringify(message)}\n`);
    return waitFor(() => lines.find((line) => line.id === message.id));
  };
  return { folder, file, store, input, lines, sockets, ended, request, socket: () => sockets.at(-1) };
}

test('a closed connection is reported by its reason and ends the bridge', async (t) => {
  const cases = [
    [401, { event: 'logged_out' }],
    [440, { event: 'stream_replaced' }],
    [405, { event: 'client_outdated' }],
    [403, { event: 'failure', reason: 403 }],
    [411, { event: 'failure', reason: 411 }],
    [428, { event: 'disconnected' }],
    [500, { event: 'disconnected' }],
    [undefined, { event: 'disconnected' }],
  ];
  for (const [code, report] of cases) {
    const bridge = startBridge(t);
    bridge.socket().close(code);
    assert.equal(await bridge.ended, 0, `code ${code}`);
    assert.deepEqual(bridge.lines, [report], `code ${code}`);
  }
});

test('QR codes and the account name reach the program, also a name that comes later', async (t) => {
  const bridge = startBridge(t);
  const socket = bridge.socket();
  assert.equal(socket.config.auth, bridge.store.state);
  assert.equal(socket.config.printQRInTerminal, false);
  assert.equal(socket.config.waWebSocketUrl, undefined, 'the program never sets the address');

  socket.ev.emit('connection.update', { qr: '2@ref,key,identity' });
  bridge.store.state.creds.me = { id: '79991234567:3@s.whatsapp.net' };
  socket.ev.emit('connection.update', { connection: 'open' });
  bridge.store.state.creds.me.name = 'Пекарня';
  socket.ev.emit('creds.update', { me: bridge.store.state.creds.me });
  socket.ev.emit('creds.update', { me: bridge.store.state.creds.me });  // same name: said once
  assert.deepEqual(bridge.lines, [
    { event: 'qr', data: '2@ref,key,identity' },
    { event: 'connected', name: null },
    { event: 'connected', name: 'Пекарня' },
  ]);

  bridge.input.end();  // a closed input ends the bridge as a stop does
  assert.equal(await bridge.ended, 0);
  assert.deepEqual(socket.calls, [['end']]);
  const reopened = openSessionStore(bridge.file);
  assert.equal(reopened.state.creds.me.name, 'Пекарня');
  reopened.close();
});

test('a restart after pairing makes a new socket on the same store and reports nothing', async (t) => {
  const bridge = startBridge(t);
  const first = bridge.socket();
  first.close(515);
  assert.equal(bridge.sockets.length, 2);
  const second = bridge.socket();
  assert.equal(second.config.auth, first.config.auth);

  first.ev.emit('connection.update', { qr: 'stale' });  // the old socket is no longer heard
  second.ev.emit('connection.update', { connection: 'open' });
  assert.deepEqual(bridge.lines, [{ event: 'connected', name: null }]);
  second.close(428);
  assert.equal(await bridge.ended, 0);
  assert.deepEqual(bridge.lines.at(-1), { event: 'disconnected' });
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
  for (const [answer, id] of [[[], 2], [undefined, 3]]) {
    socket.lookupAnswer = answer;
    assert.deepEqual(await bridge.request({ id, op: 'lookup', phone: '79990000000' }), { id, result: [] });
  }

  const calls = socket.calls.length;
  for (const [phone, id] of [['+79991234567', 4], ['7999@g.us', 5], [79991234567, 6]]) {
    assert.ok((await bridge.request({ id, op: 'lookup', phone })).error, String(phone));
  }
  assert.equal(socket.calls.length, calls, 'a phone that is not digits never reaches the library');

  assert.deepEqual(await bridge.request({ id: 7, op: 'send', jid: '79991234567@s.whatsapp.net', text: 'Привет https://x.example' }), {
    id: 7,
    result: { message_id: '3EB0C0FFEE' },
  });
  assert.deepEqual(socket.calls.at(-1), ['sendMessage', '79991234567@s.whatsapp.net', { text: 'Привет https://x.example', linkPreview: null }]);

  socket.sendFailure = new Error('Connection Closed');
  assert.deepEqual(await bridge.request({ id: 8, op: 'send', jid: '1@s.whatsapp.net', text: 'x' }), { id: 8, error: 'Connection Closed' });
  assert.ok((await bridge.request({ id: 9, op: 'format_disk' })).error);
  assert.ok((await bridge.request({ id: 10, op: '__proto__' })).error);

  assert.deepEqual(await bridge.request({ id: 11, op: 'stop' }), { id: 11, result: null });
  assert.equal(await bridge.ended, 0);
  assert.equal(bridge.lines.filter((line) => line.event).length, 0, 'a stop reports no close');
});

test('logout unlinks the account and empties the store, so the next run needs a QR code', async (t) => {
  const bridge = startBridge(t);
  bridge.store.state.creds.me = { id: '79991234567:3@s.whatsapp.net', name: 'Shop' };
  bridge.store.saveCreds();
  await bridge.store.state.keys.set({ session: { '7999.0': Buffer.from([1, 2, 3]) } });
  const noiseKey = Buffer.from(bridge.store.state.creds.noiseKey.public);

  assert.deepEqual(await bridge.request({ id: 1, op: 'logout' }), { id: 1, result: null });
  assert.equal(await bridge.ended, 0);
  assert.deepEqual(bridge.lines[0], { event: 'logged_out' });

  const reopened = openSessionStore(bridge.file);
  assert.equal(reopened.state.creds.me, undefined);
  assert.notDeepEqual(Buffer.from(reopened.state.creds.noiseKey.public), noiseKey);
  assert.deepEqual(await reopened.state.keys.get('session', ['7999.0']), {});
  reopened.close();
});

test('the real library against a closed port on 127.0.0.1 reports the failure and exits cleanly', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'kavrel-bridge-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const port = await new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
  const child = spawn(process.execPath, [BRIDGE, '--db', join(folder, 'whatsapp.db'), '--name', 'kavrel-test', '--websocket-url', `ws://127.0.0.1:${port}/ws/chat`], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  const lines = output.trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(code, 0);
  assert.deepEqual(lines, [{ event: 'disconnected' }]);
});

test('the command line needs --db and --name and takes nothing else', async () => {
  assert.deepEqual(parseArguments(['--db', 'a.db', '--name', 'n']), { db: 'a.db', name: 'n' });
  for (const args of [[], ['--db', 'x'], ['--db', 'x', '--name'], ['--db', 'x', '--name', 'y', '--shell', 'z']]) {
    assert.throws(() => parseArguments(args), undefined, args.join(' '));
  }
  const child = spawn(process.execPath, [BRIDGE, '--name', 'n'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 2);
  assert.equal(output, '', 'nothing but the protocol goes to standard output');
});
