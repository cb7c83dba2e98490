// The bridge as the program runs it: its own process, speaking on its standard output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { openSessionStore } from '../session_store.mjs';
import {
  BRIDGE,
  closedPort,
  NOISY_BRIDGE,
  NOISY_KEY_HEX,
  spawnBridge,
  tempFolder,
  waitFor,
} from '../test_support/helpers.mjs';

const HERE = dirname(BRIDGE);
const SCRIPTS = readdirSync(HERE).filter(
  (name) => name.endsWith('.mjs') || name === 'protocol.json',
);

const bridgeArgs = (folder, ...more) => [
  '--db',
  join(folder, 'whatsapp.db'),
  '--name',
  'kavrel-test',
  '--no-version-lookup',
  ...more,
];

test('whatever the library prints, only the protocol reaches standard output', async (t) => {
  const folder = tempFolder(t);
  const run = spawnBridge(t, NOISY_BRIDGE, bridgeArgs(folder));
  // The stand-in's connection opens on its own time; a request sent before then may be answered
  // first, so the lookup waits for it and the order of the lines below is the bridge's alone.
  await waitFor(() => run.protocol().find((line) => line.event === 'connected'), 'the connection');
  assert.deepEqual(await run.request({ id: 1, op: 'lookup', phone: '79991234567' }), {
    id: 1,
    result: [{ exists: true, jid: '79991234567@s.whatsapp.net' }],
  });
  assert.deepEqual(await run.request({ id: 2, op: 'stop' }), { id: 2, result: null });
  assert.equal(await run.exit, 0);
  assert.deepEqual(run.protocol(), [
    { event: 'connected', name: null },
    { id: 1, result: [{ exists: true, jid: '79991234567@s.whatsapp.net' }] },
    { id: 2, result: null },
  ]);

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
    const run = spawnBridge(
      t,
      BRIDGE,
      bridgeArgs(folder, '--websocket-url', `ws://127.0.0.1:${server.address().port}/ws/chat`),
    );
    assert.equal(await run.exit, 0, `status ${status}`);
    assert.deepEqual(run.protocol(), [{ event: 'failure', http_status: status }]);
  }
});

test('the real library reports a closed port on 127.0.0.1 and exits cleanly', async (t) => {
  const folder = tempFolder(t);
  const run = spawnBridge(
    t,
    BRIDGE,
    bridgeArgs(folder, '--websocket-url', `ws://127.0.0.1:${await closedPort()}/ws/chat`),
  );
  assert.equal(await run.exit, 0);
  assert.deepEqual(run.protocol(), [{ event: 'disconnected' }]);
  const store = openSessionStore(join(folder, 'whatsapp.db'));
  assert.equal(store.state.creds.registered, false);
  store.close();
});

// A copy of the bridge's scripts without its packages.
function installCopy(folder) {
  const copy = join(folder, 'bridge');
  mkdirSync(copy);
  for (const name of SCRIPTS) {
    cpSync(join(HERE, name), join(copy, name));
  }
  return join(copy, 'bridge.mjs');
}

test('a bridge that cannot load its modules says so and ends with its own code', async (t) => {
  const folder = tempFolder(t);
  const missing = spawnBridge(t, installCopy(folder), bridgeArgs(folder));
  assert.equal(await missing.exit, 3);
  assert.deepEqual(missing.protocol(), [{ event: 'load_failed', kind: 'BridgeModulesMissing' }]);

  // A Node.js whose SQLite module still needs a command-line flag is named as too old, before
  // anything is loaded.
  const older = join(folder, 'older_node.mjs');
  writeFileSync(
    older,
    `Object.defineProperty(process.versions, 'node', { value: '22.12.0' });
const { runAsProgram } = await import(${JSON.stringify(pathToFileURL(BRIDGE).href)});
await runAsProgram(process.argv.slice(2));
`,
  );
  const tooOld = spawnBridge(t, older, bridgeArgs(folder));
  assert.equal(await tooOld.exit, 3);
  assert.deepEqual(tooOld.protocol(), [{ event: 'load_failed', kind: 'NodeTooOld' }]);
  assert.match(tooOld.stderr.toString(), /22\.12\.0; 22\.13 or later is needed/);
});

test('the command line needs --db and --name and takes nothing else', async (t) => {
  for (const args of [
    ['--name', 'n'],
    ['--db', 'x', '--name', 'y', '--shell', 'z'],
    ['--db', 'x', '--name'],
  ]) {
    const run = spawnBridge(t, BRIDGE, args);
    assert.equal(await run.exit, 2, args.join(' '));
    assert.equal(run.raw, '', 'nothing but the protocol goes to standard output');
  }
});
