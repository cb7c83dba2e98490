#include "core/loop.h"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <vector>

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
    co_await throw_if_cancelled();
}

// ---- Event

struct Event::Core {
    bool set = false;
    std::vector<asio::steady_timer*> waiters;
};

namespace {

// Keeps a waiting timer on an event's list for exactly as long as its frame lives.
class EventWaiter {
  public:
    EventWaiter(std::shared_ptr<Event::Core> core, asio::steady_timer& timer)
        : core_(std::move(core)), timer_(&timer) {
        core_->waiters.push_back(timer_);
    }
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;
    ~EventWaiter() { std::erase(core_->waiters, timer_); }

  private:
    std::shared_ptr<Event::Core> core_;
    asio::steady_timer* timer_;
};

}  // namespace

Event::Event() : core_(std::make_shared<Core>()) {}

bool Event::is_set() const {
    return core_->set;
}

void Event::set() {
    core_->set = true;
    for (auto* waiter : core_->waiters) {
        waiter->cancel();
    }
}

Awaitable<void> Event::wait() {
    // An unlimited wait only ends when the event is set or the waiter is cancelled.
    co_await wait_for(Clock::duration::max());
}

Awaitable<bool> Event::wait_for(Clock::duration limit) {
    co_await throw_if_cancelled();
    const auto core = core_;  // the event may go away while we wait
    if (core->set) {
        co_return true;
    }
    const auto now = Clock::now();
    const auto deadline =
        limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    bool ran_out = false;
    {
        const EventWaiter waiter(core, timer);
        ran_out = co_await wait_timer(timer);
    }
    co_await throw_if_cancelled();
    if (core->set) {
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
    // Set once the coroutine takes cancellations as our Cancelled; a cancel that comes before is
    // kept in `cancel_pending` and handed over then (see `run_task`).
    bool accepts_cancellation = false;
    bool cancel_pending = false;
    std::exception_ptr error;
    // Where the task sits in its loop's registry, when it is registered.
    std::optional<std::list<std::shared_ptr<State>>::iterator> entry;
};

void Task::cancel() {
    if (!state_ || state_->ended) {
        return;
    }
    if (!state_->accepts_cancellation) {
        state_->cancel_pending = true;
        return;
    }
    state_->signal.emit(asio::cancellation_type::terminal);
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

struct FifoLock::Core {
    struct Waiter;
    bool locked = false;
    std::deque<Waiter*> waiters;

    // Ownership passes straight to the first waiter, so nobody can overtake it.
    void release();
};

struct FifoLock::Core::Waiter {
    Waiter(std::shared_ptr<Core> core, asio::any_io_executor executor)
        : core(std::move(core)), timer(executor, Clock::time_point::max()) {
        this->core->waiters.push_back(this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // A waiter whose frame goes leaves the queue; one that was handed the lock but never took it
    // over passes it on.
    ~Waiter() {
        if (granted && !taken) {
            core->release();
        } else {
            std::erase(core->waiters, this);
        }
    }

    std::shared_ptr<Core> core;
    asio::steady_timer timer;
    bool granted = false;
    bool taken = false;
};

void FifoLock::Core::release() {
    if (waiters.empty()) {
        locked = false;
        return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
}

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void FifoLock::Guard::release() {
    if (const auto core = std::exchange(core_, nullptr)) {
        core->release();
    }
}

FifoLock::FifoLock() : core_(std::make_shared<Core>()) {}

bool FifoLock::locked() const {
    return core_->locked;
}

Awaitable<FifoLock::Guard> FifoLock::acquire() {
    co_await throw_if_cancelled();
    if (!core_->locked && core_->waiters.empty()) {
        core_->locked = true;
        co_return Guard(core_);
    }
    Core::Waiter waiter(core_, co_await asio::this_coro::executor);
    co_await wait_timer(waiter.timer);
    if (!waiter.granted) {
        throw Cancelled{};
    }
    co_await throw_if_cancelled();  // a lock granted to a cancelled waiter passes on
    waiter.taken = true;
    co_return Guard(waiter.core);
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

namespace {

// How long `~Loop` lets cancelled tasks wind down. They only need to run to their next wait,
// which raises at once, so this is a bound for the unexpected, not a wait anyone should meet.
constexpr auto WIND_DOWN_LIMIT = std::chrono::seconds(2);
// How long `~Loop` waits for blocking work that is still running. Work that honours its stop
// token ends well within it; a call that does not is abandoned.
constexpr auto POOL_GRACE = std::chrono::seconds(2);

// The completion handler of a task's coroutine. It names its cancellation slot itself: co_spawn
// hands a cancellation to the coroutine at once only for a handler without an associated
// executor. Through `bind_cancellation_slot` the hand-over is dispatched to the loop's executor,
// which queues it when `cancel` is called while the loop is not running (an owner's destructor
// between two runs); a wait that had already ended would then resume the task before it saw the
// cancellation, and the task would go on using its owner.
template <class F>
struct TaskEnded {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr error) { on_end(error); }

    asio::cancellation_slot slot;
    F on_end;
};

Awaitable<void> run_task(std::shared_ptr<loop::Task::State> state, Awaitable<void> body) {
    // Our helpers raise Cancelled themselves; Asio's own system_error must never reach a
    // generic failure handler in place of it.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A cancellation that reached co_spawn before this point (the task was spawned and cancelled
    // before the loop ran it) would make its entry raise at its next step, outside any handler,
    // and the task would never run nor end. So it was held back until now.
    state->accepts_cancellation = true;
    if (state->cancel_pending) {
        state->signal.emit(asio::cancellation_type::terminal);
    }
    // co_spawn enters the coroutine through dispatch, which on the loop's thread runs it inline;
    // the post makes the body start only after `spawn` has returned its handle.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(body);
}

}  // namespace

Loop::Loop(std::size_t pool_threads)
    : gate_(std::make_shared<Poster::Gate>()),
      pool_(std::make_unique<asio::thread_pool>(pool_threads)) {
    gate_->context = &context_;
}

Loop::~Loop() {
    wind_down();
    close();
    release_pool();
}

void Loop::release_pool() {
    // The pool is joined on a thread of its own that owns it from now on, so that the loop's
    // owner never waits for a blocking call beyond the grace: closing must end whatever a peer
    // does. Queued work whose waiter went is skipped; running work was asked to stop when its
    // waiter went, and its result is dropped by the closed gate. What it still uses it holds by
    // value or shared, so it may end after everything here is gone.
    auto joined = std::make_shared<std::promise<void>>();
    const std::future<void> done = joined->get_future();
    std::thread([pool = std::move(pool_), joined = std::move(joined)] {
        pool->join();
        joined->set_value();
    }).detach();
    done.wait_for(POOL_GRACE);
}

void Loop::close() {
    std::lock_guard guard(gate_->mutex);
    gate_->context = nullptr;
}

loop::Task Loop::spawn(Awaitable<void> body) {
    return start(std::move(body), true);
}

loop::Task Loop::start(Awaitable<void> body, bool registered) {
    loop::Task task;
    task.state_ = std::make_shared<loop::Task::State>();
    if (registered) {
        task.state_->entry = registry_.insert(registry_.end(), task.state_);
    }
    // The state (and so the cancellation signal) lives until Asio has finished with the
    // coroutine: the completion handler holds it and marks the end only then.
    auto on_end = [this, state = task.state_](std::exception_ptr error) {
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
        if (state->entry) {
            registry_.erase(*std::exchange(state->entry, std::nullopt));
        }
        state->finished.set();
    };
    asio::co_spawn(context_, run_task(task.state_, std::move(body)),
                   TaskEnded<decltype(on_end)>{task.state_->signal.slot(), std::move(on_end)});
    return task;
}

void Loop::cancel_all() {
    // Copied first: a cancellation may end a task, which leaves the registry.
    const std::vector<std::shared_ptr<loop::Task::State>> live(registry_.begin(), registry_.end());
    for (const auto& state : live) {
        loop::Task task;
        task.state_ = state;
        task.cancel();
    }
}

Awaitable<bool> Loop::wait_all(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!registry_.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            co_return false;
        }
        loop::Task oldest;
        oldest.state_ = registry_.front();
        const bool ended = co_await oldest.wait_for(deadline - now);
        if (!ended) {
            co_return false;
        }
    }
    co_return true;
}

std::size_t Loop::live_tasks() const {
    return registry_.size();
}

std::size_t Loop::run_one_contained(std::optional<Clock::time_point> until) {
    try {
        return until ? context_.run_one_until(*until) : context_.run_one();
    } catch (...) {
        // Only posted work can throw here (a task's failure goes to its handle). The loop goes on
        // so that its owner can still end in order; the first failure is what it reports.
        if (!failure_) {
            failure_ = std::current_exception();
        }
        return 1;
    }
}

void Loop::run_until(const loop::Task& task) {
    auto work = asio::make_work_guard(context_);
    context_.restart();
    while (!task.ended()) {
        run_one_contained(std::nullopt);
    }
}

void Loop::wind_down() {
    cancel_all();
    context_.restart();
    const auto deadline = Clock::now() + WIND_DOWN_LIMIT;
    while (!registry_.empty() && Clock::now() < deadline) {
        if (run_one_contained(deadline) == 0) {
            break;
        }
    }
    // A task that did not wind down is destroyed with the io_context, unresumed. Its handle must
    // not reach into that frame any more: the cancellation handler the frame installed goes now.
    for (const auto& state : registry_) {
        state->signal.slot().clear();
        state->entry.reset();
        state->ended = true;
        state->cancelled = true;
    }
    registry_.clear();
}

}  // namespace kavrel
