// Reading a mailing workbook: median time and peak memory of read_excel beside openpyxl's
// read-only mode reading the same files in the same run, and beside two yardsticks timed inside
// their own process: R's readxl (a C++ reader that neither normalises nor checks; run when
// Debian's r-cran-readxl is installed, said so when it is not) and the floor, inflating the
// parts and passing them through expat with no handlers. Each measurement runs in a child
// process of its own, so that its peak resident size (from wait4) is its own.
//
// Usage: excel_bench [repetitions]
#include <expat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/excel_io.h"

namespace {

namespace fs = std::filesystem;

struct Measurement {
    double median_ms = 0;      // wall clock
    double median_cpu_ms = 0;  // processor time of the process, less disturbed by a busy machine
    long peak_kib = 0;
};

// The 200-character Cyrillic message of row `row`: a numbered reminder.
std::string message_of(int row) {
    const std::string text = "Здравствуйте! Напоминаем о записи на приём №" + std::to_string(row) +
                             ". Пожалуйста, приходите за десять минут до начала. Ждём вас в "
                             "нашей студии на улице Садовой, дом семь, второй этаж, у окна. "
                             "Если планы изменились, позвоните нам заранее, пожалуйста.";
    std::size_t characters = 0;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (starts_character && characters++ == 200) {
            break;
        }
    }
    return text.substr(0, end);
}

// A short message, as a shop sends them.
std::string short_message_of(int row) {
    return "Заказ " + std::to_string(row) + " готов";
}

// A mailing of `rows` data rows (phone, message), with `extra_columns` numeric columns of
// random values after them that the reader has to stream past.
void write_workbook(const fs::path& path, int rows, int extra_columns,
                    std::string (*message)(int) = message_of) {
    lxw_workbook* workbook = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Рассылка");
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> number(0, 1);
    for (int i = 1; i <= rows; ++i) {
        worksheet_write_number(sheet, static_cast<lxw_row_t>(i), 0, 79990000000.0 + i, nullptr);
        worksheet_write_string(sheet, static_cast<lxw_row_t>(i), 1, message(i).c_str(), nullptr);
        for (int c = 0; c < extra_columns; ++c) {
            worksheet_write_number(sheet, static_cast<lxw_row_t>(i), static_cast<lxw_col_t>(2 + c),
                                   number(random), nullptr);
        }
    }
    if (workbook_close(workbook) != LXW_NO_ERROR) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A random text of `characters` Cyrillic letters in words of 2 to 10, so that it compresses
// about as badly as real prose in a workbook does not: long texts make most of the file.
std::string long_text(std::mt19937_64& random, int characters) {
    static constexpr const char* letters[] = {
        "а", "б", "в", "г", "д", "е", "ё", "ж", "з", "и", "й", "к", "л", "м", "н", "о", "п",
        "р", "с", "т", "у", "ф", "х", "ц", "ч", "ш", "щ", "ъ", "ы", "ь", "э", "ю", "я"};
    std::uniform_int_distribution<std::size_t> letter(0, std::size(letters) - 1);
    std::uniform_int_distribution<int> word_length(2, 10);
    std::string text;
    int written = 0;
    while (written < characters) {
        if (written > 0) {
            text += ' ';
            ++written;
        }
        for (int i = word_length(random); i > 0 && written < characters; --i, ++written) {
            text += letters[letter(random)];
        }
    }
    return text;
}

// A mailing of 10,000 rows whose messages are long texts, in the shared string table as
// spreadsheet programs write them: a file just under the 20 MiB the reader takes.
void write_long_texts(const fs::path& path) {
    lxw_workbook* workbook = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Рассылка");
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    std::mt19937_64 random(11);
    for (int i = 1; i <= 10'000; ++i) {
        worksheet_write_number(sheet, static_cast<lxw_row_t>(i), 0, 79990000000.0 + i, nullptr);
        worksheet_write_string(sheet, static_cast<lxw_row_t>(i), 1,
                               long_text(random, 2'500).c_str(), nullptr);
    }
    if (workbook_close(workbook) != LXW_NO_ERROR) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Turns of the readers compared in process.
constexpr int TURNS = 5;

// The median wall and processor times of several runs, and their highest peak.
Measurement median_of(const std::vector<Measurement>& runs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    long peak_kib = 0;
    for (const Measurement& run : runs) {
        wall.push_back(run.median_ms);
        cpu.push_back(run.median_cpu_ms);
        peak_kib = std::max(peak_kib, run.peak_kib);
    }
    return {median(wall), median(cpu), peak_kib};
}

// Runs `argv` as a child process whose standard output is captured; returns that output and
// the child's peak resident size. The parent stays small, so a child's peak is its own.
Measurement run_child(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("child " + arguments[0] + " " + arguments[1] + " failed");
    }
    double wall = 0;
    double cpu = 0;
    std::sscanf(output.c_str(), "%lf %lf", &wall, &cpu);
    return {wall, cpu, usage.ru_maxrss};
}

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The measuring child: reads `path` `repetitions` times and prints the median wall and
// processor times in ms.
int read_mode(const fs::path& path, int repetitions, std::size_t expected_rows) {
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        const auto rows = kavrel::read_excel(path);
        cpu_times.push_back(cpu_ms() - cpu_start);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (rows.size() != expected_rows || !rows.back().error.empty()) {
            std::fprintf(stderr, "unexpected rows in %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("%f %f", median(times), median(cpu_times));
    return 0;
}

// The floor of any reader of a workbook: the parts read_excel reads inflated and passed through
// the XML parser with no handlers. Prints the median wall and processor times in ms.
int floor_mode(const fs::path& path, int repetitions) {
    std::vector<double> times;
    std::vector<double> cpu_times;
    std::vector<char> chunk(64 << 10);
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        int error = 0;
        zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (!zip) {
            return 1;
        }
        for (const char* part : {"_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                 "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
            zip_file_t* file = zip_fopen(zip, part, 0);
            XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
            for (zip_int64_t n = 1; file && n > 0;) {
                n = zip_fread(file, chunk.data(), chunk.size());
                if (n < 0 ||
                    XML_Parse(parser, chunk.data(), static_cast<int>(n), n == 0) != XML_STATUS_OK) {
                    return 1;
                }
            }
            XML_ParserFree(parser);
            if (file) {
                zip_fclose(file);
            }
        }
        zip_discard(zip);
        cpu_times.push_back(cpu_ms() - cpu_start);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::printf("%f %f", median(times), median(cpu_times));
    return 0;
}

// R's readxl, timed inside R: whole reads of the active sheet, values guessed as it does by
// default, column names kept as they are (repairing the wide sheet's empty ones only prints).
constexpr const char* READXL_READER = R"(
suppressMessages(library(readxl))
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]; repetitions <- as.integer(args[2]); expected <- as.integer(args[3])
wall <- numeric(repetitions); cpu <- numeric(repetitions)
for (i in seq_len(repetitions)) {
    took <- system.time(rows <- read_xlsx(path, .name_repair = "minimal"))
    wall[i] <- took[["elapsed"]] * 1000
    cpu[i] <- (took[["user.self"]] + took[["sys.self"]]) * 1000
    stopifnot(nrow(rows) == expected)
}
cat(median(wall), median(cpu))
)";

bool readxl_installed() {
    return std::system("Rscript -e 'library(readxl)' >/dev/null 2>&1") == 0;
}

constexpr const char* OPENPYXL_READER = R"(
import statistics, sys, time
import openpyxl
path, repetitions, expected = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
times, cpu_times = [], []
for _ in range(repetitions):
    start, cpu_start = time.perf_counter(), time.process_time()
    workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    rows = [row for row in workbook.active.iter_rows(values_only=True)]
    workbook.close()
    cpu_times.append((time.process_time() - cpu_start) * 1000)
    times.append((time.perf_counter() - start) * 1000)
    assert len(rows) == expected + 1
print(statistics.median(times), statistics.median(cpu_times), end="")
)";

void print(const char* what, const fs::path& path, const Measurement& m) {
    std::printf("%-46s %9.2f ms (cpu %8.2f ms)  peak %6.1f MiB  (file %.1f MiB)\n", what,
                m.median_ms, m.median_cpu_ms, static_cast<double>(m.peak_kib) / 1024.0,
                static_cast<double>(fs::file_size(path)) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "--write") {
            write_workbook(fs::path(args[1]) / "one_row.xlsx", 1, 0);
            write_workbook(fs::path(args[1]) / "mailing_10000.xlsx", 10'000, 0);
            write_workbook(fs::path(args[1]) / "short_10000.xlsx", 10'000, 0, short_message_of);
            write_workbook(fs::path(args[1]) / "wide_10000.xlsx", 10'000, 160);
            write_long_texts(fs::path(args[1]) / "long_texts_10000.xlsx");
            return 0;
        }
        if (args.size() == 3 && args[0] == "--floor") {
            return floor_mode(args[1], std::stoi(args[2]));
        }
        if (args.size() == 4 && args[0] == "--read") {
            return read_mode(args[1], std::stoi(args[2]), std::stoul(args[3]));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "excel_bench: %s\n", error.what());
        return 1;
    }

    const int repetitions = args.empty() ? 9 : std::max(1, std::stoi(args[0]));
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Debian's interpreter, where Debian's python3-openpyxl lives, before any other on PATH.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const fs::path dir =
        fs::temp_directory_path() / ("kavrel-excel-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int code = 0;
    try {
        run_child({self, "--write", dir.string()});
        const auto one = dir / "one_row.xlsx";
        const auto mailing = dir / "mailing_10000.xlsx";
        const auto wide = dir / "wide_10000.xlsx";
        const auto long_texts = dir / "long_texts_10000.xlsx";
        const std::string reps = std::to_string(repetitions);
        const std::string few = std::to_string(std::max(1, repetitions / 3));

        const auto ours_one = run_child({self, "--read", one.string(), reps, "1"});
        const auto ours = run_child({self, "--read", mailing.string(), reps, "10000"});
        const auto ours_wide = run_child({self, "--read", wide.string(), few, "10000"});
        const auto ours_long = run_child({self, "--read", long_texts.string(), few, "10000"});
        const auto short_rows = dir / "short_10000.xlsx";
        const auto ours_short = run_child({self, "--read", short_rows.string(), reps, "10000"});
        const auto peer =
            run_child({python, "-c", OPENPYXL_READER, mailing.string(), few, "10000"});
        const auto peer_long =
            run_child({python, "-c", OPENPYXL_READER, long_texts.string(), few, "10000"});

        std::printf(
            "median of %d reads (%s for the wide sheet and openpyxl); peak = the "
            "measuring process's maximum resident size\n",
            repetitions, few.c_str());
        print("read_excel, 1 row", one, ours_one);
        print("read_excel, 10,000 rows", mailing, ours);
        print("read_excel, 10,000 rows + 160 numeric columns", wide, ours_wide);
        print("read_excel, 10,000 long texts", long_texts, ours_long);
        print("openpyxl read-only, 10,000 rows", mailing, peer);
        print("openpyxl read-only, 10,000 long texts", long_texts, peer_long);
        std::printf(
            "speed ratio (openpyxl / read_excel, 10,000 rows): %.1fx wall, %.1fx cpu "
            "(goal: >= 20x)\n",
            peer.median_ms / ours.median_ms, peer.median_cpu_ms / ours.median_cpu_ms);
        std::printf(
            "speed ratio (openpyxl / read_excel, long texts): %.1fx wall, %.1fx cpu (goal: >= "
            "2x); peak %.1f MiB against openpyxl's %.1f MiB (goal: below)\n",
            peer_long.median_ms / ours_long.median_ms,
            peer_long.median_cpu_ms / ours_long.median_cpu_ms,
            static_cast<double>(ours_long.peak_kib) / 1024.0,
            static_cast<double>(peer_long.peak_kib) / 1024.0);
        std::printf(
            "read_excel peak above the 1-row read: 10,000 rows %+.1f MiB, wide sheet "
            "%+.1f MiB\n",
            static_cast<double>(ours.peak_kib - ours_one.peak_kib) / 1024.0,
            static_cast<double>(ours_wide.peak_kib - ours_one.peak_kib) / 1024.0);

        // Beside the yardsticks timed inside their own process, as read_excel is.
        struct Book {
            const char* name;
            fs::path path;
            std::string repetitions;
            const char* rows;
            Measurement ours;
        };
        const Book books[] = {
            {"1 row", one, reps, "1", ours_one},
            {"10,000 rows of 200 characters", mailing, reps, "10000", ours},
            {"10,000 short rows", short_rows, reps, "10000", ours_short},
            {"10,000 rows + 160 numeric columns", wide, few, "10000", ours_wide},
            {"10,000 long texts", long_texts, few, "10000", ours_long},
        };
        const bool with_readxl = readxl_installed();
        std::printf(
            "\nin process, wall ms (cpu ms); read_excel, the floor and readxl take %d turns, the "
            "ratios are the medians of each turn's; floor = inflating the parts and passing them "
            "through expat with no handlers\n%-34s %18s %18s %7s %18s %7s\n",
            TURNS, "workbook", "read_excel", "floor", "/floor", "readxl", "/readxl");
        for (const Book& book : books) {
            // The readers take turns, and each turn is compared within itself, so that the
            // machine's pace changing from one moment to the next (other work on it, its clock)
            // does not pass for a difference between them.
            std::vector<Measurement> ours_turns;
            std::vector<Measurement> floor_turns;
            std::vector<Measurement> readxl_turns;
            std::vector<double> to_floor;
            std::vector<double> to_readxl;
            for (int turn = 0; turn < TURNS; ++turn) {
                ours_turns.push_back(turn == 0 ? book.ours
                                               : run_child({self, "--read", book.path.string(),
                                                            book.repetitions, book.rows}));
                floor_turns.push_back(
                    run_child({self, "--floor", book.path.string(), book.repetitions}));
                to_floor.push_back(ours_turns.back().median_ms / floor_turns.back().median_ms);
                if (with_readxl) {
                    readxl_turns.push_back(
                        run_child({"Rscript", "-e", READXL_READER, book.path.string(),
                                   book.repetitions, book.rows}));
                    to_readxl.push_back(ours_turns.back().median_ms /
                                        readxl_turns.back().median_ms);
                }
            }
            const Measurement ours = median_of(ours_turns);
            const Measurement floor = median_of(floor_turns);
            std::printf("%-34s %8.2f (%7.2f) %8.2f (%7.2f) %7.2f", book.name, ours.median_ms,
                        ours.median_cpu_ms, floor.median_ms, floor.median_cpu_ms, median(to_floor));
            if (with_readxl) {
                const Measurement readxl = median_of(readxl_turns);
                std::printf(" %8.2f (%7.2f) %7.2f", readxl.median_ms, readxl.median_cpu_ms,
                            median(to_readxl));
            }
            std::printf("\n");
        }
        std::printf(
            "goal: read_excel / floor <= 1.5 and read_excel / readxl <= 1 on every workbook%s\n",
            with_readxl ? ""
                        : "; readxl is not installed (Debian's r-cran-readxl), so it was left out");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "excel_bench: %s\n", error.what());
        code = 1;
    }
    fs::remove_all(dir);
    return code;
}
