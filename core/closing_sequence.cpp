/*
 * Brings the engine to a stop in a fixed order, with a time limit on every wait; only the first
 * wait's result is looked at, to decide whether the jobs must be cancelled.
 */
#include "core/closing_sequence.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kavrel {

namespace {

// Waits until every task in `tasks` has ended or `limit` has passed; true when all ended.
Awaitable<bool> wait_tasks(std::vector<loop::Task> tasks, Clock::duration limit) {
    // All tasks share one deadline: with a limit of 10 seconds, a first task that takes 7 leaves 3
    // for the second.
    const Clock::time_point deadline = Clock::now() + limit;
    for (const loop::Task& task : tasks) {
        // Past the deadline this stays at zero, so a wait is never given a negative time.
        const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const bool ended = co_await task.wait_for(left);
        if (!ended) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace

Awaitable<void> close_down(Loop& loop, BackgroundJobs& jobs, ChannelSupervisor& channels,
                           const EngineTiming& timing) {
    channels.cancel_connects();
    if (!jobs.empty()) {
        const bool ended = co_await wait_tasks(jobs.running(), timing.work_limit);
        if (!ended) {
            for (loop::Task& task : jobs.running()) {
                task.cancel();
            }
            co_await wait_tasks(jobs.running(), timing.close_limit);
        }
    }
    co_await wait_tasks(channels.close_all(), timing.close_limit);
    loop.cancel_all();
    co_await loop.wait_all(timing.close_limit);
}

}  // namespace kavrel
