#include <windows.h>

#include <system_error>

#include "core/native_file.h"

namespace kavrel {

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns only once the move is on the disk, the folder's entry
    // included.
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw std::filesystem::filesystem_error(
            "cannot rename", from, to,
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
}

}  // namespace kavrel
