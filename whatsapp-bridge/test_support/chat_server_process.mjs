// The stand-in chat server as a process of its own, for the program's contract test of its bridge
// client against the real bridge (trusting_bridge.mjs):
//   node chat_server_process.mjs <whatsapp.db>
// links an account in that session store, starts the server, writes its address into
// chat_server_url beside the store and says {"ready": true} on one line. Each line it then reads
// is answered with what the server saw: the messages that reached it ({to, id}) and how the
// bridge's connections closed (their WebSocket close codes; 1006 for a connection that was cut).
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { openSessionStore } from '../session_store.mjs';
import { startChatServer } from './chat_server.mjs';

const ACCOUNT = '79991234567';
const CUSTOMER = '79997654321';

const file = process.argv[2];
const store = openSessionStore(file);
store.state.creds.me = { id: `${ACCOUNT}:3@s.whatsapp.net`, name: 'Пекарня' };
store.state.creds.registered = true;
store.saveCreds();
store.close();

const server = await startChatServer({
  account: ACCOUNT,
  lids: { [ACCOUNT]: '998877665544', [CUSTOMER]: '112233445566' },
});
server.answers.devices[CUSTOMER] = [0];
writeFileSync(join(dirname(file), 'chat_server_url'), server.url);
process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
createInterface({ input: process.stdin }).on('line', () => {
  const messages = server.stanzas
    .filter((node) => node.tag === 'message')
    .map((node) => ({ to: node.attrs.to, id: node.attrs.id }));
  process.stdout.write(`${JSON.stringify({ messages, closes: server.closeCodes })}\n`);
});
