import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { fileURLToPath } from 'node:url';
import { BufferJSON, proto } from '@whiskeysockets/baileys';
import { PRUNE_EVERY_MS, SENT_MESSAGE_DAYS } from '../sent_messages.mjs';
import { openSessionStore } from '../session_store.mjs';

function tempFile(t) {
  const folder = mkdtempSync(join(tmpdir(), 'kavrel-store-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return join(folder, 'whatsapp.db');
}

test('credentials and keys survive a reopen, binary values and protobuf keys too', async (t) => {
  const file = tempFile(t);
  const first = openSessionStore(file);
  first.state.creds.me = { id: '79991234567:3@s.whatsapp.net', name: 'Пекарня' };
  first.saveCreds();
  const appStateKey = proto.Message.AppStateSyncKeyData.fromObject({
    keyData: Buffer.from('secret key data'),
    fingerprint: { rawId: 7, currentIndex: 1, deviceIndexes: [0, 1] },
    timestamp: 1700000000,
  });
  await first.state.keys.set({
    'pre-key': {
      1: { public: Buffer.from([1, 2, 3]), private: Buffer.from([4, 5, 6]) },
      2: { public: Buffer.from([9]), private: Buffer.from([8]) },
    },
    'app-state-sync-key': { AAAAAQ: appStateKey },
    session: { '79991234567.0': Buffer.from([0xde, 0xad]) },
  });
  await first.state.keys.set({ 'pre-key': { 2: null } }); // a null value deletes the key
  const creds = first.state.creds;
  first.close();

  const second = openSessionStore(file);
  const asStored = (value) => JSON.stringify(value, BufferJSON.replacer);
  assert.equal(asStored(second.state.creds), asStored(creds));
  assert.ok(Buffer.isBuffer(second.state.creds.noiseKey.private));

  const preKeys = await second.state.keys.get('pre-key', ['1', '2', '3']);
  assert.deepEqual(Object.keys(preKeys), ['1']);
  assert.ok(Buffer.isBuffer(preKeys['1'].private));
  assert.deepEqual([...preKeys['1'].private], [4, 5, 6]);

  const { AAAAAQ: rebuilt } = await second.state.keys.get('app-state-sync-key', ['AAAAAQ']);
  assert.ok(rebuilt instanceof proto.Message.AppStateSyncKeyData);
  assert.equal(Buffer.from(rebuilt.keyData).toString(), 'secret key data');
  assert.equal(rebuilt.fingerprint.rawId, 7);

  const { '79991234567.0': session } = await second.state.keys.get('session', ['79991234567.0']);
  assert.deepEqual([...session], [0xde, 0xad]);
  second.close();

  assert.deepEqual(readdirSync(join(file, '..')), ['whatsapp.db'], 'the session is one file');
});

test('a key update that fails half-way leaves nothing of itself behind', async (t) => {
  const file = tempFile(t);
  const store = openSessionStore(file);
  await store.state.keys.set({ session: { a: Buffer.from([1]) } });
  await assert.rejects(
    store.state.keys.set({
      session: { a: null, b: Buffer.from([2]) },
      'pre-key': { 1: { value: 10n } },
    }),
  );
  const kept = await store.state.keys.get('session', ['a', 'b']);
  assert.deepEqual(Object.keys(kept), ['a']);
  store.close();
});

test('a fresh store has new credentials, and clearing one forgets the account', async (t) => {
  const file = tempFile(t);
  const store = openSessionStore(file);
  assert.equal(store.state.creds.me, undefined);
  assert.equal(store.state.creds.registered, false);
  store.state.creds.me = { id: '1:1@s.whatsapp.net' };
  store.saveCreds();
  await store.state.keys.set({ session: { a: Buffer.from([1]) } });
  store.clear();
  store.close();
  assert.throws(
    () => store.saveCreds(),
    /closed/,
    'a late update is refused, not dropped without a word',
  );

  const reopened = openSessionStore(file);
  assert.equal(reopened.state.creds.me, undefined);
  assert.deepEqual(await reopened.state.keys.get('session', ['a']), {});
  reopened.close();
});

test('sent messages are kept for the kept days, then forgotten at the next open', async (t) => {
  const file = tempFile(t);
  const day = 24 * 60 * 60 * 1000;
  let now = 1_700_000_000_000;
  const clock = () => now;
  const first = openSessionStore(file, { now: clock });
  first.rememberSent('OLD', proto.Message.fromObject({ conversation: 'старое' }));
  now += 2 * day;
  first.rememberSent(
    'NEW',
    proto.Message.fromObject({ extendedTextMessage: { text: 'новое https://x.example' } }),
  );
  first.close();

  now += (SENT_MESSAGE_DAYS - 1) * day;
  const second = openSessionStore(file, { now: clock });
  assert.equal(second.sentMessage('OLD'), undefined, 'older than the kept days');
  assert.equal(second.sentMessage('NEW').extendedTextMessage.text, 'новое https://x.example');
  assert.equal(second.sentMessage('MISSING'), undefined);
  second.close();

  now += 2 * day;
  const third = openSessionStore(file, { now: clock });
  assert.equal(third.sentMessage('NEW'), undefined);
  third.clear();
  third.close();
  const db = new DatabaseSync(file, { readOnly: true });
  assert.equal(
    db.prepare('SELECT COUNT(*) AS n FROM sent_messages').get().n,
    0,
    'pruned from the file, not only hidden',
  );
  db.close();
});

// The ids of the sent messages in the file itself, oldest first.
function sentInFile(file) {
  const db = new DatabaseSync(file, { readOnly: true });
  const ids = db
    .prepare('SELECT id FROM sent_messages ORDER BY sent_at, rowid')
    .all()
    .map((row) => row.id);
  db.close();
  return ids;
}

test('a store left open is pruned every hour, by age and by size, and stops at its close', (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const file = tempFile(t);
  const day = 24 * 60 * 60 * 1000;
  let now = 1_700_000_000_000;
  // Room for three of these messages, not four.
  const text = (n) => proto.Message.fromObject({ conversation: `${n} ${'ж'.repeat(500)}` });
  const size = proto.Message.encode(text(1)).finish().length;
  const errors = [];
  const logger = { error: (...args) => errors.push(args) };
  const store = openSessionStore(file, { logger, now: () => now, keptBytes: 3 * size + size / 2 });

  store.rememberSent('OLD', text(0));
  now += SENT_MESSAGE_DAYS * day + 1;
  t.mock.timers.tick(PRUNE_EVERY_MS);
  assert.deepEqual(sentInFile(file), [], 'older than the kept days, while the store stays open');

  for (const n of [1, 2, 3, 4]) {
    store.rememberSent(`M${n}`, text(n));
    now += 1000;
  }
  assert.deepEqual(sentInFile(file), ['M1', 'M2', 'M3', 'M4'], 'nothing goes between the hours');
  t.mock.timers.tick(PRUNE_EVERY_MS);
  assert.deepEqual(
    sentInFile(file),
    ['M2', 'M3', 'M4'],
    'the oldest go first, down to the kept bytes',
  );
  assert.equal(store.sentMessage('M4').conversation, `4 ${'ж'.repeat(500)}`);

  store.rememberSent('M5', text(5));
  store.close();
  t.mock.timers.tick(PRUNE_EVERY_MS);
  assert.deepEqual(errors, [], 'no prune tried on the closed database');
  assert.deepEqual(sentInFile(file), ['M2', 'M3', 'M4', 'M5']);

  const reopened = openSessionStore(file, { now: () => now, keptBytes: 3 * size + size / 2 });
  assert.deepEqual(sentInFile(file), ['M3', 'M4', 'M5'], 'the budget holds at the open too');
  reopened.close();
});

// The fixture is a store as the earlier, native-addon version of this module wrote it (credentials
// with a name and registration id, three key types, one sent message at OLD_STORE_TIME).
const OLD_STORE = fileURLToPath(new URL('./fixtures/old-whatsapp.db', import.meta.url));
const OLD_STORE_TIME = 1_766_000_000_000;

test('a store of the earlier version keeps its account, keys and sent messages', async (t) => {
  const file = tempFile(t);
  copyFileSync(OLD_STORE, file);
  const store = openSessionStore(file, { now: () => OLD_STORE_TIME + 24 * 60 * 60 * 1000 });
  assert.deepEqual(store.state.creds.me, { id: '79991234567:3@s.whatsapp.net', name: 'Пекарня' });
  assert.equal(store.state.creds.registrationId, 4242);
  assert.ok(Buffer.isBuffer(store.state.creds.noiseKey.private));
  assert.equal(store.state.creds.noiseKey.private.length, 32);

  const { 1: preKey } = await store.state.keys.get('pre-key', ['1']);
  assert.deepEqual([...preKey.private], [4, 5, 6]);
  const { AAAAAQ: appStateKey } = await store.state.keys.get('app-state-sync-key', ['AAAAAQ']);
  assert.ok(appStateKey instanceof proto.Message.AppStateSyncKeyData);
  assert.equal(Buffer.from(appStateKey.keyData).toString(), 'secret key data');
  const { '79991234567.0': session } = await store.state.keys.get('session', ['79991234567.0']);
  assert.deepEqual([...session], [0xde, 0xad]);
  assert.equal(
    store.sentMessage('3EB0FIXTURE').extendedTextMessage.text,
    'Заказ готов https://x.example',
  );

  // Written by this version, the same file opens again with everything in it.
  store.state.creds.me.name = 'Пекарня 2';
  store.saveCreds();
  store.close();
  const reopened = openSessionStore(file, { now: () => OLD_STORE_TIME });
  assert.equal(reopened.state.creds.me.name, 'Пекарня 2');
  assert.equal(reopened.state.creds.registrationId, 4242);
  reopened.close();
});

test(
  'the store is readable by its owner only whatever the umask, also when found wider',
  {
    skip:
      process.platform === 'win32' &&
      "Windows has no such mode bits: the folder's access list decides",
  },
  (t) => {
    for (const mask of [0o022, 0o000]) {
      const file = tempFile(t);
      const saved = process.umask(mask);
      try {
        const store = openSessionStore(file);
        store.state.creds.me = { id: '79991234567:3@s.whatsapp.net', name: 'Пекарня' };
        store.saveCreds();
        assert.equal(statSync(file).mode & 0o777, 0o600, `umask ${mask.toString(8)}`);
        store.close();
        chmodSync(file, 0o644);
        openSessionStore(file).close();
        assert.equal(statSync(file).mode & 0o777, 0o600, `umask ${mask.toString(8)}, found wider`);
      } finally {
        process.umask(saved);
      }
    }
  },
);

test('two stores on one file (a quick restart) wait for each other and lose nothing', async (t) => {
  const file = tempFile(t);
  openSessionStore(file).close();
  const writer = fileURLToPath(new URL('../test_support/store_writer.mjs', import.meta.url));
  const count = 100;
  const run = (prefix) =>
    new Promise((resolve, reject) => {
      execFile(process.execPath, [writer, file, prefix, String(count)], (error, stdout) =>
        error ? reject(error) : resolve(JSON.parse(stdout)),
      );
    });
  const results = await Promise.all(['old', 'new'].map(run));
  assert.deepEqual(results, [
    { opened: true, failed: 0 },
    { opened: true, failed: 0 },
  ]);
  const store = openSessionStore(file);
  t.after(() => store.close());
  for (const prefix of ['old', 'new']) {
    const ids = Array.from({ length: count }, (_, n) => `${prefix}.${n}`);
    assert.equal(Object.keys(await store.state.keys.get('session', ids)).length, count, prefix);
  }
});
