// The lock that lets one copy of the program at a time work on a data directory:
// application.lock in it, held through a QLockFile for as long as the copy runs.
//
// A lock whose process has ended is taken over, as Qt does, also when that process had the id the
// starting one has now (systems reuse ids, Wine within seconds); no copy on this machine can hold
// a lock under the starting process's own id. Every other failure is named for what it is (the
// lock held by another copy, no write access, a full disk, a lock path that is a link), never
// all of them as a second copy.
#pragma once

#include <filesystem>
#include <optional>

#include <QLockFile>
#include <QString>

namespace kavrel {

// Why the lock could not be taken, in words for the user.
struct LockRefusal {
    // True when another copy of the program holds it: a notice, not a fault.
    bool held_elsewhere = false;
    QString text;
};

class InstanceLock {
  public:
    explicit InstanceLock(const std::filesystem::path& data_dir);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock, waiting briefly for a copy that is just ending; nothing when it is held
    // now, otherwise why it is not.
    std::optional<LockRefusal> take();
    void unlock();

  private:
    LockRefusal _refusal() const;

    std::filesystem::path data_dir_;
    std::filesystem::path path_;
    QLockFile file_;
};

}  // namespace kavrel
