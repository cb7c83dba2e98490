// A WebSocket over TLS over TCP, without permessage-deflate, as the MAX connection and the local
// MAX test server speak it.
//
// Beast's stream is a tower of templates whose code is generated again in every unit that starts
// an operation on it, for every kind of completion handler. Here each operation takes one
// type-erased handler and is compiled once, in wss_stream.cpp; the templates below only wrap the
// caller's completion token (`use_awaitable`, `redirect_error`, a callback) into that handler.
// Used on the one thread that runs its executor, where every completion also runs: one read and
// one write may be under way at once, the rest one after another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace kavrel {

class WssStream {
  public:
    using error_code = boost::system::error_code;
    using tcp = boost::asio::ip::tcp;

    // A client's stream on `io`, not connected yet.
    WssStream(boost::asio::io_context& io, boost::asio::ssl::context& tls);
    // A server's stream over a connection it accepted.
    WssStream(tcp::socket accepted, boost::asio::ssl::context& tls);
    ~WssStream();
    WssStream(WssStream&&) noexcept;
    WssStream& operator=(WssStream&&) noexcept;

    boost::asio::any_io_executor get_executor();

    // Client: connects to the first of `endpoints` that answers (kept alive by the caller until
    // completion), then turns Nagle's delay off.
    template <class Token>
    auto async_connect(const std::vector<tcp::endpoint>& endpoints, Token&& token) {
        return initiate<void(error_code, tcp::endpoint)>(&WssStream::start_connect,
                                                         std::forward<Token>(token), &endpoints);
    }

    // Client: the certificate must be one for `host`, which is also named to the server when it
    // is a name rather than an address. Before the TLS handshake.
    void expect_host(const std::string& host);

    // Nagle's delay off: frames are small and wait for their answers.
    void no_delay();

    template <class Token>
    auto async_tls_handshake(boost::asio::ssl::stream_base::handshake_type role, Token&& token) {
        return initiate<void(error_code)>(&WssStream::start_tls_handshake,
                                          std::forward<Token>(token), role);
    }

    // Client: the WebSocket opening handshake for `target` at `host_header`, with `origin` as
    // the Origin header (both kept alive by the caller until completion).
    template <class Token>
    auto async_handshake(const std::string& host_header, const std::string& target,
                         const std::string& origin, Token&& token) {
        return initiate<void(error_code)>(&WssStream::start_handshake, std::forward<Token>(token),
                                          &host_header, &target, &origin);
    }

    // Server: reads the opening request and accepts it; completes with the request's Origin
    // header. A request that is no WebSocket upgrade is refused without an answer.
    template <class Token>
    auto async_accept(Token&& token) {
        return initiate<void(error_code, std::string)>(&WssStream::start_accept,
                                                       std::forward<Token>(token));
    }

    // A longer incoming message fails the read with websocket::error::message_too_big.
    void read_message_max(std::size_t bytes);
    // Whether the next messages go out as text (or binary).
    void text(bool text);
    // Whether the message read last was text.
    bool got_text() const;

    // One whole message into `buffer` (kept alive by the caller until completion).
    template <class Token>
    auto async_read(boost::beast::flat_buffer& buffer, Token&& token) {
        return initiate<void(error_code, std::size_t)>(&WssStream::start_read,
                                                       std::forward<Token>(token), &buffer);
    }

    // One whole message of `data` (kept alive by the caller until completion).
    template <class Token>
    auto async_write(boost::asio::const_buffer data, Token&& token) {
        return initiate<void(error_code, std::size_t)>(&WssStream::start_write,
                                                       std::forward<Token>(token), data);
    }

    // A normal WebSocket close, waiting for the other side's close.
    template <class Token>
    auto async_close(Token&& token) {
        return initiate<void(error_code)>(&WssStream::start_close, std::forward<Token>(token));
    }

    // Closes the TCP connection without any close message; pending operations fail.
    void drop();

  private:
    template <class Signature>
    using Handler = boost::asio::any_completion_handler<Signature>;

    void start_connect(Handler<void(error_code, tcp::endpoint)> handler,
                       const std::vector<tcp::endpoint>* endpoints);
    void start_tls_handshake(Handler<void(error_code)> handler,
                             boost::asio::ssl::stream_base::handshake_type role);
    void start_handshake(Handler<void(error_code)> handler, const std::string* host_header,
                         const std::string* target, const std::string* origin);
    void start_accept(Handler<void(error_code, std::string)> handler);
    void start_read(Handler<void(error_code, std::size_t)> handler,
                    boost::beast::flat_buffer* buffer);
    void start_write(Handler<void(error_code, std::size_t)> handler,
                     boost::asio::const_buffer data);
    void start_close(Handler<void(error_code)> handler);

    template <class Signature, class Token, class... Args>
    auto initiate(void (WssStream::*start)(Handler<Signature>, Args...), Token&& token,
                  std::type_identity_t<Args>... args) {
        return boost::asio::async_initiate<Token, Signature>(
            [this, start](auto handler, Args... args) {
                (this->*start)(Handler<Signature>(std::move(handler)), args...);
            },
            token, args...);
    }

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavrel
