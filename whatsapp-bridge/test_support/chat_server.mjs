// A stand-in for WhatsApp's chat server on 127.0.0.1, for tests that run the real library: the
// WebSocket, the Noise handshake with a certificate chain under the test root (test_root.mjs),
// the encrypted binary stanzas, and answers to the queries the library makes while it logs in,
// looks a number up and sends a text. Contacts and the account's own phone are simulated devices
// with signal keys of their own, so the library can set up sessions with them, and the phone can
// send the account encrypted messages (a history sync).
//
// The server records every stanza it receives (`stanzas`); a test changes the answers through
// `answers`: `devices` (per user, the device ids), `ackError` (per message, a refusal code),
// `iqDelayMs` (per query kind, how long the answer is held back), `preKeyCount` (the pre-keys
// the server says it holds; at 5 or fewer the library uploads new ones, and only then does the
// phone have a bundle to start a session with the companion), `leafKey` (the key its leaf
// certificate names; its own static key unless a test says otherwise).
import { deflateSync } from 'node:zlib';
import { WebSocketServer } from 'ws';
import * as libsignal from 'libsignal';
import {
  aesDecryptGCM,
  aesEncryptGCM,
  Curve,
  decodeBinaryNode,
  encodeBinaryNode,
  encodeWAMessage,
  generateMessageIDV2,
  getBinaryNodeChild,
  getBinaryNodeChildren,
  hkdf,
  jidDecode,
  NOISE_MODE,
  NOISE_WA_HEADER,
  proto,
  S_WHATSAPP_NET,
  sha256,
} from '@whiskeysockets/baileys';
import { TEST_ROOT } from './test_root.mjs';

const KEY_TYPE = Buffer.from([5]);
const seconds = () => Math.floor(Date.now() / 1000);
const signalKey = (key) => Buffer.concat([KEY_TYPE, Buffer.from(key)]);
const bigEndian = (value, bytes) => {
  const buffer = Buffer.alloc(bytes);
  buffer.writeUIntBE(value, 0, bytes);
  return buffer;
};
const readBigEndian = (buffer) => Buffer.from(buffer).readUIntBE(0, buffer.length);

// The leaf certificate for `leafKey` (the server's static key), issued by an intermediate that the
// test root signed, as WhatsApp's chain is built.
function certificateChain(leafKey) {
  const intermediate = Curve.generateKeyPair();
  const intermediateDetails = proto.CertChain.NoiseCertificate.Details.encode({
    serial: 1,
    issuerSerial: 0,
    key: intermediate.public,
    notBefore: seconds() - 60,
    notAfter: seconds() + 3600,
  }).finish();
  const leafDetails = proto.CertChain.NoiseCertificate.Details.encode({
    serial: 2,
    issuerSerial: 1,
    key: leafKey,
    notBefore: seconds() - 60,
    notAfter: seconds() + 3600,
  }).finish();
  return proto.CertChain.encode({
    leaf: { details: leafDetails, signature: Curve.sign(intermediate.private, leafDetails) },
    intermediate: {
      details: intermediateDetails,
      signature: Curve.sign(TEST_ROOT.private, intermediateDetails),
    },
  }).finish();
}

// The server's half of the Noise XX handshake the library speaks, then the transport ciphers.
function makeServerNoise(serverStatic, leafKey) {
  const mode = Buffer.from(NOISE_MODE);
  let hash = mode.byteLength === 32 ? mode : sha256(mode);
  let salt = hash;
  let key = hash;
  let counter = 0;
  const iv = (n) => {
    const bytes = Buffer.alloc(12);
    bytes.writeUInt32BE(n, 8);
    return bytes;
  };
  const authenticate = (data) => {
    hash = sha256(Buffer.concat([hash, data]));
  };
  const mixIntoKey = (data) => {
    const derived = hkdf(Buffer.from(data), 64, { salt, info: '' });
    salt = derived.subarray(0, 32);
    key = derived.subarray(32);
    counter = 0;
  };
  const encrypt = (plaintext) => {
    const result = aesEncryptGCM(plaintext, key, iv(counter++), hash);
    authenticate(result);
    return result;
  };
  const decrypt = (ciphertext) => {
    const result = aesDecryptGCM(ciphertext, key, iv(counter++), hash);
    authenticate(ciphertext);
    return result;
  };
  const ephemeral = Curve.generateKeyPair();
  return {
    // Takes the client's hello, gives the server's.
    hello(clientHello) {
      authenticate(NOISE_WA_HEADER);
      authenticate(clientHello.ephemeral);
      this.clientEphemeral = clientHello.ephemeral;
      authenticate(ephemeral.public);
      mixIntoKey(Curve.sharedKey(ephemeral.private, clientHello.ephemeral));
      const staticEncrypted = encrypt(serverStatic.public);
      mixIntoKey(Curve.sharedKey(serverStatic.private, clientHello.ephemeral));
      const payload = encrypt(certificateChain(leafKey));
      return { ephemeral: ephemeral.public, static: staticEncrypted, payload };
    },
    // Takes the client's finish, gives its payload and the transport ciphers.
    finish(clientFinish) {
      const clientStatic = decrypt(clientFinish.static);
      mixIntoKey(Curve.sharedKey(ephemeral.private, clientStatic));
      const payload = proto.ClientPayload.decode(decrypt(clientFinish.payload));
      const derived = hkdf(Buffer.alloc(0), 64, { salt, info: '' });
      const cipher = (cipherKey) => {
        let n = 0;
        return (data, direction) =>
          (direction === 'encrypt' ? aesEncryptGCM : aesDecryptGCM)(
            data,
            cipherKey,
            iv(n++),
            Buffer.alloc(0),
          );
      };
      return {
        payload,
        clientStatic,
        decrypt: cipher(derived.subarray(0, 32)),
        encrypt: cipher(derived.subarray(32)),
      };
    },
  };
}

// A simulated device: signal keys, an in-memory signal store, a key bundle to hand out.
function makeDevice(jid) {
  const identity = Curve.generateKeyPair();
  const signed = { keyId: 1, keyPair: Curve.generateKeyPair() };
  signed.signature = Curve.sign(identity.private, signalKey(signed.keyPair.public));
  const preKey = { keyId: 1, keyPair: Curve.generateKeyPair() };
  const registrationId = 1 + Math.floor(Math.random() * 16000);
  const sessions = new Map();
  const store = {
    loadSession: async (id) => sessions.get(id),
    storeSession: async (id, record) => sessions.set(id, record),
    isTrustedIdentity: async () => true,
    saveIdentity: async () => true,
    loadIdentityKey: async () => undefined,
    loadPreKey: async () => ({
      privKey: Buffer.from(preKey.keyPair.private),
      pubKey: signalKey(preKey.keyPair.public),
    }),
    removePreKey: async () => {},
    loadSignedPreKey: async () => ({
      privKey: Buffer.from(signed.keyPair.private),
      pubKey: signalKey(signed.keyPair.public),
    }),
    getOurRegistrationId: async () => registrationId,
    getOurIdentity: async () => ({
      privKey: Buffer.from(identity.private),
      pubKey: signalKey(identity.public),
    }),
  };
  return {
    jid,
    store,
    // The user node of an encrypt/key answer.
    bundleNode: () => ({
      tag: 'user',
      attrs: { jid },
      content: [
        { tag: 'registration', attrs: {}, content: bigEndian(registrationId, 4) },
        { tag: 'type', attrs: {}, content: KEY_TYPE },
        { tag: 'identity', attrs: {}, content: Buffer.from(identity.public) },
        {
          tag: 'skey',
          attrs: {},
          content: [
            { tag: 'id', attrs: {}, content: bigEndian(signed.keyId, 3) },
            { tag: 'value', attrs: {}, content: Buffer.from(signed.keyPair.public) },
            { tag: 'signature', attrs: {}, content: Buffer.from(signed.signature) },
          ],
        },
        {
          tag: 'key',
          attrs: {},
          content: [
            { tag: 'id', attrs: {}, content: bigEndian(preKey.keyId, 3) },
            { tag: 'value', attrs: {}, content: Buffer.from(preKey.keyPair.public) },
          ],
        },
      ],
    }),
  };
}

// The pre-key bundle the library uploaded for the account's companion device.
function uploadedBundle(iq) {
  const child = (tag) => getBinaryNodeChild(iq, tag)?.content;
  const signed = getBinaryNodeChild(iq, 'skey');
  const [first] = getBinaryNodeChildren(getBinaryNodeChild(iq, 'list'), 'key');
  const value = (node, tag) => getBinaryNodeChild(node, tag)?.content;
  return {
    registrationId: readBigEndian(child('registration')),
    identityKey: signalKey(child('identity')),
    signedPreKey: {
      keyId: readBigEndian(value(signed, 'id')),
      publicKey: signalKey(value(signed, 'value')),
      signature: value(signed, 'signature'),
    },
    preKey: first
      ? { keyId: readBigEndian(value(first, 'id')), publicKey: signalKey(value(first, 'value')) }
      : undefined,
  };
}

const user = (jid) => jidDecode(jid)?.user;

// Starts the server; resolves with its handle once it listens.
//   account: the phone number of the linked account (its phone is device 0 of that user);
//   lids: phone number → LID user, for the numbers the server knows a LID of.
export async function startChatServer({ account = '79991234567', lids = {} } = {}) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => wss.once('listening', resolve));
  const serverStatic = Curve.generateKeyPair();
  const devices = new Map();
  const device = (jid) => {
    if (!devices.has(jid)) {
      devices.set(jid, makeDevice(jid));
    }
    return devices.get(jid);
  };
  const server = {
    url: `ws://127.0.0.1:${wss.address().port}/ws/chat`,
    account,
    stanzas: [],
    connections: [],
    // The WebSocket close code of each connection that ended (1006: cut without a close frame).
    closeCodes: [],
    answers: { devices: {}, ackError: () => undefined, iqDelayMs: {}, preKeyCount: 50 },
    // Resolves with the first received stanza that `predicate` takes, waiting for it if need be.
    async waitForStanza(predicate, limitMs = 60_000) {
      const deadline = Date.now() + limitMs;
      for (;;) {
        const found = server.stanzas.find(predicate);
        if (found) {
          return found;
        }
        if (Date.now() > deadline) {
          throw new Error('the stanza never came');
        }
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    },
    // The connection the library logged in (or is pairing) on.
    current: () => server.connections.at(-1),
    async close() {
      for (const connection of server.connections) {
        connection.ws.terminate();
      }
      await new Promise((resolve) => wss.close(resolve));
    },
  };

  const usyncUser = (query, node) => {
    const phone = getBinaryNodeChild(node, 'contact')?.content;
    const jid =
      node.attrs.jid ??
      `${Buffer.from(phone ?? '')
        .toString()
        .replace('+', '')}@s.whatsapp.net`;
    const content = [];
    for (const protocol of getBinaryNodeChild(query, 'query')?.content ?? []) {
      if (protocol.tag === 'contact') {
        content.push({
          tag: 'contact',
          attrs: {
            type: user(jid) in server.answers.devices || user(jid) === account ? 'in' : 'out',
          },
        });
      } else if (protocol.tag === 'devices') {
        const ids = server.answers.devices[user(jid)] ?? [0];
        content.push({
          tag: 'devices',
          attrs: {},
          content: [
            {
              tag: 'device-list',
              attrs: {},
              content: ids.map((id) => ({
                tag: 'device',
                attrs: { id: String(id), ...(id ? { 'key-index': '1' } : {}) },
              })),
            },
          ],
        });
      } else if (protocol.tag === 'lid' && lids[user(jid)]) {
        content.push({ tag: 'lid', attrs: { val: `${lids[user(jid)]}@lid` } });
      }
    }
    return { tag: 'user', attrs: { jid }, content };
  };

  // The answer to a query, by its kind.
  const answerIq = (connection, iq) => {
    // A part of the server a test adds (the phone of a sign-in by number) answers first.
    const added = server.answerIq?.(connection, iq);
    if (added) {
      return added;
    }
    const first = Array.isArray(iq.content) ? iq.content[0] : undefined;
    const result = (content) => ({
      tag: 'iq',
      attrs: { id: iq.attrs.id, type: 'result', from: S_WHATSAPP_NET },
      ...(content ? { content } : {}),
    });
    const xmlns = iq.attrs.xmlns;
    if (xmlns === 'encrypt' && first?.tag === 'count') {
      return [
        'count',
        result([{ tag: 'count', attrs: { value: String(server.answers.preKeyCount) } }]),
      ];
    }
    if (xmlns === 'encrypt' && first?.tag === 'registration') {
      connection.companionBundle = uploadedBundle(iq);
      return ['upload', result()];
    }
    if (xmlns === 'encrypt' && first?.tag === 'digest') {
      return ['digest', result([{ tag: 'digest', attrs: {} }])];
    }
    if (xmlns === 'encrypt' && first?.tag === 'key') {
      const users = getBinaryNodeChildren(first, 'user').map((node) =>
        device(node.attrs.jid).bundleNode(),
      );
      return ['keys', result([{ tag: 'list', attrs: {}, content: users }])];
    }
    if (xmlns === 'usync') {
      const usync = getBinaryNodeChild(iq, 'usync');
      const users = getBinaryNodeChildren(getBinaryNodeChild(usync, 'list'), 'user').map((node) =>
        usyncUser(usync, node),
      );
      const kind = getBinaryNodeChild(getBinaryNodeChild(usync, 'query'), 'devices')
        ? 'devices'
        : 'usync';
      return [
        kind,
        result([
          { tag: 'usync', attrs: {}, content: [{ tag: 'list', attrs: {}, content: users }] },
        ]),
      ];
    }
    return [xmlns ?? 'iq', result()];
  };

  const serve = (ws) => {
    const leafKey = server.answers.leafKey ?? serverStatic.public;
    const connection = {
      ws,
      noise: makeServerNoise(serverStatic, leafKey),
      transport: undefined,
      buffer: Buffer.alloc(0),
      introSeen: false,
    };
    server.connections.push(connection);
    ws.on('close', (code) => server.closeCodes.push(code));
    const sendFrame = (data) => {
      const frame = Buffer.alloc(3 + data.length);
      frame.writeUIntBE(data.length, 0, 3);
      Buffer.from(data).copy(frame, 3);
      if (ws.readyState === ws.OPEN) {
        ws.send(frame);
      }
    };
    connection.send = (node) =>
      sendFrame(connection.transport.encrypt(encodeBinaryNode(node), 'encrypt'));

    const onLogin = () => {
      const { username, device: companionDevice } = connection.payload;
      if (username === undefined || username === null) {
        // A client without an account: offer pairing codes, the way to a QR code.
        connection.send({
          tag: 'iq',
          attrs: { from: S_WHATSAPP_NET, type: 'set', id: generateMessageIDV2() },
          content: [
            {
              tag: 'pair-device',
              attrs: {},
              content: ['ref-1', 'ref-2'].map((ref) => ({
                tag: 'ref',
                attrs: {},
                content: Buffer.from(ref),
              })),
            },
          ],
        });
        return;
      }
      connection.me = `${username}:${companionDevice}@s.whatsapp.net`;
      const lid = lids[String(username)];
      connection.send({
        tag: 'success',
        attrs: {
          t: String(seconds()),
          props: '1',
          ...(lid ? { lid: `${lid}:${companionDevice}@lid` } : {}),
        },
      });
    };

    const onStanza = async (node) => {
      server.stanzas.push(node);
      if (node.tag === 'iq' && (node.attrs.type === 'get' || node.attrs.type === 'set')) {
        const [kind, answer] = answerIq(connection, node);
        const delay = server.answers.iqDelayMs[kind] ?? 0;
        setTimeout(() => connection.send(answer), delay);
      } else if (node.tag === 'message') {
        const error = server.answers.ackError(node);
        connection.send({
          tag: 'ack',
          attrs: {
            class: 'message',
            id: node.attrs.id,
            from: node.attrs.to,
            t: String(seconds()),
            ...(error ? { error } : {}),
          },
        });
      }
    };

    const onFrame = async (frame) => {
      if (!connection.helloDone) {
        const { clientHello } = proto.HandshakeMessage.decode(frame);
        connection.helloDone = true;
        sendFrame(
          proto.HandshakeMessage.encode({
            serverHello: connection.noise.hello(clientHello),
          }).finish(),
        );
      } else if (!connection.transport) {
        const { clientFinish } = proto.HandshakeMessage.decode(frame);
        const finished = connection.noise.finish(clientFinish);
        connection.transport = finished;
        connection.payload = finished.payload;
        onLogin();
      } else {
        await onStanza(await decodeBinaryNode(connection.transport.decrypt(frame, 'decrypt')));
      }
    };

    ws.on('message', async (data) => {
      connection.buffer = Buffer.concat([connection.buffer, Buffer.from(data)]);
      if (!connection.introSeen) {
        if (connection.buffer.subarray(0, 2).toString() === 'ED') {
          connection.buffer = connection.buffer.subarray(7 + connection.buffer.readUIntBE(4, 3));
        }
        connection.buffer = connection.buffer.subarray(NOISE_WA_HEADER.length);
        connection.introSeen = true;
      }
      while (connection.buffer.length >= 3) {
        const size = connection.buffer.readUIntBE(0, 3);
        if (connection.buffer.length < 3 + size) {
          break;
        }
        const frame = connection.buffer.subarray(3, 3 + size);
        connection.buffer = connection.buffer.subarray(3 + size);
        await onFrame(frame);
      }
    });
  };
  wss.on('connection', serve);

  // A privacy token from `from` for the account, as the server pushes it.
  server.sendPrivacyToken = (from, token, t = seconds()) =>
    server.current().send({
      tag: 'notification',
      attrs: { from, type: 'privacy_token', id: generateMessageIDV2(), t: String(t) },
      content: [
        {
          tag: 'tokens',
          attrs: {},
          content: [
            {
              tag: 'token',
              attrs: { jid: server.current().me, t: String(t), type: 'trusted_contact' },
              content: Buffer.from(token),
            },
          ],
        },
      ],
    });

  // A message from the account's own phone to this companion, signal-encrypted as the phone does.
  server.sendFromPhone = async (message) => {
    const connection = server.current();
    const phone = device(`${account}@s.whatsapp.net`);
    const address = new libsignal.ProtocolAddress(
      user(connection.me),
      jidDecode(connection.me).device,
    );
    if (!connection.phoneSession) {
      await new libsignal.SessionBuilder(phone.store, address).initOutgoing(
        connection.companionBundle,
      );
      connection.phoneSession = true;
    }
    const { type, body } = await new libsignal.SessionCipher(phone.store, address).encrypt(
      encodeWAMessage(message),
    );
    const id = generateMessageIDV2();
    connection.send({
      tag: 'message',
      attrs: {
        from: `${account}@s.whatsapp.net`,
        id,
        t: String(seconds()),
        type: 'text',
        category: 'peer',
      },
      content: [
        {
          tag: 'enc',
          attrs: { v: '2', type: type === 3 ? 'pkmsg' : 'msg' },
          content: Buffer.from(body, 'binary'),
        },
      ],
    });
    return id;
  };

  // A chunk of history sync, inline as the phone sends its first one. `conversations` are
  // HistorySync conversations (id, tcToken, tcTokenTimestamp, lidJid, pnJid, messages).
  server.sendHistorySync = (
    conversations,
    {
      syncType = proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
      chunkOrder = 1,
      mappings = [],
    } = {},
  ) => {
    const history = proto.HistorySync.encode({
      syncType,
      conversations,
      phoneNumberToLidMappings: mappings,
      chunkOrder,
      progress: 100,
    }).finish();
    return server.sendFromPhone({
      protocolMessage: {
        type: proto.Message.ProtocolMessage.Type.HISTORY_SYNC_NOTIFICATION,
        historySyncNotification: {
          syncType,
          chunkOrder,
          progress: 100,
          initialHistBootstrapInlinePayload: deflateSync(history),
        },
      },
    });
  };

  return server;
}
