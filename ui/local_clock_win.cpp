/*
 * Wraps the Windows runtime, whose localtime_s takes the result first and returns zero on success.
 */
#include <time.h>

#include "ui/local_clock.h"

namespace kavrel::local_clock {

void read_zone() {
    ::_tzset();
}

bool to_local(std::time_t seconds, std::tm& local) {
    return ::localtime_s(&local, &seconds) == 0;
}

}  // namespace kavrel::local_clock
