// A child process for the end-to-end tests: started with its standard input on a pipe and its
// output appended to a log file, then ended by closing that input (the program's "exit"), by
// SIGKILL at any moment, or by itself. POSIX only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kavrel::test {

class DriverProcess {
  public:
    // Starts `program` with `arguments`; standard output and error go to the end of `log`.
    DriverProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& log);
    // Kills the process if it still runs.
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Closes the child's standard input.
    void close_input();
    // Sends SIGKILL and reaps the process. True when the signal ended it, false when it had
    // already ended by itself.
    bool kill();
    // Waits at most `limit` for the process to end by itself; its exit code, or nothing when it
    // still runs (or was ended by a signal, then `signalled` tells which).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    bool ended() const { return ended_; }
    int signalled() const { return signal_; }

  private:
    void reap(int options);

    pid_t pid_ = 0;
    int input_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    int signal_ = 0;
};

}  // namespace kavrel::test
