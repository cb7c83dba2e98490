/*
 * Carries the window's calls over to the worker thread and owns that thread from start to join. A
 * command is wrapped as an operation, posted onto the loop and spawned there as a task. Which
 * calls are accepted depends on a stage that goes from constructed through starting and running to
 * closed, and on a closing flag; both are atomic because two threads use them.
 */
#include "core/engine.h"

#include <exception>
#include <utility>

#include "core/engine_worker.h"
#include "core/thread_name.h"

namespace kavrel {

namespace {

constexpr const char* THREAD_NAME = "Kavrel-worker";

// The program's own texts.
constexpr const char* NOT_RUNNING = "Рабочий процесс ещё запускается или завершается.";

void register_signal_types() {
    qRegisterMetaType<EngineSnapshot>();
    qRegisterMetaType<JobRows>();
    qRegisterMetaType<ExcelRows>();
}

}  // namespace

// A struct rather than an alias, so the header can declare it without the loop's types. The
// inherited constructors let each command pass its lambda straight to `_submit`.
struct Engine::Operation : std::function<Awaitable<void>(Worker&)> {
    using std::function<Awaitable<void>(Worker&)>::function;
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
    // Has to come before the join: without a close request the loop would keep ticking and the
    // join would not return.
    shutdown();
    thread_.join();
}

void Engine::start() {
    Stage expected = Stage::constructed;
    // The exchange tests and moves the stage in one step, so a second call cannot start another
    // thread over the first.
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
            // The operation moves into the task's own frame, which keeps its captured arguments
            // alive across waits.
            worker_->loop.spawn(worker_->command(std::move(operation)));
        }
    });
    // The loop can close between the stage check above and the post, so a rejected post is refused
    // the same way.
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
    // Set before the worker is destroyed, so commands given while it is being taken apart are
    // already refused.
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
        // Under the mutex, so a waiter cannot miss the change between testing the flag and going
        // to sleep. It follows `stopped`, so when `wait` sees the flag that signal has been
        // emitted.
        std::lock_guard lock(thread_mutex_);
        thread_done_ = true;
    }
    thread_ended_.notify_all();
}

void Engine::connect_channel(const std::string& channel) {
    // Captured by value, as in the commands below: the operation runs later, when the caller's
    // strings may be gone.
    _submit([channel](Worker& worker) { return worker.channels->connect(channel); });
}
void Engine::disconnect_channel(const std::string& channel) {
    _submit([channel](Worker& worker) { return worker.channels->disconnect(channel); });
}
void Engine::request_pairing_code(const std::string& channel, const std::string& phone) {
    _submit([channel, phone](Worker& worker) {
        return worker.channels->request_pairing_code(channel, phone);
    });
}
void Engine::save_tokens(const Tokens& tokens) {
    _submit([tokens](Worker& worker) { return worker.tokens->save(tokens); });
}
void Engine::enqueue_manual(const std::string& channel, const std::string& phone,
                            const std::string& message, bool consent) {
    _submit([channel, phone, message, consent](Worker& worker) {
        return worker.queue->enqueue_manual(channel, phone, message, consent);
    });
}
void Engine::load_excel(const std::filesystem::path& file) {
    _submit([file](Worker& worker) { return worker.queue->load_excel(file); });
}
void Engine::start_excel(const std::string& channel, bool consent, int delay_seconds) {
    _submit([channel, consent, delay_seconds](Worker& worker) {
        return worker.queue->start_excel(channel, consent, delay_seconds);
    });
}
void Engine::pause_excel() {
    _submit([](Worker& worker) { return worker.queue->pause_excel(); });
}
void Engine::cancel_excel() {
    _submit([](Worker& worker) { return worker.queue->cancel_excel(); });
}

}  // namespace kavrel
