// Shared by the bridge's tests: temporary folders, waiting, free ports and spawned bridges.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { outputOutsideProtocol } from './protocol_check.mjs';

export const BRIDGE = fileURLToPath(new URL('../bridge.mjs', import.meta.url));
export const NOISY_BRIDGE = fileURLToPath(new URL('./noisy_bridge.mjs', import.meta.url));
// Given to a spawned bridge (`--import`) that is to trust the stand-in chat server.
export const TEST_ROOT_MODULE = fileURLToPath(new URL('./test_root.mjs', import.meta.url));
// The key bytes that noisy_bridge.mjs prints in every way it can.
export const NOISY_KEY_HEX = '5fd0c1a2b3c4d5e6f708192a3b4c5d6e';

// A fresh folder, removed after the test.
export function tempFolder(t, prefix = 'kavrel-bridge-') {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Polls `predicate` (which may be async) until it gives something, for at most `limitMs`
// (generous: a spawned bridge loads the whole library first, which takes seconds on a busy
// machine).
export async function waitFor(predicate, what = 'the condition', limitMs = 300_000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const value = await predicate();
    if (value) {
      return value;
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`waited in vain for ${what}`);
}

// The command line of a bridge on the session store `file` that dials the stand-in chat server at
// `url` (chat_server.mjs).
export const chatServerArgs = (file, url) => [
  '--db',
  file,
  '--name',
  'kavrel-test',
  '--no-version-lookup',
  '--websocket-url',
  url,
];

// A port on 127.0.0.1 that nothing listens on.
export function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One line the bridge wrote, parsed; a line that is not the protocol as protocol.json describes
// it fails the test.
export function protocolLine(line) {
  const message = JSON.parse(line);
  const outside = outputOutsideProtocol(message);
  if (outside) {
    throw new Error(`the bridge wrote ${outside}: ${line}`);
  }
  return message;
}

// Runs a bridge script as its own process. Gives its protocol lines as they come (anything else
// fails the test), its standard error, a way to send requests and its end.
// `nodeArgs` go to Node.js before the script.
export function spawnBridge(t, script, args, { nodeArgs = [] } = {}) {
  const child = spawn(process.execPath, [...nodeArgs, script, ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  t.after(() => child.kill('SIGKILL'));
  const run = { lines: [], raw: '', stderr: Buffer.alloc(0) };
  child.stdout.on('data', (chunk) => {
    run.raw += chunk;
  });
  child.stderr.on('data', (chunk) => {
    run.stderr = Buffer.concat([run.stderr, chunk]);
  });
  run.protocol = () =>
    run.raw
      .split('\n')
      .filter((line) => line !== '')
      .map(protocolLine);
  run.request = async (message) => {
    child.stdin.write(`${JSON.stringify(message)}\n`);
    return waitFor(
      () => run.protocol().find((line) => line.id === message.id),
      `the answer to ${message.op}`,
    );
  };
  run.exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  run.child = child;
  return run;
}
