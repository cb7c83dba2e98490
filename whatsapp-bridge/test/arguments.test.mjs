import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseArguments } from '../arguments.mjs';

test('the command line takes --db and --name, and the test switches', () => {
  assert.deepEqual(parseArguments(['--db', 'a.db', '--name', 'n']), {
    db: 'a.db',
    name: 'n',
    versionLookup: true,
  });
  assert.deepEqual(
    parseArguments([
      '--no-version-lookup',
      '--db',
      'a.db',
      '--name',
      'n',
      '--websocket-url',
      'ws://127.0.0.1:1',
    ]),
    {
      db: 'a.db',
      name: 'n',
      versionLookup: false,
      websocketUrl: 'ws://127.0.0.1:1',
    },
  );
  for (const args of [
    [],
    ['--db', 'x'],
    ['--db', 'x', '--name'],
    ['--db', 'x', '--name', 'y', '--shell', 'z'],
    ['--db', 'x', '--name', 'y', 'extra'],
    ['--db', '--name', 'y'],
  ]) {
    assert.throws(() => parseArguments(args), undefined, args.join(' '));
  }
});
