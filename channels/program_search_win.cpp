/*
 * Answers the Node.js search through the wide-character Windows API and runtime, so paths outside
 * the ANSI code page survive.
 */
#include "channels/program_search.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <windows.h>

namespace kavrel {

const char* const NODE_PROGRAM = "node.exe";
const std::filesystem::path::value_type PATH_SEPARATOR = L';';

// Windows runs any regular file it is asked to: there is no permission to check.
bool is_program(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::filesystem::path executable_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        // A truncated path returns the full buffer size, so only a smaller count means a whole
        // path: 260 out of 260 leads to another try with 520. The resize then drops the unused
        // tail of zeros.
        if (size < buffer.size()) {
            buffer.resize(size);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path::string_type path_variable() {
    const wchar_t* value = _wgetenv(L"PATH");
    return value ? value : L"";
}

}  // namespace kavrel
