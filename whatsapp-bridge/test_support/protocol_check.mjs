// Checks lines against the protocol's description (protocol.json): the bridge's tests check what
// it writes, the program's fake bridge what the program asks.
import { PROTOCOL } from '../protocol.mjs';

// Why the keys of `message` beyond `fixed` are not those `entry` describes, or undefined.
function fieldsOutside(message, fixed, entry) {
  const keys = Object.keys(message).filter((key) => !fixed.includes(key));
  const missing = entry.fields.filter((field) => !keys.includes(field));
  const extra = keys.filter(
    (key) => !entry.fields.includes(key) && !(entry.optional ?? []).includes(key),
  );
  if (missing.length > 0) {
    return `without ${missing.join(', ')}`;
  }
  return extra.length > 0 ? `with ${extra.join(', ')} besides its fields` : undefined;
}

// Why `request` is not a request the protocol describes, or undefined.
export function requestOutsideProtocol(request) {
  if (!Number.isInteger(request?.id)) {
    return 'a request without an id';
  }
  const entry = Object.hasOwn(PROTOCOL.requests, request.op)
    ? PROTOCOL.requests[request.op]
    : undefined;
  if (!entry) {
    return `an undescribed op ${request.op}`;
  }
  const outside = fieldsOutside(request, ['id', 'op'], entry);
  return outside && `${request.op} ${outside}`;
}

// Why `message`, written by the bridge, is neither an answer nor an event the protocol
// describes, or undefined.
export function outputOutsideProtocol(message) {
  if ('id' in message) {
    const keys = Object.keys(message).sort().join(' ');
    const answer = Number.isInteger(message.id) && (keys === 'id result' || keys === 'error id');
    return answer ? undefined : `an answer of keys ${keys}`;
  }
  const entry = Object.hasOwn(PROTOCOL.events, message?.event)
    ? PROTOCOL.events[message.event]
    : undefined;
  if (!entry) {
    return `an undescribed event ${message?.event}`;
  }
  const outside = fieldsOutside(message, ['event'], entry);
  return outside && `${message.event} ${outside}`;
}
