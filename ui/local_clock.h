// Journal times on the user's clock, for the history table. Converting through QDateTime has the
// C library check the time zone again for every single time, which for a table of 500 rows is
// about half of its cost; a clock reads the zone rules once, when it is made, and then only
// converts. Make one for each batch of times, so that a change of zone shows in the next batch.
#pragma once

#include <ctime>

#include <QString>

namespace kavrel {

class LocalClock {
  public:
    LocalClock();

    // `seconds` since the Unix epoch in local time as "dd.MM HH:mm:ss", every field two digits,
    // fractions of a second dropped; empty for a time that has no date.
    QString text(double seconds) const;
};

// The platform's half, in local_clock_posix.cpp and local_clock_win.cpp.
namespace local_clock {
// Reads the time-zone rules (the TZ variable, the system's zone) again.
void read_zone();
// `seconds` in local time by the rules last read; false when the time cannot be converted.
bool to_local(std::time_t seconds, std::tm& local);
}  // namespace local_clock

}  // namespace kavrel
