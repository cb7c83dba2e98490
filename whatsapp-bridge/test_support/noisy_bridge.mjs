// The real bridge entry with a stand-in for the library's socket that prints the way the
// WhatsApp library and its Signal dependency do (console, the library's default logger, raw
// writes), key bytes included, while it answers a lookup. Run it as a process only: importing
// it takes the importer's standard output.
import { EventEmitter } from 'node:events';
import { runAsProgram } from '../bridge.mjs';
import { NOISY_KEY_HEX } from './helpers.mjs';

const key = Buffer.from(NOISY_KEY_HEX, 'hex');

async function printLikeTheLibrary(config) {
  console.info('Closing open session in favor of incoming prekey bundle');
  console.info('Closing session:', {
    currentRatchet: { rootKey: key, ephemeralKeyPair: { privKey: key } },
  });
  console.log(key);
  console.warn('Decrypted message with closed session.');
  console.error('Session error:', new Error('Bad MAC'), key);
  console.debug({ key });
  process.stdout.write('raw library write\n');
  process.stdout.write(key);
  const { default: pino } = await import('pino');
  pino().info({ key }, 'the default logger of the library');
  config.logger.error({ session: { key } }, 'the logger the bridge gave');
}

function makeNoisySocket(config) {
  const ev = new EventEmitter();
  setImmediate(async () => {
    await printLikeTheLibrary(config);
    ev.emit('connection.update', { connection: 'open' });
  });
  return {
    ev,
    ws: new EventEmitter(),
    end(error) {
      ev.emit('connection.update', { connection: 'close', lastDisconnect: { error } });
    },
    async onWhatsApp(jid) {
      await printLikeTheLibrary(config);
      return [{ exists: true, jid }];
    },
  };
}

await runAsProgram(process.argv.slice(2), { makeSocket: makeNoisySocket });
