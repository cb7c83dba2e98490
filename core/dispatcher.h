// What the tick starts next, one delivery at a time: a queued local job once its pause has passed
// (a mailing row while the mailing runs, else a manual message), otherwise a hosted poll; and,
// beside them, an acknowledgement left over from an earlier delivery. A local job is dispatched
// only while neither a local nor a hosted delivery runs, and it counts as running from the moment
// it is dispatched. Hosted polls and left-over acknowledgements share one spacing.
#pragma once

#include "core/background_jobs.h"
#include "core/delivery.h"
#include "core/engine.h"
#include "core/hosted_worker.h"
#include "core/journal.h"
#include "core/local_queue.h"
#include "core/loop.h"

namespace kavrel {

class Dispatcher {
  public:
    Dispatcher(Journal& journal, HostedWorker& hosted, Delivery& delivery, LocalQueue& queue,
               BackgroundJobs& jobs, const EngineTiming& timing, Notify notice);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // A local job is being delivered.
    bool sending_local() const { return busy_; }
    // A local or a hosted delivery runs.
    bool any_busy() const { return busy_ || hosted_.busy(); }

    void dispatch(Clock::time_point now);
    // Does not wait for a local delivery: what is owed to the site goes out even while a local
    // job is being sent.
    void acknowledge_left_over(Clock::time_point now);

  private:
    Awaitable<void> _send_local(Job job);
    Awaitable<void> _ack_only();

    Journal& journal_;
    HostedWorker& hosted_;
    Delivery& delivery_;
    LocalQueue& queue_;
    BackgroundJobs& jobs_;
    const EngineTiming& timing_;
    const Notify notice_;
    bool busy_ = false;
    Clock::time_point next_host_{};
};

}  // namespace kavrel
