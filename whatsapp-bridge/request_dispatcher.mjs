// The requests of one run: each request line is taken to its operation on the run's connection
// (connection_lifecycle.mjs), and its answer, a result or an error, goes back under its id.
//
// A sent message counts as sent unless the server's acknowledgement refused it: the answer to a
// send waits a moment for that acknowledgement and names the server's error code.
import { generateMessageIDV2 } from '@whiskeysockets/baileys';
import { PAIRING_ANSWER_LIMIT_MS, PAIRING_CODE_VALID_S, requestPairingCode } from './pairing.mjs';
import { EVENT, REQUEST } from './protocol.mjs';

// How long a send waits for the server's acknowledgement of its message, from the moment the
// message has left (the device and key queries before it do not count). The server answers
// within a second as a rule; without an answer the message counts as sent, as it did before
// acknowledgements were heard.
export const ACK_LIMIT_MS = 5000;

const PHONE = /^[0-9]{1,20}$/;

// The operations of the protocol's requests, each taking the request and giving its result.
export function makeOperations({
  connection,
  store,
  acknowledgements,
  emit,
  log,
  ackLimitMs = ACK_LIMIT_MS,
  pairingLimitMs = PAIRING_ANSWER_LIMIT_MS,
}) {
  return {
    async [REQUEST.lookup]({ phone }) {
      if (typeof phone !== 'string' || !PHONE.test(phone)) {
        throw new Error('phone must be digits only');
      }
      const results = await connection.socket.onWhatsApp(`${phone}@s.whatsapp.net`);
      // The library gives undefined when it could not read the server's answer: that is no
      // answer, not a number that is missing from WhatsApp.
      if (!Array.isArray(results)) {
        throw new Error('the lookup answer could not be read');
      }
      const first = results[0];
      if (first === undefined) {
        return [];
      }
      if (
        typeof first?.exists !== 'boolean' ||
        (first.exists && (typeof first.jid !== 'string' || !first.jid))
      ) {
        throw new Error('the lookup answer could not be read');
      }
      return [{ exists: first.exists, jid: String(first.jid ?? '') }];
    },
    async [REQUEST.send]({ jid, text }) {
      if (typeof jid !== 'string' || typeof text !== 'string') {
        throw new Error('send needs a jid and a text');
      }
      // The id is chosen here, as the library would, so that its acknowledgement is heard from
      // before the message leaves.
      const messageId = generateMessageIDV2(connection.socket.user?.id);
      const acknowledgement = acknowledgements.expect(messageId);
      let message;
      try {
        // linkPreview null: nothing is fetched from the addresses in the text.
        message = await connection.socket.sendMessage(
          jid,
          { text, linkPreview: null },
          { messageId },
        );
      } finally {
        // A send that failed, or that kept another id, has no acknowledgement to wait for.
        if (message?.key?.id !== messageId) {
          acknowledgement.forget();
        }
      }
      const id = message?.key?.id ?? '';
      if (id && message.message) {
        try {
          store.rememberSent(id, message.message);
        } catch (error) {
          // The message went out; only a later retry receipt will find it missing.
          log.error({ error }, 'sent message not kept');
        }
      }
      const refused = await acknowledgement.wait(ackLimitMs);
      return refused === undefined ? { message_id: id } : { message_id: id, refused };
    },
    async [REQUEST.pairing_code]({ phone }) {
      if (typeof phone !== 'string' || !PHONE.test(phone)) {
        throw new Error('phone must be digits only');
      }
      if (!connection.canPair) {
        return { refused: 'no_sign_in' };
      }
      connection.pairingAsked();
      const answer = await requestPairingCode(connection.socket, phone, pairingLimitMs);
      if (answer.refused) {
        return { refused: answer.refused };
      }
      // Each request gives a new code, and only the newest is valid.
      emit({ event: EVENT.pairing_code, code: answer.code, valid_s: PAIRING_CODE_VALID_S });
      return null;
    },
    async [REQUEST.logout]() {
      try {
        await connection.socket.logout();
      } finally {
        connection.forget();
        if (!connection.finished) {
          connection.stop();
        }
      }
      return null;
    },
    async [REQUEST.stop]() {
      connection.stop();
      return null;
    },
  };
}

// Answers each line of `requests` (a readline interface) with its operation's outcome; calls
// `onClose` when the input has closed.
export function serveRequests({ requests, operations, emit, log, onClose }) {
  requests.on('line', async (line) => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      log.error('unreadable request');
      return;
    }
    const { id, op } = request ?? {};
    if (!Number.isInteger(id)) {
      log.error('request without an id');
      return;
    }
    try {
      const operation = Object.hasOwn(operations, op) ? operations[op] : undefined;
      if (!operation) {
        throw new Error(`unknown operation ${op}`);
      }
      emit({ id, result: await operation(request) });
    } catch (error) {
      emit({ id, error: String(error?.message ?? error) });
    }
  });
  requests.on('close', onClose);
}
