// One run of the bridge: one connection of one linked account, driven by request lines and
// reported as event lines (protocol.json describes the protocol).
//
// What the run promises the program:
// - every way the connection can end reaches it as one event with the library's reason, so the
//   program decides about reconnecting; a restart after pairing (515) is not an end, but a run
//   of restarts that never opens a connection is;
// - the run never hangs in "starting": an HTTP answer to the upgrade ends it with that status,
//   and so does a start that shows neither a QR code nor an open connection in time, counted
//   from the first socket of the wait, not from each restart;
// - a sent message counts as sent unless the server's acknowledgement refused it: the answer to
//   a send waits a moment for that acknowledgement and names the server's error code;
// - the session store is closed only after the library's key writes in flight have landed;
// - history sync brings the chats' privacy tokens and LID mappings, and nothing else is kept.
import { createInterface } from 'node:readline';
import { inspect } from 'node:util';
import makeWASocket, {
  Browsers,
  DEFAULT_CONNECTION_CONFIG,
  DisconnectReason,
  generateMessageIDV2,
  WAMessageStatus,
} from '@whiskeysockets/baileys';
import { readHistoryWithoutBodies, shouldSyncHistory } from './history_sync.mjs';
import { PAIRING_ANSWER_LIMIT_MS, PAIRING_CODE_VALID_S, requestPairingCode } from './pairing.mjs';
import { EVENT, REQUEST } from './protocol.mjs';
import { checkServerSoundly } from './server_check.mjs';

const LEVELS = ['trace', 'debug', 'info', 'warn', 'error', 'fatal'];
// From the start of a socket to its QR code or its open connection.
export const START_LIMIT_MS = 60_000;
// How long the end of a run waits for the library's key writes.
export const SETTLE_LIMIT_MS = 3000;
// How long a send waits for the server's acknowledgement of its message, from the moment the
// message has left (the device and key queries before it do not count). The server answers
// within a second as a rule; without an answer the message counts as sent, as it did before
// acknowledgements were heard.
export const ACK_LIMIT_MS = 5000;
// Restarts asked for by the server (515) in a row without an open connection before the run
// ends: pairing needs one, a server that keeps asking would otherwise make sockets for ever.
export const RESTART_LIMIT = 5;
// The WhatsApp Web version built into the library: a looked-up one must not be older.
export const BUILT_IN_WEB_VERSION = DEFAULT_CONNECTION_CONFIG.version;
// The run ends with this code when the library failed before the connection opened.
export const FATAL_EXIT = 1;

// Close reasons the library has no name for.
const TEMPORARY_BAN = 402;
const CLIENT_OUTDATED = 405;
// A start that took too long ends as a connect failure with this reason.
const START_TIMED_OUT = 408;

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
  return Object.fromEntries(Object.entries(value).slice(0, 50).map(([key, item]) => [key, redact(item, depth + 1)]));
}

// The small logger interface the library needs, writing redacted lines to standard error.
export function stderrLogger(level = 'warn', bindings = {}, write = (line) => process.stderr.write(line)) {
  const threshold = LEVELS.indexOf(level);
  const logger = { level, child: (more) => stderrLogger(level, { ...bindings, ...more }, write) };
  for (const [rank, name] of LEVELS.entries()) {
    logger[name] =
      rank < threshold
        ? () => {}
        : (details, message) => {
            const text = typeof details === 'string' ? details : message ?? '';
            const extra = typeof details === 'object' ? ` ${inspect(redact(details), { depth: 6, breakLength: Infinity })}` : '';
            write(`${name} ${inspect(bindings)} ${text}${extra}\n`);
          };
  }
  return logger;
}

// Retry counts of sent messages, shared by the sockets of one run, so that a recipient's device
// that keeps failing to decrypt gets the message a bounded number of times. Entries expire as
// the library's own cache does, after an hour.
export function makeRetryCounterCache({ ttlMs = 60 * 60 * 1000, maxEntries = 10_000, now = Date.now } = {}) {
  const entries = new Map();
  const live = (key) => {
    const entry = entries.get(key);
    if (entry && entry.expires <= now()) {
      entries.delete(key);
      return undefined;
    }
    return entry;
  };
  return {
    get: (key) => live(key)?.value,
    set(key, value) {
      entries.delete(key);
      if (entries.size >= maxEntries) {
        entries.delete(entries.keys().next().value);
      }
      entries.set(key, { value, expires: now() + ttlMs });
      return true;
    },
    del: (key) => entries.delete(key),
    flushAll: () => entries.clear(),
  };
}

// How a closed connection is reported.
export function closeReport(code) {
  switch (code) {
    case DisconnectReason.loggedOut:
      return { event: EVENT.logged_out };
    case DisconnectReason.connectionReplaced:
      return { event: EVENT.stream_replaced };
    case TEMPORARY_BAN:
      return { event: EVENT.temporary_ban };
    case CLIENT_OUTDATED:
      return { event: EVENT.client_outdated };
    case undefined:
    case DisconnectReason.connectionClosed:
    case DisconnectReason.connectionLost:
      return { event: EVENT.disconnected };
    default:
      return Number.isInteger(code) ? { event: EVENT.failure, reason: code } : { event: EVENT.failure };
  }
}

const PHONE = /^[0-9]{1,20}$/;

// Resolves once `promise` has settled or `limitMs` has passed, whichever comes first.
function within(promise, limitMs) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  return Promise.race([promise.catch(() => {}), limit]).finally(() => clearTimeout(timer));
}

// The server's acknowledgements of sent messages, awaited by message id. A send registers its id
// before the message leaves, so that an answer quicker than the send's own return is not missed,
// and starts the wait only once the message has left: before that the library may spend a minute
// asking for the recipient's devices and keys.
function makeAcknowledgements() {
  const waiting = new Map();
  return {
    // Registers `id`. The handle's `wait(limitMs)` resolves with the server's error code when it
    // refused the message, and with undefined when it took it, said nothing within `limitMs` of
    // the call, or the wait was given up; `forget()` gives the wait up.
    expect(id) {
      let settle;
      const answer = new Promise((resolve) => {
        settle = resolve;
      });
      waiting.set(id, settle);
      const forget = () => {
        waiting.delete(id);
        settle(undefined);
      };
      return {
        wait(limitMs) {
          let timer;
          const limit = new Promise((resolve) => {
            timer = setTimeout(resolve, limitMs);
          });
          return Promise.race([answer, limit]).finally(() => {
            clearTimeout(timer);
            forget();
          });
        },
        forget,
      };
    },
    answer(id, errorCode) {
      waiting.get(id)?.(errorCode);
    },
    // A socket that closed brings no more acknowledgements: its sends count as sent.
    giveUp() {
      for (const resolve of waiting.values()) {
        resolve(undefined);
      }
    },
  };
}

// An error code as the server gives it in an acknowledgement: a number or a short word.
const serverErrorCode = (value) =>
  (typeof value === 'string' || Number.isInteger(value)) && /^[0-9A-Za-z_-]{1,32}$/.test(String(value))
    ? String(value)
    : undefined;

// Waits until the library's processing of messages, receipts, notifications and app state
// patches has run out, at most `limitMs`: decrypting a message advances its signal session, and
// that key write, made under those locks, must land.
async function settle(socket, limitMs) {
  const locks = [socket?.messageMutex, socket?.receiptMutex, socket?.notificationMutex, socket?.appStatePatchMutex];
  await within(Promise.all(locks.filter(Boolean).map((lock) => lock.mutex(async () => {}))), limitMs);
}

// Runs the bridge until it ends; resolves with the exit code.
//   store: an open session store; name: the client name;
//   input: a readable stream of request lines; write: takes one output line;
//   makeSocket: the library's socket factory (tests give a stand-in);
//   version: the WhatsApp Web version to present (the library's own when absent);
//   rejections: where unhandled rejections are announced (the process);
//   websocketUrl: for tests only, the address the library dials instead of WhatsApp's.
export function runBridge({
  store,
  name,
  input,
  write,
  makeSocket = makeWASocket,
  version,
  rejections,
  websocketUrl,
  logger,
  startLimitMs = START_LIMIT_MS,
  settleLimitMs = SETTLE_LIMIT_MS,
  ackLimitMs = ACK_LIMIT_MS,
  restartLimit = RESTART_LIMIT,
  pairingLimitMs = PAIRING_ANSWER_LIMIT_MS,
}) {
  const log = logger ?? stderrLogger('warn', { client: name });
  readHistoryWithoutBodies();
  checkServerSoundly();
  const emit = (message) => write(JSON.stringify(message));
  const retryCounts = makeRetryCounterCache();
  const acknowledgements = makeAcknowledgements();
  let socket;
  let open = false;
  // Restarts the server asked for since the last open connection.
  let restarts = 0;
  let announcedName;
  let stopping = false;
  let forgotten = false;
  let finished = false;
  // The current socket shows a QR code: its login waits, and can take a code instead.
  let awaitingScan = false;
  // A code was asked for, which puts its number into the store as the account to come; it stays
  // only once an account is linked.
  let pairingAsked = false;
  let linked = false;
  // The report of the current socket's end when it is not the library's own reason.
  let endReport;
  // Runs while a start waits for its QR code or open connection; a restart within that wait
  // does not begin it again.
  let watchdog;
  let resolveEnd;
  const ended = new Promise((resolve) => {
    resolveEnd = resolve;
  });
  const requests = createInterface({ input });

  const onRejection = (error) => {
    if (open || finished) {
      return;  // the process logs it; an open connection carries on
    }
    log.error({ error }, 'the library failed before the connection opened');
    stopping = true;
    finish(FATAL_EXIT);
    socket?.end(undefined);
  };
  rejections?.on('unhandledRejection', onRejection);

  async function finish(code = 0) {
    if (finished) {
      return;
    }
    finished = true;
    stopWaiting();
    acknowledgements.giveUp();
    rejections?.off('unhandledRejection', onRejection);
    requests.close();
    await settle(socket, settleLimitMs);
    if (pairingAsked && !linked && !forgotten && store.open) {
      // Else the next run would log in as that number, which was never linked.
      delete store.state.creds.me;
      saveCreds();
    }
    store.close();
    resolveEnd(code);
  }

  // Unlinks locally: after a logout the next run needs a QR code, whatever the server heard.
  const forget = () => {
    forgotten = true;
    if (store.open) {
      store.clear();
    }
  };

  const saveCreds = () => {
    if (forgotten) {
      return;
    }
    try {
      store.saveCreds();
    } catch (error) {
      log.error({ error }, 'credentials not saved');
    }
  };

  const announce = () => {
    const pushName = store.state.creds.me?.name || null;
    if (pushName !== announcedName) {
      announcedName = pushName;
      emit({ event: EVENT.connected, name: pushName });
    }
  };

  // Ends `target` with `report` in place of the library's reason, unless it is no longer the
  // current socket or is ending already.
  const endWith = (target, report, reason) => {
    if (target === socket && !endReport) {
      endReport = report;
      target.end(Object.assign(new Error(reason), { output: { statusCode: report.reason ?? report.http_status } }));
    }
  };

  const startWaiting = () => {
    watchdog ??= setTimeout(
      () => endWith(socket, { event: EVENT.failure, reason: START_TIMED_OUT }, 'no QR code and no connection in time'),
      startLimitMs,
    );
  };
  const stopWaiting = () => {
    clearTimeout(watchdog);
    watchdog = undefined;
  };

  const connect = () => {
    const current = makeSocket({
      auth: store.state,
      browser: Browsers.appropriate('Chrome'),
      logger: log,
      printQRInTerminal: false,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: shouldSyncHistory,
      generateHighQualityLinkPreview: false,
      // Retry receipts are answered with the message itself, which only the store still has.
      getMessage: async (key) => (typeof key?.id === 'string' ? store.sentMessage(key.id) : undefined),
      msgRetryCounterCache: retryCounts,
      ...(version ? { version } : {}),
      ...(websocketUrl ? { waWebSocketUrl: websocketUrl } : {}),
    });
    socket = current;
    endReport = undefined;
    awaitingScan = false;
    startWaiting();

    // The server answered the upgrade with an HTTP status instead of a WebSocket: without this
    // nothing else ever happens. A proxy or a captive portal answers so as well as WhatsApp's
    // front, so the status is reported as an HTTP status, never as a close reason of the
    // protocol: a 401 here is no logout, a 429 no block of the account.
    current.ws?.on('unexpected-response', (request, response) => {
      const status = response?.statusCode;
      request?.destroy?.();
      response?.destroy?.();
      endWith(current, Number.isInteger(status) ? { event: EVENT.failure, http_status: status } : { event: EVENT.failure }, `the server answered HTTP ${status}`);
    });
    // Every acknowledgement of a sent message, whether the server took it or refused it.
    current.ws?.on('CB:ack,class:message', (node) => {
      const { id, error } = node?.attrs ?? {};
      if (current === socket && typeof id === 'string') {
        acknowledgements.answer(id, error === undefined ? undefined : serverErrorCode(error) ?? 'unknown');
      }
    });
    // The library's own report of a refused message.
    current.ev.on('messages.update', (updates) => {
      for (const { key, update } of Array.isArray(updates) ? updates : []) {
        const code = serverErrorCode(update?.messageStubParameters?.[0]);
        if (current === socket && key?.fromMe && typeof key.id === 'string' && update?.status === WAMessageStatus.ERROR && code) {
          acknowledgements.answer(key.id, code);
        }
      }
    });
    current.ev.on('creds.update', () => {
      saveCreds();
      // The push name often arrives after the connection opened; show it once it is there.
      if (current === socket && open) {
        announce();
      }
    });
    current.ev.on('connection.update', (update) => {
      if (current !== socket || finished) {
        return;
      }
      if (update.qr) {
        stopWaiting();
        awaitingScan = true;
        emit({ event: EVENT.qr, data: update.qr });
      }
      if (update.isNewLogin) {
        linked = true;
      }
      if (update.connection === 'open') {
        stopWaiting();
        open = true;
        linked = true;
        awaitingScan = false;
        restarts = 0;
        announcedName = undefined;
        announce();
      } else if (update.connection === 'close') {
        open = false;
        awaitingScan = false;
        acknowledgements.giveUp();
        const code = update.lastDisconnect?.error?.output?.statusCode;
        if (stopping) {
          finish();
        } else if (!endReport && code === DisconnectReason.restartRequired && restarts < restartLimit) {
          restarts += 1;
          connect();
        } else {
          const report = endReport ?? closeReport(code);
          if (report.event === 'logged_out') {
            forget();
          }
          emit(report);
          finish();
        }
      }
    });
  };

  const stop = () => {
    stopping = true;
    socket.end(undefined);
    finish();
  };

  const operations = {
    async [REQUEST.lookup]({ phone }) {
      if (typeof phone !== 'string' || !PHONE.test(phone)) {
        throw new Error('phone must be digits only');
      }
      const results = await socket.onWhatsApp(`${phone}@s.whatsapp.net`);
      // The library gives undefined when it could not read the server's answer: that is no
      // answer, not a number that is missing from WhatsApp.
      if (!Array.isArray(results)) {
        throw new Error('the lookup answer could not be read');
      }
      const first = results[0];
      if (first === undefined) {
        return [];
      }
      if (typeof first?.exists !== 'boolean' || (first.exists && (typeof first.jid !== 'string' || !first.jid))) {
        throw new Error('the lookup answer could not be read');
      }
      return [{ exists: first.exists, jid: String(first.jid ?? '') }];
    },
    async [REQUEST.send]({ jid, text }) {
      if (typeof jid !== 'string' || typeof text !== 'string') {
        throw new Error('send needs a jid and a text');
      }
      // The id is chosen here, as the library would, so that its acknowledgement is heard from
      // before the message leaves.
      const messageId = generateMessageIDV2(socket.user?.id);
      const acknowledgement = acknowledgements.expect(messageId);
      let message;
      try {
        // linkPreview null: nothing is fetched from the addresses in the text.
        message = await socket.sendMessage(jid, { text, linkPreview: null }, { messageId });
      } finally {
        // A send that failed, or that kept another id, has no acknowledgement to wait for.
        if (message?.key?.id !== messageId) {
          acknowledgement.forget();
        }
      }
      const id = message?.key?.id ?? '';
      if (id && message.message) {
        try {
          store.rememberSent(id, message.message);
        } catch (error) {
          // The message went out; only a later retry receipt will find it missing.
          log.error({ error }, 'sent message not kept');
        }
      }
      const refused = await acknowledgement.wait(ackLimitMs);
      return refused === undefined ? { message_id: id } : { message_id: id, refused };
    },
    async [REQUEST.pairing_code]({ phone }) {
      if (typeof phone !== 'string' || !PHONE.test(phone)) {
        throw new Error('phone must be digits only');
      }
      if (!awaitingScan || stopping || finished) {
        return { refused: 'no_sign_in' };
      }
      pairingAsked = true;
      const answer = await requestPairingCode(socket, phone, pairingLimitMs);
      if (answer.refused) {
        return { refused: answer.refused };
      }
      // Each request gives a new code, and only the newest is valid.
      emit({ event: EVENT.pairing_code, code: answer.code, valid_s: PAIRING_CODE_VALID_S });
      return null;
    },
    async [REQUEST.logout]() {
      try {
        await socket.logout();
      } finally {
        forget();
        if (!finished) {
          stop();
        }
      }
      return null;
    },
    async [REQUEST.stop]() {
      stop();
      return null;
    },
  };

  requests.on('line', async (line) => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      log.error('unreadable request');
      return;
    }
    const { id, op } = request ?? {};
    if (!Number.isInteger(id)) {
      log.error('request without an id');
      return;
    }
    try {
      const operation = Object.hasOwn(operations, op) ? operations[op] : undefined;
      if (!operation) {
        throw new Error(`unknown operation ${op}`);
      }
      emit({ id, result: await operation(request) });
    } catch (error) {
      emit({ id, error: String(error?.message ?? error) });
    }
  });
  requests.on('close', () => {
    if (!finished) {
      stop();
    }
  });

  connect();
  return ended;
}
