// Runs the built program as a process: its exit codes, the data directory it settles on and the
// lock it takes.

#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;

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

    Outcome run(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment_);
        process.setWorkingDirectory(q(temp_ / "work"));
        process.start(KAVREL_EXECUTABLE, arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(' ').toStdString();
        Outcome outcome;
        outcome.crashed = process.exitStatus() == QProcess::CrashExit;
        outcome.exit_code = process.exitCode();
        outcome.out = process.readAllStandardOutput().toStdString();
        outcome.err = process.readAllStandardError().toStdString();
        return outcome;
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
        const Outcome outcome = run(c.arguments);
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
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(
        fs::exists(path("home") / "AppData" / "Local" / "Brivalo" / "data" / "profile.key"));
}

TEST_F(MainTest, SymbolicLinksInTheDataDirectoryAreResolved) {
    // Resolved, "link/.." is the folder above the link's target; read as text, it would be
    // the folder holding the link.
    fs::create_directories(path("real") / "inner");
    fs::create_directory_symlink(path("real") / "inner", path("link"));
    const Outcome outcome = run({"--data-dir", q(path("link") / ".." / "data")});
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
    EXPECT_EQ(run({"--data-dir", q(path("other"))}).exit_code, 0);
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
