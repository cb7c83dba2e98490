// Where a MAX connection dials: the parts of its wss:// address, the system's trusted roots and
// a host-name lookup that a connect can abandon. Apart from the connection's stream code, which
// is slow to compile, so that a change here does not recompile it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "channels/max_connection.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavrel::max_dial {

struct Address {
    std::string host;  // without brackets
    std::string port;  // decimal digits, 1 to 65535
    std::string host_header;
    std::string target;  // path and query
};

// The parts of a wss:// address; std::invalid_argument for anything else.
Address parse_wss_url(const std::string& url);

// Adds the system's trusted root certificates to `tls`.
void trust_system_roots(boost::asio::ssl::context& tls);

// One lookup, shared by its thread and the connect that waits for it. The system's resolver
// cannot be interrupted, so a connect that runs out of time abandons the lookup: its thread
// finishes on its own and its answer is dropped.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    std::vector<std::string> addresses;
    boost::system::error_code error;
    // Called with the mutex held once the answer is in, unless the connect has stopped waiting.
    std::function<void()> wake;
};

// Looks `host` up with `find` (the system's resolver when empty) on a thread of its own, which
// fills in `lookup` and wakes its waiter.
void start_lookup(std::shared_ptr<Lookup> lookup, const HostLookup& find, std::string host);

}  // namespace kavrel::max_dial
