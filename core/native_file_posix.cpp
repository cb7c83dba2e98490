#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/native_file.h"

namespace kavrel {

namespace {

// A rename changes the folder, not the file: it is on the disk once the folder is flushed.
void sync_folder_of(const std::filesystem::path& file) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    int error = 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        if (::fsync(fd) != 0) {
            error = errno;
        }
        ::close(fd);
    }
    if (error != 0) {
        throw std::filesystem::filesystem_error("cannot sync file", file,
                                                std::error_code(error, std::generic_category()));
    }
}

}  // namespace

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
    sync_folder_of(to);
}

}  // namespace kavrel
