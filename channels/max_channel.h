// The MAX channel behind the adapter contract: sign-in by stored token or QR code, the keepalive,
// sending a text to a phone number, logout. It runs as tasks on the worker loop; every blocking
// call on a connection goes to the loop's pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "channels/max_connection.h"
#include "core/app_error.h"
#include "core/channel_adapter.h"
#include "core/channel_state.h"
#include "core/json.h"
#include "core/lifeline.h"
#include "core/loop.h"
#include "core/profile.h"

namespace kavrel {

// The adapter's own waits. The release program uses the defaults; tests run them short.
struct MaxTiming {
    std::chrono::milliseconds keepalive{30'000};
    // Bounds of a QR code's lifetime and of the interval between confirmation polls.
    std::chrono::milliseconds qr_expiry_min{1'000};
    std::chrono::milliseconds qr_expiry_max{300'000};
    std::chrono::milliseconds poll_min{1'000};
    std::chrono::milliseconds poll_max{30'000};
};

// How long a QR code lives and how often its confirmation is asked for, from the members `ttl`
// and `pollingInterval` (milliseconds, numbers or numeric texts) of the reply that brought it.
struct QrTimes {
    Clock::duration expiry;
    Clock::duration poll;
};
QrTimes qr_times(const Json& reply, const MaxTiming& timing = {});

class MaxAdapter final : public ChannelAdapter {
  public:
    // Makes an unopened connection from a device identifier and its `closed` report.
    using Factory = std::function<std::shared_ptr<MaxConnection>(const std::string& device_id,
                                                                 MaxConnection::Closed closed)>;

    // Reads the stored sign-in (`max_session`) of `profile`; no other input or output. By
    // default connections dial the built-in MAX endpoint.
    MaxAdapter(Loop& loop, Profile& profile, std::function<void()> changed = {},
               Factory factory = {}, MaxTiming timing = {});
    ~MaxAdapter() override;

    ChannelState& state() override { return state_; }
    Awaitable<void> connect() override;
    Awaitable<std::string> send(std::string phone, std::string text) override;
    Awaitable<void> disconnect() override;
    Awaitable<void> close() override;

    const std::string& device_id() const { return device_id_; }

  private:
    // Raised inside a connect whose generation has moved on: it stops without changing anything.
    struct Overtaken {};

    void _persist();
    void _state(const std::function<void(ChannelState&)>& change);
    Awaitable<Json> _request(int opcode, Json payload);
    void _failed(const AppError& error, std::uint64_t generation);
    Awaitable<void> _ping(std::uint64_t generation);
    Awaitable<void> _sign_in(std::uint64_t generation);
    Awaitable<void> _qr_login(std::uint64_t generation);
    // Makes a connection for `generation`, stores it as the transport and opens it on the pool.
    Awaitable<void> _open(std::uint64_t generation);
    void _check(std::uint64_t generation) const;

    Loop& loop_;
    Profile& profile_;
    const std::function<void()> changed_;
    const Factory factory_;
    const MaxTiming timing_;
    const std::string device_id_;
    std::string auth_token_;
    ChannelState state_;
    std::shared_ptr<MaxConnection> transport_;
    std::uint64_t generation_ = 0;
    loop::Task keepalive_;
    std::int64_t own_id_ = 0;
    std::int64_t last_cid_ = 0;
    std::map<std::string, std::int64_t> contacts_;  // "+" and digits -> contact id
    // Reports posted from reader threads watch this: they do nothing once we are gone.
    const Lifeline<MaxAdapter> lifeline_{this};
};

}  // namespace kavrel
