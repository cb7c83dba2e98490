// A Windows program, cross-compiled with MinGW and run under Wine by the test suite: it drives
// the real registration code against the registry and reads the value back on its own.
// It prints what it checked and exits 0, or names the first difference and exits 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <optional>
#include <string>

#include "core/startup.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) {
        ++failures;
    }
}

std::wstring own_path() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return std::wstring(buffer, length);
}

struct Value {
    DWORD type = 0;
    std::wstring data;
};

// The registration as the registry holds it, or nothing when there is none.
std::optional<Value> stored_value() {
    const std::wstring key(kavrel::AUTOSTART_RUN_KEY);
    const std::wstring name(kavrel::AUTOSTART_VALUE_NAME);
    Value value;
    DWORD bytes = 0;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY,
                                  &value.type, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    value.data.resize(bytes / sizeof(wchar_t) + 1);
    status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY, &value.type,
                          value.data.data(), &bytes);
    if (status != ERROR_SUCCESS) {
        std::printf("RegGetValueW failed with %ld\n", long(status));
        std::exit(1);
    }
    value.data.resize(wcsnlen(value.data.c_str(), value.data.size()));
    return value;
}

void run() {
    const std::wstring program = own_path();
    // The build puts this program in a folder whose name holds a space, so the command has to
    // come out quoted; written out here by hand rather than by the code under test.
    check(program.find(L' ') != std::wstring::npos, "the program's path holds a space");
    const std::wstring expected = L"\"" + program + L"\" --minimized";

    kavrel::set_autostart(false);
    check(!stored_value(), "turning off leaves no value");
    kavrel::set_autostart(false);
    check(!stored_value(), "turning off again, with no value there, succeeds");

    kavrel::set_autostart(true);
    auto value = stored_value();
    check(value && value->type == REG_SZ, "turning on writes a REG_SZ value");
    check(value && value->data == expected, "the value is the quoted program and --minimized");

    kavrel::set_autostart(true);
    value = stored_value();
    check(value && value->data == expected, "turning on twice leaves the same command");

    kavrel::set_autostart(false);
    check(!stored_value(), "turning off removes the value");
}

}  // namespace

int main() {
    try {
        run();
    } catch (const std::exception& error) {
        std::printf("FAILED: %s\n", error.what());
        return 1;
    }
    std::printf("%s\n", failures == 0 ? "autostart check passed" : "autostart check failed");
    return failures == 0 ? 0 : 1;
}
