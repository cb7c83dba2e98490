// The Windows registration: the value under the current user's Run key.
#include <windows.h>

#include <string>
#include <system_error>

#include "core/startup.h"

namespace kavrel {
namespace {

// Takes the code from the caller because registry functions return theirs, while
// GetModuleFileNameW leaves it to GetLastError.
[[noreturn]] void fail(DWORD code, const char* what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// The full path of this process's executable, however long it is.
std::wstring own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) {
            fail(GetLastError(), "GetModuleFileNameW");
        }
        // A complete path is reported without its terminating null, so its length is below the
        // buffer size; a truncated one reports the full size. With MAX_PATH at 260, a path of 300
        // characters yields 260, then fits the buffer of 520.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: the buffer was too small
    }
}

// Owns the open Run key, created if absent, with the one right that both writing and deleting a
// value need. If the constructor throws, the destructor does not run, so only a key that was
// opened is closed; copying is barred because two owners would close it twice.
class RunKey {
  public:
    RunKey() {
        const std::wstring name(AUTOSTART_RUN_KEY);
        const LSTATUS status =
            RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) {
            fail(DWORD(status), "RegCreateKeyExW");
        }
    }
    ~RunKey() { RegCloseKey(key_); }
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;

    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace

void set_autostart(bool enabled) {
    const std::wstring value_name(AUTOSTART_VALUE_NAME);
    if (enabled) {
        // Built before the key is opened, so a failure to find the executable's path leaves the
        // registry untouched.
        const std::wstring command = autostart_command(own_executable());
        const RunKey key;
        // REG_SZ data counts its bytes with the terminating null.
        const auto bytes = DWORD((command.size() + 1) * sizeof(wchar_t));
        const LSTATUS status =
            RegSetValueExW(key.get(), value_name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(command.c_str()), bytes);
        if (status != ERROR_SUCCESS) {
            fail(DWORD(status), "RegSetValueExW");
        }
        return;
    }
    const RunKey key;
    const LSTATUS status = RegDeleteValueW(key.get(), value_name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        fail(DWORD(status), "RegDeleteValueW");
    }
}

}  // namespace kavrel
