// How light the window and the program are: the rendering handlers that run for months (a
// snapshot twice a second, the history every 2 s), and the program's own run (the smoke test's
// wall time and peak memory, the idle memory of a demonstration run).
//
//   window_bench [--idle-seconds N]   (default 60)
//
// Each figure is printed with a peer measured in the same run: a snapshot that changes the QR
// image, a plain table filled with the same cells, the same times converted by QDateTime, and the
// program's memory early in its run.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QTableWidget>

#include "core/channel_adapter.h"
#include "core/common.h"
#include "core/engine.h"
#include "ui/local_clock.h"
#include "ui/main_window.h"

namespace {

using namespace kavrel;
using Seconds = std::chrono::duration<double>;
namespace fs = std::filesystem;

// The median duration of one call of `work`, in microseconds, over `runs` calls.
double median_us(int runs, const std::function<void(int)>& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work(run);
        times.push_back(Seconds(std::chrono::steady_clock::now() - start).count() * 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

EngineSnapshot snapshot_with(const Bytes& qr) {
    EngineSnapshot snapshot;
    for (std::string_view channel : CHANNELS) {
        ChannelState state;
        state.phase = Phase::qr;
        state.detail = "Отсканируйте QR-код в приложении";
        state.qr = qr;
        snapshot.channels.push_back({std::string(channel), state});
    }
    return snapshot;
}

JobRows history_rows() {
    JobRows rows;
    const JobStatus statuses[] = {JobStatus::submitted, JobStatus::failed, JobStatus::uncertain,
                                  JobStatus::queued};
    const JobOrigin origins[] = {JobOrigin::hosting, JobOrigin::manual, JobOrigin::excel};
    for (int i = 0; i < 500; ++i) {
        Job job;
        job.id = random_uuid_hex();
        job.channel = i % 2 ? Channel::max : Channel::whatsapp;
        job.phone = "7999" + std::to_string(1000000 + i);
        job.origin = origins[i % 3];
        job.status = statuses[i % 4];
        job.error = i % 4 == 1 ? "Сначала подключите аккаунт." : "";
        job.created = 1.7e9 + i * 37.5;
        rows.push_back(job);
    }
    return rows;
}

void window_figures() {
    const fs::path directory =
        fs::temp_directory_path() / ("kavrel-window-bench-" + random_uuid_hex());
    fs::create_directories(directory);
    {
        Profile profile(directory);
        Engine engine(profile, [](std::string_view, Loop&, Profile&) {
            return std::unique_ptr<ChannelAdapter>();
        });
        MainWindow window(engine, profile);
        window.show();
        QApplication::processEvents();

        const Bytes qr_a = qr_png(std::string_view("2@bench-login-a,key,key,key"));
        const Bytes qr_b = qr_png(std::string_view("2@bench-login-b,key,key,key"));
        const EngineSnapshot same = snapshot_with(qr_a);
        const EngineSnapshot other = snapshot_with(qr_b);
        window.update_snapshot(same);
        const double unchanged = median_us(2000, [&](int) { window.update_snapshot(same); });
        const double changing =
            median_us(200, [&](int run) { window.update_snapshot(run % 2 ? same : other); });
        std::printf("update_snapshot, unchanged state:   median %8.1f us\n", unchanged);
        std::printf("update_snapshot, new QR each time:  median %8.1f us  (unchanged/this %.5f)\n",
                    changing, unchanged / changing);

        // Two histories that differ in one row, so that each call has something new to show.
        const JobRows rows = history_rows();
        JobRows moved = rows;
        moved.front().status = JobStatus::failed;
        const double history =
            median_us(50, [&](int run) { window.update_history(run % 2 ? rows : moved); });
        window.update_history(rows);
        const double unchanged_history = median_us(200, [&](int) { window.update_history(rows); });
        QTableWidget plain(0, 6);
        const double filled = median_us(50, [&](int) {
            plain.setRowCount(static_cast<int>(rows.size()));
            for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
                const Job& job = rows[row];
                for (int column = 0; column < 6; ++column) {
                    plain.setItem(row, column,
                                  new QTableWidgetItem(QString::fromStdString(
                                      column % 2 ? job.phone : std::string(word(job.channel)))));
                }
            }
        });
        std::printf("update_history, 500 new rows:       median %8.1f us\n", history);
        std::printf("update_history, 500 unchanged rows: median %8.1f us\n", unchanged_history);
        std::printf(
            "plain table, the same 3000 cells:   median %8.1f us  (history/this %.3f, "
            "unchanged/this %.4f)\n",
            filled, history / filled, unchanged_history / filled);

        // The times of one history: the window's clock against QDateTime's local time, which
        // has the C library look at the time zone again for every time.
        const double clock = median_us(50, [&](int) {
            const LocalClock local;
            for (const Job& job : rows) {
                volatile qsizetype size = local.text(job.created).size();
                (void)size;
            }
        });
        const double qt_clock = median_us(50, [&](int) {
            for (const Job& job : rows) {
                volatile qsizetype size =
                    QDateTime::fromSecsSinceEpoch(static_cast<qint64>(job.created))
                        .toLocalTime()
                        .toString("dd.MM HH:mm:ss")
                        .size();
                (void)size;
            }
        });
        std::printf("500 times on the local clock:       median %8.1f us\n", clock);
        std::printf("the same through QDateTime:         median %8.1f us  (clock/this %.3f)\n",
                    qt_clock, clock / qt_clock);
    }
    fs::remove_all(directory);
}

// A child process of the program, with its peak memory once it has ended.
struct Child {
    pid_t pid = -1;

    Child(const std::vector<std::string>& arguments, const fs::path& temporary) {
        pid = ::fork();
        if (pid == 0) {
            ::setenv("TMPDIR", temporary.c_str(), 1);
            std::vector<char*> argv;
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
    }

    // The exit code and the peak resident memory in MiB.
    std::pair<int, double> wait() {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss / 1024.0};
    }

    double resident_mib() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stod(line.substr(6)) / 1024.0;
            }
        }
        return 0;
    }
};

// The program this bench was built with: the build puts it in the folder above bench/.
std::string program_path() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavrel").string();
}

void program_figures(int idle_seconds) {
    const std::string program = program_path();
    // The smoke test leaves its data directory behind in the temporary folder: this one.
    const fs::path directory =
        fs::temp_directory_path() / ("kavrel-program-bench-" + random_uuid_hex());
    fs::create_directories(directory);
    const auto start = std::chrono::steady_clock::now();
    Child smoke({program, "--smoke-test"}, directory);
    const auto [smoke_code, smoke_peak] = smoke.wait();
    const double smoke_wall = Seconds(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "smoke test: exit %d, wall %.2f s (of which the picture timer 1.40 s), peak %.1f "
        "MiB\n",
        smoke_code, smoke_wall, smoke_peak);

    Child demo({program, "--demo", "--data-dir", (directory / "data").string()}, directory);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double early = demo.resident_mib();
    std::this_thread::sleep_for(std::chrono::seconds(std::max(idle_seconds - 5, 0)));
    const double idle = demo.resident_mib();
    ::kill(demo.pid, SIGTERM);  // the orderly exit sequence
    const auto [demo_code, demo_peak] = demo.wait();
    std::printf(
        "demonstration run: resident %.1f MiB after 5 s, %.1f MiB after %d s (ratio "
        "%.3f), peak %.1f MiB, exit %d after SIGTERM\n",
        early, idle, idle_seconds, idle / early, demo_peak, demo_code);
    fs::remove_all(directory);
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            idle_seconds = std::atoi(argv[i + 1]);
        }
    }
    program_figures(idle_seconds);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    window_figures();
    return 0;
}
