/*
 * Owns the channel adapters and decides when each one connects. Connects start either from
 * reconnect, which applies the retry pause, or from the user's connect, which skips it; both go
 * through _start_connect, which spawns the attempt as a background job and records it in
 * connecting_. That table keeps a channel to one attempt at a time and lets disconnect and
 * cancel_connects reach a running one. Outcomes are not returned but read from the adapter's
 * state.
 */
#include "core/channel_supervisor.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/app_error.h"
#include "core/channel_adapter.h"
#include "core/common.h"
#include "core/profile.h"

namespace kavrel {

namespace {

constexpr const char* DEMO_DETAIL = "Демо: сеть и отправки отключены";
constexpr const char* DEMO_NO_CONNECT = "В демонстрационном режиме подключение отключено.";
constexpr const char* WAIT_FOR_TRANSFER_END = "Дождитесь окончания текущей передачи.";

}  // namespace

ChannelSupervisor::ChannelSupervisor(const AdapterFactory& factory, Loop& loop, Profile& profile,
                                     BackgroundJobs& jobs, const EngineTiming& timing, bool demo,
                                     std::function<bool()> delivering)
    : loop_(loop),
      profile_(profile),
      jobs_(jobs),
      timing_(timing),
      demo_(demo),
      delivering_(std::move(delivering)) {
    for (const auto name : CHANNELS) {
        Supervised entry;
        entry.adapter = factory(name, loop_, profile_);
        if (!entry.adapter) {
            throw std::logic_error("the adapter factory made no adapter");
        }
        entry.retry_delay = timing_.retry_start;
        // With auto_reconnect off, reconnect passes the channel over, and connect refuses on its
        // own in demonstration mode.
        if (demo_) {
            entry.adapter->state() = ChannelState{.phase = Phase::idle,
                                                  .detail = DEMO_DETAIL,
                                                  .account = {},
                                                  .qr = std::nullopt,
                                                  .auto_reconnect = false};
        }
        channels_.emplace(name, std::move(entry));
    }
}

ChannelAdapter* ChannelSupervisor::adapter(std::string_view name) const {
    const auto found = channels_.find(name);
    return found == channels_.end() ? nullptr : found->second.adapter.get();
}

ChannelAdapters ChannelSupervisor::adapters() const {
    ChannelAdapters adapters;
    for (const auto& [name, entry] : channels_) {
        adapters.emplace(name, entry.adapter.get());
    }
    return adapters;
}

std::vector<ChannelSnapshot> ChannelSupervisor::snapshot() const {
    std::vector<ChannelSnapshot> channels;
    for (const auto name : CHANNELS) {
        channels.push_back(ChannelSnapshot{std::string(name), adapter(name)->state()});
    }
    return channels;
}

void ChannelSupervisor::reconnect(Clock::time_point now) {
    const Tokens tokens = profile_.tokens();
    for (const auto name : CHANNELS) {
        // The lookup needs no check, as the constructor made an entry for each name of CHANNELS.
        Supervised& entry = channels_.find(name)->second;
        const ChannelState& state = entry.adapter->state();
        const Phase phase = state.phase;
        // While the channel is ready the pause is pushed ahead on each call, so a dropped
        // connection waits about retry_start before its first retry, however long the earlier
        // pauses had grown.
        if (phase == Phase::ready) {
            entry.retry_delay = timing_.retry_start;
            entry.next_connect = now + timing_.retry_start;
        }
        // The phases starting and qr are left alone because a sign-in is under way in them. The
        // connecting_ test covers an attempt that outlasts its own pause.
        if (!tokens.of(name).empty() && entry.manual_enabled && state.auto_reconnect &&
            (phase == Phase::idle || phase == Phase::error) && !connecting_.contains(name) &&
            now >= entry.next_connect) {
            _start_connect(std::string(name), now);
        }
    }
}

Awaitable<void> ChannelSupervisor::connect(std::string name) {
    if (demo_) {
        throw AppError(DEMO_NO_CONNECT, status::internal_error);
    }
    Supervised& entry = _channel(name);
    entry.manual_enabled = true;
    entry.adapter->state().auto_reconnect = true;
    // Reset before the attempt starts, so that a manual connect that fails is followed by the
    // shortest pause again.
    entry.retry_delay = timing_.retry_start;
    if (!connecting_.contains(name)) {
        _start_connect(std::move(name), Clock::now());
    }
    co_return;
}

Awaitable<void> ChannelSupervisor::disconnect(std::string name) {
    if (delivering_()) {
        throw AppError(WAIT_FOR_TRANSFER_END, status::conflict);
    }
    Supervised& entry = _channel(name);
    // Cleared before the first wait, or a reconnect during that wait could start a new attempt.
    entry.manual_enabled = false;
    if (const auto found = connecting_.find(name); found != connecting_.end()) {
        // A copy of the task, because the attempt erases its table entry as it ends, which
        // invalidates the iterator. Waiting for that end keeps the adapter's connect and
        // disconnect from overlapping.
        loop::Task task = found->second;
        task.cancel();
        co_await task.wait();
    }
    co_await entry.adapter->disconnect();
}

Awaitable<void> ChannelSupervisor::request_pairing_code(std::string name, std::string phone) {
    if (demo_) {
        throw AppError(DEMO_NO_CONNECT, status::internal_error);
    }
    co_await _channel(name).adapter->request_pairing_code(std::move(phone));
}

void ChannelSupervisor::cancel_connects() {
    // A copy: a task that ends removes itself from the table.
    for (auto [name, task] : std::map(connecting_)) {
        task.cancel();
    }
}

std::vector<loop::Task> ChannelSupervisor::close_all() {
    std::vector<loop::Task> closes;
    for (auto& [name, entry] : channels_) {
        // Spawned on the loop directly and not through jobs_, so the caller has to wait for the
        // returned tasks; BackgroundJobs::running does not list them.
        closes.push_back(loop_.spawn(entry.adapter->close()));
    }
    return closes;
}

ChannelSupervisor::Supervised& ChannelSupervisor::_channel(std::string_view name) {
    const auto found = channels_.find(name);
    if (found == channels_.end()) {
        throw AppError(UNKNOWN_CHANNEL, status::unprocessable);
    }
    return found->second;
}

void ChannelSupervisor::_start_connect(std::string name, Clock::time_point now) {
    Supervised& entry = _channel(name);
    // The pause counts from the start of the attempt and doubles up to the cap: with a start of 5
    // s and a cap of 60 s, the pauses are 5, 10, 20, 40, 60 and then 60 again.
    entry.next_connect = now + entry.retry_delay;
    entry.retry_delay = std::min<Clock::duration>(entry.retry_delay * 2, timing_.retry_cap);
    loop::Task task = jobs_.spawn(_connect(name));
    connecting_.insert_or_assign(std::move(name), std::move(task));
}

Awaitable<void> ChannelSupervisor::_connect(std::string name) {
    // Holding name by reference is sound because the parameter lives in the coroutine's frame and
    // outlives this local.
    const OnExit forget([this, &name] { connecting_.erase(name); });
    co_await _channel(name).adapter->connect();
}

}  // namespace kavrel
