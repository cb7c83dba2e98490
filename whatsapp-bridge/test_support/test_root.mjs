// Test only: makes the library trust the certificate root of the stand-in chat server
// (chat_server.mjs) in place of WhatsApp's own. A test imports it, or gives it to a bridge it
// spawns (`node --import`); the shipped bridge never loads it, and nothing a user sets can.
import { WA_CERT_DETAILS } from '@whiskeysockets/baileys';

// A key pair made for these tests alone, the public key in the 32-byte form the library keeps.
export const TEST_ROOT = {
  private: Buffer.from('0044ff308b72e16f581eef94bad14c2d8cf070302fe1eeabd104523b876db16f', 'hex'),
  public: Buffer.from('01fd1969563951098e07339057388996ae0b0f6413beb724f9e8379b2a997f6f', 'hex'),
};

WA_CERT_DETAILS.PUBLIC_KEY = Buffer.from(TEST_ROOT.public);
