// The program's small settings store: the channel tokens, the MAX login and the autostart
// switch, kept encrypted in the data directory as the pair profile.enc and profile.key.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fernet.h"
#include "core/json_fwd.h"

namespace kavrel {

// The access token of each channel; the empty text means no token.
struct Tokens {
    std::string whatsapp;
    std::string max;

    // The token of a channel named in CHANNELS.
    const std::string& of(std::string_view channel) const;
    bool operator==(const Tokens&) const = default;
};

// The MAX sign-in kept between runs: the device id the server knows this installation by and the
// login token. An empty text where none is stored.
struct MaxSession {
    std::string device_id;
    std::string token;

    bool operator==(const MaxSession&) const = default;
};

// Shared by the GUI thread and the engine's worker thread: every read and the whole of every
// write hold one re-entrant lock, so nobody sees a document that is not on disk yet.
class Profile {
  public:
    // Opens (and on first use creates) the profile in `directory`. Refuses, with an AppError, a
    // profile.enc without its key and any pair that does not open; neither file is touched then.
    explicit Profile(std::filesystem::path directory);
    ~Profile();

    const std::filesystem::path& directory() const { return directory_; }
    // The encrypted document, profile.enc.
    const std::filesystem::path& path() const { return path_; }

    // Whether the program registers itself to start at sign-in: the stored switch read for its
    // truth, false while it was never set.
    bool autostart() const;
    void set_autostart(bool enabled);

    // The stored tokens, trimmed of white space.
    Tokens tokens() const;
    // Stores both tokens, trimmed, or neither: AppError 422 for one longer than 512 characters
    // or holding a control character.
    void set_tokens(const Tokens& values);

    // The stored MAX sign-in; a member that is not a text reads as empty.
    MaxSession max_session() const;
    void set_max_session(const MaxSession& session);

    // The tokens a legacy batch file holds in its ":: KeyWhatsApp=", ":: KeyMax=" or ":: Key="
    // comment lines. The file is only read.
    static Tokens read_bat_tokens(const std::filesystem::path& file);

  private:
    // A copy of member `name`, or of `default_value` (null in the first form) when the member is
    // absent. Two forms, because a default argument would need the whole JSON library here.
    Json get(const std::string& name) const;
    Json get(const std::string& name, const Json& default_value) const;
    // Stores `value` as member `name`: the file is written first and only then the document in
    // memory changes, so a failure leaves both as they were.
    void set(const std::string& name, Json value);

    std::filesystem::path directory_;
    std::filesystem::path path_;
    Fernet cipher_;
    mutable std::recursive_mutex mutex_;
    // Held by pointer so that the users of this header, the window among them, need only the
    // JSON type's name and not the library.
    std::unique_ptr<Json> data_;
};

}  // namespace kavrel
