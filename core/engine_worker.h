// Everything of the engine that lives on its worker thread: the loop, the journal, the site client,
// the hosted worker and the parts that keep the engine's own state (channels, local queue,
// dispatch, tokens). It opens them when the loop starts, ticks until the engine closes and then
// runs the closing sequence. Its fields are touched on the worker thread only, so none needs a
// lock: tasks interleave only where they wait.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/background_jobs.h"
#include "core/channel_supervisor.h"
#include "core/delivery.h"
#include "core/dispatcher.h"
#include "core/engine.h"
#include "core/hosted_worker.h"
#include "core/http_api.h"
#include "core/journal.h"
#include "core/local_queue.h"
#include "core/loop.h"
#include "core/token_command.h"

namespace kavrel {

struct Engine::Worker {
    explicit Worker(Engine& engine);

    // The loop's main task: opens everything, ticks until the engine closes, closes down.
    Awaitable<void> run();
    // Runs one command's operation; a failure becomes the command's refusal.
    Awaitable<void> command(std::function<Awaitable<void>(Worker&)> operation);

    Engine& engine;
    const EngineTiming& timing;
    // Made when the loop starts, in this order.
    std::unique_ptr<Journal> journal;
    std::unique_ptr<LocalQueue> queue;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<BackgroundJobs> jobs;
    std::unique_ptr<ChannelSupervisor> channels;
    std::unique_ptr<Delivery> delivery;
    std::unique_ptr<HostedWorker> hosted;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<TokenCommand> tokens;
    bool copying_log = false;  // the journal's log is being copied into its file on the pool
    Clock::time_point next_history{};
    // Declared last, so it goes first: the frames it still holds wind down while everything
    // they use is there.
    Loop loop;

  private:
    void _construct();
    void _tick();
    void _copy_journal_log();
    Awaitable<void> _run_copy_journal_log();
    void _emit_snapshot();
    Awaitable<void> _close_down();
    bool _any_busy() const { return dispatcher->any_busy(); }
    void _notice(const std::string& text);
};

}  // namespace kavrel
