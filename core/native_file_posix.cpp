#include <fcntl.h>
#include <sys/stat.h>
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

int create_new_file(const std::filesystem::path& path, FileAccess access) {
    // The kernel takes the umask off the mode asked for.
    const mode_t mode = access == FileAccess::usual ? 0666 : 0600;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

std::ptrdiff_t write_some(int fd, const char* data, std::size_t size) {
    return ::write(fd, data, size);
}

void close_file(int fd) {
    ::close(fd);
}

bool sync_and_close(int fd) {
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) {
        errno = sync_errno;
    }
    return synced && closed;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
    sync_folder_of(to);
}

}  // namespace kavrel
