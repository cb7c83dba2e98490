/*
 * Runs each job inside a wrapper coroutine that removes the job from the table when it ends and
 * turns a failure into one fixed notice.
 */
#include "core/background_jobs.h"

#include <exception>
#include <utility>

#include "core/common.h"

namespace kavrel {

namespace {

constexpr const char* BACKGROUND_FAILED = "Не удалось завершить фоновую операцию.";

}  // namespace

BackgroundJobs::BackgroundJobs(Loop& loop, Notify notice)
    : loop_(loop), notice_(std::move(notice)) {}

loop::Task BackgroundJobs::spawn(Awaitable<void> body) {
    const std::uint64_t id = next_job_++;
    // The entry is added after the spawn, so the body must not finish inside spawn: its erase
    // would find nothing and the entry would stay.
    loop::Task task = loop_.spawn(_tracked(id, std::move(body)));
    jobs_.emplace(id, task);
    return task;
}

std::vector<loop::Task> BackgroundJobs::running() const {
    std::vector<loop::Task> tasks;
    for (const auto& [id, task] : jobs_) {
        tasks.push_back(task);
    }
    return tasks;
}

Awaitable<void> BackgroundJobs::_tracked(std::uint64_t id, Awaitable<void> body) {
    const OnExit untrack([this, id] { jobs_.erase(id); });
    auto run = [&body]() -> Awaitable<void> { co_await std::move(body); };
    const std::exception_ptr failure = co_await loop::failure_of(std::move(run));
    if (failure) {
        notice_(BACKGROUND_FAILED);
    }
}

}  // namespace kavrel
