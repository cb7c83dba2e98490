// Sign-in by phone number: a code the user types on the phone, for when the QR code cannot be
// scanned. The library sends the request for it without waiting for the server's answer, so a
// number the server refuses would still give a code that can never work. The answer carries the
// stanza id of the request, which the library takes from its counter of stanza ids: the id is
// read off that counter in the same turn, just before the library takes the next one, so that
// nothing can come in between.
import { DEF_TAG_PREFIX, getBinaryNodeChild } from '@whiskeysockets/baileys';

// How long a code is offered to the user as valid. The code is bound to the login that asked
// for it, which the server ends after a few minutes without a scan.
export const PAIRING_CODE_VALID_S = 120;
// How long a request waits for the server's answer.
export const PAIRING_ANSWER_LIMIT_MS = 20_000;

// The server's error codes for a refused request, as the words the program knows.
const REFUSALS = { 404: 'not_registered', 429: 'rate_limited' };

// The id after `tag`: the library numbers its stanzas with a fixed prefix and a counter.
const nextTag = (tag) => tag.replace(/\d+$/, (number) => String(Number(number) + 1));

// Asks the library for a code for `phone` (digits) and waits for the server's answer. Resolves
// with { code } once the server took the request, or { refused } with the reason it gave; rejects
// when the library could not send it or the server did not answer within `limitMs`.
export async function requestPairingCode(socket, phone, limitMs = PAIRING_ANSWER_LIMIT_MS) {
  const answerEvent = `${DEF_TAG_PREFIX}${nextTag(socket.generateMessageTag())}`;
  let onAnswer;
  let timer;
  const answer = new Promise((resolve) => {
    onAnswer = resolve;
    timer = setTimeout(resolve, limitMs);
  });
  socket.ws.once(answerEvent, onAnswer);
  try {
    const code = await socket.requestPairingCode(phone);
    const reply = await answer;
    if (!reply) {
      throw new Error('the server did not answer the code request');
    }
    if (reply.attrs?.type === 'error') {
      const error = getBinaryNodeChild(reply, 'error')?.attrs?.code;
      return {
        refused:
          REFUSALS[error] ?? (/^[0-9]{1,5}$/.test(String(error)) ? String(error) : 'unknown'),
      };
    }
    return { code };
  } finally {
    clearTimeout(timer);
    socket.ws.off(answerEvent, onAnswer);
  }
}
