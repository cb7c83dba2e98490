/*
 * Starts a child through posix_spawn and tracks it until its exit status has been collected. Both
 * kill and wait_for_exit learn of the end through reap, which records it once in ended_ and either
 * signal_ or exit_code_.
 */
#include "tests/support/driver_process.h"

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavrel::test {

DriverProcess::DriverProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const std::filesystem::path& log) {
    int pipe_ends[2];
    // Close-on-exec keeps the write end out of the child. Holding a copy, the child would never
    // see end of input after close_input.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken only after texts is complete, since growing the vector could move the
    // strings.
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[0]);
    if (failed != 0) {
        // The destructor does not run when a constructor throws, so the write end is closed here.
        close(pipe_ends[1]);
        throw std::runtime_error("cannot start " + program.string());
    }
    input_ = pipe_ends[1];
}

DriverProcess::~DriverProcess() {
    kill();
    close_input();
}

void DriverProcess::close_input() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool DriverProcess::kill() {
    // A reaped pid may be given to another process, so no signal is sent after the end is
    // recorded.
    if (ended_) {
        return false;
    }
    ::kill(pid_, SIGKILL);
    reap(0);
    // The child may have exited just before the signal; the collected status decides, and the
    // result is then false.
    return signal_ == SIGKILL;
}

std::optional<int> DriverProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Polling comes before the deadline check, so even a zero limit notices a child that has
        // already ended.
        reap(WNOHANG);
        if (ended_ || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended_ && signal_ == 0) {
        return exit_code_;
    }
    return std::nullopt;
}

void DriverProcess::reap(int options) {
    if (ended_) {
        return;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, options);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child runs, and nothing is recorded.
    if (done != pid_) {
        return;
    }
    ended_ = true;
    if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
    } else {
        exit_code_ = WEXITSTATUS(status);
    }
}

}  // namespace kavrel::test
