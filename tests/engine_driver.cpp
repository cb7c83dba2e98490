// The program without its window, for the end-to-end tests: the real engine with its real
// journal, site client, hosted worker and MAX adapter on a data directory, talking to the local
// test site and MAX test server over TLS, with every wait of the engine made short. WhatsApp
// stays idle (the test profile has no WhatsApp token).
//
// It prints one line per notice, per change of the snapshot and per preview, and "stopped" when
// the engine has stopped; then it ends with code 0. Closing its standard input is the user's
// "exit" (the engine's shutdown). Lines are flushed one by one: the test kills it at any moment.
//
// Usage: engine_driver DATA_DIR SITE_URL CA_FILE MAX_URL [--manual TEXT]... [--mailing FILE]
//   --manual TEXT   queues TEXT as a manual MAX message to DRIVER_PHONE once the engine runs
//   --mailing FILE  loads FILE as a workbook mailing and starts it on MAX; without it a mailing
//                   left paused by an earlier run is resumed
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include "channels/max_channel.h"
#include "core/engine.h"
#include "tests/support/fake_channel.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* DRIVER_PHONE = "79990001122";
constexpr int MAILING_DELAY_SECONDS = 6;  // the shortest pause a mailing accepts
const QString BUSY_REFUSAL = QString::fromUtf8("Дождитесь текущей передачи.");
const QString MAILING_EXISTS =
    QString::fromUtf8("Сначала отмените оставшиеся строки прежней рассылки.");

struct Options {
    std::filesystem::path data;
    std::string site_url;
    std::filesystem::path ca_file;
    std::string max_url;
    std::vector<std::string> manual;
    std::filesystem::path mailing;
};

bool parse(int argc, char** argv, Options& options) {
    if (argc < 5) {
        return false;
    }
    options.data = argv[1];
    options.site_url = argv[2];
    options.ca_file = argv[3];
    options.max_url = argv[4];
    for (int i = 5; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        if (name == "--manual") {
            options.manual.emplace_back(argv[i + 1]);
        } else if (name == "--mailing") {
            options.mailing = argv[i + 1];
        } else {
            return false;
        }
    }
    return true;
}

// Reads standard input until it ends (true) or `stop` is set (false).
bool input_ends(const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            return true;
        }
    }
    return false;
}

void print(const std::string& line) {
    std::cout << line << std::endl;  // flushed: the test may kill us right after
}

std::string describe(const kavrel::EngineSnapshot& state) {
    std::string line = "snapshot busy=" + std::to_string(state.busy) +
                       " batch=" + std::to_string(state.batch_active);
    for (const auto& channel : state.channels) {
        line += " " + channel.name + "=" + std::string(kavrel::phase_name(channel.state.phase)) +
                " (" + channel.state.detail + ")";
    }
    return line + " hosting=" + state.hosting;
}

kavrel::EngineSeams short_waits(const Options& options) {
    kavrel::EngineSeams seams;
    seams.site_base_url = options.site_url;
    seams.site_ca_file = options.ca_file;
    kavrel::EngineTiming& timing = seams.timing;
    timing.tick = 50ms;
    timing.history_spacing = 500ms;
    timing.host_spacing = 100ms;
    timing.retry_start = 200ms;
    timing.retry_cap = 1000ms;
    timing.host_delay = 150ms;
    timing.work_limit = 3000ms;
    timing.close_limit = 1000ms;
    timing.renew_interval = 400ms;
    return seams;
}

kavrel::AdapterFactory adapters(const Options& options) {
    kavrel::MaxEndpoint endpoint;
    endpoint.url = options.max_url;
    endpoint.origin = "https://web.max.test";
    endpoint.extra_ca_file = options.ca_file;
    endpoint.limits = kavrel::MaxLimits{3000ms, 1500ms, 5000ms, 300ms};
    return [endpoint](std::string_view channel, kavrel::Loop& loop,
                      kavrel::Profile& profile) -> std::unique_ptr<kavrel::ChannelAdapter> {
        if (channel != "max") {
            return std::make_unique<kavrel::test::FakeAdapter>(kavrel::Phase::idle);
        }
        kavrel::MaxTiming timing;
        timing.keepalive = 1000ms;
        auto connections = [endpoint](const std::string& device_id,
                                      kavrel::MaxConnection::Closed closed) {
            return std::make_shared<kavrel::MaxConnection>(device_id, std::move(closed), endpoint);
        };
        return std::make_unique<kavrel::MaxAdapter>(loop, profile, std::function<void()>(),
                                                    std::move(connections), timing);
    };
}

// The user's side: the commands given once the loop runs and MAX is connected, and a start of
// the mailing that was refused because a delivery ran, given again once it has ended.
class User {
  public:
    User(kavrel::Engine& engine, const Options& options) : engine_(engine), options_(options) {}

    void on_snapshot(const kavrel::EngineSnapshot& state) {
        if (!started_ && max_ready(state)) {
            started_ = true;
            for (const std::string& text : options_.manual) {
                engine_.enqueue_manual("max", DRIVER_PHONE, text, true);
            }
            if (options_.mailing.empty()) {
                start_mailing();
            } else {
                engine_.load_excel(options_.mailing);
            }
        } else if (start_again_ && !state.busy) {
            start_again_ = false;
            start_mailing();
        }
    }

    void on_refusal(const QString& text) {
        if (text == BUSY_REFUSAL) {
            start_again_ = true;
        } else if (text == MAILING_EXISTS) {
            start_mailing();  // a paused mailing is resumed instead
        }
    }

    void start_mailing() { engine_.start_excel("max", true, MAILING_DELAY_SECONDS); }

  private:
    // The user gives the commands once MAX is connected, as a person would: a message queued
    // before would be refused at once for want of a connection.
    static bool max_ready(const kavrel::EngineSnapshot& state) {
        for (const auto& channel : state.channels) {
            if (channel.name == "max") {
                return channel.state.phase == kavrel::Phase::ready;
            }
        }
        return false;
    }

    kavrel::Engine& engine_;
    const Options& options_;
    bool started_ = false;
    bool start_again_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: engine_driver DATA_DIR SITE_URL CA_FILE MAX_URL [--manual TEXT]... "
                     "[--mailing FILE]\n";
        return 2;
    }
    QCoreApplication app(argc, argv);
    try {
        kavrel::Profile profile(options.data);
        kavrel::Engine engine(profile, adapters(options), false, short_waits(options));
        User user(engine, options);
        kavrel::EngineSnapshot shown;
        QObject::connect(&engine, &kavrel::Engine::snapshot, &app,
                         [&](const kavrel::EngineSnapshot& state) {
                             if (state != shown) {
                                 shown = state;
                                 print(describe(state));
                             }
                             user.on_snapshot(state);
                         });
        QObject::connect(&engine, &kavrel::Engine::notice, &app,
                         [](const QString& text) { print("notice " + text.toStdString()); });
        QObject::connect(&engine, &kavrel::Engine::command_failed, &app,
                         [&](const QString& text) { user.on_refusal(text); });
        QObject::connect(&engine, &kavrel::Engine::preview, &app,
                         [&](const kavrel::ExcelRows& rows) {
                             print("preview " + std::to_string(rows.size()));
                             user.start_mailing();
                         });
        QObject::connect(&engine, &kavrel::Engine::stopped, &app, [&] {
            print("stopped");
            app.quit();
        });

        // End of input asks the engine to close, again and again until it has started closing:
        // a shutdown before the loop runs does nothing.
        QTimer closing;
        QObject::connect(&closing, &QTimer::timeout, &engine, [&] { engine.shutdown(); });
        std::atomic<bool> ended{false};
        std::thread input([&] {
            if (input_ends(ended)) {
                QMetaObject::invokeMethod(
                    &closing, [&] { closing.start(50); }, Qt::QueuedConnection);
            }
        });

        engine.start();
        const int code = app.exec();
        ended = true;
        input.join();
        engine.wait(5000ms);
        return code;
    } catch (const std::exception& error) {
        print(std::string("failed ") + error.what());
        return 1;
    }
}
