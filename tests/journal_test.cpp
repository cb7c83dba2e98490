/*
 * Tests the journal, a SQLite-backed store of jobs, receipts and JSON meta values, against a real
 * database file in each test's own directory. Tests drive the public calls, then read the outcome
 * back through the journal or through a second plain connection, which also plants the triggers,
 * unknown words and broken JSON that set up failures. Scope matters in several tests: one Journal
 * has to be gone before the file is edited or reopened, because opening itself changes things,
 * such as turning interrupted sends uncertain or adding missing indexes. Refused input is expected
 * as AppError and database failures as DatabaseError, with the store unchanged after either.
 */
#include "core/journal.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/app_error.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using ::testing::ElementsAre;

// Written with a plus, spaces, brackets and dashes on purpose, so that a test storing it also
// shows the normalising to bare digits.
constexpr const char* PHONE = "+7 (912) 345-67-89";
constexpr const char* NORMALISED_PHONE = "79123456789";

// GoogleTest builds a new fixture for each test, so no rows or meta values pass from one test to
// another. The Journal is left to the test bodies because many of them must choose when it is
// opened, closed or opened a second time.
class JournalTest : public ::testing::Test {
  protected:
    // Only names the path: nothing exists there until a Journal has been opened. raw() opens
    // without SQLite's create flag, so it throws if a test calls it before that.
    std::filesystem::path file() const { return dir_ / "queue.sqlite3"; }

    // A second, plain connection for setting up states and failures the journal's own
    // operations cannot make.
    SQLite::Database raw() const { return SQLite::Database(file(), SQLite::OPEN_READWRITE); }
    // The jobs found in the database file alone, as a copy of it (named `name`) without its log
    // shows.
    int jobs_in_file(const std::string& name) const {
        // Copies the main file without its -wal companion, so commits still waiting in the log are
        // missing from the count. copy_file refuses to overwrite, so each call within a test needs
        // a name of its own.
        std::filesystem::copy_file(file(), dir_ / name);
        SQLite::Database copy(dir_ / name, SQLite::OPEN_READONLY);
        return copy.execAndGet("SELECT count(*) FROM jobs").getInt();
    }

    // Belongs to the fixture, so it outlives each Journal and connection declared in a test body;
    // those are closed before its destructor runs.
    test::TempDir dir_;
};

// Pads a small number with zeros to the 32 characters of a job id: job_id(7) is 31 zeros and a 7,
// job_id(100) is 29 zeros and 100. Meant for numbers from zero up, as a minus sign would land in
// the middle. Batch ids in these tests are made the same way.
std::string job_id(int n) {
    std::string id = std::to_string(n);
    return std::string(32 - id.size(), '0') + id;
}

// Keeps order and duplicates, so that comparing the result with a set of the same ids reveals a
// repeated one.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> result;
    for (const Job& job : jobs) {
        result.push_back(job.id);
    }
    return result;
}

TEST_F(JournalTest, EnqueueStoresNormalisedQueuedJob) {
    Journal journal(file());
    const std::string id =
        journal.enqueue(Channel::max, PHONE, "a\r\nb", JobOrigin::hosting, "", job_id(1));
    EXPECT_EQ(id, job_id(1));
    const auto job = journal.job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->origin, JobOrigin::hosting);
    EXPECT_EQ(job->channel, Channel::max);
    EXPECT_EQ(job->phone, NORMALISED_PHONE);
    EXPECT_EQ(job->message, "a\nb");
    EXPECT_EQ(job->status, JobStatus::queued);
    // A new row carries one timestamp in both fields; they part only when something changes the
    // row later.
    EXPECT_EQ(job->created, job->updated);
    // std::time counts whole seconds while the stored time has a fraction, so the tolerance has to
    // cover the truncation as well as a slow run.
    EXPECT_NEAR(job->created, std::time(nullptr), 5);
    EXPECT_EQ(job->provider_id, "");
    EXPECT_EQ(job->error, "");
    EXPECT_EQ(job->batch_id, "");

    // Without a given id every job gets a fresh 32-digit lowercase hexadecimal one.
    const std::string first = journal.enqueue(Channel::whatsapp, PHONE, "x");
    // An id passed as an empty string counts as not given, so this call has to draw a fresh one
    // too.
    const std::string second =
        journal.enqueue(Channel::whatsapp, PHONE, "x", JobOrigin::manual, "", "");
    // Checked by hand: GoogleTest's regular expressions on Windows know no classes or counts.
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(id.size(), 32u) << id;
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << id;
    }
    EXPECT_NE(first, second);
    // The first call named no origin, so this pins manual as the default.
    EXPECT_EQ(journal.job(first)->origin, JobOrigin::manual);
}

#ifndef _WIN32
// Windows has no such mode bits: there the files are private through the ACL of the user's folder.
TEST_F(JournalTest, TheDatabaseAndItsLogAreTheOwnersAloneWhateverTheUmask) {
    // In WAL mode the -wal and -shm files exist while a connection is open, so the Journal below
    // has to stay alive while the three modes are read.
    const std::filesystem::path files[] = {file(), file().string() + "-wal",
                                           file().string() + "-shm"};
    // Under 022 a file requested as 0666 comes out as 0644, and under 000 as 0666; getting 0600 in
    // both rounds shows that the result does not hang on the mask. The trace prints the mask in
    // decimal, so 022 appears as 18.
    for (const mode_t mask : {022, 000}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const test::Umask umask(mask);
        // The second round needs files created under its own mask, not ones whose modes the first
        // round already settled. The mask is therefore set before the directory is made anew.
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        Journal journal(file());
        journal.enqueue(Channel::whatsapp, PHONE, "текст");
        for (const auto& path : files) {
            EXPECT_EQ(test::permissions_of(path), 0600) << path;
        }
        // Found wider, as files restored from a backup or left by an older version may be.
        for (const auto& path : files) {
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        }
        // Opened while the first Journal is still alive, so all three files exist with the widened
        // mode and the opening has to narrow each of them.
        Journal again(file());
        for (const auto& path : files) {
            EXPECT_EQ(test::permissions_of(path), 0600) << path;
        }
    }
}
#endif

TEST_F(JournalTest, DuplicateIdIsADatabaseErrorAndKeepsTheEarlierRow) {
    Journal journal(file());
    journal.enqueue(Channel::max, PHONE, "first", JobOrigin::hosting, "", job_id(7));
    // Copied out before the clash, so the later comparison covers every field of the row and not
    // just its id.
    const Job before = *journal.job(job_id(7));
    try {
        journal.enqueue(Channel::whatsapp, "+44 20 7946 0958", "second", JobOrigin::manual, "",
                        job_id(7));
        FAIL() << "duplicate id accepted";
    } catch (const AppError&) {
        // This handler stands first, so an error that were also an AppError would end here and
        // fail the test. Callers can rely on the two kinds being told apart.
        FAIL() << "a database failure must not be an AppError";
    } catch (const DatabaseError& error) {
        // This is SQLite's extended result code, which names the primary key as the broken
        // constraint; the plain SQLITE_CONSTRAINT would not match.
        EXPECT_EQ(error.code, SQLITE_CONSTRAINT_PRIMARYKEY);
    }
    EXPECT_EQ(*journal.job(job_id(7)), before);
    EXPECT_EQ(journal.rows().size(), 1u);
}

TEST_F(JournalTest, RefusedInputStoresNothing) {
    Journal journal(file());
    // A known value planted up front shows whether a refused batch got as far as recording its own
    // id.
    journal.set_meta(meta_key::batch_id, "old");
    struct Case {
        const char* name;
        std::function<void()> operation;
        // Null where the wording is not part of the check; the status is compared for every case.
        const char* message;
    };
    // channel_named is called inside the lambdas, so that an error it throws for an unknown word
    // is raised within the loop's try block and not while this table is being built.
    const std::vector<Case> cases = {
        {"unknown channel", [&] { journal.enqueue(channel_named("telegram"), PHONE, "x"); },
         "Неизвестный канал."},
        {"channel in capitals", [&] { journal.enqueue(channel_named("MAX"), PHONE, "x"); },
         "Неизвестный канал."},
        {"invalid phone", [&] { journal.enqueue(Channel::max, "12", "x"); }, nullptr},
        {"empty text", [&] { journal.enqueue(Channel::max, PHONE, "  "); }, nullptr},
        {"batch on unknown channel",
         [&] {
             journal.enqueue_batch(channel_named("sms"), {{PHONE, "x"}}, job_id(1));
         },
         "Неизвестный канал."},
        {"batch with invalid third phone",
         [&] {
             // Two good rows come before the bad one, so a journal that stored rows while still
             // checking them would leave two behind.
             journal.enqueue_batch(Channel::max, {{PHONE, "a"}, {PHONE, "b"}, {"abc", "c"}},
                                   job_id(2));
         },
         nullptr},
        {"batch with empty text",
         [&] {
             journal.enqueue_batch(Channel::max, {{PHONE, "a"}, {PHONE, ""}}, job_id(3));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.operation();
            ADD_FAILURE() << "accepted";
        } catch (const AppError& error) {
            EXPECT_EQ(error.status, status::unprocessable);
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
        // The cases share one journal, so the store is checked after each of them; a leftover row
        // is then blamed on the case that made it.
        EXPECT_TRUE(journal.rows().empty());
        EXPECT_EQ(journal.meta(meta_key::batch_id), "old");
    }
}

TEST_F(JournalTest, OpeningTurnsInterruptedSendsUncertainAndNothingElse) {
    {
        Journal journal(file());
        for (int n = 1; n <= 5; ++n) {
            journal.enqueue(Channel::max, PHONE, "m", JobOrigin::hosting, "", job_id(n));
        }
        // Carries both a provider id and an older error: opening has to replace the error yet keep
        // the provider id, which is checked separately below.
        journal.update(job_id(1), JobStatus::sending, "provider-1", "old error");
        journal.update(job_id(2), JobStatus::submitted, "provider-2");
        journal.update(job_id(3), JobStatus::failed, "", "refused");
        // The second interrupted send, with empty texts, shows that every sending row is converted
        // and not just the first one found.
        journal.update(job_id(5), JobStatus::sending);
    }
    // Sets every timestamp to a value the clock cannot give, while no Journal is open. After the
    // reopening, a row still at 1.0 was not touched, and a converted one must show the current
    // time.
    raw().exec("UPDATE jobs SET updated = 1.0");
    const double before_open = std::time(nullptr) - 1;

    Journal journal(file());
    for (const int n : {1, 5}) {
        const Job job = *journal.job(job_id(n));
        EXPECT_EQ(job.status, JobStatus::uncertain);
        EXPECT_EQ(job.error, INTERRUPTED_SEND_ERROR);
        EXPECT_GE(job.updated, before_open);
    }
    EXPECT_EQ(journal.job(job_id(1))->provider_id, "provider-1");

    const Job submitted = *journal.job(job_id(2));
    EXPECT_EQ(submitted.status, JobStatus::submitted);
    EXPECT_EQ(submitted.provider_id, "provider-2");
    EXPECT_EQ(submitted.updated, 1.0);
    const Job failed = *journal.job(job_id(3));
    EXPECT_EQ(failed.status, JobStatus::failed);
    EXPECT_EQ(failed.error, "refused");
    EXPECT_EQ(failed.updated, 1.0);
    EXPECT_EQ(journal.job(job_id(4))->status, JobStatus::queued);
    EXPECT_EQ(journal.job(job_id(4))->updated, 1.0);
}

TEST_F(JournalTest, PendingPicksOldestQueuedJobOfTheMatchingOrigin) {
    Journal journal(file());
    EXPECT_FALSE(journal.pending());
    EXPECT_FALSE(journal.pending(true));

    // Oldest first: a hosted job, a mailing, a sent manual job, then two queued manual ones.
    journal.enqueue(Channel::max, PHONE, "hosted", JobOrigin::hosting, "", job_id(1));
    // The ids of a mailing's rows are drawn by the journal, so the checks below recognise these
    // rows by message; job_id(100) names the batch, not a row.
    journal.enqueue_batch(Channel::max, {{PHONE, "row 1"}, {PHONE, "row 2"}}, job_id(100));
    journal.enqueue(Channel::max, PHONE, "sent", JobOrigin::manual, "", job_id(2));
    journal.update(job_id(2), JobStatus::submitted, "p");
    journal.enqueue(Channel::max, PHONE, "manual 1", JobOrigin::manual, "", job_id(3));
    journal.enqueue(Channel::max, PHONE, "manual 2", JobOrigin::manual, "", job_id(4));

    // Without an argument only manual jobs count: job 1 is hosted, the two rows belong to a
    // mailing and job 2 is already submitted, so the older of the last two manual jobs is picked.
    EXPECT_EQ(journal.pending()->id, job_id(3));
    EXPECT_EQ(journal.pending(true)->message, "row 1");
    // Named, a mailing gets only its own rows, however old another mailing's are.
    journal.enqueue_batch(Channel::max, {{PHONE, "later row"}}, job_id(101));
    EXPECT_EQ(journal.pending(true, job_id(101))->message, "later row");
    EXPECT_EQ(journal.pending(true, job_id(100))->message, "row 1");
    // The batch id narrows only the search for mailing rows; when manual jobs are asked for it has
    // no effect.
    EXPECT_EQ(journal.pending(false, job_id(101))->id, job_id(3));
    journal.cancel_batch(job_id(101));

    journal.cancel_batch(job_id(100));
    EXPECT_FALSE(journal.pending(true));
    // Neither sending nor uncertain counts as pending. Picking up an uncertain job again could
    // send the same message twice.
    journal.update(job_id(3), JobStatus::sending);
    journal.update(job_id(4), JobStatus::uncertain);
    // Only the hosted job is still queued, and the local queue never picks it.
    EXPECT_EQ(journal.job(job_id(1))->status, JobStatus::queued);
    EXPECT_FALSE(journal.pending());
    EXPECT_FALSE(journal.pending(true));
}

TEST_F(JournalTest, EnqueueBatchKeepsRowOrderInMicrosecondSteps) {
    Journal journal(file());
    journal.enqueue_batch(Channel::whatsapp,
                          {{PHONE, "one"}, {"8 912 345 67 80", "two"}, {PHONE, "three"}},
                          job_id(9));
    std::vector<Job> jobs = journal.rows();
    ASSERT_EQ(jobs.size(), 3u);
    // rows() gives the newest first; reversing puts the batch back in the order it was passed in.
    std::reverse(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs[0].message, "one");
    EXPECT_EQ(jobs[1].message, "two");
    // The domestic leading 8 becomes the country code 7, so "8 912 345 67 80" is stored as
    // 79123456780.
    EXPECT_EQ(jobs[1].phone, "79123456780");
    EXPECT_EQ(jobs[2].message, "three");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].origin, JobOrigin::excel);
        EXPECT_EQ(jobs[i].channel, Channel::whatsapp);
        EXPECT_EQ(jobs[i].status, JobStatus::queued);
        EXPECT_EQ(jobs[i].batch_id, job_id(9));
        // Only the creation times are stepped. The update time is the same for the whole batch, so
        // it cannot be used to order its rows.
        EXPECT_EQ(jobs[i].updated, jobs[0].updated);
        // A double near today's epoch seconds resolves about 0.24 microseconds.
        EXPECT_NEAR(jobs[i].created - jobs[0].created, static_cast<double>(i) * 1e-6, 3e-7);
    }
    // The first row has an offset of zero, so its creation time is the batch's base time; rows two
    // and three follow one and two microseconds later.
    EXPECT_EQ(jobs[0].created, jobs[0].updated);
    const std::vector<std::string> all = ids(jobs);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 3u);
    EXPECT_EQ(journal.meta(meta_key::batch_id), job_id(9));
}

TEST_F(JournalTest, EnqueueBatchStoresEachRowsOwnTextsBesideWhatTheRowsShare) {
    Journal journal(file());
    journal.enqueue(Channel::max, PHONE, "before", JobOrigin::manual, "", job_id(1));
    // Enough rows for the ids to come from more than one draw of random bytes.
    std::vector<BatchRow> batch;
    // Even rows use the 8 (912) form and odd rows +7912, with seven digits from 1000000 up, so
    // both normalise alike: row 0 to 79121000000, row 1 to 79121000001. Every third row has a CRLF
    // to be turned into a single newline. A text bound to the wrong row would therefore show up in
    // the phone or the message.
    for (int i = 0; i < 1500; ++i) {
        const std::string digits = std::to_string(1000000 + i);
        batch.push_back({i % 2 == 0 ? "8 (912) " + digits : "+7912" + digits,
                         "Строка " + std::to_string(i) + (i % 3 == 0 ? "\r\nконец" : "")});
    }
    journal.enqueue_batch(Channel::whatsapp, batch, job_id(7));
    journal.enqueue(Channel::max, PHONE, "after", JobOrigin::hosting, "", job_id(2));

    // The limit is passed because the default would cut this off: 1500 rows and the two single
    // jobs make 1502.
    std::vector<Job> jobs = journal.rows(batch.size() + 2);
    ASSERT_EQ(jobs.size(), batch.size() + 2);
    EXPECT_EQ(jobs.front().message, "after");
    EXPECT_EQ(jobs.front().origin, JobOrigin::hosting);
    EXPECT_EQ(jobs.front().channel, Channel::max);
    EXPECT_EQ(jobs.back().message, "before");
    EXPECT_EQ(jobs.back().origin, JobOrigin::manual);
    EXPECT_EQ(jobs.back().batch_id, "");
    // The list runs "after", row 1499 down to row 0, "before". Reading it backwards, the +1 skips
    // "before" and the -1 stops short of "after", leaving rows 0 to 1499.
    jobs = std::vector<Job>(jobs.rbegin() + 1, jobs.rend() - 1);  // the mailing, in row order
    std::set<std::string> seen;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string digits = std::to_string(1000000 + i);
        EXPECT_EQ(jobs[i].phone, "7912" + digits);
        EXPECT_EQ(jobs[i].message, "Строка " + std::to_string(i) + (i % 3 == 0 ? "\nконец" : ""));
        EXPECT_EQ(jobs[i].origin, JobOrigin::excel);
        EXPECT_EQ(jobs[i].channel, Channel::whatsapp);
        EXPECT_EQ(jobs[i].status, JobStatus::queued);
        EXPECT_EQ(jobs[i].batch_id, job_id(7));
        EXPECT_EQ(jobs[i].provider_id, "");
        EXPECT_EQ(jobs[i].error, "");
        EXPECT_EQ(jobs[i].updated, jobs[0].updated);
        EXPECT_EQ(jobs[i].id.size(), 32u);
        EXPECT_EQ(jobs[i].id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Ids drawn by the journal have a fixed 4 at index 12, so not all 32 digits are random.
        // Ids handed in by a caller are not held to this: job_id(1) has a zero there and is
        // accepted.
        EXPECT_EQ(jobs[i].id[12], '4') << jobs[i].id;
        seen.insert(jobs[i].id);
    }
    // A set drops repeats, so equal sizes mean that 1500 different ids were drawn.
    EXPECT_EQ(seen.size(), batch.size());
    // Stored as text, as every other writer of these columns stores them.
    EXPECT_EQ(raw()
                  .execAndGet("SELECT count(*) FROM jobs WHERE typeof(id) != 'text' OR "
                              "typeof(phone) != 'text' OR typeof(message) != 'text' OR "
                              "typeof(provider_id) != 'text' OR typeof(error) != 'text' OR "
                              "typeof(batch_id) != 'text' OR typeof(origin) != 'text'")
                  .getInt(),
              0);
}

TEST_F(JournalTest, EnqueueBatchStoresEveryRowAcrossTheStatementsThatHoldIt) {
    // Around the number of rows one statement stores: fewer, exactly one statement, one more, and
    // several with a remainder.
    constexpr std::size_t per_insert = Journal::ROWS_PER_INSERT;
    Journal journal(file());
    int mailing = 0;
    for (const std::size_t count :
         {std::size_t{1}, per_insert - 1, per_insert, per_insert + 1, 3 * per_insert - 1}) {
        SCOPED_TRACE(count);
        std::vector<BatchRow> batch;
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back({"+7912" + std::to_string(1000000 + i), "row " + std::to_string(i)});
        }
        // Rows of the earlier rounds stay in the table, so each round takes a batch id of its own
        // to tell its rows from theirs.
        const std::string batch_id = job_id(++mailing);
        journal.enqueue_batch(Channel::whatsapp, batch, batch_id);

        std::vector<Job> jobs;
        // The batch just stored is the newest, so the limit has to cover only that one. The
        // largest has 3 * ROWS_PER_INSERT - 1 rows, which fits up to 333 rows per statement (998
        // rows); a larger constant needs a larger limit here.
        for (const Job& job : journal.rows(1000)) {
            if (job.batch_id == batch_id) {
                jobs.insert(jobs.begin(), job);  // into row order
            }
        }
        ASSERT_EQ(jobs.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(jobs[i].phone, "7912" + std::to_string(1000000 + i));
            EXPECT_EQ(jobs[i].message, "row " + std::to_string(i));
            EXPECT_EQ(jobs[i].channel, Channel::whatsapp);
            EXPECT_EQ(jobs[i].status, JobStatus::queued);
            EXPECT_EQ(jobs[i].updated, jobs[0].updated);
        }
    }
}

TEST_F(JournalTest, CancelBatchTouchesOnlyQueuedRowsOfThatBatch) {
    Journal journal(file());
    journal.enqueue_batch(Channel::max, {{PHONE, "a"}, {PHONE, "b"}, {PHONE, "c"}}, job_id(1));
    journal.enqueue_batch(Channel::max, {{PHONE, "other"}}, job_id(2));
    std::vector<Job> jobs = journal.rows();  // other, c, b, a
    // Row c has left the queue, so cancelling must not touch it: the message is already with the
    // provider.
    journal.update(jobs[1].id, JobStatus::submitted, "provider-c");
    // Row b stays queued but carries an error text, which shows that cancelling changes the status
    // and time without wiping the reason recorded earlier.
    journal.update(jobs[2].id, JobStatus::queued, "", "Сначала подключите аккаунт.");
    // Read again after the two updates, so the comparisons below start from the state just before
    // the cancelling.
    jobs = journal.rows();

    journal.cancel_batch(job_id(1));
    const std::vector<Job> after = journal.rows();
    EXPECT_EQ(after[0], jobs[0]);  // the other batch
    EXPECT_EQ(after[1], jobs[1]);  // submitted
    for (const int i : {2, 3}) {
        EXPECT_EQ(after[i].status, JobStatus::cancelled);
        EXPECT_GE(after[i].updated, jobs[i].updated);
        EXPECT_EQ(after[i].provider_id, jobs[i].provider_id);
        EXPECT_EQ(after[i].error, jobs[i].error);
    }
    EXPECT_EQ(after[2].error, "Сначала подключите аккаунт.");
}

TEST_F(JournalTest, UpdateOverwritesProviderIdAndError) {
    Journal journal(file());
    journal.enqueue(Channel::max, PHONE, "m", JobOrigin::manual, "", job_id(1));
    journal.update(job_id(1), JobStatus::submitted, "provider", "error");
    const Job sent = *journal.job(job_id(1));
    EXPECT_EQ(sent.provider_id, "provider");
    EXPECT_EQ(sent.error, "error");

    // Leaving out the provider id and error means writing empty strings, not keeping the old ones.
    // A caller that wants to keep them has to pass them again.
    journal.update(job_id(1), JobStatus::queued);
    const Job requeued = *journal.job(job_id(1));
    EXPECT_EQ(requeued.status, JobStatus::queued);
    EXPECT_EQ(requeued.provider_id, "");
    EXPECT_EQ(requeued.error, "");
    EXPECT_GE(requeued.updated, sent.updated);

    journal.update(job_id(2), JobStatus::failed);  // unknown: no error, no row
    EXPECT_FALSE(journal.job(job_id(2)));
    EXPECT_EQ(journal.rows().size(), 1u);
}

TEST_F(JournalTest, RowsReturnsTheNewestFirstUpToTheLimit) {
    Journal journal(file());
    EXPECT_TRUE(journal.rows().empty());
    // 600 rows and one more job make 601, enough to go past the default limit of 500.
    std::vector<BatchRow> batch(600, BatchRow{PHONE, "m"});
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].message = "row " + std::to_string(i);
    }
    journal.enqueue_batch(Channel::max, batch, job_id(1));
    journal.enqueue(Channel::max, PHONE, "newest");

    const std::vector<Job> jobs = journal.rows();
    ASSERT_EQ(jobs.size(), 500u);
    EXPECT_EQ(jobs[0].message, "newest");
    // The newest job takes index 0 and the batch fills the rest backwards: index k holds row 600 -
    // k, so index 1 is row 599 and index 499 is row 101.
    EXPECT_EQ(jobs[1].message, "row 599");
    EXPECT_EQ(jobs[499].message, "row 101");
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        // Strictly greater: equal creation times would leave the order of rows undefined, which is
        // why the rows of a batch are spaced apart.
        EXPECT_GT(jobs[i - 1].created, jobs[i].created);
    }
    EXPECT_EQ(journal.rows(2).size(), 2u);
    EXPECT_EQ(journal.rows(0).size(), 0u);
    EXPECT_EQ(journal.rows(10000).size(), 601u);
}

TEST_F(JournalTest, MetaTellsStoredNullFromAbsent) {
    Journal journal(file());
    // A key that was never stored gives the caller's fallback, or null when none is passed.
    EXPECT_EQ(journal.meta("never", 7), 7);
    EXPECT_TRUE(journal.meta("never").is_null());
    journal.set_meta(meta_key::pending_ack, nullptr);
    // A stored null comes back as null and does not give way to the fallback. Other tests rely on
    // this, passing "absent" to tell a cleared acknowledgement from one that was never written.
    EXPECT_TRUE(journal.meta(meta_key::pending_ack, "default").is_null());
    journal.set_meta(meta_key::pending_ack, Json::object({{"id", "x"}}));
    EXPECT_EQ(journal.meta(meta_key::pending_ack, "default"), Json::object({{"id", "x"}}));
}

TEST_F(JournalTest, MetaValuesRoundTripExactlyWithAsciiText) {
    Journal journal(file());
    // Values chosen to break a careless round trip: the smallest and largest doubles, negative
    // zero, 2^53 + 1, which a double cannot hold, the ends of the 64-bit integers, and an object
    // whose members are not in alphabetical order.
    const std::vector<Json> values = {
        "Привет, мир 👋",
        0.1,
        1766252345.1234567,
        5e-324,
        std::numeric_limits<double>::max(),
        -0.0,
        1.0,
        std::int64_t{9007199254740993},
        std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        Json::parse(R"({"z": 1, "a": [true, null, "ё"], "m": {"b": 2, "a": 1}})"),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        journal.set_meta(key, values[i]);
        const Json back = journal.meta(key);
        SCOPED_TRACE(values[i].dump());
        EXPECT_EQ(back, values[i]);
        // Numbers of different types can compare equal, so 1.0 coming back as the integer 1 would
        // pass the check above; the type is therefore compared on its own.
        EXPECT_EQ(back.is_number_float(), values[i].is_number_float());
        EXPECT_EQ(back.dump(), values[i].dump());  // member order and number form too
        if (values[i].is_number_float()) {
            // Negative zero equals zero, so a lost sign shows only in the sign bit.
            EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(values[i].get<double>()));
        }
    }
    SQLite::Database db = raw();
    EXPECT_EQ(db.execAndGet("SELECT value FROM meta WHERE key = 'k0'").getString(),
              R"("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440 \ud83d\udc4b")");
    // The pattern matches a value holding any character outside the range from space to tilde, so
    // a count of zero covers every value stored above, not just k0.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM meta WHERE value GLOB '*[^ -~]*'").getInt(), 0);
}

TEST_F(JournalTest, UnreadableStoredJsonIsADatabaseError) {
    Journal journal(file());
    raw().exec("INSERT INTO meta (key, value) VALUES ('broken', '{')");
    raw().exec("INSERT INTO receipts (receipt_key, body) VALUES ('broken', 'nope')");
    // The row exists but cannot be parsed. That has to surface as an error, since answering with
    // the fallback would pass damage off as a key never stored.
    EXPECT_THROW(journal.meta("broken"), DatabaseError);
    EXPECT_THROW(journal.receipt("broken"), DatabaseError);
}

// The words in the file are the ones stored today: each value goes in as its word and comes
// back as the same value.
TEST_F(JournalTest, StatusOriginAndChannelAreStoredAsTheirWordsAndReadBack) {
    const std::pair<JobStatus, const char*> statuses[] = {
        {JobStatus::queued, "queued"},       {JobStatus::sending, "sending"},
        {JobStatus::submitted, "submitted"}, {JobStatus::failed, "failed"},
        {JobStatus::uncertain, "uncertain"}, {JobStatus::cancelled, "cancelled"},
    };
    const std::pair<JobOrigin, const char*> origins[] = {{JobOrigin::manual, "manual"},
                                                         {JobOrigin::excel, "excel"},
                                                         {JobOrigin::hosting, "hosting"}};
    const std::pair<Channel, const char*> channels[] = {{Channel::whatsapp, "whatsapp"},
                                                        {Channel::max, "max"}};
    Journal journal(file());
    SQLite::Database db = raw();
    int n = 0;
    // All 3 * 2 * 6 = 36 combinations are stored under ids 1 to 36, so a mapping that mixes up two
    // columns cannot hide behind one lucky pair.
    for (const auto& [origin, origin_word] : origins) {
        for (const auto& [channel, channel_word] : channels) {
            for (const auto& [status, status_word] : statuses) {
                const std::string id = job_id(++n);
                SCOPED_TRACE(std::string(origin_word) + " " + channel_word + " " + status_word);
                journal.enqueue(channel, PHONE, "x", origin, "", id);
                // enqueue always starts a row as queued, so the other statuses have to be written
                // by an update. The same Journal is used throughout, because reopening it would
                // turn the sending rows uncertain.
                journal.update(id, status);
                const std::optional<Job> job = journal.job(id);
                ASSERT_TRUE(job);
                EXPECT_EQ(job->origin, origin);
                EXPECT_EQ(job->channel, channel);
                EXPECT_EQ(job->status, status);
                SQLite::Statement row(db, "SELECT origin, channel, status FROM jobs WHERE id = ?");
                row.bind(1, id);
                ASSERT_TRUE(row.executeStep());
                EXPECT_EQ(row.getColumn(0).getString(), origin_word);
                EXPECT_EQ(row.getColumn(1).getString(), channel_word);
                EXPECT_EQ(row.getColumn(2).getString(), status_word);
            }
        }
    }
}

TEST_F(JournalTest, ARowWithAnUnknownWordIsADatabaseError) {
    Journal journal(file());
    const char* columns[] = {"origin", "channel", "status"};
    SQLite::Database db = raw();
    // Round 0 puts "MANUAL" in origin, round 1 "sms" in channel and round 2 "sms" in status, each
    // in a row of its own. The column name is joined into the SQL because SQLite binds values
    // only, not names.
    for (int i = 0; i < 3; ++i) {
        journal.enqueue(Channel::max, PHONE, "x", JobOrigin::manual, "", job_id(i));
        // A word of another version or of a damaged file; a known word in capitals too.
        SQLite::Statement damage(
            db, std::string("UPDATE jobs SET ") + columns[i] + " = ? WHERE id = ?");
        damage.bind(1, i == 0 ? "MANUAL" : "sms");
        damage.bind(2, job_id(i));
        damage.exec();
        SCOPED_TRACE(columns[i]);
        EXPECT_THROW(journal.job(job_id(i)), DatabaseError);
    }
    journal.enqueue(Channel::max, PHONE, "intact", JobOrigin::manual, "", job_id(3));
    EXPECT_EQ(journal.job(job_id(3))->message, "intact");
    // One unreadable row fails the whole listing although an intact one is there; bad rows are not
    // silently skipped.
    EXPECT_THROW(journal.rows(), DatabaseError);
}

TEST_F(JournalTest, SaveReceiptStoresReceiptAndPendingAckTogether) {
    Journal journal(file());
    const Json receipt = Json::parse(
        R"({"outcome": "uncertain", "provider_message_id": "", "error": "Результат не подтверждён.", "at": 1766252345.25})");
    const Json pending = Json::parse(R"({"id": "a", "outcome": "uncertain"})");
    EXPECT_FALSE(journal.receipt("key-1"));
    journal.save_receipt("key-1", receipt, pending);
    EXPECT_EQ(journal.receipt("key-1"), receipt);
    // Comparing the dumps as well covers the order of the members and the written form of the
    // numbers.
    EXPECT_EQ(journal.receipt("key-1")->dump(), receipt.dump());
    EXPECT_EQ(journal.meta(meta_key::pending_ack), pending);

    // A failure on the second statement of the transaction must undo the first.
    raw().exec(
        "CREATE TRIGGER refuse_ack BEFORE INSERT ON meta WHEN NEW.key = 'pending_ack' "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    const Json submitted = Json::parse(R"({"outcome": "submitted", "provider_message_id": "p"})");
    // The two refused saves cover both ways of writing: key-1 already has a receipt that would be
    // replaced, and key-2 has none. After the rollback the first must be back as it was and the
    // second still missing.
    EXPECT_THROW(journal.save_receipt("key-1", submitted, Json::object({{"id", "b"}})),
                 DatabaseError);
    EXPECT_THROW(journal.save_receipt("key-2", submitted, Json::object({{"id", "c"}})),
                 DatabaseError);
    EXPECT_EQ(journal.receipt("key-1"), receipt);
    EXPECT_FALSE(journal.receipt("key-2"));
    EXPECT_EQ(journal.meta(meta_key::pending_ack), pending);

    // The journal goes on working after the rollback.
    raw().exec("DROP TRIGGER refuse_ack");
    // Passing null stores a null acknowledgement beside the receipt, which clears the one left
    // from the first save.
    journal.save_receipt("key-2", submitted, nullptr);
    EXPECT_EQ(journal.receipt("key-2"), submitted);
    EXPECT_TRUE(journal.meta(meta_key::pending_ack, "absent").is_null());
}

TEST_F(JournalTest, SaveReceiptWithARowChangeStoresAllThreeOrNone) {
    Journal journal(file());
    const std::string id =
        journal.enqueue(Channel::max, PHONE, "a", JobOrigin::hosting, {}, job_id(1));
    const Json uncertain = Json::parse(R"({"outcome": "uncertain"})");
    // The optional fourth argument changes the job's row in the same transaction, so the receipt,
    // the acknowledgement and the row's status cannot disagree after a failure.
    journal.save_receipt("key", uncertain, Json::object({{"id", id}}),
                         JobUpdate{id, JobStatus::sending, "", ""});
    EXPECT_EQ(journal.job(id)->status, JobStatus::sending);

    // The row's change failing undoes the receipt and the acknowledgement with it.
    raw().exec(
        "CREATE TRIGGER refuse_row BEFORE UPDATE ON jobs "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    const Json submitted = Json::parse(R"({"outcome": "submitted"})");
    EXPECT_THROW(journal.save_receipt("key", submitted, Json::object({{"id", "b"}}),
                                      JobUpdate{id, JobStatus::submitted, "msg-1", ""}),
                 DatabaseError);
    EXPECT_EQ(journal.receipt("key"), uncertain);
    EXPECT_EQ(journal.meta(meta_key::pending_ack), Json::object({{"id", id}}));
    EXPECT_EQ(journal.job(id)->status, JobStatus::sending);

    // Triggers are made and dropped over a separate connection; the journal's own picks up the
    // changed schema at its next statement, so it does not have to be reopened.
    raw().exec("DROP TRIGGER refuse_row");
    journal.save_receipt("key", submitted, nullptr,
                         JobUpdate{id, JobStatus::submitted, "msg-1", ""});
    EXPECT_EQ(journal.job(id)->status, JobStatus::submitted);
    EXPECT_EQ(journal.job(id)->provider_id, "msg-1");
}

TEST_F(JournalTest, SetAsidePendingAckKeepsEveryValueAndClearsIt) {
    Journal journal(file());
    journal.set_meta(meta_key::pending_ack, "first");
    journal.set_aside_pending_ack();
    // An array is used as the second value to show that it is appended as one element, giving
    // ["first", [1]], and not merged into the list.
    journal.set_meta(meta_key::pending_ack, Json::array({1}));
    journal.set_aside_pending_ack();
    EXPECT_TRUE(journal.meta(meta_key::pending_ack, "absent").is_null());
    EXPECT_EQ(journal.meta(meta_key::pending_ack_set_aside),
              Json::array({"first", Json::array({1})}));
}

TEST_F(JournalTest, ClearPendingAckClearsOnlyTheAcknowledgementItIsGiven) {
    Journal journal(file());
    const Json answered{{"id", "a"}, {"lease_token", "1"}};
    const Json later{{"id", "b"}, {"lease_token", "2"}};
    journal.set_meta(meta_key::pending_ack, later);
    // The stored value is compared with the one given, and the result says whether it was cleared.
    // A late answer to an earlier acknowledgement therefore cannot wipe the one that has since
    // taken its place.
    EXPECT_FALSE(journal.clear_pending_ack(answered));
    EXPECT_EQ(journal.meta(meta_key::pending_ack), later);
    EXPECT_TRUE(journal.clear_pending_ack(later));
    EXPECT_TRUE(journal.meta(meta_key::pending_ack, "absent").is_null());
}

TEST_F(JournalTest, EnqueueBatchFailingInsideTheTransactionStoresNoRow) {
    // The database refuses the meta write after every row, or a row in the middle of a later
    // statement.
    const std::vector<std::pair<const char*, const char*>> refusals{
        {"meta", "BEFORE INSERT ON meta WHEN NEW.key = 'batch_id'"},
        {"a later row", "BEFORE INSERT ON jobs WHEN NEW.message = 'row 75'"},
    };
    std::vector<BatchRow> batch;
    for (int i = 0; i < 120; ++i) {
        batch.push_back({PHONE, "row " + std::to_string(i)});
    }
    Journal journal(file());
    // An earlier batch id has to be there to survive; without it, a rolled back write and one
    // never tried would look the same.
    journal.set_meta(meta_key::batch_id, job_id(1));
    for (const auto& [name, when] : refusals) {
        SCOPED_TRACE(name);
        raw().exec(std::string("CREATE TRIGGER refuse_batch ") + when +
                   " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
        // In the meta round all 120 rows are already inserted when the refusal comes; in the
        // other, rows 0 to 74 come before it. Either way nothing may remain.
        EXPECT_THROW(journal.enqueue_batch(Channel::max, batch, job_id(2)), DatabaseError);
        EXPECT_TRUE(journal.rows().empty());
        EXPECT_EQ(journal.meta(meta_key::batch_id), job_id(1));
        // Dropped within the loop because the next round creates a trigger of the same name, and
        // because the batch after the loop has to go through.
        raw().exec("DROP TRIGGER refuse_batch");
    }
    // The connection is left fit for the next write.
    journal.enqueue_batch(Channel::max, batch, job_id(3));
    EXPECT_EQ(journal.rows().size(), batch.size());
}

TEST_F(JournalTest, ABatchTheDiskHasNoRoomForFailsWholeAndGoesInOnceThereIsRoom) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    Journal journal(file());
    journal.enqueue(Channel::max, PHONE, "before", JobOrigin::manual, "", job_id(1));
    journal.set_meta(meta_key::batch_id, job_id(1));
    // The messages alone come to 2000 * 500 = 1,000,000 bytes, well past the limit of 262,144 set
    // below, so the write is sure to fail before the batch is complete.
    const std::vector<BatchRow> batch(2000, BatchRow{PHONE, std::string(500, 'x')});
    {
        test::FileSizeLimit limit(256 << 10);  // the log fills the disk part-way through the batch
        EXPECT_THROW(journal.enqueue_batch(Channel::max, batch, job_id(2)), DatabaseError);
    }
    EXPECT_EQ(journal.rows().size(), 1u);
    EXPECT_EQ(journal.meta(meta_key::batch_id), job_id(1));

    // Runs on the same Journal once the limit's scope has ended, so it also shows that the failed
    // write left the connection usable.
    journal.enqueue_batch(Channel::max, batch, job_id(3));
    EXPECT_EQ(journal.rows(5000).size(), 2001u);
    journal.close();
    // Counts again through a newly opened Journal, after the first was closed: 2000 rows and the
    // one from before the failure.
    EXPECT_EQ(Journal(file()).rows(5000).size(), 2001u);
}

TEST_F(JournalTest, ALargeBatchLeavesItsCopyIntoTheFileForLater) {
    // A batch whose log passes a thousand pages, where a commit of SQLite's own would copy the
    // log into the file: the journal's commits, the batch's and any later one, leave that copy
    // owed, to checkpoint() or else to the closing.
    const std::vector<BatchRow> rows(3000, BatchRow{PHONE, std::string(2000, 'x')});
    // The messages hold 3000 * 2000 = 6,000,000 bytes, about 1465 pages at SQLite's default of
    // 4096 bytes, which is past the thousand mentioned above. The two cases are the two ways of
    // getting the owed copy made.
    const std::vector<std::pair<std::string, std::function<void(Journal&)>>> cases{
        {"checkpoint", [](Journal& journal) { journal.checkpoint(); }},
        {"closing", [](Journal& journal) { journal.close(); }},
    };
    for (const auto& [name, copy_now] : cases) {
        SCOPED_TRACE(name);
        // Each round starts from a new database; the Journal of the round before has been
        // destroyed by then.
        std::filesystem::remove(file());
        Journal journal(file());
        journal.enqueue(Channel::max, PHONE, "before", JobOrigin::manual, "", job_id(1));
        // Moves the first job into the main file and empties the log, so that the file alone holds
        // exactly one row before the batch and nothing is owed yet.
        raw().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_FALSE(journal.checkpoint_owed());
        journal.enqueue_batch(Channel::max, rows, job_id(2));
        journal.set_meta(meta_key::last_finished, 1.5);
        EXPECT_TRUE(journal.checkpoint_owed());
        // The file alone still shows only the first job, while the journal, which reads through
        // the log, already sees all 3001.
        EXPECT_EQ(jobs_in_file(name + "-batch.sqlite3"), 1);
        EXPECT_EQ(journal.rows(5000).size(), 3001u);
        copy_now(journal);
        EXPECT_EQ(jobs_in_file(name + "-after.sqlite3"), 3001);
    }
}

TEST_F(JournalTest, ACopyThatAReaderCutsShortStaysOwedAndIsMadeAtTheNextCall) {
    Journal journal(file());
    journal.enqueue(Channel::max, PHONE, "before", JobOrigin::manual, "", job_id(1));
    // A reader that began before the batch still needs the pages the batch replaced: the copy
    // that waits for nobody cannot take the batch's pages past it.
    SQLite::Database reader = raw();
    // A plain BEGIN takes no snapshot yet; the SELECT that follows does. Without that read the
    // reader would hold nothing back and the first checkpoint would finish.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM jobs").getInt(), 1);
    journal.enqueue_batch(Channel::max,
                          std::vector<BatchRow>(3000, BatchRow{PHONE, std::string(2000, 'x')}),
                          job_id(2));
    // Cut short, this call returns without an error, so its return does not mean the copy is
    // complete; checkpoint_owed() is what tells.
    journal.checkpoint();
    EXPECT_TRUE(journal.checkpoint_owed());
    // Ends the reader's snapshot, after which the log can be copied to its end.
    reader.exec("COMMIT");
    journal.checkpoint();
    EXPECT_FALSE(journal.checkpoint_owed());
    EXPECT_EQ(jobs_in_file("copied.sqlite3"), 3001);
}

TEST(ReceiptKeyTest, MatchesIndependentlyComputedDigests) {
    // Values from Python's hashlib: sha256(sha256(token).hexdigest() + job_id).
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The inner digest goes in as its 64 hexadecimal characters, not as 32 raw bytes, and the job
    // id follows without a separator, so 96 characters are hashed here. Changing either would give
    // other keys and leave receipts already stored unfindable.
    EXPECT_EQ(Journal::receipt_key("tok-123", "0123456789abcdef0123456789abcdef"),
              "28bf0749d206a9c4a4aa5add0009353ab153d4e0937273d9d7045b8c6e57bd8d");
    EXPECT_EQ(Journal::receipt_key("токен", "ffffffffffffffffffffffffffffffff"),
              "01d2fad16cdc39730c28de89b40d4b402180a215346ff61dcb5e1025e4249e3b");
    EXPECT_EQ(Journal::receipt_key("", ""),
              "cd372fb85148700fa88095e3492d3f9f5beb43e555e5ff26d95f5a6adc36f8e6");
}

TEST_F(JournalTest, CommittedChangesSurviveSigkillRightAfterTheCall) {
#ifdef _WIN32
    KAVREL_SKIP_ON_WINDOWS("kills a forked child, and Windows has no fork");
#else
    const Json receipt = Json::object({{"outcome", "uncertain"}, {"at", 1766252345.5}});
    // Forked before this test opens a Journal, and the parent opens its own only after the child
    // has been waited for: a SQLite connection must not be carried across a fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            Journal journal(file());
            journal.enqueue(Channel::max, PHONE, "in flight", JobOrigin::hosting, "", job_id(1));
            journal.save_receipt("key", receipt, Json::object({{"id", job_id(1)}}));
            journal.update(job_id(1), JobStatus::sending);
            journal.set_meta(meta_key::last_finished, 1766252345.75);
        } catch (...) {
            // _exit ends the child without running exit handlers or going on to the remaining
            // tests. The code 3 tells a thrown exception from a kill that did not take effect,
            // which gives 4.
            _exit(3);
        }
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Anything but death by a signal means the child never finished its writes, so the checks
    // below would say nothing about durability.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    Journal journal(file());
    const auto job = journal.job(job_id(1));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::uncertain);  // the kill came mid-send
    EXPECT_EQ(job->error, INTERRUPTED_SEND_ERROR);
    EXPECT_EQ(journal.receipt("key"), receipt);
    EXPECT_EQ(journal.meta(meta_key::pending_ack), Json::object({{"id", job_id(1)}}));
    EXPECT_EQ(journal.meta(meta_key::last_finished), 1766252345.75);
#endif
}

TEST_F(JournalTest, DamagedFileIsRefusedAtOpeningAndLeftAsItIs) {
    {
        // The inner scope closes the journal before the file is read, so the bytes used for the
        // damaged copies hold the whole batch and no log is left beside them.
        Journal journal(file());
        std::vector<BatchRow> batch(2000, BatchRow{PHONE, std::string(200, 'x')});
        journal.enqueue_batch(Channel::max, batch, job_id(1));
    }
    const std::string good = test::read_file(file());
    ASSERT_GT(good.size(), 100000u);
    // The second case swaps the 16 bytes of SQLite's header string for 16 others and leaves the
    // rest in place. The third keeps a valid header but loses half of the pages, so looking at the
    // header string alone would not find it.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"not a database", std::string(4096, 'z')},
        {"header overwritten", "garbage garbage!" + good.substr(16)},
        {"cut in half", good.substr(0, good.size() / 2)},
    };
    for (const auto& [name, content] : damaged) {
        SCOPED_TRACE(name);
        test::write_file(file(), content);
        EXPECT_THROW(Journal{file()}, DatabaseError);
        // A refused opening must not repair, empty or recreate the file, since its content may
        // still be worth recovering.
        EXPECT_EQ(test::read_file(file()), content);
    }
}

TEST_F(JournalTest, OpeningAddsMissingIndexesToAnExistingJournal) {
    {
        Journal journal(file());
        journal.enqueue(Channel::max, PHONE, "kept", JobOrigin::manual, "", job_id(1));
    }
    // Brings the file to the state of a journal made without these indexes, while the rows stay.
    raw().exec("DROP INDEX jobs_created; DROP INDEX jobs_status_origin_created");
    Journal journal(file());
    EXPECT_EQ(journal.pending()->message, "kept");
    std::vector<std::string> indexes;
    SQLite::Database db = raw();
    // Indexes that SQLite makes on its own, as for a primary key, have no SQL text; the filter
    // leaves them out, so only those created by a statement are compared.
    SQLite::Statement query(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
        " ORDER BY name");
    while (query.executeStep()) {
        indexes.push_back(query.getColumn(0).getString());
    }
    EXPECT_THAT(indexes, ElementsAre("jobs_created", "jobs_status_origin_created"));
    // WAL mode is recorded in the database file, which is why a separate connection can see what
    // the journal has set.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(JournalTest, ClosedJournalRefusesFurtherUse) {
    Journal journal(file());
    journal.close();
    EXPECT_THROW(journal.rows(), DatabaseError);
    EXPECT_THROW(journal.set_meta("k", 1), DatabaseError);
    // Closing twice must not throw, and the destructor still runs on the closed journal after
    // this.
    journal.close();
}

TEST_F(JournalTest, OperationsFromSeveralThreadsAreSerialised) {
    Journal journal(file());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the journal is captured by
        // reference and outlives the threads, which are all joined below. An exception escaping
        // from a thread would end the whole test program.
        threads.emplace_back([&journal, t] {
            for (int i = 0; i < 10; ++i) {
                journal.enqueue_batch(Channel::max, {{PHONE, "a"}, {PHONE, "b"}}, job_id(t));
                journal.set_meta("thread" + std::to_string(t), i);
                journal.rows(5);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 4 threads times 10 rounds times 2 rows make 80: a batch lost to a clash between threads
    // would show here.
    EXPECT_EQ(journal.rows(1000).size(), 80u);
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own key, so the last value must be that of its final round,
        // 9.
        EXPECT_EQ(journal.meta("thread" + std::to_string(t)), 9);
    }
}

}  // namespace
}  // namespace kavrel
