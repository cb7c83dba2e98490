#include "channels/child_process.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include <windows.h>

namespace kavrel {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "argument is not UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

// Quotes one argument so that the child's CommandLineToArgvW gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

using OwnedHandle = std::unique_ptr<void, decltype(&CloseHandle)>;

// A job that kills every process in it once its last handle closes. Windows closes our handles
// however the program ends, killed or crashed too, so a child in it never outlives us: the end
// of its input is no help against a child that has stopped reading.
OwnedHandle make_kill_on_close_job() {
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr), &CloseHandle);
    if (!job) {
        fail("CreateJobObjectW");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        fail("SetInformationJobObject");
    }
    return job;
}

}  // namespace

struct ChildProcess::Handles {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // our end of the child's standard input
    HANDLE output = nullptr;  // our end of the child's standard output
    HANDLE job = nullptr;     // the kill-on-close job the child runs in
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    OwnedHandle job = make_kill_on_close_job();
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const std::string& argument : arguments) {
        line += L' ';
        append_quoted(line, widen(argument));
    }

    // Every handle is made non-inheritable: our own ends must never reach another process (one
    // holding our end of the child's input would keep the child from seeing it close when we
    // die). Only the child's ends are marked inheritable, right before it starts, and the handle
    // list below hands down those alone.
    HANDLE child_input = nullptr;
    HANDLE child_output = nullptr;
    if (!CreatePipe(&child_input, &handles_->input, nullptr, 0)) {
        fail("CreatePipe");
    }
    if (!CreatePipe(&handles_->output, &child_output, nullptr, 0)) {
        CloseHandle(child_input);
        CloseHandle(handles_->input);
        fail("CreatePipe");
    }
    HANDLE child_error = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    const auto close_all = [&] {
        for (HANDLE handle : {child_input, child_output, handles_->input, handles_->output}) {
            CloseHandle(handle);
        }
    };
    if (child_error == INVALID_HANDLE_VALUE) {
        close_all();
        fail("CreateFileW NUL");
    }
    for (HANDLE handle : {child_input, child_output, child_error}) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            const DWORD error = GetLastError();
            close_all();
            CloseHandle(child_error);
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "SetHandleInformation");
        }
    }

    // Only these handles are handed down, not every inheritable handle of the program.
    HANDLE inherited[] = {child_input, child_output, child_error};
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_buffer(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    const bool attributes_ready =
        InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input;
    startup.StartupInfo.hStdOutput = child_output;
    startup.StartupInfo.hStdError = child_error;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing of it runs outside.
    const BOOL started =
        attributes_ready &&
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &info);
    const DWORD error = GetLastError();
    if (attributes_ready) {
        DeleteProcThreadAttributeList(attributes);
    }
    CloseHandle(child_input);
    CloseHandle(child_output);
    CloseHandle(child_error);
    if (!started) {
        CloseHandle(handles_->input);
        CloseHandle(handles_->output);
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
    }
    const char* failed_step = nullptr;
    if (!AssignProcessToJobObject(job.get(), info.hProcess)) {
        failed_step = "AssignProcessToJobObject";
    } else if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
        failed_step = "ResumeThread";
    }
    if (failed_step) {
        const DWORD step_error = GetLastError();
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
        for (HANDLE handle : {info.hThread, info.hProcess, handles_->input, handles_->output}) {
            CloseHandle(handle);
        }
        throw std::system_error(static_cast<int>(step_error), std::system_category(), failed_step);
    }
    CloseHandle(info.hThread);
    handles_->process = info.hProcess;
    handles_->job = job.release();
}

ChildProcess::~ChildProcess() {
    CloseHandle(handles_->input);
    if (WaitForSingleObject(handles_->process, 0) != WAIT_OBJECT_0) {
        TerminateProcess(handles_->process, 1);
        WaitForSingleObject(handles_->process, INFINITE);
    }
    CloseHandle(handles_->output);
    CloseHandle(handles_->process);
    CloseHandle(handles_->job);
}

bool ChildProcess::write(std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(handles_->input, data.data(), chunk, &written, nullptr)) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (!ReadFile(handles_->output, buffer, chunk, &got, nullptr)) {
        return 0;  // the child has closed its end
    }
    return got;
}

int ChildProcess::wait() {
    WaitForSingleObject(handles_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handles_->process, &code);
    return static_cast<int>(code);
}

void ChildProcess::kill() {
    TerminateProcess(handles_->process, 1);
}

}  // namespace kavrel
