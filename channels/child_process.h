// A child program driven through its standard input and output. The program and its arguments go
// straight to the operating system as an argument vector; no shell ever reads them. Its standard
// error is the null device on every system: the program has no console on Windows and no log
// file anywhere, and a child's log is not ours to keep. The child gets its own three handles
// and nothing else of ours.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

class ChildProcess {
  public:
    // Starts `program` with `arguments` (UTF-8). Raises std::system_error when it cannot start.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    // Kills the child if it still runs and collects it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of `data` to the child's input; false once the child no longer reads it.
    // One writer at a time.
    bool write(std::string_view data);
    // Reads what the child has written, blocking until there is something; 0 at the end of its
    // output. One reader at a time.
    std::size_t read(char* buffer, std::size_t size);
    // Waits for the child to end and returns its exit code (-1 when a signal ended it).
    int wait();
    // Ends the child at once. Safe from any thread, also after it has ended.
    void kill();

  private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

}  // namespace kavrel
