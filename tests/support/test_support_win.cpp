#include <stdexcept>

#include "tests/support/test_support.h"

namespace kavrel::test {

bool FileSizeLimit::supported() {
    return false;
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {
    throw std::logic_error("Windows has no file size limit per process");
}

FileSizeLimit::~FileSizeLimit() = default;

}  // namespace kavrel::test
