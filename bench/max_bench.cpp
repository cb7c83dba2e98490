// Round trips of the MAX connection on loopback against the local test server, in two cases:
// requests one after another from one thread, and from 8 threads at once.
//
// Three clients do the same round trips, each over its own connection to the same server:
// - ours, MaxConnection;
// - the peer, a plain synchronous Beast client, without the connection's table of waiting
//   requests, its time limits and its reader thread; with 8 threads it takes turns under a mutex;
// - a yardstick, the plain client behind a hand-off: each round trip is done on a thread of its
//   own while the caller waits for it, as a caller of the connection waits when the connection's
//   reader thread does its round trip. Beside it the cost of such a hand-off shows.
//
// Wake-ups on loopback in a shared virtual machine vary by several times from one second to the
// next, so one long timing of each client would compare different machines. The clients take
// turns instead: each round times a few hundred requests of each, in an order that rotates from
// round to round, and the figures are the median and the range of the per-round ratios (and the
// median time per request of each client).
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "channels/max_connection.h"
#include "tests/support/max_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace kavrel;

constexpr int ROUNDS = 25;
constexpr int ROUND_REQUESTS = 100;
constexpr int THREADS = 8;

// The same frames over a blocking Beast stream: write one request, read its reply.
class PlainClient {
  public:
    PlainClient(const MaxEndpoint& endpoint, const std::string& port)
        : tls_(asio::ssl::context::tls_client) {
        tls_.load_verify_file(endpoint.extra_ca_file.string());
        tls_.set_verify_mode(asio::ssl::verify_peer);
        stream_.emplace(io_, tls_);
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(*stream_), resolver.resolve("127.0.0.1", port));
        beast::get_lowest_layer(*stream_).set_option(asio::ip::tcp::no_delay(true));
        stream_->next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        stream_->next_layer().handshake(asio::ssl::stream_base::client);
        stream_->handshake("127.0.0.1:" + port, "/websocket");
        stream_->text(true);
    }

    std::string round_trip(int seq) {
        stream_->write(asio::buffer(max_frame_text(seq, 1, Json{{"interactive", true}})));
        beast::flat_buffer buffer;
        stream_->read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    ~PlainClient() {
        beast::error_code ignored;
        stream_->close(websocket::close_code::normal, ignored);
    }

  private:
    asio::io_context io_;
    asio::ssl::context tls_;
    // Without permessage-deflate, like the connection it is measured against.
    std::optional<websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>, false>> stream_;
};

// Runs each task on a thread of its own, while the caller waits for it.
class HandOff {
  public:
    HandOff() : worker_([this] { work(); }) {}
    ~HandOff() {
        {
            const std::lock_guard guard(mutex_);
            ended_ = true;
        }
        changed_.notify_one();
        worker_.join();
    }

    void run(std::function<void()> task) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        {
            const std::lock_guard guard(mutex_);
            tasks_.push_back([&] {
                task();
                done.set_value();
            });
        }
        changed_.notify_one();
        finished.get();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return ended_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            const std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool ended_ = false;
    std::thread worker_;  // last, so that it starts once everything it uses is there
};

// Milliseconds for `count` calls of `call`, spread over `threads` threads. One thread is the
// caller's own, as a sequential caller would be: a thread started for it costs more than a
// round trip.
double timed(int threads, int count, const std::function<void(int)>& call) {
    const auto calls_from = [&](int first) {
        for (int i = first; i < count; i += threads) {
            call(i);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        calls_from(0);
    } else {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(calls_from, t);
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Spread {
    double median;
    double least;
    double most;
};

Spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    const double median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return Spread{median, values.front(), values.back()};
}

enum Client { OURS, PEER, YARDSTICK, CLIENTS };

// Times every client once per round, the one to go first rotating, and prints one line.
void compare(const char* what, int threads,
             const std::array<std::function<void(int)>, CLIENTS>& calls) {
    std::array<std::vector<double>, CLIENTS> took;
    std::vector<double> to_peer;
    std::vector<double> to_yardstick;
    for (int round = 0; round < ROUNDS; ++round) {
        std::array<double, CLIENTS> ms{};
        for (int turn = 0; turn < CLIENTS; ++turn) {
            const int client = (round + turn) % CLIENTS;
            ms[client] = timed(threads, ROUND_REQUESTS, calls[client]);
            took[client].push_back(ms[client] * 1000 / ROUND_REQUESTS);
        }
        to_peer.push_back(ms[OURS] / ms[PEER]);
        to_yardstick.push_back(ms[OURS] / ms[YARDSTICK]);
    }
    const Spread peer = spread_of(to_peer);
    const Spread yardstick = spread_of(to_yardstick);
    std::printf("%-12s %9.1f %9.1f %9.1f     %5.2f [%.2f-%.2f]     %5.2f [%.2f-%.2f]\n", what,
                spread_of(took[OURS]).median, spread_of(took[PEER]).median,
                spread_of(took[YARDSTICK]).median, peer.median, peer.least, peer.most,
                yardstick.median, yardstick.least, yardstick.most);
}

}  // namespace

int main() {
    test::TempDir dir;
    const test::TestTls tls = test::make_test_tls(dir.path());
    test::MaxTestServer server(tls);
    const MaxEndpoint endpoint = server.endpoint(MaxLimits{});
    const std::string port = endpoint.url.substr(
        endpoint.url.rfind(':') + 1, endpoint.url.find('/', 8) - endpoint.url.rfind(':') - 1);

    MaxConnection connection("bench-device", {}, endpoint);
    connection.open();
    PlainClient plain(endpoint, port);
    std::mutex plain_turn;
    const Json keepalive{{"interactive", true}};

    const auto ours = [&](int) { connection.request(1, keepalive); };
    const auto peer = [&](int i) {
        std::lock_guard guard(plain_turn);
        plain.round_trip(i % 32767 + 1);
    };
    HandOff hand_off;
    const auto handed = [&](int i) { hand_off.run([&] { peer(i); }); };
    const std::array<std::function<void(int)>, CLIENTS> calls{ours, peer, handed};
    // Warm them up so that none pays for first-use costs in the figures.
    for (const auto& call : calls) {
        timed(1, 100, call);
    }

    std::printf("MAX round trips on loopback, %d rounds of %d requests of each client in turn\n",
                ROUNDS, ROUND_REQUESTS);
    std::printf("%-12s %29s     %-22s %s\n", "", "us per request (median)", "ours / plain Beast",
                "ours / hand-off");
    std::printf("%-12s %9s %9s %9s     %-22s %s\n", "", "ours", "plain", "hand-off",
                "median [range]", "median [range]");
    compare("sequential", 1, calls);
    compare("8 threads", THREADS, calls);
    connection.close();
    return 0;
}
