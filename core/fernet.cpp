/*
 * Builds and opens Fernet tokens on top of OpenSSL, with its own Base64 coder. Encrypting lays out
 * header, ciphertext and tag in one buffer and encodes it as text at the end; decrypting walks the
 * same layout backwards and checks the tag before it touches the cipher. Input that is malformed
 * or fails a check gives an empty optional, while a failing OpenSSL call otherwise throws. A
 * Fernet object holds just its two key halves, which encrypt and decrypt read without changing.
 */
#include "core/fernet.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kavrel {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t TIMESTAMP_SIZE = 8;
constexpr std::size_t IV_SIZE = 16;
constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t TAG_SIZE = 32;
// 1 + 8 + 16 = 25 bytes. The tag covers the header as well as the ciphertext, so a changed
// version, timestamp or IV is rejected too.
constexpr std::size_t HEADER_SIZE = 1 + TIMESTAMP_SIZE + IV_SIZE;
constexpr std::size_t KEY_SIZE = 32;

using Bytes = std::vector<unsigned char>;

constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs up to three bytes into the top of a 24-bit group and reads it out six bits at a time. The
// single byte 0xFF gives group 0xFF0000, hence indexes 63 and 48, and the text "_w==".
std::string base64url_encode(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (n > 1) {
            group |= std::uint32_t{data[i + 1]} << 8;
        }
        if (n > 2) {
            group |= data[i + 2];
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n input bytes fill n + 1 characters; the rest of the four become padding.
            out.push_back(k <= n ? BASE64URL[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// Padded URL-safe Base64 only: any other character, or padding anywhere but at the end, makes
// the text invalid.
std::optional<Bytes> base64url_decode(std::string_view text) {
    // Empty text passes and decodes to no bytes, so callers must check the decoded length
    // themselves.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts at most two padding characters. A third one stays in the part decoded below, where
    // base64url_value refuses it.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64url_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>(group >> 8));
            out.push_back(static_cast<unsigned char>(group));
            group = 0;
        }
    }
    // Leftover characters have not filled a group of four. Two of them hold 12 bits, of which the
    // low 4 are filler: "_w==" leaves 0xFF0, and the shift by 4 gives 0xFF back. Three hold 18
    // bits, two bytes and 2 filler bits.
    if (padding == 2) {
        out.push_back(static_cast<unsigned char>(group >> 4));
    } else if (padding == 1) {
        out.push_back(static_cast<unsigned char>(group >> 10));
        out.push_back(static_cast<unsigned char>(group >> 2));
    }
    return out;
}

[[noreturn]] void crypto_failure(const char* what) {
    throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_cipher_context() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        crypto_failure("EVP_CIPHER_CTX_new");
    }
    return context;
}

std::array<unsigned char, TAG_SIZE> tag_of(const std::array<unsigned char, 16>& key,
                                           const unsigned char* data, std::size_t size) {
    std::array<unsigned char, TAG_SIZE> tag{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, tag.data(),
              &length) ||
        length != TAG_SIZE) {
        crypto_failure("HMAC");
    }
    return tag;
}

}  // namespace

std::string Fernet::generate_key() {
    Bytes key(KEY_SIZE);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        crypto_failure("RAND_bytes");
    }
    std::string text = base64url_encode(key);
    // Wipes the raw key before the vector frees its memory; a plain fill there could be optimised
    // away. The returned text is still the key and is the caller's to protect.
    OPENSSL_cleanse(key.data(), key.size());
    return text;
}

std::optional<Fernet> Fernet::from_key(std::string_view key) {
    const auto bytes = base64url_decode(key);
    if (!bytes || bytes->size() != KEY_SIZE) {
        return std::nullopt;
    }
    // The first 16 bytes sign and the last 16 encrypt. The format fixes this order, and swapping
    // it would make existing tokens unreadable.
    Half signing_key;
    Half encryption_key;
    std::copy(bytes->begin(), bytes->begin() + 16, signing_key.begin());
    std::copy(bytes->begin() + 16, bytes->end(), encryption_key.begin());
    return Fernet(signing_key, encryption_key);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    // OpenSSL takes lengths as int, and padding adds up to one block to the ciphertext.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - BLOCK_SIZE) {
        throw std::length_error("plaintext too long for a Fernet token");
    }
    Bytes token(HEADER_SIZE + plaintext.size() + BLOCK_SIZE + TAG_SIZE);
    token[0] = VERSION;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto timestamp = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    // Big-endian: the first byte takes the shift by 56, the last the shift by 0.
    for (std::size_t i = 0; i < TIMESTAMP_SIZE; ++i) {
        token[1 + i] = static_cast<unsigned char>(timestamp >> (8 * (TIMESTAMP_SIZE - 1 - i)));
    }
    unsigned char* iv = token.data() + 1 + TIMESTAMP_SIZE;
    if (RAND_bytes(iv, static_cast<int>(IV_SIZE)) != 1) {
        crypto_failure("RAND_bytes");
    }

    const auto context = new_cipher_context();
    unsigned char* out = token.data() + HEADER_SIZE;
    int written = 0;
    int final_written = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) !=
            1 ||
        EVP_EncryptUpdate(context.get(), out, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &final_written) != 1) {
        crypto_failure("AES-128-CBC encryption");
    }
    // Padding adds 1 to 16 bytes, so the buffer was sized for the worst case and is trimmed here.
    // A 5-byte plaintext gives 16 bytes of ciphertext, a signed part of 41 and a token of 73 bytes
    // before encoding.
    const std::size_t signed_size = HEADER_SIZE + static_cast<std::size_t>(written + final_written);
    const auto tag = tag_of(signing_key_, token.data(), signed_size);
    std::copy(tag.begin(), tag.end(), token.begin() + static_cast<std::ptrdiff_t>(signed_size));
    token.resize(signed_size + TAG_SIZE);
    return base64url_encode(token);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
    const auto data = base64url_decode(token);
    // Even an empty plaintext is padded to a full block, so the shortest token has 25 + 16 + 32 =
    // 73 bytes. This test must come before the reads and subtractions that follow, as the sizes
    // are unsigned.
    if (!data || data->size() < HEADER_SIZE + BLOCK_SIZE + TAG_SIZE ||
        (data->size() - HEADER_SIZE - TAG_SIZE) % BLOCK_SIZE != 0 || (*data)[0] != VERSION ||
        data->size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const std::size_t signed_size = data->size() - TAG_SIZE;
    const auto expected = tag_of(signing_key_, data->data(), signed_size);
    // Compares in constant time, so the duration does not tell how many leading bytes of a forged
    // tag were right. Returning here also keeps unauthenticated ciphertext away from the padding
    // check.
    if (CRYPTO_memcmp(expected.data(), data->data() + signed_size, TAG_SIZE) != 0) {
        return std::nullopt;
    }

    const unsigned char* iv = data->data() + 1 + TIMESTAMP_SIZE;
    const unsigned char* ciphertext = data->data() + HEADER_SIZE;
    const auto ciphertext_size = static_cast<int>(signed_size - HEADER_SIZE);
    std::string plaintext(static_cast<std::size_t>(ciphertext_size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    const auto context = new_cipher_context();
    int written = 0;
    int final_written = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) !=
        1) {
        crypto_failure("AES-128-CBC decryption");
    }
    // The tag is genuine, so a failure here is a token made with a broken key or padding.
    if (EVP_DecryptUpdate(context.get(), out, &written, ciphertext, ciphertext_size) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &final_written) != 1) {
        return std::nullopt;
    }
    // Drops the space that padding took: 16 bytes of ciphertext may shrink to 5 of plaintext.
    plaintext.resize(static_cast<std::size_t>(written + final_written));
    return plaintext;
}

}  // namespace kavrel
