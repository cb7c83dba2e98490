// The linked WhatsApp session in one SQLite file: the credentials in one row, the library's
// signal keys in a table by type and id, and the messages this program sent in the last days, by
// id. Binary values are written with the library's BufferJSON, so they come back as Buffers;
// every key update is one transaction, so a crash never leaves half of one behind. The database is
// Node's built-in SQLite, so the bridge needs no native addon built for one Node.js and one
// platform; the file is plain SQLite, the same as the stores earlier versions wrote.
//
// Sent messages are kept because a recipient's device that fails to decrypt one asks for it
// again (a retry receipt), and the library can only answer with the message itself. They are
// pruned at the open and every hour after it, since a connection may stay up for weeks: what is
// older than the kept days goes, and the oldest go while the kept ones are larger than the kept
// bytes (long texts at the sending pace would otherwise fill hundreds of MiB a week).
import { DatabaseSync } from 'node:sqlite';
import { BufferJSON, initAuthCreds, proto } from '@whiskeysockets/baileys';

export const SENT_MESSAGE_DAYS = 7;
export const SENT_MESSAGE_BYTES = 64 * 1024 * 1024;
export const PRUNE_EVERY_MS = 60 * 60 * 1000;
// How long a read or write waits for another connection's lock on the file: a bridge that is
// restarted quickly finds the old one still ending on it.
export const BUSY_TIMEOUT_MS = 5000;
const DAY_MS = 24 * 60 * 60 * 1000;

const encode = (value) => JSON.stringify(value, BufferJSON.replacer);
const decode = (text) => JSON.parse(text, BufferJSON.reviver);

// Key types that the library expects as protobuf objects rather than plain ones.
const rebuild = {
  'app-state-sync-key': (value) => proto.Message.AppStateSyncKeyData.fromObject(value),
};

class StoreClosedError extends Error {
  constructor(what) {
    super(`the session store is closed; ${what} was not written`);
  }
}

// Opens (or creates) the store in `file` and prunes its sent messages now and every hour until it
// is closed. `now` gives the time in milliseconds and `keptBytes` the sent messages' budget
// (tests set them).
export function openSessionStore(file, { logger, now = Date.now, keptBytes = SENT_MESSAGE_BYTES } = {}) {
  const db = new DatabaseSync(file);
  let open = true;
  db.exec(`PRAGMA busy_timeout = ${BUSY_TIMEOUT_MS}`);
  // The default rollback journal keeps the session in the one file between runs.
  db.exec('PRAGMA synchronous = FULL');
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
    CREATE TABLE IF NOT EXISTS sent_messages (
      id TEXT PRIMARY KEY,
      message BLOB NOT NULL,
      sent_at INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS sent_messages_by_time ON sent_messages (sent_at);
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
  const writeSent = db.prepare(
    'INSERT INTO sent_messages (id, message, sent_at) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET message = excluded.message, sent_at = excluded.sent_at',
  );
  const readSent = db.prepare('SELECT message FROM sent_messages WHERE id = ? AND sent_at >= ?');
  const pruneOld = db.prepare('DELETE FROM sent_messages WHERE sent_at < ?');
  // Newest first, every message whose own size and that of the newer ones exceed the budget.
  const pruneOverBudget = db.prepare(`
    DELETE FROM sent_messages WHERE rowid IN (
      SELECT row FROM (
        SELECT rowid AS row, SUM(length(message)) OVER (ORDER BY sent_at DESC, rowid DESC) AS bytes
        FROM sent_messages
      ) WHERE bytes > ?
    )`);

  const keptSince = () => now() - SENT_MESSAGE_DAYS * DAY_MS;
  const pruneSent = () => {
    pruneOld.run(keptSince());
    pruneOverBudget.run(keptBytes);
  };
  pruneSent();
  // A failed prune is retried at the next hour; it must not end a connection.
  const pruning = setInterval(() => {
    try {
      pruneSent();
    } catch (error) {
      logger?.error({ error }, 'pruning the sent messages failed');
    }
  }, PRUNE_EVERY_MS).unref();

  // The write lock is taken at the start, where the busy timeout waits for it, rather than at
  // the first write of a transaction that may already hold a read lock another writer waits on.
  const transaction = (work) => (...args) => {
    db.exec('BEGIN IMMEDIATE');
    try {
      work(...args);
      db.exec('COMMIT');
    } catch (error) {
      db.exec('ROLLBACK');
      throw error;
    }
  };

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
  const clear = transaction(() => {
    db.prepare('DELETE FROM keys').run();
    db.prepare('DELETE FROM creds').run();
    db.prepare('DELETE FROM sent_messages').run();
  });

  // A write that comes after the close would be lost; it is refused loudly instead, so that the
  // library sees the failure and the log shows it.
  const refuseClosed = (what) => {
    const error = new StoreClosedError(what);
    logger?.error(error.message);
    throw error;
  };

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
        if (!open) {
          refuseClosed('a key update');
        }
        setKeys(data);
      },
    },
  };

  return {
    state,
    get open() {
      return open;
    },
    saveCreds() {
      if (!open) {
        refuseClosed('a credentials update');
      }
      writeCreds.run(encode(state.creds));
    },
    // Keeps a message this program sent (`message` is the library's message content).
    rememberSent(id, message) {
      if (!open) {
        refuseClosed('a sent message');
      }
      writeSent.run(id, Buffer.from(proto.Message.encode(message).finish()), now());
    },
    // The content of a message sent within the kept days, or undefined.
    sentMessage(id) {
      const stored = open ? readSent.get(id, keptSince()) : undefined;
      return stored ? proto.Message.decode(stored.message) : undefined;
    },
    // Forgets the linked account: the next run starts from fresh credentials and a QR code.
    clear() {
      clear();
    },
    close() {
      if (open) {
        open = false;
        clearInterval(pruning);
        db.close();
      }
    },
  };
}
