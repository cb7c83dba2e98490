#include "core/journal_checkpoint.h"

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

namespace kavrel {

JournalCheckpoint::JournalCheckpoint(std::filesystem::path file) : file_(std::move(file)) {}

JournalCheckpoint::~JournalCheckpoint() = default;

void JournalCheckpoint::owe() {
    owed_.fetch_add(1);
}

bool JournalCheckpoint::owed() const {
    return paid_.load() < owed_.load();
}

void JournalCheckpoint::run() {
    const std::lock_guard lock(mutex_);
    const std::uint64_t owed = owed_.load();
    if (closed_ || paid_.load() >= owed) {
        return;
    }
    try {
        if (!db_) {
            db_ = std::make_unique<SQLite::Database>(file_, SQLite::OPEN_READWRITE);
            // The copy syncs the log before and the file after it, as the journal's commits do.
            db_->exec("PRAGMA synchronous = FULL");
            // A connection finds the log only once it has read the database: until then a
            // checkpoint on it copies nothing and says so with frame counts of -1.
            db_->execAndGet("PRAGMA journal_mode");
        }
        int log_frames = 0;
        int copied_frames = 0;
        if (sqlite3_wal_checkpoint_v2(db_->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                      &log_frames, &copied_frames) == SQLITE_OK &&
            log_frames >= 0 && copied_frames == log_frames) {
            paid_.store(owed);
        }
    } catch (const SQLite::Exception&) {
        // The connection could not be opened or set up: owed still, tried again at the next call.
        db_.reset();
    }
}

void JournalCheckpoint::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    db_.reset();
}

}  // namespace kavrel
