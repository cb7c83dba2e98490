// The engine: the worker thread "Kavrel-worker" and its one event loop, which owns the journal,
// the site client, the two channel adapters and the hosted worker. It reconnects channels, paces
// and dispatches deliveries and reports its state to the window through Qt signals. What it
// promises:
//   - one delivery at a time: every send of the program, local or hosted, goes through one
//     delivery under a lock that serves senders in the order they asked, and a local job is only
//     dispatched while neither a local nor a hosted delivery runs;
//   - the pause after a delivery is measured on the wall clock from the journal's
//     `last_finished`, which every send attempt stamps, so it also holds across a restart; while
//     the wall clock reads earlier than that (it was set back), on the monotonic clock from the
//     moment this was first seen;
//   - the window and the engine never share a field: commands are posted onto the loop and come
//     back only as signals that carry their own copies of plain data;
//   - closing is bounded: running work gets a limit, then is cancelled, and `stopped` is emitted
//     exactly once, also after an internal failure.
//
// Threads: construction, `start`, `shutdown`, `wait` and the commands belong to the GUI thread.
// Everything else runs on the worker thread. Signals are emitted on the worker thread (the
// refusal of a command given before the loop runs or once it is closing also on the GUI thread)
// and reach receivers on the GUI thread as queued calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <QString>

#include "build_settings.h"
#include "core/adapter_factory.h"
#include "core/channel_state.h"
#include "core/excel_io.h"
#include "core/job.h"
#include "core/lease.h"
#include "core/poster.h"

namespace kavrel {

// Declared only: the window's units include this header, and the worker's side (the loop, the
// journal, the hosted worker) stays in the engine's own units so that they do not compile it.
class ChannelAdapter;
class Loop;
class Profile;
struct Tokens;

// The refusal of a command that failed for a reason without words of its own; the window's
// handlers, which only hand work to the engine, say the same when even that fails.
inline constexpr const char* COMMAND_FAILED =
    "Не удалось выполнить действие. Проверьте настройки и состояние подключения.";

// One channel as the window shows it: its name (an entry of CHANNELS) and a copy of its
// adapter's state.
struct ChannelSnapshot {
    std::string name;
    ChannelState state;

    bool operator==(const ChannelSnapshot&) const = default;
};

// The engine's state after one tick, a fresh copy for every tick.
struct EngineSnapshot {
    std::vector<ChannelSnapshot> channels;  // whatsapp, then max
    bool busy = false;                      // a local or a hosted delivery is running
    std::string hosting;                    // the hosted worker's state in words
    bool hosting_failed = false;            // `hosting` tells of a failure
    bool batch_active = false;              // the workbook mailing is running
    bool demo = false;                      // demonstration mode: no connections, no sends

    bool operator==(const EngineSnapshot&) const = default;
};

// The journal's newest rows, newest first (at most 500).
using JobRows = std::vector<Job>;
// The rows of a workbook that was read.
using ExcelRows = std::vector<ExcelRow>;

// The engine's waits. The program uses these values; tests shorten them.
struct EngineTiming {
    std::chrono::milliseconds tick{500};              // sleep after every tick
    std::chrono::milliseconds history_spacing{2000};  // between two history emissions
    std::chrono::milliseconds host_spacing{3000};     // between hosted polls / acknowledgements
    std::chrono::milliseconds retry_start{3000};      // first reconnect spacing
    std::chrono::milliseconds retry_cap{30000};       // longest reconnect spacing
    // Pause before a manual job or a poll; also the first wait for a claim after a poll that
    // failed on the journal.
    std::chrono::milliseconds host_delay{HOST_DELAY};
    std::chrono::milliseconds work_limit{35000};  // closing: wait for running work
    std::chrono::milliseconds close_limit{5000};  // closing: adapters, then other tasks
    std::chrono::milliseconds renew_interval{RENEW_INTERVAL};  // hosted lease renewal
};

// What tests replace; the program leaves every member at its default.
struct EngineSeams {
    std::string site_base_url = build_settings::api_base_url;
    std::filesystem::path site_ca_file;  // empty: the system's trust store
    EngineTiming timing;
    // Wall-clock seconds since the Unix epoch; empty: the system clock.
    std::function<double()> wall_clock;
    // Called on the worker thread with how long the work of each tick took (benchmarks).
    std::function<void(std::chrono::steady_clock::duration)> tick_measured;
};

class Engine : public QObject {
    Q_OBJECT

  public:
    // Nothing is started. `profile` must outlive the engine; its directory is the data directory.
    Engine(Profile& profile, AdapterFactory adapters, bool demo = false, EngineSeams seams = {});
    // Waits for a started worker thread: when `wait` has given false, end the process without
    // destroying the engine.
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool demo() const { return demo_; }

    // The notices the window does more with than show them: the tokens were stored, and the
    // worker stopped on an internal failure, after which the user has to restart.
    static constexpr const char* TOKENS_SAVED = "Токены сохранены.";
    static constexpr const char* INTERNAL_FAILURE =
        "Рабочий процесс остановлен из-за внутренней ошибки. Перезапустите программу.";

    // Starts the worker thread. Only the first call does anything.
    void start();
    // Asks the loop to close: it leaves its tick within one tick and runs the closing sequence,
    // which ends in `stopped`. Does nothing before the loop runs or once it is closing.
    void shutdown();
    // Waits at most `limit` for the worker thread to end; true when it has ended or was never
    // started.
    bool wait(std::chrono::milliseconds limit);

    // The commands. Each returns at once; its outcome comes back as signals.
    void connect_channel(const std::string& channel);
    void disconnect_channel(const std::string& channel);
    // Asks the channel for a code that links its account by the phone number the user typed
    // (the other way to sign in while its card shows a QR code).
    void request_pairing_code(const std::string& channel, const std::string& phone);
    void save_tokens(const Tokens& tokens);
    void enqueue_manual(const std::string& channel, const std::string& phone,
                        const std::string& message, bool consent);
    void load_excel(const std::filesystem::path& file);
    void start_excel(const std::string& channel, bool consent, int delay_seconds);
    void pause_excel();
    void cancel_excel();

  Q_SIGNALS:
    // On every tick, worker thread.
    void snapshot(const kavrel::EngineSnapshot& state);
    // The journal's newest rows, on the first tick and then at most every 2 s, worker thread.
    void history(const kavrel::JobRows& rows);
    // One text for the user (progress, refusals, failures), worker thread; the refusal of a
    // command given while the loop does not run, GUI thread.
    void notice(const QString& text);
    // The rows of the workbook that `load_excel` read, worker thread.
    void preview(const kavrel::ExcelRows& rows);
    // Exactly once, when the worker thread is about to end, worker thread.
    void stopped();
    // The text of a command that was refused or failed, emitted right after the `notice` with the
    // same text (on the thread that emitted that notice): the answer to what the user just did.
    void command_failed(const QString& text);

  private:
    struct Worker;
    // What a command runs on the worker loop; defined in core/engine.cpp with the loop's types.
    struct Operation;
    enum class Stage { constructed, starting, running, closed };

    // Hands a command's operation to the loop, or refuses it when the loop does not run.
    void _submit(Operation operation);
    void _refuse(const QString& text);
    void _thread_main();

    Profile& profile_;
    const AdapterFactory adapter_factory_;
    const bool demo_;
    const EngineSeams seams_;

    std::thread thread_;
    std::mutex thread_mutex_;
    std::condition_variable thread_ended_;
    bool thread_done_ = false;  // under thread_mutex_
    // Read by the GUI thread; written by the worker thread.
    std::atomic<Stage> stage_{Stage::constructed};
    std::atomic<bool> closing_{false};
    Poster poster_;                   // set before stage_ becomes running
    std::unique_ptr<Worker> worker_;  // lives on the worker thread while the loop runs
};

}  // namespace kavrel

Q_DECLARE_METATYPE(kavrel::EngineSnapshot)
Q_DECLARE_METATYPE(kavrel::JobRows)
Q_DECLARE_METATYPE(kavrel::ExcelRows)
