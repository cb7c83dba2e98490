// The linked WhatsApp session in one SQLite file: the credentials in one row, and the library's
// signal keys in a table by type and id. Binary values are written with the library's BufferJSON,
// so they come back as Buffers; every key update is one transaction, so a crash never leaves half
// of one behind.
import Database from 'better-sqlite3';
import { BufferJSON, initAuthCreds, proto } from '@whiskeysockets/baileys';

const encode = (value) => JSON.stringify(value, BufferJSON.replacer);
const decode = (text) => JSON.parse(text, BufferJSON.reviver);

// Key types that the library expects as protobuf objects rather than plain ones.
const rebuild = {
  'app-state-sync-key': (value) => proto.Message.AppStateSyncKeyData.fromObject(value),
};

export function openSessionStore(file) {
  const db = new Database(file);
  // The default rollback journal keeps the session in the one file between runs.
  db.pragma('synchronous = FULL');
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
    'INSERT INTO creds (id, value) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET value = excluded.value',
  );
  const readKey = db.prepare('SELECT value FROM keys WHERE type = ? AND id = ?');
  const writeKey = db.prepare(
    'INSERT INTO keys (type, id, value) VALUES (?, ?, ?) ON CONFLICT (type, id) DO UPDATE SET value = excluded.value',
  );
  const deleteKey = db.prepare('DELETE FROM keys WHERE type = ? AND id = ?');

  const setKeys = db.transaction((data) => {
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
  const clear = db.transaction(() => {
    db.prepare('DELETE FROM keys').run();
    db.prepare('DELETE FROM creds').run();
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
        if (db.open) {
          setKeys(data);
        }
      },
    },
  };

  return {
    state,
    // Late updates of a library that is winding down find the store closed and are dropped.
    saveCreds() {
      if (db.open) {
        writeCreds.run(encode(state.creds));
      }
    },
    // Forgets the linked account: the next run starts from fresh credentials and a QR code.
    clear() {
      clear();
    },
    close() {
      if (db.open) {
        db.close();
      }
    },
  };
}
