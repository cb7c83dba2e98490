import { test } from 'node:test';
import assert from 'node:assert/strict';
import { proto } from '@whiskeysockets/baileys';
import { readHistoryWithoutBodies, shouldSyncHistory } from '../history_sync.mjs';

const { HistorySyncType } = proto.HistorySync;

test('only the history chunks that carry tokens and mappings are taken', () => {
  const taken = Object.entries(HistorySyncType)
    .filter(([, syncType]) => shouldSyncHistory({ syncType }))
    .map(([name]) => name);
  assert.deepEqual(taken.sort(), ['INITIAL_BOOTSTRAP', 'NON_BLOCKING_DATA', 'RECENT']);
});

test('history messages are read without their bodies, other messages whole', () => {
  const jid = '79995550000@s.whatsapp.net';
  const history = {
    syncType: HistorySyncType.RECENT,
    conversations: [
      {
        id: '55443322110@lid',
        tcToken: Buffer.from('token'),
        tcTokenTimestamp: 1_760_000_000,
        messages: [
          {
            msgOrderId: 7,
            message: {
              key: { remoteJid: '55443322110@lid', fromMe: true, id: 'H1' },
              message: { conversation: 'тело сообщения' },
              messageTimestamp: 1_760_000_100,
              pushName: 'Клиент',
              messageStubType: proto.WebMessageInfo.StubType.BIZ_PRIVACY_MODE_TO_BSP,
              messageStubParameters: ['Магазин', 'x'],
              userReceipt: [{ userJid: jid, readTimestamp: 1_760_000_200 }],
            },
          },
        ],
      },
    ],
  };
  const bytes = proto.HistorySync.encode(history).finish();
  readHistoryWithoutBodies();
  const [conversation] = proto.HistorySync.decode(bytes).conversations;
  assert.equal(Buffer.from(conversation.tcToken).toString(), 'token');
  const [{ message, msgOrderId }] = conversation.messages;
  assert.equal(Number(msgOrderId), 7);
  assert.equal(message.message, null, 'no body');
  assert.equal(message.pushName, null, 'nor anything else the bridge does not need');
  assert.deepEqual(
    {
      key: message.key.toJSON(),
      at: Number(message.messageTimestamp),
      stub: message.messageStubType,
      parameters: message.messageStubParameters,
    },
    {
      key: { remoteJid: '55443322110@lid', fromMe: true, id: 'H1' },
      at: 1_760_000_100,
      stub: proto.WebMessageInfo.StubType.BIZ_PRIVACY_MODE_TO_BSP,
      parameters: ['Магазин', 'x'],
    },
  );
  assert.equal(
    message.userReceipt[0].userJid,
    jid,
    'the receipts that map a LID chat to its number stay',
  );

  const single = proto.WebMessageInfo.decode(
    proto.WebMessageInfo.encode(history.conversations[0].messages[0].message).finish(),
  );
  assert.equal(
    single.message.conversation,
    'тело сообщения',
    'a message outside history keeps its body',
  );
});
