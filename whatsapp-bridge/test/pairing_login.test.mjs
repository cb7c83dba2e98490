// The sign-in by phone number with the real library, the bridge as its own process, against the
// stand-in chat server and the account's phone on 127.0.0.1: the server's answer to the code
// request, and the code typed on the phone that links the account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openSessionStore } from '../session_store.mjs';
import { startChatServer } from '../test_support/chat_server.mjs';
import {
  BRIDGE,
  chatServerArgs,
  spawnBridge,
  tempFolder,
  TEST_ROOT_MODULE,
  waitFor,
} from '../test_support/helpers.mjs';
import { attachPhone } from '../test_support/pairing_phone.mjs';

const ACCOUNT = '79991234567';

// A bridge with the real library and a store without any account, showing its QR code.
async function startPairing(t) {
  const server = await startChatServer({ account: ACCOUNT, lids: { [ACCOUNT]: '998877665544' } });
  t.after(() => server.close());
  const phone = attachPhone(server);
  const file = join(tempFolder(t), 'whatsapp.db');
  const args = chatServerArgs(file, server.url);
  const run = spawnBridge(t, BRIDGE, args, { nodeArgs: ['--import', TEST_ROOT_MODULE] });
  await waitFor(() => run.protocol().find((line) => line.event === 'qr'), 'a QR code', 60_000);
  let next = 1;
  run.send = (message) => run.request({ id: next++, ...message });
  return { server, phone, file, run };
}

test('the stand-in answers code requests as the server does; the typed code logs in', async (t) => {
  const { phone, file, run } = await startPairing(t);
  assert.deepEqual(await run.send({ op: 'pairing_code', phone: ACCOUNT }), { id: 1, result: null });
  const first = run.protocol().find((line) => line.event === 'pairing_code');
  assert.match(first.code, /^[A-Z0-9]{8}$/);
  assert.equal(first.valid_s, 120);
  const request = phone.requests[0].registration;
  assert.equal(request.attrs.stage, 'companion_hello');
  assert.equal(request.attrs.jid, `${ACCOUNT}@s.whatsapp.net`);

  // A new code replaces the old: the phone takes the newest.
  assert.deepEqual(await run.send({ op: 'pairing_code', phone: ACCOUNT }), { id: 2, result: null });
  const codes = run
    .protocol()
    .filter((line) => line.event === 'pairing_code')
    .map((line) => line.code);
  assert.equal(codes.length, 2);
  assert.notEqual(codes[1], codes[0]);
  await phone.enter(codes[1]);

  await waitFor(
    () => run.protocol().find((line) => line.event === 'connected'),
    'the login',
    60_000,
  );
  assert.deepEqual(await run.send({ op: 'pairing_code', phone: ACCOUNT }), {
    id: 3,
    result: { refused: 'no_sign_in' },
  });
  assert.deepEqual(await run.send({ op: 'stop' }), { id: 4, result: null });
  assert.equal(await run.exit, 0);
  const events = run
    .protocol()
    .filter((line) => line.event && line.event !== 'qr' && line.event !== 'pairing_code');
  assert.equal(events[0].event, 'connected');
  assert.ok(
    events.every((line) => line.event === 'connected'),
    JSON.stringify(events),
  );

  const store = openSessionStore(file);
  assert.equal(store.state.creds.me.id, `${ACCOUNT}:7@s.whatsapp.net`, 'linked as the phone said');
  assert.ok(store.state.creds.account, 'with the signed device identity');
  store.close();
});

test('a refused code request gives its reason and no code, and leaves no account', async (t) => {
  const { phone, file, run } = await startPairing(t);
  phone.refusal = { code: '429', text: 'rate-overlimit' };
  assert.deepEqual(await run.send({ op: 'pairing_code', phone: ACCOUNT }), {
    id: 1,
    result: { refused: 'rate_limited' },
  });
  assert.equal(run.protocol().filter((line) => line.event === 'pairing_code').length, 0);
  assert.deepEqual(await run.send({ op: 'stop' }), { id: 2, result: null });
  assert.equal(await run.exit, 0);
  const store = openSessionStore(file);
  assert.equal(store.state.creds.me, undefined);
  store.close();
});
