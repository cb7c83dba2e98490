#include "core/journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "core/channel_state.h"
#include "core/common.h"
#include "core/journal_vfs.h"
#include "core/private_files.h"
#include "core/text.h"

namespace kavrel {

DatabaseError::DatabaseError(const SQLite::Exception& error)
    : DatabaseError(error.what(), error.getExtendedErrorCode()) {}

namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    origin TEXT NOT NULL,
    channel TEXT NOT NULL,
    phone TEXT NOT NULL,
    message TEXT NOT NULL,
    status TEXT NOT NULL,
    created REAL NOT NULL,
    updated REAL NOT NULL,
    provider_id TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT '',
    batch_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS receipts (
    receipt_key TEXT PRIMARY KEY,
    body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
-- Jobs are never deleted, so the history grows for years: without these the newest-rows read
-- and the pending read (both run every few seconds) would scan the whole table. A journal made
-- before them gains them at its next opening.
CREATE INDEX IF NOT EXISTS jobs_created ON jobs (created);
CREATE INDEX IF NOT EXISTS jobs_status_origin_created ON jobs (status, origin, created);
)sql";

// A commit that leaves at least this many pages in the write-ahead log makes its copy into the
// database file owed: SQLite's own threshold for the copy a commit would otherwise make itself.
constexpr int LOG_COPY_PAGES = 1000;

// Called by SQLite after every commit of the journal's connection, in place of the copy that
// commit would make: it only says that the copy is owed.
int on_commit(void* checkpoint, sqlite3*, const char*, int log_pages) {
    if (log_pages >= LOG_COPY_PAGES) {
        static_cast<JournalCheckpoint*>(checkpoint)->owe();
    }
    return SQLITE_OK;
}

// The page cache of a batch insert. The ids are random, so almost every row of a batch dirties
// an index page of its own: 10,000 rows dirty some 8,000 pages of a year's history. A cache
// that holds them all keeps them from spilling into the log half-way, where each page would be
// written again at every later change. Used for the batch only, then given back.
constexpr std::int64_t BATCH_CACHE_KIB = 64 << 10;

// The columns of a Job, in the order read_job expects them.
#define JOB_COLUMNS \
    "id, origin, channel, phone, message, status, created, updated, provider_id, error, batch_id"

// The value a stored word names; a word that names none makes the row unreadable.
template <class Enum>
Enum stored_enum(std::optional<Enum> value, std::string_view column) {
    if (!value) {
        throw DatabaseError("stored job " + std::string(column) + " is not a known word");
    }
    return *value;
}

Job read_job(SQLite::Statement& query) {
    return Job{
        .id = query.getColumn(0).getString(),
        .origin = stored_enum(job_origin_of(query.getColumn(1).getString()), "origin"),
        .channel = stored_enum(channel_of(query.getColumn(2).getString()), "channel"),
        .phone = query.getColumn(3).getString(),
        .message = query.getColumn(4).getString(),
        .status = stored_enum(job_status_of(query.getColumn(5).getString()), "status"),
        .created = query.getColumn(6).getDouble(),
        .updated = query.getColumn(7).getDouble(),
        .provider_id = query.getColumn(8).getString(),
        .error = query.getColumn(9).getString(),
        .batch_id = query.getColumn(10).getString(),
    };
}

std::optional<Job> first_job(SQLite::Statement& query) {
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return read_job(query);
}

void bind(SQLite::Statement& query, int index, std::string_view text) {
    query.bind(index, std::string(text));
}

// A new row as enqueueing makes it: phone and text validated, status queued, no provider id
// and no error yet.
Job queued_job(std::string id, JobOrigin origin, Channel channel, const std::string& phone,
               const std::string& message, std::string_view batch_id, double created,
               double updated) {
    return Job{
        .id = std::move(id),
        .origin = origin,
        .channel = channel,
        .phone = phone_number(Json(phone)),
        .message = message_text(Json(message)),
        .status = JobStatus::queued,
        .created = created,
        .updated = updated,
        .provider_id = {},
        .error = {},
        .batch_id = std::string(batch_id),
    };
}

// JSON text with every non-ASCII character as a \u escape. Bytes that are not UTF-8 (a failure
// text from outside can carry them) become U+FFFD rather than making the write fail: losing a
// receipt over one stray byte would be far worse.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Json parse_stored(const std::string& text, std::string_view what) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error&) {
        throw DatabaseError("stored " + std::string(what) + " is not valid JSON");
    }
}

void store_meta(SQLite::Database& db, std::string_view key, const Json& value) {
    SQLite::Statement query(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    bind(query, 1, key);
    query.bind(2, json_text(value));
    query.exec();
}

void store_update(SQLite::Database& db, const JobUpdate& change) {
    SQLite::Statement query(
        db, "UPDATE jobs SET status = ?, provider_id = ?, error = ?, updated = ? WHERE id = ?");
    bind(query, 1, word(change.status));
    bind(query, 2, std::string_view(change.provider_id));
    bind(query, 3, std::string_view(change.error));
    query.bind(4, wall_clock_seconds());
    bind(query, 5, std::string_view(change.job_id));
    query.exec();
}

// A setting of the connection changed for one call: its earlier value is put back when the
// call ends, however it ends. Only for the fixed names used here, never for outside text.
class ScopedPragma {
  public:
    ScopedPragma(SQLite::Database& db, std::string name, std::int64_t value)
        : db_(db), name_(std::move(name)), saved_(db.execAndGet("PRAGMA " + name_).getInt64()) {
        set(value);
    }
    ~ScopedPragma() {
        try {
            set(saved_);
        } catch (const SQLite::Exception&) {
            // Setting the value does no I/O; should it fail all the same, the connection only
            // keeps a larger cache.
        }
    }
    ScopedPragma(const ScopedPragma&) = delete;
    ScopedPragma& operator=(const ScopedPragma&) = delete;

  private:
    void set(std::int64_t value) { db_.exec("PRAGMA " + name_ + " = " + std::to_string(value)); }

    SQLite::Database& db_;
    std::string name_;
    std::int64_t saved_;
};

// The SQL that stores `rows` jobs in one statement. What the rows of one mailing share is one
// parameter for all of them (?1 to ?7); each row's own id, phone, text and creation time follow.
// OR ROLLBACK lets SQLite store many rows without first saving every page they change for the
// undoing of the statement alone: a failure undoes the whole transaction, as the caller's would.
std::string insert_sql(std::size_t rows) {
    std::string sql = "INSERT OR ROLLBACK INTO jobs (" JOB_COLUMNS ") VALUES ";
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t own = 8 + row * 4;
        sql += (row == 0 ? "(?" : ", (?") + std::to_string(own) + ", ?1, ?2, ?" +
               std::to_string(own + 1) + ", ?" + std::to_string(own + 2) + ", ?3, ?" +
               std::to_string(own + 3) + ", ?4, ?5, ?6, ?7)";
    }
    return sql;
}

// The insert of `rows` whole jobs at a time, all alike but for their id, phone, text and
// creation time (one job, or the rows of one mailing). It binds the jobs' texts without the copy
// a plain bind makes, so each job must stay alive and unchanged until the next call or the end
// of the insert.
class JobInsert {
  public:
    JobInsert(SQLite::Database& db, std::size_t rows, const Job& alike)
        : rows_(rows), query_(db, insert_sql(rows)) {
        bind(query_, 1, word(alike.origin));
        bind(query_, 2, word(alike.channel));
        bind(query_, 3, word(alike.status));
        query_.bind(4, alike.updated);
        query_.bindNoCopy(5, alike.provider_id);
        query_.bindNoCopy(6, alike.error);
        query_.bindNoCopy(7, alike.batch_id);
    }

    // Stores the `rows` jobs from `first` on. Resetting the statement keeps its bound values:
    // only the jobs' own are bound again.
    void operator()(const Job* first) {
        query_.reset();
        for (std::size_t row = 0; row < rows_; ++row) {
            const Job& job = first[row];
            const int own = 8 + static_cast<int>(row) * 4;
            query_.bindNoCopy(own, job.id);
            query_.bindNoCopy(own + 1, job.phone);
            query_.bindNoCopy(own + 2, job.message);
            query_.bind(own + 3, job.created);
        }
        query_.exec();
    }

  private:
    const std::size_t rows_;
    SQLite::Statement query_;
};

// Stores jobs that differ only in their id, phone, text and creation time, as the rows of one
// mailing do, many to a statement: each run of a statement opens the table and its indexes and
// closes them again, a cost that statements of one row pay for every row.
void insert_alike(SQLite::Database& db, const std::vector<Job>& jobs) {
    const std::size_t whole = jobs.size() / Journal::ROWS_PER_INSERT * Journal::ROWS_PER_INSERT;
    if (whole > 0) {
        JobInsert insert(db, Journal::ROWS_PER_INSERT, jobs.front());
        for (std::size_t i = 0; i < whole; i += Journal::ROWS_PER_INSERT) {
            insert(&jobs[i]);
        }
    }
    if (whole < jobs.size()) {
        JobInsert(db, jobs.size() - whole, jobs.front())(&jobs[whole]);
    }
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, 32> digest;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const unsigned char b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

// Runs `operation` on the open connection under the lock, with SQLite's failures as
// DatabaseError.
template <class F>
auto Journal::_locked(F&& operation) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        throw DatabaseError("the journal is closed");
    }
    try {
        return operation(*db_);
    } catch (const SQLite::Exception& error) {
        throw DatabaseError(error);
    }
}

// Runs `operation` as one transaction: committed when it returns, rolled back when anything in
// it throws (the Transaction's destructor does the rollback).
template <class F>
void Journal::_write(F&& operation) {
    _locked([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        operation(db);
        transaction.commit();
    });
}

Journal::Journal(const std::filesystem::path& path)
    : checkpoint_(std::make_shared<JournalCheckpoint>(path)) {
    std::lock_guard lock(mutex_);
    // The jobs hold phones, texts and lease tokens. SQLite gives its write-ahead log and its
    // shared memory the database's own permissions when it makes them; ones left from a run
    // before may be wider.
    make_private_file(path);
    for (const char* companion : {"-wal", "-shm"}) {
        std::filesystem::path file = path;
        tighten_private_file(file += companion);
    }
    try {
        db_ = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 0,
            journal_vfs());
        // The first statement reads the file header: a file that is not a database fails here.
        db_->exec("PRAGMA journal_mode = WAL");
        // Also what the VFS that gathers the log's writes needs: a sync at every commit.
        db_->exec("PRAGMA synchronous = FULL");
        // Replaces SQLite's copy at commit (so no `PRAGMA wal_autocheckpoint` may follow: it
        // would put that copy back).
        sqlite3_wal_hook(db_->getHandle(), &on_commit, checkpoint_.get());
    } catch (const SQLite::Exception& error) {
        db_.reset();
        throw DatabaseError(error);
    }
    try {
        _write([](SQLite::Database& db) { db.exec(SCHEMA); });
        // A job still `sending` was cut off mid-hand-over: it may or may not have reached the
        // messenger, so it must never be picked again on the program's own initiative.
        _write([](SQLite::Database& db) {
            SQLite::Statement query(
                db, "UPDATE jobs SET status = ?, error = ?, updated = ? WHERE status = ?");
            bind(query, 1, word(JobStatus::uncertain));
            bind(query, 2, INTERRUPTED_SEND_ERROR);
            query.bind(3, wall_clock_seconds());
            bind(query, 4, word(JobStatus::sending));
            query.exec();
        });
    } catch (...) {
        db_.reset();
        throw;
    }
}

Journal::~Journal() {
    checkpoint_->close();
}

std::string Journal::enqueue(Channel channel, std::string_view phone, std::string_view message,
                             JobOrigin origin, std::string_view batch_id, std::string_view job_id) {
    const double at = wall_clock_seconds();
    const Job job = queued_job(job_id.empty() ? random_uuid_hex() : std::string(job_id), origin,
                               channel, std::string(phone), std::string(message), batch_id, at, at);
    _write([&](SQLite::Database& db) { JobInsert(db, 1, job)(&job); });
    return job.id;
}

std::vector<Job> Journal::rows(std::size_t limit) {
    return _locked([&](SQLite::Database& db) {
        SQLite::Statement query(db,
                                "SELECT " JOB_COLUMNS " FROM jobs ORDER BY created DESC LIMIT ?");
        query.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        std::vector<Job> jobs;
        while (query.executeStep()) {
            jobs.push_back(read_job(query));
        }
        return jobs;
    });
}

std::optional<Job> Journal::job(std::string_view job_id) {
    return _locked([&](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT " JOB_COLUMNS " FROM jobs WHERE id = ?");
        bind(query, 1, job_id);
        return first_job(query);
    });
}

std::optional<Job> Journal::pending(bool batch_active, std::string_view batch_id) {
    const std::string_view mailing = batch_active ? batch_id : std::string_view();
    return _locked([&](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT " JOB_COLUMNS
                                    " FROM jobs WHERE status = ? AND origin = ?"
                                    " AND (? = '' OR batch_id = ?)"
                                    " ORDER BY created LIMIT 1");
        bind(query, 1, word(JobStatus::queued));
        bind(query, 2, word(batch_active ? JobOrigin::excel : JobOrigin::manual));
        bind(query, 3, mailing);
        bind(query, 4, mailing);
        return first_job(query);
    });
}

void Journal::update(std::string_view job_id, JobStatus status, std::string_view provider_id,
                     std::string_view error) {
    update(JobUpdate{std::string(job_id), status, std::string(provider_id), std::string(error)});
}

void Journal::update(const JobUpdate& change) {
    _write([&](SQLite::Database& db) { store_update(db, change); });
}

void Journal::enqueue_batch(Channel channel, const std::vector<BatchRow>& rows,
                            std::string_view batch_id) {
    const double at = wall_clock_seconds();
    std::vector<std::string> ids = random_uuid_hexes(rows.size());
    std::vector<Job> jobs;
    jobs.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // One-microsecond steps keep the mailing in workbook order when the queue is read by
        // creation time.
        jobs.push_back(queued_job(std::move(ids[i]), JobOrigin::excel, channel, rows[i].phone,
                                  rows[i].message, batch_id, at + static_cast<double>(i) * 0.000001,
                                  at));
    }
    _locked([&](SQLite::Database& db) {
        const ScopedPragma cache(db, "cache_size", -BATCH_CACHE_KIB);
        // The commit is durable once the log holds it; the copy of its pages into the database
        // file is left to `checkpoint`.
        _write([&](SQLite::Database& db) {
            insert_alike(db, jobs);
            store_meta(db, meta_key::batch_id, Json(std::string(batch_id)));
        });
    });
}

bool Journal::checkpoint_owed() const {
    return checkpoint_->owed();
}

void Journal::checkpoint() {
    checkpoint_->run();
}

void Journal::cancel_batch(std::string_view batch_id) {
    _write([&](SQLite::Database& db) {
        SQLite::Statement query(
            db, "UPDATE jobs SET status = ?, updated = ? WHERE batch_id = ? AND status = ?");
        bind(query, 1, word(JobStatus::cancelled));
        query.bind(2, wall_clock_seconds());
        bind(query, 3, batch_id);
        bind(query, 4, word(JobStatus::queued));
        query.exec();
    });
}

Json Journal::meta(std::string_view key, const Json& fallback) {
    return _locked([&](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT value FROM meta WHERE key = ?");
        bind(query, 1, key);
        if (!query.executeStep()) {
            return fallback;
        }
        return parse_stored(query.getColumn(0).getString(), "meta value");
    });
}

void Journal::set_meta(std::string_view key, const Json& value) {
    _write([&](SQLite::Database& db) { store_meta(db, key, value); });
}

std::string Journal::receipt_key(std::string_view token, std::string_view job_id) {
    return sha256_hex(sha256_hex(token) + std::string(job_id));
}

std::optional<Json> Journal::receipt(std::string_view key) {
    return _locked([&](SQLite::Database& db) -> std::optional<Json> {
        SQLite::Statement query(db, "SELECT body FROM receipts WHERE receipt_key = ?");
        bind(query, 1, key);
        if (!query.executeStep()) {
            return std::nullopt;
        }
        return parse_stored(query.getColumn(0).getString(), "receipt");
    });
}

void Journal::save_receipt(std::string_view key, const Json& receipt, const Json& pending,
                           const std::optional<JobUpdate>& row) {
    _write([&](SQLite::Database& db) {
        SQLite::Statement query(
            db, "INSERT OR REPLACE INTO receipts (receipt_key, body) VALUES (?, ?)");
        bind(query, 1, key);
        query.bind(2, json_text(receipt));
        query.exec();
        store_meta(db, meta_key::pending_ack, pending);
        if (row) {
            store_update(db, *row);
        }
    });
}

bool Journal::clear_pending_ack(const Json& sent) {
    bool cleared = false;
    _write([&](SQLite::Database& db) {
        if (meta(meta_key::pending_ack) == sent) {
            store_meta(db, meta_key::pending_ack, nullptr);
            cleared = true;
        }
    });
    return cleared;
}

void Journal::set_aside_pending_ack() {
    _write([&](SQLite::Database& db) {
        Json set_aside = meta(meta_key::pending_ack_set_aside, Json::array());
        if (!set_aside.is_array()) {
            set_aside = Json::array({std::move(set_aside)});
        }
        set_aside.push_back(meta(meta_key::pending_ack));
        store_meta(db, meta_key::pending_ack_set_aside, set_aside);
        store_meta(db, meta_key::pending_ack, nullptr);
    });
}

void Journal::close() {
    // First, so that the journal's connection is the last one to go: closing the last
    // connection copies what is left in the log and removes it.
    checkpoint_->close();
    std::lock_guard lock(mutex_);
    db_.reset();
}

}  // namespace kavrel
