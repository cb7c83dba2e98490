#include "core/journal_vfs.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace kavrel {
namespace {

class JournalVfsTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return dir_ / "log.sqlite3"; }

    // A connection as the journal opens it: its log's writes gathered, a sync at every commit.
    SQLite::Database gathered() const {
        SQLite::Database db(file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, journal_vfs());
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = FULL");
        db.exec("CREATE TABLE IF NOT EXISTS rows (n INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        db.exec("CREATE INDEX IF NOT EXISTS rows_body ON rows (body)");
        return db;
    }
    // A second connection on the platform's own VFS, as the journal's checkpoint opens it.
    SQLite::Database platform() const { return SQLite::Database(file(), SQLite::OPEN_READWRITE); }

    // The log's checkpoint sequence number (the big-endian word at byte 12 of its header), which
    // grows by one each time the log is started again.
    std::uint32_t log_sequence() const {
        const std::string header = test::read_file(file().string() + "-wal").substr(0, 32);
        std::uint32_t sequence = 0;
        for (int i = 12; i < 16; ++i) {
            sequence = sequence << 8 | static_cast<unsigned char>(header[i]);
        }
        return sequence;
    }

    test::TempDir dir_;
};

// A text of 300 bytes that names its row, so that the index on it is in random order.
std::string body(int n) {
    return std::to_string(n * 7919 % 10007) + std::string(300, 'a' + n % 26);
}

void insert_rows(SQLite::Database& db, int from, int to) {
    SQLite::Statement insert(db, "INSERT INTO rows (n, body) VALUES (?, ?)");
    for (int n = from; n < to; ++n) {
        insert.reset();
        insert.bind(1, n);
        insert.bind(2, body(n));
        insert.exec();
    }
}

// Every row in [0, count) is there with its own body, and the file is sound.
void expect_rows(SQLite::Database& db, int count) {
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM rows").getInt(), count);
    SQLite::Statement mismatched(db, "SELECT n, body FROM rows");
    int wrong = 0;
    while (mismatched.executeStep()) {
        wrong += mismatched.getColumn(1).getString() != body(mismatched.getColumn(0).getInt());
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(JournalVfsTest, ATransactionLargerThanItsCacheReadsBackWhatItWroteToTheLog) {
    // With room for ten pages, the transaction writes pages into the log long before it commits,
    // reads them back from there, and writes some of them over again in place.
    SQLite::Database db = gathered();
    db.exec("PRAGMA cache_size = 10");
    SQLite::Transaction transaction(db);
    insert_rows(db, 0, 3000);
    expect_rows(db, 3000);
    transaction.commit();

    SQLite::Database other = platform();
    expect_rows(other, 3000);
}

TEST_F(JournalVfsTest, CommitsAfterACopyIntoTheFileStartTheLogAgainAndKeepEveryRow) {
    // Each copy of the whole log into the file lets the next commit write the log from its
    // start again, over the older frames.
    SQLite::Database db = gathered();
    SQLite::Database copier = platform();
    std::uint32_t first_sequence = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            SQLite::Transaction transaction(db);
            insert_rows(db, round * 400, (round + 1) * 400);
            transaction.commit();
        }
        if (round == 0) {
            first_sequence = log_sequence();
        }
        copier.exec("PRAGMA wal_checkpoint(PASSIVE)");
        expect_rows(copier, (round + 1) * 400);
    }
    EXPECT_EQ(log_sequence(), first_sequence + 4);  // started again after each copy
    expect_rows(db, 2000);
}

}  // namespace
}  // namespace kavrel
