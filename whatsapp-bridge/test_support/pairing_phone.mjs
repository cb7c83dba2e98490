// The account's phone in a sign-in by phone number, added to the stand-in chat server: the server
// takes the companion's code request, and once the user has typed the code on the phone, the
// phone goes through the exchange the library expects (its ephemeral key wrapped with the code,
// the companion's key bundle, the signed device identity) and links the account; then the server
// asks the companion to connect again, as WhatsApp does after every pairing.
import { randomBytes } from 'node:crypto';
import {
  aesDecryptCTR,
  aesDecryptGCM,
  aesEncryptCTR,
  Curve,
  derivePairingCodeKey,
  generateMessageIDV2,
  getBinaryNodeChild,
  hkdf,
  hmacSign,
  proto,
  S_WHATSAPP_NET,
} from '@whiskeysockets/baileys';

const REF = 'pairing-ref-1';
const ACCOUNT_SIGNATURE_PREFIX = Buffer.from([6, 0]);
const seconds = () => Math.floor(Date.now() / 1000);
const bytes = (node, tag) => Buffer.from(getBinaryNodeChild(node, tag)?.content ?? []);
const node = (tag, content, attrs = {}) => ({
  tag,
  attrs,
  ...(content === undefined ? {} : { content }),
});

// Adds the phone to `server`. `phone.refusal` set to the attributes of an error (code, text)
// makes the server refuse the next code requests so; `phone.requests` are the requests taken.
export function attachPhone(server, { lid = '998877665544', device = 7 } = {}) {
  const phone = { requests: [], finishes: [], refusal: undefined };
  server.answerIq = (connection, iq) => {
    const registration = getBinaryNodeChild(iq, 'link_code_companion_reg');
    if (iq.attrs.xmlns !== 'md' || !registration) {
      return undefined;
    }
    const reply = (type, content) => ({
      tag: 'iq',
      attrs: { id: iq.attrs.id, type, from: S_WHATSAPP_NET },
      ...(content ? { content } : {}),
    });
    if (registration.attrs.stage === 'companion_finish') {
      phone.finishes.push(registration);
      return ['pairing', reply('result')];
    }
    if (phone.refusal) {
      return ['pairing', reply('error', [node('error', undefined, phone.refusal)])];
    }
    phone.requests.push({ connection, registration });
    return [
      'pairing',
      reply('result', [
        node('link_code_companion_reg', [node('link_code_pairing_ref', Buffer.from(REF))]),
      ]),
    ];
  };

  // The user types `code` on the phone: links the account to the companion that asked last.
  phone.enter = async (code) => {
    const { connection, registration } = phone.requests.at(-1);
    const wrapped = bytes(registration, 'link_code_pairing_wrapped_companion_ephemeral_pub');
    const companionEphemeral = aesDecryptCTR(
      wrapped.subarray(48, 80),
      await derivePairingCodeKey(code, wrapped.subarray(0, 32)),
      wrapped.subarray(32, 48),
    );
    const ephemeral = Curve.generateKeyPair();
    const identity = Curve.generateKeyPair();
    const salt = randomBytes(32);
    const iv = randomBytes(16);
    const finishes = phone.finishes.length;
    connection.send(
      node(
        'notification',
        [
          node('link_code_companion_reg', [
            node('link_code_pairing_ref', Buffer.from(REF)),
            node('primary_identity_pub', Buffer.from(identity.public)),
            node(
              'link_code_pairing_wrapped_primary_ephemeral_pub',
              Buffer.concat([
                salt,
                iv,
                aesEncryptCTR(ephemeral.public, await derivePairingCodeKey(code, salt), iv),
              ]),
            ),
          ]),
        ],
        {
          from: S_WHATSAPP_NET,
          type: 'link_code_companion_reg',
          id: generateMessageIDV2(),
          t: String(seconds()),
        },
      ),
    );
    const deadline = Date.now() + 60_000;
    while (phone.finishes.length === finishes) {
      if (Date.now() > deadline) {
        throw new Error('the companion never finished the exchange');
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const bundle = bytes(phone.finishes.at(-1), 'link_code_pairing_wrapped_key_bundle');
    const shared = Curve.sharedKey(ephemeral.private, companionEphemeral);
    const bundleKey = hkdf(shared, 32, {
      salt: bundle.subarray(0, 32),
      info: 'link_code_pairing_key_bundle_encryption_key',
    });
    const keys = aesDecryptGCM(
      bundle.subarray(44),
      bundleKey,
      bundle.subarray(32, 44),
      Buffer.alloc(0),
    );
    const companionIdentity = keys.subarray(0, 32);
    const advSecret = hkdf(
      Buffer.concat([
        shared,
        Curve.sharedKey(identity.private, companionIdentity),
        keys.subarray(64, 96),
      ]),
      32,
      { info: 'adv_secret' },
    );

    const deviceDetails = proto.ADVDeviceIdentity.encode({
      rawId: 1,
      timestamp: seconds(),
      keyIndex: 1,
    }).finish();
    const accountSignature = Curve.sign(
      identity.private,
      Buffer.concat([ACCOUNT_SIGNATURE_PREFIX, deviceDetails, companionIdentity]),
    );
    const details = proto.ADVSignedDeviceIdentity.encode({
      details: deviceDetails,
      accountSignatureKey: identity.public,
      accountSignature,
    }).finish();
    const deviceIdentity = proto.ADVSignedDeviceIdentityHMAC.encode({
      details,
      hmac: hmacSign(details, Buffer.from(advSecret)),
    }).finish();
    const signed = server.stanzas.length;
    connection.send(
      node(
        'iq',
        [
          node('pair-success', [
            node('device-identity', deviceIdentity),
            node('platform', undefined, { name: 'android' }),
            node('device', undefined, {
              jid: `${server.account}:${device}@s.whatsapp.net`,
              lid: `${lid}:${device}@lid`,
            }),
          ]),
        ],
        { from: S_WHATSAPP_NET, type: 'set', id: generateMessageIDV2(), t: String(seconds()) },
      ),
    );
    await server.waitForStanza(
      (stanza, index) => index >= signed && getBinaryNodeChild(stanza, 'pair-device-sign'),
    );
    connection.send(node('stream:error', undefined, { code: '515' }));
  };
  return phone;
}
