// History sync as the bridge takes it: only for the privacy tokens and the phone-number-to-LID
// mappings of the chats, never for their messages.
//
// The phone sends the account's recent history when a device is linked, in chunks of hundreds
// of chats with their messages. The library reads each chunk whole and hands the messages on in
// an event; the bridge keeps none of them, and decoding their bodies only to drop them costs
// more memory than the rest of the bridge. So history messages are read without their bodies:
// what the library takes from them for mappings and contacts (key, time, receipts, stub) stays.
import { proto } from '@whiskeysockets/baileys';

// The chunks that carry tokens and mappings. The full history, the on-demand and the status
// chunks bring only messages.
export const SYNCED_HISTORY_TYPES = [
  proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
  proto.HistorySync.HistorySyncType.RECENT,
  proto.HistorySync.HistorySyncType.NON_BLOCKING_DATA,
];

// The library's shouldSyncHistoryMessage.
export const shouldSyncHistory = ({ syncType }) => SYNCED_HISTORY_TYPES.includes(syncType);

const { HistorySyncMsg, MessageKey, UserReceipt, WebMessageInfo } = proto;
const WIRE_TYPE = 7;

// A WebMessageInfo of `length` bytes at the reader's position, with only the fields above.
function messageWithoutBody(reader, length) {
  const end = reader.pos + length;
  const info = new WebMessageInfo();
  while (reader.pos < end) {
    const tag = reader.uint32();
    switch (tag >>> 3) {
      case 1:
        info.key = MessageKey.decode(reader, reader.uint32());
        break;
      case 3:
        info.messageTimestamp = reader.uint64();
        break;
      case 24:
        info.messageStubType = reader.int32();
        break;
      case 26:
        if (!info.messageStubParameters?.length) {
          info.messageStubParameters = [];
        }
        info.messageStubParameters.push(reader.string());
        break;
      case 40:
        if (!info.userReceipt?.length) {
          info.userReceipt = [];
        }
        info.userReceipt.push(UserReceipt.decode(reader, reader.uint32()));
        break;
      default:
        reader.skipType(tag & WIRE_TYPE);
    }
  }
  return info;
}

const decodeWhole = HistorySyncMsg.decode;

// From now on, history messages are read without their bodies. Only history chunks contain them,
// so every other message the library reads keeps its content.
export function readHistoryWithoutBodies() {
  HistorySyncMsg.decode = function decode(reader, length, endTag) {
    if (typeof reader?.uint32 !== 'function' || length === undefined || endTag !== undefined) {
      return decodeWhole.call(this, reader, length, endTag);
    }
    const end = reader.pos + length;
    const item = new HistorySyncMsg();
    while (reader.pos < end) {
      const tag = reader.uint32();
      switch (tag >>> 3) {
        case 1:
          item.message = messageWithoutBody(reader, reader.uint32());
          break;
        case 2:
          item.msgOrderId = reader.uint64();
          break;
        default:
          reader.skipType(tag & WIRE_TYPE);
      }
    }
    return item;
  };
}
