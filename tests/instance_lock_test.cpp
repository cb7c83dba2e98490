// The data directory's lock: taken over when its process is gone (also when that process had the
// starting one's id), and every refusal named for what it is.

#include "core/instance_lock.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "core/qt_paths.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

const std::string HELD = "held: Этот профиль уже открыт в другой копии Kavrel.";

// What taking the lock gave: "taken", or the refusal's text after "held: " when another copy
// holds the lock and after "fault: " otherwise.
std::string outcome_of(InstanceLock& lock) {
    const auto refusal = lock.take();
    if (!refusal) {
        return "taken";
    }
    return (refusal->held_elsewhere ? "held: " : "fault: ") + refusal->text.toStdString();
}

// The lock file that this very process leaves behind when it is killed while holding a lock:
// Qt's own contents, naming this process.
std::string lock_left_by_this_process(const fs::path& scratch) {
    QLockFile held(text_of(scratch / "held.lock"));
    EXPECT_TRUE(held.tryLock(0));
    const std::string contents = test::read_file(scratch / "held.lock");
    held.unlock();
    return contents;
}

class InstanceLockTest : public ::testing::Test {
  protected:
    fs::path data() const { return dir_ / "data"; }
    fs::path lock_file() const { return data() / "application.lock"; }

    InstanceLockTest() { fs::create_directory(data()); }

    test::TempDir dir_;
};

TEST_F(InstanceLockTest, AStaleLockNamingTheStartingProcessItselfIsTakenOver) {
    const std::string left = lock_left_by_this_process(dir_.path());
    ASSERT_TRUE(left.starts_with(std::to_string(QCoreApplication::applicationPid()) + "\n"));
    test::write_file(lock_file(), left);
    InstanceLock lock(data());
    EXPECT_EQ(outcome_of(lock), "taken");
    // Now held for real: another taker is turned away.
    InstanceLock second(data());
    EXPECT_EQ(outcome_of(second), HELD);
    lock.unlock();
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(InstanceLockTest, ALockHeldUnderTheStartingProcessesIdStaysHeld) {
    // As a copy on another machine sharing the folder would hold it: the removal sees the holder.
    QLockFile holder(text_of(lock_file()));
    ASSERT_TRUE(holder.tryLock(0));
    InstanceLock lock(data());
    EXPECT_EQ(outcome_of(lock), HELD);
    EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(InstanceLockTest, ALockOfAnotherRunningProcessIsHeldAndOneOfAnEndedProcessIsTakenOver) {
    KAVREL_SKIP_ON_WINDOWS("runs the system's sleep program");
    QProcess other;
    other.start("sleep", {"30"});
    ASSERT_TRUE(other.waitForStarted(10000));
    const std::string contents = std::to_string(other.processId()) + "\nsleep\n\n";
    test::write_file(lock_file(), contents);
    InstanceLock lock(data());
    EXPECT_EQ(outcome_of(lock), HELD);

    other.kill();
    other.waitForFinished(10000);
    EXPECT_EQ(outcome_of(lock), "taken");
}

TEST_F(InstanceLockTest, ALockPathThatIsALinkIsRefusedAsOne) {
    KAVREL_SKIP_ON_WINDOWS("symbolic links need a privilege there");
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        fs::remove(lock_file());
        fs::remove(dir_ / "elsewhere");
        if (target_exists) {
            test::write_file(dir_ / "elsewhere", "");
        }
        fs::create_symlink(dir_ / "elsewhere", lock_file());
        InstanceLock lock(data());
        EXPECT_EQ(outcome_of(lock),
                  "fault: Файл блокировки " + lock_file().string() +
                      " — ссылка на другое место. Удалите эту ссылку и запустите Kavrel снова.");
        // Nothing was made or written through the link.
        EXPECT_EQ(fs::exists(dir_ / "elsewhere"), target_exists);
        EXPECT_TRUE(!target_exists || fs::file_size(dir_ / "elsewhere") == 0);
    }
}

TEST_F(InstanceLockTest, AFolderThatCannotBeWrittenAndAFullDiskAreNamed) {
    struct Case {
        const char* name;
        bool read_only;
        std::string text;
    };
    const Case cases[] = {
        {"read-only folder", true,
         "fault: Нет доступа на запись в папку данных " + data().string() + "."},
        {"full disk", false, "fault: На диске нет места для папки данных " + data().string() + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::PrivateTmpfs disk(data(), 64 * 1024, c.read_only);
        if (!disk.mounted()) {
            GTEST_SKIP() << "no folder that root cannot write, nor a disk to fill: " << disk.why();
        }
        if (!c.read_only) {
            // Filled up to the last byte.
            EXPECT_THROW(test::write_file(data() / "filler", std::string(128 * 1024, 'x')),
                         std::exception);
        }
        InstanceLock lock(data());
        EXPECT_EQ(outcome_of(lock), c.text);
        EXPECT_FALSE(fs::exists(lock_file()));
    }
}

}  // namespace
}  // namespace kavrel
