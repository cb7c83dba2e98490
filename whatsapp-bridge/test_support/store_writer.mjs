// A second bridge's session store on the same file, as a quick restart leaves one: opens the
// store, writes `count` key updates and credentials, and prints how many of them failed.
//   node store_writer.mjs <file> <key prefix> <count>
import { openSessionStore } from '../session_store.mjs';

const [file, prefix, count] = process.argv.slice(2);
let failed = 0;
let store;
try {
  store = openSessionStore(file);
} catch {
  process.stdout.write(JSON.stringify({ opened: false, failed: Number(count) }));
  process.exit(0);
}
for (let n = 0; n < Number(count); n += 1) {
  try {
    await store.state.keys.set({
      session: { [`${prefix}.${n}`]: Buffer.from([n % 256]) },
      'sender-key-memory': { [prefix]: { n } },
    });
    store.saveCreds();
  } catch {
    failed += 1;
  }
}
store.close();
process.stdout.write(JSON.stringify({ opened: true, failed }));
