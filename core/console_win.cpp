// A GUI program gets no console and, when started from one, no handles to it: a stream is either
// a file or pipe it inherited, or reached by attaching to the parent's console. A console is
// written in UTF-16, which it shows whatever its code page; a file or pipe gets the UTF-8 bytes.

#include <windows.h>

#include <string>

#include "build_settings.h"
#include "core/console.h"

namespace kavrel {

namespace {

std::wstring wide(std::string_view text) {
    const int size = static_cast<int>(text.size());
    std::wstring result(
        static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
        L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(),
                          static_cast<int>(result.size()));
    return result;
}

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The console of the program that started this one, or none. Opened for each text: the program
// ends right after its command line's answer.
HANDLE parent_console() {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
        return nullptr;  // ERROR_ACCESS_DENIED: attached already
    }
    return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

void print_to_user(ConsoleStream stream, std::string_view text) {
    HANDLE inherited =
        ::GetStdHandle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    HANDLE handle = usable(inherited) ? inherited : parent_console();
    DWORD mode = 0;
    DWORD written = 0;
    if (usable(handle) && ::GetConsoleMode(handle, &mode)) {
        const std::wstring text16 = wide(text);
        ::WriteConsoleW(handle, text16.data(), static_cast<DWORD>(text16.size()), &written,
                        nullptr);
    } else if (usable(handle)) {
        ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        const UINT icon = stream == ConsoleStream::output ? MB_ICONINFORMATION : MB_ICONERROR;
        ::MessageBoxW(nullptr, wide(text).c_str(), wide(build_settings::product_name).c_str(),
                      MB_OK | icon);
    }
    if (usable(handle) && handle != inherited) {
        ::CloseHandle(handle);
    }
}

}  // namespace kavrel
