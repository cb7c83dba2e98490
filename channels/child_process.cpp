/*
 * Starts a program with its standard input and output connected to this process, once through the
 * Windows API and once through POSIX calls. The constructor makes both connections, starts the
 * child and then closes the child's ends here, so that the end of the child's output can be
 * noticed. After that write() and read() use the two ends kept in Handles, while wait() and kill()
 * act on the process itself. The destructor closes the input first, ends and collects the child,
 * and closes the output last.
 */
#include "channels/child_process.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace kavrel {

#ifdef _WIN32

namespace {

std::wstring widen(std::string_view text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before
    // the call.
    if (text.empty()) {
        return {};
    }
    // With no output buffer the call only returns the length needed. MB_ERR_INVALID_CHARS makes
    // malformed UTF-8 fail here instead of being silently replaced.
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
    // An empty argument still needs its quotes, or it would vanish from the command line and shift
    // the ones after it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a quote. The argument a\"b has a run of one before its quote, so 1 * 2 + 1 = 3
    // are written: "a\\\"b".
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

}  // namespace

struct ChildProcess::Handles {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // our end of the child's standard input
    HANDLE output = nullptr;  // our end of the child's standard output
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    std::wstring line;
    // CreateProcessW gets no separate application name below, so it takes the program from this
    // first token; the quotes keep a path with spaces in one piece.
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
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with a null handle.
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
    // This first call is expected to fail: it only stores the size that the buffer for one
    // attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_buffer(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    const bool attributes_ready =
        InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    // The size must be that of the extended structure, and EXTENDED_STARTUPINFO_PRESENT must be
    // passed below, for the attribute list to be honoured.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input;
    startup.StartupInfo.hStdOutput = child_output;
    startup.StartupInfo.hStdError = child_error;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Inheritance has to be TRUE for the handle list to work at all; the list then narrows it to
    // three handles. The command line is passed as a writable buffer because CreateProcessW may
    // modify it.
    const BOOL started =
        attributes_ready && CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                           nullptr, &startup.StartupInfo, &info);
    // Saved before the cleanup calls, which could replace it. It also covers a failed attribute
    // list, since CreateProcessW is then never reached.
    const DWORD error = GetLastError();
    if (attributes_ready) {
        DeleteProcThreadAttributeList(attributes);
    }
    // The child has its own copies by now. If our copy of its output end stayed open, ReadFile
    // would never report the end of the output.
    CloseHandle(child_input);
    CloseHandle(child_output);
    CloseHandle(child_error);
    if (!started) {
        // A constructor that throws gets no destructor call, so our ends are closed by hand.
        CloseHandle(handles_->input);
        CloseHandle(handles_->output);
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
    }
    CloseHandle(info.hThread);
    handles_->process = info.hProcess;
}

ChildProcess::~ChildProcess() {
    CloseHandle(handles_->input);
    // A timeout of zero only asks whether the child has already ended. TerminateProcess returns
    // before the process is gone, hence the second, unlimited wait.
    if (WaitForSingleObject(handles_->process, 0) != WAIT_OBJECT_0) {
        TerminateProcess(handles_->process, 1);
        WaitForSingleObject(handles_->process, INFINITE);
    }
    CloseHandle(handles_->output);
    CloseHandle(handles_->process);
}

bool ChildProcess::write(std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 MiB; the loop
        // advances by what was really written.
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
    // The process handle stays open until the destructor, so it keeps naming this child after its
    // end: wait() can be repeated, and kill() needs no lock here.
    WaitForSingleObject(handles_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handles_->process, &code);
    return static_cast<int>(code);
}

void ChildProcess::kill() {
    // The 1 becomes the exit code that wait() then returns for a child ended this way.
    TerminateProcess(handles_->process, 1);
}

#else  // POSIX

namespace {

// The default argument reads errno at the point of the call; callers pass a saved code when
// cleanup comes in between or when the function returned its error directly.
[[noreturn]] void fail(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // Marking the descriptor as closed makes a second call harmless, where closing the same
        // number again could hit an unrelated file.
        fd = -1;
    }
}

}  // namespace

struct ChildProcess::Handles {
    pid_t pid = -1;
    // Our end of the child's standard input: a socket, so that a write to a child that has gone
    // fails with an error instead of raising SIGPIPE in the whole program.
    int input = -1;
    int output = -1;  // the read end of the child's standard output
    // Guards the end of the child: it is killed only while its process id is still ours.
    std::mutex mutex;
    // Changed only under the mutex, together with exit_code. Once it is true, the system may give
    // the process id to another process.
    bool reaped = false;
    int exit_code = -1;
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    int input[2];
    int output[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        fail("socketpair");
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        // Saved because close() may overwrite errno.
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        fail("pipe2", error);
    }
    handles_->input = input[0];
    handles_->output = output[0];

    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    // The argument vector needs writable char pointers. They are taken only after the copy is
    // complete, and both must stay alive until posix_spawn returns.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All four descriptors are close-on-exec, but the duplicates made here are not, so the child
    // keeps only its standard streams from them.
    posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Its log may name phone numbers and nobody reads it: discarded, as on Windows.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child starts with default signal handling, whatever our threads have changed.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE would survive the start of the new program, so it is reset explicitly;
    // the empty mask likewise unblocks every signal.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn returns its error code instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    const int error =
        posix_spawn(&handles_->pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[1]);
    ::close(output[1]);
    if (error != 0) {
        close_fd(handles_->input);
        close_fd(handles_->output);
        fail("posix_spawn", error);
    }
}

ChildProcess::~ChildProcess() {
    close_fd(handles_->input);
    // kill() does nothing if the child was already collected, and wait() then returns the stored
    // code; otherwise this pair leaves no zombie behind.
    kill();
    wait();
    close_fd(handles_->output);
}

bool ChildProcess::write(std::string_view data) {
    while (!data.empty()) {
        // send() may take only part of the data, so the loop goes on with the rest; an interrupted
        // call is simply repeated.
        const ssize_t written = ::send(handles_->input, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(handles_->output, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        // An interrupted read is retried; any other error looks to the caller like the end of the
        // output.
        if (errno != EINTR) {
            return 0;
        }
    }
}

int ChildProcess::wait() {
    // Wait without collecting first, so that kill() can never hit a reused process id.
    siginfo_t info{};
    // The long wait runs without the mutex, so another thread can still call kill() meanwhile.
    // WNOWAIT leaves the ended child uncollected, which keeps its id reserved until waitpid()
    // below takes it under the lock. On a repeated call waitid() fails at once and the stored code
    // is returned.
    while (waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard guard(handles_->mutex);
    if (!handles_->reaped) {
        int status = 0;
        while (waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        handles_->reaped = true;
        // A child that exits with 3 gives 3; one ended by the SIGKILL from kill() gives -1.
        handles_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return handles_->exit_code;
}

void ChildProcess::kill() {
    // Holding the mutex across the check and the signal keeps wait() from releasing the process id
    // between them.
    std::lock_guard guard(handles_->mutex);
    if (!handles_->reaped) {
        ::kill(handles_->pid, SIGKILL);
    }
}

#endif

}  // namespace kavrel
