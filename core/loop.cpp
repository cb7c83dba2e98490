#include "core/loop.h"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

namespace kavrel {
namespace loop {

namespace {

using boost::system::error_code;

// Waits on `timer` and reports whether it ran out (false when it was cancelled).
Awaitable<bool> wait_timer(asio::steady_timer& timer) {
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

}  // namespace

Awaitable<void> throw_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw Cancelled{};
    }
}

Awaitable<void> sleep(Clock::duration duration) {
    co_await throw_if_cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    const bool ran_out = co_await wait_timer(timer);
    if (!ran_out) {
        throw Cancelled{};
    }
}

// ---- Event

void Event::set() {
    set_ = true;
    for (auto* waiter : waiters_) {
        waiter->cancel();
    }
}

Awaitable<void> Event::wait() {
    // An unlimited wait only ends when the event is set or the waiter is cancelled.
    co_await wait_for(Clock::duration::max());
}

Awaitable<bool> Event::wait_for(Clock::duration limit) {
    co_await throw_if_cancelled();
    if (set_) {
        co_return true;
    }
    const auto now = Clock::now();
    const auto deadline =
        limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    const bool ran_out = co_await wait_timer(timer);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &timer));
    if (set_) {
        co_return true;
    }
    if (!ran_out) {
        throw Cancelled{};
    }
    co_return false;
}

// ---- Task

struct Task::State {
    asio::cancellation_signal signal;
    Event finished;
    bool ended = false;
    bool cancelled = false;
    std::exception_ptr error;
};

void Task::cancel() {
    if (state_ && !state_->ended) {
        state_->signal.emit(asio::cancellation_type::terminal);
    }
}

bool Task::ended() const {
    return !state_ || state_->ended;
}
bool Task::cancelled() const {
    return state_ && state_->cancelled;
}
std::exception_ptr Task::error() const {
    return state_ ? state_->error : nullptr;
}

Awaitable<void> Task::wait() const {
    if (state_) {
        const auto state = state_;  // the handle may go away while we wait
        co_await state->finished.wait();
    }
}

Awaitable<bool> Task::wait_for(Clock::duration limit) const {
    if (!state_) {
        co_return true;
    }
    const auto state = state_;
    co_return co_await state->finished.wait_for(limit);
}

// ---- FifoLock

struct FifoLock::Waiter {
    asio::steady_timer timer;
    bool granted = false;
};

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void FifoLock::Guard::release() {
    if (auto* lock = std::exchange(lock_, nullptr)) {
        lock->release();
    }
}

Awaitable<FifoLock::Guard> FifoLock::acquire() {
    co_await throw_if_cancelled();
    if (!locked_ && waiters_.empty()) {
        locked_ = true;
        co_return Guard(this);
    }
    Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, Clock::time_point::max())};
    waiters_.push_back(&waiter);
    co_await wait_timer(waiter.timer);
    if (waiter.granted) {
        co_return Guard(this);
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    throw Cancelled{};
}

void FifoLock::release() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the first waiter, so nobody can overtake it.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
}

}  // namespace loop

// ---- Poster

bool Poster::post(std::function<void()> work) const {
    if (!gate_) {
        return false;
    }
    std::lock_guard guard(gate_->mutex);
    if (!gate_->context) {
        return false;
    }
    asio::post(*gate_->context, std::move(work));
    return true;
}

// ---- Loop

Loop::Loop(std::size_t pool_threads)
    : gate_(std::make_shared<Poster::Gate>()), pool_(pool_threads) {
    gate_->context = &context_;
}

Loop::~Loop() {
    close();
    // Blocking work still running finishes on its own; its results are dropped by the gate.
    pool_.join();
}

void Loop::close() {
    std::lock_guard guard(gate_->mutex);
    gate_->context = nullptr;
}

namespace {

Awaitable<void> run_task(Awaitable<void> body) {
    // Our helpers raise Cancelled themselves; Asio's own system_error must never reach a
    // generic failure handler in place of it.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(body);
}

}  // namespace

loop::Task Loop::spawn(Awaitable<void> body) {
    loop::Task task;
    task.state_ = std::make_shared<loop::Task::State>();
    // The state (and so the cancellation signal) lives until Asio has finished with the
    // coroutine: the completion handler holds it and marks the end only then.
    auto on_end = [state = task.state_](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const Cancelled&) {
                state->cancelled = true;
            } catch (...) {
                state->error = error;
            }
        }
        state->ended = true;
        state->finished.set();
    };
    asio::co_spawn(context_, run_task(std::move(body)),
                   asio::bind_cancellation_slot(task.state_->signal.slot(), std::move(on_end)));
    return task;
}

void Loop::run_until(const loop::Task& task) {
    auto work = asio::make_work_guard(context_);
    context_.restart();
    while (!task.ended()) {
        context_.run_one();
    }
}

}  // namespace kavrel
