// Fernet tokens: the published format of authenticated symmetric encryption (AES-128-CBC with
// an HMAC-SHA256 tag, URL-safe Base64 text), so that a profile written here opens with any other
// Fernet implementation and the other way round.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

class Fernet {
  public:
    // A fresh random key in its standard text form: 32 bytes in URL-safe Base64 with padding.
    static std::string generate_key();
    // The cipher for a key in its standard text form; nothing when the text is no valid key.
    static std::optional<Fernet> from_key(std::string_view key);

    // A new token for `plaintext`, stamped with the current time and a fresh random IV.
    std::string encrypt(std::string_view plaintext) const;
    // The plaintext of `token`, whatever its age; nothing when the token is damaged, was not
    // made with this key or is not a Fernet token at all.
    std::optional<std::string> decrypt(std::string_view token) const;

  private:
    using Half = std::array<unsigned char, 16>;
    Fernet(const Half& signing_key, const Half& encryption_key)
        : signing_key_(signing_key), encryption_key_(encryption_key) {}

    Half signing_key_;
    Half encryption_key_;
};

}  // namespace kavrel
