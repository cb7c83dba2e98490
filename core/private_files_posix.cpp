#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/private_files.h"

namespace kavrel {

namespace {

constexpr mode_t PRIVATE_DIRECTORY = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

// `fd` with exactly `mode`: the umask may have taken bits off a new one, an old one may have more.
void set_mode(int fd, mode_t mode) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && (status.st_mode & 07777) != mode) {
        (void)::fchmod(fd, mode);
    }
}

void make_private(const std::filesystem::path& path, int flags, mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
        set_mode(fd, mode);
        ::close(fd);
    }
}

}  // namespace

void make_private_directory(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    make_private(directory, O_RDONLY | O_DIRECTORY, PRIVATE_DIRECTORY);
}

void make_private_file(const std::filesystem::path& file) {
    make_private(file, O_RDWR | O_CREAT, PRIVATE_FILE);
}

void tighten_private_file(const std::filesystem::path& file) {
    make_private(file, O_RDONLY, PRIVATE_FILE);
}

}  // namespace kavrel
