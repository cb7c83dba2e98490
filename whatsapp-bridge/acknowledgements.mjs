// The server's acknowledgements of sent messages, awaited by message id. A send registers its id
// before the message leaves, so that an answer quicker than the send's own return is not missed,
// and starts the wait only once the message has left: before that the library may spend a minute
// asking for the recipient's devices and keys.
export function makeAcknowledgements() {
  const waiting = new Map();
  return {
    // Registers `id`. The handle's `wait(limitMs)` resolves with the server's error code when it
    // refused the message, and with undefined when it took it, said nothing within `limitMs` of
    // the call, or the wait was given up; `forget()` gives the wait up.
    expect(id) {
      let settle;
      const answer = new Promise((resolve) => {
        settle = resolve;
      });
      waiting.set(id, settle);
      const forget = () => {
        waiting.delete(id);
        settle(undefined);
      };
      return {
        wait(limitMs) {
          let timer;
          const limit = new Promise((resolve) => {
            timer = setTimeout(resolve, limitMs);
          });
          return Promise.race([answer, limit]).finally(() => {
            clearTimeout(timer);
            forget();
          });
        },
        forget,
      };
    },
    answer(id, errorCode) {
      waiting.get(id)?.(errorCode);
    },
    // A socket that closed brings no more acknowledgements: its sends count as sent.
    giveUp() {
      for (const resolve of waiting.values()) {
        resolve(undefined);
      }
    },
  };
}

// An error code as the server gives it in an acknowledgement: a number or a short word.
export const serverErrorCode = (value) =>
  (typeof value === 'string' || Number.isInteger(value)) &&
  /^[0-9A-Za-z_-]{1,32}$/.test(String(value))
    ? String(value)
    : undefined;
