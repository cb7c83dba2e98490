// The WhatsApp channel: the adapter behind the channel contract and the small client interface
// it drives. The protocol, the pairing and the stored session belong to the client library; the
// adapter only runs its blocking connect on a thread of its own, mirrors its events in the
// channel state and hands every other blocking call to the loop's pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/channel_adapter.h"
#include "core/channel_state.h"
#include "core/lifeline.h"
#include "core/loop.h"

namespace kavrel {

// A failure to load the client library. `kind` names what was missing or broken; it is shown to
// the user inside the load failure text.
class WhatsAppLoadError : public std::runtime_error {
  public:
    WhatsAppLoadError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind(std::move(kind)) {}
    std::string kind;
};

// The client ended with a failure before it said anything at all: nothing tells why, and a
// client that keeps doing so cannot start here (a broken installation, a runtime that dies at
// once). The adapter counts such runs instead of reconnecting for ever.
class WhatsAppStartFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server refused a sent message in its acknowledgement: the message was not accepted, so
// nothing reached the recipient. `code` is the server's error code, a short word of letters,
// digits, "_" and "-".
class WhatsAppRefusal : public std::runtime_error {
  public:
    explicit WhatsAppRefusal(std::string code)
        : std::runtime_error("WhatsApp refused the message with code " + code),
          code(std::move(code)) {}
    std::string code;
};

// A code request refused by the server or by the bridge. `reason` is a short word: no_sign_in
// (no sign-in waits for a code), not_registered, rate_limited, or the server's own error code.
class WhatsAppPairingRefusal : public std::runtime_error {
  public:
    explicit WhatsAppPairingRefusal(std::string reason)
        : std::runtime_error("WhatsApp gave no pairing code: " + reason),
          reason(std::move(reason)) {}
    std::string reason;
};

enum class WhatsAppEventKind {
    connected,
    disconnected,
    logged_out,
    temporary_ban,
    stream_replaced,
    client_outdated,
    connect_failure,
};

struct WhatsAppEvent {
    WhatsAppEventKind kind;
    std::optional<int> reason;  // connect failures only; may be absent
    // Connect failures only: the HTTP status given instead of the WebSocket upgrade, which a
    // proxy or a captive portal gives as well as WhatsApp. It is no close reason of WhatsApp's.
    std::optional<int> http_status = std::nullopt;
};

// The signed-in account as the library knows it.
struct WhatsAppAccount {
    std::optional<std::string> push_name;
};

// One answer of a number lookup.
struct WhatsAppContact {
    bool exists = false;
    std::string jid;
};

// The raw pairing data of a QR login: the text of the code, or bytes.
using QrData = std::variant<std::string, Bytes>;

// A code to link the account by its phone number, and how long it stays valid.
struct WhatsAppPairingCode {
    std::string code;
    std::chrono::seconds valid;
};

// One client of the library, bound to one session database. Callbacks are registered before
// `connect` and called on the library's own threads, never on the caller's.
class WhatsAppClient {
  public:
    using QrCallback = std::function<void(WhatsAppClient&, const QrData&)>;
    using EventCallback = std::function<void(WhatsAppClient&, const WhatsAppEvent&)>;
    using PairingCodeCallback = std::function<void(WhatsAppClient&, const WhatsAppPairingCode&)>;

    virtual ~WhatsAppClient() = default;

    virtual void on_qr(QrCallback callback) = 0;
    virtual void on_pairing_code(PairingCodeCallback callback) = 0;
    virtual void on_event(WhatsAppEventKind kind, EventCallback callback) = 0;
    // Blocks while the client runs and returns once it has stopped; raises when it cannot run,
    // WhatsAppLoadError when the library turns out not to load, WhatsAppStartFailure when it
    // failed before it said anything.
    virtual void connect() = 0;
    // The signed-in account, when known.
    virtual std::optional<WhatsAppAccount> own_account() = 0;
    // `phone` is digits only. An empty result means the number is not on WhatsApp.
    virtual std::vector<WhatsAppContact> lookup(const std::string& phone) = 0;
    // Returns the id of the sent message (empty when the library gave none); raises
    // WhatsAppRefusal when the server refused the message.
    virtual std::string send_text(const std::string& jid, const std::string& text) = 0;
    // While the login waits for a QR scan: asks the server for a code that links the account of
    // `phone` (digits only) when typed on that phone. The code comes through the pairing code
    // callback before this returns; raises WhatsAppPairingRefusal when it was refused.
    virtual void request_pairing_code(const std::string& phone) = 0;
    virtual void logout() = 0;
    // Ends the connection and makes `connect` return.
    virtual void stop() = 0;
};

// What a loaded library offers: the means to create clients.
class WhatsAppLibrary {
  public:
    virtual ~WhatsAppLibrary() = default;
    virtual std::shared_ptr<WhatsAppClient> create_client(const std::filesystem::path& database,
                                                          const std::string& name) = 0;
};

// Loads the library; raises (WhatsAppLoadError or another failure) when it cannot.
using WhatsAppLoader = std::function<std::shared_ptr<WhatsAppLibrary>()>;

// The library the program uses: the Node bridge installed beside the executable.
std::shared_ptr<WhatsAppLibrary> load_whatsapp_bridge();

// Removes the session database `database` and its SQLite journal, so that nothing of the linked
// account is left; a file that is not there is fine. Raises std::system_error when one cannot be
// removed. Needs no library: the link must go also where none loads.
void remove_whatsapp_session(const std::filesystem::path& database);

class WhatsAppAdapter final : public ChannelAdapter {
  public:
    // The name of the library in the connect failure text.
    static constexpr const char* LIBRARY_NAME = "Baileys";
    static constexpr Clock::duration THREAD_WAIT = std::chrono::seconds(5);
    // Runs in a row that fail before the client says anything, after which the client counts as
    // unable to start: a load failure, without automatic reconnection.
    static constexpr int START_FAILURES_FOR_LOAD_FAILURE = 3;

    // `loop` is the engine loop every member runs on; `thread_wait` is how long `close` waits
    // for the previous connection thread. Construction does no input or output and does not load
    // the library.
    WhatsAppAdapter(Loop& loop, std::filesystem::path directory, std::function<void()> changed = {},
                    WhatsAppLoader load_library = load_whatsapp_bridge,
                    Clock::duration thread_wait = THREAD_WAIT);
    WhatsAppAdapter(const WhatsAppAdapter&) = delete;
    WhatsAppAdapter& operator=(const WhatsAppAdapter&) = delete;

    ChannelState& state() override { return state_; }
    Awaitable<void> connect() override;
    Awaitable<std::string> send(std::string phone, std::string text) override;
    Awaitable<void> disconnect() override;
    Awaitable<void> close() override;
    // Valid only while the phase is qr; the code or the reason there is none lands in
    // `state().pairing`, and a new code replaces the one shown.
    Awaitable<void> request_pairing_code(std::string phone) override;

  private:
    // The thread "WhatsApp" running one client's blocking connect.
    struct ConnectionThread;
    // The fields an update sets; absent ones stay as they are.
    struct Update {
        std::optional<Phase> phase;
        std::optional<std::string> detail;
        std::optional<std::string> account;
        std::optional<std::optional<Bytes>> qr;
        std::optional<bool> auto_reconnect;
        std::optional<PairingState> pairing = std::nullopt;
        bool start_failure = false;  // the run failed before the client said anything
        // The detail instead of `detail` while no connection of this run has been made yet.
        std::optional<std::string> detail_before_first_connection = std::nullopt;
    };
    // What the library's threads post their updates through: the loop of the connect that
    // registered them, and a watch of the adapter, empty once the adapter has gone.
    struct Target {
        Poster poster;
        std::weak_ptr<WhatsAppAdapter> adapter;
    };

    static void _publish(const Target& target, int generation, Update update);
    void _apply(int generation, const Update& update);
    void _replace_state(ChannelState state);
    void _register_callbacks(WhatsAppClient& client, const Target& target, int generation);
    void _start_thread(std::shared_ptr<WhatsAppClient> client, const Target& target,
                       int generation);

    Loop& loop_;
    std::filesystem::path directory_;
    std::function<void()> changed_;
    ChannelState state_;
    std::shared_ptr<WhatsAppClient> client_;
    std::shared_ptr<ConnectionThread> thread_;
    int generation_ = 0;
    int start_failures_ = 0;       // runs in a row that failed before the client said anything
    bool ever_connected_ = false;  // some client of this run reached `ready`
    WhatsAppLoader load_library_;
    Clock::duration thread_wait_;
    // Updates posted onto the loop watch this: they do nothing once the adapter has gone.
    const Lifeline<WhatsAppAdapter> lifeline_{this};
};

}  // namespace kavrel
