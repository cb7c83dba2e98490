// One WebSocket connection to the MAX messenger's server API: framing, sequence numbers, replies
// matched to their requests, time limits and the error codes of replies.
//
// The interface blocks and is called from pool threads, several of them possibly inside
// `request` at once. Every read and every write of the socket is done by the connection's private
// Asio context, which one thread at a time runs (taking the turn under the connection's lock), so
// the TLS stream is never touched from two threads. A request on its own runs the context itself
// while it waits: its frame leaves from the caller's thread and its reply wakes the caller
// directly. Otherwise the connection's own thread, "MAX-reader", runs it: while requests are under
// way side by side (their callers hand their frames over and wait), while connecting and closing,
// and once no request has come for a moment, to read what the server says unasked.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "channels/max_frame.h"
#include "core/app_error.h"
#include "core/json.h"

namespace kavrel {

// An incoming message longer than this (code points of a text message, bytes of a binary one)
// ends the connection before it is parsed.
inline constexpr std::size_t MAX_MESSAGE_LIMIT = 8'388'608;

struct MaxLimits {
    std::chrono::milliseconds connect{15'000};  // connecting, TLS and the opening handshake
    std::chrono::milliseconds reply{15'000};    // the reply to one request (the hello too)
    std::chrono::milliseconds socket{35'000};   // any later receive or send
    std::chrono::milliseconds close{1'000};     // the server's answer to our close
};

// Finds the numeric addresses of a host name; blocking, called on a thread of its own. Raises
// boost::system::system_error when the name has none.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// Where and how a connection dials. The release program uses the defaults; tests point it at a
// local server whose certificate authority they trust through `extra_ca_file`.
struct MaxEndpoint {
    std::string url = build_settings::max_endpoint_url;
    std::string origin = build_settings::max_origin;
    std::filesystem::path extra_ca_file;  // trusted beside the system's store when not empty
    MaxLimits limits;
    HostLookup lookup;  // empty: the system's resolver
};

class MaxConnection {
  public:
    // Called on the reader thread, at most once, when the connection ended by itself (not through
    // `close`); the argument is the error the waiting requests received.
    using Closed = std::function<void(const AppError&)>;

    // Does no input or output; a `url` that is not a wss:// address is refused here.
    explicit MaxConnection(std::string device_id, Closed closed = {}, MaxEndpoint endpoint = {});
    // Closes the connection and waits for the reader thread to end.
    ~MaxConnection();
    MaxConnection(const MaxConnection&) = delete;
    MaxConnection& operator=(const MaxConnection&) = delete;

    const std::string& device_id() const;

    // Connects, starts the reader and sends the hello request. The connect limit holds for the
    // whole connect, the host-name lookup included: a lookup still running then is abandoned,
    // not waited for. A failure to connect reaches the caller as the WebSocket client's own error
    // (boost::system::system_error, beast::error::timeout at the limit); a failed hello
    // raises the AppError the request got. Opens once: a second `open` or one after `close`
    // fails with "Нет соединения с MAX.".
    void open();

    // Whether `open` has not got as far as a connected socket yet (nor has the connection ended).
    bool opening() const;

    // Sends one request and returns its reply's payload object, or raises an AppError. A failure
    // of the WebSocket client while writing the frame passes as its own system_error.
    Json request(int opcode, const Json& payload);

    // Fails every waiting request with "Соединение MAX завершено." and closes the socket, waiting
    // at most the close limit for the server's answer. Any thread, any time, any number of times.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The refusal of a request while there is no connection to send it on.
inline constexpr const char* NO_MAX_CONNECTION = "Нет соединения с MAX.";

// Why `open` could not connect, for the user: "Не удалось подключить MAX: " and the reason in
// Russian, for the WebSocket client's errors; `fallback` for any other failure.
std::string connect_failure_text(const std::exception& failure, const std::string& fallback);

}  // namespace kavrel
