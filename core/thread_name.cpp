#include "core/thread_name.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <pthread.h>
#endif

namespace kavrel {

#ifdef _WIN32

void set_thread_name(const char* name) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), size);
    // Looked up at run time: older Windows versions and some SDKs do not have it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    if (found) {
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(found))(GetCurrentThread(),
                                                                         wide.c_str());
    }
}

#elif defined(__APPLE__)

void set_thread_name(const char* name) {
    pthread_setname_np(name);
}

#else

void set_thread_name(const char* name) {
    // Linux allows 15 bytes and a terminator; longer names are refused, so cut them.
    char cut[16] = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) {
        cut[i] = name[i];
    }
    pthread_setname_np(pthread_self(), cut);
}

#endif

}  // namespace kavrel
