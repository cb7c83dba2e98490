#include "tests/support/test_site.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/crc.hpp>

namespace kavrel::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

std::string random_hex(std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[engine() % 16]);
    }
    return text;
}

std::string SiteRequest::operation() const {
    if (body.is_object()) {
        const auto it = body.find("operation");
        if (it != body.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

SiteReply SiteReply::json(const Json& body, int status) {
    SiteReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

namespace {

void put_le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// `data` as a gzip member made of stored (uncompressed) deflate blocks.
std::string gzip_stored(const std::string& data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t pos = 0;
    do {
        const std::size_t length = std::min<std::size_t>(data.size() - pos, 65535);
        const bool last = pos + length == data.size();
        out.push_back(last ? '\x01' : '\x00');
        const auto len = static_cast<std::uint16_t>(length);
        const auto nlen = static_cast<std::uint16_t>(~len);
        out.push_back(static_cast<char>(len & 0xFF));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(nlen & 0xFF));
        out.push_back(static_cast<char>(nlen >> 8));
        out.append(data, pos, length);
        pos += length;
    } while (pos < data.size());
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    put_le32(out, crc.checksum());
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string wire_response(const SiteReply& reply) {
    const std::string body = reply.gzip ? gzip_stored(reply.body) : reply.body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n";
    if (reply.gzip) {
        head += "Content-Encoding: gzip\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    return head + "\r\n" + body;
}

Json error_answer(const std::string& text) {
    return Json{{"ok", false}, {"error", text}};
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads one HTTP/1.1 request with a Content-Length body (all the client sends).
asio::awaitable<SiteRequest> read_request(ssl::stream<tcp::socket>& stream) {
    std::string data;
    const std::size_t head_end = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(data, 1 << 20), "\r\n\r\n", asio::use_awaitable);
    SiteRequest request;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    request_line >> request.method >> request.target;
    while (std::getline(head, line) && line != "\r") {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("malformed header line");
        }
        const auto value_start = line.find_first_not_of(' ', colon + 1);
        const auto value_end = line.find_last_not_of("\r ");
        request.headers[lowercase(line.substr(0, colon))] =
            value_start == std::string::npos || value_end < value_start
                ? std::string()
                : line.substr(value_start, value_end - value_start + 1);
    }
    const auto length_header = request.headers.find("content-length");
    const std::size_t length =
        length_header == request.headers.end() ? 0 : std::stoul(length_header->second);
    if (data.size() < head_end + length) {
        co_await asio::async_read(stream, asio::dynamic_buffer(data),
                                  asio::transfer_exactly(head_end + length - data.size()),
                                  asio::use_awaitable);
    }
    request.raw = data.substr(head_end, length);
    co_return request;
}

}  // namespace

class TestSite::Server {
  public:
    Server(TestSite& site, const TestTls& tls) : site_(site) {
        tls_.use_certificate_chain_file(tls.cert_file.string());
        tls_.use_private_key_file(tls.key_file.string(), ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(context_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    ~Server() {
        context_.stop();
        thread_.join();
    }

    unsigned short port() const { return port_; }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (site_.unreachable_) {
            co_return;  // the socket closes with this frame
        }
        try {
            ssl::stream<tcp::socket> stream(std::move(socket), tls_);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            SiteRequest request = co_await read_request(stream);
            request.body = Json::parse(request.raw, nullptr, false);
            request.at = SiteClock::now();

            const SiteReply reply = site_.respond(request);
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(context_, reply.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (reply.drop) {
                co_return;  // the stream closes with this frame
            }
            const std::string wire = wire_response(reply);
            if (reply.piece_size == 0) {
                co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
            } else {
                // Headers first, then the body in paced pieces.
                std::size_t pos = wire.find("\r\n\r\n") + 4;
                co_await asio::async_write(stream, asio::buffer(wire.data(), pos),
                                           asio::use_awaitable);
                while (pos < wire.size()) {
                    const std::size_t length = std::min(reply.piece_size, wire.size() - pos);
                    asio::steady_timer timer(context_, reply.piece_pause);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_await asio::async_write(stream, asio::buffer(wire.data() + pos, length),
                                               asio::use_awaitable);
                    pos += length;
                }
            }
            boost::system::error_code ignored;
            stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        } catch (const std::exception&) {
            // A client that went away or failed its handshake ends only its own exchange.
        }
    }

    TestSite& site_;
    ssl::context tls_{ssl::context::tls_server};
    asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    unsigned short port_ = 0;
    std::thread thread_;
};

TestSite::TestSite(const TestTls& tls) : server_(std::make_unique<Server>(*this, tls)) {}

TestSite::~TestSite() {
    server_.reset();  // stops the thread before the state it reads goes away
}

std::string TestSite::base_url() const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/";
}

void TestSite::offer(Json job, std::string token) {
    std::lock_guard lock(mutex_);
    offers_.push_back({std::move(job), std::move(token)});
}

void TestSite::set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
}

void TestSite::script(const std::string& operation, SiteReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[operation].push_back(std::move(reply));
}

void TestSite::set_handler(std::function<SiteReply(const SiteRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TestSite::set_faults(std::function<std::optional<SiteReply>(const SiteRequest&)> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

void TestSite::set_unreachable(bool unreachable) {
    unreachable_ = unreachable;
}

void TestSite::set_lease_time(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    lease_time_ = limit;
}

std::vector<SiteRequest> TestSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TestSite::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& request : requests_) {
        names.push_back(request.operation());
    }
    return names;
}

std::vector<SiteCompletion> TestSite::completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

std::vector<SiteLease> TestSite::leases() const {
    std::lock_guard lock(mutex_);
    return leases_record_;
}

std::size_t TestSite::open_jobs() const {
    std::lock_guard lock(mutex_);
    std::size_t open = offers_.size();
    for (const auto& [id, lease] : current_lease_) {
        open += leases_.at(lease).state != Lease::State::completed;
    }
    return open;
}

bool TestSite::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

SiteReply TestSite::respond(SiteRequest request) {
    std::function<std::optional<SiteReply>(const SiteRequest&)> faults;
    {
        std::lock_guard lock(mutex_);
        faults = faults_;
    }
    std::optional<SiteReply> fault = faults ? faults(request) : std::nullopt;

    std::function<SiteReply(const SiteRequest&)> handler;
    std::optional<SiteReply> reply;
    std::size_t record;
    {
        std::lock_guard lock(mutex_);
        record = requests_.size();
        requests_.push_back(request);
        handler = handler_;
        if (!handler) {
            auto& queue = scripts_[request.operation()];
            if (!fault && !queue.empty()) {
                fault = std::move(queue.front());
                queue.pop_front();
            }
            if (!fault || fault->process) {
                reply = play_queue(request);
            }
            if (fault) {
                reply = std::move(fault);
            }
            requests_[record].answered = reply->drop ? 0 : reply->status;
        }
    }
    if (handler) {
        reply = handler(request);
        std::lock_guard lock(mutex_);
        requests_[record].answered = reply->drop ? 0 : reply->status;
    }
    arrived_.notify_all();
    return std::move(*reply);
}

void TestSite::expire_leases(SiteClock::time_point now) {
    if (lease_time_.count() == 0) {
        return;
    }
    for (auto it = current_lease_.begin(); it != current_lease_.end();) {
        const auto lease = leases_.find(it->second);
        if (lease->second.state == Lease::State::completed ||
            now - lease->second.touched < lease_time_) {
            ++it;
            continue;
        }
        leases_record_[lease->second.record].expired = true;
        offers_.push_front({offered_jobs_.at(it->first), lease->second.token});
        leases_.erase(lease);
        it = current_lease_.erase(it);
    }
}

// The site's side of the job queue. Called with the lock held.
SiteReply TestSite::play_queue(const SiteRequest& request) {
    if (request.method != "POST" || request.target != "/api/worker.php") {
        return SiteReply::json(error_answer("Нет такого скрипта."), 404);
    }
    const Json& body = request.body;
    if (!body.is_object() || !body.value("token", Json()).is_string() ||
        !body.value("worker_id", Json()).is_string()) {
        return SiteReply::json(error_answer("Неверный запрос."), 400);
    }
    const std::string token = body["token"];
    const std::string operation = request.operation();

    if (operation == "claim") {
        expire_leases(request.at);
        const Json channels = body.value("ready_channels", Json::array());
        const std::string channel =
            channels.is_array() && channels.size() == 1 && channels[0].is_string()
                ? channels[0].get<std::string>()
                : std::string();
        const auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) {
            return o.token == token && o.job.is_object() && o.job.value("channel", "") == channel;
        });
        if (offer == offers_.end()) {
            return SiteReply::json({{"ok", true}, {"job", nullptr}, {"busy", busy_}});
        }
        Json job = offer->job;
        offers_.erase(offer);
        const std::string id = job.value("id", "");
        const std::string lease = random_hex(64);
        if (const auto old = current_lease_.find(id); old != current_lease_.end()) {
            leases_.erase(old->second);
        }
        leases_[lease] = Lease{id, token, Lease::State::claimed, request.at, leases_record_.size()};
        leases_record_.push_back({id, lease, token, request.at});
        current_lease_[id] = lease;
        offered_jobs_[id] = job;
        return SiteReply::json({{"ok", true}, {"job", job}, {"lease_token", lease}});
    }

    if (operation != "begin" && operation != "renew" && operation != "complete") {
        return SiteReply::json(error_answer("Неизвестная операция."), 400);
    }
    const std::string id = body.value("id", "");
    const std::string lease_token = body.value("lease_token", "");
    const auto found = leases_.find(lease_token);
    if (found == leases_.end() || found->second.id != id) {
        return SiteReply::json(error_answer("Задание не найдено."), 404);
    }
    Lease& lease = found->second;
    if (lease.token != token) {
        return SiteReply::json(error_answer("Токен не подходит к заданию."), 403);
    }
    if (lease.state == Lease::State::completed) {
        return SiteReply::json(error_answer("Задание уже завершено."), 409);
    }
    lease.touched = request.at;
    if (operation == "begin") {
        lease.state = Lease::State::begun;
        leases_record_[lease.record].begun = true;
    } else if (lease.state != Lease::State::begun) {
        return SiteReply::json(error_answer("Задание не начато."), 409);
    } else if (operation == "complete") {
        lease.state = Lease::State::completed;
        leases_record_[lease.record].completed = true;
        completions_.push_back({id, lease_token, body.value("outcome", ""),
                                body.value("provider_message_id", ""), body.value("error", "")});
    }
    return SiteReply::json({{"ok", true}});
}

}  // namespace kavrel::test
