// How often the site's lease on a hosted job is renewed while its send runs. Apart from
// core/hosted_worker.h because the engine's timing defaults to it, and the window sees that
// timing without the hosted worker's headers.
#pragma once

#include <chrono>

namespace kavrel {

inline constexpr std::chrono::milliseconds RENEW_INTERVAL{30000};

}  // namespace kavrel
