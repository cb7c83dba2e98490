#include <windows.h>

#include <system_error>

#include "core/native_file.h"

namespace kavrel {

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
