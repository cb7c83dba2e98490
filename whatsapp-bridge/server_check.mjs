// The check of WhatsApp's chat server, made sound. During the Noise handshake the library checks
// the server's certificate chain against WhatsApp's root, but as shipped that check passes any
// chain: its signature check (Curve.verify) ignores the answer of libsignal's verifySignature,
// which returns false for a bad signature rather than throwing; and it never compares the leaf
// certificate's key with the static key the server has just proved it holds, so WhatsApp's own
// chain, which any client is shown, would vouch for any server. Both are mended on the library's
// shared objects, the only means it leaves: its Curve and its protobuf decoders.
import { Curve, proto } from '@whiskeysockets/baileys';
import { curve } from 'libsignal';

const KEY_TYPE = 5;
const { Details } = proto.CertChain.NoiseCertificate;

// A 32-byte public key in the 33-byte form that libsignal takes.
const signalKey = (key) =>
  key?.length === 32 ? Buffer.concat([Buffer.from([KEY_TYPE]), key]) : Buffer.from(key ?? []);

// A failure the library reports as it reports its own certificate failures (status 400).
const refusal = (reason) => Object.assign(new Error(reason), { output: { statusCode: 400 } });

let checking = false;

export function checkServerSoundly() {
  if (checking) {
    return;
  }
  checking = true;
  Curve.verify = (publicKey, message, signature) => {
    try {
      return curve.verifySignature(signalKey(publicKey), message, signature) === true;
    } catch {
      return false;
    }
  };
  // The handshake agrees a key with the server's static key and then, with nothing in between,
  // decodes the certificate chain the server sent under it: the last key agreed with is the
  // static key the leaf must name.
  const { sharedKey } = Curve;
  let lastPeerKey;
  Curve.sharedKey = (privateKey, publicKey) => {
    lastPeerKey = publicKey;
    return sharedKey(privateKey, publicKey);
  };
  const decodeChain = proto.CertChain.decode;
  proto.CertChain.decode = function decode(...args) {
    const chain = decodeChain.apply(this, args);
    const leafKey = chain.leaf?.details ? Details.decode(chain.leaf.details).key : undefined;
    const serverKey = lastPeerKey;
    lastPeerKey = undefined;
    if (!leafKey?.length || !serverKey || !Buffer.from(leafKey).equals(Buffer.from(serverKey))) {
      throw refusal('the server certificate is not for the key the server holds');
    }
    return chain;
  };
}
