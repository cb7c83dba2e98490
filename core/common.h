// The small vocabulary every module speaks: the error type, the channel state record, the
// channel names, the validators, crash-safe file replacement, QR images and the contract of a
// messenger adapter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kavrel {

// One JSON type for the whole program: member order is kept, which the profile, the MAX frames
// and the site's request bodies rely on.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// The program's one failure type. `what()` is the Russian text shown to the user unchanged.
class AppError : public std::runtime_error {
  public:
    explicit AppError(const std::string& message, int status = 500, bool attempted = false)
        : std::runtime_error(message), status(status), attempted(attempted) {}

    int status;
    // True when the failure happened while or after a message was handed to a messenger.
    bool attempted;
};

enum class Phase { idle, starting, qr, ready, error };
std::string_view phase_name(Phase phase);

struct ChannelState {
    Phase phase = Phase::idle;
    std::string detail = "Не подключён";
    std::string account;
    std::optional<Bytes> qr;  // PNG bytes while the phase is qr
    bool auto_reconnect = true;

    bool operator==(const ChannelState&) const = default;
};

inline constexpr std::array<std::string_view, 2> CHANNELS{"whatsapp", "max"};
inline constexpr std::chrono::seconds HOST_DELAY{40};

// Texts that come from failures are cut to this many code points before they are stored or shown.
inline constexpr std::size_t FAILURE_TEXT_LIMIT = 1000;

// The first `limit` code points of UTF-8 text (invalid bytes count as one each and are kept).
std::string cut_text(std::string_view text, std::size_t limit = FAILURE_TEXT_LIMIT);

// Unicode white space as the validators, the profile and the workbook reader understand it:
// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_space(char32_t c);
// `text` without leading and trailing white space of that set.
std::string trim_space(std::string_view text);

// UTF-8 <-> code points. `decode_utf8` refuses invalid UTF-8 (including encoded surrogates) by
// returning nothing; `decode_utf8_lenient` accepts encoded surrogates (as JSON texts can carry
// them) but refuses everything else that is invalid.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::optional<std::u32string> decode_utf8_lenient(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The wall clock in seconds since the Unix epoch, as journal and receipt times are stored.
double wall_clock_seconds();

// Member `name` of `value`, or null when `value` is no object or lacks it.
const Json& json_member(const Json& value, std::string_view name);
// JSON truthiness: false for null, false, 0, and empty text, arrays and objects.
bool json_truthy(const Json& value);

// Runs its function when the scope ends, however it ends (a task's cancellation included).
template <class F>
class OnExit {
  public:
    explicit OnExit(F on_exit) : on_exit_(std::move(on_exit)) {}
    ~OnExit() { on_exit_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

  private:
    F on_exit_;
};

// A new random (version 4) UUID in its 36-character lowercase text form.
std::string random_uuid();
// The same without its hyphens: 32 lowercase hexadecimal digits.
std::string random_uuid_hex();

// Validators. A null (or discarded) value stands for an absent one.
std::string phone_number(const Json& value);
std::string message_text(const Json& value);

// Who may read and write a file that atomic_bytes writes. The program's own state (the profile and
// its key) is its owner's alone; a file the user saves to use elsewhere (an export, a template)
// gets the permissions any program would give it: read and write for all, less the umask.
enum class FileAccess { owner_only, usual };

// Replaces the file at `path` with `data` so that it holds either its old or its new content.
void atomic_bytes(const std::filesystem::path& path, std::string_view data,
                  FileAccess access = FileAccess::owner_only);

// Thrown by qr_png when the value cannot be read; deliberately not an AppError.
class QrDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a messenger gives for a QR login (a text or bytes) as PNG image bytes.
Bytes qr_png(std::string_view text);
Bytes qr_png(const Bytes& bytes);

// The contract each messenger adapter fulfils for the engine and the hosted worker. Every member
// is used on the engine's worker loop.
class ChannelAdapter {
  public:
    virtual ~ChannelAdapter() = default;

    // Read on every tick; the engine writes it only in demonstration mode and on connect.
    virtual ChannelState& state() = 0;
    // Signs in; a failure of the sign-in becomes phase error, only cancellation escapes (and a
    // failure of the first close).
    virtual Awaitable<void> connect() = 0;
    // Sends `text` to `phone` and returns the messenger's id of the message.
    virtual Awaitable<std::string> send(std::string phone, std::string text) = 0;
    // Signs out as far as possible, closes, and leaves the state idle with auto_reconnect off.
    virtual Awaitable<void> disconnect() = 0;
    // Ends the connection without signing out; the state stays as it is.
    virtual Awaitable<void> close() = 0;
};

}  // namespace kavrel
