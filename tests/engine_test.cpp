#include "core/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "channels/adapters.h"
#include "core/common.h"
#include "core/journal.h"
#include "core/profile.h"
#include "tests/support/fake_channel.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ConnectStep;
using test::FakeAdapter;
using test::SendStep;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string WA_TOKEN = "wa-токен-1";
const std::string MAX_TOKEN = "max-token-2";
const std::string PHONE = "79001234567";
const std::string TEXT = "Ваш заказ готов";
const std::string NOT_RUNNING = "Рабочий процесс ещё запускается или завершается.";
const std::string INTERNAL_FAILURE =
    "Рабочий процесс остановлен из-за внутренней ошибки. Перезапустите программу.";
const std::string NOT_CONNECTED = "Сначала подключите аккаунт.";
const std::string DEMO_DETAIL = "Демо: сеть и отправки отключены";
const std::string BATCH_STARTED = "Рассылка Excel запущена.";
const std::string BATCH_FINISHED = "Рассылка Excel завершена.";
// How long a test waits for something that should happen soon; never a figure that is checked.
constexpr auto PATIENCE = 15s;

// The waits of the engine, made short.
EngineTiming fast_timing() {
    EngineTiming timing;
    timing.tick = 10ms;
    timing.history_spacing = 50ms;
    timing.host_spacing = 30ms;
    timing.retry_start = 100ms;
    timing.retry_cap = 1000ms;
    timing.host_delay = 0ms;
    timing.work_limit = 2000ms;
    timing.close_limit = 2000ms;
    return timing;
}

// Everything the engine emitted, kept for the test's thread.
class Signals {
  public:
    void attach(Engine& engine) {
        QObject::connect(&engine, &Engine::snapshot, [this](const EngineSnapshot& state) {
            record([&] { snapshots_.push_back(state); });
        });
        QObject::connect(&engine, &Engine::history, [this](const JobRows& rows) {
            record([&] { histories_.push_back(rows); });
        });
        QObject::connect(&engine, &Engine::notice, [this](const QString& text) {
            record([&] { notices_.push_back(text.toStdString()); });
        });
        QObject::connect(&engine, &Engine::preview, [this](const ExcelRows& rows) {
            record([&] { previews_.push_back(rows); });
        });
        QObject::connect(&engine, &Engine::stopped, [this] { record([&] { ++stopped_; }); });
        QObject::connect(&engine, &Engine::command_failed, [this](const QString& text) {
            record([&] { failures_.push_back(text.toStdString()); });
        });
    }

    // Waits until `done` holds; false when PATIENCE ran out first.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, PATIENCE, done);
    }
    // Waits until `count` more snapshots have come.
    bool wait_ticks(std::size_t count) {
        std::size_t target;
        {
            std::lock_guard lock(mutex_);
            target = snapshots_.size() + count;
        }
        return wait([&] { return snapshots_.size() >= target; });
    }

    template <class F>
    auto read(F&& reader) {
        std::lock_guard lock(mutex_);
        return reader();
    }
    std::vector<std::string> notices() {
        return read([&] { return notices_; });
    }
    std::vector<std::string> failures() {
        return read([&] { return failures_; });
    }
    int stopped() {
        return read([&] { return stopped_; });
    }
    EngineSnapshot last_snapshot() {
        return read([&] { return snapshots_.empty() ? EngineSnapshot{} : snapshots_.back(); });
    }

    // The members below are read only inside `wait` and `read`.
    std::vector<EngineSnapshot> snapshots_;
    std::vector<JobRows> histories_;
    std::vector<std::string> notices_;
    std::vector<std::string> failures_;
    std::vector<ExcelRows> previews_;
    int stopped_ = 0;

    bool batch_active() const { return !snapshots_.empty() && snapshots_.back().batch_active; }
    bool has_notice(const std::string& text) const {
        return std::find(notices_.begin(), notices_.end(), text) != notices_.end();
    }
    bool has_failure(const std::string& text) const {
        return std::find(failures_.begin(), failures_.end(), text) != failures_.end();
    }
    // The newest history row for `phone`.
    std::optional<Job> row_for(const std::string& phone) const {
        if (histories_.empty()) {
            return std::nullopt;
        }
        for (const Job& job : histories_.back()) {
            if (job.phone == phone) {
                return job;
            }
        }
        return std::nullopt;
    }
    const ChannelState* channel(std::string_view name) const {
        if (snapshots_.empty()) {
            return nullptr;
        }
        for (const ChannelSnapshot& entry : snapshots_.back().channels) {
            if (entry.name == name) {
                return &entry.state;
            }
        }
        return nullptr;
    }

  private:
    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
};

// A pending acknowledgement as the hosted worker stores it, for the channel token `token`.
Json pending_ack(const std::string& token) {
    return Json{{"id", test::random_hex(32)},      {"lease_token", test::random_hex(64)},
                {"token_hash", sha256_hex(token)}, {"outcome", "uncertain"},
                {"provider_message_id", ""},       {"error", "Результат не подтверждён."}};
}

// A mailing workbook with one data row per phone.
void write_workbook(const fs::path& path, const std::vector<std::string>& phones,
                    const std::string& text = TEXT) {
    // The tests' paths are ASCII, so the narrow form names them on Windows too.
    lxw_workbook* workbook = workbook_new(path.string().c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const auto row = static_cast<lxw_row_t>(i + 1);
        worksheet_write_string(sheet, row, 0, phones[i].c_str(), nullptr);
        worksheet_write_string(sheet, row, 1, text.c_str(), nullptr);
    }
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
}

// The phones an adapter was asked to send to, in order.
std::vector<std::string> phones_sent(const FakeAdapter& adapter) {
    std::vector<std::string> phones;
    for (const auto& sent : adapter.sent()) {
        phones.push_back(sent.phone);
    }
    return phones;
}

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : tls_(test::make_test_tls(dir_.path())), site_(tls_) {
        fs::create_directories(data_dir());
        profile_ = std::make_unique<Profile>(data_dir());
        profile_->set_tokens({WA_TOKEN, MAX_TOKEN});
        fresh_adapters();
    }

    ~EngineTest() override {
        if (HasFailure() && signals_) {
            for (const auto& text : signals_->notices()) {
                std::fprintf(stderr, "notice: %s\n", text.c_str());
            }
            const auto last = signals_->last_snapshot();
            std::fprintf(stderr, "last snapshot: busy %d, hosting: %s\n", last.busy,
                         last.hosting.c_str());
        }
        if (engine_) {
            engine_->shutdown();
            engine_.reset();
        }
    }

    fs::path data_dir() const { return dir_ / "data"; }
    fs::path journal_path() const { return data_dir() / "queue.sqlite3"; }

    // Adapters for the next engine (one engine's adapters belong to its loop).
    void fresh_adapters() {
        whatsapp_ = std::make_shared<FakeAdapter>(Phase::idle);
        max_ = std::make_shared<FakeAdapter>(Phase::idle);
    }

    // Opens the journal while no engine runs (opening it turns `sending` rows `uncertain`).
    template <class F>
    void with_journal(F&& use) {
        ASSERT_FALSE(engine_);
        Journal journal(journal_path());
        use(journal);
    }

    void start(bool demo = false) {
        EngineSeams seams;
        seams.site_base_url = site_.base_url();
        seams.site_ca_file = tls_.ca_file;
        seams.timing = timing_;
        seams.wall_clock = [this] { return wall_clock_seconds() + wall_offset_.load(); };
        AdapterFactory factory = [whatsapp = whatsapp_, max = max_](std::string_view channel,
                                                                    Loop& loop, Profile&) {
            const auto& fake = channel == "whatsapp" ? whatsapp : max;
            fake->attach(loop);
            return test::shared_handle(fake);
        };
        signals_ = std::make_unique<Signals>();
        engine_ = std::make_unique<Engine>(*profile_, std::move(factory), demo, std::move(seams));
        signals_->attach(*engine_);
        engine_->start();
        ASSERT_TRUE(signals_->wait_ticks(1));
    }

    void stop() {
        engine_->shutdown();
        ASSERT_TRUE(signals_->wait([&] { return signals_->stopped_ == 1; }));
        ASSERT_TRUE(engine_->wait(5000ms));
        engine_.reset();
    }

    bool wait(const std::function<bool(const Signals&)>& done) {
        return signals_->wait([&] { return done(*signals_); });
    }
    bool wait_for_phase(std::string_view channel, Phase phase) {
        return wait([&](const Signals& s) {
            const ChannelState* state = s.channel(channel);
            return state && state->phase == phase;
        });
    }
    bool wait_for_status(const std::string& phone, JobStatus status) {
        return wait([&](const Signals& s) {
            const auto row = s.row_for(phone);
            return row && row->status == status;
        });
    }

    // Moves the engine's wall clock by `seconds` (the monotonic clock is untouched).
    void shift_wall_clock(double seconds) { wall_offset_ = wall_offset_.load() + seconds; }

    test::TempDir dir_;
    test::TestTls tls_;
    test::TestSite site_;
    std::unique_ptr<Profile> profile_;
    std::shared_ptr<FakeAdapter> whatsapp_;
    std::shared_ptr<FakeAdapter> max_;
    EngineTiming timing_ = fast_timing();
    std::atomic<double> wall_offset_{0};
    std::unique_ptr<Signals> signals_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, LocalAndHostedDeliveriesNeverOverlap) {
    const auto overlap = std::make_shared<test::SendOverlap>();
    whatsapp_->share_overlap(overlap);
    max_->share_overlap(overlap);
    max_->script_send(SendStep::accepted("hosted-1", 300ms));
    whatsapp_->script_send(SendStep::accepted("local-1", 100ms));
    site_.offer(
        Json{{"id", test::random_hex(32)}, {"channel", "max"}, {"phone", PHONE}, {"message", TEXT}},
        MAX_TOKEN);
    profile_->set_tokens({"", MAX_TOKEN});  // only max polls the site
    start();
    ASSERT_TRUE(wait_for_phase("max", Phase::ready));
    // The manual message arrives while the hosted one is being handed over.
    ASSERT_TRUE(signals_->wait([&] { return !max_->sent().empty(); }));
    whatsapp_->set_phase(Phase::ready);
    engine_->enqueue_manual("whatsapp", "79005550000", TEXT, true);
    ASSERT_TRUE(wait_for_status("79005550000", JobStatus::submitted));
    ASSERT_TRUE(signals_->wait([&] { return site_.completions().size() == 1; }));
    stop();

    EXPECT_EQ(overlap->most, 1);
    const auto hosted = max_->sent();
    const auto local = whatsapp_->sent();
    ASSERT_EQ(hosted.size(), 1u);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_GE(local[0].started, hosted[0].ended);
    EXPECT_EQ(site_.completions()[0].outcome, "submitted");
}

TEST_F(EngineTest, PauseIsMeasuredFromLastFinishedAcrossARestartAndAWallClockSetBack) {
    timing_.host_delay = HOST_DELAY;
    start();
    engine_->enqueue_manual("whatsapp", PHONE, TEXT, true);
    ASSERT_TRUE(wait_for_status(PHONE, JobStatus::submitted));
    stop();

    double last_finished = 0;
    with_journal([&](Journal& journal) {
        last_finished = journal.meta(meta_key::last_finished).get<double>();
        journal.enqueue(Channel::whatsapp, "79005550001", TEXT);
    });
    const double now = wall_clock_seconds();
    EXPECT_NEAR(last_finished, now, 30);

    // Restarted 30 s after the last send: 10 s of the pause are left.
    const std::size_t earlier_requests = site_.requests().size();
    wall_offset_ = last_finished + 30 - now;
    fresh_adapters();
    start();
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    ASSERT_TRUE(signals_->wait_ticks(30));
    EXPECT_TRUE(whatsapp_->sent().empty());

    // The clock is set back behind the last send: still nothing.
    shift_wall_clock(-130);
    ASSERT_TRUE(signals_->wait_ticks(30));
    EXPECT_TRUE(whatsapp_->sent().empty());

    // The clock passes the last send plus the pause.
    wall_offset_ = last_finished + HOST_DELAY.count() + 1 - now;
    ASSERT_TRUE(wait_for_status("79005550001", JobStatus::submitted));
    EXPECT_EQ(whatsapp_->sent().size(), 1u);
    // A hosted poll waited for the pause as well: it only starts after the send.
    const auto requests = site_.requests();
    for (std::size_t i = earlier_requests; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at, whatsapp_->sent()[0].started);
    }
}

// A wall clock set back by hours, behind the last send, holds the next send for one pause on
// the monotonic clock, not until the wall clock has caught up.
TEST_F(EngineTest, AWallClockSetBackBehindTheLastSendHoldsTheNextOneForOnePauseOnly) {
    timing_.host_delay = 1000ms;
    profile_->set_tokens({"", ""});  // no hosted work
    start();
    engine_->connect_channel("whatsapp");
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    const std::vector<std::string> phones{"79005550001", "79005550002", "79005550003"};
    engine_->enqueue_manual("whatsapp", phones[0], TEXT, true);
    ASSERT_TRUE(wait_for_status(phones[0], JobStatus::submitted));
    shift_wall_clock(-3 * 3600.0);
    engine_->enqueue_manual("whatsapp", phones[1], TEXT, true);
    ASSERT_TRUE(wait_for_status(phones[1], JobStatus::submitted));
    // Stamped on the clock as it now is, the next pause is measured on it again.
    engine_->enqueue_manual("whatsapp", phones[2], TEXT, true);
    ASSERT_TRUE(wait_for_status(phones[2], JobStatus::submitted));
    stop();
    const auto sent = whatsapp_->sent();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].started - sent[i - 1].ended, timing_.host_delay) << "send " << i;
    }
}

TEST_F(EngineTest, MailingPausesAtItsFirstFailureAndResumesWithTheRefusedRowFirst) {
    const std::vector<std::string> phones{"79990000001", "79990000002", "79990000003"};
    write_workbook(dir_ / "mailing.xlsx", phones);
    whatsapp_->script_send(SendStep::accepted("m1"));
    whatsapp_->script_send(SendStep::refused("Получатель недоступен.", 422));
    profile_->set_tokens({"", ""});  // no hosted work that could make a command wait
    start();
    engine_->connect_channel("whatsapp");
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    engine_->load_excel(dir_ / "mailing.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return !s.previews_.empty(); }));
    EXPECT_EQ(signals_->read([&] { return signals_->previews_.back().size(); }), 3u);

    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait_for_status(phones[0], JobStatus::submitted));
    // The next row waits for the mailing's pause.
    ASSERT_TRUE(signals_->wait_ticks(20));
    EXPECT_EQ(whatsapp_->sent().size(), 1u);

    shift_wall_clock(7);
    ASSERT_TRUE(wait([&](const Signals& s) {
        return s.has_notice("Получатель недоступен.") && !s.batch_active();
    }));
    // The refused row goes back into the mailing with the refusal's text.
    ASSERT_TRUE(wait([&](const Signals& s) {
        const auto row = s.row_for(phones[1]);
        return row && row->status == JobStatus::queued && row->error == "Получатель недоступен.";
    }));

    // Paused: time passes, nothing is sent.
    shift_wall_clock(7);
    ASSERT_TRUE(signals_->wait_ticks(20));
    EXPECT_EQ(whatsapp_->sent().size(), 2u);

    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait_for_status(phones[1], JobStatus::submitted));
    shift_wall_clock(7);
    ASSERT_TRUE(wait_for_status(phones[2], JobStatus::submitted));
    ASSERT_TRUE(wait([](const Signals& s) { return s.has_notice(BATCH_FINISHED); }));
    stop();

    EXPECT_THAT(phones_sent(*whatsapp_), ElementsAre(phones[0], phones[1], phones[1], phones[2]));
    with_journal([](Journal& journal) { EXPECT_EQ(journal.meta(meta_key::batch_id), ""); });
}

TEST_F(EngineTest, AMailingRowTheMessengerRefusedEndsFailedAndIsNeverOfferedAgain) {
    const std::string refusal = "Мессенджер отклонил сообщение.";
    const std::vector<std::string> phones{"79990000001", "79990000002"};
    write_workbook(dir_ / "mailing.xlsx", phones);
    whatsapp_->script_send(SendStep::refused_by_messenger(refusal));
    profile_->set_tokens({"", ""});  // no hosted work
    start();
    engine_->connect_channel("whatsapp");
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    engine_->load_excel(dir_ / "mailing.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return !s.previews_.empty(); }));

    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait([&](const Signals& s) { return s.has_notice(refusal) && !s.batch_active(); }));
    ASSERT_TRUE(wait_for_status(phones[0], JobStatus::failed));

    // Resuming goes on with the next row; the refused one is not offered again.
    shift_wall_clock(7);
    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait_for_status(phones[1], JobStatus::submitted));
    ASSERT_TRUE(wait([](const Signals& s) { return s.has_notice(BATCH_FINISHED); }));
    stop();
    EXPECT_THAT(phones_sent(*whatsapp_), ElementsAre(phones[0], phones[1]));
    with_journal([&](Journal& journal) {
        for (const Job& row : journal.rows()) {
            if (row.phone == phones[0]) {
                EXPECT_EQ(row.status, JobStatus::failed);
                EXPECT_EQ(row.error, refusal);
            }
        }
    });
}

// A mailing's batch leaves megabytes in the journal's log. The engine copies them into the
// journal's file by itself, beside its loop, neither in a tick nor in a later commit.
TEST_F(EngineTest, TheLogAMailingLeavesIsCopiedIntoTheJournalFile) {
    std::vector<std::string> phones;
    for (int i = 0; i < 3000; ++i) {
        phones.push_back(std::to_string(79990000000 + i));
    }
    write_workbook(dir_ / "mailing.xlsx", phones, std::string(2000, 'x'));
    profile_->set_tokens({"", ""});
    start();
    engine_->load_excel(dir_ / "mailing.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return !s.previews_.empty(); }));
    // The channel is not connected: the first row is refused and the mailing pauses.
    engine_->start_excel("whatsapp", true, 6);
    // The jobs found in the journal's file alone, as a copy of it without its log shows.
    const auto jobs_in_file = [&] {
        try {
            // Removed first: MinGW's copy_file refuses to overwrite, whatever the options say.
            fs::remove(dir_ / "copy.sqlite3");
            fs::copy_file(data_dir() / "queue.sqlite3", dir_ / "copy.sqlite3");
            SQLite::Database copy(dir_ / "copy.sqlite3", SQLite::OPEN_READONLY);
            return copy.execAndGet("SELECT count(*) FROM jobs").getInt();
        } catch (const SQLite::Exception&) {
            return -1;  // copied half-way through a copy of the log
        }
    };
    ASSERT_TRUE(wait([&](const Signals&) { return jobs_in_file() == 3000; }));
    stop();
}

TEST_F(EngineTest, LeftOverAcknowledgementGoesOutDuringALocalDeliveryButNeverDuringAHostedOne) {
    with_journal([](Journal& journal) {
        journal.set_meta(meta_key::pending_ack, pending_ack(WA_TOKEN));
        journal.enqueue(Channel::whatsapp, PHONE, TEXT);
    });
    whatsapp_->script_send(SendStep::accepted("local-1", 500ms));
    whatsapp_->script_send(SendStep::accepted("hosted-1", 500ms));
    start();
    ASSERT_TRUE(wait_for_status(PHONE, JobStatus::submitted));
    const auto local = whatsapp_->sent().at(0);
    const auto early = site_.requests();
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early[0].operation(), "complete");
    EXPECT_GT(early[0].at, local.started);
    EXPECT_LT(early[0].at, local.ended);

    // During a hosted send an uncertain acknowledgement is stored, and must wait for the real
    // outcome.
    site_.offer(Json{{"id", test::random_hex(32)},
                     {"channel", "whatsapp"},
                     {"phone", "79005550002"},
                     {"message", TEXT}},
                WA_TOKEN);
    ASSERT_TRUE(signals_->wait([&] { return site_.completions().size() == 1; }));
    stop();
    const auto completions = site_.completions();
    EXPECT_EQ(completions[0].outcome, "submitted");
    EXPECT_EQ(completions[0].provider_message_id, "hosted-1");
    const auto operations = site_.operations();
    const auto begin = std::find(operations.begin(), operations.end(), "begin");
    ASSERT_NE(begin, operations.end());
    EXPECT_EQ(*std::next(begin), "complete");
}

TEST_F(EngineTest, DemonstrationModeStartsNothingButReportsItsState) {
    with_journal([](Journal& journal) {
        journal.set_meta(meta_key::pending_ack, pending_ack(WA_TOKEN));
        journal.enqueue(Channel::whatsapp, PHONE, TEXT);
    });
    start(true);
    ASSERT_TRUE(signals_->wait_ticks(30));
    ASSERT_TRUE(wait([](const Signals& s) { return s.histories_.size() >= 2; }));
    engine_->connect_channel("whatsapp");
    engine_->request_pairing_code("whatsapp", PHONE);
    engine_->enqueue_manual("whatsapp", PHONE, TEXT, true);
    engine_->start_excel("whatsapp", true, 6);
    engine_->pause_excel();
    // The owed acknowledgement cannot go to the site now, and a later start can send it only
    // with the token it was claimed under: the tokens stay as they are until then.
    engine_->save_tokens({"other-wa", "new-max"});
    ASSERT_TRUE(wait([](const Signals& s) {
        return s.has_notice("Очередь приостановлена после текущей передачи.") &&
               s.has_failure("Для подтверждения прошлого результата нужен прежний токен канала.");
    }));
    ASSERT_TRUE(signals_->wait_ticks(10));

    EXPECT_TRUE(whatsapp_->connects().empty());
    EXPECT_TRUE(max_->connects().empty());
    EXPECT_TRUE(whatsapp_->sent().empty());
    EXPECT_TRUE(site_.requests().empty());
    const EngineSnapshot last = signals_->last_snapshot();
    EXPECT_TRUE(last.demo);
    // Nothing is asked of the site, and the site's line says so.
    EXPECT_EQ(last.hosting, std::string("Демонстрационный режим: сайт ") +
                                build_settings::site_name + " не опрашивается.");
    EXPECT_FALSE(last.hosting_failed);
    ASSERT_EQ(last.channels.size(), 2u);
    EXPECT_EQ(last.channels[0].name, "whatsapp");
    EXPECT_EQ(last.channels[1].name, "max");
    for (const auto& entry : last.channels) {
        EXPECT_EQ(entry.state.phase, Phase::idle);
        EXPECT_EQ(entry.state.detail, DEMO_DETAIL);
        EXPECT_FALSE(entry.state.auto_reconnect);
    }
    const auto row = signals_->read([&] { return signals_->row_for(PHONE); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, JobStatus::queued);
    EXPECT_THAT(
        signals_->failures(),
        ElementsAre("В демонстрационном режиме подключение отключено.",
                    "В демонстрационном режиме подключение отключено.",
                    "В демо-режиме отправки отключены.", "В демо-режиме отправки отключены.",
                    "Для подтверждения прошлого результата нужен прежний токен канала."));
    stop();
    EXPECT_EQ(Profile(data_dir()).tokens(), (Tokens{WA_TOKEN, MAX_TOKEN}));
    with_journal([](Journal& journal) {
        const Json owed = journal.meta(meta_key::pending_ack);
        ASSERT_TRUE(owed.is_object());
        EXPECT_EQ(owed["token_hash"], sha256_hex(WA_TOKEN));
    });
}

TEST_F(EngineTest, DemonstrationModeSavesTokensWhenNoAcknowledgementIsOwed) {
    start(true);
    engine_->save_tokens({"other-wa", "new-max"});
    ASSERT_TRUE(wait([](const Signals& s) { return s.has_notice("Токены сохранены."); }));
    stop();
    EXPECT_EQ(Profile(data_dir()).tokens(), (Tokens{"other-wa", "new-max"}));
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(EngineTest, ReconnectsAreSpacedByADoublingDelayAndAConnectThatEndsAtOnceLeavesNoEntry) {
    timing_.retry_start = 200ms;
    timing_.retry_cap = 2000ms;
    profile_->set_tokens({WA_TOKEN, ""});
    whatsapp_->script_connect(ConnectStep::fail);
    start();
    ASSERT_TRUE(signals_->wait([&] { return whatsapp_->connects().size() >= 6; }));
    stop();
    const auto connects = whatsapp_->connects();
    // 3, 6, 12, 24, 30 and 30 s, shortened: each gap at least its spacing and short of the next.
    // The engine spaces the ticks that start the connects; the adapter sees each connect a moment
    // after its tick, and those moments differ a little from one connect to the next.
    const std::vector<std::chrono::milliseconds> spacing{200ms, 400ms, 800ms, 1600ms, 2000ms};
    const std::vector<std::chrono::milliseconds> below{400ms, 800ms, 1600ms, 2000ms, 3000ms};
    const auto start_latency = 30ms;
    for (std::size_t i = 0; i < spacing.size(); ++i) {
        const auto gap = connects[i + 1] - connects[i];
        EXPECT_GE(gap, spacing[i] - start_latency) << "gap " << i;
        EXPECT_LT(gap, below[i]) << "gap " << i;
    }
    EXPECT_TRUE(max_->connects().empty());  // no token
}

TEST_F(EngineTest, LogoutCancelsAWaitingQrSignInAndTheChannelStaysIdle) {
    profile_->set_tokens({"", MAX_TOKEN});  // no channel to poll the site with: never busy
    max_->script_connect(ConnectStep::qr_wait);
    start();
    ASSERT_TRUE(wait_for_phase("max", Phase::qr));
    engine_->disconnect_channel("max");
    ASSERT_TRUE(wait([](const Signals& s) {
        const ChannelState* state = s.channel("max");
        return state && state->phase == Phase::idle && !state->auto_reconnect;
    }));
    // Far past the reconnect spacing: no new sign-in.
    ASSERT_TRUE(signals_->wait_ticks(60));
    EXPECT_EQ(max_->connects().size(), 1u);
    EXPECT_EQ(max_->connects_cancelled(), 1);
    EXPECT_EQ(max_->disconnects(), 1);
    EXPECT_EQ(signals_->last_snapshot().channels[1].state.phase, Phase::idle);

    // The connect command brings it back.
    max_->script_connect(ConnectStep::sign_in);
    engine_->connect_channel("max");
    ASSERT_TRUE(wait_for_phase("max", Phase::ready));
    EXPECT_TRUE(signals_->failures().empty());
}

TEST_F(EngineTest, SavingTokensFirstSendsTheOwedAcknowledgement) {
    struct Case {
        std::string name;
        std::string ack_token;  // empty: nothing owed
        std::string answer;
        Tokens on_disk;
    };
    const Tokens typed{"  новый-wa  ", "new-max"};
    const Tokens typed_on_disk{"новый-wa", "new-max"};
    const std::vector<Case> cases{
        {"nothing owed", "", "Токены сохранены.", {"новый-wa", "new-max"}},
        {"owed under a stored token", WA_TOKEN, "Токены сохранены.", {"новый-wa", "new-max"}},
        {"owed under a removed token",
         "removed-token",
         "Для подтверждения прошлого результата нужен прежний токен канала.",
         {WA_TOKEN, MAX_TOKEN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        profile_->set_tokens({WA_TOKEN, MAX_TOKEN});
        with_journal([&](Journal& journal) {
            journal.set_meta(meta_key::pending_ack,
                             c.ack_token.empty() ? Json() : pending_ack(c.ack_token));
        });
        // No channel signs in, and after the first poll (which acknowledges what it can) none
        // follows for a minute: the command runs while nothing else is busy.
        timing_.host_spacing = 60s;
        fresh_adapters();
        whatsapp_->script_connect(ConnectStep::fail);
        max_->script_connect(ConnectStep::fail);
        start();
        ASSERT_TRUE(signals_->wait_ticks(5));
        ASSERT_TRUE(wait([](const Signals& s) { return !s.snapshots_.back().busy; }));
        engine_->save_tokens(typed);
        // The tick may acknowledge first; a refusal must come as the command's answer.
        ASSERT_TRUE(wait([&](const Signals& s) {
            return c.on_disk == typed_on_disk ? s.has_notice(c.answer) : s.has_failure(c.answer);
        }));
        stop();
        EXPECT_EQ(Profile(data_dir()).tokens(), c.on_disk);
    }
}

// The token command holds the hosted work from its acknowledgement to its write. A poll that
// slipped in while the site was slow to answer would claim and begin a job under the old token,
// the late answer would wipe that job's pending acknowledgement, and the new tokens could never
// report its outcome.
TEST_F(EngineTest, NoJobIsClaimedUnderTheOldTokenWhileTheTokenCommandRuns) {
    const std::string old_token_needed =
        "Для подтверждения прошлого результата нужен прежний токен канала.";
    const Tokens typed{"новый-wa", ""};
    const Json owed = pending_ack(WA_TOKEN);
    const std::string owed_lease = owed["lease_token"];
    // Shared with the hooks below, which the site's and the worker's threads may still call
    // after a failed assertion has left this scope.
    struct Scene {
        std::atomic<bool> typed_in{false};
        std::atomic<int> owed_completes{0};
    };
    const auto scene = std::make_shared<Scene>();
    // Polls wait for the pause after the last send, on the wall clock the test moves.
    timing_.host_delay = HOST_DELAY;
    with_journal(
        [](Journal& journal) { journal.set_meta(meta_key::last_finished, wall_clock_seconds()); });
    profile_->set_tokens({WA_TOKEN, ""});
    // A hand-over, if one were begun, would outlast the command's late answer.
    whatsapp_->script_send(SendStep::accepted("hosted-1", 1500ms));
    site_.set_faults(
        [scene, owed_lease](const test::SiteRequest& request) -> std::optional<test::SiteReply> {
            if (request.operation() != "complete" ||
                request.body.value("lease_token", "") != owed_lease) {
                return std::nullopt;
            }
            test::SiteReply taken = test::SiteReply::json({{"ok", true}});
            if (scene->owed_completes++ == 0) {
                taken.delay = 1000ms;  // the command's own acknowledgement is answered late
            }
            return taken;
        });
    start();

    // At a tick with nothing running, the acknowledgement becomes owed, the job is offered, the
    // pause is over and the tokens are typed: the command runs before the next tick.
    QObject::connect(
        engine_.get(), &Engine::snapshot, [this, scene, owed, typed](const EngineSnapshot& state) {
            if (scene->typed_in || state.busy || state.channels[0].state.phase != Phase::ready) {
                return;
            }
            scene->typed_in = true;
            Journal(journal_path()).set_meta(meta_key::pending_ack, owed);
            site_.offer(Json{{"id", test::random_hex(32)},
                             {"channel", "whatsapp"},
                             {"phone", PHONE},
                             {"message", TEXT}},
                        WA_TOKEN);
            shift_wall_clock(2.0 * HOST_DELAY.count());
            engine_->save_tokens(typed);
        });
    ASSERT_TRUE(wait([](const Signals& s) { return s.has_notice("Токены сохранены."); }));
    // The polls that follow go out under the new token.
    const auto claimed_with = [&](const std::string& token) {
        const auto requests = site_.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const test::SiteRequest& r) {
            return r.operation() == "claim" && r.body.value("token", "") == token;
        });
    };
    ASSERT_TRUE(signals_->wait([&] { return claimed_with(typed.whatsapp); }));
    ASSERT_TRUE(signals_->wait_ticks(20));
    stop();

    EXPECT_FALSE(claimed_with(WA_TOKEN));
    EXPECT_THAT(site_.operations(), Not(Contains("begin")));
    EXPECT_TRUE(whatsapp_->sent().empty());
    EXPECT_EQ(scene->owed_completes.load(), 1);  // sent once, by the command
    EXPECT_THAT(signals_->notices(), Not(Contains(old_token_needed)));
    with_journal(
        [](Journal& journal) { EXPECT_TRUE(journal.meta(meta_key::pending_ack).is_null()); });
    EXPECT_EQ(Profile(data_dir()).tokens(), typed);
}

TEST_F(EngineTest, ShutdownDuringAQrSignInEndsAtOnce) {
    timing_.work_limit = 60s;
    max_->script_connect(ConnectStep::qr_wait);
    start();
    ASSERT_TRUE(wait_for_phase("max", Phase::qr));
    const auto asked = Clock::now();
    stop();
    // Far less than the limit for running work: the sign-in was cancelled, not waited for.
    EXPECT_LT(Clock::now() - asked, 30s);
    EXPECT_EQ(max_->connects_cancelled(), 1);
    EXPECT_EQ(max_->closes(), 1);
    EXPECT_EQ(whatsapp_->closes(), 1);
}

TEST_F(EngineTest, ADeliveryStillRunningAtTheLimitIsCancelledAndLeftSending) {
    timing_.work_limit = 300ms;
    whatsapp_->script_send(SendStep::hang());
    start();
    engine_->enqueue_manual("whatsapp", PHONE, TEXT, true);
    ASSERT_TRUE(signals_->wait([&] { return !whatsapp_->sent().empty(); }));
    stop();
    EXPECT_EQ(whatsapp_->sends_cancelled(), 1);
    {
        SQLite::Database db(journal_path().string());
        SQLite::Statement query(db, "SELECT status FROM jobs WHERE phone = ?");
        query.bind(1, PHONE);
        ASSERT_TRUE(query.executeStep());
        EXPECT_EQ(query.getColumn(0).getString(), "sending");
    }
    with_journal([](Journal& journal) {
        const auto rows = journal.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, JobStatus::uncertain);
    });
}

TEST_F(EngineTest, ClosingWhileTheSiteTricklesItsAnswerStopsWithinItsLimits) {
    // The claim's answer comes a byte a second, for five minutes: no gap reaches the read
    // timeout, so only the closing's own limits can end the wait.
    test::SiteReply trickle = test::SiteReply::json({{"ok", true}, {"pad", std::string(300, 'x')}});
    trickle.piece_size = 1;
    trickle.piece_pause = 1000ms;
    site_.script("claim", trickle);
    profile_->set_tokens({"", MAX_TOKEN});
    start();
    ASSERT_TRUE(signals_->wait([&] { return site_.operations().size() == 1; }));
    ASSERT_TRUE(wait([](const Signals& s) { return s.snapshots_.back().busy; }));
    stop();
    EXPECT_EQ(site_.operations(), std::vector<std::string>{"claim"});
    EXPECT_THAT(signals_->notices(), Not(Contains(INTERNAL_FAILURE)));
}

TEST_F(EngineTest, ShutdownEndsKeepalivesAndLeaseRenewals) {
    timing_.work_limit = 400ms;
    timing_.renew_interval = 40ms;
    profile_->set_tokens({WA_TOKEN, ""});
    whatsapp_->enable_keepalive();
    whatsapp_->script_send(SendStep::hang());
    site_.offer(Json{{"id", test::random_hex(32)},
                     {"channel", "whatsapp"},
                     {"phone", PHONE},
                     {"message", TEXT}},
                WA_TOKEN);
    start();
    const auto renewals = [&] {
        const auto operations = site_.operations();
        return std::count(operations.begin(), operations.end(), "renew");
    };
    ASSERT_TRUE(signals_->wait([&] { return renewals() >= 2 && whatsapp_->keepalive_running(); }));
    stop();
    EXPECT_TRUE(whatsapp_->keepalive_ended());
    const auto renewed = renewals();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(renewals(), renewed);
    EXPECT_EQ(whatsapp_->sends_cancelled(), 1);
}

TEST_F(EngineTest, StoppedComesOnceAfterAnInternalFailureAndNoCommandIsTakenAfterIt) {
    struct Case {
        std::string name;
        std::function<void(FakeAdapter&)> fault;
    };
    const std::vector<Case> cases{
        {"a posted function fails", [](FakeAdapter& adapter) { adapter.post_failure(); }},
        {"the tick fails", [](FakeAdapter& adapter) { adapter.fail_state_reads(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_adapters();
        start();
        c.fault(*max_);
        ASSERT_TRUE(wait([](const Signals& s) { return s.stopped_ == 1; }));
        EXPECT_THAT(signals_->notices(), Contains(INTERNAL_FAILURE));
        // The closing sequence ran: both adapters were closed.
        EXPECT_EQ(whatsapp_->closes(), 1);
        EXPECT_EQ(max_->closes(), 1);
        ASSERT_TRUE(engine_->wait(5000ms));

        engine_->enqueue_manual("whatsapp", PHONE, TEXT, true);
        engine_->shutdown();
        EXPECT_THAT(signals_->failures(), ElementsAre(NOT_RUNNING));
        EXPECT_EQ(signals_->stopped(), 1);
        engine_.reset();
    }
    with_journal([](Journal& journal) { EXPECT_TRUE(journal.rows().empty()); });
}

TEST_F(EngineTest, CommandsBeforeTheStartAreRefused) {
    signals_ = std::make_unique<Signals>();
    engine_ = std::make_unique<Engine>(*profile_, AdapterFactory{});
    signals_->attach(*engine_);
    engine_->connect_channel("whatsapp");
    engine_->shutdown();
    EXPECT_THAT(signals_->notices(), ElementsAre(NOT_RUNNING));
    EXPECT_THAT(signals_->failures(), ElementsAre(NOT_RUNNING));
    EXPECT_TRUE(engine_->wait(0ms));
}

TEST_F(EngineTest, ALocalJobForAChannelThatIsNotReadyFailsAndLeavesThePauseAlone) {
    profile_->set_tokens({"", ""});
    start();
    engine_->enqueue_manual("whatsapp", PHONE, "строка 1\r\nстрока 2", true);
    ASSERT_TRUE(wait_for_status(PHONE, JobStatus::failed));
    stop();
    with_journal([](Journal& journal) {
        const auto rows = journal.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].error, NOT_CONNECTED);
        EXPECT_EQ(rows[0].message, "строка 1\nстрока 2");
        EXPECT_TRUE(journal.meta(meta_key::last_finished).is_null());
    });
    EXPECT_THAT(signals_->notices(), Contains(NOT_CONNECTED));
}

TEST_F(EngineTest, ASendTheMessengerDidNotConfirmIsUncertainAndNotTriedAgain) {
    whatsapp_->script_send(SendStep::accepted(""));
    whatsapp_->script_send(SendStep::failed_after_hand_over("Соединение прервано."));
    start();
    engine_->enqueue_manual("whatsapp", PHONE, TEXT, true);
    ASSERT_TRUE(wait_for_status(PHONE, JobStatus::uncertain));
    engine_->enqueue_manual("whatsapp", "79005550003", TEXT, true);
    ASSERT_TRUE(wait_for_status("79005550003", JobStatus::uncertain));
    ASSERT_TRUE(signals_->wait_ticks(20));
    stop();
    EXPECT_EQ(whatsapp_->sent().size(), 2u);
    EXPECT_THAT(signals_->notices(), Contains("Мессенджер не подтвердил отправку."));
    EXPECT_THAT(signals_->notices(), Contains("Соединение прервано."));
}

TEST_F(EngineTest, CommandsRefuseWhatTheyCannotDo) {
    struct Case {
        std::string name;
        std::function<void(Engine&)> command;
        std::string answer;
    };
    const std::string consent_and_delay = "Подтвердите согласия и укажите паузу 6–3600 секунд.";
    const std::string generic =
        "Не удалось выполнить действие. Проверьте настройки и состояние подключения.";
    const std::vector<Case> cases{
        {"no consent", [](Engine& e) { e.enqueue_manual("whatsapp", PHONE, TEXT, false); },
         "Подтвердите наличие согласия получателя."},
        {"unknown channel", [](Engine& e) { e.enqueue_manual("telegram", PHONE, TEXT, true); },
         "Неизвестный канал."},
        {"connect unknown channel", [](Engine& e) { e.connect_channel("telegram"); },
         "Неизвестный канал."},
        {"code for an unknown channel",
         [](Engine& e) { e.request_pairing_code("telegram", PHONE); }, "Неизвестный канал."},
        // The request reaches the channel's adapter, which answers for itself.
        {"code for a channel without it", [](Engine& e) { e.request_pairing_code("max", PHONE); },
         "Вход по номеру телефона есть только у WhatsApp."},
        {"delay 5", [](Engine& e) { e.start_excel("whatsapp", true, 5); }, consent_and_delay},
        {"delay 3601", [](Engine& e) { e.start_excel("whatsapp", true, 3601); }, consent_and_delay},
        {"mailing without consent", [](Engine& e) { e.start_excel("whatsapp", false, 60); },
         consent_and_delay},
        {"mailing without rows", [](Engine& e) { e.start_excel("whatsapp", true, 60); },
         "Загрузите Excel с корректными строками."},
        {"missing workbook", [&](Engine& e) { e.load_excel(dir_ / "missing.xlsx"); }, generic},
        {"bad token",
         [](Engine& e) {
             e.save_tokens({"a\x01", ""});
         },
         "Токен содержит недопустимые символы."},
    };
    profile_->set_tokens({"", ""});  // no hosted work that could make a command wait
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = signals_->failures().size();
        c.command(*engine_);
        ASSERT_TRUE(wait([&](const Signals& s) { return s.failures_.size() > before; }));
        EXPECT_EQ(signals_->failures().back(), c.answer);
    }
    // A refused command changed nothing.
    ASSERT_TRUE(signals_->wait_ticks(5));
    EXPECT_TRUE(signals_->read([&] { return signals_->histories_.back().empty(); }));
    EXPECT_EQ(profile_->tokens(), (Tokens{"", ""}));
}

TEST_F(EngineTest, AMailingCannotBeReplacedWhileItExistsAndCancellingItFreesTheWay) {
    write_workbook(dir_ / "mailing.xlsx", {"79990000001", "79990000002"});
    profile_->set_tokens({"", ""});  // no hosted work; the connect command signs in anyway
    start();
    engine_->connect_channel("whatsapp");
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    engine_->load_excel(dir_ / "mailing.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return s.previews_.size() == 1; }));
    engine_->start_excel("whatsapp", true, 3600);
    ASSERT_TRUE(wait_for_status("79990000001", JobStatus::submitted));
    engine_->pause_excel();
    engine_->load_excel(dir_ / "mailing.xlsx");
    engine_->start_excel("max", true, 6);
    ASSERT_TRUE(wait([](const Signals& s) { return s.failures_.size() == 2; }));
    EXPECT_THAT(signals_->failures(),
                ElementsAre("Сначала отмените оставшиеся строки прежней рассылки.",
                            "Выберите исходный канал сохранённой очереди или отмените её "
                            "оставшиеся строки."));
    engine_->cancel_excel();
    ASSERT_TRUE(wait_for_status("79990000002", JobStatus::cancelled));
    engine_->load_excel(dir_ / "mailing.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return s.previews_.size() == 2; }));
    EXPECT_EQ(signals_->failures().size(), 2u);
    EXPECT_THAT(signals_->notices(), Contains("Ожидающие строки Excel отменены."));
    stop();
    EXPECT_EQ(whatsapp_->sent().size(), 1u);
}

// A row that is out when its mailing is cancelled, and that the messenger then refuses, is
// withdrawn with the mailing: it never comes back to head a later one.
TEST_F(EngineTest, ARowRefusedAfterItsMailingWasCancelledStaysWithdrawn) {
    const std::string refusal = "Получатель недоступен.";
    const std::string old_row = "79990000001";
    const std::string new_row = "79990000002";
    write_workbook(dir_ / "first.xlsx", {old_row});
    write_workbook(dir_ / "second.xlsx", {new_row});
    test::SendStep refused = SendStep::refused(refusal, 422);
    refused.takes = 200ms;
    whatsapp_->script_send(refused);
    profile_->set_tokens({"", ""});  // no hosted work
    start();
    engine_->connect_channel("whatsapp");
    engine_->connect_channel("max");
    ASSERT_TRUE(wait_for_phase("whatsapp", Phase::ready));
    ASSERT_TRUE(wait_for_phase("max", Phase::ready));
    engine_->load_excel(dir_ / "first.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return s.previews_.size() == 1; }));

    // The cancel is given at the tick that hands the row out, so it runs while the row is out.
    const auto cancelled = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(engine_.get(), &Engine::snapshot,
                     [this, cancelled](const EngineSnapshot& state) {
                         if (state.busy && state.batch_active && !cancelled->exchange(true)) {
                             engine_->cancel_excel();
                         }
                     });
    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait([&](const Signals& s) {
        const auto row = s.row_for(old_row);
        return s.has_notice(refusal) && row && row->status != JobStatus::sending;
    }));
    EXPECT_TRUE(cancelled->load());
    ASSERT_TRUE(wait_for_status(old_row, JobStatus::cancelled));
    EXPECT_EQ(signals_->read([&] { return signals_->row_for(old_row)->error; }), refusal);

    // The next mailing, on the other channel, sends its own row and nothing else.
    engine_->load_excel(dir_ / "second.xlsx");
    ASSERT_TRUE(wait([](const Signals& s) { return s.previews_.size() == 2; }));
    shift_wall_clock(7);
    engine_->start_excel("max", true, 6);
    ASSERT_TRUE(wait_for_status(new_row, JobStatus::submitted));
    ASSERT_TRUE(wait([](const Signals& s) { return s.has_notice(BATCH_FINISHED); }));
    stop();
    ASSERT_EQ(whatsapp_->sent().size(), 1u);
    EXPECT_EQ(whatsapp_->sent()[0].phone, old_row);
    ASSERT_EQ(max_->sent().size(), 1u);
    EXPECT_EQ(max_->sent()[0].phone, new_row);
    with_journal([&](Journal& journal) {
        for (const Job& row : journal.rows()) {
            EXPECT_EQ(row.status,
                      row.phone == old_row ? JobStatus::cancelled : JobStatus::submitted);
        }
    });
}

TEST_F(EngineTest, ALogoutOrATokenChangeIsRefusedWhileAHostedJobRuns) {
    whatsapp_->script_send(SendStep::accepted("hosted-1", 800ms));
    profile_->set_tokens({WA_TOKEN, ""});
    site_.offer(Json{{"id", test::random_hex(32)},
                     {"channel", "whatsapp"},
                     {"phone", PHONE},
                     {"message", TEXT}},
                WA_TOKEN);
    start();
    ASSERT_TRUE(signals_->wait([&] { return !whatsapp_->sent().empty(); }));
    engine_->disconnect_channel("whatsapp");
    engine_->save_tokens({"other", ""});
    engine_->start_excel("whatsapp", true, 6);
    ASSERT_TRUE(wait([](const Signals& s) { return s.failures_.size() == 3; }));
    EXPECT_THAT(signals_->failures(),
                ElementsAre("Дождитесь окончания текущей передачи.",
                            "Дождитесь подтверждения текущей передачи перед сменой токенов.",
                            "Дождитесь текущей передачи."));
    ASSERT_TRUE(signals_->wait([&] { return site_.completions().size() == 1; }));
    stop();
    EXPECT_EQ(site_.completions()[0].outcome, "submitted");
    EXPECT_EQ(whatsapp_->disconnects(), 0);
}

TEST_F(EngineTest, TheProgramsOwnAdaptersStartAndCloseInDemonstrationMode) {
    signals_ = std::make_unique<Signals>();
    engine_ = std::make_unique<Engine>(*profile_, messenger_adapters(), true);
    signals_->attach(*engine_);
    engine_->start();
    ASSERT_TRUE(signals_->wait_ticks(2));
    const EngineSnapshot first = signals_->last_snapshot();
    ASSERT_EQ(first.channels.size(), 2u);
    EXPECT_EQ(first.channels[0].state.detail, DEMO_DETAIL);
    EXPECT_EQ(first.channels[1].state.detail, DEMO_DETAIL);
    stop();
    EXPECT_EQ(signals_->stopped(), 1);
}

}  // namespace
}  // namespace kavrel
