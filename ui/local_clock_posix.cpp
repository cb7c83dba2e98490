#include <time.h>

#include "ui/local_clock.h"

namespace kavrel::local_clock {

void read_zone() {
    ::tzset();
}

// Unlike localtime, localtime_r does not look at the zone again: tzset above did.
bool to_local(std::time_t seconds, std::tm& local) {
    return ::localtime_r(&seconds, &local) != nullptr;
}

}  // namespace kavrel::local_clock
