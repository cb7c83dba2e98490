#include "channels/child_process.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavrel {

namespace {

[[noreturn]] void fail(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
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
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    kill();
    wait();
    close_fd(handles_->output);
}

bool ChildProcess::write(std::string_view data) {
    while (!data.empty()) {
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
        if (errno != EINTR) {
            return 0;
        }
    }
}

int ChildProcess::wait() {
    // Wait without collecting first, so that kill() can never hit a reused process id.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(handles_->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard guard(handles_->mutex);
    if (!handles_->reaped) {
        int status = 0;
        while (waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        handles_->reaped = true;
        handles_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return handles_->exit_code;
}

void ChildProcess::kill() {
    std::lock_guard guard(handles_->mutex);
    if (!handles_->reaped) {
        ::kill(handles_->pid, SIGKILL);
    }
}

}  // namespace kavrel
