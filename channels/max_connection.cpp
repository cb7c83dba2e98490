#include "channels/max_connection.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "channels/max_dial.h"
#include "channels/wss_stream.h"
#include "core/failure_text.h"
#include "core/thread_name.h"

namespace kavrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int SEQUENCE_LIMIT = 32767;
constexpr int HELLO = 6;
// How long after a request the reader thread leaves the context to the callers: one that comes
// within it runs the context itself. The server's unasked messages (its close, say) wait at most
// this long to be read meanwhile.
constexpr std::chrono::milliseconds QUIET_AFTER_REQUEST{50};

const char* const NOT_CONFIRMED = "MAX не подтвердил запрос. Проверьте чат перед повтором.";
const char* const SERVER_CLOSED = "Соединение с MAX закрыто.";
const char* const TOO_LARGE = "Слишком большой ответ MAX.";
const char* const LOST = "Связь с MAX потеряна. Проверьте интернет.";
const char* const CLOSED_BY_US = "Соединение MAX завершено.";
const char* const CONNECT_FAILED_BEFORE = "Не удалось подключить MAX: ";

using max_dial::Address;
using max_dial::Lookup;
using max_dial::parse_wss_url;
using max_dial::start_lookup;
using max_dial::trust_system_roots;

// ---- frames

Json hello_payload(const std::string& device_id) {
    return Json{{"deviceId", device_id},
                {"userAgent",
                 {{"deviceType", "WEB"},
                  {"locale", "ru"},
                  {"deviceLocale", "ru"},
                  {"appVersion", "26.4.3"},
                  {"deviceName", "Kavrel"},
                  {"osVersion", "Windows"},
                  {"timezone", "Europe/Moscow"}}}};
}

bool is_integer(const Json& value) {
    return value.is_number_integer();  // booleans and numbers with a fraction or exponent are not
}

std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (const char byte : utf8) {
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }
    return count;
}

// A failure as it crosses from one thread to another. The AppError is made afresh on the
// receiving thread: exception objects and the shared strings of standard exceptions are
// reference-counted without a happens-before edge that the thread sanitizer can follow.
struct Failure {
    std::string message;
    int status;
};

Failure failure_of(const AppError& error) {
    return Failure{std::string(error.what()), error.status};
}

// Promises fulfilled only once the lock under which they were taken is released: a caller woken
// while the lock is still held would only wake to wait for it. Declared before the lock's guard.
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        for (auto& promise : promises_) {
            promise.set_value();
        }
    }

    void add(std::promise<void> promise) { promises_.push_back(std::move(promise)); }

  private:
    std::vector<std::promise<void>> promises_;
};

// How the receive loop ended.
enum class End { server_closed, too_large, lost, stopped };

Failure end_failure(End end) {
    switch (end) {
        case End::server_closed:
            return Failure{SERVER_CLOSED, status::unavailable};
        case End::too_large:
            return Failure{TOO_LARGE, status::bad_gateway};
        case End::lost:
            return Failure{LOST, status::unavailable};
        case End::stopped:
            break;
    }
    return Failure{CLOSED_BY_US, status::unavailable};
}

// A time limit on each of a series of operations (the receives, or the sends), one at a time.
// Setting a timer for every operation would cost a system call and a completion each time: here
// an operation only moves the deadline, and the timer, when it runs out before the deadline,
// waits on until it. The limit is the same for every operation, so the deadline only moves later.
class Watchdog {
  public:
    Watchdog(asio::io_context& io, std::chrono::milliseconds limit, std::function<void()> on_expiry)
        : timer_(io), limit_(limit), on_expiry_(std::move(on_expiry)) {}

    // An operation starts: `on_expiry` runs if it has not stopped within the limit.
    void start() {
        due_ = std::chrono::steady_clock::now() + limit_;
        if (!waiting_) {
            timer_.expires_at(*due_);
            wait();
        }
    }

    // The operation ended in time.
    void stop() { due_.reset(); }

    // No operation follows: the timer's wait ends, so that the context can run out of work.
    void cancel() {
        due_.reset();
        timer_.cancel();
    }

  private:
    void wait() {
        waiting_ = true;
        timer_.async_wait([this](error_code ec) {
            waiting_ = false;
            if (ec || !due_) {
                return;  // cancelled, or no operation under way
            }
            if (std::chrono::steady_clock::now() < *due_) {
                timer_.expires_at(*due_);
                wait();
                return;
            }
            due_.reset();
            on_expiry_();
        });
    }

    asio::steady_timer timer_;
    const std::chrono::milliseconds limit_;
    const std::function<void()> on_expiry_;
    std::optional<std::chrono::steady_clock::time_point> due_;  // of the operation under way
    bool waiting_ = false;
};

}  // namespace

// ---- the connection

struct MaxConnection::Impl {
    // Where the connection stands, as the callers' threads see it (guarded by `lock`). Work is
    // posted to the context only while the connection is connecting or open; its end sets `ended`
    // under the lock, so everything posted before still runs before its context stops.
    enum class Link { none, connecting, open, ended };

    // A reply's payload, the failure that completed the request instead, or the WebSocket
    // client's error in writing the request's frame.
    using Reply = std::variant<Json, Failure, error_code>;

    // Where a request's outcome goes, filled in under `lock` by whoever completes the request.
    // It lives on the stack of the caller that waits for it.
    struct Ticket {
        std::optional<Reply> outcome;
        // For a caller that waits without running the context: whoever completes the request
        // takes it, to fulfil it once the lock is released.
        std::optional<std::promise<void>> wake;
    };

    struct Waiting {
        int opcode;
        Ticket* ticket;
        // When the request's frame was written: the reply's time limit runs from then.
        std::optional<std::chrono::steady_clock::time_point> written;
    };

    // One frame waiting to be written, for the request of this sequence number.
    struct Outgoing {
        std::string text;
        int seq;
    };

    Impl(std::string device_id, Closed closed, MaxEndpoint endpoint)
        : device_id(std::move(device_id)),
          closed(std::move(closed)),
          address(parse_wss_url(endpoint.url)),
          origin(std::move(endpoint.origin)),
          extra_ca_file(std::move(endpoint.extra_ca_file)),
          limits(endpoint.limits),
          host_lookup(std::move(endpoint.lookup)) {}

    // Caller side.
    void open();
    Json request(int opcode, const Json& payload);
    void close();

    // Runs the context on the reader thread whenever no caller runs it and the connection needs
    // it run: to connect, to close, for requests under way side by side, and once no request has
    // come for a while, to read what the server says unasked.
    void run_reader();
    // Whether the reader must run the context when no caller does (under `lock`).
    bool reader_needed() const;
    // A caller stops running the context (under `lock`).
    void leave_context();
    // Hands a waiting request its outcome and forgets the request (under `lock`).
    void complete(std::map<int, Waiting>::iterator entry, Reply outcome, Wakeups& wakeups);
    // Fails every waiting request (under `lock`).
    void fail_pending(const Failure& failure, Wakeups& wakeups);

    // Context side: everything below runs on the thread that runs the context.
    asio::awaitable<void> run(std::shared_ptr<std::promise<error_code>> connected);
    asio::awaitable<error_code> connect();
    // The addresses of the server's host, found on a thread of its own; fails with
    // operation_aborted when `abandon_lookup` came first.
    asio::awaitable<std::vector<tcp::endpoint>> look_up(error_code& ec);
    void abandon_lookup();
    asio::awaitable<End> receive();
    void dispatch(MaxFrame frame);
    void finish(End end);
    void enqueue(Outgoing frame);
    // Notes that the frame of request `seq` was written, or fails the request with `ec`.
    void written(int seq, error_code ec);
    // Writes the outbox's frames one after another, each completion starting the next write.
    void write_next();
    void shut_down(std::shared_ptr<std::promise<void>> done);
    asio::awaitable<void> close_gracefully();
    void complete_close();
    void drop_socket();
    // Runs `on_expiry` when `timer` runs out `limit` from now, unless `round` has moved on.
    void arm(asio::steady_timer& timer, std::chrono::milliseconds limit, const unsigned& round,
             std::function<void()> on_expiry);

    const std::string device_id;
    const Closed closed;
    const Address address;
    const std::string origin;
    const std::filesystem::path extra_ca_file;
    const MaxLimits limits;
    const HostLookup host_lookup;

    asio::io_context io{1};  // run by one thread at a time
    ssl::context tls{ssl::context::tls_client};
    std::optional<WssStream> socket;
    std::thread reader;

    std::mutex lock;
    Link link = Link::none;
    std::map<int, Waiting> pending;
    int sequence = 0;
    std::atomic<bool> stopping = false;
    // Whether a thread runs the context (or is about to): the one that set it runs every handler
    // and alone touches the state below, until it clears it again under the lock.
    bool context_taken = false;
    std::chrono::steady_clock::time_point last_request;
    bool side_by_side = false;  // two requests have been under way at once since none was
    std::condition_variable reader_turn;

    // Touched by the thread that runs the context only.
    std::shared_ptr<Lookup> lookup;  // the lookup being waited for
    asio::steady_timer lookup_timer{io};
    bool connect_timed_out = false;
    bool handshake_done = false;
    bool live = false;  // connected and not yet finished
    // A reply has just completed the last waiting request, and they came one at a time.
    bool answered_one_by_one = false;
    std::deque<Outgoing> outbox;
    bool writing = false;
    asio::steady_timer connect_timer{io};
    Watchdog receive_watchdog{io, limits.socket, [this] { drop_socket(); }};
    Watchdog send_watchdog{io, limits.socket, [this] { drop_socket(); }};
    asio::steady_timer close_timer{io};
    unsigned connect_round = 0;
    bool shutting_down = false;
    bool shut = false;
    std::vector<std::shared_ptr<std::promise<void>>> close_waiters;
    std::optional<Failure> report;  // what `closed` gets once the context has stopped
};

void MaxConnection::Impl::open() {
    std::future<error_code> connected;
    {
        std::lock_guard guard(lock);
        if (stopping || link != Link::none) {
            throw AppError(NO_MAX_CONNECTION, status::unavailable);
        }
        trust_system_roots(tls);
        if (!extra_ca_file.empty()) {
            tls.load_verify_file(extra_ca_file.string());
        }
        tls.set_verify_mode(ssl::verify_peer);
        socket.emplace(io, tls);
        auto promise = std::make_shared<std::promise<error_code>>();
        connected = promise->get_future();
        asio::co_spawn(io, run(std::move(promise)), asio::detached);
        reader = std::thread([this] { run_reader(); });
        link = Link::connecting;
    }
    if (const error_code failure = connected.get()) {
        throw boost::system::system_error(failure);
    }
    request(HELLO, hello_payload(device_id));
}

Json MaxConnection::Impl::request(int opcode, const Json& payload) {
    int seq;
    Ticket ticket;
    bool runs_context;
    std::future<void> woken;  // while the caller waits without running the context
    std::optional<Outgoing> frame;
    {
        Wakeups wakeups;
        std::lock_guard guard(lock);
        if (stopping || link != Link::open) {
            throw AppError(NO_MAX_CONNECTION, status::unavailable);
        }
        sequence = sequence % SEQUENCE_LIMIT + 1;
        seq = sequence;
        frame.emplace(Outgoing{max_frame_text(seq, opcode, payload), seq});
        if (const auto taken = pending.find(seq); taken != pending.end()) {
            // Still unanswered after a whole round of sequence numbers: a reply could no longer
            // be told from the new request's.
            complete(taken, Failure{NOT_CONFIRMED, status::gateway_timeout}, wakeups);
        }
        // A request on its own runs the context itself while it waits, when no thread does: its
        // frame leaves from its own thread and its reply wakes it directly, with no hand-off.
        runs_context = !context_taken && pending.empty();
        context_taken = context_taken || runs_context;
        pending.emplace(seq, Waiting{opcode, &ticket, std::nullopt});
        side_by_side = side_by_side || pending.size() > 1;
        last_request = std::chrono::steady_clock::now();
        if (!runs_context) {
            woken = ticket.wake.emplace().get_future();
            asio::post(io,
                       [this, frame = std::move(*frame)]() mutable { enqueue(std::move(frame)); });
        }
    }
    // However the caller leaves, a context it runs goes on to the reader if needed.
    struct Leave {
        Impl& impl;
        const bool& runs_context;
        ~Leave() {
            if (runs_context) {
                std::lock_guard guard(impl.lock);
                impl.leave_context();
            }
        }
    } const leave{*this, runs_context};
    if (runs_context) {
        enqueue(std::move(*frame));
    }
    // The reply's time limit runs from the write of the frame. The writer notes that moment
    // rather than signalling it, so that a request wakes once, for its outcome; a wait that ends
    // before the outcome looks up how far the request has come.
    auto deadline = std::chrono::steady_clock::now() + limits.reply;
    std::unique_lock guard(lock, std::defer_lock);
    for (;;) {
        if (runs_context) {
            io.run_one_until(deadline);
        } else {
            woken.wait_until(deadline);
        }
        guard.lock();
        if (ticket.outcome) {
            break;
        }
        if (runs_context && pending.size() > 1) {
            // Other requests are under way now: the reader runs the context for all of them,
            // which keeps it running while one caller after another leaves with its reply.
            runs_context = false;
            woken = ticket.wake.emplace().get_future();
            leave_context();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const auto entry = pending.find(seq);  // still there, as the request is not complete
            if (!entry->second.written) {
                deadline = now + limits.reply;  // still being written, under the socket's limit
            } else if (now >= *entry->second.written + limits.reply) {
                pending.erase(entry);
                throw AppError(NOT_CONFIRMED, status::gateway_timeout);
            } else {
                deadline = *entry->second.written + limits.reply;
            }
        }
        guard.unlock();
    }
    Reply outcome = std::move(*ticket.outcome);
    guard.unlock();
    if (const error_code* write_error = std::get_if<error_code>(&outcome)) {
        throw boost::system::system_error(*write_error);
    }
    if (const Failure* failure = std::get_if<Failure>(&outcome)) {
        throw AppError(failure->message, failure->status);
    }
    return std::get<Json>(std::move(outcome));
}

void MaxConnection::Impl::close() {
    stopping = true;
    std::future<void> closed_socket;
    bool on_reader;
    {
        Wakeups wakeups;
        std::lock_guard guard(lock);
        on_reader = reader.get_id() == std::this_thread::get_id();
        // Failed before the shutdown is posted: a caller that runs the context wakes for the
        // shutdown and finds its outcome there, rather than running on until the socket closes.
        fail_pending(Failure{CLOSED_BY_US, status::unavailable}, wakeups);
        if (link == Link::connecting || link == Link::open) {
            auto done = std::make_shared<std::promise<void>>();
            closed_socket = done->get_future();
            asio::post(io, [this, done] { shut_down(done); });
            if (!context_taken) {
                reader_turn.notify_one();
            }
        }
    }
    // On the reader thread itself the socket goes once this returns; waiting would block it.
    if (closed_socket.valid() && !on_reader) {
        closed_socket.wait();
    }
}

void MaxConnection::Impl::run_reader() {
    set_thread_name("MAX-reader");
    std::unique_lock guard(lock);
    while (!io.stopped()) {
        const auto now = std::chrono::steady_clock::now();
        const auto quiet_from = last_request + QUIET_AFTER_REQUEST;
        if (context_taken || (!reader_needed() && now < quiet_from)) {
            // A caller that runs the context wakes this thread when it leaves work behind; past
            // that, the wait only ends to see whether the connection has gone quiet.
            reader_turn.wait_until(guard, context_taken ? now + QUIET_AFTER_REQUEST : quiet_from);
            continue;
        }
        context_taken = true;
        guard.unlock();
        // Until requests come one at a time again: callers that come on their own run it then.
        answered_one_by_one = false;
        while (!answered_one_by_one && io.run_one() != 0) {
        }
        guard.lock();
        context_taken = false;
    }
    guard.unlock();
    // Reported only now, after every handler has run: the owner may call back into us.
    if (report && !stopping && closed) {
        closed(AppError(report->message, report->status));
    }
}

bool MaxConnection::Impl::reader_needed() const {
    return link != Link::open || stopping || !pending.empty();
}

void MaxConnection::Impl::complete(std::map<int, Waiting>::iterator entry, Reply outcome,
                                   Wakeups& wakeups) {
    Ticket& ticket = *entry->second.ticket;
    pending.erase(entry);
    ticket.outcome = std::move(outcome);
    if (ticket.wake) {
        wakeups.add(std::move(*ticket.wake));
        ticket.wake.reset();
    }
}

void MaxConnection::Impl::fail_pending(const Failure& failure, Wakeups& wakeups) {
    while (!pending.empty()) {
        complete(pending.begin(), failure, wakeups);
    }
}

void MaxConnection::Impl::leave_context() {
    context_taken = false;
    if (reader_needed()) {
        reader_turn.notify_one();
    }
}

asio::awaitable<void> MaxConnection::Impl::run(
    std::shared_ptr<std::promise<error_code>> connected) {
    const error_code failure = co_await connect();
    if (failure) {
        {
            std::lock_guard guard(lock);
            link = Link::ended;
        }
        drop_socket();
        connected->set_value(failure);
        co_return;
    }
    {
        std::lock_guard guard(lock);
        link = Link::open;
    }
    live = true;
    connected->set_value(error_code());
    End end = End::lost;
    try {
        end = co_await receive();
    } catch (const std::exception&) {
        end = End::lost;  // out of memory while reading, say: the connection cannot go on
    }
    finish(end);
}

asio::awaitable<error_code> MaxConnection::Impl::connect() {
    error_code ec;
    ++connect_round;
    arm(connect_timer, limits.connect, connect_round, [this] {
        connect_timed_out = true;
        abandon_lookup();
        drop_socket();
    });
    const auto settle = [this](error_code result) {
        ++connect_round;
        connect_timer.cancel();
        return connect_timed_out ? error_code(beast::error::timeout) : result;
    };
    const std::vector<tcp::endpoint> endpoints = co_await look_up(ec);
    if (ec || stopping) {
        co_return settle(ec ? ec : asio::error::operation_aborted);
    }
    co_await socket->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping) {
        co_return settle(ec ? ec : asio::error::operation_aborted);
    }
    socket->expect_host(address.host);
    co_await socket->async_tls_handshake(ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping) {
        co_return settle(ec ? ec : asio::error::operation_aborted);
    }
    // Text is counted in code points against the limit, and UTF-8 takes at most four bytes each.
    socket->read_message_max(4 * MAX_MESSAGE_LIMIT);
    socket->text(true);
    co_await socket->async_handshake(address.host_header, address.target, origin,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping) {
        co_return settle(ec ? ec : asio::error::operation_aborted);
    }
    handshake_done = true;
    co_return settle(error_code());
}

asio::awaitable<std::vector<tcp::endpoint>> MaxConnection::Impl::look_up(error_code& ec) {
    if (stopping) {
        ec = asio::error::operation_aborted;
        co_return std::vector<tcp::endpoint>{};
    }
    lookup = std::make_shared<Lookup>();
    // The answer wakes this wait through the context, where everything else runs.
    lookup->wake = [this] { asio::post(io, [this] { lookup_timer.cancel(); }); };
    lookup_timer.expires_at(asio::steady_timer::time_point::max());
    start_lookup(lookup, host_lookup, address.host);
    error_code ignored;
    co_await lookup_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const std::shared_ptr<Lookup> answered = std::exchange(lookup, nullptr);
    std::lock_guard guard(answered->mutex);
    answered->wake = nullptr;
    if (!answered->done) {
        ec = asio::error::operation_aborted;
        co_return std::vector<tcp::endpoint>{};
    }
    ec = answered->error;
    std::vector<tcp::endpoint> endpoints;
    const auto port = static_cast<unsigned short>(std::stoul(address.port));
    for (const std::string& text : answered->addresses) {
        error_code unreadable;
        const asio::ip::address found = asio::ip::make_address(text, unreadable);
        if (!unreadable) {
            endpoints.emplace_back(found, port);
        }
    }
    if (!ec && endpoints.empty()) {
        ec = asio::error::host_not_found;
    }
    co_return endpoints;
}

void MaxConnection::Impl::abandon_lookup() {
    if (lookup) {
        // Stop waiting: the thread may still be inside the resolver, and is left to finish.
        std::lock_guard guard(lookup->mutex);
        lookup->wake = nullptr;
    }
    lookup_timer.cancel();
}

void MaxConnection::Impl::arm(asio::steady_timer& timer, std::chrono::milliseconds limit,
                              const unsigned& round, std::function<void()> on_expiry) {
    timer.expires_after(limit);
    timer.async_wait([&round, armed = round, on_expiry = std::move(on_expiry)](error_code ec) {
        if (!ec && round == armed) {
            on_expiry();
        }
    });
}

asio::awaitable<End> MaxConnection::Impl::receive() {
    beast::flat_buffer buffer;
    while (!stopping) {
        buffer.clear();
        receive_watchdog.start();
        error_code ec;
        co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        receive_watchdog.stop();
        if (ec == websocket::error::closed) {
            co_return End::server_closed;
        }
        if (ec == websocket::error::message_too_big) {
            co_return End::too_large;
        }
        if (ec) {
            co_return End::lost;
        }
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t length = socket->got_text() ? code_points(text) : text.size();
        if (length > MAX_MESSAGE_LIMIT) {
            co_return End::too_large;
        }
        std::optional<MaxFrame> frame = read_max_frame(text);
        if (!frame) {
            co_return End::lost;
        }
        dispatch(std::move(*frame));
    }
    co_return End::stopped;
}

void MaxConnection::Impl::dispatch(MaxFrame frame) {
    if (!is_integer(frame.seq) || !is_integer(frame.opcode)) {
        return;  // a push of the server, or something that answers nothing of ours
    }
    const auto seq = frame.seq.get<std::int64_t>();
    const auto opcode = frame.opcode.get<std::int64_t>();
    const auto error = frame.payload.find("error");
    Reply outcome = error != frame.payload.end() && error->is_string() &&
                            !error->get_ref<const std::string&>().empty()
                        ? Reply(failure_of(protocol_error(error->get_ref<const std::string&>())))
                        : Reply(std::move(frame.payload));
    Wakeups wakeups;
    std::lock_guard guard(lock);
    const auto entry =
        seq >= 1 && seq <= SEQUENCE_LIMIT ? pending.find(static_cast<int>(seq)) : pending.end();
    if (entry == pending.end() || entry->second.opcode != opcode) {
        return;  // a late reply or a mismatch: the request, if any, keeps waiting
    }
    complete(entry, std::move(outcome), wakeups);
    if (pending.empty()) {
        answered_one_by_one = !side_by_side;
        side_by_side = false;
    }
}

void MaxConnection::Impl::finish(End end) {
    const Failure failure = end_failure(end);
    {
        Wakeups wakeups;
        std::lock_guard guard(lock);
        link = Link::ended;
        fail_pending(failure, wakeups);
    }
    live = false;
    drop_socket();
    receive_watchdog.cancel();
    send_watchdog.cancel();
    if (end != End::stopped) {
        report = failure;
    }
}

void MaxConnection::Impl::enqueue(Outgoing frame) {
    if (!live) {
        return;  // the connection has ended: its end already failed this frame's request
    }
    outbox.push_back(std::move(frame));
    if (!writing) {
        writing = true;
        write_next();
    }
}

void MaxConnection::Impl::write_next() {
    if (!live) {
        outbox.clear();  // the connection has ended: its end failed their requests
    }
    if (outbox.empty()) {
        writing = false;
        return;
    }
    send_watchdog.start();
    socket->async_write(asio::buffer(outbox.front().text), [this](error_code ec, std::size_t) {
        send_watchdog.stop();
        if (ec) {
            drop_socket();  // the stream is broken; the receive loop sees it and ends the
                            // connection
        }
        written(outbox.front().seq, ec);
        outbox.pop_front();
        write_next();
    });
}

void MaxConnection::Impl::written(int seq, error_code ec) {
    Wakeups wakeups;
    std::lock_guard guard(lock);
    const auto entry = pending.find(seq);
    // A request that the connection's end or `close` already failed reports that, not the write.
    if (entry == pending.end()) {
        return;
    }
    if (ec) {
        complete(entry, ec, wakeups);
    } else {
        entry->second.written = std::chrono::steady_clock::now();
    }
}

void MaxConnection::Impl::shut_down(std::shared_ptr<std::promise<void>> done) {
    if (shut) {
        done->set_value();
        return;
    }
    close_waiters.push_back(std::move(done));
    if (shutting_down) {
        return;
    }
    shutting_down = true;
    if (!handshake_done || !live) {
        // Still connecting (the attempt fails at once) or already ended: nothing to say goodbye to.
        abandon_lookup();
        drop_socket();
        complete_close();
        return;
    }
    asio::co_spawn(io, close_gracefully(), asio::detached);
}

asio::awaitable<void> MaxConnection::Impl::close_gracefully() {
    close_timer.expires_after(limits.close);
    close_timer.async_wait([this](error_code ec) {
        if (!ec) {
            drop_socket();
        }
    });
    error_code ignored;
    co_await socket->async_close(asio::redirect_error(asio::use_awaitable, ignored));
    close_timer.cancel();
    drop_socket();
    complete_close();
}

void MaxConnection::Impl::complete_close() {
    shut = true;
    for (auto& waiter : std::exchange(close_waiters, {})) {
        waiter->set_value();
    }
}

void MaxConnection::Impl::drop_socket() {
    socket->drop();
}

// ---- MaxConnection

MaxConnection::MaxConnection(std::string device_id, Closed closed, MaxEndpoint endpoint)
    : impl_(std::make_unique<Impl>(std::move(device_id), std::move(closed), std::move(endpoint))) {}

MaxConnection::~MaxConnection() {
    impl_->close();
    if (impl_->reader.joinable()) {
        if (impl_->reader.get_id() == std::this_thread::get_id()) {
            impl_->reader.detach();  // dropped from its own `closed` report, which is its last act
        } else {
            impl_->reader.join();
        }
    }
}

const std::string& MaxConnection::device_id() const {
    return impl_->device_id;
}

void MaxConnection::open() {
    impl_->open();
}

Json MaxConnection::request(int opcode, const Json& payload) {
    return impl_->request(opcode, payload);
}

bool MaxConnection::opening() const {
    std::lock_guard guard(impl_->lock);
    return !impl_->stopping &&
           (impl_->link == Impl::Link::none || impl_->link == Impl::Link::connecting);
}

void MaxConnection::close() {
    impl_->close();
}

std::string connect_failure_text(const std::exception& failure, const std::string& fallback) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    if (!system) {
        return fallback;
    }
    const error_code code = system->code();
    std::string reason;
    if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again ||
        code == asio::error::no_data) {
        reason = "адрес сервера не найден";
    } else if (code == asio::error::connection_refused) {
        reason = "сервер не принимает соединения";
    } else if (code == beast::error::timeout || code == asio::error::timed_out) {
        reason = "сервер не ответил вовремя";
    } else if (code == asio::error::network_unreachable || code == asio::error::host_unreachable ||
               code == asio::error::network_down) {
        reason = "нет сети";
    } else if (code.category() == asio::error::get_ssl_category() ||
               code == ssl::error::stream_truncated) {
        // Most often a proxy or a filter that answers in the server's place.
        reason = "защищённое соединение не установлено (сертификат сервера не принят)";
    } else if (code == asio::error::connection_reset || code == asio::error::eof) {
        reason = "сервер закрыл соединение";
    } else {
        reason = "сетевая ошибка " + std::to_string(code.value());
    }
    return CONNECT_FAILED_BEFORE + reason + CHECK_INTERNET_AFTER;
}

}  // namespace kavrel
