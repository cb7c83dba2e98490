// How the journal's calls scale with the size of the history, with and without the indexes that
// serve the newest-rows and pending reads, measured in the same run on the same file, and what a
// single-row commit costs against a plain fsync of the same disk, and what a mailing's batch
// costs against a plain write and sync of the bytes it writes.
//
// Usage: journal_bench [directory]   (default: a fresh folder under the temporary directory)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/journal.h"

namespace {

using kavrel::Journal;
using Clock = std::chrono::steady_clock;

constexpr const char* PHONE = "79123456789";
constexpr const char* MESSAGE =
    "Здравствуйте! Ваш заказ №12345 готов к выдаче. Ждём вас с 9 до 21.";
constexpr const char* BENCH_BATCH = "bench";

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The times of `operation` in milliseconds: at least 3 runs, then more while the time budget
// and the run limit allow. `after`, when given, runs after each run, outside its time.
std::vector<double> run_times_ms(const std::function<void()>& operation, int max_runs,
                                 double budget_ms, const std::function<void()>& after = {}) {
    std::vector<double> times;
    const auto start = Clock::now();
    while (times.size() < 3 || (static_cast<int>(times.size()) < max_runs &&
                                milliseconds(Clock::now() - start) < budget_ms)) {
        const auto t0 = Clock::now();
        operation();
        times.push_back(milliseconds(Clock::now() - t0));
        if (after) {
            after();
        }
    }
    return times;
}

double median_ms(const std::function<void()>& operation, int max_runs, double budget_ms = 400) {
    return median(run_times_ms(operation, max_runs, budget_ms));
}

// What this process has written so far: bytes and write calls (Linux's own count, zero where the
// kernel keeps none).
struct Written {
    double megabytes = 0;
    long long calls = 0;
};

Written written_so_far() {
    std::ifstream io("/proc/self/io");
    Written written;
    std::string name;
    long long value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") {
            written.megabytes = static_cast<double>(value) / 1e6;
        } else if (name == "syscw:") {
            written.calls = value;
        }
    }
    return written;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A random-looking, reproducible 32-digit id for row number `n`.
std::string row_id(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(mix(n)),
                  static_cast<unsigned long long>(mix(n ^ 0x5555555555555555ull)));
    return text;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A year-like history: one job every 40 s, mostly sent hosted jobs, a few mailings and manual
// messages, failures and uncertain ones here and there, and a handful still queued at the end.
void fill_history(const std::filesystem::path& file, std::uint64_t count) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    db.exec("PRAGMA cache_size = -262144");
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO jobs (id, origin, channel, phone, message, status, "
                             "created, updated, provider_id, error, batch_id) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const double first = now_seconds() - static_cast<double>(count) * 40.0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t kind = i % 100;
        const char* origin = kind < 90 ? "hosting" : kind < 97 ? "excel" : "manual";
        const bool queued = i + 20 >= count;
        const char* status = queued        ? "queued"
                             : i % 50 == 0 ? "failed"
                             : i % 77 == 0 ? "uncertain"
                                           : "submitted";
        const double created = first + static_cast<double>(i) * 40.0;
        insert.reset();
        insert.bind(1, row_id(i));
        insert.bind(2, origin);
        insert.bind(3, i % 3 == 0 ? "max" : "whatsapp");
        insert.bind(4, PHONE);
        insert.bind(5, MESSAGE);
        insert.bind(6, status);
        insert.bind(7, created);
        insert.bind(8, created + 2.5);
        insert.bind(9, std::string(status) == "submitted" ? "3EB0" + row_id(i).substr(0, 16) : "");
        insert.bind(10, std::string(status) == "failed" ? "Сначала подключите аккаунт." : "");
        insert.bind(11, kind >= 90 && kind < 97 ? row_id(i / 1000 + count) : "");
        insert.exec();
    }
    transaction.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

double file_megabytes(const std::filesystem::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return static_cast<double>(std::filesystem::file_size(file)) / 1e6;
}

void drop_bench_rows(const std::filesystem::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    SQLite::Statement remove(db, "DELETE FROM jobs WHERE batch_id = ?");
    remove.bind(1, BENCH_BATCH);
    remove.exec();
}

double fsync_ms(const std::filesystem::path& dir) {
    const auto file = dir / "fsync-probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror("open");
        return 0;
    }
    // Appending and syncing the data, as a commit does to the write-ahead log.
    const std::string page(4096, 'x');
    const double result = median_ms(
        [&] {
            if (::write(fd, page.data(), page.size()) < 0 || ::fdatasync(fd) != 0) {
                std::perror("fsync probe");
            }
        },
        40);
    ::close(fd);
    std::filesystem::remove(file);
    return result;
}

// The floor under a commit that writes `megabytes` to its log: the same bytes written over a
// file of the same disk in 1 MiB writes and synced, as medians of a few runs.
struct BulkWrite {
    double write = 0, sync = 0;
};

BulkWrite bulk_write_ms(const std::filesystem::path& dir, double megabytes) {
    const auto file = dir / "bulk-write-probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror("open");
        return {};
    }
    const std::string chunk(1 << 20, 'x');
    const auto total = static_cast<off_t>(megabytes * 1e6);
    std::vector<double> writes, syncs;
    // The first run only makes the file: the log, too, is written over at each restart.
    for (int run = 0; run < 6; ++run) {
        const auto t0 = Clock::now();
        for (off_t at = 0; at < total; at += static_cast<off_t>(chunk.size())) {
            const auto size = std::min<off_t>(static_cast<off_t>(chunk.size()), total - at);
            if (::pwrite(fd, chunk.data(), static_cast<std::size_t>(size), at) != size) {
                std::perror("bulk write probe");
            }
        }
        const auto t1 = Clock::now();
        if (::fdatasync(fd) != 0) {
            std::perror("bulk write probe");
        }
        if (run > 0) {
            writes.push_back(milliseconds(t1 - t0));
            syncs.push_back(milliseconds(Clock::now() - t1));
        }
    }
    ::close(fd);
    std::filesystem::remove(file);
    return {median(writes), median(syncs)};
}

struct Figures {
    double rows = 0, pending = 0, pending_batch = 0, job = 0, update = 0, enqueue = 0,
           enqueue_batch = 0, batch_low = 0, batch_high = 0, checkpoint = 0, fsync = 0;
    int batch_runs = 0;
    Written batch_written;  // by the batch's median run
    BulkWrite batch_floor;
};

Figures measure(Journal& journal, const std::filesystem::path& file, std::uint64_t count) {
    Figures f;
    std::uint64_t n = 0;
    f.rows = median_ms([&] { journal.rows(500); }, 200);
    f.pending = median_ms([&] { journal.pending(false); }, 200);
    f.pending_batch = median_ms([&] { journal.pending(true); }, 200);
    f.job = median_ms([&] { journal.job(row_id(mix(++n) % count)); }, 2000);
    // The disk's sync cost is taken right before the commits it is compared with: on a shared
    // machine it varies from minute to minute.
    f.fsync = fsync_ms(file.parent_path());
    f.update = median_ms(
        [&] { journal.update(row_id(mix(++n) % (count - 20)), kavrel::JobStatus::submitted, "p"); },
        40);
    f.enqueue = median_ms(
        [&] {
            journal.enqueue(kavrel::Channel::max, PHONE, MESSAGE, kavrel::JobOrigin::manual,
                            BENCH_BATCH);
        },
        40);
    const std::vector<kavrel::BatchRow> batch(10000, kavrel::BatchRow{PHONE, MESSAGE});
    // The engine's next idle tick copies the batch from the log into the file: timed apart,
    // as it runs apart.
    std::vector<double> checkpoints;
    std::vector<Written> written;
    const auto checkpoint = [&] {
        const auto t0 = Clock::now();
        journal.checkpoint();
        checkpoints.push_back(milliseconds(Clock::now() - t0));
    };
    const std::vector<double> batches = run_times_ms(
        [&] {
            const Written before = written_so_far();
            journal.enqueue_batch(kavrel::Channel::max, batch, BENCH_BATCH);
            const Written after = written_so_far();
            written.push_back({after.megabytes - before.megabytes, after.calls - before.calls});
        },
        7, 4000, checkpoint);
    f.enqueue_batch = median(batches);
    f.batch_low = *std::min_element(batches.begin(), batches.end());
    f.batch_high = *std::max_element(batches.begin(), batches.end());
    f.batch_runs = static_cast<int>(batches.size());
    f.batch_written = written[static_cast<std::size_t>(
        std::find(batches.begin(), batches.end(), f.enqueue_batch) - batches.begin())];
    f.checkpoint = median(checkpoints);
    f.batch_floor = bulk_write_ms(file.parent_path(), f.batch_written.megabytes);
    drop_bench_rows(file);
    return f;
}

void print_row(const char* name, double indexed, double plain) {
    std::printf("  %-22s %10.3f ms %12.3f ms %9.1fx\n", name, indexed, plain,
                indexed > 0 ? plain / indexed : 0.0);
}

// The batch insert in full: its range, what its commit wrote, and the disk's floor under it.
void print_batch(std::uint64_t count, const Figures& indexed, const Figures& plain) {
    std::printf(
        "  enqueue_batch(10000) at %llu jobs: %.1f ms [%.1f-%.1f] over %d runs%s; "
        "no indexes %.1f ms [%.1f-%.1f]\n",
        static_cast<unsigned long long>(count), indexed.enqueue_batch, indexed.batch_low,
        indexed.batch_high, indexed.batch_runs, count == 1'000'000 ? " (goal: at most 200 ms)" : "",
        plain.enqueue_batch, plain.batch_low, plain.batch_high);
    std::printf(
        "    it wrote %.1f MB in %lld write calls; the same bytes written in 1 MiB pieces "
        "take %.1f ms and their fdatasync %.1f ms\n\n",
        indexed.batch_written.megabytes, indexed.batch_written.calls, indexed.batch_floor.write,
        indexed.batch_floor.sync);
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_dir = argc < 2;
    const std::filesystem::path dir =
        own_dir ? std::filesystem::temp_directory_path() /
                      ("kavrel-journal-bench-" + std::to_string(::getpid()))
                : std::filesystem::path(argv[1]);
    std::filesystem::create_directories(dir);

    for (const std::uint64_t count : {10'000ull, 100'000ull, 1'000'000ull}) {
        const auto file = dir / ("journal-" + std::to_string(count) + ".sqlite3");
        std::filesystem::remove(file);
        // An empty journal gives the tables; without the indexes it is a journal of the old
        // layout, filled with one fast bulk transaction.
        Journal(file).close();
        SQLite::Database(file, SQLite::OPEN_READWRITE)
            .exec("DROP INDEX jobs_created; DROP INDEX jobs_status_origin_created");
        auto t0 = Clock::now();
        fill_history(file, count);
        const double fill = milliseconds(Clock::now() - t0);
        const double plain_size = file_megabytes(file);

        t0 = Clock::now();
        Journal journal(file);  // gains the indexes
        const double open = milliseconds(Clock::now() - t0);
        const double indexed_size = file_megabytes(file);
        const Figures indexed = measure(journal, file, count);

        // The same journal object, with the indexes dropped from under it by another connection:
        // its statements are prepared per call, so they plan afresh without them.
        SQLite::Database(file, SQLite::OPEN_READWRITE)
            .exec("DROP INDEX jobs_created; DROP INDEX jobs_status_origin_created");
        const Figures plain = measure(journal, file, count);

        std::printf("%llu jobs (filled in %.0f ms; first opening adds the indexes in %.0f ms)\n",
                    static_cast<unsigned long long>(count), fill, open);
        std::printf("  %-22s %13s %15s %10s\n", "median", "indexed", "no indexes", "ratio");
        print_row("rows(500)", indexed.rows, plain.rows);
        print_row("pending()", indexed.pending, plain.pending);
        print_row("pending(true)", indexed.pending_batch, plain.pending_batch);
        print_row("job(id)", indexed.job, plain.job);
        print_row("update", indexed.update, plain.update);
        print_row("enqueue", indexed.enqueue, plain.enqueue);
        print_row("enqueue_batch(10000)", indexed.enqueue_batch, plain.enqueue_batch);
        print_row("checkpoint after it", indexed.checkpoint, plain.checkpoint);
        print_row("4 KiB append + fdatasync", indexed.fsync, plain.fsync);
        std::printf("  single-row commits against the disk's sync: update %.1fx, enqueue %.1fx\n",
                    indexed.update / indexed.fsync, indexed.enqueue / indexed.fsync);
        std::printf("  file size: %.1f MB with indexes, %.1f MB without\n", indexed_size,
                    plain_size);
        print_batch(count, indexed, plain);
        journal.close();
        std::filesystem::remove(file);
    }
    if (own_dir) {
        std::filesystem::remove_all(dir);
    }
    return 0;
}
