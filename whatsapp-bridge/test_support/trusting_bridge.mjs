// The real bridge, as the program starts it, dialling the stand-in chat server whose address
// chat_server_process.mjs left beside the session store, and trusting its certificate root: for
// the program's contract test of its bridge client.
import './test_root.mjs';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const args = process.argv.slice(2);
const url = readFileSync(join(dirname(args[args.indexOf('--db') + 1]), 'chat_server_url'), 'utf8');
const { runAsProgram } = await import('../bridge.mjs');
await runAsProgram([...args, '--websocket-url', url, '--no-version-lookup']);
