// The one way a message leaves the program, local or hosted. One delivery runs at a time, under a
// lock that serves senders in the order they asked; it is refused while the program closes or the
// channel is not ready; and every attempt, whatever its end, is stamped as the journal's
// `last_finished`, from which the pause before the next one is measured, also across a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/hosted_worker.h"
#include "core/journal.h"
#include "core/loop.h"

namespace kavrel {

class ChannelSupervisor;

class Delivery {
  public:
    using Seconds = std::chrono::duration<double>;

    // `closing` is the engine's flag; `wall_clock` gives seconds since the Unix epoch.
    Delivery(Journal& journal, const ChannelSupervisor& channels, const std::atomic<bool>& closing,
             std::function<double()> wall_clock);
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Sends one message and returns the messenger's id of it. `before_attempt`, when given, runs
    // right before the hand-over; its failure ends the delivery unsent and unstamped.
    Awaitable<std::string> deliver(std::string name, std::string phone, std::string text,
                                   BeforeAttempt before_attempt);
    // The time since the last send attempt.
    Seconds since_last_finished(Clock::time_point now);

  private:
    void _stamp_last_finished();

    Journal& journal_;
    const ChannelSupervisor& channels_;
    const std::atomic<bool>& closing_;
    const std::function<double()> wall_clock_;
    loop::FifoLock send_lock_;
    // The journal's `last_finished`, read at start; only this delivery stamps it afterwards.
    double last_finished_ = 0.0;
    // While the wall clock reads earlier than `last_finished_`: when that was first seen.
    std::optional<Clock::time_point> clock_behind_since_;
};

}  // namespace kavrel
