/*
 * Puts limits of the operating system around a test: a cap on file size, a small thread stack and
 * a tmpfs of its own. The size limit and the signal handler belong to the whole process, so every
 * thread feels them until the destructor puts them back. The mount namespace, once entered, is
 * never left.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "tests/support/test_support.h"

namespace kavrel::test {

bool FileSizeLimit::supported() {
    return true;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error("cannot read the file size limit");
    }
    // Only the soft limit is saved and changed. The hard limit stays, so the destructor may raise
    // the soft one again without privileges.
    saved_ = limit.rlim_cur;
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::signal(SIGXFSZ, previous_handler_);
        throw std::runtime_error("cannot lower the file size limit");
    }
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler_);
}

mode_t permissions_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return status.st_mode & 0777;
}

void run_on_small_stack(const std::function<void()>& work) {
    // Lives on the caller's stack and is shared with the thread by pointer; the join below keeps
    // it valid for as long as the thread runs.
    struct Run {
        const std::function<void()>& work;
        std::exception_ptr failure;
    } run{work, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            auto& run = *static_cast<Run*>(argument);
            try {
                run.work();
            } catch (...) {
                // An exception leaving a thread's start function would terminate the process, so
                // it is carried over to the caller.
                run.failure = std::current_exception();
            }
            return nullptr;
        },
        &run);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        throw std::runtime_error("cannot start a thread");
    }
    pthread_join(thread, nullptr);
    if (run.failure) {
        std::rethrow_exception(run.failure);
    }
}

PrivateTmpfs::PrivateTmpfs(std::filesystem::path at, std::uint64_t bytes, bool read_only)
    : at_(std::move(at)) {
    // Runs once per process, and its result is kept: after a failure every later PrivateTmpfs
    // reports the same reason and mounts nothing.
    static const std::string entered = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("cannot enter a mount namespace of its own: ") +
                   std::strerror(errno);
        }
        // A new namespace can still share mount events with the old one, so this must come before
        // the first tmpfs is mounted.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make its mounts private: ") + std::strerror(errno);
        }
        return std::string();
    }();
    why_ = entered;
    const std::string options = "size=" + std::to_string(bytes);
    if (why_.empty() &&
        ::mount("tmpfs", at_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
        why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
}

PrivateTmpfs::~PrivateTmpfs() {
    // A failed mount left nothing to undo. Detaching works even while files in the tmpfs are still
    // open.
    if (mounted()) {
        ::umount2(at_.c_str(), MNT_DETACH);
    }
}

}  // namespace kavrel::test
