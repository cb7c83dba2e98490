#include "core/engine.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "core/app_error.h"
#include "core/channel_adapter.h"
#include "core/common.h"
#include "core/hosted_worker.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/loop.h"
#include "core/profile.h"
#include "core/text.h"
#include "core/thread_name.h"

namespace kavrel {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr const char* THREAD_NAME = "Kavrel-worker";
constexpr const char* JOURNAL_FILE = "queue.sqlite3";
constexpr std::size_t HISTORY_ROWS = 500;
constexpr int BATCH_DELAY_MIN = 6;
constexpr int BATCH_DELAY_MAX = 3600;

// The program's own texts.
constexpr const char* NOT_RUNNING = "Рабочий процесс ещё запускается или завершается.";
constexpr const char* BACKGROUND_FAILED = "Не удалось завершить фоновую операцию.";
constexpr const char* DEMO_DETAIL = "Демо: сеть и отправки отключены";
// The site's line in demonstration mode.
const std::string DEMO_SITE =
    std::string("Демонстрационный режим: сайт ") + build_settings::site_name + " не опрашивается.";
constexpr const char* CLOSING = "Программа завершает работу.";
constexpr const char* NOT_CONNECTED = "Сначала подключите аккаунт.";
constexpr const char* NOT_CONFIRMED = "Мессенджер не подтвердил отправку.";
constexpr const char* ACCEPTED = "Мессенджер принял сообщение.";
constexpr const char* CHECK_CHAT = "Отправка не подтверждена. Проверьте чат.";
constexpr const char* BATCH_FINISHED = "Рассылка Excel завершена.";
constexpr const char* DEMO_NO_CONNECT = "В демонстрационном режиме подключение отключено.";
constexpr const char* DEMO_NO_SEND = "В демо-режиме отправки отключены.";
constexpr const char* WAIT_FOR_TRANSFER_END = "Дождитесь окончания текущей передачи.";
constexpr const char* WAIT_BEFORE_TOKENS =
    "Дождитесь подтверждения текущей передачи перед сменой токенов.";
constexpr const char* NO_CONSENT = "Подтвердите наличие согласия получателя.";
constexpr const char* PAUSE_BATCH_FIRST = "Сначала приостановите рассылку Excel.";
constexpr const char* QUEUED = "Сообщение добавлено в локальную очередь.";
constexpr const char* CANCEL_BATCH_FIRST = "Сначала отмените оставшиеся строки прежней рассылки.";
constexpr const char* CONSENT_AND_DELAY = "Подтвердите согласия и укажите паузу 6–3600 секунд.";
constexpr const char* WAIT_FOR_TRANSFER = "Дождитесь текущей передачи.";
constexpr const char* PICK_BATCH_CHANNEL =
    "Выберите исходный канал сохранённой очереди или отмените её оставшиеся строки.";
constexpr const char* LOAD_VALID_ROWS = "Загрузите Excel с корректными строками.";
constexpr const char* BATCH_STARTED = "Рассылка Excel запущена.";
constexpr const char* BATCH_PAUSED = "Очередь приостановлена после текущей передачи.";
constexpr const char* BATCH_CANCELLED = "Ожидающие строки Excel отменены.";

void register_signal_types() {
    qRegisterMetaType<EngineSnapshot>();
    qRegisterMetaType<JobRows>();
    qRegisterMetaType<ExcelRows>();
}

// Cancellation passes; anything else is kept for the caller to look at outside the handler
// (a coroutine cannot wait inside one).
template <class F>
Awaitable<std::exception_ptr> failure_of(F operation) {
    try {
        co_await operation();
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace

struct Engine::Operation : std::function<Awaitable<void>(Worker&)> {
    using std::function<Awaitable<void>(Worker&)>::function;
};

// Everything that lives on the worker thread. Its fields are touched there only, so none needs
// a lock: tasks interleave only where they wait.
struct Engine::Worker {
    // The connection bookkeeping the engine keeps per channel beside the adapter's state.
    struct Channel {
        std::unique_ptr<ChannelAdapter> adapter;
        bool manual_enabled = true;
        Clock::time_point next_connect{};  // earliest next automatic connect
        Clock::duration retry_delay{};
    };

    explicit Worker(Engine& engine) : engine(engine), timing(engine.seams_.timing) {}

    Engine& engine;
    const EngineTiming& timing;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<loop::FifoLock> send_lock;
    std::unique_ptr<ApiClient> api;
    std::map<std::string, Channel, std::less<>> channels;
    std::unique_ptr<HostedWorker> hosted;

    bool busy = false;
    bool batch_active = false;
    int batch_delay = BATCH_DELAY_MIN;
    std::string batch_id;
    ExcelRows excel_rows;
    std::map<std::string, loop::Task, std::less<>> connecting;
    std::map<std::uint64_t, loop::Task> jobs;
    std::uint64_t next_job = 0;
    Clock::time_point next_host{};
    Clock::time_point next_history{};
    bool copying_log = false;  // the journal's log is being copied into its file on the pool
    // The journal's `last_finished`, read at start; only this worker stamps it afterwards.
    double last_finished = 0.0;
    // While the wall clock reads earlier than `last_finished`: when that was first seen.
    std::optional<Clock::time_point> clock_behind_since;
    // Declared last, so it goes first: the frames it still holds wind down while everything
    // they use is there.
    Loop loop;

    bool closing() const { return engine.closing_.load(); }

    double wall_clock() const {
        return engine.seams_.wall_clock ? engine.seams_.wall_clock() : wall_clock_seconds();
    }

    void notice(const std::string& text) { Q_EMIT engine.notice(QString::fromStdString(text)); }

    Channel& channel(std::string_view name) {
        const auto found = channels.find(name);
        if (found == channels.end()) {
            throw AppError(UNKNOWN_CHANNEL, 422);
        }
        return found->second;
    }

    bool any_busy() const { return busy || hosted->busy(); }

    // The time since the last send attempt. It is read on the wall clock, so that the pause also
    // holds across a restart; but a wall clock set back behind the attempt would stall every
    // send until it caught up, maybe for hours, so from the moment that is first seen the pause
    // runs on the monotonic clock instead. That moment comes after the attempt, so no two sends
    // are ever closer than the pause.
    Seconds since_last_finished(Clock::time_point now) {
        const double since = wall_clock() - last_finished;
        if (since >= 0) {
            clock_behind_since.reset();
            return Seconds(since);
        }
        if (!clock_behind_since) {
            clock_behind_since = now;
        }
        return now - *clock_behind_since;
    }

    // ---- start, tick and closing

    void construct() {
        journal = std::make_unique<Journal>(engine.profile_.directory() / JOURNAL_FILE);
        const Json stored_batch = journal->meta(meta_key::batch_id, "");
        batch_id = stored_batch.is_string() ? stored_batch.get<std::string>() : std::string();
        // A stored value that is no number counts as never.
        const Json stored_finish = journal->meta(meta_key::last_finished, 0);
        last_finished = stored_finish.is_number() ? stored_finish.get<double>() : 0.0;
        send_lock = std::make_unique<loop::FifoLock>();
        api = std::make_unique<ApiClient>(loop, engine.seams_.site_base_url,
                                          engine.seams_.site_ca_file);
        ChannelAdapters adapters;
        for (const auto name : CHANNELS) {
            Channel entry;
            entry.adapter = engine.adapter_factory_(name, loop, engine.profile_);
            if (!entry.adapter) {
                throw std::logic_error("the adapter factory made no adapter");
            }
            entry.retry_delay = timing.retry_start;
            if (engine.demo_) {
                entry.adapter->state() = ChannelState{.phase = Phase::idle,
                                                      .detail = DEMO_DETAIL,
                                                      .account = {},
                                                      .qr = std::nullopt,
                                                      .auto_reconnect = false};
            }
            adapters.emplace(name, entry.adapter.get());
            channels.emplace(name, std::move(entry));
        }
        Deliver deliver = [this](std::string channel, std::string phone, std::string text,
                                 BeforeAttempt before_attempt) {
            return _deliver(std::move(channel), std::move(phone), std::move(text),
                            std::move(before_attempt));
        };
        hosted = std::make_unique<HostedWorker>(
            loop, *api, engine.profile_, *journal, std::move(adapters), std::move(deliver),
            [this](const std::string& text) { notice(text); }, timing.renew_interval,
            timing.host_delay);
    }

    Awaitable<void> run() {
        // From here on close requests and commands are posted; they run once the start below
        // has finished, at the first wait of this task.
        engine.poster_ = loop.poster();
        engine.stage_ = Stage::running;
        construct();

        auto ticks = [this]() -> Awaitable<void> {
            while (!closing()) {
                const Clock::time_point began = Clock::now();
                tick();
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
        const std::exception_ptr failure = co_await failure_of(std::move(ticks));
        co_await close_down();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void tick() {
        const Clock::time_point now = Clock::now();
        copy_journal_log();
        if (!engine.demo_) {
            reconnect(now);
            dispatch(now);
            acknowledge_left_over(now);
        }
        emit_snapshot();
        if (now >= next_history) {
            Q_EMIT engine.history(journal->rows(HISTORY_ROWS));
            next_history = now + timing.history_spacing;
        }
    }

    // What the journal's commits left in its log (a mailing's batch: up to a third of a second
    // of copying) goes into its file on the pool, on the journal's second connection, so that
    // neither a tick nor a commit waits for it. It starts while no delivery runs, whose commits
    // would share the disk with it. One copy at a time; a failed one is owed still and started
    // again at a later tick.
    void copy_journal_log() {
        if (copying_log || any_busy() || !journal->checkpoint_owed()) {
            return;
        }
        copying_log = true;
        _spawn(_copy_journal_log());
    }

    Awaitable<void> _copy_journal_log() {
        const OnExit copied([this] { copying_log = false; });
        auto copy = [checkpoint = journal->log_checkpoint()] { checkpoint->run(); };
        co_await loop.offload(std::move(copy));
    }

    void reconnect(Clock::time_point now) {
        const Tokens tokens = engine.profile_.tokens();
        for (const auto name : CHANNELS) {
            Channel& entry = channels.find(name)->second;
            const ChannelState& state = entry.adapter->state();
            const Phase phase = state.phase;
            if (phase == Phase::ready) {
                entry.retry_delay = timing.retry_start;
                entry.next_connect = now + timing.retry_start;
            }
            if (!tokens.of(name).empty() && entry.manual_enabled && state.auto_reconnect &&
                (phase == Phase::idle || phase == Phase::error) && !connecting.contains(name) &&
                now >= entry.next_connect) {
                _start_connect(std::string(name), now);
            }
        }
    }

    void dispatch(Clock::time_point now) {
        if (any_busy()) {
            return;
        }
        const std::optional<Job> pending = journal->pending(batch_active, batch_id);
        if (batch_active && !pending) {
            batch_active = false;
            batch_id.clear();
            journal->set_meta(meta_key::batch_id, "");
            notice(BATCH_FINISHED);
        }
        const Seconds minimum = batch_active ? Seconds(batch_delay) : Seconds(timing.host_delay);
        const Seconds elapsed = since_last_finished(now);
        if (pending && elapsed >= minimum) {
            busy = true;
            _spawn(_send_local(*pending));
        } else if (!batch_active && !pending && now >= next_host &&
                   elapsed >= Seconds(timing.host_delay)) {
            _spawn(hosted->poll());
            next_host = now + timing.host_spacing;
        }
    }

    void acknowledge_left_over(Clock::time_point now) {
        if (hosted->owes_acknowledgement() && !hosted->busy() && now >= next_host) {
            _spawn(_ack_only());
            next_host = now + timing.host_spacing;
        }
    }

    void emit_snapshot() {
        EngineSnapshot snapshot;
        for (const auto name : CHANNELS) {
            snapshot.channels.push_back(
                ChannelSnapshot{std::string(name), channels.find(name)->second.adapter->state()});
        }
        snapshot.busy = any_busy();
        // In demonstration mode nothing is asked of the site, whatever the worker last said.
        snapshot.hosting = engine.demo_ ? std::string(DEMO_SITE) : hosted->notice();
        snapshot.hosting_failed = !engine.demo_ && hosted->notice_is_failure();
        snapshot.batch_active = batch_active;
        snapshot.demo = engine.demo_;
        Q_EMIT engine.snapshot(snapshot);
    }

    // Waits until every task in `tasks` has ended or `limit` has passed; true when all ended.
    static Awaitable<bool> wait_tasks(std::vector<loop::Task> tasks, Clock::duration limit) {
        const Clock::time_point deadline = Clock::now() + limit;
        for (const loop::Task& task : tasks) {
            const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
            const bool ended = co_await task.wait_for(left);
            if (!ended) {
                co_return false;
            }
        }
        co_return true;
    }

    std::vector<loop::Task> running_jobs() const {
        std::vector<loop::Task> tasks;
        for (const auto& [id, task] : jobs) {
            tasks.push_back(task);
        }
        return tasks;
    }

    // Every step has a limit, so that a close request is always answered in bounded time.
    Awaitable<void> close_down() {
        engine.closing_ = true;
        batch_active = false;
        // Copies: a task that ends removes itself from these tables.
        for (auto [name, task] : std::map(connecting)) {
            task.cancel();
        }
        if (!jobs.empty()) {
            const bool ended = co_await wait_tasks(running_jobs(), timing.work_limit);
            if (!ended) {
                for (loop::Task& task : running_jobs()) {
                    task.cancel();
                }
                co_await wait_tasks(running_jobs(), timing.close_limit);
            }
        }
        std::vector<loop::Task> closes;
        for (auto& [name, entry] : channels) {
            closes.push_back(loop.spawn(entry.adapter->close()));
        }
        co_await wait_tasks(std::move(closes), timing.close_limit);
        loop.cancel_all();
        co_await loop.wait_all(timing.close_limit);
    }

    // ---- background work

    loop::Task _spawn(Awaitable<void> body) {
        const std::uint64_t id = next_job++;
        loop::Task task = loop.spawn(_tracked(id, std::move(body)));
        jobs.emplace(id, task);
        return task;
    }

    Awaitable<void> _tracked(std::uint64_t id, Awaitable<void> body) {
        const OnExit untrack([this, id] { jobs.erase(id); });
        auto run = [&body]() -> Awaitable<void> { co_await std::move(body); };
        const std::exception_ptr failure = co_await failure_of(std::move(run));
        if (failure) {
            notice(BACKGROUND_FAILED);
        }
    }

    void _start_connect(std::string name, Clock::time_point now) {
        Channel& entry = channel(name);
        entry.next_connect = now + entry.retry_delay;
        entry.retry_delay = std::min<Clock::duration>(entry.retry_delay * 2, timing.retry_cap);
        loop::Task task = _spawn(_connect(name));
        connecting.insert_or_assign(std::move(name), std::move(task));
    }

    Awaitable<void> _connect(std::string name) {
        const OnExit forget([this, &name] { connecting.erase(name); });
        co_await channel(name).adapter->connect();
    }

    Awaitable<void> _ack_only() {
        if (hosted->busy()) {
            co_return;
        }
        hosted->set_busy(true);
        const OnExit idle([this] { hosted->set_busy(false); });
        try {
            co_await hosted->acknowledge();
        } catch (const AppError& error) {
            notice(cut_text(error.what()));
        }
    }

    // ---- delivery

    Awaitable<std::string> _deliver(std::string name, std::string phone, std::string text,
                                    BeforeAttempt before_attempt) {
        loop::FifoLock::Guard guard = co_await send_lock->acquire();
        if (closing()) {
            throw AppError(CLOSING, 409);
        }
        const auto found = channels.find(name);
        if (found == channels.end() || found->second.adapter->state().phase != Phase::ready) {
            throw AppError(NOT_CONNECTED, 409);
        }
        ChannelAdapter& adapter = *found->second.adapter;
        if (before_attempt) {
            co_await before_attempt();
        }
        // Every attempt is stamped, whatever its end (a cut-off one too): the next pause is
        // measured from it.
        std::string id;
        try {
            id = co_await adapter.send(std::move(phone), std::move(text));
        } catch (...) {
            _stamp_last_finished();
            throw;
        }
        _stamp_last_finished();
        if (id.empty()) {
            throw AppError(NOT_CONFIRMED, 502, true);
        }
        co_return id;
    }

    void _stamp_last_finished() {
        const double now = wall_clock();
        journal->set_meta(meta_key::last_finished, now);
        last_finished = now;
    }

    Awaitable<void> _send_local(Job job) {
        const OnExit idle([this] { busy = false; });
        if (batch_active && job.origin != job_origin::excel) {
            co_return;
        }
        journal->update(job.id, job_status::sending);
        std::string id;
        auto deliver = [&]() -> Awaitable<void> {
            id = co_await _deliver(job.channel, job.phone, job.message, {});
        };
        const std::exception_ptr failure = co_await failure_of(std::move(deliver));
        if (!failure) {
            journal->update(job.id, job_status::submitted, id);
            notice(ACCEPTED);
            co_return;
        }
        bool uncertain = true;
        bool refused = false;
        std::string text = "unknown failure";
        std::string shown = CHECK_CHAT;
        try {
            std::rethrow_exception(failure);
        } catch (const AppError& error) {
            uncertain = error.attempted;
            refused = dynamic_cast<const MessageRefused*>(&error) != nullptr;
            text = shown = cut_text(error.what());
        } catch (const std::exception& error) {
            text = cut_text(error.what());
        } catch (...) {
        }
        std::string_view status = job_status::failed;
        if (uncertain) {
            status = job_status::uncertain;
        } else if (job.origin == job_origin::excel && !refused) {
            // A refused row goes back into its mailing, unless the mailing was cancelled while
            // the row was out: then it is withdrawn like the rest of it, its refusal kept. A row
            // the messenger itself said no to ends failed: another try cannot help, and WhatsApp
            // tightens its restriction at every one.
            status = job.batch_id == batch_id ? job_status::queued : job_status::cancelled;
        }
        journal->update(job.id, status, {}, text);
        batch_active = false;
        notice(shown);
    }

    // ---- commands

    Awaitable<void> command(std::function<Awaitable<void>(Worker&)> operation) {
        auto run = [&]() -> Awaitable<void> { co_await operation(*this); };
        const std::exception_ptr failure = co_await failure_of(std::move(run));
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

    Awaitable<void> connect_channel(std::string name) {
        if (engine.demo_) {
            throw AppError(DEMO_NO_CONNECT, 500);
        }
        Channel& entry = channel(name);
        entry.manual_enabled = true;
        entry.adapter->state().auto_reconnect = true;
        entry.retry_delay = timing.retry_start;
        if (!connecting.contains(name)) {
            _start_connect(std::move(name), Clock::now());
        }
        co_return;
    }

    Awaitable<void> disconnect_channel(std::string name) {
        if (any_busy()) {
            throw AppError(WAIT_FOR_TRANSFER_END, 409);
        }
        Channel& entry = channel(name);
        entry.manual_enabled = false;
        if (const auto found = connecting.find(name); found != connecting.end()) {
            loop::Task task = found->second;
            task.cancel();
            co_await task.wait();
        }
        co_await entry.adapter->disconnect();
    }

    Awaitable<void> request_pairing_code(std::string name, std::string phone) {
        if (engine.demo_) {
            throw AppError(DEMO_NO_CONNECT, 500);
        }
        co_await channel(name).adapter->request_pairing_code(std::move(phone));
    }

    Awaitable<void> save_tokens(Tokens tokens) {
        if (any_busy()) {
            throw AppError(WAIT_BEFORE_TOKENS, 409);
        }
        // Demonstration mode never contacts the site, so what is owed stays for a normal start,
        // which can send it only with the token it was claimed under: no token changes until then.
        if (engine.demo_ && hosted->owes_acknowledgement()) {
            throw AppError(OLD_TOKEN_NEEDED, 409);
        }
        // The hosted work is held for the whole command, acknowledgement and write: a poll
        // started while the acknowledgement waits for the site would claim and begin a job under
        // the old token, and the new tokens would leave its outcome with no token to report it.
        hosted->set_busy(true);
        const OnExit idle([this] { hosted->set_busy(false); });
        if (hosted->owes_acknowledgement()) {
            co_await hosted->acknowledge();
        }
        engine.profile_.set_tokens(tokens);
        notice(TOKENS_SAVED);
    }

    Awaitable<void> enqueue_manual(std::string name, std::string phone, std::string message,
                                   bool consent) {
        if (engine.demo_) {
            throw AppError(DEMO_NO_SEND, 500);
        }
        if (!consent) {
            throw AppError(NO_CONSENT, 422);
        }
        if (batch_active) {
            throw AppError(PAUSE_BATCH_FIRST, 409);
        }
        const std::string text = message_text(Json(message));
        journal->enqueue(name, phone, text, job_origin::manual);
        notice(QUEUED);
        co_return;
    }

    Awaitable<void> load_excel(std::filesystem::path file) {
        if (!batch_id.empty() || batch_active || busy) {
            throw AppError(CANCEL_BATCH_FIRST, 409);
        }
        // Given the pool's stop, the reading ends soon after nobody waits for it (at closing).
        auto read = [file](std::stop_token stop) { return read_excel(file, std::move(stop)); };
        ExcelRows rows = co_await loop.offload(std::move(read));
        excel_rows = rows;
        Q_EMIT engine.preview(rows);
    }

    Awaitable<void> start_excel(std::string name, bool consent, int delay) {
        if (engine.demo_) {
            throw AppError(DEMO_NO_SEND, 500);
        }
        if (!consent || delay < BATCH_DELAY_MIN || delay > BATCH_DELAY_MAX) {
            throw AppError(CONSENT_AND_DELAY, 422);
        }
        if (any_busy()) {
            throw AppError(WAIT_FOR_TRANSFER, 409);
        }
        if (!batch_id.empty()) {
            const std::optional<Job> oldest = journal->pending(true, batch_id);
            if (oldest && oldest->channel != name) {
                throw AppError(PICK_BATCH_CHANNEL, 409);
            }
        } else {
            std::vector<BatchRow> rows;
            for (const ExcelRow& row : excel_rows) {
                if (row.error.empty()) {
                    rows.push_back(BatchRow{row.phone, row.message});
                }
            }
            if (rows.empty()) {
                throw AppError(LOAD_VALID_ROWS, 422);
            }
            // Taken only once the rows are stored: a refused batch leaves no mailing behind.
            std::string id = random_uuid_hex();
            journal->enqueue_batch(name, rows, id);
            batch_id = std::move(id);
        }
        batch_delay = delay;
        batch_active = true;
        notice(BATCH_STARTED);
        co_return;
    }

    Awaitable<void> pause_excel() {
        batch_active = false;
        notice(BATCH_PAUSED);
        co_return;
    }

    Awaitable<void> cancel_excel() {
        batch_active = false;
        if (!batch_id.empty()) {
            journal->cancel_batch(batch_id);
        }
        batch_id.clear();
        journal->set_meta(meta_key::batch_id, "");
        notice(BATCH_CANCELLED);
        co_return;
    }
};

Engine::Engine(Profile& profile, AdapterFactory adapters, bool demo, EngineSeams seams)
    : profile_(profile),
      adapter_factory_(std::move(adapters)),
      demo_(demo),
      seams_(std::move(seams)) {
    register_signal_types();
}

Engine::~Engine() {
    if (!thread_.joinable()) {
        return;
    }
    shutdown();
    thread_.join();
}

void Engine::start() {
    Stage expected = Stage::constructed;
    if (!stage_.compare_exchange_strong(expected, Stage::starting)) {
        return;
    }
    thread_ = std::thread([this] { _thread_main(); });
}

void Engine::shutdown() {
    const Stage stage = stage_;
    if (closing_ || stage == Stage::constructed || stage == Stage::closed) {
        return;
    }
    if (stage == Stage::starting) {
        // The loop cannot take a post yet; it reads the flag before its first tick, so a close
        // asked for while it starts is not lost.
        closing_ = true;
        return;
    }
    poster_.post([this] { closing_ = true; });
}

bool Engine::wait(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) {
        return true;
    }
    std::unique_lock lock(thread_mutex_);
    return thread_ended_.wait_for(lock, limit, [this] { return thread_done_; });
}

void Engine::_refuse(const QString& text) {
    Q_EMIT notice(text);
    Q_EMIT command_failed(text);
}

void Engine::_submit(Operation operation) {
    const auto refuse = [this] { _refuse(QString::fromUtf8(NOT_RUNNING)); };
    if (stage_ != Stage::running || closing_) {
        refuse();
        return;
    }
    const bool posted = poster_.post([this, operation = std::move(operation)]() mutable {
        // Work still queued when the loop ends is dropped with it.
        if (stage_ == Stage::running) {
            worker_->loop.spawn(worker_->command(std::move(operation)));
        }
    });
    if (!posted) {
        refuse();
    }
}

void Engine::_thread_main() {
    set_thread_name(THREAD_NAME);
    bool failed = false;
    try {
        worker_ = std::make_unique<Worker>(*this);
        worker_->loop.run_until_complete(worker_->run());
    } catch (...) {
        failed = true;
    }
    stage_ = Stage::closed;
    if (worker_) {
        // Posts from now on are dropped. The loop, the adapters and the journal go here, on
        // the thread that used them.
        worker_->loop.close();
        worker_.reset();
    }
    if (failed) {
        Q_EMIT notice(QString::fromUtf8(INTERNAL_FAILURE));
    }
    Q_EMIT stopped();
    {
        std::lock_guard lock(thread_mutex_);
        thread_done_ = true;
    }
    thread_ended_.notify_all();
}

void Engine::connect_channel(const std::string& channel) {
    _submit([channel](Worker& worker) { return worker.connect_channel(channel); });
}
void Engine::disconnect_channel(const std::string& channel) {
    _submit([channel](Worker& worker) { return worker.disconnect_channel(channel); });
}
void Engine::request_pairing_code(const std::string& channel, const std::string& phone) {
    _submit(
        [channel, phone](Worker& worker) { return worker.request_pairing_code(channel, phone); });
}
void Engine::save_tokens(const Tokens& tokens) {
    _submit([tokens](Worker& worker) { return worker.save_tokens(tokens); });
}
void Engine::enqueue_manual(const std::string& channel, const std::string& phone,
                            const std::string& message, bool consent) {
    _submit([channel, phone, message, consent](Worker& worker) {
        return worker.enqueue_manual(channel, phone, message, consent);
    });
}
void Engine::load_excel(const std::filesystem::path& file) {
    _submit([file](Worker& worker) { return worker.load_excel(file); });
}
void Engine::start_excel(const std::string& channel, bool consent, int delay_seconds) {
    _submit([channel, consent, delay_seconds](Worker& worker) {
        return worker.start_excel(channel, consent, delay_seconds);
    });
}
void Engine::pause_excel() {
    _submit([](Worker& worker) { return worker.pause_excel(); });
}
void Engine::cancel_excel() {
    _submit([](Worker& worker) { return worker.cancel_excel(); });
}

}  // namespace kavrel
