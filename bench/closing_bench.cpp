// How long the worker takes to end after SIGTERM while the site is slow: its answer to a claim or
// to a complete trickling in one byte a second, or coming after 7 s, against the same worker
// with a site that answers at once, measured in the same run.
//
// Each case is a child process that runs the real engine (journal, site client, hosted worker,
// the program's own waits; a fake MAX account that is ready and accepts every send) and ends the
// way the program does: SIGTERM asks the engine to close, `stopped` ends the event loop, and the
// worker thread is waited for at most 5 s. The parent plays the site on 127.0.0.1, sends SIGTERM
// once the slow answer has begun, and times the child's exit.
//
// Usage: closing_bench [limit_seconds]   (default 150: a child still running then is killed)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "core/engine.h"
#include "core/profile.h"
#include "core/stop_request.h"
#include "tests/support/fake_channel.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::Clock;
using kavrel::Json;
using kavrel::test::SiteReply;

const std::string MAX_TOKEN = "max-bench-token";

// The child: the program's exit path around the real engine.
int run_worker(const fs::path& data, const std::string& site_url, const fs::path& ca_file) {
    int argc = 1;
    char name[] = "closing_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    kavrel::Profile profile(data);
    kavrel::EngineSeams seams;
    seams.site_base_url = site_url;
    seams.site_ca_file = ca_file;
    kavrel::AdapterFactory adapters = [](std::string_view channel, kavrel::Loop& loop,
                                         kavrel::Profile&) {
        auto adapter = std::make_shared<kavrel::test::FakeAdapter>(
            channel == "max" ? kavrel::Phase::ready : kavrel::Phase::idle);
        adapter->attach(loop);
        return kavrel::test::shared_handle(adapter);
    };
    kavrel::Engine engine(profile, std::move(adapters), false, std::move(seams));
    QObject::connect(&engine, &kavrel::Engine::stopped, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    kavrel::on_stop_request([&engine] { engine.shutdown(); });
    engine.start();
    const int code = app.exec();
    if (!engine.wait(5000ms)) {
        std::fflush(nullptr);
        std::_Exit(code);  // as the program does: a worker that did not end never holds it
    }
    return code;
}

struct Case {
    const char* name;
    const char* slow_operation;  // the request whose answer is slow; empty: none
    SiteReply reply;
    bool offer_job;
};

SiteReply trickled(Json answer) {
    answer["pad"] = std::string(600, 'x');  // ten minutes at a byte a second
    SiteReply reply = SiteReply::json(answer);
    reply.piece_size = 1;
    reply.piece_pause = 1000ms;
    return reply;
}

SiteReply late(Json answer) {
    SiteReply reply = SiteReply::json(answer);
    reply.delay = 7000ms;
    return reply;
}

// Seconds from SIGTERM to the child's exit, or a negative number when it was still running at
// `limit` (then it is killed).
double exit_time(const Case& c, const fs::path& self, std::chrono::seconds limit) {
    kavrel::test::TempDir dir;
    const kavrel::test::TestTls tls = kavrel::test::make_test_tls(dir.path());
    kavrel::test::TestSite site(tls);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    kavrel::Profile(data).set_tokens({"", MAX_TOKEN});
    if (c.offer_job) {
        site.offer(Json{{"id", kavrel::test::random_hex(32)},
                        {"channel", "max"},
                        {"phone", "79001234567"},
                        {"message", "Ваш заказ готов"}},
                   MAX_TOKEN);
    }
    const std::string operation = c.slow_operation[0] ? c.slow_operation : "claim";
    if (c.slow_operation[0]) {
        site.script(operation, c.reply);
    }

    const std::string url = site.base_url();
    std::vector<std::string> words = {self.string(), "--worker", data.string(), url,
                                      tls.ca_file.string()};
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    // SIGTERM once the slow answer is under way (or, with a prompt site, once the worker polls).
    const auto asked = [&] {
        for (const auto& request : site.requests()) {
            if (request.operation() == operation) {
                return true;
            }
        }
        return false;
    };
    for (auto give_up = Clock::now() + 60s; !asked() && Clock::now() < give_up;) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    const auto signalled = Clock::now();
    ::kill(child, SIGTERM);
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            return std::chrono::duration<double>(Clock::now() - signalled).count();
        }
        if (Clock::now() - signalled > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--worker") {
        return run_worker(argv[2], argv[3], argv[4]);
    }
    const std::chrono::seconds limit(argc > 1 ? std::atoi(argv[1]) : 150);
    const fs::path self = fs::canonical("/proc/self/exe");
    const Json no_job = {{"ok", true}, {"job", nullptr}};
    const Case cases[] = {
        {"site answering at once (peer)", "", {}, false},
        {"claim answer, 1 byte/s", "claim", trickled(no_job), false},
        {"claim answered after 7 s", "claim", late(no_job), false},
        {"complete answer, 1 byte/s", "complete", trickled({{"ok", true}}), true},
    };
    double peer = 0;
    std::printf("exit after SIGTERM (limit %llds)\n", static_cast<long long>(limit.count()));
    for (const Case& c : cases) {
        const double seconds = exit_time(c, self, limit);
        if (c.slow_operation[0] == '\0') {
            peer = seconds;
        }
        if (seconds < 0) {
            std::printf("  %-32s no exit within %llds\n", c.name,
                        static_cast<long long>(limit.count()));
        } else {
            std::printf("  %-32s %7.1f s   ratio to peer %6.1f\n", c.name, seconds,
                        peer > 0 ? seconds / peer : 0.0);
        }
        std::fflush(stdout);
    }
    return 0;
}
