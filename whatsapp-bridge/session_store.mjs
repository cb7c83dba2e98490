// The linked WhatsApp session in one SQLite file: the library's credentials and signal keys
// (auth_state.mjs) and the messages this program sent in the last days (sent_messages.mjs). The
// database is Node's built-in SQLite, so the bridge needs no native addon built for one Node.js
// and one platform; the file is plain SQLite, the same as the stores earlier versions wrote.
import { chmodSync, closeSync, openSync } from 'node:fs';
import { DatabaseSync } from 'node:sqlite';
import { makeAuthState } from './auth_state.mjs';
import { makeSentMessages } from './sent_messages.mjs';

// How long a read or write waits for another connection's lock on the file: a bridge that is
// restarted quickly finds the old one still ending on it.
export const BUSY_TIMEOUT_MS = 5000;

class StoreClosedError extends Error {
  constructor(what) {
    super(`the session store is closed; ${what} was not written`);
  }
}

// Opens (or creates) the store in `file` and prunes its sent messages now and every hour until it
// is closed. `now` gives the time in milliseconds and `keptBytes` the sent messages' budget
// (tests set them).
export function openSessionStore(file, { logger, now, keptBytes } = {}) {
  // The session is enough to act as the user's WhatsApp: the file is its owner's alone whatever the
  // umask, also when found wider (SQLite gives its journal the database's own mode).
  closeSync(openSync(file, 'a', 0o600));
  chmodSync(file, 0o600);
  const db = new DatabaseSync(file);
  let open = true;
  db.exec(`PRAGMA busy_timeout = ${BUSY_TIMEOUT_MS}`);
  // The default rollback journal keeps the session in the one file between runs.
  db.exec('PRAGMA synchronous = FULL');

  // The write lock is taken at the start, where the busy timeout waits for it, rather than at
  // the first write of a transaction that may already hold a read lock another writer waits on.
  const transaction =
    (work) =>
    (...args) => {
      db.exec('BEGIN IMMEDIATE');
      try {
        work(...args);
        db.exec('COMMIT');
      } catch (error) {
        db.exec('ROLLBACK');
        throw error;
      }
    };

  // A write that comes after the close would be lost; it is refused loudly instead, so that the
  // library sees the failure and the log shows it.
  const ensureOpen = (what) => {
    if (!open) {
      const error = new StoreClosedError(what);
      logger?.error(error.message);
      throw error;
    }
  };

  const sent = makeSentMessages(db, { logger, now, keptBytes, isOpen: () => open, ensureOpen });
  const auth = makeAuthState(db, { transaction, ensureOpen });
  const clear = transaction(() => {
    db.prepare('DELETE FROM keys').run();
    db.prepare('DELETE FROM creds').run();
    db.prepare('DELETE FROM sent_messages').run();
  });

  return {
    state: auth.state,
    get open() {
      return open;
    },
    saveCreds: auth.saveCreds,
    // Keeps a message this program sent (`message` is the library's message content).
    rememberSent: sent.remember,
    // The content of a message sent within the kept days, or undefined.
    sentMessage: sent.find,
    // Forgets the linked account: the next run starts from fresh credentials and a QR code.
    clear() {
      clear();
    },
    close() {
      if (open) {
        open = false;
        sent.stopPruning();
        db.close();
      }
    },
  };
}
