#include "core/engine_worker.h"

#include <exception>
#include <utility>

#include "core/app_error.h"
#include "core/closing_sequence.h"
#include "core/common.h"
#include "core/profile.h"
#include "core/text.h"

namespace kavrel {

namespace {

constexpr const char* JOURNAL_FILE = "queue.sqlite3";
constexpr std::size_t HISTORY_ROWS = 500;

// The site's line in demonstration mode.
const std::string DEMO_SITE =
    std::string("Демонстрационный режим: сайт ") + build_settings::site_name + " не опрашивается.";

}  // namespace

Engine::Worker::Worker(Engine& engine) : engine(engine), timing(engine.seams_.timing) {}

void Engine::Worker::_notice(const std::string& text) {
    Q_EMIT engine.notice(QString::fromStdString(text));
}

void Engine::Worker::_construct() {
    const Notify notice = [this](const std::string& text) { _notice(text); };
    const auto delivering = [this] { return _any_busy(); };
    journal = std::make_unique<Journal>(engine.profile_.directory() / JOURNAL_FILE);
    queue = std::make_unique<LocalQueue>(
        loop, *journal, engine.demo_, notice,
        [this](const ExcelRows& rows) { Q_EMIT engine.preview(rows); },
        [this] { return dispatcher->sending_local(); }, delivering);
    api =
        std::make_unique<ApiClient>(loop, engine.seams_.site_base_url, engine.seams_.site_ca_file);
    jobs = std::make_unique<BackgroundJobs>(loop, notice);
    channels = std::make_unique<ChannelSupervisor>(engine.adapter_factory_, loop, engine.profile_,
                                                   *jobs, timing, engine.demo_, delivering);
    std::function<double()> wall_clock = engine.seams_.wall_clock;
    if (!wall_clock) {
        wall_clock = wall_clock_seconds;
    }
    delivery =
        std::make_unique<Delivery>(*journal, *channels, engine.closing_, std::move(wall_clock));
    Deliver deliver = [this](std::string channel, std::string phone, std::string text,
                             BeforeAttempt before_attempt) {
        return delivery->deliver(std::move(channel), std::move(phone), std::move(text),
                                 std::move(before_attempt));
    };
    hosted = std::make_unique<HostedWorker>(loop, *api, engine.profile_, *journal,
                                            channels->adapters(), std::move(deliver), notice,
                                            timing.renew_interval, timing.host_delay);
    dispatcher =
        std::make_unique<Dispatcher>(*journal, *hosted, *delivery, *queue, *jobs, timing, notice);
    tokens =
        std::make_unique<TokenCommand>(*hosted, engine.profile_, engine.demo_, delivering, notice);
}

Awaitable<void> Engine::Worker::run() {
    // From here on close requests and commands are posted; they run once the start below has
    // finished, at the first wait of this task.
    engine.poster_ = loop.poster();
    engine.stage_ = Stage::running;
    _construct();

    auto ticks = [this]() -> Awaitable<void> {
        while (!engine.closing_.load()) {
            const Clock::time_point began = Clock::now();
            _tick();
            if (engine.seams_.tick_measured) {
                engine.seams_.tick_measured(Clock::now() - began);
            }
            co_await loop::sleep(timing.tick);
            // A failure of work posted onto the loop ends it like a failure of the tick.
            if (loop.failure()) {
                std::rethrow_exception(loop.failure());
            }
        }
    };
    const std::exception_ptr failure = co_await loop::failure_of(std::move(ticks));
    co_await _close_down();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void Engine::Worker::_tick() {
    const Clock::time_point now = Clock::now();
    _copy_journal_log();
    if (!engine.demo_) {
        channels->reconnect(now);
        dispatcher->dispatch(now);
        dispatcher->acknowledge_left_over(now);
    }
    _emit_snapshot();
    if (now >= next_history) {
        Q_EMIT engine.history(journal->rows(HISTORY_ROWS));
        next_history = now + timing.history_spacing;
    }
}

// What the journal's commits left in its log (a mailing's batch: up to a third of a second of
// copying) goes into its file on the pool, on the journal's second connection, so that neither a
// tick nor a commit waits for it. It starts while no delivery runs, whose commits would share the
// disk with it. One copy at a time; a failed one is owed still and started again at a later tick.
void Engine::Worker::_copy_journal_log() {
    if (copying_log || _any_busy() || !journal->checkpoint_owed()) {
        return;
    }
    copying_log = true;
    jobs->spawn(_run_copy_journal_log());
}

Awaitable<void> Engine::Worker::_run_copy_journal_log() {
    const OnExit copied([this] { copying_log = false; });
    auto copy = [checkpoint = journal->log_checkpoint()] { checkpoint->run(); };
    co_await loop.offload(std::move(copy));
}

void Engine::Worker::_emit_snapshot() {
    EngineSnapshot snapshot;
    snapshot.channels = channels->snapshot();
    snapshot.busy = _any_busy();
    // In demonstration mode nothing is asked of the site, whatever the worker last said.
    snapshot.hosting = engine.demo_ ? std::string(DEMO_SITE) : hosted->notice();
    snapshot.hosting_failed = !engine.demo_ && hosted->notice_is_failure();
    snapshot.batch_active = queue->batch_active();
    snapshot.demo = engine.demo_;
    Q_EMIT engine.snapshot(snapshot);
}

Awaitable<void> Engine::Worker::_close_down() {
    engine.closing_ = true;
    queue->suspend();
    co_await close_down(loop, *jobs, *channels, timing);
}

Awaitable<void> Engine::Worker::command(std::function<Awaitable<void>(Worker&)> operation) {
    auto run = [&]() -> Awaitable<void> { co_await operation(*this); };
    const std::exception_ptr failure = co_await loop::failure_of(std::move(run));
    if (!failure) {
        co_return;
    }
    std::string text = COMMAND_FAILED;
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& error) {
        text = cut_text(error.what());
    } catch (...) {
    }
    engine._refuse(QString::fromStdString(text));
}

}  // namespace kavrel
