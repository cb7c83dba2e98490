#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "core/native_file.h"

namespace kavrel {

int create_new_file(const std::filesystem::path& path, FileAccess access) {
    // Windows gives the file the folder's inherited access list either way.
    (void)access;
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

std::ptrdiff_t write_some(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
}

void close_file(int fd) {
    ::_close(fd);
}

bool sync_and_close(int fd) {
    const bool synced = ::_commit(fd) == 0;
    const bool closed = ::_close(fd) == 0;
    return synced && closed;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns only once the move is on the disk, the folder's entry
    // included.
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return;
    }
    std::error_code failure(static_cast<int>(::GetLastError()), std::system_category());
    // Windows refuses a move over a folder as a denied access; the user is told what is really
    // in the way, as everywhere else.
    std::error_code ignored;
    if (failure.value() == ERROR_ACCESS_DENIED && std::filesystem::is_directory(to, ignored)) {
        failure = std::make_error_code(std::errc::is_a_directory);
    }
    throw std::filesystem::filesystem_error("cannot rename", from, to, failure);
}

}  // namespace kavrel
