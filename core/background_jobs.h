// The engine's background tasks (connects, local sends, hosted polls, acknowledgements, copies of
// the journal's log). Each is tracked from its start to its end, so that closing can wait for the
// work that still runs; a failure that nobody waits for still reaches the user as a notice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/loop.h"

namespace kavrel {

// Tells the user one text (the engine's `notice`).
using Notify = std::function<void(const std::string&)>;

class BackgroundJobs {
  public:
    BackgroundJobs(Loop& loop, Notify notice);
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Starts `body` as a task on the loop and tracks it until it ends.
    loop::Task spawn(Awaitable<void> body);
    bool empty() const { return jobs_.empty(); }
    // The tasks that have not ended yet, as a copy: a task that ends removes itself.
    std::vector<loop::Task> running() const;

  private:
    Awaitable<void> _tracked(std::uint64_t id, Awaitable<void> body);

    Loop& loop_;
    Notify notice_;
    std::map<std::uint64_t, loop::Task> jobs_;
    std::uint64_t next_job_ = 0;
};

}  // namespace kavrel
