#include "core/delivery.h"

#include <utility>

#include "core/app_error.h"
#include "core/channel_adapter.h"
#include "core/channel_supervisor.h"

namespace kavrel {

namespace {

constexpr const char* CLOSING = "Программа завершает работу.";
constexpr const char* NOT_CONNECTED = "Сначала подключите аккаунт.";
constexpr const char* NOT_CONFIRMED = "Мессенджер не подтвердил отправку.";

// The journal's `last_finished`; a stored value that is no number counts as never.
double stored_last_finished(Journal& journal) {
    const Json stored = journal.meta(meta_key::last_finished, 0);
    return stored.is_number() ? stored.get<double>() : 0.0;
}

}  // namespace

Delivery::Delivery(Journal& journal, const ChannelSupervisor& channels,
                   const std::atomic<bool>& closing, std::function<double()> wall_clock)
    : journal_(journal),
      channels_(channels),
      closing_(closing),
      wall_clock_(std::move(wall_clock)),
      last_finished_(stored_last_finished(journal)) {}

Awaitable<std::string> Delivery::deliver(std::string name, std::string phone, std::string text,
                                         BeforeAttempt before_attempt) {
    loop::FifoLock::Guard guard = co_await send_lock_.acquire();
    if (closing_.load()) {
        throw AppError(CLOSING, status::conflict);
    }
    ChannelAdapter* const adapter = channels_.adapter(name);
    if (!adapter || adapter->state().phase != Phase::ready) {
        throw AppError(NOT_CONNECTED, status::conflict);
    }
    if (before_attempt) {
        co_await before_attempt();
    }
    // Every attempt is stamped, whatever its end (a cut-off one too): the next pause is
    // measured from it.
    std::string id;
    try {
        id = co_await adapter->send(std::move(phone), std::move(text));
    } catch (...) {
        _stamp_last_finished();
        throw;
    }
    _stamp_last_finished();
    if (id.empty()) {
        throw AppError(NOT_CONFIRMED, status::bad_gateway, true);
    }
    co_return id;
}

// It is read on the wall clock, so that the pause also holds across a restart; but a wall clock
// set back behind the attempt would stall every send until it caught up, maybe for hours, so
// from the moment that is first seen the pause runs on the monotonic clock instead. That moment
// comes after the attempt, so no two sends are ever closer than the pause.
Delivery::Seconds Delivery::since_last_finished(Clock::time_point now) {
    const double since = wall_clock_() - last_finished_;
    if (since >= 0) {
        clock_behind_since_.reset();
        return Seconds(since);
    }
    if (!clock_behind_since_) {
        clock_behind_since_ = now;
    }
    return now - *clock_behind_since_;
}

void Delivery::_stamp_last_finished() {
    const double now = wall_clock_();
    journal_.set_meta(meta_key::last_finished, now);
    last_finished_ = now;
}

}  // namespace kavrel
