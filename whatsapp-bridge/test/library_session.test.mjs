// The bridge with the real library, as its own process, against the stand-in chat server on
// 127.0.0.1: the login of a linked account, privacy tokens and LID mappings as the library keeps
// them in the session store, and the tokens on the messages that leave.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { fileURLToPath } from 'node:url';
import { BufferJSON, getBinaryNodeChild, getBinaryNodeChildren } from '@whiskeysockets/baileys';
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

const ACCOUNT = '79991234567';
const CUSTOMER = '79997654321';
const CUSTOMER_LID = '112233445566';
const seconds = () => Math.floor(Date.now() / 1000);

// A key as the running bridge has stored it, read beside it; undefined while it is not there.
function storedKey(file, type, id) {
  try {
    const db = new DatabaseSync(file, { readOnly: true });
    try {
      const row = db.prepare('SELECT value FROM keys WHERE type = ? AND id = ?').get(type, id);
      return row && JSON.parse(row.value, BufferJSON.reviver);
    } finally {
      db.close();
    }
  } catch {
    return undefined; // the bridge holds the write lock for a moment
  }
}

// A bridge process with the real library on `file`, connected to `server`.
async function startRealBridge(t, { server, file, linked = true }) {
  if (linked) {
    // Linked as a pairing leaves an account; the stand-in takes any account it is told of.
    const store = openSessionStore(file);
    store.state.creds.me ??= { id: `${ACCOUNT}:3@s.whatsapp.net`, name: 'Пекарня' };
    store.state.creds.registered = true;
    store.saveCreds();
    store.close();
  }
  const args = chatServerArgs(file, server.url);
  const run = spawnBridge(t, BRIDGE, args, { nodeArgs: ['--import', TEST_ROOT_MODULE] });
  await waitFor(() => run.protocol().find((line) => line.event), 'the connection', 60_000);
  let next = 1;
  run.send = (message) => run.request({ id: next++, ...message });
  run.stop = async () => {
    await run.send({ op: 'stop' });
    return run.exit;
  };
  return run;
}

// The privacy token on the last message that left for `to`, as text, or undefined.
function tokenSentTo(server, to) {
  const message = server.stanzas.findLast((node) => node.tag === 'message' && node.attrs.to === to);
  assert.ok(message, `a message to ${to} left`);
  const token = getBinaryNodeChild(message, 'tctoken')?.content;
  return token && Buffer.from(token).toString();
}

async function serverFor(t) {
  const server = await startChatServer({
    account: ACCOUNT,
    lids: { [ACCOUNT]: '998877665544', [CUSTOMER]: CUSTOMER_LID },
  });
  server.answers.devices[CUSTOMER] = [0];
  t.after(() => server.close());
  return server;
}

test('a pushed privacy token is kept and goes with later messages to that contact', async (t) => {
  const server = await serverFor(t);
  const file = join(tempFolder(t), 'whatsapp.db');
  const bridge = await startRealBridge(t, { server, file });
  assert.deepEqual(bridge.protocol()[0], { event: 'connected', name: 'Пекарня' });
  const jid = `${CUSTOMER}@s.whatsapp.net`;
  assert.deepEqual((await bridge.send({ op: 'lookup', phone: CUSTOMER })).result, [
    { exists: true, jid },
  ]);

  server.sendPrivacyToken(jid, 'token-from-notification');
  await waitFor(
    () => storedKey(file, 'tctoken', `${CUSTOMER_LID}@lid`),
    'the stored token',
    30_000,
  );
  assert.match(
    (await bridge.send({ op: 'send', jid, text: 'Заказ готов' })).result.message_id,
    /^3EB0/,
  );
  assert.equal(tokenSentTo(server, jid), 'token-from-notification');
  // The library gives the contact a token of the account's in turn, as WhatsApp Web does.
  const issued = await server.waitForStanza(
    (node) => node.tag === 'iq' && getBinaryNodeChild(node, 'tokens'),
  );
  assert.equal(
    getBinaryNodeChildren(getBinaryNodeChild(issued, 'tokens'), 'token')[0].attrs.type,
    'trusted_contact',
  );
  assert.equal(await bridge.stop(), 0);
  // The other kinds of key the 7 line keeps are in the file beside the tokens.
  assert.equal(storedKey(file, 'lid-mapping', CUSTOMER), CUSTOMER_LID);
  assert.deepEqual(
    storedKey(file, 'device-list', ACCOUNT),
    ['0'],
    "the account's devices as the server listed them",
  );

  // The next run, on the same file, still has it.
  const again = await startRealBridge(t, { server, file });
  await again.send({ op: 'send', jid, text: 'Ещё раз' });
  assert.equal(tokenSentTo(server, jid), 'token-from-notification');
  assert.equal(await again.stop(), 0);
});

test("history sync brings the chats' tokens and LID mappings, and keeps no message", async (t) => {
  const historical = '79995550000';
  const lid = '55443322110@lid';
  const server = await serverFor(t);
  server.answers.devices[historical] = [0];
  // Few pre-keys on the server: the library uploads a bundle, and the phone starts its session.
  server.answers.preKeyCount = 5;
  const file = join(tempFolder(t), 'whatsapp.db');
  const bridge = await startRealBridge(t, { server, file });
  const jid = `${historical}@s.whatsapp.net`;
  await waitFor(() => server.current().companionBundle, 'the uploaded pre-keys', 30_000);
  await server.sendHistorySync([
    {
      id: jid,
      lidJid: lid,
      tcToken: Buffer.from('token-from-history'),
      tcTokenTimestamp: seconds() - 60,
      messages: [
        {
          message: {
            key: { remoteJid: jid, fromMe: false, id: 'HISTORY1' },
            message: { conversation: 'тело старого сообщения' },
            messageTimestamp: seconds() - 3600,
          },
        },
      ],
    },
  ]);
  await waitFor(() => storedKey(file, 'tctoken', lid), 'the token from history', 30_000);
  const sent = await bridge.send({ op: 'send', jid, text: 'Здравствуйте' });
  assert.equal(tokenSentTo(server, jid), 'token-from-history');
  assert.equal(await bridge.stop(), 0);

  assert.equal(storedKey(file, 'lid-mapping', historical), '55443322110');
  const db = new DatabaseSync(file, { readOnly: true });
  t.after(() => db.close());
  assert.equal(
    db
      .prepare(
        "SELECT COUNT(*) AS n FROM keys WHERE value LIKE '%HISTORY1%' OR value LIKE '%тело%'",
      )
      .get().n,
    0,
  );
  const kept = db
    .prepare('SELECT id FROM sent_messages')
    .all()
    .map((row) => row.id);
  assert.deepEqual(
    kept,
    [sent.result.message_id],
    'only what the bridge sent is kept, nothing of the history',
  );
});

test('a session store of library 6.7.24 logs in under this one and sends at once', async (t) => {
  const server = await serverFor(t);
  const file = join(tempFolder(t), 'whatsapp.db');
  copyFileSync(fileURLToPath(new URL('./fixtures/whatsapp-6.7.24.db', import.meta.url)), file);
  const bridge = await startRealBridge(t, { server, file, linked: false });
  assert.deepEqual(bridge.protocol()[0], { event: 'connected', name: 'Пекарня' });
  // A login of the linked device, not a registration that would need a new QR code.
  const { payload } = server.current();
  assert.equal(String(payload.username), ACCOUNT);
  assert.equal(payload.device, 3);
  assert.equal(payload.devicePairingData, null);
  const jid = `${CUSTOMER}@s.whatsapp.net`;
  assert.match(
    (await bridge.send({ op: 'send', jid, text: 'Заказ готов' })).result.message_id,
    /^3EB0/,
  );
  assert.equal(await bridge.stop(), 0);
});

test('an unlinked device registers and shows the QR code of the pairing reference', async (t) => {
  const server = await serverFor(t);
  const file = join(tempFolder(t), 'whatsapp.db');
  const bridge = await startRealBridge(t, { server, file, linked: false });
  const [first] = bridge.protocol();
  assert.equal(first.event, 'qr');
  // The 7 line gives the pairing data as the link the phone's camera opens.
  assert.match(
    first.data,
    /^https:\/\/wa\.me\/settings\/linked_devices#ref-1(,[A-Za-z0-9+/=]+){3}/,
  );
  assert.ok(
    server.current().payload.devicePairingData,
    'a registration, with the keys of the new device',
  );
  assert.equal(await bridge.stop(), 0);
});

test('a server with a chain that does not hold gets no login or registration', async (t) => {
  const cases = [
    // The bridge as shipped trusts WhatsApp's root alone, never the stand-in's.
    ['a chain under another root', [], undefined],
    // WhatsApp's chain, which any client is shown, presented by a server with another key.
    ['a leaf for another key', ['--import', TEST_ROOT_MODULE], Buffer.alloc(32, 7)],
  ];
  for (const [name, nodeArgs, leafKey] of cases) {
    const server = await serverFor(t);
    server.answers.leafKey = leafKey;
    const folder = tempFolder(t);
    const args = chatServerArgs(join(folder, 'whatsapp.db'), server.url);
    const run = spawnBridge(t, BRIDGE, args, { nodeArgs });
    assert.equal(await run.exit, 0, name);
    assert.deepEqual(run.protocol(), [{ event: 'failure', reason: 400 }], name);
    assert.equal(server.current().payload, undefined, `${name}: no login or registration was sent`);
  }
});
