// A channel adapter that a test scripts: what its connect does (sign in, fail at once, wait on a
// QR code until cancelled), what each send gives (an id, a refusal, a failure after the message
// was handed over, a hang until cancelled) and how long it takes. It records what it was asked
// to do. Scripts and records are safe to use from the test's thread while the adapter runs on a
// loop; its state belongs to the loop once `attach` was called.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel_adapter.h"
#include "core/channel_state.h"
#include "core/loop.h"

namespace kavrel::test {

// What one send does.
struct SendStep {
    // refuse: a refusal before anything was handed over; messenger_refused: the messenger said
    // no to the message itself.
    enum class Kind { accept, refuse, messenger_refused, fail_after_hand_over, hang };
    Kind kind = Kind::accept;
    std::string id = "msg-1";            // accept: the messenger's id (empty: not confirmed)
    std::string text;                    // every failing kind: the failure's message
    int status = 409;                    // refuse: the failure's status
    std::chrono::milliseconds takes{0};  // the hand-over lasts this long first

    static SendStep accepted(std::string id, std::chrono::milliseconds takes = {});
    static SendStep refused(std::string text, int status = 409);
    static SendStep refused_by_messenger(std::string text);
    static SendStep failed_after_hand_over(std::string text);
    static SendStep hang();
};

// What a connect does.
enum class ConnectStep {
    sign_in,  // phase ready at once (with a keepalive task when enabled)
    fail,     // phase error at once
    qr_wait,  // phase qr, then waits until cancelled (a QR login nobody scans)
};

// Counts the hand-overs that run at the same moment, across every adapter that shares it.
struct SendOverlap {
    int running = 0;
    int most = 0;
};

class FakeAdapter : public ChannelAdapter {
  public:
    explicit FakeAdapter(Phase phase = Phase::ready) { current.phase = phase; }

    // The state; touch it directly only while no loop runs the adapter.
    ChannelState current;

    // From here on the adapter runs on `loop`: state changes from the test go through it.
    void attach(Loop& loop);
    // Sets the phase (on the loop once attached).
    void set_phase(Phase phase);
    // Makes the loop fail with a posted function that throws.
    void post_failure();
    void share_overlap(std::shared_ptr<SendOverlap> overlap);
    // A sign-in starts a keepalive task on the loop that runs until cancelled.
    void enable_keepalive();
    // Reading the state raises std::runtime_error (a fault inside the reader).
    void fail_state_reads();

    void script_connect(ConnectStep step);
    // Queued in order; when none is left a send is accepted with id "msg-N".
    void script_send(SendStep step);

    struct Sent {
        std::string phone;
        std::string text;
        Clock::time_point started;
        Clock::time_point ended;  // time_point{} while it runs, or when it was cancelled
    };
    std::vector<Sent> sent() const;
    std::vector<Clock::time_point> connects() const;
    int connects_cancelled() const;
    int sends_cancelled() const;
    int disconnects() const;
    int closes() const;
    bool keepalive_running() const;
    bool keepalive_ended() const;

    ChannelState& state() override;
    Awaitable<void> connect() override;
    Awaitable<std::string> send(std::string phone, std::string text) override;
    Awaitable<void> disconnect() override;
    Awaitable<void> close() override;

  private:
    Awaitable<void> _keepalive();
    Awaitable<void> _wait_until_cancelled(int& cancelled);

    mutable std::mutex mutex_;
    Loop* loop_ = nullptr;
    Poster poster_;
    std::shared_ptr<SendOverlap> overlap_ = std::make_shared<SendOverlap>();
    bool keepalive_enabled_ = false;
    bool fail_state_reads_ = false;
    ConnectStep connect_step_ = ConnectStep::sign_in;
    std::deque<SendStep> send_steps_;
    std::vector<Sent> sent_;
    std::vector<Clock::time_point> connects_;
    int connects_cancelled_ = 0;
    int sends_cancelled_ = 0;
    int disconnects_ = 0;
    int closes_ = 0;
    int keepalive_state_ = 0;  // 0 never started, 1 running, 2 ended
    loop::Task keepalive_;
};

// An adapter that forwards to a shared one: the engine owns the handle while the test keeps the
// adapter and reads it after the engine has gone.
std::unique_ptr<ChannelAdapter> shared_handle(std::shared_ptr<ChannelAdapter> adapter);

}  // namespace kavrel::test
