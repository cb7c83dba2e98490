/*
 * Plays a message channel whose outcomes a test scripts beforehand and whose calls it can count
 * afterwards. Connecting follows one step that stays set, while sending takes steps from a queue
 * in order and accepts once the queue is empty. The script and the records are guarded by mutex_,
 * which is released before each co_await. The keepalive task starts on sign-in, and only if it was
 * enabled and a loop attached before.
 */
#include "tests/support/fake_channel.h"

#include <stdexcept>
#include <utility>

#include "core/app_error.h"

namespace kavrel::test {

// Leaves kind at its default, which send answers by returning id once takes has passed.
SendStep SendStep::accepted(std::string id, std::chrono::milliseconds takes) {
    SendStep step;
    step.id = std::move(id);
    step.takes = takes;
    return step;
}

SendStep SendStep::refused(std::string text, int status) {
    SendStep step;
    step.kind = Kind::refuse;
    step.text = std::move(text);
    step.status = status;
    return step;
}

SendStep SendStep::refused_by_messenger(std::string text) {
    SendStep step;
    step.kind = Kind::messenger_refused;
    step.text = std::move(text);
    return step;
}

SendStep SendStep::failed_after_hand_over(std::string text) {
    SendStep step;
    step.kind = Kind::fail_after_hand_over;
    step.text = std::move(text);
    return step;
}

SendStep SendStep::hang() {
    SendStep step;
    step.kind = Kind::hang;
    return step;
}

void FakeAdapter::attach(Loop& loop) {
    std::lock_guard lock(mutex_);
    // Only the address is kept, so the loop must outlive any connect that spawns on it.
    loop_ = &loop;
    poster_ = loop.poster();
}

void FakeAdapter::set_phase(Phase phase) {
    Poster poster;
    {
        std::lock_guard lock(mutex_);
        // Without a loop the phase changes at once. With one, the change is posted and shows only
        // after the loop has run it.
        if (!loop_) {
            current.phase = phase;
            return;
        }
        poster = poster_;
    }
    poster.post([this, phase] { current.phase = phase; });
}

void FakeAdapter::post_failure() {
    std::lock_guard lock(mutex_);
    // The exception is thrown where the loop runs the function, not out of post_failure.
    poster_.post([] { throw std::runtime_error("a posted function failed"); });
}

void FakeAdapter::share_overlap(std::shared_ptr<SendOverlap> overlap) {
    std::lock_guard lock(mutex_);
    overlap_ = std::move(overlap);
}

void FakeAdapter::enable_keepalive() {
    std::lock_guard lock(mutex_);
    keepalive_enabled_ = true;
}

void FakeAdapter::fail_state_reads() {
    std::lock_guard lock(mutex_);
    fail_state_reads_ = true;
}

void FakeAdapter::script_connect(ConnectStep step) {
    std::lock_guard lock(mutex_);
    // This is not a queue: the step answers each later connect until another replaces it.
    connect_step_ = step;
}

void FakeAdapter::script_send(SendStep step) {
    std::lock_guard lock(mutex_);
    send_steps_.push_back(std::move(step));
}

std::vector<FakeAdapter::Sent> FakeAdapter::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}
std::vector<Clock::time_point> FakeAdapter::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}
int FakeAdapter::connects_cancelled() const {
    std::lock_guard lock(mutex_);
    return connects_cancelled_;
}
int FakeAdapter::sends_cancelled() const {
    std::lock_guard lock(mutex_);
    return sends_cancelled_;
}
int FakeAdapter::disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
}
int FakeAdapter::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}
bool FakeAdapter::keepalive_running() const {
    std::lock_guard lock(mutex_);
    return keepalive_state_ == 1;
}
bool FakeAdapter::keepalive_ended() const {
    std::lock_guard lock(mutex_);
    return keepalive_state_ == 2;
}

ChannelState& FakeAdapter::state() {
    std::lock_guard lock(mutex_);
    if (fail_state_reads_) {
        throw std::runtime_error("the state cannot be read");
    }
    // The lock ends with the return, so the caller uses the reference without it.
    return current;
}

// Nothing sets the event, so the wait ends by an exception. It is counted in the given counter,
// which must be one guarded by mutex_, and rethrown so that the cancellation reaches the awaiting
// caller.
Awaitable<void> FakeAdapter::_wait_until_cancelled(int& cancelled) {
    loop::Event never;
    try {
        co_await never.wait();
    } catch (...) {
        std::lock_guard lock(mutex_);
        ++cancelled;
        throw;
    }
}

Awaitable<void> FakeAdapter::connect() {
    // A call in one of these phases returns before it is recorded, so connects() lists only
    // attempts that used the script.
    if (current.phase == Phase::starting || current.phase == Phase::qr ||
        current.phase == Phase::ready) {
        co_return;
    }
    ConnectStep step;
    bool keepalive;
    {
        std::lock_guard lock(mutex_);
        connects_.push_back(Clock::now());
        step = connect_step_;
        keepalive = keepalive_enabled_ && loop_;
    }
    switch (step) {
        case ConnectStep::sign_in:
            current.phase = Phase::ready;
            current.detail = "Подключён";
            current.account = "Тестовый аккаунт";
            if (keepalive) {
                // Kept in a member so that disconnect and close can cancel the task later.
                keepalive_ = loop_->spawn(_keepalive());
            }
            break;
        case ConnectStep::fail:
            current.phase = Phase::error;
            current.detail = "Нет связи";
            break;
        case ConnectStep::qr_wait:
            current.phase = Phase::qr;
            current.qr = Bytes{0x89, 'P', 'N', 'G'};
            co_await _wait_until_cancelled(connects_cancelled_);
            break;
    }
}

Awaitable<void> FakeAdapter::_keepalive() {
    {
        std::lock_guard lock(mutex_);
        // Set when the task first runs, not when it is spawned.
        keepalive_state_ = 1;
    }
    // The loop below has no exit of its own, so the move from 1 (running) to 2 (ended) happens in
    // this destructor, when the coroutine is unwound or destroyed.
    struct Ended {
        FakeAdapter& adapter;
        ~Ended() {
            std::lock_guard lock(adapter.mutex_);
            adapter.keepalive_state_ = 2;
        }
    } ended{*this};
    for (;;) {
        co_await loop::sleep(std::chrono::milliseconds(20));
    }
}

Awaitable<std::string> FakeAdapter::send(std::string phone, std::string text) {
    SendStep step;
    std::size_t index;
    std::shared_ptr<SendOverlap> overlap;
    {
        std::lock_guard lock(mutex_);
        if (send_steps_.empty()) {
            // Numbered by all sends so far, scripted ones included: after two recorded sends the
            // third gets msg-3.
            step = SendStep::accepted("msg-" + std::to_string(sent_.size() + 1));
        } else {
            step = std::move(send_steps_.front());
            send_steps_.pop_front();
        }
        // An index, not a reference, since an overlapping send may grow sent_ and move its
        // elements.
        index = sent_.size();
        sent_.push_back(Sent{phone, text, Clock::now(), {}});
        overlap = overlap_;
        // If one send is running and a second enters, running and most both become 2; when both
        // have left, running is 0 and most still 2.
        overlap->most = std::max(overlap->most, ++overlap->running);
    }
    // Lowers the count on return, on a throw and on cancellation alike, so a failed send does not
    // go on counting as running.
    struct Leave {
        FakeAdapter& adapter;
        SendOverlap& overlap;
        ~Leave() {
            std::lock_guard lock(adapter.mutex_);
            --overlap.running;
        }
    } leave{*this, *overlap};
    if (step.takes.count() > 0) {
        co_await loop::sleep(step.takes);
    }
    if (step.kind == SendStep::Kind::hang) {
        co_await _wait_until_cancelled(sends_cancelled_);
    }
    {
        std::lock_guard lock(mutex_);
        // A cancelled send leaves before this point, so its ended keeps the initial value.
        sent_[index].ended = Clock::now();
    }
    switch (step.kind) {
        case SendStep::Kind::refuse:
            throw AppError(step.text, step.status);
        case SendStep::Kind::messenger_refused:
            throw MessageRefused(step.text);
        case SendStep::Kind::fail_after_hand_over:
            // Unlike a plain refusal, which carries the scripted status, this one fixes the status
            // and passes true as third argument.
            throw AppError(step.text, 502, true);
        default:
            co_return step.id;
    }
}

Awaitable<void> FakeAdapter::disconnect() {
    {
        std::lock_guard lock(mutex_);
        ++disconnects_;
    }
    keepalive_.cancel();
    // The whole state is replaced, dropping account, detail and qr, whereas close leaves it as it
    // was.
    current = ChannelState{};
    current.auto_reconnect = false;
    co_return;
}

Awaitable<void> FakeAdapter::close() {
    {
        std::lock_guard lock(mutex_);
        ++closes_;
    }
    keepalive_.cancel();
    co_return;
}

namespace {

// Forwards each call to an adapter it co-owns. The code under test can own and destroy the handle
// while the test keeps its own pointer and still reads the records.
class SharedHandle final : public ChannelAdapter {
  public:
    explicit SharedHandle(std::shared_ptr<ChannelAdapter> adapter) : adapter_(std::move(adapter)) {}

    ChannelState& state() override { return adapter_->state(); }
    Awaitable<void> connect() override { return adapter_->connect(); }
    Awaitable<std::string> send(std::string phone, std::string text) override {
        return adapter_->send(std::move(phone), std::move(text));
    }
    Awaitable<void> disconnect() override { return adapter_->disconnect(); }
    Awaitable<void> close() override { return adapter_->close(); }

  private:
    std::shared_ptr<ChannelAdapter> adapter_;
};

}  // namespace

std::unique_ptr<ChannelAdapter> shared_handle(std::shared_ptr<ChannelAdapter> adapter) {
    return std::make_unique<SharedHandle>(std::move(adapter));
}

}  // namespace kavrel::test
