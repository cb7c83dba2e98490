// The library's authentication state in the session store's database: the credentials in one
// row and the signal keys in a table by type and id. Binary values are written with the library's
// BufferJSON, so they come back as Buffers; every key update is one transaction, so a crash never
// leaves half of one behind.
import { BufferJSON, initAuthCreds, proto } from '@whiskeysockets/baileys';

const encode = (value) => JSON.stringify(value, BufferJSON.replacer);
const decode = (text) => JSON.parse(text, BufferJSON.reviver);

// Key types that the library expects as protobuf objects rather than plain ones.
const rebuild = {
  'app-state-sync-key': (value) => proto.Message.AppStateSyncKeyData.fromObject(value),
};

// The state the library is given (`state`, with the stored credentials or fresh ones) and
// `saveCreds()`, which writes its credentials. `transaction(work)` makes `work` one transaction;
// `ensureOpen(what)` refuses a write once the store is closed.
export function makeAuthState(db, { transaction, ensureOpen }) {
  db.exec(`
    CREATE TABLE IF NOT EXISTS creds (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      value TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS keys (
      type TEXT NOT NULL,
      id TEXT NOT NULL,
      value TEXT NOT NULL,
      PRIMARY KEY (type, id)
    );
  `);
  const readCreds = db.prepare('SELECT value FROM creds WHERE id = 1');
  const writeCreds = db.prepare(
    'INSERT INTO creds (id, value) VALUES (1, ?) ' +
      'ON CONFLICT (id) DO UPDATE SET value = excluded.value',
  );
  const readKey = db.prepare('SELECT value FROM keys WHERE type = ? AND id = ?');
  const writeKey = db.prepare(
    'INSERT INTO keys (type, id, value) VALUES (?, ?, ?) ' +
      'ON CONFLICT (type, id) DO UPDATE SET value = excluded.value',
  );
  const deleteKey = db.prepare('DELETE FROM keys WHERE type = ? AND id = ?');

  const setKeys = transaction((data) => {
    for (const [type, values] of Object.entries(data)) {
      for (const [id, value] of Object.entries(values ?? {})) {
        if (value) {
          writeKey.run(type, id, encode(value));
        } else {
          deleteKey.run(type, id);
        }
      }
    }
  });

  const row = readCreds.get();
  const state = {
    creds: row ? decode(row.value) : initAuthCreds(),
    keys: {
      async get(type, ids) {
        const found = {};
        for (const id of ids) {
          const stored = readKey.get(type, id);
          if (stored) {
            const value = decode(stored.value);
            found[id] = rebuild[type] ? rebuild[type](value) : value;
          }
        }
        return found;
      },
      async set(data) {
        ensureOpen('a key update');
        setKeys(data);
      },
    },
  };

  return {
    state,
    saveCreds() {
      ensureOpen('a credentials update');
      writeCreds.run(encode(state.creds));
    },
  };
}
