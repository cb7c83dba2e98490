/*
 * Windows counterparts of the test helpers: the limits it lacks report themselves as unsupported,
 * and the small stack is that of an ordinary std::thread.
 */
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/test_support.h"

namespace kavrel::test {

bool FileSizeLimit::supported() {
    return false;
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {
    throw std::logic_error("Windows has no file size limit per process");
}

FileSizeLimit::~FileSizeLimit() = default;

void run_on_small_stack(const std::function<void()>& work) {
    std::exception_ptr failure;
    // The join ends the statement, so `failure` is final before it is read below.
    std::thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A reason that is not empty makes mounted() false.
PrivateTmpfs::PrivateTmpfs(std::filesystem::path at, std::uint64_t, bool)
    : at_(std::move(at)), why_("Windows has no tmpfs mounts") {}

PrivateTmpfs::~PrivateTmpfs() = default;

}  // namespace kavrel::test
