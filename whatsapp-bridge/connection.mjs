// One run of the bridge: one connection of one linked account, driven by request lines and
// reported as event lines (protocol.json describes the protocol). The connection's life is
// connection_lifecycle.mjs, the requests' operations request_dispatcher.mjs; history sync brings
// the chats' privacy tokens and LID mappings, and nothing else is kept.
import { createInterface } from 'node:readline';
import { inspect } from 'node:util';
import { DEFAULT_CONNECTION_CONFIG } from '@whiskeysockets/baileys';
import { makeAcknowledgements } from './acknowledgements.mjs';
import { makeConnection } from './connection_lifecycle.mjs';
import { readHistoryWithoutBodies } from './history_sync.mjs';
import { makeOperations, serveRequests } from './request_dispatcher.mjs';
import { checkServerSoundly } from './server_check.mjs';

const LEVELS = ['trace', 'debug', 'info', 'warn', 'error', 'fatal'];
// The WhatsApp Web version built into the library: a looked-up one must not be older.
export const BUILT_IN_WEB_VERSION = DEFAULT_CONNECTION_CONFIG.version;

// Log values with their binary parts (keys, session records, frames) replaced by their size.
export function redact(value, depth = 0) {
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) {
    return `[${value.byteLength} bytes]`;
  }
  if (value === null || typeof value !== 'object') {
    return value;
  }
  if (depth >= 4) {
    return '[…]';
  }
  if (value instanceof Error) {
    const status = value.output?.statusCode;
    return status === undefined ? { error: value.message } : { error: value.message, status };
  }
  if (Array.isArray(value)) {
    return value.slice(0, 20).map((item) => redact(item, depth + 1));
  }
  return Object.fromEntries(
    Object.entries(value)
      .slice(0, 50)
      .map(([key, item]) => [key, redact(item, depth + 1)]),
  );
}

// The small logger interface the library needs, writing redacted lines to standard error.
export function stderrLogger(
  level = 'warn',
  bindings = {},
  write = (line) => process.stderr.write(line),
) {
  const threshold = LEVELS.indexOf(level);
  const logger = { level, child: (more) => stderrLogger(level, { ...bindings, ...more }, write) };
  for (const [rank, name] of LEVELS.entries()) {
    logger[name] =
      rank < threshold
        ? () => {}
        : (details, message) => {
            const text = typeof details === 'string' ? details : (message ?? '');
            const extra =
              typeof details === 'object'
                ? ` ${inspect(redact(details), { depth: 6, breakLength: Infinity })}`
                : '';
            write(`${name} ${inspect(bindings)} ${text}${extra}\n`);
          };
  }
  return logger;
}

// Runs the bridge until it ends; resolves with the exit code.
//   store: an open session store; name: the client name;
//   input: a readable stream of request lines; write: takes one output line;
//   makeSocket: the library's socket factory (tests give a stand-in);
//   version: the WhatsApp Web version to present (the library's own when absent);
//   rejections: where unhandled rejections are announced (the process);
//   websocketUrl: for tests only, the address the library dials instead of WhatsApp's;
//   the limits: for tests, in place of those of connection_lifecycle.mjs and
//   request_dispatcher.mjs.
export function runBridge({
  store,
  name,
  input,
  write,
  makeSocket,
  version,
  rejections,
  websocketUrl,
  logger,
  startLimitMs,
  settleLimitMs,
  ackLimitMs,
  restartLimit,
  pairingLimitMs,
}) {
  const log = logger ?? stderrLogger('warn', { client: name });
  readHistoryWithoutBodies();
  checkServerSoundly();
  const emit = (message) => write(JSON.stringify(message));
  const acknowledgements = makeAcknowledgements();
  const requests = createInterface({ input });
  const connection = makeConnection({
    store,
    log,
    emit,
    acknowledgements,
    makeSocket,
    version,
    rejections,
    websocketUrl,
    onFinish: () => requests.close(),
    startLimitMs,
    settleLimitMs,
    restartLimit,
  });
  const operations = makeOperations({
    connection,
    store,
    acknowledgements,
    emit,
    log,
    ackLimitMs,
    pairingLimitMs,
  });
  serveRequests({
    requests,
    operations,
    emit,
    log,
    onClose: () => {
      if (!connection.finished) {
        connection.stop();
      }
    },
  });
  connection.start();
  return connection.ended;
}
