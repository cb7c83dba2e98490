// The bridge between Kavrel and WhatsApp Web: one run is one connection of one linked account.
//
//   node bridge.mjs --db <whatsapp.db> --name <client name>
//
// Requests arrive as JSON lines on standard input, events and answers leave as JSON lines on
// standard output (the program's side describes the protocol in channels/whatsapp_bridge.h), and
// logs go to standard error only. The bridge ends after the connection has closed, after a stop
// request, or when its input closes; a closed connection is reported first.
import { createInterface } from 'node:readline';
import { realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { inspect } from 'node:util';
import makeWASocket, { Browsers, DisconnectReason } from '@whiskeysockets/baileys';
import { openSessionStore } from './session_store.mjs';

const LEVELS = ['trace', 'debug', 'info', 'warn', 'error', 'fatal'];

// The small logger interface the library needs, writing to standard error, which the program
// never shows: standard output belongs to the protocol.
export function stderrLogger(level = 'warn', bindings = {}) {
  const threshold = LEVELS.indexOf(level);
  const logger = { level, child: (more) => stderrLogger(level, { ...bindings, ...more }) };
  for (const [rank, name] of LEVELS.entries()) {
    logger[name] =
      rank < threshold
        ? () => {}
        : (details, message) => {
            const text = typeof details === 'string' ? details : message ?? '';
            const extra = typeof details === 'object' ? ` ${inspect(details, { depth: 4, breakLength: Infinity })}` : '';
            process.stderr.write(`${name} ${inspect(bindings)} ${text}${extra}\n`);
          };
  }
  return logger;
}

const PHONE = /^[0-9]{1,20}$/;

// How a closed connection is reported (515, a restart after pairing, is not a close for us).
function closeReport(code) {
  switch (code) {
    case DisconnectReason.loggedOut:
      return { event: 'logged_out' };
    case DisconnectReason.connectionReplaced:
      return { event: 'stream_replaced' };
    case 405:
      return { event: 'client_outdated' };
    case DisconnectReason.forbidden:
    case DisconnectReason.multideviceMismatch:
      return { event: 'failure', reason: code };
    default:
      return { event: 'disconnected' };
  }
}

// Runs the bridge until it ends; resolves with the exit code.
//   store: an open session store; name: the client name;
//   input: a readable stream of request lines; write: takes one output line;
//   makeSocket: the library's socket factory (tests give a stand-in);
//   websocketUrl: for tests only, the address the library dials instead of WhatsApp's.
export function runBridge({ store, name, input, write, makeSocket = makeWASocket, websocketUrl, logger }) {
  const log = logger ?? stderrLogger('warn', { client: name });
  const emit = (message) => write(JSON.stringify(message));
  let socket;
  let open = false;
  let announcedName;
  let stopping = false;
  let finished = false;
  let resolveEnd;
  const ended = new Promise((resolve) => {
    resolveEnd = resolve;
  });
  const requests = createInterface({ input });

  const finish = () => {
    if (finished) {
      return;
    }
    finished = true;
    requests.close();
    store.close();
    resolveEnd(0);
  };

  const announce = () => {
    const pushName = store.state.creds.me?.name || null;
    if (pushName !== announcedName) {
      announcedName = pushName;
      emit({ event: 'connected', name: pushName });
    }
  };

  const connect = () => {
    const current = makeSocket({
      auth: store.state,
      browser: Browsers.appropriate('Chrome'),
      logger: log,
      printQRInTerminal: false,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: () => false,
      generateHighQualityLinkPreview: false,
      ...(websocketUrl ? { waWebSocketUrl: websocketUrl } : {}),
    });
    socket = current;
    current.ev.on('creds.update', () => {
      store.saveCreds();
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
        emit({ event: 'qr', data: update.qr });
      }
      if (update.connection === 'open') {
        open = true;
        announcedName = undefined;
        announce();
      } else if (update.connection === 'close') {
        open = false;
        const code = update.lastDisconnect?.error?.output?.statusCode;
        if (stopping) {
          finish();
        } else if (code === DisconnectReason.restartRequired) {
          connect();
        } else {
          if (code === DisconnectReason.loggedOut) {
            store.clear();
          }
          emit(closeReport(code));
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
    async lookup({ phone }) {
      if (typeof phone !== 'string' || !PHONE.test(phone)) {
        throw new Error('phone must be digits only');
      }
      const results = (await socket.onWhatsApp(`${phone}@s.whatsapp.net`)) ?? [];
      const first = results[0];
      return first ? [{ exists: Boolean(first.exists), jid: String(first.jid) }] : [];
    },
    async send({ jid, text }) {
      if (typeof jid !== 'string' || typeof text !== 'string') {
        throw new Error('send needs a jid and a text');
      }
      // linkPreview null: nothing is fetched from the addresses in the text.
      const message = await socket.sendMessage(jid, { text, linkPreview: null });
      return { message_id: message?.key?.id ?? '' };
    },
    async logout() {
      await socket.logout();
      return null;
    },
    async stop() {
      stop();
      return null;
    },
  };

  requests.on('line', async (line) => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      log.error({ line }, 'unreadable request');
      return;
    }
    const { id, op } = request ?? {};
    if (!Number.isInteger(id)) {
      log.error({ line }, 'request without an id');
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

// Reads the command line: --db and --name are required; --websocket-url is for tests.
export function parseArguments(args) {
  const options = {};
  const names = { '--db': 'db', '--name': 'name', '--websocket-url': 'websocketUrl' };
  for (let i = 0; i < args.length; i += 2) {
    const key = names[args[i]];
    if (!key || i + 1 >= args.length) {
      throw new Error(`unknown or incomplete option ${args[i]}`);
    }
    options[key] = args[i + 1];
  }
  if (!options.db || !options.name) {
    throw new Error('--db and --name are required');
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`${error.message}\nusage: node bridge.mjs --db <file> --name <client name>\n`);
    process.exit(2);
  }
  // A late failure inside the library must not turn a reported close into a crash.
  process.on('unhandledRejection', (error) => stderrLogger('error').error({ error }, 'unhandled rejection'));
  const store = openSessionStore(options.db);
  const code = await runBridge({
    store,
    name: options.name,
    input: process.stdin,
    write: (line) => process.stdout.write(`${line}\n`),
    websocketUrl: options.websocketUrl,
  });
  process.stdin.destroy();
  process.exitCode = code;
  // Whatever the library still has running must not keep the process: give its output a moment.
  setTimeout(() => process.exit(code), 1000).unref();
}

if (process.argv[1] && realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url))) {
  await main();
}
