// The bridge as the program runs it: its own process, speaking on its standard output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { openSessionStore } from '../session_store.mjs';
import { BRIDGE, closedPort, NOISY_BRIDGE, NOISY_KEY_HEX, spawnBridge, tempFolder } from '../test_support/helpers.mjs';

const HERE = dirname(BRIDGE);
const SCRIPTS = readdirSync(HERE).filter((name) => name.endsWith('.mjs'));

const bridgeArgs = (folder, ...more) => ['--db', join(folder, 'whatsapp.db'), '--name', 'kavrel-test', '--no-version-lookup', ...more];

test('whatever the library prints during a request, only the protocol reaches standard output', async (t) => {
  const folder = tempFolder(t);
  const run = spawnBridge(t, NOISY_BRIDGE, bridgeArgs(folder));
  assert.deepEqual(await run.request({ id: 1, op: 'lookup', phone: '79991234567' }), {
    id: 1,
    result: [{ exists: true, jid: '79991234567@s.whatsapp.net' }],
  });
  assert.deepEqual(await run.request({ id: 2, op: 'stop' }), { id: 2, result: null });
  assert.equal(await run.exit, 0);
  assert.deepEqual(run.protocol(), [{ event: 'connected', name: null }, { id: 1, result: [{ exists: true, jid: '79991234567@s.whatsapp.net' }] }, { id: 2, result: null }]);

  const key = Buffer.from(NOISY_KEY_HEX, 'hex');
  const printed = Buffer.concat([Buffer.from(run.raw), run.stderr]);
  assert.equal(printed.indexOf(key), -1, 'no raw key bytes');
  const text = printed.toString('latin1');
  for (const form of [NOISY_KEY_HEX, key.toString('base64'), '5f d0 c1 a2', '95, 208, 193']) {
    assert.ok(!text.includes(form), `no key written as ${form}`);
  }
});

test('the real library ends with the HTTP status of an answer to its upgrade', async (t) => {
  for (const status of [401, 403, 429, 500]) {
    const server = createServer();
    server.on('upgrade', (request, socket) => {
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const folder = tempFolder(t);
    const run = spawnBridge(t, BRIDGE, bridgeArgs(folder, '--websocket-url', `ws://127.0.0.1:${server.address().port}/ws/chat`));
    assert.equal(await run.exit, 0, `status ${status}`);
    assert.deepEqual(run.protocol(), [{ event: 'failure', http_status: status }]);
  }
});

test('the real library against a closed port on 127.0.0.1 reports the failure and exits cleanly', async (t) => {
  const folder = tempFolder(t);
  const run = spawnBridge(t, BRIDGE, bridgeArgs(folder, '--websocket-url', `ws://127.0.0.1:${await closedPort()}/ws/chat`));
  assert.equal(await run.exit, 0);
  assert.deepEqual(run.protocol(), [{ event: 'disconnected' }]);
  const store = openSessionStore(join(folder, 'whatsapp.db'));
  assert.equal(store.state.creds.registered, false);
  store.close();
});

// A copy of the bridge's scripts beside `modules` (a folder of packages, or none).
function installCopy(folder, modules) {
  const copy = join(folder, 'bridge');
  mkdirSync(copy);
  for (const name of SCRIPTS) {
    cpSync(join(HERE, name), join(copy, name));
  }
  if (modules) {
    symlinkSync(modules, join(copy, 'node_modules'));
  }
  return join(copy, 'bridge.mjs');
}

test('a bridge that cannot load its modules says so and ends with its own code', async (t) => {
  const folder = tempFolder(t);
  const missing = spawnBridge(t, installCopy(folder), bridgeArgs(folder));
  assert.equal(await missing.exit, 3);
  assert.deepEqual(missing.protocol(), [{ event: 'load_failed', kind: 'BridgeModulesMissing' }]);

  // Every package as installed, but a database binary that cannot be loaded (as one built for
  // another Node.js).
  const broken = join(folder, 'broken');
  const installed = join(HERE, 'node_modules');
  mkdirSync(broken);
  for (const name of readdirSync(installed)) {
    if (name !== 'better-sqlite3') {
      symlinkSync(join(installed, name), join(broken, name));
    }
  }
  const sqlite = join(broken, 'better-sqlite3');
  for (const part of ['package.json', 'lib']) {
    cpSync(join(installed, 'better-sqlite3', part), join(sqlite, part), { recursive: true });
  }
  mkdirSync(join(sqlite, 'build', 'Release'), { recursive: true });
  writeFileSync(join(sqlite, 'build', 'Release', 'better_sqlite3.node'), 'not a shared object');
  const other = tempFolder(t);
  const native = spawnBridge(t, installCopy(other, broken), bridgeArgs(other));
  assert.equal(await native.exit, 3);
  assert.deepEqual(native.protocol(), [{ event: 'load_failed', kind: 'BridgeNativeModuleBroken' }]);
});

test('the command line needs --db and --name and takes nothing else', async (t) => {
  for (const args of [['--name', 'n'], ['--db', 'x', '--name', 'y', '--shell', 'z'], ['--db', 'x', '--name']]) {
    const run = spawnBridge(t, BRIDGE, args);
    assert.equal(await run.exit, 2, args.join(' '));
    assert.equal(run.raw, '', 'nothing but the protocol goes to standard output');
  }
});
