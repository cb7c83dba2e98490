#include "channels/max_dial.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavrel::max_dial {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Address parse_wss_url(const std::string& url) {
    constexpr std::string_view scheme = "wss://";
    if (url.rfind(scheme, 0) != 0) {
        throw std::invalid_argument("MAX endpoint must be a wss:// address: " + url);
    }
    const std::string rest = url.substr(scheme.size());
    const std::size_t path_start = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, path_start);
    Address address;
    address.target = path_start == std::string::npos ? "/" : rest.substr(path_start);
    if (address.target.front() == '?') {
        address.target = "/" + address.target;
    }
    std::size_t port_colon = std::string::npos;
    // An IPv6 literal has colons of its own, so a port colon counts only right after the bracket:
    // [::1]:8443 gives host ::1 and port 8443, [::1] alone gets 443.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("MAX endpoint has a broken host: " + url);
        }
        address.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            port_colon = close + 1;
        }
    } else {
        port_colon = authority.rfind(':');
        address.host = authority.substr(0, port_colon);
    }
    address.port = port_colon == std::string::npos ? "443" : authority.substr(port_colon + 1);
    if (address.host.empty() || address.port.empty()) {
        throw std::invalid_argument("MAX endpoint has no host or port: " + url);
    }
    // The length is tested first, so std::stoul sees one to five digits and cannot throw; 65536
    // gets that far and fails the range test.
    if (address.port.size() > 5 ||
        address.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(address.port) == 0 || std::stoul(address.port) > 65535) {
        throw std::invalid_argument("MAX endpoint has a bad port: " + url);
    }
    address.host_header = authority;
    return address;
}

namespace {

std::vector<std::string> system_lookup(const std::string& host) {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::vector<std::string> addresses;
    for (const auto& entry : resolver.resolve(host, "")) {
        addresses.push_back(entry.endpoint().address().to_string());
    }
    return addresses;
}

}  // namespace

void start_lookup(std::shared_ptr<Lookup> lookup, const HostLookup& find, std::string host) {
    // The thread may outlive the caller, so it holds its own copies and a share of the Lookup.
    std::thread([lookup = std::move(lookup), find = find ? find : HostLookup(system_lookup),
                 host = std::move(host)] {
        std::vector<std::string> addresses;
        error_code error;
        // An exception leaving the thread would end the process.
        try {
            addresses = find(host);
        } catch (const boost::system::system_error& failure) {
            error = failure.code();
        } catch (const std::exception&) {
            error = asio::error::host_not_found;
        }
        // A waiter that sees no error can count on at least one address.
        if (addresses.empty() && !error) {
            error = asio::error::host_not_found;
        }
        std::lock_guard guard(lookup->mutex);
        lookup->done = true;
        lookup->addresses = std::move(addresses);
        lookup->error = error;
        if (lookup->wake) {
            lookup->wake();
        }
    }).detach();
}

}  // namespace kavrel::max_dial
