// The worker-loop helpers: tasks, waits with time limits, sleeping, blocking work on the pool,
// the FIFO send lock and posting from other threads. Every module that waits reads the same way.
//
// Cancellation reaches a coroutine as `Cancelled`, which is deliberately not a std::exception:
// generic failure handlers catch `const std::exception&` and so let it pass. A handler that must
// catch everything uses `catch (...)` only to clean up and rethrow.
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
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavrel {

namespace asio = boost::asio;
template <class T>
using Awaitable = asio::awaitable<T>;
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
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool is_set() const { return set_; }
    // Returns once the event is set. Raises Cancelled when the waiter is cancelled first.
    Awaitable<void> wait();
    // Returns whether the event was set within `limit`.
    Awaitable<bool> wait_for(Clock::duration limit);

  private:
    bool set_ = false;
    std::vector<asio::steady_timer*> waiters_;
};

// A handle of a coroutine started with its own cancellation signal. An empty handle counts as
// ended.
class Task {
  public:
    Task() = default;

    // Asks the task to stop; it sees Cancelled at its current or next wait. No effect once ended.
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

    struct State;  // opaque; shared by the handle and the running coroutine

  private:
    friend class kavrel::Loop;
    std::shared_ptr<State> state_;
};

// An awaitable lock that serves its waiters in the order they came.
class FifoLock {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(FifoLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        void release();

      private:
        FifoLock* lock_ = nullptr;
    };

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Waits for the lock; a cancelled waiter leaves the queue and raises Cancelled.
    Awaitable<Guard> acquire();
    bool locked() const { return locked_; }

  private:
    struct Waiter;
    void release();

    bool locked_ = false;
    std::deque<Waiter*> waiters_;
};

}  // namespace loop

// Posts work onto a loop from any thread. Work posted after the loop has closed is dropped.
class Poster {
  public:
    Poster() = default;
    // Returns false when the work was dropped.
    bool post(std::function<void()> work) const;

  private:
    friend class Loop;
    struct Gate {
        std::mutex mutex;
        asio::io_context* context = nullptr;
    };
    explicit Poster(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
};

// The worker loop: one io_context run by one thread, and the pool for blocking work.
class Loop {
  public:
    explicit Loop(std::size_t pool_threads = 4);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    Poster poster() const { return Poster(gate_); }

    // Starts `body` as a task on the loop. Call on the loop's thread (or before it runs).
    loop::Task spawn(Awaitable<void> body);

    // Runs `work` on the pool and resumes on the loop with its result or failure. When the
    // waiting task is cancelled it resumes at once with Cancelled and the late result is dropped.
    template <class F>
    Awaitable<std::invoke_result_t<F>> offload(F work);

    // Runs the loop on the calling thread until `body` has ended; returns its result or raises its
    // failure (Cancelled when it was cancelled).
    template <class T>
    T run_until_complete(Awaitable<T> body);

    // Ends the loop: later posts are dropped. Work still queued is destroyed with the loop.
    void close();

  private:
    template <class R>
    struct Offload;
    void run_until(const loop::Task& task);

    asio::io_context context_;
    std::shared_ptr<Poster::Gate> gate_;
    asio::thread_pool pool_;
};

template <class R>
struct Loop::Offload {
    // Touched on the loop's thread only; the pool thread hands its result over through a post.
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
    bool done = false;
    asio::steady_timer* waiter = nullptr;
};

template <class F>
Awaitable<std::invoke_result_t<F>> Loop::offload(F work) {
    using R = std::invoke_result_t<F>;
    co_await loop::throw_if_cancelled();
    auto shared = std::make_shared<Offload<R>>();
    asio::post(pool_, [shared, work = std::move(work), poster = poster()]() mutable {
        using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::optional<Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                value.emplace(true);
            } else {
                value.emplace(work());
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
    shared->waiter = &timer;
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    shared->waiter = nullptr;
    if (!shared->done) {
        throw Cancelled{};
    }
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
        const loop::Task task = spawn(std::move(body));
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
