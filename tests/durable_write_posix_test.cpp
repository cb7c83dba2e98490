// What reaches the disk, and in which order, when files are replaced: this program defines
// fsync itself, so every flush of the code under test passes through the recorder below before
// it reaches the kernel, and a folder's flush can be made to fail.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.h"
#include "core/profile.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Flush {
    bool folder = false;
    fs::path path;                     // the file or the folder flushed
    std::vector<std::string> entries;  // a folder's names as they were when it was flushed
};

std::mutex recorder_mutex;
std::vector<Flush> flushes;
int folder_flush_error = 0;  // the errno a folder's flush fails with, or 0

std::vector<Flush> take_flushes() {
    const std::lock_guard lock(recorder_mutex);
    return std::exchange(flushes, {});
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat status {};
    std::error_code ignored;
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
    const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    const std::lock_guard lock(recorder_mutex);
    flushes.push_back(
        {folder, path, folder ? kavrel::test::folder_entries(path) : std::vector<std::string>{}});
    if (folder && folder_flush_error != 0) {
        errno = folder_flush_error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kavrel {
namespace {

using test::folder_entries;
using test::read_file;
using test::TempDir;
using test::write_file;

bool names_a_temporary_of(const fs::path& flushed, const std::string& name) {
    return flushed.filename().string().starts_with(name + ".");
}

TEST(DurableWriteTest, TheFolderIsFlushedAfterTheRename) {
    struct Case {
        const char* what;
        fs::path relative;
        bool existing;
    };
    const Case cases[] = {
        {"a new file", "state.json", false},
        {"a replaced file", "state.json", true},
        {"a file in a folder made for it", "one/two/state.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir.path() / c.relative;
        if (c.existing) {
            write_file(file, "old");
        }
        take_flushes();
        atomic_bytes(file, "new");
        const auto seen = take_flushes();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(seen[0].folder);
        EXPECT_TRUE(names_a_temporary_of(seen[0].path, "state.json")) << seen[0].path;
        // The folder's flush comes after the rename: the name is there, the temporary is gone.
        EXPECT_TRUE(seen[1].folder);
        EXPECT_EQ(seen[1].path, fs::canonical(file.parent_path()));
        EXPECT_EQ(seen[1].entries, std::vector<std::string>{"state.json"});
        EXPECT_EQ(read_file(file), "new");
    }
}

TEST(DurableWriteTest, AFolderThatCannotBeFlushedFailsTheWrite) {
    for (const int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(error);
        TempDir dir;
        folder_flush_error = error;
        try {
            atomic_bytes(dir / "state.json", "new");
            ADD_FAILURE() << "reported as written";
        } catch (const fs::filesystem_error& failure) {
            EXPECT_EQ(failure.code(), std::error_code(error, std::generic_category()));
            EXPECT_EQ(failure.path1(), dir / "state.json");
        }
        folder_flush_error = 0;
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(DurableWriteTest, TheProfileKeyIsOnTheDiskBeforeTheDocumentIsWritten) {
    TempDir dir;
    take_flushes();
    {
        Profile profile(dir / "data");
        profile.set_tokens({"whatsapp-token", "max-token"});
    }
    const auto seen = take_flushes();
    const auto key_durable = std::find_if(seen.begin(), seen.end(), [](const Flush& flush) {
        return flush.folder && std::ranges::count(flush.entries, "profile.key") == 1;
    });
    const auto document_written = std::find_if(seen.begin(), seen.end(), [](const Flush& flush) {
        return names_a_temporary_of(flush.path, "profile.enc");
    });
    ASSERT_NE(key_durable, seen.end()) << "the key's folder was never flushed";
    ASSERT_NE(document_written, seen.end());
    EXPECT_LT(key_durable - seen.begin(), document_written - seen.begin());
    // And the document's own rename is durable too.
    EXPECT_TRUE(seen.back().folder);
    EXPECT_EQ(seen.back().entries, (std::vector<std::string>{"profile.enc", "profile.key"}));
}

}  // namespace
}  // namespace kavrel
