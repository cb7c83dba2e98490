// Round trips of the MAX connection on loopback against the local test server: 1,000 sequential
// requests, and 1,000 requests from 8 threads at once. The peer is a plain synchronous Beast
// client doing the same round trips over its own connection, without the connection's table of
// waiting requests and its reader thread; with 8 threads it takes turns under a mutex.
//
// A yardstick beside them: the plain client behind a hand-off, each round trip done on a thread
// of its own while the caller waits for it, as the connection's callers wait for its reader
// thread (which alone touches the socket). What the connection costs beyond that yardstick is
// its own; the hand-off is the price of its design.
#include <algorithm>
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

double timed_once(int threads, int count, const std::function<void(int)>& call) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = t; i < count; i += threads) {
                call(i);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace kavrel;

constexpr int REQUESTS = 1000;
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

// Milliseconds for `count` calls of `call`, spread over `threads` threads; the best of three runs,
// since loopback wake-ups on a shared machine are noisy.
double timed(int threads, int count, const std::function<void(int)>& call) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const double took = timed_once(threads, count, call);
        best = run == 0 ? took : std::min(best, took);
    }
    return best;
}

void print(const char* what, double ours, double peer, double handed) {
    std::printf(
        "%-34s MaxConnection %8.1f ms (%6.1f us each)   plain Beast %8.1f ms (%6.1f us each)   "
        "ratio %.2f   plain Beast behind a hand-off %6.1f us each, ratio %.2f\n",
        what, ours, ours * 1000 / REQUESTS, peer, peer * 1000 / REQUESTS, ours / peer,
        handed * 1000 / REQUESTS, ours / handed);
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
    // Warm them up so that none pays for first-use costs in the figures.
    timed_once(1, 100, ours);
    timed_once(1, 100, peer);
    timed_once(1, 100, handed);

    print("1,000 sequential requests:", timed(1, REQUESTS, ours), timed(1, REQUESTS, peer),
          timed(1, REQUESTS, handed));
    print("1,000 requests from 8 threads:", timed(THREADS, REQUESTS, ours),
          timed(THREADS, REQUESTS, peer), timed(THREADS, REQUESTS, handed));
    connection.close();
    return 0;
}
