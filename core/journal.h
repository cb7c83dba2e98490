// The durable record of work: every message job with its status, the receipts of hosted jobs
// that reached the point of sending, and the few named values that must survive a restart. One
// SQLite file in write-ahead-log mode with full synchronisation, so that every change that has
// returned survives a crash or a power loss.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/journal_checkpoint.h"
#include "core/json.h"

namespace SQLite {
class Database;
class Exception;
}  // namespace SQLite

namespace kavrel {

// A failure of the database itself (a full disk, a damaged file, a duplicate id). Deliberately
// not an AppError: callers meet it with their own generic texts, never show its text as is.
class DatabaseError : public std::runtime_error {
  public:
    explicit DatabaseError(const std::string& message, int code = 0)
        : std::runtime_error(message), code(code) {}
    explicit DatabaseError(const SQLite::Exception& error);

    // SQLite's extended result code, 0 when the failure did not come from SQLite.
    int code;
};

// The names of the meta values the program keeps.
namespace meta_key {
inline constexpr std::string_view batch_id = "batch_id";
inline constexpr std::string_view last_finished = "last_finished";
inline constexpr std::string_view pending_ack = "pending_ack";
// Stored acknowledgements that could not be read, set aside so that nothing is lost: an array.
inline constexpr std::string_view pending_ack_set_aside = "pending_ack_set_aside";
inline constexpr std::string_view worker_id = "worker_id";
}  // namespace meta_key

// One row of a workbook mailing handed to `enqueue_batch`, before validation.
struct BatchRow {
    std::string phone;
    std::string message;
};

// A change of one job's status, provider id and error (the last two always overwritten).
struct JobUpdate {
    std::string job_id;
    JobStatus status = JobStatus::queued;
    std::string provider_id;
    std::string error;
};

// The text stated in the `error` of a job that was being sent when the program stopped.
inline constexpr std::string_view INTERRUPTED_SEND_ERROR =
    "Программа была закрыта во время передачи. Проверьте чат.";

// Lowercase hexadecimal SHA-256 of the bytes of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// Every operation holds the journal's re-entrant lock for its whole length and every operation
// that writes is its own transaction: committed when it returns, rolled back when it throws.
// Database failures are DatabaseError; a refused phone or text is AppError (422) before anything
// is written.
class Journal {
  public:
    // The rows of a mailing that `enqueue_batch` stores with one statement (named here for the
    // tests of its boundaries). From 10 to 250 they store 10,000 rows equally fast.
    static constexpr std::size_t ROWS_PER_INSERT = 50;

    // Opens (or creates) the database file, makes the tables and indexes that are missing, and
    // turns every job left in `sending` into `uncertain`. A file that is not a usable database
    // is refused with DatabaseError.
    explicit Journal(const std::filesystem::path& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Stores a new queued job and returns its id: `job_id` when given, else a new random one.
    std::string enqueue(Channel channel, std::string_view phone, std::string_view message,
                        JobOrigin origin = JobOrigin::manual, std::string_view batch_id = {},
                        std::string_view job_id = {});
    // The `limit` newest jobs, newest first. A row whose origin, channel or status is no known
    // word is refused with DatabaseError, like any other stored value that cannot be read.
    std::vector<Job> rows(std::size_t limit = 500);
    std::optional<Job> job(std::string_view job_id);
    // The oldest queued job of origin `excel` (batch_active) or `manual` (otherwise). With
    // batch_active and a `batch_id`, only rows of that mailing: a row left queued by another one
    // must never head it.
    std::optional<Job> pending(bool batch_active = false, std::string_view batch_id = {});
    // Sets status, provider id and error (always overwritten) of one job; an unknown id is no
    // error.
    void update(std::string_view job_id, JobStatus status, std::string_view provider_id = {},
                std::string_view error = {});
    void update(const JobUpdate& change);
    // Stores every row as a queued `excel` job, in the given order, and the meta `batch_id`, all
    // at once; the first invalid row refuses the whole batch.
    void enqueue_batch(Channel channel, const std::vector<BatchRow>& rows,
                       std::string_view batch_id);
    // Commits never copy the write-ahead log into the database file themselves: a commit that
    // leaves the log long makes the copy owed, and `checkpoint` makes it (see
    // JournalCheckpoint). Closing the journal copies whatever is left.
    bool checkpoint_owed() const;
    // Makes the owed copy on the calling thread; a failed copy stays owed.
    void checkpoint();
    // The same copy for another thread: it holds no lock of the journal's and may outlive it.
    std::shared_ptr<JournalCheckpoint> log_checkpoint() const { return checkpoint_; }
    // Turns the queued jobs of one mailing `cancelled`.
    void cancel_batch(std::string_view batch_id);

    // The stored value of `key`, or `fallback` when the key was never written. A stored null
    // reads back as null.
    Json meta(std::string_view key, const Json& fallback = nullptr);
    void set_meta(std::string_view key, const Json& value);

    // The key a receipt is stored under: binds it to the channel token and the job without
    // storing the token.
    static std::string receipt_key(std::string_view token, std::string_view job_id);
    std::optional<Json> receipt(std::string_view key);
    // Stores the receipt and the meta `pending_ack` together: never one without the other. With
    // `row`, that job's status change is part of the same transaction, so that the job's row and
    // what the site will be told always agree.
    void save_receipt(std::string_view key, const Json& receipt, const Json& pending,
                      const std::optional<JobUpdate>& row = std::nullopt);
    // Clears the meta `pending_ack` when it still holds `sent`, in one transaction; true when it
    // did. An acknowledgement stored while `sent` was on its way belongs to a later send and
    // stays.
    bool clear_pending_ack(const Json& sent);
    // Moves the meta `pending_ack` to the end of `pending_ack_set_aside` and clears it, in one
    // transaction.
    void set_aside_pending_ack();

    // Closes the connection (after a copy of the log that is under way); later calls fail with
    // DatabaseError.
    void close();

  private:
    template <class F>
    auto _locked(F&& operation);
    template <class F>
    void _write(F&& operation);

    std::recursive_mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    std::shared_ptr<JournalCheckpoint> checkpoint_;
};

}  // namespace kavrel
