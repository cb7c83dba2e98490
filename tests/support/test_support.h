// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kavrel::test {

// A fresh directory under the system's temporary folder, removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);
// The names in `folder` in UTF-8, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

// Lowers the process's file size limit while it lives, with SIGXFSZ ignored so that writes past
// it fail with EFBIG instead of ending the process; root is not exempt from this limit. Windows
// has no such limit per process: there `supported` is false and the constructor throws.
class FileSizeLimit {
  public:
    static bool supported();
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    std::uint64_t saved_ = 0;
    void (*previous_handler_)(int) = nullptr;
};

// Runs `work` on a thread of its own with the stack of a Windows thread (2 MiB; on Windows, the
// system's own default) and rethrows what it threw: code that recurses as deep as its input goes
// crashes there long before it would on the main thread's 8 MiB.
void run_on_small_stack(const std::function<void()>& work);

// A tmpfs of `bytes` mounted on the folder `at` while it lives, read-only or not, in a mount
// namespace of the test process's own (entered on first use), so that nothing of it reaches the
// rest of the machine: a folder that even root cannot write to, or a disk that fills up. Where
// the process may not mount (it is not root, or the system has no such mounts) nothing is
// mounted, and `why` says why.
class PrivateTmpfs {
  public:
    PrivateTmpfs(std::filesystem::path at, std::uint64_t bytes, bool read_only);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return why_.empty(); }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    std::string why_;
};

// Skips the calling test, saying why, where a write cannot be made to fail half-way.
#define KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT()                                         \
    if (!::kavrel::test::FileSizeLimit::supported())                                  \
    GTEST_SKIP() << "no file size limit per process on this system, so no write can " \
                    "be made to fail half-way"

#ifndef _WIN32
// Sets the process's umask while it lives.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

// The permission bits of a file (0644 and the like).
mode_t permissions_of(const std::filesystem::path& path);
#endif

}  // namespace kavrel::test

// Skips the calling test on Windows, saying why (a tool of the build machine it runs, a POSIX
// call it makes); elsewhere it does nothing.
#ifdef _WIN32
#define KAVREL_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define KAVREL_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
