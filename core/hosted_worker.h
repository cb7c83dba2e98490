// The sending worker of the hosting site's job queue. One poll claims at most one job for one
// ready channel, hands it to the messenger through `deliver` and reports the outcome. The order
// of the journal writes around the send is what keeps a job from ever being sent twice and an
// outcome from ever being lost, whatever moment the program is killed at:
//   - before the send an `uncertain` receipt and its pending acknowledgement are stored together,
//     so an interrupted send is later reported as uncertain and never tried again;
//   - after the send the real outcome replaces them, again together, and only then is it posted;
//   - while an acknowledgement is pending nothing new is claimed;
//   - a job the site offers again under the same token is answered from its stored receipt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/channel_adapter.h"
#include "core/http_api.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/lease.h"
#include "core/loop.h"
#include "core/profile.h"

namespace kavrel {

// Run by `deliver` right before it hands the message to the messenger; when it fails nothing is
// handed over and `deliver` fails with the same error.
using BeforeAttempt = std::function<Awaitable<void>()>;
// Sends one message (channel, normalised phone, normalised text, hook) and returns the
// messenger's id of it: the engine's delivery, with its send lock and readiness checks.
using Deliver = std::function<Awaitable<std::string>(
    std::string channel, std::string phone, std::string text, BeforeAttempt before_attempt)>;
// The channel adapters by channel name; only their phase is read here.
using ChannelAdapters = std::map<std::string, ChannelAdapter*, std::less<>>;

// After a poll that failed on the journal, the next claim waits this long, doubled for every
// further such failure in a row up to JOURNAL_RETRY_DOUBLINGS times.
inline constexpr std::chrono::milliseconds JOURNAL_RETRY{HOST_DELAY};
inline constexpr int JOURNAL_RETRY_DOUBLINGS = 4;

// The refusal of an owed acknowledgement whose token is no longer stored: without it the site
// cannot take the outcome.
inline constexpr const char* OLD_TOKEN_NEEDED =
    "Для подтверждения прошлого результата нужен прежний токен канала.";

class HostedWorker {
  public:
    // Takes the installation's identity from the journal, or makes one, and stores it.
    HostedWorker(Loop& loop, const ApiClient& api, Profile& profile, Journal& journal,
                 ChannelAdapters adapters, Deliver deliver,
                 std::function<void(const std::string&)> log = {},
                 std::chrono::milliseconds renew_interval = RENEW_INTERVAL,
                 std::chrono::milliseconds journal_retry = JOURNAL_RETRY);
    HostedWorker(const HostedWorker&) = delete;
    HostedWorker& operator=(const HostedWorker&) = delete;

    const std::string& worker_id() const { return worker_id_; }
    // The state of the hosted work in words, for the window.
    const std::string& notice() const { return notice_; }
    // True while `notice` tells of a failure (the site, the journal, a send) rather than a state.
    bool notice_is_failure() const { return notice_is_failure_; }
    // True while a poll runs; the engine also sets it around its stand-alone acknowledgement and
    // its token command.
    bool busy() const { return busy_; }
    void set_busy(bool busy) { busy_ = busy; }

    // True while a pending acknowledgement is stored.
    bool owes_acknowledgement();
    // Posts the stored pending acknowledgement, if any, and clears it once the site has taken
    // it, unless another one was stored meanwhile. Fails with AppError when it cannot be sent; it
    // then stays stored.
    Awaitable<void> acknowledge();
    // One round of the hosted work. Never fails (only cancellation passes): every failure ends
    // in `notice` and goes to the log.
    Awaitable<void> poll();

  private:
    // The job of the current poll, from its claim on.
    struct Claim {
        std::string channel;
        std::string token;
        std::string token_hash;
        std::string id;
        std::string lease;
        std::string phone;
        std::string text;
        std::string receipt_key;
    };
    // What the current poll's send has got to.
    struct Attempt {
        bool marked = false;  // the uncertain receipt is stored: the site must hear the outcome
        loop::Task renewal;
    };

    Awaitable<void> _poll_steps(Attempt& attempt);
    // The channel whose turn it is among the ready ones that have a token, with that token.
    std::optional<Claim> _next_channel();
    // Checks the claimed job and fills in the rest of `claim`; AppError when it is refused.
    void _take_job(const Json& answer, Claim& claim);
    // Puts the job into the journal as queued: a new row, or a known one with the same data.
    void _record_job(const Claim& claim);
    Awaitable<void> _send_claimed(Claim claim, Attempt& attempt);
    Awaitable<void> _before_attempt(const Claim& claim, Attempt& attempt);
    Awaitable<void> _renew_forever(std::string token, std::string id, std::string lease);
    Awaitable<Json> _call(std::string token, Json fields);
    // Stores the receipt with its pending acknowledgement and, when given, the row's change.
    void _save_receipt(const Claim& claim, const Json& receipt,
                       const std::optional<JobUpdate>& row = std::nullopt);
    void _say(std::string notice, bool failure = false);
    void _end_with_failure(const std::exception& failure);
    // Holds back the claims for a while: a claimed job the journal cannot keep loses its lease,
    // and claiming again at once would only keep job after job from the site's other workers
    // until their leases expire.
    void _end_with_journal_failure();

    Loop& loop_;
    const ApiClient& api_;
    Profile& profile_;
    Journal& journal_;
    ChannelAdapters adapters_;
    Deliver deliver_;
    std::function<void(const std::string&)> log_;
    std::chrono::milliseconds renew_interval_;
    std::chrono::milliseconds journal_retry_;
    int journal_failures_ = 0;         // polls in a row that failed on the journal
    Clock::time_point claims_resume_;  // no claim before this
    std::string worker_id_;
    std::size_t index_ = 0;
    bool busy_ = false;
    std::string notice_;
    bool notice_is_failure_ = false;
};

}  // namespace kavrel
