// The bridge between Kavrel and WhatsApp Web: one run is one connection of one linked account.
//
//   node bridge.mjs --db <whatsapp.db> --name <client name>
//
// Requests arrive as JSON lines on standard input, events and answers leave as JSON lines on
// standard output, and the bridge's own log goes to standard error. The bridge ends after the
// connection has closed, after a stop request, or when its input closes; a closed connection is
// reported first. When its modules cannot be loaded it says so in one line and ends with
// LOAD_FAILED_EXIT, since no retry can mend an installation.
//
// The first import takes standard output for the protocol, before any library is loaded.
import { writeLine } from './protocol_channel.mjs';
import { realpathSync } from 'node:fs';
import { setFlagsFromString } from 'node:v8';
import { fileURLToPath } from 'node:url';
import { parseArguments, USAGE } from './arguments.mjs';
import { EVENT } from './protocol.mjs';
import { lookupWebVersion } from './web_version.mjs';

export const LOAD_FAILED_EXIT = 3;
const USAGE_EXIT = 2;
// The first Node.js whose built-in SQLite module loads without a command-line flag.
const MIN_NODE = [22, 13];

class LoadFailure extends Error {
  constructor(kind, cause) {
    super(`${kind}: ${cause?.message ?? cause}`);
    this.kind = kind;
  }
}

function isNodeRecentEnough(version) {
  const [major, minor] = version.split('.').map(Number);
  return major > MIN_NODE[0] || (major === MIN_NODE[0] && minor >= MIN_NODE[1]);
}

// Loads the library and the session store.
async function loadModules() {
  if (!isNodeRecentEnough(process.versions.node)) {
    throw new LoadFailure(
      'NodeTooOld',
      `Node.js ${process.versions.node}; ${MIN_NODE.join('.')} or later is needed`,
    );
  }
  let modules;
  try {
    const [connection, sessionStore] = await Promise.all([
      import('./connection.mjs'),
      import('./session_store.mjs'),
    ]);
    modules = { ...connection, ...sessionStore };
  } catch (error) {
    const missing = error?.code === 'ERR_MODULE_NOT_FOUND' || error?.code === 'MODULE_NOT_FOUND';
    throw new LoadFailure(missing ? 'BridgeModulesMissing' : 'BridgeModulesBroken', error);
  }
  return modules;
}

// Runs one bridge from its command line; resolves with the exit code. Tests give `makeSocket`
// (a stand-in for the library's socket) and `rejections`.
export async function main(args, { makeSocket, rejections = process } = {}) {
  let options;
  try {
    options = parseArguments(args);
  } catch (error) {
    process.stderr.write(`${error.message}\n${USAGE}\n`);
    return USAGE_EXIT;
  }
  let modules;
  try {
    modules = await loadModules();
  } catch (failure) {
    process.stderr.write(`${failure.message}\n`);
    writeLine(
      JSON.stringify({ event: EVENT.load_failed, kind: failure.kind ?? 'BridgeModulesBroken' }),
    );
    return LOAD_FAILED_EXIT;
  }
  const logger = modules.stderrLogger('warn', { client: options.name });
  // A late failure inside the library must not turn a reported close into a crash.
  rejections.on('unhandledRejection', (error) => logger.error({ error }, 'unhandled rejection'));
  const { version } = options.versionLookup
    ? await lookupWebVersion({ builtIn: modules.BUILT_IN_WEB_VERSION, logger })
    : {};
  const store = modules.openSessionStore(options.db, { logger });
  return modules.runBridge({
    store,
    name: options.name,
    input: process.stdin,
    write: writeLine,
    version,
    rejections,
    logger,
    websocketUrl: options.websocketUrl,
    ...(makeSocket ? { makeSocket } : {}),
  });
}

// Runs `main` as the whole process and ends it with its exit code.
export async function runAsProgram(args, overrides) {
  // The library makes much short-lived garbage while it stores a history sync's tokens and
  // mappings; by default the heap grows by a hundred MiB before it is collected. Collected
  // sooner, the bridge stays within a few tens of MiB of the library itself, at little cost in
  // time for a process that is idle nearly always (bench/history_sync_memory.mjs).
  setFlagsFromString('--optimize-for-size');
  const code = await main(args, overrides);
  process.stdin.destroy();
  process.exitCode = code;
  // Whatever the library still has running must not keep the process: give its output a moment.
  setTimeout(() => process.exit(code), 1000).unref();
}

if (
  process.argv[1] &&
  realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url))
) {
  await runAsProgram(process.argv.slice(2));
}
