// The WhatsApp client interface over the Node bridge process (whatsapp-bridge/bridge.mjs).
//
// One client is one run of `node bridge.mjs --db <database> --name <client name>`. The two sides
// speak JSON lines: requests on the bridge's standard input, answers and events on its standard
// output, as whatsapp-bridge/protocol.json describes them (the bridge takes its names from there,
// and this client's tests check its names against it). Nothing else ever reaches the bridge's
// standard output; its standard error carries its own log and is discarded. Nothing from a
// message or a number ever becomes part of the command line.
//
// A logout leaves no link behind: the bridge forgets it even when the server cannot be told,
// and when no bridge runs (or it does not answer) the client removes the session database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/whatsapp.h"
#include "core/json.h"

namespace kavrel {

class ChildProcess;

// Where Node.js and the installed bridge are.
struct BridgeSetup {
    std::filesystem::path node;
    std::filesystem::path script;  // bridge.mjs
};

// How long each request may take before the bridge counts as not answering.
struct BridgeTimeouts {
    std::chrono::milliseconds lookup{30'000};
    std::chrono::milliseconds send{60'000};
    std::chrono::milliseconds logout{30'000};
    std::chrono::milliseconds pairing_code{30'000};
    // For the answer to a stop and again for the bridge to end; then it is killed.
    std::chrono::milliseconds stop{5'000};
};

// Finds Node.js (in `program_directory`, else in the first of `search_path` that has it) and the
// bridge installed with its modules in `program_directory`/whatsapp-bridge. Raises
// WhatsAppLoadError with the kind NodeNotFound, BridgeNotFound or BridgeModulesMissing.
BridgeSetup find_bridge(const std::filesystem::path& program_directory,
                        const std::vector<std::filesystem::path>& search_path);

// Cuts the bridge's output into lines (at LF, a CR before it dropped) and hands each non-empty
// one to `handle`, which says whether it is the protocol.
class BridgeLines {
  public:
    explicit BridgeLines(std::function<bool(const std::string&)> handle)
        : handle_(std::move(handle)) {}
    // False once a line is not the protocol or an unfinished line has grown past any line of it.
    bool feed(std::string_view chunk);

  private:
    std::function<bool(const std::string&)> handle_;
    std::string buffer_;
};

class BridgeLibrary final : public WhatsAppLibrary {
  public:
    explicit BridgeLibrary(BridgeSetup setup, BridgeTimeouts timeouts = {})
        : setup_(std::move(setup)), timeouts_(timeouts) {}

    std::shared_ptr<WhatsAppClient> create_client(const std::filesystem::path& database,
                                                  const std::string& name) override;

  private:
    BridgeSetup setup_;
    BridgeTimeouts timeouts_;
};

class BridgeClient final : public WhatsAppClient {
  public:
    // Starts nothing: the bridge runs only inside `connect`.
    BridgeClient(BridgeSetup setup, BridgeTimeouts timeouts, std::filesystem::path database,
                 std::string name);
    ~BridgeClient() override;

    void on_qr(QrCallback callback) override;
    void on_event(WhatsAppEventKind kind, EventCallback callback) override;
    void on_pairing_code(PairingCodeCallback callback) override;
    // Runs the bridge and reads its output on the calling thread, which is where the callbacks
    // are called. Returns once the bridge has ended; raises when it wrote something that is not
    // the protocol or ended with a failure without being asked to stop, WhatsAppStartFailure
    // when it could not be started or so ended before its first line, and WhatsAppLoadError
    // when it could not load its modules.
    void connect() override;
    std::optional<WhatsAppAccount> own_account() override;
    std::vector<WhatsAppContact> lookup(const std::string& phone) override;
    std::string send_text(const std::string& jid, const std::string& text) override;
    void request_pairing_code(const std::string& phone) override;
    void logout() override;
    void stop() override;

    // Handles one line of the bridge's output, as connect does; false when it is not the
    // protocol. Public so that the fuzz target can feed it lines without a process.
    bool handle_line(const std::string& line);

  private:
    struct Pending {
        bool done = false;
        Json result;
        std::optional<std::string> error;
    };

    Json _request(Json request, std::chrono::milliseconds timeout);
    void _emit(WhatsAppEventKind kind, std::optional<int> reason = std::nullopt,
               std::optional<int> http_status = std::nullopt);
    void _finish(const std::string& reason);
    // Kills the bridge and waits (at most the stop time) for the reading to see its end.
    void _end_process();

    const BridgeSetup setup_;
    const BridgeTimeouts timeouts_;
    const std::filesystem::path database_;
    const std::string name_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    QrCallback qr_callback_;
    PairingCodeCallback pairing_code_callback_;
    std::map<WhatsAppEventKind, EventCallback> callbacks_;
    std::optional<WhatsAppAccount> account_;
    std::shared_ptr<ChildProcess> process_;
    bool stop_requested_ = false;
    bool ended_ = false;
    std::optional<std::string> load_failure_;  // the kind the bridge named
    std::int64_t next_id_ = 0;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;

    std::mutex write_mutex_;  // one request line at a time on the bridge's input
};

}  // namespace kavrel
