// What one tick of the engine costs with a journal of 5,000,000 jobs, against the same engine on
// an empty journal in the same run, and how much memory the idle engine holds. A quarter of the
// way through each run a mailing of 10,000 rows is started, so that the ticks after it meet the
// copy of its batch from the journal's log into the journal's file.
//
// Usage: engine_bench [ticks]   (default 400; one tick in ten also reads the history)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <QCoreApplication>

#include "core/common.h"
#include "core/engine.h"
#include "core/journal.h"
#include "core/profile.h"
#include "tests/support/fake_channel.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::Clock;

constexpr int JOURNAL_JOBS = 5'000'000;
constexpr int MAILING_ROWS = 10'000;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Resident memory of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Fills the journal with `count` finished jobs in one transaction (the journal's own enqueue
// commits each row on its own, which would take hours here). Their ids are random, as the
// program's are, so that a later batch's ids land all over the id index.
void fill_journal(const fs::path& file, int count) {
    { kavrel::Journal journal(file); }  // makes the tables and indexes
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA cache_size = -524288");  // 512 MiB: the random ids' index stays in memory
    std::mt19937_64 random(5);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO jobs (id, origin, channel, phone, message, status, "
                             "created, updated, provider_id, error, batch_id) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', '')");
    const double start = kavrel::wall_clock_seconds() - count;
    char id[33];
    for (int i = 0; i < count; ++i) {
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        insert.bind(1, id);
        insert.bind(2, i % 3 == 0 ? "hosting" : i % 3 == 1 ? "manual" : "excel");
        insert.bind(3, i % 2 == 0 ? "whatsapp" : "max");
        insert.bind(4, "79123456789");
        insert.bind(5, "Здравствуйте! Ваш заказ №12345 готов к выдаче. Ждём вас с 9 до 21.");
        insert.bind(6, i % 10 == 0 ? "failed" : "submitted");
        insert.bind(7, start + i);
        insert.bind(8, start + i);
        insert.bind(9, "msg");
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

// A mailing workbook of MAILING_ROWS rows, each with its own phone number.
void write_mailing(const fs::path& path) {
    lxw_workbook* workbook = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    for (int i = 1; i <= MAILING_ROWS; ++i) {
        worksheet_write_number(sheet, static_cast<lxw_row_t>(i), 0, 79990000000.0 + i, nullptr);
        worksheet_write_string(sheet, static_cast<lxw_row_t>(i), 1,
                               "Здравствуйте! Ваша запись на завтра подтверждена, ждём вас.",
                               nullptr);
    }
    if (workbook_close(workbook) != LXW_NO_ERROR) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

struct Run {
    std::vector<double> ticks_ms;
    long idle_kib = 0;  // resident memory the running engine added
};

// Runs an idle engine (no tokens: nothing to connect, poll or send) on `data` for `ticks` ticks,
// and a quarter of the way through starts the mailing of `mailing` on a channel that is not
// connected: its batch is stored, its first row refused and the mailing paused.
Run run_engine(const fs::path& data, const fs::path& mailing, int ticks) {
    kavrel::Profile profile(data);
    std::mutex mutex;
    Run run;
    kavrel::EngineSeams seams;
    seams.site_base_url = "https://127.0.0.1:9/";  // never dialled without tokens
    seams.timing.tick = 20ms;
    seams.timing.history_spacing = 200ms;
    seams.tick_measured = [&](Clock::duration took) {
        std::lock_guard lock(mutex);
        run.ticks_ms.push_back(milliseconds(took));
    };
    kavrel::AdapterFactory factory = [](std::string_view, kavrel::Loop& loop, kavrel::Profile&) {
        auto adapter = std::make_unique<kavrel::test::FakeAdapter>(kavrel::Phase::idle);
        adapter->attach(loop);
        return adapter;
    };
    const long before = resident_kib();
    {
        kavrel::Engine engine(profile, std::move(factory), false, std::move(seams));
        std::atomic<bool> previewed = false;
        QObject::connect(
            &engine, &kavrel::Engine::preview, &engine,
            [&](const kavrel::ExcelRows&) { previewed = true; }, Qt::DirectConnection);
        engine.start();
        const auto ticked = [&](int count) {
            std::lock_guard lock(mutex);
            return static_cast<int>(run.ticks_ms.size()) >= count;
        };
        bool started_mailing = false;
        while (!ticked(ticks)) {
            std::this_thread::sleep_for(50ms);
            if (!started_mailing && ticked(ticks / 4)) {
                engine.load_excel(mailing);
                while (!previewed) {
                    std::this_thread::sleep_for(10ms);
                }
                engine.start_excel("max", true, 6);
                started_mailing = true;
            }
        }
        run.idle_kib = resident_kib() - before;
        engine.shutdown();
        engine.wait(10s);
    }
    std::lock_guard lock(mutex);
    run.ticks_ms.resize(static_cast<std::size_t>(ticks));
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    const fs::path root = fs::temp_directory_path() / ("engine_bench_" + std::to_string(getpid()));
    const fs::path empty = root / "empty";
    const fs::path full = root / "full";
    fs::create_directories(empty);
    fs::create_directories(full);

    const fs::path mailing = root / "mailing.xlsx";
    write_mailing(mailing);

    const long process_kib = resident_kib();
    const Run peer = run_engine(empty, mailing, ticks);
    std::printf("filling a journal with %d jobs...\n", JOURNAL_JOBS);
    fill_journal(full / "queue.sqlite3", JOURNAL_JOBS);
    const Run big = run_engine(full, mailing, ticks);

    std::printf(
        "tick, %d ticks each (one in ten reads the newest 500 rows; a mailing of %d rows "
        "started after a quarter of them):\n",
        ticks, MAILING_ROWS);
    std::printf("  empty journal:      median %.3f ms, worst %.3f ms\n", median(peer.ticks_ms),
                maximum(peer.ticks_ms));
    std::printf("  5,000,000 jobs:     median %.3f ms, worst %.3f ms (goal: worst <= 10 ms)\n",
                median(big.ticks_ms), maximum(big.ticks_ms));
    std::printf("  ratio (5,000,000 / empty): median %.2f, worst %.2f\n",
                median(big.ticks_ms) / median(peer.ticks_ms),
                maximum(big.ticks_ms) / maximum(peer.ticks_ms));
    std::printf(
        "idle memory of the running engine: %ld KiB on an empty journal, %ld KiB on "
        "5,000,000 jobs (the process before any engine: %ld KiB)\n",
        peer.idle_kib, big.idle_kib, process_kib);
    fs::remove_all(root);
    return 0;
}
