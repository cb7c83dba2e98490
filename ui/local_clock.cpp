/*
 * Formats epoch seconds as short local times; the zone rules live in the C library, not in the
 * object.
 */
#include "ui/local_clock.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kavrel {

LocalClock::LocalClock() {
    local_clock::read_zone();
}

QString LocalClock::text(double seconds) const {
    // Floor also rounds down before the epoch: -0.5 becomes -1, where a plain cast would give 0.
    const double whole = std::floor(seconds);
    std::tm local{};
    if (!std::isfinite(whole) || whole < double(std::numeric_limits<std::time_t>::min()) ||
        whole > double(std::numeric_limits<std::time_t>::max()) ||
        !local_clock::to_local(static_cast<std::time_t>(whole), local)) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return QString::fromLatin1(text);
}

}  // namespace kavrel
