// End to end: the real engine as a process (tests/engine_driver.cpp) against the local test site
// and MAX test server, killed with SIGKILL at random moments and inside its own steps, started
// again on the same data directory, and made to meet site faults, MAX faults, a full disk and a
// damaged journal. What the program promises is then read from the peers' own records and from
// the journal: no job handed to the messenger twice, exactly one outcome taken by the site for
// every job, `uncertain` only where a kill or a fault fell inside the hand-over, nothing claimed
// while an outcome was owed, a journal that agrees with both peers, and no token anywhere.
//
// KAVREL_E2E_KILLS sets the soak's number of kills (default 16); KAVREL_E2E_SEED repeats a run.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "core/common.h"
#include "core/journal.h"
#include "core/profile.h"
#include "tests/support/build_paths.h"
#include "tests/support/driver_process.h"
#include "tests/support/max_test_server.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::DriverProcess;
using test::MaxTestServer;
using test::SiteClock;
using test::SiteReply;
using test::SiteRequest;
using Peer = MaxTestServer::Peer;
using Millis = std::chrono::milliseconds;

const std::string SITE_TOKEN = "e2e-site-token-5f1c0a97d3";
const std::string MAX_SESSION_TOKEN = "e2e-max-session-token-c4e8b2";
const std::string UNCONFIRMED = "Результат не подтверждён. Проверьте чат перед повтором.";
const std::string INTERRUPTED(INTERRUPTED_SEND_ERROR);
const std::string INTERNAL_FAILURE =
    "Рабочий процесс остановлен из-за внутренней ошибки. Перезапустите программу.";
// The texts of the three kinds of job; what follows makes each text unique.
const std::string HOSTED = "Заказ ";
const std::string MANUAL = "Личное ";
const std::string MAILING = "Рассылка ";
const Json SIGNED_IN{{"profile", {{"contact", {{"id", 5}, {"names", {{{"name", "Тест"}}}}}}}}};
// Longer than any pause of a working run: a lease left alone this long is offered again.
constexpr Millis LEASE_TIME = 5000ms;
// The driver's wait for a MAX reply (see engine_driver.cpp): a send unanswered this long fails.
constexpr Millis MAX_REPLY_LIMIT = 1500ms;

int env_number(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// KAVREL_E2E_SEED, or a fresh one.
std::uint32_t choose_seed() {
    const char* value = std::getenv("KAVREL_E2E_SEED");
    const auto given = value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
    return given != 0 ? given : std::random_device{}();
}

std::string kind_of(const std::string& text) {
    for (const auto& [prefix, kind] : {std::pair{HOSTED, "hosted"}, std::pair{MANUAL, "manual"},
                                       std::pair{MAILING, "mailing"}}) {
        if (text.starts_with(prefix)) {
            return kind;
        }
    }
    return "unknown";
}

// Runs `action` with the lock of `mutex` held: the records below are shared with the servers'
// threads.
template <class F>
auto locked(std::mutex& mutex, F&& action) {
    std::lock_guard guard(mutex);
    return action();
}

// One send the MAX server received.
struct MaxSend {
    std::string text;
    std::string fault;  // "", "held", "slow", "error", "timeout" or "drop"
    std::string id;     // the message id it was answered with; empty when none went out
    int cycle = 0;
    SiteClock::time_point at;
    std::optional<SiteClock::time_point> answered;
};

// The MAX side: signs the driver in with its stored session, finds every number and answers
// sends, with faults when they are on: slowly, with an error, not at all, or by dropping the
// connection. One send can be held on purpose, so that a kill falls inside it.
class Messenger {
  public:
    Messenger(MaxTestServer& server, std::uint32_t seed) : random_(seed) {
        server.on(19, [](Peer& peer, const Json& request) { peer.reply(request, SIGNED_IN); });
        server.on(46, [](Peer& peer, const Json& request) {
            peer.reply(request, {{"contact", {{"id", 3}}}});
        });
        server.on(64, [this](Peer& peer, const Json& request) { answer(peer, request); });
    }

    void set_faults(bool on) {
        locked(mutex_, [&] { faults_ = on; });
    }
    void set_cycle(int cycle) {
        locked(mutex_, [&] { cycle_ = cycle; });
    }
    // Holds the next send whose text starts with `prefix` for `hold`; `on_arrival` runs when it
    // has arrived, on the server's thread.
    void hold_next(std::string prefix, Millis hold, std::function<void()> on_arrival = {}) {
        locked(mutex_, [&] {
            hold_prefix_ = std::move(prefix);
            hold_ = hold;
            on_arrival_ = std::move(on_arrival);
            held_ = false;
        });
    }
    void stop_holding() {
        locked(mutex_, [&] { hold_prefix_.clear(); });
    }
    bool wait_held(Millis limit) {
        std::unique_lock guard(mutex_);
        return arrived_.wait_for(guard, limit, [&] { return held_; });
    }
    std::vector<MaxSend> sends() const {
        return locked(mutex_, [&] { return sends_; });
    }
    // The text of a send of the current cycle that the server has not answered yet and the
    // client still waits for.
    std::optional<std::string> in_flight() const {
        return locked(mutex_, [&]() -> std::optional<std::string> {
            const auto now = SiteClock::now();
            for (const MaxSend& send : sends_) {
                const bool waits = send.fault.empty() || send.fault == "held" ||
                                   send.fault == "slow" || send.fault == "timeout";
                if (send.cycle == cycle_ && waits && !send.answered &&
                    now - send.at < MAX_REPLY_LIMIT) {
                    return send.text;
                }
            }
            return std::nullopt;
        });
    }

  private:
    void answer(Peer& peer, const Json& request) {
        const Json& message = request["payload"]["message"];
        MaxSend send{message.is_object() ? message.value("text", "") : "",
                     "",
                     "",
                     0,
                     SiteClock::now(),
                     std::nullopt};
        Millis delay{0};
        std::function<void()> arrival;
        std::size_t index;
        {
            std::lock_guard guard(mutex_);
            send.cycle = cycle_;
            if (!hold_prefix_.empty() && send.text.starts_with(hold_prefix_)) {
                send.fault = "held";
                delay = hold_;
                hold_prefix_.clear();
                held_ = true;
                arrival = std::move(on_arrival_);
            } else if (faults_) {
                const int roll = std::uniform_int_distribution(0, 99)(random_);
                if (roll < 20) {
                    send.fault = "slow";
                    delay = Millis(std::uniform_int_distribution(100, 700)(random_));
                } else if (roll < 25) {
                    send.fault = "error";
                } else if (roll < 28) {
                    send.fault = "timeout";
                } else if (roll < 31) {
                    send.fault = "drop";
                }
            }
            index = sends_.size();
            sends_.push_back(send);
        }
        arrived_.notify_all();
        if (arrival) {
            arrival();
        }
        if (send.fault == "error") {
            peer.reply(request, {{"error", "e2e.refused"}});
            locked(mutex_, [&] { sends_[index].answered = SiteClock::now(); });
            return;
        }
        if (send.fault == "timeout") {
            return;
        }
        if (send.fault == "drop") {
            peer.drop();
            return;
        }
        auto accept = [this, index, request](Peer& to) {
            const std::string id = "m-" + std::to_string(index + 1);
            locked(mutex_, [&] {
                sends_[index].id = id;
                sends_[index].answered = SiteClock::now();
            });
            to.reply(request, {{"message", {{"id", id}}}});
        };
        if (delay.count() == 0) {
            accept(peer);
        } else {
            peer.later(delay, accept);
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::mt19937 random_;
    bool faults_ = false;
    int cycle_ = 0;
    std::string hold_prefix_;
    Millis hold_{0};
    std::function<void()> on_arrival_;
    bool held_ = false;
    std::vector<MaxSend> sends_;
};

// A fault the site played instead of its normal answer.
struct SiteFault {
    std::string operation;
    std::string id;     // the job's id in the request, if any
    std::string lease;  // the request's lease, if any
    std::string kind;
};

// The site's bad days: when on, a few requests are answered with 500, with a body that is not
// JSON, or not at all (sometimes after the site took the request), and some completes with 409
// after they were taken. It also tells when a given operation arrives.
class SiteFaults {
  public:
    SiteFaults(test::TestSite& site, std::uint32_t seed) : random_(seed) {
        site.set_faults([this](const SiteRequest& request) { return decide(request); });
    }

    void set_on(bool on) {
        locked(mutex_, [&] { on_ = on; });
    }
    void watch(std::string operation) {
        locked(mutex_, [&] {
            watched_ = std::move(operation);
            seen_ = false;
        });
    }
    bool wait_seen(Millis limit) {
        std::unique_lock guard(mutex_);
        return arrived_.wait_for(guard, limit, [&] { return seen_; });
    }
    std::vector<SiteFault> faults() const {
        return locked(mutex_, [&] { return faults_; });
    }

  private:
    std::optional<SiteReply> decide(const SiteRequest& request) {
        const std::string operation = request.operation();
        auto member = [&](const char* name) {
            return request.body.is_object() && request.body.contains(name) &&
                           request.body[name].is_string()
                       ? request.body[name].get<std::string>()
                       : std::string();
        };
        const std::string id = member("id");
        const std::string lease = member("lease_token");
        std::lock_guard guard(mutex_);
        if (!watched_.empty() && operation == watched_) {
            watched_.clear();
            seen_ = true;
            arrived_.notify_all();
        }
        if (!on_) {
            return std::nullopt;
        }
        const int roll = std::uniform_int_distribution(0, 99)(random_);
        SiteReply reply;
        std::string kind;
        if (roll < 3) {
            kind = "answered 500";
            reply = SiteReply::json({{"ok", false}, {"error", "Временная ошибка сайта."}}, 500);
        } else if (roll < 6) {
            kind = "answered with a body that is not JSON";
            reply.body = "<html>Сайт на обслуживании</html>";
        } else if (roll < 8) {
            kind = "dropped";
            reply.drop = true;
        } else if (roll < 10) {
            kind = "taken, answer lost";
            reply.drop = true;
            reply.process = true;
        } else if (operation == "complete" && roll < 20) {
            kind = "taken, answered 409";
            reply = SiteReply::json({{"ok", false}, {"error", "Задание уже завершено."}}, 409);
            reply.process = true;
        } else {
            return std::nullopt;
        }
        faults_.push_back({operation, id, lease, kind});
        return reply;
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::mt19937 random_;
    bool on_ = false;
    std::string watched_;
    bool seen_ = false;
    std::vector<SiteFault> faults_;
};

// One run of the driver.
struct Cycle {
    int number = 0;
    std::string plan;
    bool killed = false;
    bool outage = false;  // the site was unreachable for a while
    std::string place;    // where the kill fell
    SiteClock::time_point start;
    SiteClock::time_point end;
    std::filesystem::path log;
};

// What the journal holds for the harness between two runs, read without changing anything.
struct JournalPeek {
    std::string batch_id;
    int local_queued = 0;
};

JournalPeek peek_journal(const std::filesystem::path& file) {
    JournalPeek peek;
    if (!std::filesystem::exists(file)) {
        return peek;
    }
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement batch(db, "SELECT value FROM meta WHERE key = 'batch_id'");
    if (batch.executeStep()) {
        const Json value = Json::parse(batch.getColumn(0).getString(), nullptr, false);
        peek.batch_id = value.is_string() ? value.get<std::string>() : std::string();
    }
    SQLite::Statement queued(
        db, "SELECT count(*) FROM jobs WHERE origin != 'hosting' AND status = 'queued'");
    queued.executeStep();
    peek.local_queued = queued.getColumn(0).getInt();
    return peek;
}

void write_mailing(const std::filesystem::path& file, const std::vector<std::string>& texts) {
    lxw_workbook* workbook = workbook_new(file.string().c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "Телефон", nullptr);
    worksheet_write_string(sheet, 0, 1, "Сообщение", nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto row = static_cast<lxw_row_t>(i + 1);
        worksheet_write_string(sheet, row, 0, ("7999555" + std::to_string(1000 + i)).c_str(),
                               nullptr);
        worksheet_write_string(sheet, row, 1, texts[i].c_str(), nullptr);
    }
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
}

// Counts of named things, printed as "a 3, b 1".
class Tally {
  public:
    void add(const std::string& name) { ++counts_[name]; }
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : counts_) {
            sum += count;
        }
        return sum;
    }
    std::string text() const {
        std::string out;
        for (const auto& [name, count] : counts_) {
            out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
        }
        return out.empty() ? "none" : out;
    }

  private:
    std::map<std::string, int> counts_;
};

// Everything the peers, the journal and the logs show after a run, checked against the
// program's promises. `problems` lists every broken one.
struct Findings {
    int jobs_offered = 0;
    int local_jobs = 0;
    int sends = 0;
    int duplicates = 0;
    int lost = 0;
    Tally uncertain;  // by cause
    std::vector<std::string> problems;
};

class EndToEnd : public ::testing::Test {
  protected:
    EndToEnd() : seed_(choose_seed()) {
        random_.seed(seed_);
        site_.set_lease_time(LEASE_TIME);
    }

    // A data directory whose profile holds the site's token for MAX and a stored MAX session.
    void make_profile(const std::filesystem::path& data) {
        Profile profile(data);
        profile.set_tokens({"", SITE_TOKEN});
        profile.set_max_session({random_uuid(), MAX_SESSION_TOKEN});
    }

    Cycle new_cycle(std::string plan) {
        Cycle cycle;
        cycle.number = next_cycle_++;
        cycle.plan = std::move(plan);
        return cycle;
    }

    std::unique_ptr<DriverProcess> start(Cycle& cycle, const std::vector<std::string>& extra) {
        messenger_.set_cycle(cycle.number);
        cycle.log = dir_ / ("driver-" + std::to_string(cycle.number) + ".log");
        cycle.start = SiteClock::now();
        std::vector<std::string> arguments{data_.string(), site_.base_url(), tls_.ca_file.string(),
                                           max_.url()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<DriverProcess>(test::engine_driver_path(), arguments, cycle.log);
    }

    // Asks the driver to exit and expects it to stop cleanly within `limit`.
    void expect_clean_exit(DriverProcess& driver, Cycle& cycle, Millis limit = 20000ms) {
        driver.close_input();
        const std::optional<int> code = driver.wait_for_exit(limit);
        cycle.end = SiteClock::now();
        EXPECT_EQ(code, std::optional<int>(0)) << "cycle " << cycle.number << " did not exit";
        EXPECT_NE(test::read_file(cycle.log).find("\nstopped\n"), std::string::npos)
            << "cycle " << cycle.number << ": no stop in " << cycle.log;
        driver.kill();
    }

    std::string offer_job() {
        const std::string id = test::random_hex(32);
        offered_[id] = HOSTED + id;
        site_.offer({{"id", id},
                     {"channel", "max"},
                     {"phone", "+7 999 123-45-67"},
                     {"message", offered_[id]}},
                    SITE_TOKEN);
        return id;
    }

    std::string new_manual() {
        manual_.push_back(MANUAL + test::random_hex(8));
        return manual_.back();
    }

    std::string new_mailing(int rows) {
        std::vector<std::string> texts;
        const std::string batch = test::random_hex(8);
        for (int i = 0; i < rows; ++i) {
            texts.push_back(MAILING + batch + " строка " + std::to_string(i + 1));
            mailing_.push_back(texts.back());
        }
        const auto file = dir_ / ("mailing-" + batch + ".xlsx");
        write_mailing(file, texts);
        return file.string();
    }

    Millis random_millis(int low, int high) {
        return Millis(std::uniform_int_distribution(low, high)(random_));
    }

    // Runs the driver with every fault off until the site has nothing open and no local job
    // waits, restarting it now and then (a restart resumes a paused mailing).
    void drain() {
        messenger_.set_faults(false);
        faults_.set_on(false);
        site_.set_unreachable(false);
        for (int round = 0; round < 8; ++round) {
            Cycle cycle = new_cycle("drain");
            auto driver = start(cycle, {});
            const auto deadline = SiteClock::now() + 25s;
            bool done = false;
            while (!done && SiteClock::now() < deadline) {
                std::this_thread::sleep_for(200ms);
                const JournalPeek peek = peek_journal(journal_file());
                done = site_.open_jobs() == 0 && peek.local_queued == 0 && peek.batch_id.empty();
            }
            expect_clean_exit(*driver, cycle);
            cycles_.push_back(cycle);
            if (done) {
                return;
            }
        }
        ADD_FAILURE() << "the run did not drain: " << site_.open_jobs() << " jobs still open";
    }

    std::filesystem::path journal_file() const { return data_ / "queue.sqlite3"; }

    Findings check_everything();
    void check_tokens(Findings& findings);
    std::string summary(const Findings& findings, double seconds) const;

    std::uint32_t seed_;
    std::mt19937 random_;
    test::TempDir dir_;
    test::TestTls tls_ = test::make_test_tls(dir_.path());
    test::TestSite site_{tls_};
    MaxTestServer max_{tls_};
    Messenger messenger_{max_, seed_ + 1};
    SiteFaults faults_{site_, seed_ + 2};
    std::filesystem::path data_ = dir_ / "data";

    std::map<std::string, std::string> offered_;  // hosted job id -> its text
    std::vector<std::string> manual_;             // texts given to the driver
    std::vector<std::string> mailing_;            // texts written into workbooks
    // Texts whose hand-over met a fault the test made outside the peers (a full disk), with its
    // name: such a job may end uncertain without a kill.
    std::map<std::string, std::string> causes_;
    std::vector<Cycle> cycles_;
    int next_cycle_ = 0;
};

// The kill-ended cycle that a moment falls in, if any.
const Cycle* killed_cycle_at(const std::vector<Cycle>& cycles, SiteClock::time_point moment) {
    for (const Cycle& cycle : cycles) {
        if (cycle.killed && moment >= cycle.start && moment <= cycle.end) {
            return &cycle;
        }
    }
    return nullptr;
}

// Whether a moment falls in a cycle during which the site was unreachable for a while.
bool outage_at(const std::vector<Cycle>& cycles, SiteClock::time_point moment) {
    return std::any_of(cycles.begin(), cycles.end(), [&](const Cycle& cycle) {
        return cycle.outage && moment >= cycle.start && moment <= cycle.end;
    });
}

// Nothing claimed while an outcome was owed: from a begin on a lease until a complete on it that
// the site took (answered 200, 404 or 409), no claim may arrive. Gives one text per lease found
// owed at a claim.
//
// A replay's begin comes before its acknowledgement is stored, so a replay lease is owed nothing
// when a kill cut it off there or when the worker never saw its begin succeed (the site may have
// taken it all the same); the site offers the job again and the stored outcome follows under a
// new lease. A begin is a replay once the worker holds a receipt of its job, and it holds one from
// the moment it is about to begin a send, before that begin reaches the site: a kill or an outage
// can keep that first begin from ever arriving. The outcome stored with that receipt is then
// completed under the old lease before anything new is claimed, so a complete seen for a job
// shows its receipt as well as a begin does.
std::vector<std::string> claims_while_owed(const std::vector<SiteRequest>& requests,
                                           const std::set<std::string>& failed_begin_leases,
                                           const std::vector<Cycle>& cycles) {
    std::set<std::string> completed_leases;
    for (const SiteRequest& request : requests) {
        if (request.operation() == "complete" && request.body.is_object()) {
            completed_leases.insert(request.body.value("lease_token", ""));
        }
    }
    std::vector<std::string> problems;
    std::set<std::string> receipted_jobs;     // jobs the worker holds a receipt of by now
    std::map<std::string, std::string> owed;  // lease -> how its begin came, for the report
    std::set<std::string> reported;
    for (const SiteRequest& request : requests) {
        const std::string operation = request.operation();
        const bool fields = request.body.is_object();
        const std::string lease = fields ? request.body.value("lease_token", "") : "";
        const std::string id = fields ? request.body.value("id", "") : "";
        if (operation == "begin") {
            const bool replay = !receipted_jobs.insert(id).second;
            const bool cut_off =
                failed_begin_leases.contains(lease) || killed_cycle_at(cycles, request.at);
            if (!(replay && !completed_leases.contains(lease) && cut_off)) {
                const Cycle* killed = killed_cycle_at(cycles, request.at);
                owed[lease] = std::string(replay ? "replayed" : "first") + " begin of job " + id +
                              (killed ? ", in killed cycle " + std::to_string(killed->number)
                                      : std::string()) +
                              (failed_begin_leases.contains(lease) ? ", begin met a fault" : "");
            }
        } else if (operation == "complete") {
            receipted_jobs.insert(id);
            if (request.answered == 200 || request.answered == 404 || request.answered == 409) {
                owed.erase(lease);
            }
        } else if (operation == "claim" && !owed.empty() &&
                   reported.insert(owed.begin()->first).second) {
            problems.push_back("claim while the outcome of lease " + owed.begin()->first + " (" +
                               owed.begin()->second + ") was owed");
        }
    }
    return problems;
}

Findings EndToEnd::check_everything() {
    Findings findings;
    auto problem = [&](const std::string& text) { findings.problems.push_back(text); };

    // The MAX server's record: every text handed over at most once, and only texts of jobs.
    std::map<std::string, std::vector<MaxSend>> sent;
    for (const MaxSend& send : messenger_.sends()) {
        sent[send.text].push_back(send);
    }
    for (const auto& [text, sends] : sent) {
        findings.sends += static_cast<int>(sends.size());
        findings.duplicates += static_cast<int>(sends.size()) - 1;
        if (sends.size() > 1) {
            problem("handed to MAX " + std::to_string(sends.size()) + " times: " + text);
        }
        if (kind_of(text) == "unknown") {
            problem("MAX got a text of no job: " + text);
        }
    }
    std::map<std::string, std::string> max_faults;  // text -> the fault it met
    for (const auto& [text, sends] : sent) {
        for (const MaxSend& send : sends) {
            if (!send.fault.empty() && send.fault != "held" && send.fault != "slow") {
                max_faults[text] = "MAX " + send.fault;
            } else if (send.answered && *send.answered - send.at >= MAX_REPLY_LIMIT) {
                // A held or slow answer that a busy machine delayed past the client's wait.
                max_faults[text] = "MAX answered too late";
            }
        }
    }
    std::map<std::string, std::string> begin_faults;  // job id -> the fault its begin met
    std::set<std::string> failed_begin_leases;        // the worker saw no success of their begin
    for (const SiteFault& fault : faults_.faults()) {
        if (fault.operation == "begin") {
            begin_faults[fault.id] = "begin " + fault.kind;
            failed_begin_leases.insert(fault.lease);
        }
    }

    for (const std::string& text :
         claims_while_owed(site_.requests(), failed_begin_leases, cycles_)) {
        problem(text);
    }

    // Where a kill that left a job uncertain fell, seen from the MAX server.
    auto kill_place = [&](const std::string& text, const Cycle& cycle) {
        const auto sends = sent.find(text);
        if (sends == sent.end() || sends->second.front().cycle != cycle.number) {
            return std::string("kill before the send reached MAX");
        }
        return std::string(sends->second.front().answered
                               ? "kill after MAX accepted, before the outcome was stored"
                               : "kill while MAX held the send");
    };
    int kill_caused = 0;

    Journal journal(journal_file());
    std::map<std::string, Job> rows;
    for (Job& row : journal.rows(1'000'000)) {
        rows[row.id] = std::move(row);
    }

    // Hosted jobs: one outcome each at the site, matching the receipt, the row and MAX.
    std::map<std::string, std::vector<test::SiteCompletion>> completions;
    for (const auto& completion : site_.completions()) {
        completions[completion.id].push_back(completion);
    }
    const auto leases = site_.leases();
    findings.jobs_offered = static_cast<int>(offered_.size());
    for (const auto& [id, text] : offered_) {
        const auto taken = completions.find(id);
        if (taken == completions.end()) {
            ++findings.lost;
            problem("no outcome taken for job " + id);
            continue;
        }
        if (taken->second.size() != 1) {
            problem(std::to_string(taken->second.size()) + " outcomes taken for job " + id);
        }
        const test::SiteCompletion& outcome = taken->second.front();
        const auto row = rows.find(id);
        const std::optional<Json> receipt = journal.receipt(Journal::receipt_key(SITE_TOKEN, id));
        if (row == rows.end() || !receipt) {
            problem("job " + id + " was completed without a journal row and receipt");
            continue;
        }
        const Job& job = row->second;
        if ((*receipt)["outcome"] != outcome.outcome ||
            (*receipt)["provider_message_id"] != outcome.provider_message_id ||
            (*receipt)["error"] != outcome.error) {
            problem("job " + id + ": the site took " + outcome.outcome + ", the receipt says " +
                    receipt->dump());
        }
        const bool row_agrees = word(job.status) == outcome.outcome ||
                                (job.status == JobStatus::uncertain && job.error == INTERRUPTED) ||
                                (outcome.outcome == "uncertain" && job.status == JobStatus::queued);
        if (!row_agrees || (job.status == JobStatus::submitted &&
                            job.provider_id != outcome.provider_message_id)) {
            problem("job " + id + ": row " + std::string(word(job.status)) + " " + job.provider_id +
                    " against " + outcome.outcome + " " + outcome.provider_message_id);
        }
        const auto sends = sent.find(text);
        if (outcome.outcome == "submitted") {
            if (sends == sent.end() || sends->second.front().id != outcome.provider_message_id) {
                problem("job " + id + " reported submitted as " + outcome.provider_message_id +
                        " without that send at MAX");
            }
            continue;
        }
        if (causes_.contains(text)) {
            findings.uncertain.add(causes_[text]);
        } else if (outcome.error == UNCONFIRMED) {
            const Cycle* cycle = nullptr;
            for (const auto& lease : leases) {
                if (lease.id == id && !cycle) {
                    cycle = killed_cycle_at(cycles_, lease.claimed_at);
                }
            }
            if (!cycle) {
                problem("job " + id + " is uncertain though no kill fell inside its hand-over");
                continue;
            }
            ++kill_caused;
            findings.uncertain.add(kill_place(text, *cycle));
        } else if (max_faults.contains(text)) {
            findings.uncertain.add(max_faults[text]);
        } else if (begin_faults.contains(id)) {
            findings.uncertain.add(begin_faults[id]);
        } else if (std::any_of(leases.begin(), leases.end(), [&](const test::SiteLease& lease) {
                       return lease.id == id && outage_at(cycles_, lease.claimed_at);
                   })) {
            findings.uncertain.add("begin while the site was unreachable");
        } else {
            problem("job " + id + " is " + outcome.outcome + " (" + outcome.error +
                    ") though no fault fell inside its hand-over");
        }
    }

    // Local jobs: the row's status matches what MAX got.
    std::set<std::string> local_texts(manual_.begin(), manual_.end());
    local_texts.insert(mailing_.begin(), mailing_.end());
    for (const auto& [id, job] : rows) {
        if (job.origin == JobOrigin::hosting) {
            if (!offered_.contains(id)) {
                problem("a hosted row of no offered job: " + id);
            }
            continue;
        }
        ++findings.local_jobs;
        if (!local_texts.contains(job.message)) {
            problem("a local row of no text the user gave: " + job.message);
        }
        const auto sends = sent.find(job.message);
        const std::size_t count = sends == sent.end() ? 0 : sends->second.size();
        if (job.status == JobStatus::submitted) {
            if (count != 1 || sends->second.front().id != job.provider_id) {
                problem("local job " + job.message + " submitted as " + job.provider_id +
                        " without that send at MAX");
            }
        } else if (job.status == JobStatus::uncertain) {
            if (causes_.contains(job.message)) {
                findings.uncertain.add(causes_[job.message]);
            } else if (job.error == INTERRUPTED) {
                ++kill_caused;
                findings.uncertain.add("kill during a local send");
            } else if (max_faults.contains(job.message)) {
                findings.uncertain.add(max_faults[job.message]);
            } else {
                problem("local job " + job.message + " is uncertain (" + job.error +
                        ") though no fault fell inside its hand-over");
            }
        } else if (count != 0) {
            problem("local job " + job.message + " is " + std::string(word(job.status)) +
                    " but MAX got it");
        }
        if (job.status == JobStatus::sending || job.status == JobStatus::queued) {
            problem("local job " + job.message + " left " + std::string(word(job.status)));
        }
    }
    const auto kills = std::count_if(cycles_.begin(), cycles_.end(),
                                     [](const Cycle& cycle) { return cycle.killed; });
    if (kill_caused > kills) {
        problem(std::to_string(kill_caused) + " sends cut off by kills, but only " +
                std::to_string(kills) + " kills");
    }
    journal.close();

    for (const Cycle& cycle : cycles_) {
        if (test::read_file(cycle.log).find(INTERNAL_FAILURE) != std::string::npos) {
            problem("the engine failed inside in cycle " + std::to_string(cycle.number));
        }
    }
    check_tokens(findings);
    return findings;
}

// No token in any notice (the driver's logs), journal column or receipt, nor anywhere in the
// journal's files.
void EndToEnd::check_tokens(Findings& findings) {
    std::vector<std::pair<std::string, std::string>> places;  // name, content
    for (const Cycle& cycle : cycles_) {
        places.emplace_back(cycle.log.filename().string(), test::read_file(cycle.log));
    }
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
        if (entry.path().filename().string().starts_with("queue.sqlite3")) {
            places.emplace_back(entry.path().filename().string(), test::read_file(entry.path()));
        }
    }
    SQLite::Database db(journal_file().string(), SQLite::OPEN_READONLY);
    for (const char* query :
         {"SELECT * FROM jobs", "SELECT * FROM receipts", "SELECT * FROM meta"}) {
        SQLite::Statement statement(db, query);
        std::string values;
        while (statement.executeStep()) {
            for (int i = 0; i < statement.getColumnCount(); ++i) {
                values += statement.getColumn(i).getString() + "\n";
            }
        }
        places.emplace_back(query, values);
    }
    for (const auto& [name, content] : places) {
        for (const std::string& token : {SITE_TOKEN, MAX_SESSION_TOKEN}) {
            if (content.find(token) != std::string::npos) {
                findings.problems.push_back("a token appears in " + name);
            }
        }
    }
}

std::string EndToEnd::summary(const Findings& findings, double seconds) const {
    Tally places;
    int kills = 0;
    for (const Cycle& cycle : cycles_) {
        if (cycle.killed) {
            ++kills;
            places.add(cycle.place);
        }
    }
    Tally site_faults;
    for (const SiteFault& fault : faults_.faults()) {
        site_faults.add(fault.operation + " " + fault.kind);
    }
    Tally max_faults;
    for (const MaxSend& send : messenger_.sends()) {
        if (!send.fault.empty()) {
            max_faults.add(send.fault);
        }
    }
    std::ostringstream out;
    out << "End-to-end kill run, seed " << seed_ << " (KAVREL_E2E_SEED repeats it)\n"
        << "  cycles run          " << cycles_.size() << " (" << kills << " killed)\n"
        << "  jobs offered        " << findings.jobs_offered << " hosted; local jobs "
        << findings.local_jobs << "\n"
        << "  sends made          " << findings.sends << "\n"
        << "  duplicates          " << findings.duplicates << "\n"
        << "  lost outcomes       " << findings.lost << "\n"
        << "  uncertain outcomes  " << findings.uncertain.total() << ": "
        << findings.uncertain.text() << "\n"
        << "  kills fell          " << places.text() << "\n"
        << "  site faults         " << site_faults.text() << "\n"
        << "  MAX sends           " << max_faults.text() << "\n"
        << "  problems            " << findings.problems.size() << "\n"
        << "  wall time           " << seconds << " s\n";
    return out.str();
}

// How a soak cycle ends. The run goes through them in turn, so each kind of moment is hit.
enum class Plan {
    at_random,
    in_hosted_send,
    in_manual_send,
    after_begin,
    in_mailing_send,
    after_complete,
    in_shutdown,
    after_outage,
    clean_exit,
};

const std::vector<std::pair<Plan, const char*>> PLANS{
    {Plan::at_random, "kill at a random moment"},
    {Plan::in_hosted_send, "kill while MAX holds a hosted send"},
    {Plan::in_manual_send, "kill while MAX holds a manual send"},
    {Plan::after_begin, "kill right after begin"},
    {Plan::in_mailing_send, "kill while MAX holds a mailing send"},
    {Plan::after_complete, "kill right after complete"},
    {Plan::in_shutdown, "kill during the shutdown sequence"},
    {Plan::after_outage, "kill after the site was unreachable"},
    {Plan::in_hosted_send, "kill while MAX holds a hosted send"},
    {Plan::clean_exit, "clean exit"},
};

// A request as the site records it, for the check of owed outcomes.
SiteRequest site_request(const std::string& operation, const std::string& id,
                         const std::string& lease, int answered) {
    SiteRequest request;
    request.method = "POST";
    request.target = "/api/worker.php";
    request.body = {{"operation", operation}};
    if (!id.empty()) {
        request.body["id"] = id;
        request.body["lease_token"] = lease;
    }
    request.at = SiteClock::now();
    request.answered = answered;
    return request;
}

TEST(OwedOutcomes, AReplayWhoseFirstBeginNeverReachedTheSiteIsOwedNothingWhenItsBeginFails) {
    const std::string job(32, 'a');
    const std::string first(64, '1');
    const std::string second(64, '2');
    // The receipt was stored, then an outage (or a kill) kept the begin away; its outcome was
    // completed under the first lease, answered 409 as never begun. Offered again, the job is
    // answered from the receipt, and that begin fails: nothing is stored, and the next claim is
    // no fault.
    const std::vector<SiteRequest> requests{
        site_request("claim", "", "", 200), site_request("complete", job, first, 409),
        site_request("claim", "", "", 200), site_request("begin", job, second, 500),
        site_request("claim", "", "", 200),
    };
    EXPECT_EQ(claims_while_owed(requests, {second}, {}), std::vector<std::string>{});
}

TEST(OwedOutcomes, AClaimAfterAFailedFirstBeginWithoutItsCompleteIsFound) {
    const std::string job(32, 'b');
    const std::string lease(64, '3');
    const std::vector<SiteRequest> requests{
        site_request("claim", "", "", 200),
        site_request("begin", job, lease, 500),
        site_request("complete", job, lease, 500),  // not taken
        site_request("claim", "", "", 200),
    };
    const std::vector<std::string> problems = claims_while_owed(requests, {lease}, {});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(lease), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("first begin of job " + job), std::string::npos) << problems[0];
}

TEST(OwedOutcomes, AReplayWhoseBeginTheSiteTookIsOwedItsComplete) {
    const std::string job(32, 'c');
    const std::string first(64, '4');
    const std::string second(64, '5');
    const std::vector<SiteRequest> requests{
        site_request("claim", "", "", 200), site_request("complete", job, first, 409),
        site_request("claim", "", "", 200), site_request("begin", job, second, 200),
        site_request("claim", "", "", 200), site_request("complete", job, second, 200),
    };
    const std::vector<std::string> problems = claims_while_owed(requests, {}, {});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("replayed begin of job " + job), std::string::npos) << problems[0];
}

TEST_F(EndToEnd, KilledAtRandomItNeverSendsTwiceAndNeverLosesAnOutcome) {
    const auto began = SiteClock::now();
    const int kills_wanted = env_number("KAVREL_E2E_KILLS", 16);
    make_profile(data_);
    messenger_.set_faults(true);
    faults_.set_on(true);

    int kills = 0;
    for (int turn = 0; kills < kills_wanted && turn < 4 * kills_wanted + 8; ++turn) {
        while (site_.open_jobs() < 3) {
            offer_job();
        }
        const auto [plan, name] = turn == 0 ? PLANS.back() : PLANS[(turn - 1) % PLANS.size()];
        Cycle cycle = new_cycle(name);
        std::vector<std::string> extra;
        if (plan == Plan::in_manual_send || turn % 5 == 2) {
            extra = {"--manual", new_manual()};
        }
        if (plan == Plan::in_mailing_send && peek_journal(journal_file()).batch_id.empty()) {
            extra.insert(extra.end(), {"--mailing", new_mailing(2)});
        }
        const std::map<Plan, std::string> held{{Plan::in_hosted_send, HOSTED},
                                               {Plan::in_manual_send, MANUAL},
                                               {Plan::in_mailing_send, MAILING}};
        if (held.contains(plan)) {
            messenger_.hold_next(held.at(plan), 1000ms);
        } else if (plan == Plan::after_begin || plan == Plan::after_complete) {
            faults_.watch(plan == Plan::after_begin ? "begin" : "complete");
        }

        auto driver = start(cycle, extra);
        bool quitting = false;
        switch (plan) {
            case Plan::in_hosted_send:
            case Plan::in_manual_send:
            case Plan::in_mailing_send:
                if (messenger_.wait_held(plan == Plan::in_mailing_send ? 12000ms : 6000ms)) {
                    std::this_thread::sleep_for(random_millis(0, 600));
                }
                messenger_.stop_holding();
                break;
            case Plan::after_begin:
            case Plan::after_complete:
                if (faults_.wait_seen(6000ms)) {
                    std::this_thread::sleep_for(random_millis(0, 30));
                }
                faults_.watch("");
                break;
            case Plan::in_shutdown:
                std::this_thread::sleep_for(random_millis(300, 2500));
                driver->close_input();
                quitting = true;
                std::this_thread::sleep_for(random_millis(0, 400));
                break;
            case Plan::after_outage:
                std::this_thread::sleep_for(random_millis(0, 800));
                cycle.outage = true;
                site_.set_unreachable(true);
                std::this_thread::sleep_for(random_millis(300, 1500));
                site_.set_unreachable(false);
                std::this_thread::sleep_for(random_millis(0, 1500));
                break;
            case Plan::at_random:
                std::this_thread::sleep_for(random_millis(200, 3500));
                break;
            case Plan::clean_exit:
                std::this_thread::sleep_for(random_millis(1000, 3000));
                expect_clean_exit(*driver, cycle);
                cycles_.push_back(cycle);
                continue;
        }
        const std::optional<std::string> in_send = messenger_.in_flight();
        cycle.killed = driver->kill();
        cycle.end = SiteClock::now();
        if (cycle.killed) {
            ++kills;
            cycle.place = quitting  ? "during the shutdown sequence"
                          : in_send ? "while MAX held a " + kind_of(*in_send) + " send"
                                    : "between sends (" + cycle.plan + ")";
        } else {
            EXPECT_TRUE(quitting) << "the driver ended by itself in cycle " << cycle.number << ": "
                                  << test::read_file(cycle.log);
        }
        cycles_.push_back(cycle);
    }
    drain();

    const Findings findings = check_everything();
    const double seconds = std::chrono::duration<double>(SiteClock::now() - began).count();
    std::cout << summary(findings, seconds);
    EXPECT_EQ(kills, kills_wanted);
    for (const std::string& text : findings.problems) {
        ADD_FAILURE() << text;
    }
    EXPECT_EQ(findings.duplicates, 0);
    EXPECT_EQ(findings.lost, 0);
    EXPECT_GT(findings.sends, kills_wanted / 2) << "the run made hardly any sends";
}

// A small tmpfs mounted over a directory while the object lives, which the test can fill to the
// last byte and empty again. Mounting needs root; `mounted` is false otherwise.
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path mount_point, std::size_t bytes)
        : mount_point_(std::move(mount_point)) {
        std::filesystem::create_directories(mount_point_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            umount2(mount_point_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // Takes every free byte with one file. Safe on any thread.
    void fill() {
        std::FILE* file = std::fopen(filler().c_str(), "ab");
        if (!file) {
            return;
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        for (std::size_t size = 65536; size >= 1; size /= 16) {
            while (std::fwrite(block.data(), 1, std::min(size, block.size()), file) ==
                   std::min(size, block.size())) {
            }
            std::clearerr(file);
        }
        std::fclose(file);
    }
    void free() { std::filesystem::remove(filler()); }

  private:
    std::filesystem::path filler() const { return mount_point_ / "filler"; }

    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string reason_;
};

// Waits up to `limit` for `done`; returns whether it came true.
bool wait_until(const std::function<bool()>& done, Millis limit) {
    const auto deadline = SiteClock::now() + limit;
    while (!done()) {
        if (SiteClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The disk fills up right when MAX has taken a send, first of a manual message and then of a
// hosted job, so the journal writes after the hand-over fail. The engine must keep running,
// tell the site nothing it does not know, claim nothing while the outcome is owed, and go on
// once there is room again.
TEST_F(EndToEnd, AFullDiskDuringJournalWritesLosesNothingAndSendsNothingTwice) {
    const auto began = SiteClock::now();
    SmallDisk disk(dir_ / "disk", 4 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << "the full-disk case mounts a small tmpfs, which this process may not do ("
                     << disk.reason() << "); run the tests as root to include it";
    }
    data_ = disk.path() / "data";
    make_profile(data_);
    offer_job();
    Cycle first = new_cycle("a first job, so the journal exists");
    auto driver = start(first, {});
    EXPECT_TRUE(wait_until([&] { return site_.completions().size() == 1; }, 15000ms));
    expect_clean_exit(*driver, first);
    cycles_.push_back(first);

    Cycle full = new_cycle("the disk fills up at two hand-overs");
    const std::string manual = new_manual();
    causes_[manual] = "the disk full after the send";
    messenger_.hold_next(MANUAL, 300ms, [&] { disk.fill(); });
    offer_job();
    driver = start(full, {"--manual", manual});
    ASSERT_TRUE(messenger_.wait_held(10000ms));
    std::this_thread::sleep_for(2000ms);
    disk.free();
    EXPECT_TRUE(wait_until([&] { return site_.open_jobs() == 0; }, 15000ms))
        << "the engine did not go on once the disk had room again";

    const std::string hosted = offered_[offer_job()];
    causes_[hosted] = "the disk full after the send";
    messenger_.hold_next(HOSTED, 300ms, [&] { disk.fill(); });
    ASSERT_TRUE(messenger_.wait_held(10000ms));
    offer_job();  // not claimed while the outcome of the first is owed
    std::this_thread::sleep_for(2000ms);
    disk.free();
    EXPECT_TRUE(wait_until([&] { return site_.open_jobs() == 0; }, 15000ms))
        << "the engine did not go on once the disk had room again";
    expect_clean_exit(*driver, full);
    cycles_.push_back(full);
    drain();

    const Findings findings = check_everything();
    std::cout << summary(findings, std::chrono::duration<double>(SiteClock::now() - began).count());
    for (const std::string& text : findings.problems) {
        ADD_FAILURE() << text;
    }
    EXPECT_EQ(findings.uncertain.total(), 2) << findings.uncertain.text();
    const std::string log = test::read_file(full.log);
    EXPECT_NE(log.find("Не удалось записать в журнал. Новое задание возьмём не раньше чем через"),
              std::string::npos)
        << log;
}

// A journal that cannot be read stops the engine with its internal-failure notice before it
// talks to anyone, and the file stays exactly as it was: the history in it is not replaced.
TEST_F(EndToEnd, ADamagedJournalStopsTheEngineAndIsKeptAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const Case cases[] = {
        {"not a database",
         [](const std::filesystem::path& file) {
             std::string noise;
             std::mt19937 random(7);
             for (int i = 0; i < 16384; ++i) {
                 noise.push_back(static_cast<char>(random()));
             }
             test::write_file(file, noise);
         }},
        {"cut short after its first page",
         [](const std::filesystem::path& file) {
             {
                 Journal journal(file);
                 for (int i = 0; i < 50; ++i) {
                     journal.enqueue(Channel::max, "79990001122", MANUAL + std::to_string(i));
                 }
             }
             std::filesystem::resize_file(file, 4096);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_ = dir_ / ("data-" + std::to_string(next_cycle_));
        make_profile(data_);
        c.damage(journal_file());
        const std::string before = test::read_file(journal_file());
        const std::size_t requests = site_.requests().size();
        const int connections = max_.connections();
        offer_job();

        Cycle cycle = new_cycle(c.name);
        auto driver = start(cycle, {"--manual", new_manual()});
        EXPECT_EQ(driver->wait_for_exit(15000ms), std::optional<int>(0));
        cycle.end = SiteClock::now();
        const std::string log = test::read_file(cycle.log);
        EXPECT_NE(log.find("notice " + INTERNAL_FAILURE + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("\nstopped\n"), std::string::npos) << log;
        EXPECT_EQ(site_.requests().size(), requests);
        EXPECT_EQ(max_.connections(), connections);
        EXPECT_EQ(test::read_file(journal_file()), before);
    }
}

}  // namespace
}  // namespace kavrel
