/*
 * Runs a Node.js script as a child process and speaks to it in JSON, one object per line, to offer
 * the WhatsApp client interface. The thread that calls `connect` starts the process and then reads
 * its output until it ends, passing events to the registered callbacks and answers to the requests
 * waiting for them. Requests come from other threads: each writes a line under a fresh id and
 * blocks until the reading thread, its timeout or the end of the process releases it. `mutex_`
 * guards the state both sides share, and `changed_` wakes the waiting ones. Callbacks must be
 * registered before `connect`, and a callback must not make a request, because it runs on the very
 * thread that would read the answer.
 */
#include "channels/whatsapp_bridge.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "channels/child_process.h"
#include "channels/program_search.h"
#include "core/json_input.h"

namespace kavrel {

namespace {

// A line longer than this is not the protocol (QR texts and answers are far shorter).
constexpr std::size_t MAX_LINE = 1 << 20;

// The absolute entries of the PATH environment variable; relative ones would make the program
// depend on whatever folder it was started in.
std::vector<std::filesystem::path> search_path() {
    // With ":" as the separator, "/usr/bin:bin:/opt" gives /usr/bin and /opt: "bin" is relative
    // and skipped, as is an empty entry. The last entry has no separator behind it, so the search
    // result is capped at the text's size.
    const std::filesystem::path::string_type text = path_variable();
    std::vector<std::filesystem::path> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(PATH_SEPARATOR, start), text.size());
        const std::filesystem::path entry(text.substr(start, end - start));
        if (entry.is_absolute()) {
            entries.push_back(entry);
        }
        start = end + 1;
    }
    return entries;
}

// Copies the UTF-8 bytes as they are, so that a path with letters beyond ASCII does not depend on
// the locale or code page when it becomes an argument of the child process.
std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Compares with '0' and '9' directly, so no locale can let other characters pass. Empty text
// fails, and so does "+49", because of the plus sign.
bool ascii_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The server's error code of a refused message is shown to the user: a short word.
bool server_error_code(const Json& code) {
    // The type test must come first: taking a string reference from another JSON type throws. A
    // code sent as a JSON number is therefore unreadable, like one that is empty or has 33
    // characters.
    if (!code.is_string()) {
        return false;
    }
    const std::string& text = code.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// A pairing code is what the user types on the phone: a few letters and digits.
bool pairing_code_text(const Json& code) {
    if (!code.is_string()) {
        return false;
    }
    const std::string& text = code.get_ref<const std::string&>();
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// The kind of a load failure is shown to the user: a short name of letters only.
bool failure_kind_name(const Json& kind) {
    // Callers must have checked that `kind` is a string, otherwise this throws.
    const std::string& text = kind.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// Events that carry nothing but their name. "connected" and "failure" are absent because they
// bring data, which `handle_line` reads in branches of their own.
const std::map<std::string, WhatsAppEventKind>& plain_events() {
    static const std::map<std::string, WhatsAppEventKind> events = {
        {"disconnected", WhatsAppEventKind::disconnected},
        {"logged_out", WhatsAppEventKind::logged_out},
        {"temporary_ban", WhatsAppEventKind::temporary_ban},
        {"stream_replaced", WhatsAppEventKind::stream_replaced},
        {"client_outdated", WhatsAppEventKind::client_outdated},
    };
    return events;
}

}  // namespace

// Looks for Node.js beside the program first, then in the order of `search_path`, so an installed
// copy wins over the one of the system. The checks run in the order node, script, modules, and the
// first that fails decides the kind in the error: with both Node.js and the script absent, the
// user sees NodeNotFound.
BridgeSetup find_bridge(const std::filesystem::path& program_directory,
                        const std::vector<std::filesystem::path>& search_path) {
    BridgeSetup setup;
    setup.node = program_directory / NODE_PROGRAM;
    if (!is_program(setup.node)) {
        const auto found =
            std::find_if(search_path.begin(), search_path.end(),
                         [](const auto& entry) { return is_program(entry / NODE_PROGRAM); });
        if (found == search_path.end()) {
            throw WhatsAppLoadError("NodeNotFound",
                                    "Node.js is neither beside the program nor on the path");
        }
        setup.node = *found / NODE_PROGRAM;
    }
    const std::filesystem::path bridge = program_directory / "whatsapp-bridge";
    setup.script = bridge / "bridge.mjs";
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // installed, and the user gets a load failure with a readable kind.
    if (!std::filesystem::is_regular_file(setup.script, error)) {
        throw WhatsAppLoadError("BridgeNotFound", "the WhatsApp bridge is not installed");
    }
    // The library is the one package the bridge needs; its session store is built into Node.js.
    if (!std::filesystem::is_regular_file(
            bridge / "node_modules" / "@whiskeysockets" / "baileys" / "package.json", error)) {
        throw WhatsAppLoadError("BridgeModulesMissing",
                                "the WhatsApp bridge's modules are not installed");
    }
    return setup;
}

// Only locates the files; a client's `connect` starts the process. The path is read anew on each
// call, so a later load sees a changed environment.
std::shared_ptr<WhatsAppLibrary> load_whatsapp_bridge() {
    return std::make_shared<BridgeLibrary>(find_bridge(executable_directory(), search_path()));
}

std::shared_ptr<WhatsAppClient> BridgeLibrary::create_client(const std::filesystem::path& database,
                                                             const std::string& name) {
    return std::make_shared<BridgeClient>(setup_, timeouts_, database, name);
}

BridgeClient::BridgeClient(BridgeSetup setup, BridgeTimeouts timeouts,
                           std::filesystem::path database, std::string name)
    : setup_(std::move(setup)),
      timeouts_(timeouts),
      database_(std::move(database)),
      name_(std::move(name)) {}

BridgeClient::~BridgeClient() = default;

// The lock is needed because the reading thread copies the callback under the same mutex. A second
// registration replaces the first.
void BridgeClient::on_qr(QrCallback callback) {
    std::lock_guard guard(mutex_);
    qr_callback_ = std::move(callback);
}

void BridgeClient::on_event(WhatsAppEventKind kind, EventCallback callback) {
    std::lock_guard guard(mutex_);
    callbacks_[kind] = std::move(callback);
}

void BridgeClient::on_pairing_code(PairingCodeCallback callback) {
    std::lock_guard guard(mutex_);
    pairing_code_callback_ = std::move(callback);
}

// Returns normally when the bridge ends with code 0 or was asked to stop, and throws otherwise.
// The kind of exception tells the caller whether the library failed to load, the bridge failed
// before it spoke, or a run broke off later.
void BridgeClient::connect() {
    std::shared_ptr<ChildProcess> process;
    {
        // The test and the start share one lock, so a concurrent `stop` either comes first and is
        // seen here, or finds `process_` set and can end it.
        std::lock_guard guard(mutex_);
        if (stop_requested_ || process_) {
            return;  // stopped before it ran; a client runs once
        }
        try {
            process_ = std::make_shared<ChildProcess>(
                setup_.node, std::vector<std::string>{utf8_path(setup_.script), "--db",
                                                      utf8_path(database_), "--name", name_});
        } catch (const std::exception& failure) {
            ended_ = true;
            throw WhatsAppStartFailure(std::string("the WhatsApp bridge could not be started: ") +
                                       failure.what());
        }
        // The reading below uses this copy without holding the mutex; a blocking read under the
        // lock would shut out every request and `stop`.
        process = process_;
    }

    bool garbage = false;
    bool spoke = false;  // a line of the protocol came
    try {
        BridgeLines lines([this, &spoke](const std::string& line) {
            // The line is handled before `spoke` is combined with the result: written as `spoke ||
            // handle_line(line)`, every line after the first good one would be skipped.
            const bool protocol = handle_line(line);
            spoke = spoke || protocol;
            return protocol;
        });
        std::vector<char> chunk(64 * 1024);
        while (!garbage) {
            const std::size_t got = process->read(chunk.data(), chunk.size());
            if (got == 0) {
                break;
            }
            garbage = !lines.feed(std::string_view(chunk.data(), got));
        }
    } catch (...) {
        // A callback failed: the bridge must not outlive the reading, nor requests wait for it.
        process->kill();
        process->wait();
        _finish("the WhatsApp bridge's output could not be handled");
        throw;
    }
    // Nobody reads the output any more, so a bridge that goes on writing might never end by
    // itself, and the wait below would hang.
    if (garbage) {
        process->kill();
    }
    // The wait comes before `_finish`, so on this path `ended_` means that the process is gone.
    // `logout` relies on that order when it removes the session database after ending the bridge.
    const int code = process->wait();
    _finish("the WhatsApp bridge has ended");
    // Checked before the exit code, which says nothing useful about a process that was just
    // killed.
    if (garbage) {
        throw std::runtime_error("the WhatsApp bridge wrote something outside its protocol");
    }
    std::optional<std::string> load_failure;
    {
        std::lock_guard guard(mutex_);
        load_failure = load_failure_;
    }
    if (load_failure) {
        // No reconnection can mend an installation: this is the library failing to load.
        throw WhatsAppLoadError(*load_failure, "the WhatsApp bridge could not load its modules");
    }
    bool asked;
    {
        std::lock_guard guard(mutex_);
        asked = stop_requested_;
    }
    // Code 1 without a single protocol line gives WhatsAppStartFailure; code 1 after some event
    // gives a plain runtime_error. After a stop request any code is accepted, since a killed
    // process may well report a failure.
    if (code != 0 && !asked) {
        const std::string ended = "the WhatsApp bridge ended with code " + std::to_string(code);
        if (!spoke) {
            throw WhatsAppStartFailure(ended + " before it said anything");
        }
        throw std::runtime_error(ended);
    }
}

// Splits the stream into lines, whatever the chunk borders are. The chunk `{"a":1}\n{"b"` hands
// over the first object and keeps the four characters `{"b"` until the next call brings the rest.
// Returns false once a line is refused, and the lines after it are not handled.
bool BridgeLines::feed(std::string_view chunk) {
    buffer_.append(chunk);
    std::size_t start = 0;
    bool protocol = true;
    for (std::size_t end; protocol && (end = buffer_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = buffer_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines are skipped without reaching the handler, so they neither break the protocol
        // nor count as the bridge having spoken.
        protocol = line.empty() || handle_(line);
    }
    buffer_.erase(0, start);
    // What remains is an unfinished line. The limit, 1048576 bytes, keeps a bridge that never
    // sends a line break from filling the memory.
    return protocol && buffer_.size() <= MAX_LINE;
}

// Returns false only for a line outside the protocol, upon which `connect` kills the bridge. A
// message with an "id" is the answer to a request, even if it also names an event; the others must
// name an event.
bool BridgeClient::handle_line(const std::string& line) {
    const Json message = parse_outside_json(line);
    if (!message.is_object()) {
        return false;
    }
    if (message.contains("id")) {
        if (!message["id"].is_number_integer()) {
            return false;
        }
        std::lock_guard guard(mutex_);
        const auto found = pending_.find(message["id"].get<std::int64_t>());
        if (found == pending_.end()) {
            return true;  // the late answer of a request that has given up
        }
        Pending& pending = *found->second;
        if (message.contains("error")) {
            const Json& error = message["error"];
            // An error that is not a string is kept as its JSON text, so the request still fails
            // with something to show.
            pending.error = error.is_string() ? error.get<std::string>() : error.dump();
        } else {
            // An answer without a result counts as null, which `request_pairing_code` takes as
            // success.
            pending.result = message.value("result", Json());
        }
        // The waiting request shares ownership of its entry, so it can still read it after the
        // removal from the map. All waiters are woken because they share one condition, and each
        // checks its own flag.
        pending.done = true;
        pending_.erase(found);
        changed_.notify_all();
        return true;
    }

    const auto event = message.find("event");
    if (event == message.end() || !event->is_string()) {
        return false;
    }
    const std::string name = event->get<std::string>();
    if (name == "qr") {
        const auto data = message.find("data");
        if (data == message.end() || !data->is_string()) {
            return false;
        }
        // The callback is copied under the lock and called outside it, since it may use the
        // client, for example `own_account`, which takes the same mutex.
        QrCallback callback;
        {
            std::lock_guard guard(mutex_);
            callback = qr_callback_;
        }
        if (callback) {
            callback(*this, QrData(data->get<std::string>()));
        }
    } else if (name == "pairing_code") {
        const auto code = message.find("code");
        const auto valid = message.find("valid_s");
        // Each type is tested before its value is read. The validity must lie between 1 and 3600
        // seconds, so the later conversion to int cannot overflow.
        if (code == message.end() || !pairing_code_text(*code) || valid == message.end() ||
            !valid->is_number_integer() || valid->get<std::int64_t>() <= 0 ||
            valid->get<std::int64_t>() > 3600) {
            return false;
        }
        PairingCodeCallback callback;
        {
            std::lock_guard guard(mutex_);
            callback = pairing_code_callback_;
        }
        if (callback) {
            callback(*this, WhatsAppPairingCode{code->get<std::string>(),
                                                std::chrono::seconds(valid->get<int>())});
        }
    } else if (name == "connected") {
        const auto push_name = message.find("name");
        // Starts empty, so a connection that brings no name also clears the name of an earlier
        // one.
        WhatsAppAccount account;
        if (push_name != message.end() && push_name->is_string()) {
            account.push_name = push_name->get<std::string>();
        }
        {
            // Stored before the event goes out, so that a callback for `connected` already gets
            // this account from `own_account`.
            std::lock_guard guard(mutex_);
            account_ = std::move(account);
        }
        _emit(WhatsAppEventKind::connected);
    } else if (name == "failure") {
        // Either a close reason of the protocol or the HTTP status given instead of the upgrade.
        const auto number = [&message](const char* key) -> std::optional<int> {
            const auto found = message.find(key);
            if (found == message.end() || !found->is_number_integer()) {
                return std::nullopt;
            }
            return found->get<int>();
        };
        _emit(WhatsAppEventKind::connect_failure, number("reason"), number("http_status"));
    } else if (name == "load_failed") {
        const auto kind = message.find("kind");
        if (kind == message.end() || !kind->is_string() || !failure_kind_name(*kind)) {
            return false;
        }
        // Only noted here; `connect` throws it once the process has ended, ahead of any judgement
        // by exit code.
        std::lock_guard guard(mutex_);
        load_failure_ = kind->get<std::string>();
    } else if (const auto plain = plain_events().find(name); plain != plain_events().end()) {
        _emit(plain->second);
    }
    // Events this side does not know are skipped, so that the bridge may say more than we use.
    return true;
}

// Looks the callback up under the lock and calls it without; a kind nobody registered for is
// dropped silently.
void BridgeClient::_emit(WhatsAppEventKind kind, std::optional<int> reason,
                         std::optional<int> http_status) {
    EventCallback callback;
    {
        std::lock_guard guard(mutex_);
        const auto found = callbacks_.find(kind);
        if (found != callbacks_.end()) {
            callback = found->second;
        }
    }
    if (callback) {
        callback(*this, WhatsAppEvent{kind, reason, http_status});
    }
}

// Marks the end and fails every waiting request under one lock. `_request` checks `ended_` and
// adds its entry under the same lock, so no request can slip in afterwards and wait for an answer
// that cannot come.
void BridgeClient::_finish(const std::string& reason) {
    std::lock_guard guard(mutex_);
    ended_ = true;
    for (auto& [id, pending] : pending_) {
        pending->done = true;
        pending->error = reason;
    }
    pending_.clear();
    changed_.notify_all();
}

// Sends one request and blocks for its answer. Throws when the bridge is not running, does not
// take the line, stays silent past `timeout`, ends meanwhile or answers with an error. After a
// timeout the request may still have been carried out, so a send that ends this way is
// unconfirmed, not failed.
Json BridgeClient::_request(Json request, std::chrono::milliseconds timeout) {
    std::int64_t id;
    {
        std::lock_guard guard(mutex_);
        id = ++next_id_;
    }
    Json message = Json::object();
    message["id"] = id;
    message.update(request);
    // Without indentation the dump holds no raw line break, and one inside a message text is
    // escaped, so a request is exactly one line.
    const std::string line = message.dump() + "\n";

    auto pending = std::make_shared<Pending>();
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        if (!process_ || ended_) {
            throw std::runtime_error("the WhatsApp bridge is not running");
        }
        process = process_;
        // Registered before the line is written: a quick answer would otherwise find no entry and
        // be dropped as a late one.
        pending_[id] = pending;
    }
    bool written;
    {
        // Writers have a mutex of their own, which keeps their lines from mixing. Under `mutex_` a
        // write blocked by a full pipe would also stop the reading thread, and with it the bridge
        // could get stuck on its own output.
        std::lock_guard guard(write_mutex_);
        written = process->write(line);
    }
    std::unique_lock lock(mutex_);
    if (!written) {
        pending_.erase(id);
        throw std::runtime_error("the WhatsApp bridge does not read its requests");
    }
    // The flag is tested before waiting, so an answer that came between the write and this line is
    // not missed.
    if (!changed_.wait_for(lock, timeout, [&] { return pending->done; })) {
        // Removing the entry makes `handle_line` ignore an answer that still comes.
        pending_.erase(id);
        throw std::runtime_error("the WhatsApp bridge did not answer in time");
    }
    if (pending->error) {
        throw std::runtime_error("the WhatsApp bridge refused the request: " + *pending->error);
    }
    return pending->result;
}

// Asks the bridge nothing: this is the account of the latest "connected" event, and empty before
// the first.
std::optional<WhatsAppAccount> BridgeClient::own_account() {
    std::lock_guard guard(mutex_);
    return account_;
}

std::vector<WhatsAppContact> BridgeClient::lookup(const std::string& phone) {
    if (!ascii_digits(phone)) {
        throw std::invalid_argument("a phone number for WhatsApp is ASCII digits only");
    }
    // An empty list is a valid answer and means that the number is not on WhatsApp. An item
    // without "exists" or "jid", or with another type in them, throws instead of passing for an
    // unknown number.
    const Json result = _request({{"op", "lookup"}, {"phone", phone}}, timeouts_.lookup);
    if (!result.is_array()) {
        throw std::runtime_error("the WhatsApp bridge answered a lookup without a list");
    }
    std::vector<WhatsAppContact> contacts;
    for (const Json& item : result) {
        contacts.push_back({item.at("exists").get<bool>(), item.at("jid").get<std::string>()});
    }
    return contacts;
}

std::string BridgeClient::send_text(const std::string& jid, const std::string& text) {
    const Json result = _request({{"op", "send"}, {"jid", jid}, {"text", text}}, timeouts_.send);
    // Read before the refusal: an answer without a message id throws here, even if it also says
    // "refused".
    std::string id = result.at("message_id").get<std::string>();
    if (const auto refused = result.find("refused"); refused != result.end()) {
        // A refusal that cannot be read is no refusal: the send then counts as unconfirmed.
        if (!server_error_code(*refused)) {
            throw std::runtime_error("the WhatsApp bridge gave an unreadable refusal");
        }
        throw WhatsAppRefusal(refused->get<std::string>());
    }
    return id;
}

void BridgeClient::request_pairing_code(const std::string& phone) {
    if (!ascii_digits(phone)) {
        throw std::invalid_argument("a phone number for WhatsApp is ASCII digits only");
    }
    // The answer has two valid forms: null, when the code has gone through the pairing code
    // callback, and an object, which is always a refusal.
    const Json result =
        _request({{"op", "pairing_code"}, {"phone", phone}}, timeouts_.pairing_code);
    if (result.is_object()) {
        const auto refused = result.find("refused");
        // The reason reaches the user only as one of the adapter's texts; an unreadable one is
        // a refusal all the same.
        throw WhatsAppPairingRefusal(refused != result.end() && server_error_code(*refused)
                                         ? refused->get<std::string>()
                                         : "unknown");
    }
    if (!result.is_null()) {
        throw std::runtime_error("the WhatsApp bridge answered a code request with a stray result");
    }
}

// The link is forgotten on this machine whether or not the bridge runs or answers. An exception
// after a failed request therefore means an unconfirmed logout, not that the session was kept.
void BridgeClient::logout() {
    bool running;
    {
        std::lock_guard guard(mutex_);
        running = process_ && !ended_;
    }
    if (running) {
        try {
            // The bridge forgets the link itself, also when the server cannot be told.
            _request({{"op", "logout"}}, timeouts_.logout);
            return;
        } catch (const std::exception&) {
            // It did not confirm: end it and forget the link here, then report the failure.
            _end_process();
            remove_whatsapp_session(database_);
            throw;
        }
    }
    // Nothing runs that could tell the server; the link is still forgotten here, so that the
    // next connect asks for a new QR code.
    remove_whatsapp_session(database_);
}

// Kills the bridge without asking it and waits, up to the stop timeout, until the reading thread
// has seen the end. Setting `stop_requested_` first lets `connect` return quietly despite the exit
// code of a killed process.
void BridgeClient::_end_process() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        stop_requested_ = true;
        process = process_;
    }
    if (!process) {
        return;
    }
    process->kill();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeouts_.stop, [&] { return ended_; });
}

// Asks the bridge to end and kills it if it does not. The timeout applies twice, once to the
// answer and once to the end: with 5 seconds, the kill comes after about 10 at the latest, apart
// from the time the write takes. Called before `connect`, it only leaves the mark that makes
// `connect` return at once.
void BridgeClient::stop() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(mutex_);
        stop_requested_ = true;
        if (!process_ || ended_) {
            return;
        }
        process = process_;
    }
    try {
        _request({{"op", "stop"}}, timeouts_.stop);
    } catch (const std::exception&) {
        // A bridge that does not answer is ended below all the same.
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeouts_.stop, [&] { return ended_; })) {
        // `stop` does not wait after the kill; `connect`, on its own thread, collects the process
        // and releases the remaining requests, for which it needs this mutex.
        lock.unlock();
        process->kill();
    }
}

}  // namespace kavrel
