/*
 * Runs each operation on one Beast WebSocket stream layered over TLS and a TCP socket. A client
 * goes through start_connect, expect_host, start_tls_handshake and start_handshake in that order;
 * a server wraps an accepted socket, then uses start_tls_handshake and start_accept. Both sides
 * then exchange whole messages and finish with start_close or drop. The stream and the server's
 * opening request share one heap-allocated State, so moving a WssStream does not relocate what
 * running operations use.
 */
#include "channels/wss_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kavrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;

// Without permessage-deflate, which neither side offers: the stream then compiles no compressor.
// Over a plain socket: the time limits are the user's own, and Beast's timed stream would cost
// each operation its bookkeeping.
using Stream = websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>, false>;

// Completions run on the stream's executor, where its user works. Asio 1.81's type-erased handler
// answers with an executor that cannot be asked never to block, which Beast's operations need.
template <class Signature>
auto on_stream(Stream& stream, asio::any_completion_handler<Signature> handler) {
    return asio::bind_executor(stream.get_executor(), std::move(handler));
}

// A failure costs only latency, as the socket still works with Nagle's delay on.
void set_no_delay(asio::ip::tcp::socket& connection) {
    boost::system::error_code ignored;
    connection.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

struct WssStream::State {
    State(asio::io_context& io, ssl::context& tls) : stream(io, tls) {}
    State(tcp::socket accepted, ssl::context& tls) : stream(std::move(accepted), tls) {}

    Stream stream;
    // A server's opening request, read before it is accepted.
    beast::flat_buffer request_buffer;
    http::request<http::string_body> request;
};

WssStream::WssStream(asio::io_context& io, ssl::context& tls)
    : state_(std::make_unique<State>(io, tls)) {}

WssStream::WssStream(tcp::socket accepted, ssl::context& tls)
    : state_(std::make_unique<State>(std::move(accepted), tls)) {}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from stream has
// a null state_ and may only be destroyed or assigned to.
WssStream::~WssStream() = default;
WssStream::WssStream(WssStream&&) noexcept = default;
WssStream& WssStream::operator=(WssStream&&) noexcept = default;

asio::any_io_executor WssStream::get_executor() {
    return state_->stream.get_executor();
}

void WssStream::start_connect(Handler<void(error_code, tcp::endpoint)> handler,
                              const std::vector<tcp::endpoint>* endpoints) {
    tcp::socket& connection = beast::get_lowest_layer(state_->stream);
    asio::async_connect(connection, *endpoints,
                        [&connection, handler = std::move(handler)](
                            error_code ec, const tcp::endpoint& endpoint) mutable {
                            // Only a connected socket gets the option. An empty endpoint list
                            // arrives here as a failure too, with asio::error::not_found.
                            if (!ec) {
                                set_no_delay(connection);
                            }
                            std::move(handler)(ec, endpoint);
                        });
}

void WssStream::expect_host(const std::string& host) {
    auto& tls_stream = state_->stream.next_layer();
    error_code address_error;
    // Parsing serves only as the test for an address: a dotted IPv4 literal parses, so no server
    // name is sent, while "example.org" fails to parse and is sent.
    asio::ip::make_address(host, address_error);
    if (address_error) {  // server name indication is for names, never for address literals
        SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str());
    }
    // The callback runs while the handshake verifies the certificate chain, so setting it later
    // would leave the name unmatched.
    tls_stream.set_verify_callback(ssl::host_name_verification(host));
}

void WssStream::no_delay() {
    set_no_delay(beast::get_lowest_layer(state_->stream));
}

void WssStream::start_tls_handshake(Handler<void(error_code)> handler,
                                    ssl::stream_base::handshake_type role) {
    state_->stream.next_layer().async_handshake(role,
                                                on_stream(state_->stream, std::move(handler)));
}

void WssStream::start_handshake(Handler<void(error_code)> handler, const std::string* host_header,
                                const std::string* target, const std::string* origin) {
    // Set first, because async_handshake applies the decorator while it builds the upgrade
    // request. The decorator owns a copy of the origin, since the stream keeps it beyond this
    // call.
    state_->stream.set_option(
        websocket::stream_base::decorator([origin = *origin](websocket::request_type& request) {
            request.set(http::field::origin, origin);
        }));
    state_->stream.async_handshake(*host_header, *target,
                                   on_stream(state_->stream, std::move(handler)));
}

void WssStream::start_accept(Handler<void(error_code, std::string)> handler) {
    // The steps hold the state, which stays where it is when the stream object is moved.
    State* const state = state_.get();
    http::async_read(
        state->stream.next_layer(), state->request_buffer, state->request,
        [state, handler = std::move(handler)](error_code ec, std::size_t) mutable {
            // An HTTP request that asks for no upgrade becomes an error here and shares the exit
            // of a failed read.
            if (!ec && !websocket::is_upgrade(state->request)) {
                ec = websocket::error::no_connection_upgrade;
            }
            if (ec) {
                std::move(handler)(ec, std::string());
                return;
            }
            state->stream.async_accept(
                state->request, [state, handler = std::move(handler)](error_code accepted) mutable {
                    // A request without an Origin header gives an empty string; a failed accept
                    // still passes the origin along with its error.
                    std::move(handler)(accepted, std::string(state->request[http::field::origin]));
                });
        });
}

void WssStream::read_message_max(std::size_t bytes) {
    state_->stream.read_message_max(bytes);
}

void WssStream::text(bool text) {
    state_->stream.text(text);
}

bool WssStream::got_text() const {
    return state_->stream.got_text();
}

void WssStream::start_read(Handler<void(error_code, std::size_t)> handler,
                           beast::flat_buffer* buffer) {
    // Beast appends to the buffer, so a caller that reuses it must consume the previous message
    // first: 10 bytes left over and a 5-byte message make 15 readable bytes.
    state_->stream.async_read(*buffer, on_stream(state_->stream, std::move(handler)));
}

void WssStream::start_write(Handler<void(error_code, std::size_t)> handler,
                            asio::const_buffer data) {
    state_->stream.async_write(data, on_stream(state_->stream, std::move(handler)));
}

void WssStream::start_close(Handler<void(error_code)> handler) {
    // Sends close code 1000, then reads and discards data until the peer's close frame. No time
    // limit is set here, so with a silent peer the caller has to end the wait, for example with
    // drop.
    state_->stream.async_close(websocket::close_code::normal,
                               on_stream(state_->stream, std::move(handler)));
}

void WssStream::drop() {
    error_code ignored;
    beast::get_lowest_layer(state_->stream).close(ignored);
}

}  // namespace kavrel
