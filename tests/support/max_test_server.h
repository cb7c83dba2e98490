// A local stand-in for the MAX server: WebSocket over TLS on 127.0.0.1 with a certificate made
// at test time. Each test scripts the replies per opcode; the server records the text of every
// message it received, so tests can assert the exact frames a client sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/max_connection.h"
#include "core/json.h"
#include "tests/support/test_tls.h"

namespace kavrel::test {

// Limits short enough for tests, still far above what loopback needs.
MaxLimits short_max_limits();

class MaxTestServer {
  public:
    // One accepted connection. Used on the server's thread only: in handlers and `later` actions.
    class Peer {
      public:
        virtual ~Peer() = default;
        // Connections are numbered from 0 in the order they were accepted.
        virtual int index() const = 0;
        // Sends {"ver": 11, "cmd": 1, "seq": ..., "opcode": ..., "payload": payload} with the
        // request's seq and opcode.
        virtual void reply(const Json& request, const Json& payload) = 0;
        // Sends a message as it stands. Messages, closes and drops leave in the order given.
        virtual void send_text(std::string text) = 0;
        virtual void send_binary(std::string bytes) = 0;
        // A WebSocket close, the server's side of a closed connection.
        virtual void close() = 0;
        // The TCP connection goes without any close.
        virtual void drop() = 0;
        // Runs `action` after `delay`, unless the connection has gone by then.
        virtual void later(std::chrono::milliseconds delay, std::function<void(Peer&)> action) = 0;
    };
    using Handler = std::function<void(Peer& peer, const Json& request)>;

    // Serves with the certificate of `tls`; listens on a free port of 127.0.0.1.
    explicit MaxTestServer(const TestTls& tls);
    ~MaxTestServer();
    MaxTestServer(const MaxTestServer&) = delete;
    MaxTestServer& operator=(const MaxTestServer&) = delete;

    std::string url() const;
    // The endpoint a client under test dials: this server, trusting the test CA, short limits.
    MaxEndpoint endpoint(MaxLimits limits = short_max_limits()) const;

    // Scripts the answer to requests with `opcode`. Unscripted opcodes get an empty payload.
    void on(int opcode, Handler handler);
    // Scripts silence for `opcode`: its requests are recorded and never answered.
    void ignore(int opcode);

    // Every message received so far, over all connections, in order of arrival.
    std::vector<std::string> frames() const;
    // The opcodes of the received frames (-1 for a message that is not a frame).
    std::vector<int> opcodes() const;
    // Waits until at least `count` messages have arrived; returns whether they did in time.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const;
    // The Origin header of the latest opening handshake.
    std::string origin() const;
    int connections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::test
