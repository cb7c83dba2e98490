// Runs the built program as a process: its exit codes, the data directory it settles on and the
// lock it takes.

#include <QImageReader>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/journal.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
    bool crashed = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

class MainTest : public ::testing::Test {
  protected:
    MainTest() {
        for (const char* name : {"home", "local", "tmp", "work"}) {
            fs::create_directory(temp_ / name);
        }
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("HOME", q(temp_ / "home"));
        environment_.insert("LOCALAPPDATA", q(temp_ / "local"));
        environment_.insert("TMPDIR", q(temp_ / "tmp"));
        // Windowless, so that nobody needs to answer the program's message boxes; minimal
        // rather than offscreen, whose screen Qt 5.15 leaks at exit.
        environment_.insert("QT_QPA_PLATFORM", "minimal");
        environment_.remove("DISPLAY");
        environment_.remove("WAYLAND_DISPLAY");
    }

    void start(QProcess& process, const QStringList& arguments) {
        process.setProcessEnvironment(environment_);
        process.setWorkingDirectory(q(temp_ / "work"));
        process.start(test::program_path(), arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
    }

    static Outcome finish(QProcess& process) {
        EXPECT_TRUE(process.waitForFinished(60000)) << process.arguments().join(' ').toStdString();
        Outcome outcome;
        outcome.crashed = process.exitStatus() == QProcess::CrashExit;
        outcome.exit_code = process.exitCode();
        outcome.out = process.readAllStandardOutput().toStdString();
        outcome.err = process.readAllStandardError().toStdString();
        return outcome;
    }

    // For runs that end by themselves.
    Outcome run(const QStringList& arguments) {
        QProcess process;
        start(process, arguments);
        return finish(process);
    }

    // True once `file` exists; false when the program ended first or 30 s passed.
    static bool wait_for_file(QProcess& process, const fs::path& file) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (fs::exists(file)) {
                return true;
            }
            if (process.waitForFinished(20)) {
                return false;
            }
        }
        return false;
    }

    // For runs that go on until they are stopped: once the program holds the lock of
    // `data_dir`, it is asked to stop as a service manager would (SIGTERM), which runs the
    // window's exit sequence.
    Outcome run_and_stop(const QStringList& arguments, const fs::path& data_dir) {
        QProcess process;
        start(process, arguments);
        EXPECT_TRUE(wait_for_file(process, data_dir / "application.lock")) << data_dir;
        process.terminate();
        return finish(process);
    }

    fs::path path(const std::string& name) const { return temp_ / name; }
    fs::path default_dir() const { return temp_ / "local" / "Brivalo" / "data"; }

    TempDir temp_;
    QProcessEnvironment environment_;
};

TEST_F(MainTest, HelpPrintsTheOptionsAndEndsWithZero) {
    for (const char* help : {"-h", "--help", "--he"}) {
        const Outcome outcome = run({help});
        EXPECT_EQ(outcome.exit_code, 0) << help;
        EXPECT_THAT(outcome.out, HasSubstr("usage:"));
        EXPECT_THAT(outcome.out, HasSubstr("Kavrel — WhatsApp и MAX, Qt"));
        EXPECT_THAT(outcome.out, HasSubstr("Без подключения к сети и без отправки"));
        EXPECT_THAT(outcome.out, HasSubstr("Проверить окно без сети и закрыть"));
        EXPECT_THAT(outcome.out, HasSubstr("Сохранить изображение окна в режиме --smoke-test"));
    }
    EXPECT_FALSE(fs::exists(default_dir()));
}

TEST_F(MainTest, RefusedCommandLinesEndWithTwoAndCreateNothing) {
    const std::vector<QStringList> refused = {
        {"--bogus"},
        {"--d", q(path("d"))},
        {"--s"},
        {"-platform", "offscreen"},
        {"--data-dir"},
        {"--data-dir", q(path("d")), "--screenshot"},
        {"--demo=yes"},
        {"--data-dir", q(path("d")), "stray"},
        {"--DEMO"},
        // A word that looks like an option is never taken as a value, nor is an empty one.
        {"--screenshot", "--smoke-test"},
        {"--data-dir", "--demo"},
        {"--data-dir", "-x"},
        {"--data-dir", ""},
        {"--data-dir="},
        {"--data-dir", q(path("d")), "--screenshot", "--minimized"},
        {"--data-dir", q(path("d")), "--screenshot="},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Outcome outcome = run(arguments);
        EXPECT_FALSE(outcome.crashed);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_THAT(outcome.err, HasSubstr("usage:"));
        EXPECT_FALSE(fs::exists(path("d")));
        EXPECT_FALSE(fs::exists(default_dir()));
        EXPECT_FALSE(fs::exists(path("work") / "--demo"));
        EXPECT_FALSE(fs::exists(path("work") / "-x"));
    }
}

TEST_F(MainTest, SettlesTheDataDirectoryAsTheCommandLineSays) {
    struct Case {
        QStringList arguments;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {{"--data-dir=" + q(path("equals"))}, path("equals")},
        {{"--data-dir", q(path("first")), "--demo", "--data-dir=" + q(path("later"))},
         path("later")},
        {{"--mini", "--dem", "--data-dir", q(path("nested") / "deeper")},
         path("nested") / "deeper"},
        // The default added for want of the full name comes after the shortened one.
        {{"--data", q(path("shortened"))}, default_dir()},
        {{"--minimized"}, default_dir()},
        {{"--data-dir", "relative/dir"}, path("work") / "relative" / "dir"},
        {{"--data-dir", q(path("work") / "up" / ".." / "down")}, path("work") / "down"},
        // Attached after "=", or a negative number, a value starting with "-" is a value.
        {{"--data-dir=-attached"}, path("work") / "-attached"},
        {{"--data-dir", "-5"}, path("work") / "-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Outcome outcome = run_and_stop(c.arguments, c.expected);
        EXPECT_FALSE(outcome.crashed);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_TRUE(fs::exists(c.expected / "profile.key"));
        EXPECT_FALSE(fs::exists(c.expected / "application.lock"));
    }
    for (const char* unused : {"first", "shortened"}) {
        EXPECT_FALSE(fs::exists(path(unused)));
    }
}

TEST_F(MainTest, DefaultDataDirectoryFallsBackToTheHomeFolder) {
    environment_.insert("LOCALAPPDATA", "");
    const fs::path expected = path("home") / "AppData" / "Local" / "Brivalo" / "data";
    const Outcome outcome = run_and_stop({}, expected);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(expected / "profile.key"));
}

TEST_F(MainTest, SymbolicLinksInTheDataDirectoryAreResolved) {
    // Resolved, "link/.." is the folder above the link's target; read as text, it would be
    // the folder holding the link.
    fs::create_directories(path("real") / "inner");
    fs::create_directory_symlink(path("real") / "inner", path("link"));
    const Outcome outcome =
        run_and_stop({"--data-dir", q(path("link") / ".." / "data")}, path("real") / "data");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(path("real") / "data" / "profile.key"));
    EXPECT_FALSE(fs::exists(path("data")));
}

TEST_F(MainTest, SmokeTestUsesAFreshTemporaryDataDirectory) {
    // Without a platform set the program picks offscreen (no display is reachable here). Qt
    // 5.15's offscreen platform leaks its screen at exit, which LeakSanitizer would turn into a
    // failed exit code, so only this run goes without leak detection.
    environment_.remove("QT_QPA_PLATFORM");
    environment_.insert("ASAN_OPTIONS", environment_.value("ASAN_OPTIONS") + ":detect_leaks=0");
    for (int run_number = 1; run_number <= 2; ++run_number) {
        const Outcome outcome = run({"--smoke-test", "--data-dir", q(path("given"))});
        EXPECT_FALSE(outcome.crashed);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(path("tmp"))) {
            if (entry.path().filename().string().starts_with("kavrel-smoke-")) {
                made.push_back(entry.path());
                EXPECT_TRUE(fs::exists(entry.path() / "profile.key"));
            }
        }
        EXPECT_EQ(made.size(), static_cast<std::size_t>(run_number));
    }
    EXPECT_FALSE(fs::exists(path("given")));
}

TEST_F(MainTest, SmokeTestKeepsAPlatformThatWasSet) {
    // A platform that does not exist: Qt gives up on it, which shows it was not replaced.
    environment_.insert("QT_QPA_PLATFORM", "no-such-platform");
    const Outcome outcome = run({"--smoke-test"});
    EXPECT_TRUE(outcome.crashed || outcome.exit_code != 0);
    EXPECT_THAT(outcome.err, HasSubstr("no-such-platform"));
}

TEST_F(MainTest, SecondCopyOnTheSameDataDirectoryIsTurnedAway) {
    fs::create_directory(path("held"));
    QLockFile held(q(path("held") / "application.lock"));
    ASSERT_TRUE(held.tryLock(0));
    const Outcome outcome = run({"--data-dir", q(path("held"))});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_THAT(outcome.err, HasSubstr("Этот профиль уже открыт в другой копии Kavrel."));
    EXPECT_FALSE(fs::exists(path("held") / "profile.key"));

    // Another data directory works beside the held one.
    EXPECT_EQ(run_and_stop({"--data-dir", q(path("other"))}, path("other")).exit_code, 0);
}

TEST_F(MainTest, ALockThatCannotBeTakenEndsWithTwoAndSaysWhatFailed) {
    fs::create_directories(path("linked"));
    fs::create_symlink(path("elsewhere"), path("linked") / "application.lock");
    Outcome outcome = run({"--data-dir", q(path("linked"))});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_THAT(outcome.err,
                HasSubstr("Файл блокировки " + (path("linked") / "application.lock").string() +
                          " — ссылка на другое место."));
    EXPECT_FALSE(fs::exists(path("linked") / "profile.key"));

    fs::create_directories(path("read-only"));
    const test::PrivateTmpfs disk(path("read-only"), 64 * 1024, true);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no folder that root cannot write: " << disk.why();
    }
    outcome = run({"--data-dir", q(path("read-only"))});
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_THAT(outcome.err, HasSubstr("Нет доступа на запись в папку данных " +
                                       path("read-only").string() + "."));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Этот профиль уже открыт")));
}

TEST_F(MainTest, ASecondRunningCopyEndsWithTwoAndLeavesTheFirstAtWork) {
    QProcess first;
    start(first, {"--demo", "--data-dir", q(path("shared"))});
    // Once the journal exists, the first copy's worker runs.
    ASSERT_TRUE(wait_for_file(first, path("shared") / "queue.sqlite3"));
    const std::string key = test::read_file(path("shared") / "profile.key");

    const Outcome second = run({"--demo", "--data-dir", q(path("shared"))});
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_THAT(second.err, HasSubstr("Этот профиль уже открыт в другой копии Kavrel."));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(fs::exists(path("shared") / "application.lock"));
    EXPECT_EQ(test::read_file(path("shared") / "profile.key"), key);

    first.terminate();
    const Outcome ended = finish(first);
    EXPECT_FALSE(ended.crashed);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(MainTest, TheDataDirectoryAndItsFilesAreTheOwnersAloneWhateverTheUmask) {
    for (const mode_t mask : {022, 000}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path data = path("private-" + std::to_string(mask));
        const test::Umask umask(mask);
        QProcess program;
        start(program, {"--demo", "--data-dir", q(data)});
        // The log and the shared memory exist once the worker has written its identity.
        ASSERT_TRUE(wait_for_file(program, data / "queue.sqlite3-wal"));
        EXPECT_EQ(test::permissions_of(data), 0700);
        for (const char* name :
             {"profile.key", "queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"}) {
            EXPECT_EQ(test::permissions_of(data / name), 0600) << name;
        }
        program.terminate();
        EXPECT_EQ(finish(program).exit_code, 0);
    }
}

TEST_F(MainTest, ADemonstrationRunStoppedFromOutsideEndsThroughTheExitSequence) {
    const Outcome outcome = run_and_stop({"--demo", "--data-dir", q(path("demo"))}, path("demo"));
    EXPECT_FALSE(outcome.crashed);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(path("demo") / "application.lock"));
    // The worker ran: it opened the journal and gave the installation its identity.
    Journal journal(path("demo") / "queue.sqlite3");
    const Json worker_id = journal.meta(meta_key::worker_id);
    ASSERT_TRUE(worker_id.is_string());
    EXPECT_EQ(worker_id.get<std::string>().size(), 36u);
}

TEST_F(MainTest, SmokeTestSavesItsPictureIntoNewFoldersAndEndsByItself) {
    environment_.remove("QT_QPA_PLATFORM");
    environment_.insert("ASAN_OPTIONS", environment_.value("ASAN_OPTIONS") + ":detect_leaks=0");
    struct Case {
        QString argument;
        fs::path picture;
        QByteArray format;
    };
    const std::vector<Case> cases = {
        {q(path("pictures") / "new" / "window.png"), path("pictures") / "new" / "window.png",
         "png"},
        {"relative/window.jpg", path("work") / "relative" / "window.jpg", "jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture.string());
        const Outcome outcome = run({"--smoke-test", "--screenshot", c.argument});
        EXPECT_FALSE(outcome.crashed);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        QImageReader picture(q(c.picture));
        EXPECT_EQ(picture.format(), c.format);
        EXPECT_EQ(picture.size(), QSize(700, 540));
    }
    // The smoke test's own data directory shows that its worker ran and was stopped in order.
    for (const auto& entry : fs::directory_iterator(path("tmp"))) {
        if (!entry.path().filename().string().starts_with("kavrel-smoke-")) {
            continue;
        }
        Journal journal(entry.path() / "queue.sqlite3");
        EXPECT_TRUE(journal.meta(meta_key::worker_id).is_string()) << entry.path();
        EXPECT_FALSE(fs::exists(entry.path() / "application.lock"));
    }
}

TEST_F(MainTest, ADataDirectoryThatCannotBeMadeIsToldInRussianWithTheSystemsWordsApart) {
    test::write_file(path("occupied"), "a file where a folder should be");
    const fs::path wanted = path("occupied") / "data";
    const Outcome outcome = run({"--data-dir", q(wanted)});
    EXPECT_EQ(outcome.exit_code, 1);
    const std::string told =
        "Не удалось создать папку данных «" + wanted.string() + "»: часть пути — файл, а не папка.";
    EXPECT_THAT(outcome.err, HasSubstr("Kavrel: " + told + "\n")) << outcome.err;
    // The system's own text is only the detail, on a line of its own.
    EXPECT_THAT(outcome.err, HasSubstr("\nПодробности: filesystem error")) << outcome.err;
}

TEST_F(MainTest, ProfileWithoutItsKeyEndsWithOneAndReleasesTheLock) {
    fs::create_directory(path("keyless"));
    test::write_file(path("keyless") / "profile.enc", "token");
    const Outcome outcome = run({"--data-dir", q(path("keyless"))});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_THAT(outcome.err, HasSubstr("Не удалось открыть профиль"));
    EXPECT_THAT(outcome.err, HasSubstr("Нет data/profile.key. Восстановите всю папку data из "
                                       "своей копии; профиль не перезаписан."));
    EXPECT_FALSE(fs::exists(path("keyless") / "profile.key"));
    QLockFile lock(q(path("keyless") / "application.lock"));
    EXPECT_TRUE(lock.tryLock(0));
}

}  // namespace
}  // namespace kavrel
