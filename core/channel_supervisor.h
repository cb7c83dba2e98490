// The engine's side of the two channels: each adapter, with the bookkeeping the engine keeps
// beside its state (whether the user logged it out, the reconnect spacing, the running connect),
// the tick's reconnect rule and the channel commands. Automatic attempts of one channel start at
// the earliest 3, 6, 12, 24, 30, 30, ... seconds apart, never while the previous one still runs
// and only while the channel is idle or failed; seeing the channel ready resets the spacing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_jobs.h"
#include "core/engine.h"
#include "core/hosted_worker.h"
#include "core/loop.h"

namespace kavrel {

class ChannelSupervisor {
  public:
    // Makes the adapter of every channel, in the order of CHANNELS. In demonstration mode each
    // says so in its state and is never connected. `delivering` tells whether a delivery runs.
    ChannelSupervisor(const AdapterFactory& factory, Loop& loop, Profile& profile,
                      BackgroundJobs& jobs, const EngineTiming& timing, bool demo,
                      std::function<bool()> delivering);
    ChannelSupervisor(const ChannelSupervisor&) = delete;
    ChannelSupervisor& operator=(const ChannelSupervisor&) = delete;

    // The adapter of `name`, or null for a name that is no channel.
    ChannelAdapter* adapter(std::string_view name) const;
    ChannelAdapters adapters() const;
    // A copy of every channel's state, in the order of CHANNELS.
    std::vector<ChannelSnapshot> snapshot() const;

    // Starts a connect for every channel that has a token, was not logged out, wants to be
    // reconnected, is idle or failed, has none running and whose spacing has passed.
    void reconnect(Clock::time_point now);

    // The commands.
    Awaitable<void> connect(std::string name);
    Awaitable<void> disconnect(std::string name);
    Awaitable<void> request_pairing_code(std::string name, std::string phone);

    // Closing: cancels the running connects; starts the close of every adapter.
    void cancel_connects();
    std::vector<loop::Task> close_all();

  private:
    struct Supervised {
        std::unique_ptr<ChannelAdapter> adapter;
        bool manual_enabled = true;
        Clock::time_point next_connect{};  // earliest next automatic connect
        Clock::duration retry_delay{};
    };

    Supervised& _channel(std::string_view name);
    void _start_connect(std::string name, Clock::time_point now);
    Awaitable<void> _connect(std::string name);

    Loop& loop_;
    Profile& profile_;
    BackgroundJobs& jobs_;
    const EngineTiming& timing_;
    const bool demo_;
    const std::function<bool()> delivering_;
    std::map<std::string, Supervised, std::less<>> channels_;
    std::map<std::string, loop::Task, std::less<>> connecting_;
};

}  // namespace kavrel
