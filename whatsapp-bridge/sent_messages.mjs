// The messages this program sent in the last days, by id, in the session store's database.
//
// They are kept because a recipient's device that fails to decrypt one asks for it again (a
// retry receipt), and the library can only answer with the message itself. They are pruned at
// the open and every hour after it, since a connection may stay up for weeks: what is older than
// the kept days goes, and the oldest go while the kept ones are larger than the kept bytes (long
// texts at the sending pace would otherwise fill hundreds of MiB a week).
import { proto } from '@whiskeysockets/baileys';

export const SENT_MESSAGE_DAYS = 7;
export const SENT_MESSAGE_BYTES = 64 * 1024 * 1024;
export const PRUNE_EVERY_MS = 60 * 60 * 1000;
const DAY_MS = 24 * 60 * 60 * 1000;

// The sent messages in `db`, pruned now and every hour until `stopPruning()`. `now` gives the time
// in milliseconds and `keptBytes` the budget (tests set them); `isOpen()` tells whether the store
// is still open, and `ensureOpen(what)` refuses a write once it is not.
export function makeSentMessages(
  db,
  { logger, now = Date.now, keptBytes = SENT_MESSAGE_BYTES, isOpen, ensureOpen },
) {
  db.exec(`
    CREATE TABLE IF NOT EXISTS sent_messages (
      id TEXT PRIMARY KEY,
      message BLOB NOT NULL,
      sent_at INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS sent_messages_by_time ON sent_messages (sent_at);
  `);
  const writeSent = db.prepare(
    'INSERT INTO sent_messages (id, message, sent_at) VALUES (?, ?, ?) ' +
      'ON CONFLICT (id) DO UPDATE SET message = excluded.message, sent_at = excluded.sent_at',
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

  return {
    // Keeps a message this program sent (`message` is the library's message content).
    remember(id, message) {
      ensureOpen('a sent message');
      writeSent.run(id, Buffer.from(proto.Message.encode(message).finish()), now());
    },
    // The content of a message sent within the kept days, or undefined.
    find(id) {
      const stored = isOpen() ? readSent.get(id, keptSince()) : undefined;
      return stored ? proto.Message.decode(stored.message) : undefined;
    },
    stopPruning() {
      clearInterval(pruning);
    },
  };
}
