// The life of one run's connection: the library's sockets one after the other (a restart the
// server asks for makes the next), what their events mean for the program, and the run's end.
//
// What it promises the program:
// - every way the connection can end reaches it as one event with the library's reason, so the
//   program decides about reconnecting; a restart after pairing (515) is not an end, but a run
//   of restarts that never opens a connection is;
// - the run never hangs in "starting": an HTTP answer to the upgrade ends it with that status,
//   and so does a start that shows neither a QR code nor an open connection in time, counted
//   from the first socket of the wait, not from each restart;
// - the session store is closed only after the library's key writes in flight have landed.
import makeWASocket, { Browsers, DisconnectReason, WAMessageStatus } from '@whiskeysockets/baileys';
import { serverErrorCode } from './acknowledgements.mjs';
import { shouldSyncHistory } from './history_sync.mjs';
import { EVENT } from './protocol.mjs';

// From the start of a socket to its QR code or its open connection.
export const START_LIMIT_MS = 60_000;
// How long the end of a run waits for the library's key writes.
export const SETTLE_LIMIT_MS = 3000;
// Restarts asked for by the server (515) in a row without an open connection before the run
// ends: pairing needs one, a server that keeps asking would otherwise make sockets for ever.
export const RESTART_LIMIT = 5;
// The run ends with this code when the library failed before the connection opened.
export const FATAL_EXIT = 1;

// Close reasons the library has no name for.
const TEMPORARY_BAN = 402;
const CLIENT_OUTDATED = 405;
// A start that took too long ends as a connect failure with this reason.
const START_TIMED_OUT = 408;

// Retry counts of sent messages, shared by the sockets of one run, so that a recipient's device
// that keeps failing to decrypt gets the message a bounded number of times. Entries expire as
// the library's own cache does, after an hour.
export function makeRetryCounterCache({
  ttlMs = 60 * 60 * 1000,
  maxEntries = 10_000,
  now = Date.now,
} = {}) {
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
      return Number.isInteger(code)
        ? { event: EVENT.failure, reason: code }
        : { event: EVENT.failure };
  }
}

// Resolves once `promise` has settled or `limitMs` has passed, whichever comes first.
function within(promise, limitMs) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  return Promise.race([promise.catch(() => {}), limit]).finally(() => clearTimeout(timer));
}

// Waits until the library's processing of messages, receipts, notifications and app state
// patches has run out, at most `limitMs`: decrypting a message advances its signal session, and
// that key write, made under those locks, must land.
async function settle(socket, limitMs) {
  const locks = [
    socket?.messageMutex,
    socket?.receiptMutex,
    socket?.notificationMutex,
    socket?.appStatePatchMutex,
  ];
  await within(
    Promise.all(locks.filter(Boolean).map((lock) => lock.mutex(async () => {}))),
    limitMs,
  );
}

// Makes the connection of one run; `start()` opens its first socket. What the run's requests
// need of it: the current `socket`; `canPair`, whether a pairing code can be asked for now;
// `pairingAsked()`, said before one is; `forget()`, which unlinks the account locally; `stop()`;
// `finished`; and `ended`, which resolves with the run's exit code.
//   onFinish: called once the run has begun to end, so that no further request is read.
export function makeConnection({
  store,
  log,
  emit,
  acknowledgements,
  makeSocket = makeWASocket,
  version,
  rejections,
  websocketUrl,
  onFinish,
  startLimitMs = START_LIMIT_MS,
  settleLimitMs = SETTLE_LIMIT_MS,
  restartLimit = RESTART_LIMIT,
}) {
  const retryCounts = makeRetryCounterCache();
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

  const onRejection = (error) => {
    if (open || finished) {
      return; // the process logs it; an open connection carries on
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
    onFinish?.();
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
      target.end(
        Object.assign(new Error(reason), {
          output: { statusCode: report.reason ?? report.http_status },
        }),
      );
    }
  };

  const startWaiting = () => {
    watchdog ??= setTimeout(
      () =>
        endWith(
          socket,
          { event: EVENT.failure, reason: START_TIMED_OUT },
          'no QR code and no connection in time',
        ),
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
      getMessage: async (key) =>
        typeof key?.id === 'string' ? store.sentMessage(key.id) : undefined,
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
      endWith(
        current,
        Number.isInteger(status)
          ? { event: EVENT.failure, http_status: status }
          : { event: EVENT.failure },
        `the server answered HTTP ${status}`,
      );
    });
    // Every acknowledgement of a sent message, whether the server took it or refused it.
    current.ws?.on('CB:ack,class:message', (node) => {
      const { id, error } = node?.attrs ?? {};
      if (current === socket && typeof id === 'string') {
        acknowledgements.answer(
          id,
          error === undefined ? undefined : (serverErrorCode(error) ?? 'unknown'),
        );
      }
    });
    // The library's own report of a refused message.
    current.ev.on('messages.update', (updates) => {
      for (const { key, update } of Array.isArray(updates) ? updates : []) {
        const code = serverErrorCode(update?.messageStubParameters?.[0]);
        if (
          current === socket &&
          key?.fromMe &&
          typeof key.id === 'string' &&
          update?.status === WAMessageStatus.ERROR &&
          code
        ) {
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
        } else if (
          !endReport &&
          code === DisconnectReason.restartRequired &&
          restarts < restartLimit
        ) {
          restarts += 1;
          connect();
        } else {
          const report = endReport ?? closeReport(code);
          if (report.event === EVENT.logged_out) {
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

  return {
    get socket() {
      return socket;
    },
    // The current socket shows a QR code and the run goes on.
    get canPair() {
      return awaitingScan && !stopping && !finished;
    },
    pairingAsked() {
      pairingAsked = true;
    },
    get finished() {
      return finished;
    },
    forget,
    stop,
    ended,
    start: connect,
  };
}
