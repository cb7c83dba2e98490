// The bridge's start and its peak memory on a large initial history sync, against importing the
// library alone (the peer measured in the same run). Each figure is the median of RUNS runs under
// /usr/bin/time -v; the bridge runs against the stand-in chat server on 127.0.0.1.
//
//   node bench/history_sync_memory.mjs [chats [chats per chunk]]
//
// Prints the medians and the difference of peak memory (the goal: within 40 MiB of the library).
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { fileURLToPath } from 'node:url';
import { proto } from '@whiskeysockets/baileys';
import { openSessionStore } from '../session_store.mjs';
import { startChatServer } from '../test_support/chat_server.mjs';
import { BRIDGE, TEST_ROOT_MODULE } from '../test_support/helpers.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const CHATS = Number(process.argv[2] ?? 5000);
const CHUNK = Number(process.argv[3] ?? 1000);
const MESSAGES_PER_CHAT = 5;
const LIMIT_MIB = 40;
const ACCOUNT = '79991234567';
const HERE = fileURLToPath(new URL('..', import.meta.url));
const seconds = () => Math.floor(Date.now() / 1000);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `args` under /usr/bin/time -v; `during` gets the child and resolves when it may be stopped.
function timed(args, during = async () => {}) {
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/time', ['-v', process.execPath, ...args], {
      cwd: HERE,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const started = performance.now();
    const result = during(child, started).catch(reject);
    child.on('exit', async () => {
      const peak = Number(/Maximum resident set size \(kbytes\): (\d+)/.exec(stderr)?.[1]);
      const [, minutes, secondsTaken] =
        /Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:\d+:)?(\d+):([\d.]+)/.exec(stderr) ??
        [];
      resolve({
        peakMiB: peak / 1024,
        wallMs: (Number(minutes) * 60 + Number(secondsTaken)) * 1000,
        ...(await result),
      });
    });
  });
}

// Resolves with the time since `started` when the child printed a line matching `pattern`.
const lineOf = (child, pattern, started) =>
  new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (pattern.test(out)) {
        resolve(performance.now() - started);
      }
    });
  });

const storedTokens = (file) => {
  try {
    const db = new DatabaseSync(file, { readOnly: true });
    try {
      return db
        .prepare("SELECT COUNT(*) AS n FROM keys WHERE type = 'tctoken' AND id != '__index'")
        .get().n;
    } finally {
      db.close();
    }
  } catch {
    return -1;
  }
};

function conversations(first, count) {
  return Array.from({ length: count }, (_, i) => {
    const n = first + i;
    const jid = `7990${String(n).padStart(7, '0')}@s.whatsapp.net`;
    return {
      id: jid,
      lidJid: `5${String(n).padStart(11, '0')}@lid`,
      tcToken: Buffer.alloc(24, n % 251),
      tcTokenTimestamp: seconds() - 60,
      messages: Array.from({ length: MESSAGES_PER_CHAT }, (__, m) => ({
        message: {
          key: { remoteJid: jid, fromMe: m % 2 === 0, id: `3EB0${String(n).padStart(8, '0')}${m}` },
          message: { conversation: `Сообщение ${m} в чате ${n}: ${'текст '.repeat(20)}` },
          messageTimestamp: seconds() - 3600 * (m + 1),
        },
      })),
    };
  });
}

async function bridgeRun(sync) {
  const folder = mkdtempSync(join(tmpdir(), 'kavrel-bench-'));
  const file = join(folder, 'whatsapp.db');
  const store = openSessionStore(file);
  store.state.creds.me = { id: `${ACCOUNT}:3@s.whatsapp.net`, name: 'Bench' };
  store.state.creds.registered = true;
  store.saveCreds();
  store.close();
  const server = await startChatServer({ account: ACCOUNT, lids: { [ACCOUNT]: '998877665544' } });
  server.answers.preKeyCount = 5;
  try {
    const args = [
      '--import',
      TEST_ROOT_MODULE,
      BRIDGE,
      '--db',
      file,
      '--name',
      'kavrel-bench',
      '--no-version-lookup',
      '--websocket-url',
      server.url,
    ];
    return await timed(args, async (child, started) => {
      let syncMs;
      const startMs = await lineOf(child, /"event":"connected"/, started);
      if (sync) {
        while (!server.current()?.companionBundle) {
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
        const syncStarted = performance.now();
        for (let first = 0, chunk = 1; first < CHATS; first += CHUNK, chunk += 1) {
          const syncType =
            chunk === 1
              ? proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP
              : proto.HistorySync.HistorySyncType.RECENT;
          await server.sendHistorySync(conversations(first, Math.min(CHUNK, CHATS - first)), {
            syncType,
            chunkOrder: chunk,
          });
        }
        while (storedTokens(file) < CHATS) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        syncMs = performance.now() - syncStarted;
      }
      child.stdin.write(`${JSON.stringify({ id: 1, op: 'stop' })}\n`);
      return { startMs, syncMs };
    });
  } finally {
    await server.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

const library = [];
const started = [];
const synced = [];
for (let run = 0; run < RUNS; run += 1) {
  library.push(
    await timed(['--input-type=module', '-e', "await import('@whiskeysockets/baileys')"]),
  );
  started.push(await bridgeRun(false));
  synced.push(await bridgeRun(true));
}
const libraryPeak = median(library.map((r) => r.peakMiB));
const startPeak = median(started.map((r) => r.peakMiB));
const syncPeak = median(synced.map((r) => r.peakMiB));
const ms = (runs, key) => median(runs.map((r) => r[key])).toFixed(0);
const mib = (value) => value.toFixed(1);
console.log(
  `runs: ${RUNS}, medians; history sync: ${CHATS} chats of ${MESSAGES_PER_CHAT} messages ` +
    `in chunks of ${CHUNK}`,
);
console.log(
  `importing the library alone:   peak ${mib(libraryPeak)} MiB, ` +
    `process done after ${ms(library, 'wallMs')} ms`,
);
console.log(
  `bridge connected:              peak ${mib(startPeak)} MiB, ` +
    `connected after ${ms(started, 'startMs')} ms`,
);
console.log(
  `bridge after the history sync: peak ${mib(syncPeak)} MiB, ` +
    `tokens stored ${ms(synced, 'syncMs')} ms after the first chunk`,
);
console.log(
  `ratio bridge/library: started ${(startPeak / libraryPeak).toFixed(2)}, ` +
    `synced ${(syncPeak / libraryPeak).toFixed(2)}`,
);
console.log(
  `history sync above the library: ${mib(syncPeak - libraryPeak)} MiB ` +
    `(goal: at most ${LIMIT_MIB})`,
);
