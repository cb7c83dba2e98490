/*
 * Drives HostedWorker's polls against an in-process test site over TLS, a real SQLite journal and
 * a fake delivery, then compares three records of each job: the site's requests, the journal's row
 * and receipt, and the hand-overs to the messenger. A poll first settles an owed acknowledgement,
 * then claims a job, marks it as uncertain, tells the site `begin`, sends, and reports `complete`.
 * The tests break this chain at one step at a time by refused or dropped answers, storage
 * failures, cancellation or a kill. What they guard is that no job is sent twice on its receipt
 * and no outcome is lost.
 */
#include "core/hosted_worker.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_channel.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::FakeAdapter;
using test::SiteReply;
using ::testing::ElementsAre;

// Holds letters outside ASCII, so the exact comparison of request bodies and the token search in
// TearDown also cover multi-byte text.
const std::string WA_TOKEN = "wa-токен-1";
const std::string MAX_TOKEN = "max-token-2";
// Jobs carry this form, while the row and the hand-over must show NORMAL_PHONE: the leading 8
// becomes 7 and the spaces, brackets and dashes go, giving 79001234567.
const std::string PHONE = "8 (900) 123-45-67";
const std::string NORMAL_PHONE = "79001234567";
const std::string TEXT = "Ваш заказ готов";
const std::string UNCONFIRMED = "Результат не подтверждён. Проверьте чат перед повтором.";
const std::string WAITING = std::string("Ожидаем сообщения с ") + build_settings::site_name + ".";
const std::string NO_CONNECTION =
    std::string("Нет связи с ") + build_settings::site_name + ". Проверьте интернет.";
const std::string ACCEPTED = "Мессенджер принял сообщение. Пауза 40 секунд.";
// The renewal interval given to the worker in open(). Tests that look for a stray renewal sleep
// several multiples of it, so the two must change together.
constexpr auto RENEW = 200ms;
// The wait for the next claim after a failure of the journal.
constexpr auto JOURNAL_WAIT = 1000ms;

// What the messenger does with the next hand-over.
struct HandOver {
    std::chrono::milliseconds takes{0};
    // When given, the hand-over also lasts until this has ended.
    std::function<Awaitable<void>()> lasts_until;
    // An empty id makes FakeDelivery throw the "not confirmed" error instead of returning.
    std::string id = "msg-1";
    // Thrown after the hand-over has been recorded and both waits are over, and ahead of the check
    // for an empty id. It stays set for later sends until a test replaces it.
    std::exception_ptr failure;
};

// Plays the engine's delivery: readiness check, the hook, then the messenger.
struct FakeDelivery {
    // Not owned. The fixture points it at its own adapter map, so a phase changed by a test is
    // seen by the delivery at once.
    ChannelAdapters* adapters = nullptr;
    HandOver next;
    // Runs when the delivery starts, before its checks: what happens between claim and send.
    std::function<void()> meanwhile;
    // Runs at the hand-over, after the hook.
    std::function<void()> at_hand_over;
    std::vector<std::string> handed;  // "channel phone text"

    // The order of the steps carries the meaning: whatever throws before `before_attempt` returns
    // leaves `handed` untouched, and whatever throws later leaves an entry in it. Tests therefore
    // read an empty `handed` as proof that nothing reached the messenger.
    Awaitable<std::string> run(std::string channel, std::string phone, std::string text,
                               BeforeAttempt before_attempt) {
        // Runs ahead of the readiness check so that it can drop the channel, change the token or
        // throw, all of which must count as refusals before the send.
        if (meanwhile) {
            meanwhile();
        }
        if (adapters->at(channel)->state().phase != Phase::ready) {
            throw AppError("Сначала подключите аккаунт.", 409);
        }
        // The worker's hook writes the uncertain receipt and tells the site `begin`. If it throws,
        // the coroutine ends here and nothing is handed over.
        co_await before_attempt();
        handed.push_back(channel + " " + phone + " " + text);
        if (at_hand_over) {
            at_hand_over();
        }
        if (next.takes.count() > 0) {
            co_await loop::sleep(next.takes);
        }
        if (next.lasts_until) {
            co_await next.lasts_until();
        }
        if (next.failure) {
            std::rethrow_exception(next.failure);
        }
        // The last argument says that the send was attempted, so the outcome must become uncertain
        // and not failed.
        if (next.id.empty()) {
            throw AppError("Мессенджер не подтвердил отправку.", 502, true);
        }
        co_return next.id;
    }
};

// Each call draws a fresh 32-digit hexadecimal id, so two jobs never share a row or receipt unless
// a test offers the same object again.
Json make_job(const std::string& channel, std::string message = TEXT) {
    return Json{{"id", test::random_hex(32)},
                {"channel", channel},
                {"phone", PHONE},
                {"message", std::move(message)}};
}

// Waits, on a pool thread, until the site has had `count` requests; fails the test when a
// minute passes first.
Awaitable<void> site_has_had(Loop& loop, const test::TestSite& site, std::size_t count) {
    // The wait blocks its thread, so it goes to the pool; on the loop's own thread it would stop
    // the very renewals being counted. `count` covers all requests since the site started, not
    // only those after this call.
    const bool arrived =
        co_await loop.offload([&site, count] { return site.wait_for_requests(count, 60s); });
    EXPECT_TRUE(arrived) << "only " << site.requests().size() << " requests of " << count;
}

// Each test gets its own directory, certificates, site, journal and worker. Tests queue work with
// site_.offer, replace single answers with site_.script, and call poll() once for each pass of the
// worker.
class HostedWorkerTest : public ::testing::Test {
  protected:
    HostedWorkerTest()
        : tls_(test::make_test_tls(dir_.path())),
          site_(tls_),
          api_(loop_, site_.base_url(), tls_.ca_file, ApiTimeouts{2000ms, 1000ms}),
          profile_(data_dir()) {
        // The pair is ordered: first the token for `whatsapp`, then the one for `max`.
        profile_.set_tokens({WA_TOKEN, MAX_TOKEN});
        adapters_ = {{"whatsapp", &whatsapp_}, {"max", &max_}};
        delivery_.adapters = &adapters_;
        open();
    }

    // Also creates the directory, because profile_ is built from this path in the initializer list
    // and the journal's file is opened inside it afterwards.
    std::filesystem::path data_dir() {
        std::filesystem::create_directories(dir_ / "data");
        return dir_ / "data";
    }

    // The journal comes first because the worker is built on a reference to it. The profile, site,
    // adapters and delivery are not rebuilt here, so after restart() they keep what the test had
    // set.
    void open() {
        journal_ = std::make_unique<Journal>(dir_ / "data" / "queue.sqlite3");
        worker_ = std::make_unique<HostedWorker>(
            loop_, api_, profile_, *journal_, adapters_,
            [this](std::string channel, std::string phone, std::string text,
                   BeforeAttempt before_attempt) {
                return delivery_.run(std::move(channel), std::move(phone), std::move(text),
                                     std::move(before_attempt));
            },
            [this](const std::string& text) { logged_.push_back(text); }, RENEW, JOURNAL_WAIT);
    }

    // A new start of the program on the same data directory.
    void restart() {
        // The worker goes before the journal it was given by reference, and the journal is closed
        // before open() opens the same file again. Only what was committed to that file passes to
        // the new worker.
        worker_.reset();
        journal_->close();
        journal_.reset();
        open();
    }

    // Runs one whole poll on the calling thread; when it returns, the notice, journal and request
    // list can be checked without waiting.
    void poll() { loop_.run_until_complete(worker_->poll()); }

    // The bodies of every request of `operation`, in order.
    std::vector<Json> bodies(const std::string& operation) const {
        std::vector<Json> found;
        for (const auto& request : site_.requests()) {
            if (request.operation() == operation) {
                found.push_back(request.body);
            }
        }
        return found;
    }

    Json pending_ack() { return journal_->meta(meta_key::pending_ack); }
    // A member of the stored pending acknowledgement, or empty text when nothing is owed.
    std::string owed(const char* member) {
        const Json pending = pending_ack();
        // A null or otherwise non-object value has no members to ask for, hence the check before
        // value().
        return pending.is_object() ? pending.value(member, "") : "";
    }

    // The key combines token and job id, so the same job under another token has no receipt yet.
    std::optional<Json> receipt(const std::string& token, const std::string& id) {
        return journal_->receipt(Journal::receipt_key(token, id));
    }

    // Claims and begins `job` the way an earlier run of the program did; returns the lease.
    std::string claim_and_begin(const Json& job, const std::string& token, bool begin = true) {
        // Talks to the site through api_ alone, under the worker id "earlier", so neither worker_
        // nor the journal learns of the job. The caller then writes whatever journal state it
        // wants to pair with the returned lease. With `begin` false the site has seen only the
        // claim.
        site_.offer(job, token);
        Json claim{{"operation", "claim"}, {"ready_channels", Json::array({job["channel"]})}};
        const Json answer = loop_.run_until_complete(api_.worker(token, "earlier", claim));
        const std::string lease = answer.at("lease_token");
        if (begin) {
            Json fields{{"operation", "begin"}, {"id", job["id"]}, {"lease_token", lease}};
            loop_.run_until_complete(api_.worker(token, "earlier", fields));
        }
        return lease;
    }

    void TearDown() override {
        // No token ever reaches the journal's file, a notice or the log.
        std::string stored;
        // In write-ahead mode SQLite may still hold recent commits in the -wal file, so searching
        // the main file alone could miss a stored token.
        for (const char* name : {"queue.sqlite3", "queue.sqlite3-wal"}) {
            if (std::filesystem::exists(dir_ / "data" / name)) {
                stored += test::read_file(dir_ / "data" / name);
            }
        }
        // Added to the log lines so that one loop checks both. Only the notice standing at the end
        // of the test is covered this way.
        logged_.push_back(worker_->notice());
        for (const auto& token : {WA_TOKEN, MAX_TOKEN}) {
            EXPECT_EQ(stored.find(token), std::string::npos) << "token in the journal";
            for (const auto& text : logged_) {
                EXPECT_EQ(text.find(token), std::string::npos) << text;
            }
        }
    }

    // The order of these members is also their order of construction: the certificates need the
    // directory, the site needs the certificates, and the client needs the loop, the site's
    // address and the CA file. Destruction runs backwards, so the worker goes first, then the
    // journal, and the directory last.
    test::TempDir dir_;
    test::TestTls tls_;
    test::TestSite site_;
    Loop loop_;
    ApiClient api_;
    Profile profile_;
    FakeAdapter whatsapp_;
    FakeAdapter max_;
    ChannelAdapters adapters_;
    FakeDelivery delivery_;
    std::vector<std::string> logged_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<HostedWorker> worker_;
};

// Follows one job through a poll in which nothing fails and checks the state at the hand-over as
// well as at the end, since the order of the writes is what a later restart depends on.
TEST_F(HostedWorkerTest, WholeRoadOfAJob) {
    const Json job = make_job("whatsapp");
    const std::string id = job["id"];
    site_.offer(job, WA_TOKEN);
    EXPECT_EQ(worker_->notice(), WAITING);
    EXPECT_FALSE(worker_->notice_is_failure());

    // At the hand-over the uncertain receipt, its acknowledgement, the row `sending` and the
    // site's `begin` are all in place already.
    delivery_.at_hand_over = [&] {
        // Runs inside the poll, after the hook has returned and before the messenger answers, so
        // this is the state a kill during the send would leave behind.
        const Json pending = pending_ack();
        EXPECT_EQ(pending.value("outcome", ""), "uncertain");
        EXPECT_EQ(pending.value("error", ""), UNCONFIRMED);
        EXPECT_EQ(receipt(WA_TOKEN, id).value_or(Json()).value("outcome", ""), "uncertain");
        EXPECT_EQ(journal_->job(id)->status, JobStatus::sending);
        EXPECT_THAT(site_.operations(), ElementsAre("claim", "begin"));
    };
    delivery_.next.id = "wamid-77";
    poll();

    EXPECT_THAT(delivery_.handed, ElementsAre("whatsapp " + NORMAL_PHONE + " " + TEXT));
    EXPECT_THAT(site_.operations(), ElementsAre("claim", "begin", "complete"));
    const auto requests = site_.requests();
    const std::string lease = bodies("begin").at(0).at("lease_token");
    // Comparing the raw text with a full dump also shows that the body has no further members and
    // that the token goes out unchanged.
    EXPECT_EQ(requests[0].raw, Json({{"operation", "claim"},
                                     {"ready_channels", Json::array({"whatsapp"})},
                                     {"token", WA_TOKEN},
                                     {"worker_id", worker_->worker_id()}})
                                   .dump());
    EXPECT_EQ(requests[1].raw, Json({{"operation", "begin"},
                                     {"id", id},
                                     {"lease_token", lease},
                                     {"token", WA_TOKEN},
                                     {"worker_id", worker_->worker_id()}})
                                   .dump());
    // The lease is the one `begin` carried. An outcome sent under any other lease would not belong
    // to this claim.
    EXPECT_EQ(requests[2].raw, Json({{"operation", "complete"},
                                     {"id", id},
                                     {"lease_token", lease},
                                     {"outcome", "submitted"},
                                     {"provider_message_id", "wamid-77"},
                                     {"error", ""},
                                     {"token", WA_TOKEN},
                                     {"worker_id", worker_->worker_id()}})
                                   .dump());
    ASSERT_EQ(site_.completions().size(), 1u);  // the site took it

    const auto row = journal_->job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->origin, JobOrigin::hosting);
    EXPECT_EQ(row->channel, Channel::whatsapp);
    EXPECT_EQ(row->phone, NORMAL_PHONE);
    EXPECT_EQ(row->status, JobStatus::submitted);
    EXPECT_EQ(row->provider_id, "wamid-77");
    const Json stored = receipt(WA_TOKEN, id).value();
    EXPECT_EQ(stored["outcome"], "submitted");
    EXPECT_EQ(stored["provider_message_id"], "wamid-77");
    EXPECT_EQ(stored["error"], "");
    EXPECT_TRUE(stored["at"].is_number_float());
    // The answer to `complete` has cleared the debt, so the next poll may claim at once.
    EXPECT_TRUE(pending_ack().is_null());
    EXPECT_EQ(worker_->notice(), ACCEPTED);
    EXPECT_FALSE(worker_->busy());
    EXPECT_TRUE(logged_.empty());
}

// The second offer of the same job under the same token finds its receipt: the worker still claims
// and begins, to hold a valid lease, but reports the stored outcome instead of sending.
TEST_F(HostedWorkerTest, JobOfferedAgainIsAnsweredFromItsReceiptAndNotSentAgain) {
    Json job = make_job("max");
    site_.offer(job, MAX_TOKEN);
    // Leaves `max` as the only ready channel. With both ready the claims would alternate, and the
    // second poll would ask for the other channel.
    whatsapp_.current.phase = Phase::idle;
    delivery_.next.id = "max-5";
    poll();
    ASSERT_EQ(delivery_.handed.size(), 1u);
    // A copy of the whole row, so that the comparison after the replay catches a change in any
    // compared field and not just in the status.
    const Job row = journal_->job(job["id"].get<std::string>()).value();

    site_.offer(job, MAX_TOKEN);
    const std::string notice = worker_->notice();
    poll();

    EXPECT_EQ(delivery_.handed.size(), 1u);
    EXPECT_THAT(site_.operations(),
                ElementsAre("claim", "begin", "complete", "claim", "begin", "complete"));
    const auto completes = bodies("complete");
    const auto begins = bodies("begin");
    EXPECT_EQ(completes[1]["outcome"], "submitted");
    EXPECT_EQ(completes[1]["provider_message_id"], "max-5");
    EXPECT_EQ(completes[1]["lease_token"], begins[1]["lease_token"]);  // the new lease
    EXPECT_NE(begins[0]["lease_token"], begins[1]["lease_token"]);
    EXPECT_EQ(site_.completions().size(), 2u);
    EXPECT_EQ(journal_->job(job["id"].get<std::string>()).value(), row);  // the row stays as it was
    EXPECT_EQ(worker_->notice(), notice);
    EXPECT_TRUE(pending_ack().is_null());
}

// A replay's begin that fails, refused or with its answer lost after the site took it, stores
// nothing: the next poll claims, and the receipt answers the next offer under its new lease.
TEST_F(HostedWorkerTest, ReplayWhoseBeginFailsStoresNothingAndTheReceiptAnswersTheNextOffer) {
    // The site carries out the request and then drops the connection: its state has moved on
    // although the worker sees only a failure.
    SiteReply taken_answer_lost;
    taken_answer_lost.process = true;
    taken_answer_lost.drop = true;
    struct Case {
        const char* name;
        SiteReply reply;
        std::string notice;
    };
    const Case cases[] = {
        {"refused", SiteReply::json({{"ok", false}, {"error", "Задание снято."}}, 409),
         "Задание снято."},
        {"taken, answer lost", taken_answer_lost, NO_CONNECTION},
    };
    // With one ready channel each of the three polls per case claims for `whatsapp`, where the
    // jobs are offered.
    max_.current.phase = Phase::idle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json job = make_job("whatsapp");
        site_.offer(job, WA_TOKEN);
        // A separate provider id for each case, so the last check can tell this job's receipt from
        // the one stored by the case before.
        delivery_.next.id = std::string("sent-") + c.name;
        poll();
        const auto handed = delivery_.handed.size();
        const auto completions = site_.completions().size();

        site_.offer(job, WA_TOKEN);
        // Replaces the answer to the next `begin` only; the `begin` of the third poll is answered
        // normally.
        site_.script("begin", c.reply);
        poll();
        EXPECT_EQ(worker_->notice(), c.notice);
        EXPECT_TRUE(worker_->notice_is_failure()) << "shown in the attention colour";
        EXPECT_EQ(logged_.back(), c.notice);
        EXPECT_TRUE(pending_ack().is_null());

        site_.offer(job, WA_TOKEN);
        // Marks where the third poll's requests start, so the comparison below sees only that poll
        // and not the failed one before it.
        const auto before = site_.operations().size();
        poll();
        const auto operations = site_.operations();
        EXPECT_EQ(std::vector(operations.begin() + before, operations.end()),
                  (std::vector<std::string>{"claim", "begin", "complete"}));
        EXPECT_TRUE(pending_ack().is_null());
        // One more than after the first send: the poll whose `begin` failed must have reported
        // nothing.
        ASSERT_EQ(site_.completions().size(), completions + 1);
        EXPECT_EQ(site_.completions().back().lease_token, bodies("begin").back()["lease_token"]);
        EXPECT_EQ(site_.completions().back().provider_message_id, delivery_.next.id);
        EXPECT_EQ(delivery_.handed.size(), handed);  // never sent again
    }
}

// A receipt belongs to a token and a job id together, while the journal's row belongs to the id
// alone. A new token therefore allows another send that updates the same row, but only while the
// job's data still agrees with that row.
TEST_F(HostedWorkerTest, KnownJobUnderANewTokenIsSentAgainButChangedDataIsRefused) {
    max_.current.phase = Phase::idle;
    Json job = make_job("whatsapp");
    site_.offer(job, WA_TOKEN);
    poll();
    ASSERT_EQ(delivery_.handed.size(), 1u);

    const std::string new_token = "wa-new-token";
    profile_.set_tokens({new_token, MAX_TOKEN});
    site_.offer(job, new_token);
    delivery_.next.id = "msg-2";
    poll();
    EXPECT_EQ(delivery_.handed.size(), 2u);
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::submitted);
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->provider_id, "msg-2");
    EXPECT_EQ(receipt(new_token, job["id"]).value()["provider_message_id"], "msg-2");
    // The second send adds a receipt and leaves the first one as it was: WA_TOKEN still leads to
    // msg-1, the new token to msg-2.
    EXPECT_EQ(receipt(WA_TOKEN, job["id"]).value()["provider_message_id"], "msg-1");

    // The same id with another text: refused before anything is written or begun.
    const Job before = journal_->job(job["id"].get<std::string>()).value();
    Json changed = job;
    changed["message"] = "Другой текст";
    site_.offer(changed, "wa-third-token");
    // No receipt exists under this third token, so the poll cannot be answered by a replay and
    // must reach the comparison with the known job.
    profile_.set_tokens({"wa-third-token", MAX_TOKEN});
    const auto requests_before = site_.requests().size();
    poll();
    EXPECT_EQ(worker_->notice(), "Данные ранее известного задания изменились.");
    EXPECT_EQ(site_.requests().size(), requests_before + 1);  // the claim only
    EXPECT_EQ(journal_->job(job["id"].get<std::string>()).value(), before);
    EXPECT_EQ(delivery_.handed.size(), 2u);
    EXPECT_THAT(logged_, ElementsAre("Данные ранее известного задания изменились."));
    profile_.set_tokens({WA_TOKEN, MAX_TOKEN});  // for the check at the end
}

// Checks which channel each claim names. The turn passes between channels that are both ready and
// have a token, and a channel lacking either is skipped without costing a poll.
TEST_F(HostedWorkerTest, ClaimsTakeTheReadyChannelsWithATokenInTurn) {
    // Joins the channel list and the token of each claim into one text, so a claim that paired a
    // channel with the other channel's token would fail the comparison.
    auto claimed = [&] {
        std::vector<std::string> seen;
        for (const auto& body : bodies("claim")) {
            seen.push_back(body["ready_channels"].dump() + " " + body["token"].get<std::string>());
        }
        return seen;
    };
    for (int i = 0; i < 3; ++i) {
        poll();
    }
    const std::string wa = R"(["whatsapp"] )" + WA_TOKEN;
    const std::string mx = R"(["max"] )" + MAX_TOKEN;
    EXPECT_THAT(claimed(), ElementsAre(wa, mx, wa));

    // The last claim was for `whatsapp`. With it out of the running, both following polls go to
    // `max` instead of one of them passing idle.
    whatsapp_.current.phase = Phase::qr;
    poll();
    poll();
    EXPECT_THAT(claimed(), ElementsAre(wa, mx, wa, mx, mx));

    // Ready but without a token: never claimed for; nothing usable sends nothing at all.
    whatsapp_.current.phase = Phase::ready;
    profile_.set_tokens({WA_TOKEN, ""});
    poll();
    poll();
    EXPECT_THAT(claimed(), ElementsAre(wa, mx, wa, mx, mx, wa, wa));
    const auto count = site_.requests().size();
    // Neither channel is usable now, each for its own reason: `whatsapp` is ready but has no
    // token, `max` has a token but is in the error phase.
    profile_.set_tokens({"", MAX_TOKEN});
    max_.current.phase = Phase::error;
    poll();
    EXPECT_EQ(site_.requests().size(), count);
    // A token is there: what is missing is the connection.
    EXPECT_EQ(worker_->notice(),
              "Мессенджер с указанным токеном не подключён. Задания сайта возьмём после "
              "подключения.");
    EXPECT_FALSE(worker_->notice_is_failure());
    profile_.set_tokens({"", ""});
    poll();
    EXPECT_EQ(site_.requests().size(), count);
    // Without any token the advice differs from the one above, and in neither case is the state
    // treated as a failure or logged.
    EXPECT_EQ(worker_->notice(), "Подключите мессенджер и укажите его токен в настройках.");
    EXPECT_TRUE(logged_.empty());
    profile_.set_tokens({WA_TOKEN, MAX_TOKEN});
}

// An answer that carries no job is a normal result: it changes the notice, and writes neither a
// row nor a log line.
TEST_F(HostedWorkerTest, EmptyClaimsGiveTheBusyOrWaitingNotice) {
    const std::string busy = "Очередь сайта обслуживается другим Kavrel.";
    // `busy` counts by whether its value is empty or zero, not by its type: 1, "yes", [1] and
    // {"by": "x"} mean busy, while false, 0, "", [], {}, null and an absent member mean that the
    // worker is just waiting.
    const std::pair<Json, std::string> cases[] = {
        {{{"ok", true}, {"job", nullptr}, {"busy", true}}, busy},
        {{{"ok", true}}, WAITING},
        {{{"ok", true}, {"busy", 1}}, busy},
        {{{"ok", true}, {"busy", "yes"}}, busy},
        {{{"ok", true}, {"busy", Json::array({1})}}, busy},
        {{{"ok", true}, {"busy", {{"by", "x"}}}}, busy},
        {{{"ok", true}, {"busy", false}}, WAITING},
        {{{"ok", true}, {"busy", 0}}, WAITING},
        {{{"ok", true}, {"busy", ""}}, WAITING},
        {{{"ok", true}, {"busy", Json::array()}}, WAITING},
        {{{"ok", true}, {"busy", Json::object()}}, WAITING},
        {{{"ok", true}, {"busy", nullptr}}, WAITING},
    };
    for (const auto& [answer, notice] : cases) {
        SCOPED_TRACE(answer.dump());
        site_.script("claim", SiteReply::json(answer));
        poll();
        EXPECT_EQ(worker_->notice(), notice);
    }
    EXPECT_TRUE(logged_.empty());
    EXPECT_TRUE(journal_->rows().empty());
}

// Each answer is turned down before the job is written or begun, so the journal stays empty and
// the site hears only the claims.
TEST_F(HostedWorkerTest, RefusedClaimAnswersEndThePollAndWriteNothing) {
    const std::string id = test::random_hex(32);
    const std::string lease = test::random_hex(64);
    auto answer = [&](Json job, Json lease_token) {
        return Json{{"ok", true}, {"job", std::move(job)}, {"lease_token", std::move(lease_token)}};
    };
    // Starts from a valid job and replaces one member, so each case fails for the member it names.
    // Passing the id itself gives an unchanged job, used where the fault lies in the lease.
    auto job_with = [&](const char* name, Json value) {
        Json job{{"id", id}, {"channel", "whatsapp"}, {"phone", PHONE}, {"message", TEXT}};
        job[name] = std::move(value);
        return job;
    };
    const std::string malformed = "Сайт вернул некорректное задание.";
    struct Case {
        const char* name;
        Json answer;
        std::string text;
    };
    std::string upper = id;
    // A random id may begin with a digit, so a capital letter is written in directly instead of
    // changing the case of what is there.
    upper[0] = 'A';
    // The ids and leases must have the exact length and lowercase hexadecimal form: 31 of 32
    // digits, 63 of 64, or one capital letter is enough to refuse. Faults in the phone or text get
    // a message of their own, and `ok: false` without an error text falls back to a general one.
    const Case cases[] = {
        {"job false", answer(false, lease), malformed},
        {"empty job", answer(Json::object(), lease), malformed},
        {"uppercase id", answer(job_with("id", upper), lease), malformed},
        {"31-character id", answer(job_with("id", id.substr(1)), lease), malformed},
        {"numeric id", answer(job_with("id", 12), lease), malformed},
        {"63-character lease", answer(job_with("id", id), lease.substr(1)), malformed},
        {"no lease", {{"ok", true}, {"job", job_with("id", id)}}, malformed},
        {"another channel", answer(job_with("channel", "max"), lease), malformed},
        {"bad phone", answer(job_with("phone", "call me"), lease),
         "Телефон: +7 и 10 цифр либо международный номер."},
        {"no phone", answer(job_with("phone", nullptr), lease), "Не указан телефон."},
        {"empty text", answer(job_with("message", ""), lease), "Введите текст сообщения."},
        {"claim refused", {{"ok", false}}, "Ошибка очереди"},
    };
    // Keeps every claim on `whatsapp`, which is also what makes a job for `max` a job for another
    // channel.
    max_.current.phase = Phase::idle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged_.clear();
        site_.script("claim", SiteReply::json(c.answer));
        poll();
        EXPECT_EQ(worker_->notice(), c.text);
        EXPECT_THAT(logged_, ElementsAre(c.text));
    }
    EXPECT_TRUE(journal_->rows().empty());
    EXPECT_TRUE(pending_ack().is_null());
    EXPECT_TRUE(delivery_.handed.empty());
    for (const auto& operation : site_.operations()) {
        EXPECT_EQ(operation, "claim");
    }
}

// Until the uncertain receipt is stored, a failure is known to have sent nothing. The row can then
// be closed as failed, with no receipt and no acknowledgement, and the site gets neither `begin`
// nor `complete`.
TEST_F(HostedWorkerTest, RefusalsBeforeTheMarkFailTheRowAndTellTheSiteNothing) {
    const std::string generic = "Не удалось обработать очередь сайта. Повторим проверку.";
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::string error;   // the row's
        std::string notice;  // the poll's
    };
    // The three cases stop the delivery at different points. A changed token passes the readiness
    // check, so it is the hook that refuses; a dropped channel is refused by the readiness check;
    // the last one throws before either. Only an AppError's text is shown to the user: for other
    // exceptions the row keeps the raw text and the notice is the general one.
    const Case cases[] = {
        {"token changed",
         [&] {
             profile_.set_tokens({"wa-replaced", MAX_TOKEN});
         },
         "Токен изменился до начала отправки.", "Токен изменился до начала отправки."},
        {"channel dropped", [&] { whatsapp_.current.phase = Phase::error; },
         "Сначала подключите аккаунт.", "Сначала подключите аккаунт."},
        {"other failure", [] { throw std::runtime_error("disk I/O error"); }, "disk I/O error",
         generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have replaced the token or put the channel in the error phase;
        // without this reset the next job would not be claimed.
        profile_.set_tokens({WA_TOKEN, MAX_TOKEN});
        whatsapp_.current.phase = Phase::ready;
        max_.current.phase = Phase::idle;
        logged_.clear();
        const Json job = make_job("whatsapp");
        site_.offer(job, WA_TOKEN);
        delivery_.meanwhile = c.meanwhile;
        poll();
        const Job row = journal_->job(job["id"].get<std::string>()).value();
        EXPECT_EQ(row.status, JobStatus::failed);
        EXPECT_EQ(row.error, c.error);
        EXPECT_FALSE(receipt(WA_TOKEN, job["id"]));
        EXPECT_TRUE(pending_ack().is_null());
        EXPECT_EQ(worker_->notice(), c.notice);
        EXPECT_THAT(logged_, ElementsAre(c.notice));
    }
    EXPECT_TRUE(delivery_.handed.empty());
    for (const auto& operation : site_.operations()) {
        EXPECT_EQ(operation, "claim");
    }
    profile_.set_tokens({WA_TOKEN, MAX_TOKEN});
}

// Once the mark is stored, a failure may have come after the message left. It is called failed
// only for a refusal that rules this out, and uncertain otherwise; row, receipt, `complete` and
// notice must all agree.
TEST_F(HostedWorkerTest, FailureAfterTheMarkIsFailedOnlyWhenKnownSafe) {
    auto app_error = [](int status, bool attempted) {
        return std::make_exception_ptr(
            AppError("Отказ " + std::to_string(status), status, attempted));
    };
    struct Case {
        std::exception_ptr failure;
        std::string outcome;
        std::string text;
    };
    // Statuses 400, 401, 403, 409 and 422 without the attempted flag, and MessageRefused, end as
    // failed. The same 422 with the flag is uncertain, and so are 500, 502 and 504 even without
    // it, as well as exceptions of other types. Long texts are cut: 1200 characters go in and 1000
    // are stored and reported.
    const Case cases[] = {
        {app_error(400, false), "failed", "Отказ 400"},
        {app_error(401, false), "failed", "Отказ 401"},
        {app_error(403, false), "failed", "Отказ 403"},
        {app_error(409, false), "failed", "Отказ 409"},
        {app_error(422, false), "failed", "Отказ 422"},
        {app_error(422, true), "uncertain", "Отказ 422"},
        {std::make_exception_ptr(MessageRefused("Отказ мессенджера")), "failed",
         "Отказ мессенджера"},
        {app_error(502, false), "uncertain", "Отказ 502"},
        {app_error(504, false), "uncertain", "Отказ 504"},
        {app_error(500, false), "uncertain", "Отказ 500"},
        {std::make_exception_ptr(std::runtime_error(std::string(1200, 'e'))), "uncertain",
         std::string(1000, 'e')},
    };
    max_.current.phase = Phase::idle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + c.outcome);
        const Json job = make_job("whatsapp");
        site_.offer(job, WA_TOKEN);
        delivery_.next.failure = c.failure;
        poll();
        const Job row = journal_->job(job["id"].get<std::string>()).value();
        EXPECT_EQ(word(row.status), c.outcome);
        EXPECT_EQ(row.error, c.text);
        const Json stored = receipt(WA_TOKEN, job["id"]).value();
        EXPECT_EQ(stored["outcome"], c.outcome);
        EXPECT_EQ(stored["error"], c.text);
        const Json complete = bodies("complete").back();
        EXPECT_EQ(complete["id"], job["id"]);
        EXPECT_EQ(complete["outcome"], c.outcome);
        EXPECT_EQ(complete["error"], c.text);
        EXPECT_EQ(complete["provider_message_id"], "");
        EXPECT_EQ(site_.completions().back().outcome, c.outcome);
        EXPECT_TRUE(pending_ack().is_null());
        EXPECT_EQ(worker_->notice(), c.text);
    }
    // An empty id from the messenger is an unconfirmed send.
    const Json job = make_job("whatsapp");
    site_.offer(job, WA_TOKEN);
    // Drops the exception left by the last case, which would otherwise be thrown before the empty
    // id is looked at.
    delivery_.next = HandOver{};
    delivery_.next.id = "";
    poll();
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::uncertain);
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->error,
              "Мессенджер не подтвердил отправку.");
    EXPECT_TRUE(logged_.empty());  // these polls went on to acknowledge and succeeded
}

// A refusal of `begin` is an answer, so the job is known not to have been sent and is failed. With
// no answer the worker cannot know whether the site began the job, so it reports uncertain,
// although in both cases the messenger was never called.
TEST_F(HostedWorkerTest, BeginRefusedIsFailedAndBeginUnreachableIsUncertain) {
    max_.current.phase = Phase::idle;
    const Json refused_job = make_job("whatsapp");
    site_.offer(refused_job, WA_TOKEN);
    site_.script("begin", SiteReply::json({{"ok", false}, {"error", "Задание снято."}}, 409));
    poll();
    EXPECT_TRUE(delivery_.handed.empty());
    EXPECT_EQ(journal_->job(refused_job["id"].get<std::string>())->status, JobStatus::failed);
    // The outcome is reported even though the site refused to begin the job, because the
    // acknowledgement was stored before `begin` was asked for.
    EXPECT_EQ(bodies("complete").back()["outcome"], "failed");
    EXPECT_EQ(bodies("complete").back()["error"], "Задание снято.");
    EXPECT_TRUE(pending_ack().is_null());  // the site's 409 to this complete counts as done

    const Json lost_job = make_job("whatsapp");
    site_.offer(lost_job, WA_TOKEN);
    SiteReply dropped;
    dropped.drop = true;
    site_.script("begin", dropped);
    // `complete` is dropped as well, so that the outcome stays owed after the poll and the next
    // one has something to deliver.
    site_.script("complete", dropped);
    poll();
    EXPECT_TRUE(delivery_.handed.empty());
    EXPECT_EQ(journal_->job(lost_job["id"].get<std::string>())->status, JobStatus::uncertain);
    EXPECT_EQ(journal_->job(lost_job["id"].get<std::string>())->error, NO_CONNECTION);
    EXPECT_EQ(owed("outcome"), "uncertain");
    EXPECT_EQ(worker_->notice(), NO_CONNECTION);
    EXPECT_TRUE(worker_->notice_is_failure());
    EXPECT_THAT(logged_, ElementsAre(NO_CONNECTION));

    // Once the network is back the uncertain outcome goes out before anything is claimed.
    const auto before = site_.operations().size();
    poll();
    const auto operations = site_.operations();
    // Guards the two indexed reads below, which would run past the end if the second poll had sent
    // less.
    ASSERT_GE(operations.size(), before + 2);
    EXPECT_EQ(operations[before], "complete");
    EXPECT_EQ(operations[before + 1], "claim");
    EXPECT_EQ(bodies("complete").back()["id"], lost_job["id"]);
    EXPECT_EQ(bodies("complete").back()["outcome"], "uncertain");
    EXPECT_TRUE(pending_ack().is_null());
}

// A renewal loop runs beside the send. It must survive a failed renewal, use the lease of `begin`,
// and end together with the poll.
TEST_F(HostedWorkerTest, LeaseIsRenewedWhileTheSendRunsAndNeverAfterThePoll) {
    const Json job = make_job("whatsapp");
    site_.offer(job, WA_TOKEN);
    // The first renewal fails; the next ones follow all the same. The messenger answers once the
    // site has had three renewals after claim and begin, however slow the machine is.
    site_.script("renew", SiteReply::json({{"ok", false}}, 500));
    const std::size_t awaited = 3;
    // The count is of all requests: one claim, one `begin` and three renewals make 5. The refused
    // first renewal is counted too, since it did reach the site.
    delivery_.next.lasts_until = [&] { return site_has_had(loop_, site_, 2 + awaited); };
    poll();
    auto renewals = [&] { return bodies("renew").size(); };
    const std::size_t at_poll_end = renewals();
    // A renew already on its way when the poll ended may still arrive; a renewal left running
    // would send several more within this window.
    loop_.run_until_complete(loop::sleep(5 * RENEW));
    // Five intervals have passed, so a loop that was still running would exceed the one late
    // arrival allowed here.
    EXPECT_LE(renewals(), at_poll_end + 1);

    std::vector<test::SiteClock::time_point> renewed;
    test::SiteClock::time_point begun{};
    for (const auto& request : site_.requests()) {
        if (request.operation() == "begin") {
            begun = request.at;
        } else if (request.operation() == "renew") {
            renewed.push_back(request.at);
            EXPECT_EQ(request.body["id"], job["id"]);
            EXPECT_EQ(request.body["lease_token"], bodies("begin").at(0)["lease_token"]);
        }
    }
    // Each renewal waits the interval after the answer to the one before (and the first after
    // begin's), so none comes sooner; load only makes them later.
    ASSERT_GE(renewed.size(), awaited);
    EXPECT_GE(renewed[0] - begun, RENEW);
    for (std::size_t i = 1; i < renewed.size(); ++i) {
        EXPECT_GE(renewed[i] - renewed[i - 1], RENEW);
    }
    EXPECT_THAT(bodies("complete"), ::testing::SizeIs(1));
    EXPECT_EQ(site_.completions().size(), 1u);
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::submitted);
}

// A 404 or 409 to `complete` means that asking again would change nothing, so the debt is cleared
// and the poll ends as a success. After any other failure the result may not have arrived, and it
// is kept and sent again. The job's own row is submitted in all five cases.
TEST_F(HostedWorkerTest, CompleteAnswered404Or409IsDoneOtherFailuresKeepItPending) {
    max_.current.phase = Phase::idle;
    SiteReply dropped;
    dropped.drop = true;
    struct Case {
        const char* name;
        SiteReply reply;
        bool done;
        std::string notice;
    };
    const Case cases[] = {
        {"404", SiteReply::json({{"ok", false}}, 404), true, ACCEPTED},
        {"409", SiteReply::json({{"ok", false}, {"error", "Уже есть."}}, 409), true, ACCEPTED},
        {"500", SiteReply::json({{"ok", false}}, 500), false, "Ошибка API"},
        {"ok false", SiteReply::json({{"ok", false}}), false, "Ошибка очереди"},
        {"unreachable", dropped, false, NO_CONNECTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json job = make_job("whatsapp");
        site_.offer(job, WA_TOKEN);
        site_.script("complete", c.reply);
        poll();
        EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::submitted);
        EXPECT_EQ(worker_->notice(), c.notice);
        EXPECT_EQ(pending_ack().is_null(), c.done);
        if (!c.done) {
            // It is sent again, and taken, before the next claim.
            EXPECT_EQ(pending_ack()["id"], job["id"]);
            // The number of operations so far is also the index of the first one in the next poll,
            // so the two checks below show the order `complete`, then `claim`.
            const auto before = site_.operations().size();
            poll();
            EXPECT_EQ(site_.operations().at(before), "complete");
            EXPECT_EQ(site_.operations().at(before + 1), "claim");
            EXPECT_EQ(site_.completions().back().id, job["id"]);
            EXPECT_TRUE(pending_ack().is_null());
        }
    }
    // Three lines for five cases: the 404 and 409 answers are not logged as failures.
    EXPECT_THAT(logged_, ElementsAre("Ошибка API", "Ошибка очереди", NO_CONNECTION));
}

// The journal keeps only a hash of the token, never the token itself, so an owed result can be
// sent only when a token with that hash is in the profile again. Until then the worker claims
// nothing, as a new job would need the same single place for its own acknowledgement.
TEST_F(HostedWorkerTest, PendingAcknowledgementNeedsItsOwnTokenAndBlocksEveryClaim) {
    const Json pending{{"id", test::random_hex(32)},      {"lease_token", test::random_hex(64)},
                       {"token_hash", sha256_hex("old")}, {"outcome", "uncertain"},
                       {"provider_message_id", ""},       {"error", UNCONFIRMED}};
    journal_->set_meta(meta_key::pending_ack, pending);
    const std::string text = "Для подтверждения прошлого результата нужен прежний токен канала.";
    poll();
    poll();
    // Both tokens in the profile are usable and both channels ready, yet not even a claim goes
    // out.
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_EQ(worker_->notice(), text);
    EXPECT_THAT(logged_, ElementsAre(text, text));
    EXPECT_EQ(pending_ack(), pending);

    // The token entered again (here as the MAX one): the acknowledgement goes out with it.
    profile_.set_tokens({WA_TOKEN, "old"});
    poll();
    ASSERT_GE(site_.requests().size(), 2u);
    const Json complete = site_.requests()[0].body;
    EXPECT_EQ(complete["operation"], "complete");
    EXPECT_EQ(complete["token"], "old");
    EXPECT_EQ(complete["id"], pending["id"]);
    // The hash serves to find the token locally and is not sent to the site.
    EXPECT_FALSE(complete.contains("token_hash"));
    EXPECT_EQ(site_.requests()[1].operation(), "claim");
    EXPECT_TRUE(pending_ack().is_null());  // the unknown lease was answered 404
    profile_.set_tokens({WA_TOKEN, MAX_TOKEN});
}

// Stores a later send's uncertain acknowledgement while `acknowledge` waits for the site.
Awaitable<void> store_during_the_answer(HostedWorker& worker, Loop& loop, test::TestSite& site,
                                        Journal& journal, const Json& later) {
    // Started as a task of its own, so that this coroutine can go on and change the journal while
    // the acknowledgement is waiting for its answer.
    loop::Task acknowledging = loop.spawn(worker.acknowledge());
    // Once the request has arrived, its body is fixed. Writing earlier could let the worker pick
    // up the later acknowledgement, and the race would not be tested.
    co_await site_has_had(loop, site, 1);
    journal.save_receipt(test::random_hex(64), Json{{"outcome", "uncertain"}}, later);
    co_await acknowledging.wait();
    EXPECT_FALSE(acknowledging.error());
}

// Clearing must compare what is stored with what was sent. If an answer cleared the entry blindly,
// it would wipe a result stored in the meantime, and the site would never learn of it.
TEST_F(HostedWorkerTest, LateAnswerClearsOnlyTheAcknowledgementItAnswered) {
    const auto pending_for = [](const std::string& token) {
        return Json{{"id", test::random_hex(32)},      {"lease_token", test::random_hex(64)},
                    {"token_hash", sha256_hex(token)}, {"outcome", "uncertain"},
                    {"provider_message_id", ""},       {"error", UNCONFIRMED}};
    };
    const Json sent = pending_for(WA_TOKEN);
    const Json later = pending_for(MAX_TOKEN);
    journal_->set_meta(meta_key::pending_ack, sent);
    SiteReply late = SiteReply::json({{"ok", true}});
    // Keeps the answer back long enough for the second acknowledgement to be written before it
    // arrives.
    late.delay = 1000ms;
    site_.script("complete", late);
    loop_.run_until_complete(store_during_the_answer(*worker_, loop_, site_, *journal_, later));
    EXPECT_EQ(bodies("complete").at(0)["id"], sent["id"]);
    EXPECT_EQ(pending_ack(), later);

    // With nothing stored meanwhile, the answer clears it.
    poll();
    EXPECT_EQ(bodies("complete").at(1)["id"], later["id"]);
    EXPECT_TRUE(pending_ack().is_null());
}

// Runs a second poll inside the first one's send. The flag behind busy() must turn it away without
// a request and must still be set when it returns, or the first poll would lose its protection.
Awaitable<void> poll_twice_at_once(HostedWorker& worker, Loop& loop, test::TestSite& site) {
    loop::Task first = loop.spawn(worker.poll());
    while (site.operations().size() < 2) {  // claim and begin: the send is under way
        co_await loop::sleep(10ms);
    }
    EXPECT_TRUE(worker.busy());
    co_await worker.poll();  // returns at once, changing nothing
    EXPECT_TRUE(worker.busy());
    EXPECT_EQ(site.operations().size(), 2u);
    co_await first.wait();
}

TEST_F(HostedWorkerTest, SecondPollWhileOneRunsReturnsAtOnce) {
    // Two jobs are waiting, so a second poll that was not turned away would find one to take and
    // the counts below would show it.
    site_.offer(make_job("whatsapp"), WA_TOKEN);
    site_.offer(make_job("whatsapp"), WA_TOKEN);
    // Holds the first poll in its send while the second is tried; with an instant answer there
    // would be no overlap.
    delivery_.next.takes = 300ms;
    loop_.run_until_complete(poll_twice_at_once(*worker_, loop_, site_));
    EXPECT_EQ(delivery_.handed.size(), 1u);
    EXPECT_EQ(bodies("claim").size(), 1u);
    EXPECT_FALSE(worker_->busy());
}

Awaitable<void> cancel_during_the_send(HostedWorker& worker, Loop& loop,
                                       const FakeDelivery& delivery) {
    loop::Task poll = loop.spawn(worker.poll());
    // `handed` is filled only after the hook has returned, so at this point the mark is stored and
    // the site has answered `begin`.
    while (delivery.handed.empty()) {
        co_await loop::sleep(10ms);
    }
    poll.cancel();
    co_await poll.wait();
    EXPECT_TRUE(poll.cancelled());
    // Cancellation unwinds the poll from the middle of its send, and the busy flag has to be
    // released on that path too; otherwise each later poll would return at once.
    EXPECT_FALSE(worker.busy());
    co_await loop::sleep(3 * RENEW);  // a renewal left behind would show up here
}

// What the engine's shutdown does to a send that outlives its wait: the poll stops, leaving the
// journal as a kill would, and nothing of it keeps running.
TEST_F(HostedWorkerTest, CancelledPollLeavesTheSendUncertainAndStopsTheRenewal) {
    const Json job = make_job("whatsapp");
    site_.offer(job, WA_TOKEN);
    // Far longer than the test may take, so the poll can end only by being cancelled.
    delivery_.next.takes = 60000ms;
    loop_.run_until_complete(cancel_during_the_send(*worker_, loop_, delivery_));
    EXPECT_THAT(site_.operations(), ElementsAre("claim", "begin"));
    // Cancellation is not turned into an outcome: the row stays `sending` and the uncertain
    // acknowledgement remains owed. The next start then makes the row uncertain, in agreement with
    // what the site will be told.
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::sending);
    EXPECT_EQ(owed("outcome"), "uncertain");
    restart();
    EXPECT_EQ(journal_->job(job["id"].get<std::string>())->status, JobStatus::uncertain);
}

// The id names this data directory to the site, so it has to survive a restart unchanged and be
// the one that claims carry.
TEST_F(HostedWorkerTest, WorkerIdentityIsMadeOnceAndKeptForTheDataDirectory) {
    const std::string id = worker_->worker_id();
    // Version 4 UUID text: groups of 8, 4, 4, 4 and 12 lowercase hexadecimal digits.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23, and the last 12
        // digits end at 36.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
    }
    // Position 14 opens the third group and holds the version digit; position 19 opens the fourth
    // and holds the variant, which is 8, 9, a or b for this kind of UUID.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(journal_->meta(meta_key::worker_id), id);
    restart();
    EXPECT_EQ(worker_->worker_id(), id);
    poll();
    EXPECT_EQ(bodies("claim").at(0)["worker_id"], id);

    journal_->set_meta(meta_key::worker_id, "");
    restart();
    EXPECT_NE(worker_->worker_id(), id);
    EXPECT_EQ(worker_->worker_id().size(), 36u);
}

// The states a kill leaves behind, prepared in the journal the way the worker writes them (each
// receipt in one commit with its acknowledgement and the row's status), and what the next start
// must do: answer the site first, then claim, and never send twice. The row always agrees with
// what the site is told.
TEST_F(HostedWorkerTest, EveryKillPointLeadsToTheRightCompleteBeforeAnyClaim) {
    enum class Row { none, queued, sending, submitted };
    struct Case {
        const char* killed;
        Row row;
        std::string receipt;   // outcome of the stored receipt, empty for none
        bool begun;            // the site saw begin
        bool completed;        // the site took complete
        std::string reported;  // outcome of the complete sent first, empty for none
        std::string status;    // the row after the next start
    };
    // The cases go through a poll in order, each one step further. Without a receipt nothing is
    // reported first and the job may still be sent; from the uncertain receipt on it must not be.
    // The `begun` flag does not alter the report: the journal alone decides it.
    const Case cases[] = {
        {"after claim", Row::none, "", false, false, "", ""},
        {"after the row was written", Row::queued, "", false, false, "", "queued"},
        {"after the uncertain receipt", Row::sending, "uncertain", false, false, "uncertain",
         "uncertain"},
        {"during the hand-over", Row::sending, "uncertain", true, false, "uncertain", "uncertain"},
        {"after the outcome receipt", Row::submitted, "submitted", true, false, "submitted",
         "submitted"},
        {"after complete was taken", Row::submitted, "submitted", true, true, "submitted",
         "submitted"},
    };
    max_.current.phase = Phase::idle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killed);
        const Json job = make_job("whatsapp");
        const std::string id = job["id"];
        const std::string lease = claim_and_begin(job, WA_TOKEN, c.begun);
        if (c.row != Row::none) {
            journal_->enqueue(Channel::whatsapp, NORMAL_PHONE, TEXT, JobOrigin::hosting, {}, id);
        }
        if (!c.receipt.empty()) {
            const bool submitted = c.receipt == "submitted";
            const Json stored{{"outcome", c.receipt},
                              {"provider_message_id", submitted ? "msg-9" : ""},
                              {"error", submitted ? "" : UNCONFIRMED},
                              {"at", 1.5e9}};
            // The acknowledgement repeats three members of the receipt and adds what is needed to
            // send them: job id, lease and the token's hash. The receipt's time is not part of it.
            Json pending{{"id", id}, {"lease_token", lease}, {"token_hash", sha256_hex(WA_TOKEN)}};
            for (const char* name : {"outcome", "provider_message_id", "error"}) {
                pending[name] = stored[name];
            }
            const JobUpdate row{id,
                                c.row == Row::sending ? JobStatus::sending : JobStatus::submitted,
                                submitted ? "msg-9" : "", ""};
            journal_->save_receipt(Journal::receipt_key(WA_TOKEN, id), stored, pending, row);
        }
        // The site has the result but the answer never got back, so the journal still owes it. The
        // next start has to repeat `complete` and accept whatever shows that the site already
        // knows.
        if (c.completed) {
            Json fields{{"operation", "complete"},        {"id", id},
                        {"lease_token", lease},           {"outcome", "submitted"},
                        {"provider_message_id", "msg-9"}, {"error", ""}};
            loop_.run_until_complete(api_.worker(WA_TOKEN, "earlier", fields));
        }
        restart();
        if (c.row != Row::none) {
            EXPECT_EQ(word(journal_->job(id)->status), c.status);
        }

        // Later the site offers the job again, under a new lease.
        site_.offer(job, WA_TOKEN);
        const auto first = site_.requests().size();
        const auto handed = delivery_.handed.size();
        poll();
        const auto requests = site_.requests();
        ASSERT_GT(requests.size(), first);
        // Steps over the first `complete` when one is due, so the same check for the claim works
        // for all cases.
        std::size_t next = first;
        if (!c.reported.empty()) {
            const Json& complete = requests[next++].body;
            EXPECT_EQ(complete["operation"], "complete");
            EXPECT_EQ(complete["id"], id);
            EXPECT_EQ(complete["lease_token"], lease);
            EXPECT_EQ(complete["outcome"], c.reported);
            EXPECT_EQ(complete["error"], c.reported == "uncertain" ? UNCONFIRMED : "");
        }
        ASSERT_GT(requests.size(), next);
        EXPECT_EQ(requests[next].operation(), "claim");
        EXPECT_TRUE(pending_ack().is_null());

        // The last request closes the job that was offered again, so it must carry the new lease
        // and not the one from before the kill.
        const Json last = requests.back().body;
        EXPECT_EQ(last["operation"], "complete");
        EXPECT_NE(last["lease_token"], lease);
        if (c.receipt.empty()) {
            // Never begun as far as this program knows: sent now, once.
            EXPECT_EQ(delivery_.handed.size(), handed + 1);
            EXPECT_EQ(last["outcome"], "submitted");
            EXPECT_EQ(journal_->job(id)->status, JobStatus::submitted);
        } else {
            // Answered again from the receipt under the new lease, not sent.
            EXPECT_EQ(delivery_.handed.size(), handed);
            EXPECT_EQ(last["outcome"], c.receipt);
            EXPECT_EQ(word(journal_->job(id)->status), c.status);
        }
        EXPECT_EQ(site_.completions().back().lease_token, last["lease_token"]);
    }
}

// A storage failure at the mark: the receipt, its acknowledgement and the row's `sending` are
// one commit, so none of them is stored, nothing is sent and the site hears nothing, as for any
// refusal before the send.
TEST_F(HostedWorkerTest, StorageFailureAtTheMarkStoresNothingForTheSite) {
    {
        // A second connection to the same file, closed at the end of the block; the trigger stays
        // in the database and acts on the journal's own connection.
        SQLite::Database db(dir_ / "data" / "queue.sqlite3", SQLite::OPEN_READWRITE);
        // It fires only when a status becomes 'sending', so inserting the row and later setting it
        // to failed still work, and just the commit of the mark is aborted.
        db.exec(
            "CREATE TRIGGER no_sending BEFORE UPDATE OF status ON jobs "
            "WHEN NEW.status = 'sending' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    const Json job = make_job("whatsapp");
    const std::string id = job["id"];
    site_.offer(job, WA_TOKEN);
    poll();
    EXPECT_THAT(site_.operations(), ElementsAre("claim"));
    EXPECT_TRUE(delivery_.handed.empty());
    EXPECT_EQ(journal_->job(id)->status, JobStatus::failed);
    EXPECT_TRUE(pending_ack().is_null());
    EXPECT_FALSE(receipt(WA_TOKEN, id));

    // Later polls tell the site nothing about this job; the next claim waits for the journal.
    poll();
    EXPECT_THAT(site_.operations(), ElementsAre("claim"));
    // The first failure holds claims back for exactly this long, so the poll before the sleep
    // sends nothing and the one after it claims.
    std::this_thread::sleep_for(JOURNAL_WAIT);
    poll();
    EXPECT_THAT(site_.operations(), ElementsAre("claim", "claim"));
}

// A claimed job the journal cannot keep (a full disk) loses its lease. Claiming again at once
// would keep job after job from the site's other workers: the next claim waits, and waits
// longer while the journal keeps failing.
TEST_F(HostedWorkerTest, AfterTheJournalFailedTheNextClaimWaitsLongerEachTime) {
    // Only inserts into `jobs` are aborted: the claim itself succeeds, and the failure comes when
    // the claimed job is to be written.
    const auto fill_disk = [&] {
        SQLite::Database db(dir_ / "data" / "queue.sqlite3", SQLite::OPEN_READWRITE);
        db.exec(
            "CREATE TRIGGER full_disk BEFORE INSERT ON jobs "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    };
    const auto free_disk = [&] {
        SQLite::Database db(dir_ / "data" / "queue.sqlite3", SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER full_disk");
    };
    // The wait is told in whole seconds: 1 for the first failure, which is JOURNAL_WAIT, and 2 for
    // the second in a row.
    const auto held_for = [](int seconds) {
        return "Не удалось записать в журнал. Новое задание возьмём не раньше чем через " +
               std::to_string(seconds) + " с.";
    };
    const auto claims = [&] { return bodies("claim").size(); };
    max_.current.phase = Phase::idle;
    // One job for each of the four claims the test expects, so a claim never comes back empty.
    for (int i = 0; i < 4; ++i) {
        site_.offer(make_job("whatsapp"), WA_TOKEN);
    }

    fill_disk();
    poll();
    EXPECT_EQ(claims(), 1u);
    EXPECT_EQ(worker_->notice(), held_for(1));
    EXPECT_TRUE(worker_->notice_is_failure());
    poll();  // held back: no claim
    EXPECT_EQ(claims(), 1u);
    std::this_thread::sleep_for(JOURNAL_WAIT);
    poll();
    EXPECT_EQ(claims(), 2u);
    EXPECT_EQ(worker_->notice(), held_for(2));
    poll();
    EXPECT_EQ(claims(), 2u);
    EXPECT_TRUE(delivery_.handed.empty());

    // With room again, a job is kept and sent; a later failure waits the first wait again.
    free_disk();
    // The second failure set a wait of two seconds, so one JOURNAL_WAIT would not be enough here.
    std::this_thread::sleep_for(2 * JOURNAL_WAIT);
    poll();
    EXPECT_EQ(claims(), 3u);
    EXPECT_EQ(delivery_.handed.size(), 1u);
    EXPECT_EQ(worker_->notice(), ACCEPTED);
    EXPECT_FALSE(worker_->notice_is_failure()) << "the failure is over";
    fill_disk();
    poll();
    EXPECT_EQ(claims(), 4u);
    // The successful job in between has reset the wait: a third failure in a row would have named
    // a longer time.
    EXPECT_EQ(worker_->notice(), held_for(1));
    // Six polls leave three lines: those held back and the successful one log nothing.
    EXPECT_THAT(logged_, ElementsAre(held_for(1), held_for(2), held_for(1)));
}

// A stored acknowledgement that cannot be read would hold back every claim for good: it is set
// aside in the journal, the user is told, and the work goes on.
TEST_F(HostedWorkerTest, UnreadablePendingAcknowledgementIsSetAsideAndClaimsGoOn) {
    const std::string set_aside_notice =
        "Сохранённое подтверждение для сайта повреждено и отложено в журнале; работа продолжается.";
    // A well-formed acknowledgement, from which the two damaged objects below are made by one
    // change each.
    Json complete{{"id", std::string(32, 'a')},         {"lease_token", std::string(64, 'b')},
                  {"token_hash", sha256_hex(WA_TOKEN)}, {"outcome", "submitted"},
                  {"provider_message_id", "msg-1"},     {"error", ""}};
    Json without_hash = complete;
    without_hash.erase("token_hash");
    Json numeric_id = complete;
    numeric_id["id"] = 7;
    // Covers values that are not objects at all as well as objects with a member absent or of the
    // wrong type.
    const std::vector<Json> unreadable = {"text", 5, Json::array({1, 2}), without_hash, numeric_id};
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        SCOPED_TRACE(unreadable[i].dump());
        journal_->set_meta(meta_key::pending_ack, unreadable[i]);
        const auto logged = logged_.size();
        const auto requests = site_.requests().size();
        poll();
        ASSERT_GT(site_.requests().size(), requests);
        EXPECT_EQ(site_.requests().back().operation(), "claim");
        EXPECT_TRUE(pending_ack().is_null());
        const Json kept = journal_->meta(meta_key::pending_ack_set_aside);
        ASSERT_TRUE(kept.is_array());
        // The set-aside entries are collected in an array, so each damaged value is added to the
        // earlier ones and none is overwritten.
        ASSERT_EQ(kept.size(), i + 1);
        EXPECT_EQ(kept.back(), unreadable[i]);
        ASSERT_EQ(logged_.size(), logged + 1);
        EXPECT_EQ(logged_.back(), set_aside_notice);
    }
}

#ifndef _WIN32
// A real process killed at each point of a poll where a kill matters; the next start must tell
// the site the right outcome before it claims anything, and send nothing again.
TEST_F(HostedWorkerTest, ProgramKilledMidPollAnswersTheSiteFirstAfterTheRestart) {
    // With process unset the site holds the answer without acting on the request; the variant
    // below acts first and then holds. Sixty seconds is well past the 20-second limit of the wait,
    // but the client's own time limits are shorter, so the kill has to come soon after the request
    // is seen.
    SiteReply held = SiteReply::json({{"ok", true}});
    held.delay = 60000ms;
    SiteReply taken_but_unanswered = held;
    taken_but_unanswered.process = true;
    struct Case {
        const char* killed;
        const char* mode;
        const char* held_operation;  // the request the site holds until the kill, if any
        SiteReply reply;
        std::string status;    // the row after the restart
        std::string reported;  // the outcome of the first complete after the restart
        std::size_t taken;     // completions the site has at the end
    };
    // The last column follows from what the site had acted on. A held `begin` was never processed,
    // so the later `complete` is not taken: 0. In the last case the result was taken before the
    // kill, and repeating it after the restart must not add a second one: 1.
    const Case cases[] = {
        {"while begin is under way", "send", "begin", held, "uncertain", "uncertain", 0},
        {"during the hand-over", "hang", nullptr, held, "uncertain", "uncertain", 1},
        {"while complete is under way", "send", "complete", held, "submitted", "submitted", 1},
        {"after the site took complete", "send", "complete", taken_but_unanswered, "submitted",
         "submitted", 1},
    };
    max_.current.phase = Phase::idle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killed);
        // The marker of an earlier case would make the wait below end before the child had handed
        // anything over.
        std::filesystem::remove(dir_ / "data" / "handed-over");
        const std::size_t completions = site_.completions().size();
        const Json job = make_job("whatsapp");
        const std::string id = job["id"];
        site_.offer(job, WA_TOKEN);
        if (c.held_operation) {
            site_.script(c.held_operation, c.reply);
        }
        const std::size_t first = site_.requests().size();

        const std::string child = test::hosted_kill_child_path();
        const std::string data = (dir_ / "data").string();
        const std::string base = site_.base_url();
        const std::string ca = tls_.ca_file.string();
        // posix_spawn wants pointers to non-const characters and a null pointer at the end. The
        // strings are named locals because the pointers must stay valid until the call is made.
        char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(data.c_str()),
                        const_cast<char*>(base.c_str()),  const_cast<char*>(ca.c_str()),
                        const_cast<char*>(c.mode),        nullptr};
        pid_t pid = 0;
        // Returns the error number itself, so zero is success and errno is not involved.
        ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // With a held operation the site's last request shows the point reached; the comparison
        // with `first` keeps a request of an earlier case from counting. Without one, the child's
        // marker file shows it.
        auto reached = [&] {
            if (!c.held_operation) {
                return std::filesystem::exists(dir_ / "data" / "handed-over");
            }
            const auto requests = site_.requests();
            return !requests.empty() && requests.back().operation() == c.held_operation &&
                   requests.size() > first;
        };
        while (!reached() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(reached());
        // SIGKILL cannot be caught, so the child gets no chance to close the journal or store an
        // outcome.
        kill(pid, SIGKILL);
        int wait_status = 0;
        // Waits until the child is really gone, so it no longer has the journal open when
        // restart() opens it, and leaves no zombie process behind.
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
        // Proves that the signal ended the child. Had it finished or failed by itself, the case
        // would not have tested a kill.
        ASSERT_TRUE(WIFSIGNALED(wait_status));

        restart();
        // The child's requests start at `first` with its claim, so the next one is `begin`, which
        // carries the lease the restarted worker has to use.
        const Json child_begin = site_.requests().at(first + 1).body;
        ASSERT_EQ(child_begin["operation"], "begin");
        EXPECT_EQ(word(journal_->job(id)->status), c.status);
        EXPECT_EQ(owed("outcome"), c.reported);

        const std::size_t before = site_.requests().size();
        poll();
        const auto requests = site_.requests();
        ASSERT_GE(requests.size(), before + 2);
        const Json& complete = requests[before].body;
        EXPECT_EQ(complete["operation"], "complete");
        EXPECT_EQ(complete["id"], id);
        // The lease was known only to the child, so it can have reached this worker only through
        // the journal.
        EXPECT_EQ(complete["lease_token"], child_begin["lease_token"]);
        EXPECT_EQ(complete["outcome"], c.reported);
        EXPECT_EQ(complete["provider_message_id"], c.reported == "submitted" ? "msg-child" : "");
        EXPECT_EQ(complete["error"], c.reported == "uncertain" ? UNCONFIRMED : "");
        EXPECT_EQ(requests[before + 1].operation(), "claim");
        EXPECT_TRUE(pending_ack().is_null());
        EXPECT_EQ(site_.completions().size(), completions + c.taken);
    }
    EXPECT_TRUE(delivery_.handed.empty());  // nothing was sent again
}
#endif

}  // namespace
}  // namespace kavrel
