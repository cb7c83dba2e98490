/*
 * Keeps one JSON document of settings in memory and mirrors it, encrypted, to disk. Opening runs
 * open_cipher, which finds or makes the key, and then load_document, which decrypts and checks the
 * document or starts from the defaults. The public getters and setters translate between typed
 * values and members of that document through the private get and set, where the lock is taken.
 * Reading tokens from a batch file stands apart: it is static, touches no profile and leaves
 * storing the result to its caller.
 */
#include "core/profile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/app_error.h"
#include "core/common.h"
#include "core/json.h"
#include "core/json_input.h"
#include "core/private_files.h"
#include "core/text.h"

namespace kavrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* KEY_FILE = "profile.key";
constexpr const char* DOCUMENT_FILE = "profile.enc";
constexpr std::size_t TOKEN_LIMIT = 512;

const char* const MISSING_KEY =
    "Нет data/profile.key. Восстановите всю папку data из своей копии; профиль не перезаписан.";
// Shown for three failures alike: a key that does not parse, a document the key does not decrypt,
// and decrypted text that is not a version 1 document with a tokens object.
const char* const MISMATCHED_PAIR =
    "Не удалось открыть профиль. Нужна согласованная пара profile.enc и profile.key.";
const char* const BAD_TOKEN = "Токен содержит недопустимые символы.";
const char* const NOT_UTF8 = "Файл не является текстом в кодировке UTF-8.";

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot open file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw fs::filesystem_error("cannot read file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return data;
}

// Has to satisfy the checks in load_document: the first set writes this document out with one
// member changed, and the next start reads it back.
Json default_document() {
    return Json{{"version", 1},
                {"tokens", Json{{"whatsapp", ""}, {"max", ""}}},
                {"max_session", Json::object()},
                {"autostart", false}};
}

// The cipher of the profile in `directory`, making its key on first use. A key is made only
// when neither file exists: a document without its key stays refused until the key is back.
Fernet open_cipher(const fs::path& directory) {
    make_private_directory(directory);
    const fs::path key_path = directory / KEY_FILE;
    const bool has_key = fs::exists(key_path);
    if (!has_key && fs::exists(directory / DOCUMENT_FILE)) {
        throw AppError(MISSING_KEY);
    }
    // A key restored from a backup may come back readable by all.
    tighten_private_file(key_path);
    if (!has_key) {
        // atomic_bytes creates the file readable by its owner only.
        atomic_bytes(key_path, Fernet::generate_key());
    }
    auto cipher = Fernet::from_key(read_whole_file(key_path));
    if (!cipher) {
        throw AppError(MISMATCHED_PAIR);
    }
    return *cipher;
}

Json load_document(const Fernet& cipher, const fs::path& path) {
    if (!fs::exists(path)) {
        return default_document();
    }
    const auto plaintext = cipher.decrypt(read_whole_file(path));
    if (!plaintext) {
        throw AppError(MISMATCHED_PAIR);
    }
    Json document = parse_outside_json(*plaintext);
    // The order of the tests matters: indexing an array by name throws, and indexing an object
    // that lacks the name would add a null member, so is_object and contains come first.
    const bool valid = document.is_object() && document.contains("version") &&
                       document["version"].is_number() && document["version"] == 1 &&
                       document.contains("tokens") && document["tokens"].is_object();
    if (!valid) {
        throw AppError(MISMATCHED_PAIR);
    }
    return document;
}

// A token as it is stored: trimmed, valid UTF-8, at most TOKEN_LIMIT code points and free of
// control characters.
std::string checked_token(std::string_view value) {
    std::string token = trim_space(value);
    const auto code_points = decode_utf8(token);
    if (!code_points || code_points->size() > TOKEN_LIMIT) {
        throw AppError(BAD_TOKEN, status::unprocessable);
    }
    // Trimming came first, so a line end pasted after the token is no error: "abc\n" is stored as
    // "abc", while "ab\tc" is refused because the tab is 9.
    for (const char32_t c : *code_points) {
        if (c < 32) {
            throw AppError(BAD_TOKEN, status::unprocessable);
        }
    }
    return token;
}

bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// The lines of `text`, split at every Unicode line boundary; CR LF counts as one.
std::vector<std::string> split_lines(std::u32string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_line_break(text[i])) {
            continue;
        }
        // An empty line between two breaks is kept, but a break at the very end adds none:
        // "a\r\n\nb\n" gives "a", "" and "b".
        lines.push_back(encode_utf8(text.substr(start, i - start)));
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
            ++i;
        }
        start = i + 1;
    }
    if (start < text.size()) {
        lines.push_back(encode_utf8(text.substr(start)));
    }
    return lines;
}

}  // namespace

const std::string& Tokens::of(std::string_view channel) const {
    if (channel == "whatsapp") {
        return whatsapp;
    }
    if (channel == "max") {
        return max;
    }
    throw std::invalid_argument("unknown channel " + std::string(channel));
}

// The members are initialised in the order the class declares them, whatever is written here:
// cipher_ needs directory_, and load_document needs both cipher_ and path_, so that order in the
// header must stay.
Profile::Profile(fs::path directory)
    : directory_(std::move(directory)),
      path_(directory_ / DOCUMENT_FILE),
      cipher_(open_cipher(directory_)),
      data_(std::make_unique<Json>(load_document(cipher_, path_))) {}

// Defined here because the header only names Json, and unique_ptr needs the complete type to
// delete it.
Profile::~Profile() = default;

Json Profile::get(const std::string& name) const {
    return get(name, Json());
}

// Returns a copy made under the lock, so the caller can go on with it while another thread stores.
// The document is always an object, as load_document accepts nothing else.
Json Profile::get(const std::string& name, const Json& default_value) const {
    std::lock_guard lock(mutex_);
    const auto member = data_->find(name);
    return member != data_->end() ? *member : default_value;
}

void Profile::set(const std::string& name, Json value) {
    // The lock covers copy, write and swap: two threads storing different members would otherwise
    // start from the same document, and the later write would drop the earlier one's change.
    std::lock_guard lock(mutex_);
    Json next = *data_;
    next[name] = std::move(value);
    atomic_bytes(path_, cipher_.encrypt(next.dump()));
    *data_ = std::move(next);
}

bool Profile::autostart() const {
    return json_truthy(get("autostart", false));
}

void Profile::set_autostart(bool enabled) {
    set("autostart", enabled);
}

Tokens Profile::tokens() const {
    const Json stored = get("tokens", Json::object());
    const auto token = [&](const char* channel) {
        // Only texts are ever stored; anything else found there counts as no token.
        if (!stored.is_object() || !stored.contains(channel) || !stored[channel].is_string()) {
            return std::string();
        }
        return trim_space(stored[channel].get<std::string>());
    };
    return Tokens{token("whatsapp"), token("max")};
}

void Profile::set_tokens(const Tokens& values) {
    const std::string whatsapp = checked_token(values.whatsapp);
    const std::string max = checked_token(values.max);
    set("tokens", Json{{"whatsapp", whatsapp}, {"max", max}});
}

MaxSession Profile::max_session() const {
    const Json stored = get("max_session", Json::object());
    const auto text = [&](const char* name) {
        const Json& value = json_member(stored, name);
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    return MaxSession{text("deviceId"), text("token")};
}

void Profile::set_max_session(const MaxSession& session) {
    set("max_session", Json{{"deviceId", session.device_id}, {"token", session.token}});
}

Tokens Profile::read_bat_tokens(const fs::path& file) {
    std::string text = read_whole_file(file);
    // With the byte order mark left in, the first line would not start with a prefix and its token
    // would be missed.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    const auto code_points = decode_utf8(text);
    if (!code_points) {
        throw AppError(NOT_UTF8, status::unprocessable);
    }
    constexpr std::string_view max_prefix = ":: KeyMax=";
    constexpr std::string_view whatsapp_prefix = ":: KeyWhatsApp=";
    constexpr std::string_view shared_prefix = ":: Key=";

    Tokens tokens;
    bool has_own = false;
    std::optional<std::string> shared;
    for (const std::string& line : split_lines(*code_points)) {
        const std::string_view view = line;
        if (view.starts_with(max_prefix)) {
            tokens.max = trim_space(view.substr(max_prefix.size()));
            has_own = true;
        } else if (view.starts_with(whatsapp_prefix)) {
            tokens.whatsapp = trim_space(view.substr(whatsapp_prefix.size()));
            has_own = true;
        } else if (!shared && view.starts_with(shared_prefix)) {
            shared = trim_space(view.substr(shared_prefix.size()));
        }
    }
    // The shared key fills both tokens only when no channel line was seen, even an empty one: "::
    // Key=A" with ":: KeyMax=B" gives max "B" and an empty whatsapp. Of several shared lines the
    // first counts, of several lines for one channel the last.
    if (!has_own && shared) {
        tokens = Tokens{*shared, *shared};
    }
    return tokens;
}

}  // namespace kavrel
