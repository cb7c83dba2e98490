// The copy of what the journal's write-ahead log holds into its database file, kept apart from
// the journal's own connection and lock. The journal's commits never make that copy themselves
// (a mailing's batch can leave tens of megabytes in the log, and copying them takes a fraction of
// a second that would hold up whoever committed); they only say that it is owed, and the owner
// runs `run` where waiting does no harm: the engine on its pool. The log keeps every committed
// change until the copy is made, so a copy that fails or comes late loses nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace kavrel {

class JournalCheckpoint {
  public:
    explicit JournalCheckpoint(std::filesystem::path file);
    ~JournalCheckpoint();
    JournalCheckpoint(const JournalCheckpoint&) = delete;
    JournalCheckpoint& operator=(const JournalCheckpoint&) = delete;

    // A commit left the log long enough to be copied. Any thread, no lock taken.
    void owe();
    // A copy is owed that no `run` has completed yet.
    bool owed() const;
    // Copies the log into the file on a connection of its own, opened at the first call, in the
    // mode that waits for nobody: readers and writers of the journal go on meanwhile. Only a copy
    // that took the whole log pays what was owed when it began; a failure (a full disk) or a copy
    // cut short by a reader that still needs the log's older pages leaves it owed, for the next
    // call. Any thread; calls run one at a time; does nothing once closed.
    void run();
    // Closes the connection, after a `run` that is under way.
    void close();

  private:
    const std::filesystem::path file_;
    std::atomic<std::uint64_t> owed_{0};
    std::atomic<std::uint64_t> paid_{0};
    std::mutex mutex_;  // over the connection and `closed_`
    std::unique_ptr<SQLite::Database> db_;
    bool closed_ = false;
};

}  // namespace kavrel
