#include "tests/support/max_test_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "channels/wss_stream.h"

namespace kavrel::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

}  // namespace

MaxLimits short_max_limits() {
    using std::chrono::milliseconds;
    return MaxLimits{milliseconds(2000), milliseconds(1000), milliseconds(3000), milliseconds(300)};
}

struct MaxTestServer::Impl {
    explicit Impl(const TestTls& tls);

    class Connection;
    asio::awaitable<void> accept_all();
    asio::awaitable<void> serve(tcp::socket socket);
    void record(const std::string& text, int opcode);
    Handler handler_for(int opcode);

    const std::filesystem::path ca_file;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::string> frames;
    std::vector<int> opcodes;
    std::map<int, Handler> handlers;
    std::string origin;
    int connections = 0;
};

// One accepted client. Messages, closes and drops go through one queue, so they leave in order.
class MaxTestServer::Impl::Connection final : public MaxTestServer::Peer,
                                              public std::enable_shared_from_this<Connection> {
  public:
    struct Message {
        std::string data;
        bool binary;
    };
    enum class Ending { close, drop };
    using Outgoing = std::variant<Message, Ending>;

    Connection(WssStream stream, int index) : stream_(std::move(stream)), index_(index) {}

    WssStream& stream() { return stream_; }
    int index() const override { return index_; }

    void reply(const Json& request, const Json& payload) override {
        const Json frame{{"ver", 11},
                         {"cmd", 1},
                         {"seq", request.value("seq", Json())},
                         {"opcode", request.value("opcode", Json())},
                         {"payload", payload}};
        send_text(frame.dump());
    }
    void send_text(std::string text) override { push(Message{std::move(text), false}); }
    void send_binary(std::string bytes) override { push(Message{std::move(bytes), true}); }
    void close() override { push(Ending::close); }
    void drop() override { push(Ending::drop); }

    void later(std::chrono::milliseconds delay, std::function<void(Peer&)> action) override {
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
        timer->async_wait(
            [timer, weak = weak_from_this(), action = std::move(action)](error_code ec) {
                const auto self = weak.lock();
                if (!ec && self && !self->gone_) {
                    action(*self);
                }
            });
    }

    void mark_gone() { gone_ = true; }

  private:
    void push(Outgoing item) {
        if (gone_) {
            return;
        }
        outbox_.push_back(std::move(item));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), write_all(shared_from_this()), asio::detached);
        }
    }

    static asio::awaitable<void> write_all(std::shared_ptr<Connection> self) {
        while (!self->outbox_.empty() && !self->gone_) {
            Outgoing item = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            error_code ec;
            if (const auto* message = std::get_if<Message>(&item)) {
                self->stream_.text(!message->binary);
                co_await self->stream_.async_write(asio::buffer(message->data),
                                                   asio::redirect_error(asio::use_awaitable, ec));
            } else if (std::get<Ending>(item) == Ending::close) {
                co_await self->stream_.async_close(asio::redirect_error(asio::use_awaitable, ec));
            } else {
                self->stream_.drop();
                self->gone_ = true;
            }
            if (ec) {
                self->gone_ = true;
            }
        }
        self->outbox_.clear();
        self->writing_ = false;
    }

    WssStream stream_;
    const int index_;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
    bool gone_ = false;
};

MaxTestServer::Impl::Impl(const TestTls& files) : ca_file(files.ca_file) {
    tls.use_certificate_chain_file(files.cert_file.string());
    tls.use_private_key_file(files.key_file.string(), ssl::context::pem);
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
}

asio::awaitable<void> MaxTestServer::Impl::accept_all() {
    for (;;) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> MaxTestServer::Impl::serve(tcp::socket socket) {
    error_code ec;
    WssStream stream(std::move(socket), tls);
    stream.no_delay();
    co_await stream.async_tls_handshake(ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    stream.read_message_max(64 * 1024 * 1024);
    const std::string client_origin =
        co_await stream.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    int index;
    {
        std::lock_guard guard(mutex);
        origin = client_origin;
        index = connections++;
    }
    auto connection = std::make_shared<Connection>(std::move(stream), index);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await connection->stream().async_read(buffer,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        const Json request = Json::parse(text, nullptr, false);
        const bool is_frame = request.is_object() && request.contains("opcode") &&
                              request["opcode"].is_number_integer();
        const int opcode = is_frame ? request["opcode"].get<int>() : -1;
        record(text, opcode);
        if (!is_frame) {
            continue;
        }
        if (Handler handler = handler_for(opcode)) {
            handler(*connection, request);
        } else {
            connection->reply(request, Json::object());
        }
    }
    connection->mark_gone();
}

void MaxTestServer::Impl::record(const std::string& text, int opcode) {
    {
        std::lock_guard guard(mutex);
        frames.push_back(text);
        opcodes.push_back(opcode);
    }
    arrived.notify_all();
}

MaxTestServer::Handler MaxTestServer::Impl::handler_for(int opcode) {
    std::lock_guard guard(mutex);
    const auto found = handlers.find(opcode);
    return found == handlers.end() ? Handler() : found->second;
}

MaxTestServer::MaxTestServer(const TestTls& tls) : impl_(std::make_unique<Impl>(tls)) {
    asio::co_spawn(impl_->io, impl_->accept_all(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

MaxTestServer::~MaxTestServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string MaxTestServer::url() const {
    return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
           "/websocket";
}

MaxEndpoint MaxTestServer::endpoint(MaxLimits limits) const {
    return MaxEndpoint{url(), "https://web.max.test", impl_->ca_file, limits, {}};
}

void MaxTestServer::on(int opcode, Handler handler) {
    std::lock_guard guard(impl_->mutex);
    impl_->handlers[opcode] = std::move(handler);
}

void MaxTestServer::ignore(int opcode) {
    on(opcode, [](Peer&, const Json&) {});
}

std::vector<std::string> MaxTestServer::frames() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->frames;
}

std::vector<int> MaxTestServer::opcodes() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->opcodes;
}

bool MaxTestServer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(impl_->mutex);
    return impl_->arrived.wait_for(guard, limit, [&] { return impl_->frames.size() >= count; });
}

std::string MaxTestServer::origin() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->origin;
}

int MaxTestServer::connections() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->connections;
}

}  // namespace kavrel::test
