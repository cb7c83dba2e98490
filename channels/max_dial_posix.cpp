#include "channels/max_dial.h"

#include <boost/asio/ssl/context.hpp>

namespace kavrel::max_dial {

// OpenSSL's own default folder and bundle, where the system keeps its trusted roots.
void trust_system_roots(boost::asio::ssl::context& tls) {
    tls.set_default_verify_paths();
}

}  // namespace kavrel::max_dial
