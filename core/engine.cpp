#include "core/engine.h"

namespace kavrel {

namespace {

const QString NOT_RUNNING = QStringLiteral("Рабочий процесс ещё запускается или завершается.");

void register_signal_types() {
    qRegisterMetaType<EngineSnapshot>();
    qRegisterMetaType<JobRows>();
    qRegisterMetaType<ExcelRows>();
}

}  // namespace

struct Engine::Worker {};

Engine::Engine(Profile& profile, AdapterFactory adapters, bool demo, EngineSeams seams)
    : profile_(profile),
      adapter_factory_(std::move(adapters)),
      demo_(demo),
      seams_(std::move(seams)) {
    register_signal_types();
}

Engine::~Engine() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Engine::start() {}

void Engine::shutdown() {}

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

void Engine::_submit(std::function<Awaitable<void>(Worker&)>) {
    _refuse(NOT_RUNNING);
}

void Engine::_thread_main() {}

void Engine::connect_channel(const std::string&) {
    _submit({});
}
void Engine::disconnect_channel(const std::string&) {
    _submit({});
}
void Engine::save_tokens(const Tokens&) {
    _submit({});
}
void Engine::enqueue_manual(const std::string&, const std::string&, const std::string&, bool) {
    _submit({});
}
void Engine::load_excel(const std::filesystem::path&) {
    _submit({});
}
void Engine::start_excel(const std::string&, bool, int) {
    _submit({});
}
void Engine::pause_excel() {
    _submit({});
}
void Engine::cancel_excel() {
    _submit({});
}

}  // namespace kavrel
