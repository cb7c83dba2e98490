// The worker-loop helpers: tasks, waits with time limits, sleeping, blocking work on the pool,
// the FIFO send lock and posting from other threads. Every module that waits reads the same way.
//
// Cancellation reaches a coroutine as `Cancelled`, which is deliberately not a std::exception:
// generic failure handlers catch `const std::exception&` and so let it pass. A handler that must
// catch everything uses `catch (...)` only to clean up and rethrow. Every wait of a cancelled task
// raises, also one whose wait ended for another reason at the same moment: after its
// cancellation a task only unwinds, and runs none of the steps that follow a wait.
//
// Everything that waits on the loop waits through these helpers. A raw Asio wait
// (`timer.async_wait(use_awaitable)` and the like) that the task's cancellation interrupts raises
// boost::system::system_error, a std::exception, which every generic handler would take for a
// failure and report. (Code that runs its own io_context, such as the MAX connection's reader,
// is not a task of this loop and is not cancelled through it.)
//
// What the loop promises about lifetimes:
// - `spawn` only posts the body: it starts after `spawn` has returned, so the caller has stored
//   the handle before the body can run, even one that ends without waiting.
// - Every spawned task stays in the loop's registry until it ends; `cancel_all` and `wait_all`
//   reach "every task still on the loop" through it.
// - `~Loop` cancels its tasks and lets them wind down before the io_context goes, so no
//   coroutine frame outlives the loop; a handle stays safe to query and cancel afterwards. What a
//   task uses must outlive the loop, or its owner cancels the task before going: the task then
//   only unwinds, so its unwinding must not touch the owner.
// - Waiters leave the queues of events and locks when their frame goes, however it goes.
// - Pool work whose waiter was cancelled before the work started is never run; work that is
//   already running is told through its stop token (when it takes one) and is never waited for
//   beyond a short grace when the loop goes: what it uses it must hold by value or shared.
// - A failure thrown by posted work (a `Poster::post` function, or anything else posted onto the
//   context) does not escape `run_until_complete`: the loop keeps running and keeps the first
//   such failure in `failure()`, for its owner to act on.
//
// A compiler fault to keep clear of (g++ 12): a lambda with captures that is a temporary inside a
// co_await expression is destroyed twice. Name such a lambda first and move it in:
//     auto work = [text] { return send(text); };
//     co_await loop.offload(std::move(work));
// Also keep co_await out of conditions (`if (!co_await x)` was seen to miscompile): assign the
// result to a variable first.
//
// Everything here except `Poster::post` and `Loop::offload`'s callable runs on the loop's thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/awaitable.h"
#include "core/poster.h"

namespace kavrel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Raised inside a task that was cancelled.
struct Cancelled final {};

class Loop;

namespace loop {

// Raises Cancelled when the calling task has been cancelled.
Awaitable<void> throw_if_cancelled();

// Sleeps for `duration`; cancellation interrupts it.
Awaitable<void> sleep(Clock::duration duration);

// A one-shot flag that coroutines can wait for. Setting it wakes every waiter.
class Event {
  public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool is_set() const;
    // Returns once the event is set. Raises Cancelled when the waiter is cancelled first.
    Awaitable<void> wait();
    // Returns whether the event was set within `limit`.
    Awaitable<bool> wait_for(Clock::duration limit);

    struct Core;  // shared with the waiters, so either side may go first

  private:
    std::shared_ptr<Core> core_;
};

// A handle of a coroutine started with its own cancellation signal. An empty handle counts as
// ended. A handle may outlive its loop: once the loop is gone it reads as ended.
class Task {
  public:
    Task() = default;

    // Asks the task to stop; it sees Cancelled at its current or next wait (a task that has not
    // started yet sees it at its first). No effect once ended.
    void cancel();
    bool ended() const;
    // True when the task ended through cancellation.
    bool cancelled() const;
    // The failure the task ended with, if any (cancellation is not a failure).
    std::exception_ptr error() const;
    // Waits until the task has ended. The waiter's own cancellation raises Cancelled.
    Awaitable<void> wait() const;
    // Waits at most `limit`; returns whether the task has ended.
    Awaitable<bool> wait_for(Clock::duration limit) const;

    struct State;  // opaque; shared by the handle, the loop's registry and the running coroutine

  private:
    friend class kavrel::Loop;
    std::shared_ptr<State> state_;
};

// An awaitable lock that serves its waiters in the order they came.
class FifoLock {
  public:
    struct Core;  // shared with the guards and the waiters, so either side may go first

    class Guard {
      public:
        Guard() = default;
        explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        void release();

      private:
        std::shared_ptr<Core> core_;
    };

    FifoLock();
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Waits for the lock; a cancelled waiter leaves the queue and raises Cancelled.
    Awaitable<Guard> acquire();
    bool locked() const;

  private:
    std::shared_ptr<Core> core_;
};

// Runs `operation` (a callable giving an Awaitable<void>) and gives the failure it ended with,
// or null. Cancellation passes. The caller looks at the failure outside any handler: a coroutine
// cannot wait inside one.
template <class F>
Awaitable<std::exception_ptr> failure_of(F operation) {
    try {
        co_await operation();
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace loop

// What `Loop::offload` gives for `F`, which takes either nothing or a std::stop_token.
template <class F>
using offload_result_t = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                     std::invoke_result<F&, std::stop_token>,
                                                     std::invoke_result<F&>>::type;

// The worker loop: one io_context run by one thread, and the pool for blocking work.
class Loop {
  public:
    explicit Loop(std::size_t pool_threads = 4);
    // Cancels every task and lets them wind down (briefly), then closes. Queued work whose
    // waiter is gone is skipped. Pool work that is still running gets a short grace to end (a
    // cancelled waiter has asked it to stop); a blocking call that outlives it is abandoned: the
    // pool's threads go on without the loop and end with the call, or with the process.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    Poster poster() const { return Poster(gate_); }

    // Posts `body` as a task on the loop and registers it; it starts once the loop runs it, never
    // before `spawn` has returned. Call on the loop's thread (or before it runs).
    loop::Task spawn(Awaitable<void> body);

    // Cancels every task in the registry (every spawned task that has not ended).
    void cancel_all();
    // Waits until every task in the registry has ended, at most `limit`; returns whether they
    // all did. Tasks spawned meanwhile count too. Call it from the body of `run_until_complete`
    // (which is not in the registry): a spawned task calling it would wait for itself.
    Awaitable<bool> wait_all(Clock::duration limit);
    // How many spawned tasks have not ended yet.
    std::size_t live_tasks() const;

    // Runs `work` on the pool and resumes on the loop with its result or failure. When the
    // waiting task is cancelled it resumes at once with Cancelled and the late result is dropped;
    // work that had not started by then is not run at all. Work that takes a std::stop_token is
    // handed one, which asks it to stop once nobody waits for it any more: a long blocking call
    // can then end early instead of holding its pool thread to its own end.
    template <class F>
    Awaitable<offload_result_t<F>> offload(F work);

    // Runs the loop on the calling thread until `body` has ended; returns its result or raises its
    // failure (Cancelled when it was cancelled). `body` is not in the registry. A failure thrown
    // by posted work does not end the run: it is kept in `failure()`.
    template <class T>
    T run_until_complete(Awaitable<T> body);

    // The first failure thrown by work posted onto the loop (not by a task, whose failure its
    // handle keeps), or null. Such a failure means the loop's owner lost track of something, so
    // the owner checks this and ends in its orderly way.
    std::exception_ptr failure() const { return failure_; }

    // Ends the loop: later posts are dropped. Work still queued is destroyed with the loop.
    void close();

  private:
    template <class R>
    struct Offload;
    loop::Task start(Awaitable<void> body, bool registered);
    std::size_t run_one_contained(std::optional<Clock::time_point> until);
    void run_until(const loop::Task& task);
    void wind_down();
    void release_pool();

    // Declared before the io_context, so that they outlive the frames it may still destroy.
    std::list<std::shared_ptr<loop::Task::State>> registry_;
    std::exception_ptr failure_;
    asio::io_context context_;
    std::shared_ptr<Poster::Gate> gate_;
    // Handed over to a thread of its own when the loop goes (see `release_pool`).
    std::unique_ptr<asio::thread_pool> pool_;
};

template <class R>
struct Loop::Offload {
    // Touched on the loop's thread only, except `abandoned`; the pool thread hands its result
    // over through a post.
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
    bool done = false;
    asio::steady_timer* waiter = nullptr;
    // Stopped once nobody waits for the result any more: work that has not started is skipped,
    // and running work that takes its token is asked to end.
    std::stop_source abandoned;
};

template <class F>
Awaitable<offload_result_t<F>> Loop::offload(F work) {
    using R = offload_result_t<F>;
    co_await loop::throw_if_cancelled();
    auto shared = std::make_shared<Offload<R>>();
    asio::post(*pool_, [shared, work = std::move(work), poster = poster()]() mutable {
        const std::stop_token stop = shared->abandoned.get_token();
        if (stop.stop_requested()) {
            return;
        }
        const auto call = [&]() -> R {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                return work(stop);
            } else {
                return work();
            }
        };
        using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::optional<Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                call();
                value.emplace(true);
            } else {
                value.emplace(call());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Everything the result holds moves to the loop, so it is also released there: the pool
        // thread keeps no reference that could outlive the loop's use of it.
        poster.post([shared = std::move(shared), value = std::move(value),
                     error = std::move(error)]() mutable {
            shared->value = std::move(value);
            shared->error = error;
            shared->done = true;
            if (shared->waiter) {
                shared->waiter->cancel();
            }
        });
    });
    asio::steady_timer timer(context_, Clock::time_point::max());
    // Leaves the result's reach however this frame ends, destroyed unresumed with the loop too.
    struct Waiting {
        Offload<R>& shared;
        ~Waiting() {
            shared.waiter = nullptr;
            shared.abandoned.request_stop();
        }
    } waiting{*shared};
    shared->waiter = &timer;
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!shared->done) {
        throw Cancelled{};
    }
    co_await loop::throw_if_cancelled();
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*shared->value);
    }
}

template <class T>
T Loop::run_until_complete(Awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        const loop::Task task = start(std::move(body), false);
        run_until(task);
        if (task.error()) {
            std::rethrow_exception(task.error());
        }
        if (task.cancelled()) {
            throw Cancelled{};
        }
    } else {
        std::optional<T> result;
        auto wrapper = [](Awaitable<T> inner, std::optional<T>& out) -> Awaitable<void> {
            out.emplace(co_await std::move(inner));
        };
        run_until_complete(wrapper(std::move(body), result));
        return std::move(*result);
    }
}

}  // namespace kavrel
