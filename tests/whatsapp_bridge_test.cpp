/*
 * Exercises the WhatsApp bridge client by running it against real child processes. Most tests
 * write a scenario file, let a scripted fake bridge play it, and then compare three things: the
 * callbacks that fired, the way connect ended, and the requests the fake bridge wrote to its
 * record. connect blocks for as long as the bridge runs, so the fixture gives it a thread of its
 * own, and a test waits for a first event before it makes requests. Later tests put the adapter on
 * top of the same fake bridge, drive the real bridge against a local chat server, and check how
 * the bridge's files are found on disk.
 */
#include "channels/whatsapp_bridge.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "channels/child_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// What the client's callbacks saw, and on which thread.
struct Seen {
    // The callback's name followed by what it carried, as one string: a failure with HTTP status
    // 429 is kept as "failure HTTP 429".
    std::string what;
    // The event's own reason, or for a pairing code the number of seconds it stays valid.
    std::optional<int> reason;
    // Lets a whole vector of these be compared in one expectation, which checks order and count as
    // well as content.
    bool operator==(const Seen&) const = default;
};

// Owns one client, the thread its connect runs on, and what both reported. A test calls start,
// usually wait_seen, then makes requests, and ends with finish or leaves the ending to the
// destructor.
class BridgeClientTest : public ::testing::Test {
  protected:
    // Covers tests that end without finish, by design or through a failed assertion. Destroying a
    // joinable std::thread ends the whole program, and join alone would wait for a bridge that may
    // run on, so stop comes first.
    ~BridgeClientTest() override {
        if (runner.joinable()) {
            client->stop();
            runner.join();
        }
    }

    // Starts a client of the fake bridge following `scenario` and runs its connect on a thread.
    void start(const Json& scenario, BridgeTimeouts timeouts = {},
               std::filesystem::path node = test::node_path()) {
        // The scenario must be on disk before the thread below starts, because connect launches
        // the process that plays it.
        test::write_file(dir / "scenario.json", scenario.dump());
        client = std::make_shared<BridgeClient>(BridgeSetup{node, test::fake_bridge_path()},
                                                timeouts, dir / "whatsapp.db", "kavrel-test");
        client->on_qr([this](WhatsAppClient&, const QrData& data) {
            see({"qr " + std::get<std::string>(data), std::nullopt});
        });
        client->on_pairing_code([this](WhatsAppClient&, const WhatsAppPairingCode& code) {
            // The validity shares the field that events use for their reason, so a code valid for
            // 120 seconds is recorded with 120 there.
            see({"code " + code.code, static_cast<int>(code.valid.count())});
        });
        const std::vector<std::pair<WhatsAppEventKind, std::string>> kinds = {
            {WhatsAppEventKind::connected, "connected"},
            {WhatsAppEventKind::disconnected, "disconnected"},
            {WhatsAppEventKind::logged_out, "logged_out"},
            {WhatsAppEventKind::temporary_ban, "temporary_ban"},
            {WhatsAppEventKind::stream_replaced, "stream_replaced"},
            {WhatsAppEventKind::client_outdated, "client_outdated"},
            {WhatsAppEventKind::connect_failure, "failure"},
        };
        for (const auto& [kind, name] : kinds) {
            // The callback copies the name into itself, because the table is local to start and is
            // gone by the time most events arrive.
            client->on_event(
                kind, [this, name = name](WhatsAppClient& from, const WhatsAppEvent& event) {
                    std::string what = name;
                    if (event.kind == WhatsAppEventKind::connected) {
                        // value() throws when there is no account, so this also checks that the
                        // account is set before the connected callback runs. A missing push name
                        // shows as "-", which keeps it apart from an empty one.
                        what += " " + from.own_account().value().push_name.value_or("-");
                    }
                    if (event.http_status) {
                        what += " HTTP " + std::to_string(*event.http_status);
                    }
                    see({what, event.reason});
                });
        }
        // Assigning to a thread that is still joinable ends the program, so a test that calls
        // start in a loop must have called finish for the previous round.
        runner = std::thread([this] {
            try {
                client->connect();
            } catch (const WhatsAppLoadError& failure) {
                // The handlers are tried from top to bottom, so the two specific failures stand
                // before std::exception, which would otherwise hide the kind and the start flag.
                std::lock_guard guard(mutex);
                connect_failure = failure.what();
                load_failure_kind = failure.kind;
            } catch (const WhatsAppStartFailure& failure) {
                std::lock_guard guard(mutex);
                connect_failure = failure.what();
                start_failure = true;
            } catch (const std::exception& failure) {
                std::lock_guard guard(mutex);
                connect_failure = failure.what();
            }
        });
    }

    void see(Seen seen_now) {
        // Runs on the client's thread while the test may be reading. The notification lets
        // wait_seen count again after each addition.
        std::lock_guard guard(mutex);
        seen.push_back(std::move(seen_now));
        callback_threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Requests are made only once an event has shown that the bridge runs, as the adapter does.
    void wait_seen(std::size_t count) {
        std::unique_lock lock(mutex);
        // The count covers everything recorded since seen was last emptied, not just what arrives
        // after this call. A test that reuses the fixture must therefore clear seen first, or the
        // wait ends on an old event.
        changed.wait(lock, [&] { return seen.size() >= count; });
    }
    // Waits for connect to return and gives its failure text (empty when it returned normally).
    std::string finish() {
        // Once the thread is joined, nothing else writes the results, so tests read them
        // afterwards without the lock. It works once per start, because a second join on the same
        // thread throws.
        runner.join();
        return connect_failure;
    }

    // The fake bridge's record: its arguments first, then every request it got.
    std::vector<Json> record() {
        std::vector<Json> lines;
        std::ifstream file(dir / "record.jsonl");
        for (std::string line; std::getline(file, line);) {
            lines.push_back(Json::parse(line));
        }
        return lines;
    }

    // Declared first and so destroyed last, after the client whose database path lies inside it.
    test::TempDir dir;
    std::shared_ptr<BridgeClient> client;
    std::thread runner;
    // Guards the recorded callbacks and the failure fields, which are written on other threads
    // than the test's.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
    std::vector<std::thread::id> callback_threads;
    std::string connect_failure;
    std::string load_failure_kind;
    bool start_failure = false;  // connect raised WhatsAppStartFailure
};

// Thirteen events go in and twelve callbacks come out, since "typing" has none. The bridge then
// exits with 0, which makes connect return normally and finish give an empty text.
TEST_F(BridgeClientTest, EventsBecomeCallbacksOnTheReaderThread) {
    start({{"start",
            {{{"event", "qr"}, {"data", "2@abc,def"}},
             {{"event", "connected"}, {"name", nullptr}},
             {{"event", "connected"}, {"name", "Пекарня"}},
             {{"event", "failure"}, {"reason", 403}},
             {{"event", "failure"}},
             {{"event", "failure"}, {"http_status", 429}},
             {{"event", "failure"}, {"http_status", "429"}},
             {{"event", "typing"}},  // unknown events are skipped
             {{"event", "logged_out"}},
             {{"event", "temporary_ban"}},
             {{"event", "stream_replaced"}},
             {{"event", "client_outdated"}},
             {{"event", "disconnected"}}}},
           {"exit_after_start", 0}});
    EXPECT_EQ(finish(), "");
    // The order must match that of the scenario. A null name leaves the push name unset, and an
    // HTTP status given as the string "429" is dropped while its failure event still gets through.
    const std::vector<Seen> expected = {
        {"qr 2@abc,def", std::nullopt},      {"connected -", std::nullopt},
        {"connected Пекарня", std::nullopt}, {"failure", 403},
        {"failure", std::nullopt},           {"failure HTTP 429", std::nullopt},
        {"failure", std::nullopt},           {"logged_out", std::nullopt},
        {"temporary_ban", std::nullopt},     {"stream_replaced", std::nullopt},
        {"client_outdated", std::nullopt},   {"disconnected", std::nullopt},
    };
    EXPECT_EQ(seen, expected);
    // The callbacks share one thread and it is not the test's, so code inside a callback must lock
    // whatever it shares with the caller.
    for (const auto& id : callback_threads) {
        EXPECT_EQ(id, callback_threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(record().at(0)["argv"],
              Json({"--db", (dir / "whatsapp.db").string(), "--name", "kavrel-test"}));
}

TEST_F(BridgeClientTest, RequestsCarryTheirDataAsJsonAndGetTheirOwnAnswers) {
    // A list under an operation holds its answers in turn: the first lookup finds a contact, the
    // second gets an empty array.
    start({{"start", {{{"event", "connected"}, {"name", "Shop"}}}},
           {"on",
            {{"lookup",
              {{{"result", {{{"exists", true}, {"jid", "79991234567@s.whatsapp.net"}}}}},
               {{"result", Json::array()}}}},
             {"send", {{"result", {{"message_id", "3EB0C0FFEE"}}}}},
             {"logout", {{"result", nullptr}}}}}});
    wait_seen(1);
    EXPECT_EQ(client->own_account().value().push_name, "Shop");

    const auto found = client->lookup("79991234567");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].exists);
    EXPECT_EQ(found[0].jid, "79991234567@s.whatsapp.net");
    EXPECT_TRUE(client->lookup("79990000000").empty());

    // Text that a shell would act on goes over as data only.
    const std::string text = "Привет\n\"; rm -rf / #$(id)`x`";
    // The text holds a newline and quotes, while requests travel one per line, so it must be
    // escaped on the way. The record is compared with the same string below to show that it
    // arrives unchanged.
    EXPECT_EQ(client->send_text("79991234567@s.whatsapp.net", text), "3EB0C0FFEE");
    client->logout();
    client->stop();
    EXPECT_EQ(finish(), "");

    const auto lines = record();
    // One line of arguments and five requests: two lookups, the send, the logout and the stop.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["argv"].size(), 4u);
    // Compared as a whole, so an extra field would fail too. The numbering starts at 1, and the id
    // is what ties an answer to its request.
    EXPECT_EQ(lines[1]["request"], Json({{"id", 1}, {"op", "lookup"}, {"phone", "79991234567"}}));
    EXPECT_EQ(lines[3]["request"]["op"], "send");
    EXPECT_EQ(lines[3]["request"]["jid"], "79991234567@s.whatsapp.net");
    EXPECT_EQ(lines[3]["request"]["text"], text);
    EXPECT_EQ(lines[4]["request"]["op"], "logout");
    EXPECT_EQ(lines[5]["request"]["op"], "stop");
}

// The protocol's description, which the bridge takes its names from.
Json protocol_description() {
    return Json::parse(test::read_file(std::filesystem::path(test::source_dir()) /
                                       "whatsapp-bridge" / "protocol.json"));
}

TEST_F(BridgeClientTest, EveryEventTheProtocolDescribesReachesTheClient) {
    // Each example once, the load failure last, as a bridge that cannot load ends with it.
    const Json events = protocol_description().at("events");
    Json lines = Json::array();
    for (const auto& [name, entry] : events.items()) {
        if (name != "load_failed") {
            lines.push_back(entry.at("example"));
        }
    }
    lines.push_back(events.at("load_failed").at("example"));
    start({{"start", lines}, {"exit_after_start", 3}});
    // The load failure decides the error text. The exit code 3 that follows does not replace it
    // with the message about how the process ended.
    EXPECT_EQ(finish(), "the WhatsApp bridge could not load its modules");
    EXPECT_EQ(load_failure_kind, events.at("load_failed").at("example").at("kind"));
    // One callback per described event, less load_failed, which comes out of connect as an
    // exception instead.
    EXPECT_EQ(seen.size(), events.size() - 1) << "an event the client does not know is skipped";
}

TEST_F(BridgeClientTest, TheClientMakesEveryRequestTheProtocolDescribesWithItsFields) {
    // The fake bridge refuses a request that the description does not have, so each call below
    // passes only when the client wrote it with the described op and fields.
    start({{"start", {{{"event", "qr"}, {"data", "2@ref"}}}},
           {"on",
            {{"lookup", {{"result", Json::array()}}},
             {"send", {{"result", {{"message_id", "3EB0C0FFEE"}}}}},
             {"pairing_code", {{"result", nullptr}}},
             {"logout", {{"result", nullptr}}}}}});
    wait_seen(1);
    EXPECT_TRUE(client->lookup("79991234567").empty());
    EXPECT_EQ(client->send_text("79991234567@s.whatsapp.net", "a"), "3EB0C0FFEE");
    client->request_pairing_code("79991234567");
    client->logout();
    client->stop();
    EXPECT_EQ(finish(), "");

    std::set<std::string> made;
    for (const Json& line : record()) {
        // The first line of the record has the arguments and no request, so it is passed over.
        if (line.contains("request")) {
            made.insert(line["request"]["op"].get<std::string>());
        }
    }
    std::set<std::string> described;
    // Kept in a named variable because items() only refers to the value it walks, and a temporary
    // could be gone before the loop runs.
    const Json requests = protocol_description().at("requests");
    for (const auto& [op, entry] : requests.items()) {
        described.insert(op);
    }
    // Equality works both ways: a request added to the description without a client call above
    // fails here, just like one the client makes without a description. The stop call counts as
    // one of them.
    EXPECT_EQ(made, described);
}

TEST_F(BridgeClientTest, AnErrorAnswerOrAMalformedResultFailsOnlyThatRequest) {
    // The first lookup is answered with an error, the second with an object where a list of
    // contacts belongs. The first send gets a number as its message id and the second a proper
    // one, which shows that the connection outlives all three failures.
    start(
        {{"start", {{{"event", "connected"}}}},
         {"on",
          {{"lookup", {{{"error", "not connected"}}, {{"result", {{"exists", "yes"}}}}}},
           {"send", {{{"result", {{"message_id", 7}}}}, {{"result", {{"message_id", "ok"}}}}}}}}});
    wait_seen(1);
    EXPECT_THROW(client->lookup("79991234567"), std::runtime_error);
    EXPECT_ANY_THROW(client->lookup("79991234567"));
    EXPECT_ANY_THROW(client->send_text("1@s.whatsapp.net", "a"));
    EXPECT_EQ(client->send_text("1@s.whatsapp.net", "b"), "ok");
}

TEST_F(BridgeClientTest, ASendTheServerRefusedRaisesARefusalWithTheServersCode) {
    const auto refused = [](Json code) {
        // A refused send still carries a message id, so the client has to look at the refusal
        // before it takes the id as proof of sending.
        return Json{{"result", {{"message_id", "3EB0C0FFEE"}, {"refused", std::move(code)}}}};
    };
    // Six answers for six sends: one readable code, then four that cannot be read (a number, an
    // empty string, one with spaces and one of 33 characters), then a plain success.
    start({{"start", {{{"event", "connected"}}}},
           {"on",
            {{"send",
              {refused("463"),
               refused(463),
               refused(""),
               refused("4 6 3"),
               refused(std::string(33, '4')),
               {{"result", {{"message_id", "3EB0C0FFEF"}}}}}}}}});
    wait_seen(1);
    try {
        client->send_text("1@s.whatsapp.net", "a");
        // Without this line a send that simply returned would skip the handler and the test would
        // pass.
        ADD_FAILURE() << "the refusal was taken for a sent message";
    } catch (const WhatsAppRefusal& refusal) {
        EXPECT_EQ(refusal.code, "463");
    }
    // A refusal that cannot be read is an unconfirmed send, never a sent one nor a safe refusal.
    for (int unreadable = 0; unreadable < 4; ++unreadable) {
        try {
            client->send_text("1@s.whatsapp.net", "b");
            ADD_FAILURE() << "unreadable refusal " << unreadable << " taken for a sent message";
        } catch (const WhatsAppRefusal&) {
            // This handler stands before the runtime_error one, so a refusal is reported here and
            // cannot slip through as the expected plain failure.
            ADD_FAILURE() << "unreadable refusal " << unreadable << " taken for a refusal";
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_EQ(client->send_text("1@s.whatsapp.net", "c"), "3EB0C0FFEF");
}

TEST_F(BridgeClientTest, ACodeRequestGivesItsCodeBeforeTheAnswerOrTheReasonForNone) {
    const Json code_event = {{"event", "pairing_code"}, {"code", "K7M2Q9XZ"}, {"valid_s", 120}};
    const auto refused = [](Json reason) { return Json{{"result", {{"refused", reason}}}}; };
    // The answers are used in order, one per request below. "before" makes the fake bridge write
    // an event ahead of the answer, as a real code comes.
    start({{"start", {{{"event", "qr"}, {"data", "2@ref"}}}},
           {"on",
            {{"pairing_code",
              {{{"before", {code_event}}, {"result", nullptr}},
               refused("not_registered"),
               refused("rate_limited"),
               refused("a b\n"),
               {{"error", "Connection Closed"}},
               {{"result", "K7M2Q9XZ"}},
               // A code the user could not type is not the protocol.
               {{"before", {{{"event", "pairing_code"}, {"code", "k7m2"}, {"valid_s", 120}}}},
                {"result", nullptr}}}}}}});
    wait_seen(1);

    client->request_pairing_code("79991234567");
    {
        // The bridge is still running here, so the list is read under the lock. When the request
        // returns, the code must already be the latest entry.
        std::lock_guard guard(mutex);
        EXPECT_EQ(seen.back(), (Seen{"code K7M2Q9XZ", 120})) << "the code came after the answer";
    }
    // Turns each outcome into one word so that the sequence below reads as a list: a reason for a
    // refusal, "failure" for other exceptions, "code" for a normal return.
    const auto reason_of = [this]() -> std::string {
        try {
            client->request_pairing_code("79991234567");
        } catch (const WhatsAppPairingRefusal& refusal) {
            return refusal.reason;
        } catch (const std::exception&) {
            return "failure";
        }
        return "code";
    };
    EXPECT_EQ(reason_of(), "not_registered");
    EXPECT_EQ(reason_of(), "rate_limited");
    // The reason "a b\n" is not a plain word, so the caller gets "unknown" in its place rather
    // than the bridge's raw text.
    EXPECT_EQ(reason_of(), "unknown");
    EXPECT_EQ(reason_of(), "failure");
    EXPECT_EQ(reason_of(), "failure");
    // Rejected before anything is sent, so it uses up none of the scripted answers. The next call
    // therefore still meets the lower-case code.
    EXPECT_THROW(client->request_pairing_code("+79991234567"), std::invalid_argument);
    EXPECT_EQ(reason_of(), "failure");
    // The malformed code breaks the protocol, which ends the connection as well as the request.
    EXPECT_NE(finish(), "");

    const auto lines = record();
    // The arguments and seven requests: the first one and six through reason_of. The number with
    // the plus sign is not among them.
    ASSERT_EQ(lines.size(), 8u) << "a phone that is not digits was sent";
    EXPECT_EQ(lines[1]["request"],
              Json({{"id", 1}, {"op", "pairing_code"}, {"phone", "79991234567"}}));
    std::lock_guard guard(mutex);
    // The QR code and the one valid pairing code. The lower-case code never reached the callback.
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BridgeClientTest, ASlowAnswerTimesOutAndItsLateAnswerIsIgnored) {
    BridgeTimeouts timeouts;
    // The lookup gives up after 100 ms and its answer is due at about 300 ms. The send starts at
    // about 100 ms and is answered at 700 ms at the earliest, so the stale answer falls inside its
    // wait.
    timeouts.lookup = 100ms;
    timeouts.send = 10s;
    // The lookup gives up before its answer comes; that answer then arrives while the send
    // waits, which must get its own.
    start({{"start", {{{"event", "connected"}}}},
           {"on",
            {{"lookup", {{"delay_ms", 300}, {"result", {{{"exists", true}, {"jid", "late"}}}}}},
             {"send", {{"delay_ms", 600}, {"result", {{"message_id", "mine"}}}}}}}},
          timeouts);
    wait_seen(1);
    EXPECT_THROW(client->lookup("1111111"), std::runtime_error);
    // Had the client matched answers by order instead of by id, the send would have received the
    // lookup's result.
    EXPECT_EQ(client->send_text("1111111@s.whatsapp.net", "x"), "mine");
}

TEST_F(BridgeClientTest, ABridgeThatCrashesMidRequestFailsTheRequestAndTheConnect) {
    BridgeTimeouts timeouts;
    timeouts.send = 60s;  // only the crash can end the wait in time for the test
    start({{"start", {{{"event", "connected"}}}}, {"on", {{"send", {{"crash", 3}}}}}}, timeouts);
    wait_seen(1);
    EXPECT_THROW(client->send_text("1@s.whatsapp.net", "x"), std::runtime_error);
    // The bridge had already announced a connection, so the text lacks the words "before it said
    // anything" and this is not a failure to start.
    EXPECT_EQ(finish(), "the WhatsApp bridge ended with code 3");
    EXPECT_THROW(client->lookup("79991234567"), std::runtime_error);
}

TEST_F(BridgeClientTest, GarbageFailsThePendingRequestAndTheConnect) {
    // Nested past what the client reads, and past what its stack would hold if it recursed.
    std::string deep = R"({"event":"connected","data":)";
    // The brackets are balanced and another field follows, so the line is valid JSON and can be
    // refused only for its depth of 100000.
    deep.append(100000, '[').append(100000, ']').append(R"(,"more":1})");
    for (const std::string& garbage : std::vector<std::string>{
             deep, std::string(R"({"event":"connected"})") + '\0' + "garbage", "not json", "[1,2]",
             R"({"event":42})", R"({"id":"1","result":[]})", R"({"event":"qr"})",
             R"({"no":"event"})", R"({"event":"load_failed"})",
             R"({"event":"load_failed","kind":7})",
             R"({"event":"load_failed","kind":"Bridge Modules"})",
             R"({"event":"load_failed","kind":""})"}) {
        // Cut short because the deep case alone is over 200000 characters long.
        SCOPED_TRACE(garbage.substr(0, 100));
        connect_failure.clear();
        // Otherwise wait_seen below would be satisfied by the previous round's event and the
        // lookup could run before the new bridge does.
        seen.clear();
        BridgeTimeouts timeouts;
        // Long enough that the exception must come from the garbage and not from the time limit.
        timeouts.lookup = 60s;
        start({{"start", {{{"event", "connected"}}}}, {"on", {{"lookup", {{"garbage", garbage}}}}}},
              timeouts);
        wait_seen(1);
        EXPECT_THROW(client->lookup("79991234567"), std::runtime_error);
        EXPECT_EQ(finish(), "the WhatsApp bridge wrote something outside its protocol");
    }
}

TEST_F(BridgeClientTest, ABridgeThatCannotLoadItsModulesRaisesALoadErrorWithItsKind) {
    start({{"start", {{{"event", "load_failed"}, {"kind", "BridgeNativeModuleBroken"}}}},
           {"exit_after_start", 3}});
    EXPECT_EQ(finish(), "the WhatsApp bridge could not load its modules");
    EXPECT_EQ(load_failure_kind, "BridgeNativeModuleBroken");
}

// A logout must remove the stored session and its journal in all three cases, including the two
// where the request itself fails and the caller gets an exception.
TEST_F(BridgeClientTest, LogoutLeavesNoLinkBehindWhetherOrNotTheBridgeAnswers) {
    struct Case {
        std::string name;
        Json scenario;
        bool raises;
    };
    const std::vector<Case> cases = {
        // The connection was lost earlier: no bridge runs any more.
        {"ended", {{"start", {{{"event", "disconnected"}}}}, {"exit_after_start", 0}}, false},
        {"silent",
         {{"start", {{{"event", "connected"}}}}, {"on", {{"logout", {{"silent", true}}}}}},
         true},
        {"crashes",
         {{"start", {{{"event", "connected"}}}}, {"on", {{"logout", {{"crash", 1}}}}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        test::write_file(dir / "whatsapp.db", "linked session");
        test::write_file(dir / "whatsapp.db-journal", "part of it");
        BridgeTimeouts timeouts;
        // Limits the silent case, where no answer ever comes.
        timeouts.logout = 200ms;
        start(c.scenario, timeouts);
        wait_seen(1);
        if (c.name == "ended") {
            // Lets connect return first, so that logout surely meets a client whose bridge has
            // gone and not one that is just ending.
            finish();
        }
        if (c.raises) {
            EXPECT_THROW(client->logout(), std::runtime_error);
        } else {
            client->logout();
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "whatsapp.db"));
        EXPECT_FALSE(std::filesystem::exists(dir / "whatsapp.db-journal"));
        // The "ended" case was already joined above. In the silent case nobody calls stop, so
        // finish can return only because the timed-out logout has ended the bridge too.
        if (runner.joinable()) {
            finish();
        }
    }
}

#ifndef _WIN32
TEST_F(BridgeClientTest, TheBridgesStandardErrorIsDiscarded) {
    // Our own standard error goes to a file for the length of the run.
    const std::filesystem::path captured = dir / "stderr.txt";
    // Keeps a second descriptor for the real standard error, since dup2 below replaces the
    // original.
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // A child process inherits this descriptor unless it is given another, so anything the bridge
    // was allowed to print would land in the file.
    dup2(file, STDERR_FILENO);
    close(file);
    start({{"stderr", "warn 79991234567@s.whatsapp.net\n"},
           {"start", {{{"event", "disconnected"}}}},
           {"exit_after_start", 0}});
    const std::string failure = finish();
    // Restored only after connect has returned, when the bridge is gone, and before the checks, so
    // that their own output does not go into the file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(seen, (std::vector<Seen>{{"disconnected", std::nullopt}}));
    EXPECT_EQ(test::read_file(captured).find("79991234567"), std::string::npos);
}
#endif

TEST_F(BridgeClientTest, StopEndsABridgeThatNeitherAnswersNorExits) {
    BridgeTimeouts timeouts;
    // How long stop waits for the bridge to leave by itself. The scenario ignores the request, so
    // the client has to end the process by force.
    timeouts.stop = 100ms;
    start({{"start", {{{"event", "connected"}}}}, {"on", {{"stop", {{"silent", true}}}}}},
          timeouts);
    wait_seen(1);
    client->stop();
    EXPECT_EQ(finish(), "");  // killed on request: not a failure of the connection
}

TEST_F(BridgeClientTest, AStopBeforeTheConnectRunsNothing) {
    // With a scenario in place a bridge would run and leave a record, so the absence of
    // record.jsonl below shows that none was started.
    test::write_file(dir / "scenario.json", "{}");
    BridgeClient early(BridgeSetup{test::node_path(), test::fake_bridge_path()}, {},
                       dir / "whatsapp.db", "kavrel-test");
    early.stop();
    // Called on the test's own thread, which works only because the earlier stop is remembered and
    // connect returns at once.
    early.connect();
    EXPECT_FALSE(std::filesystem::exists(dir / "record.jsonl"));
    EXPECT_THROW(early.lookup("79991234567"), std::runtime_error);
}

TEST_F(BridgeClientTest, OnlyAsciiDigitsAreSentAsAPhoneNumber) {
    start({{"start", {{{"event", "connected"}}}}});
    wait_seen(1);
    // The fourth value is made of full-width digits, which are digits to Unicode but not to the
    // client. The empty string is refused as well.
    for (const std::string phone : {"", "+79991234567", "7999 123", "７９９９１２３", "1;id"}) {
        EXPECT_THROW(client->lookup(phone), std::invalid_argument) << phone;
    }
    client->stop();
    finish();
    EXPECT_EQ(record().size(), 2u);  // the arguments and the stop
}

TEST_F(BridgeClientTest, ABridgeThatCannotStartMakesTheConnectRaise) {
    // The path to Node.js names a file that does not exist, so launching the process itself fails
    // and the scenario is never played.
    start(Json::object(), {}, dir / "no-such-node");
    EXPECT_NE(finish(), "");
    EXPECT_TRUE(start_failure);
    EXPECT_THROW(client->lookup("79991234567"), std::runtime_error);
}

TEST_F(BridgeClientTest, OnlyABridgeThatFailsBeforeSayingAnythingFailedToStart) {
    struct Case {
        std::string name;
        Json scenario;
        bool start_failure;
        std::string failure;
    };
    // Output on standard error does not count as saying something, but a single event does. An
    // exit with 0 is a normal end even when nothing was written.
    const std::vector<Case> cases = {
        {"ends with 1 at once",
         {{"exit_after_start", 1}},
         true,
         "the WhatsApp bridge ended with code 1 before it said anything"},
        {"writes only its log",
         {{"stderr", "SyntaxError: x\n"}, {"exit_after_start", 9}},
         true,
         "the WhatsApp bridge ended with code 9 before it said anything"},
        {"says something first",
         {{"start", {{{"event", "disconnected"}}}}, {"exit_after_start", 3}},
         false,
         "the WhatsApp bridge ended with code 3"},
        {"ends well at once", {{"exit_after_start", 0}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_failure.clear();
        // The flag is only ever set by the connect thread, so it has to be reset here or the third
        // case would inherit it from the second.
        start_failure = false;
        start(c.scenario);
        EXPECT_EQ(finish(), c.failure);
        EXPECT_EQ(start_failure, c.start_failure);
    }
}

// The bridge client on the fake bridge, as the adapter's library.
std::shared_ptr<WhatsAppLibrary> fake_bridge_library() {
    return std::make_shared<BridgeLibrary>(
        BridgeSetup{test::node_path(), test::fake_bridge_path()});
}

// Waits, as the engine's ticks would, for a connect to leave `starting` (10 s at most).
Awaitable<void> left_starting(WhatsAppAdapter& adapter) {
    // The sleep hands control back to the loop, which lets the adapter make progress. When the
    // limit passes this simply returns, and the caller's check of the state reports it.
    for (int i = 0; i < 1000 && adapter.state().phase == Phase::starting; ++i) {
        co_await loop::sleep(10ms);
    }
}

TEST(BridgeAdapterTest, TheAdapterDrivesTheBridgeProcessFromQrCodeToLogout) {
    test::TempDir dir;
    const Json scenario = {
        {"start",
         {{{"event", "qr"}, {"data", "2@pairing"}}, {{"event", "connected"}, {"name", "Пекарня"}}}},
        {"on",
         {{"lookup", {{"result", {{{"exists", true}, {"jid", "79991234567@s.whatsapp.net"}}}}}},
          {"send", {{"result", {{"message_id", "3EB0C0FFEE"}}}}},
          {"logout", {{"result", nullptr}, {"then", {{{"event", "logged_out"}}}}, {"exit", 0}}}}}};
    test::write_file(dir / "scenario.json", scenario.dump());
    Loop loop;
    // The function itself is passed, not its result, so the adapter creates the library when it
    // needs one.
    WhatsAppAdapter adapter(loop, dir.path(), {}, fake_bridge_library);
    // The adapter is a parameter because a coroutine keeps its parameters in its own frame,
    // whereas captures stay in the lambda object.
    loop.run_until_complete([](WhatsAppAdapter& adapter) -> Awaitable<void> {
        co_await adapter.connect();
        // connect returns before the link is up, so the phase is polled for up to 5 s (500 times
        // 10 ms).
        for (int i = 0; i < 500 && adapter.state().phase != Phase::ready; ++i) {
            co_await loop::sleep(10ms);
        }
        EXPECT_EQ(adapter.state().phase, Phase::ready);
        EXPECT_EQ(adapter.state().account, "Пекарня");
        EXPECT_EQ(co_await adapter.send("79991234567", "Привет"), "3EB0C0FFEE");
        co_await adapter.disconnect();
        EXPECT_EQ(adapter.state().phase, Phase::idle);
    }(adapter));

    std::vector<std::string> ops;
    std::ifstream file(dir / "record.jsonl");
    for (std::string line; std::getline(file, line);) {
        const Json entry = Json::parse(line);
        if (entry.contains("request")) {
            ops.push_back(entry["request"]["op"]);
        }
    }
    // The send to a phone number first looks up its jid, and disconnect logs out. No stop is
    // recorded, since the bridge exits by itself after the logout.
    EXPECT_EQ(ops, (std::vector<std::string>{"lookup", "send", "logout"}));
}

TEST(BridgeAdapterTest, ABridgeThatCannotLoadItsModulesStopsReconnection) {
    test::TempDir dir;
    test::write_file(
        dir / "scenario.json",
        Json({{"start", {{{"event", "load_failed"}, {"kind", "BridgeModulesMissing"}}}},
              {"exit_after_start", 3}})
            .dump());
    Loop loop;
    WhatsAppAdapter adapter(loop, dir.path(), {}, fake_bridge_library);
    loop.run_until_complete([](WhatsAppAdapter& adapter) -> Awaitable<void> {
        co_await adapter.connect();
        co_await left_starting(adapter);
        // The whole state is compared. The kind the bridge gave goes into the text shown to the
        // user.
        EXPECT_EQ(adapter.state(),
                  (ChannelState{Phase::error,
                                "Не удалось загрузить WhatsApp: BridgeModulesMissing. Проверьте "
                                "установку зависимостей.",
                                "",
                                {},
                                false}));
        co_await adapter.close();
    }(adapter));
}

TEST(BridgeAdapterTest, ABridgeThatKeepsEndingBeforeItSaysAnythingStopsReconnection) {
    test::TempDir dir;
    test::write_file(dir / "scenario.json", Json({{"exit_after_start", 1}}).dump());
    Loop loop;
    WhatsAppAdapter adapter(loop, dir.path(), {}, fake_bridge_library);
    loop.run_until_complete([](WhatsAppAdapter& adapter) -> Awaitable<void> {
        // Reconnected as the engine does while the state allows it.
        for (int run = 0; run < 3; ++run) {
            // Checked before each of the three runs, so one or two failed starts must still leave
            // reconnection on. Only after the third does the state below apply, with a kind that
            // cannot come from the bridge, as it wrote nothing.
            EXPECT_TRUE(adapter.state().auto_reconnect) << "run " << run;
            co_await adapter.connect();
            co_await left_starting(adapter);
        }
        EXPECT_EQ(adapter.state(),
                  (ChannelState{Phase::error,
                                "Не удалось загрузить WhatsApp: BridgeCannotStart. Проверьте "
                                "установку зависимостей.",
                                "",
                                {},
                                false}));
        co_await adapter.close();
    }(adapter));
}

// The stand-in chat server as a process of its own
// (whatsapp-bridge/test_support/chat_server_process.mjs), with an account linked in the session
// store at `database`.
class ChatServerProcess {
  public:
    explicit ChatServerProcess(const std::filesystem::path& database)
        : process_(test::node_path(), {(bridge_test_support() / "chat_server_process.mjs").string(),
                                       database.string()}) {
        // Blocks until the server says it is ready, so a client created after this object finds
        // the linked account already in the database.
        EXPECT_EQ(read_line(), Json({{"ready", true}}));
    }

    static std::filesystem::path bridge_test_support() {
        return std::filesystem::path(test::source_dir()) / "whatsapp-bridge" / "test_support";
    }

    // What the server saw: the messages that reached it and the close codes of the connections
    // that ended, once one has ended.
    Json report() {
        // The server may notice a closed connection a little after the bridge has gone, so the
        // report is asked for again every 10 ms, up to 500 times.
        for (int i = 0; i < 500; ++i) {
            process_.write("report\n");
            Json seen = read_line();
            if (!seen["closes"].empty()) {
                return seen;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A null makes the caller's at() throw, so a missing report fails the test.
        return nullptr;
    }

  private:
    Json read_line() {
        std::size_t end;
        // A read can give part of a line or more than one. With `{"a":1}` and half of the next
        // line in the buffer, the first is returned and the half stays for the next call.
        while ((end = buffer_.find('\n')) == std::string::npos) {
            char chunk[4096];
            const std::size_t got = process_.read(chunk, sizeof chunk);
            // Zero bytes mean the server has closed its output, so the line will never be
            // completed.
            if (got == 0) {
                return nullptr;
            }
            buffer_.append(chunk, got);
        }
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(line);
    }

    ChildProcess process_;
    std::string buffer_;
};

TEST(BridgeContractTest, TheClientDrivesTheRealBridgeFromItsStartToACleanEnd) {
    test::TempDir dir;
    ChatServerProcess server(dir / "whatsapp.db");
    BridgeClient client(BridgeSetup{test::node_path(), ChatServerProcess::bridge_test_support() /
                                                           "trusting_bridge.mjs"},
                        {}, dir / "whatsapp.db", "kavrel-test");
    std::promise<std::string> connected;
    bool announced = false;
    client.on_event(WhatsAppEventKind::connected, [&](WhatsAppClient& from, const WhatsAppEvent&) {
        // A promise takes a value only once and throws on a second attempt, so later connected
        // events, as after a reconnect, are ignored.
        if (!std::exchange(announced, true)) {
            connected.set_value(from.own_account().value().push_name.value_or("-"));
        }
    });
    // Stands until connect ends: a normal return empties it and an exception replaces it.
    std::string failure = "connect did not return";
    std::thread runner([&] {
        try {
            client.connect();
            failure.clear();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    // May be called twice, by the test and again by the guard below, as the second call finds the
    // thread already joined. The guard is declared after the thread and the client, so it runs
    // before either is destroyed.
    const auto stop = [&] {
        if (runner.joinable()) {
            client.stop();
            runner.join();
        }
    };
    // Whatever fails below, the bridge is stopped before the test ends.
    const std::unique_ptr<void, std::function<void(void*)>> stopped(&client,
                                                                    [&](void*) { stop(); });

    // The bridge loads the whole library first, which takes a while on a busy machine.
    auto name = connected.get_future();
    if (name.wait_for(180s) != std::future_status::ready) {
        FAIL() << "the bridge never connected: " << failure;
    }
    EXPECT_EQ(name.get(), "Пекарня");
    const std::string jid = "79997654321@s.whatsapp.net";
    const auto contacts = client.lookup("79997654321");
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_TRUE(contacts[0].exists);
    EXPECT_EQ(contacts[0].jid, jid);
    const std::string id = client.send_text(jid, "Заказ готов");
    // Joins the thread before failure is read, and closes the connection, which report needs to
    // see before it returns.
    stop();
    EXPECT_EQ(failure, "");

    const Json seen = server.report();
    // Exactly one message, to the jid that was looked up and with the id that send_text returned.
    EXPECT_EQ(seen.at("messages"), Json::array({Json{{"to", jid}, {"id", id}}})) << seen.dump();
    // The bridge closed its connection itself rather than being cut off by a kill.
    EXPECT_EQ(seen.at("closes"), Json::array({1005})) << seen.dump();
}

// Builds a program folder piece by piece inside a temporary directory, so that a test can leave
// out any one part and see what find_bridge makes of it.
class FindBridgeTest : public ::testing::Test {
  protected:
    void make_program(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        test::write_file(path, "");
#ifndef _WIN32
        // The search accepts only a file that may be executed, so an empty file passes for Node.js
        // once it has this mode.
        chmod(path.c_str(), 0755);
#endif
    }
    // The bridge's script, and its library unless `with_library` is false. The session store is
    // built into Node.js, so nothing else is needed.
    void install_bridge(bool with_library = true) {
        make_program(program / "whatsapp-bridge" / "bridge.mjs");
        if (with_library) {
            make_program(program / "whatsapp-bridge" / "node_modules" / "@whiskeysockets" /
                         "baileys" / "package.json");
        }
    }
    // Gives the kind of the load failure, or an empty string when the bridge was found.
    std::string kind_of_failure(const std::vector<std::filesystem::path>& search) {
        try {
            find_bridge(program, search);
        } catch (const WhatsAppLoadError& failure) {
            return failure.kind;
        }
        return "";
    }

    test::TempDir dir;
    // This path and the next are built from dir, which must stay declared above them because
    // members are initialised in order of declaration.
    std::filesystem::path program = dir / "program";
    std::filesystem::path elsewhere = dir / "bin";
#ifdef _WIN32
    const char* node = "node.exe";
#else
    const char* node = "node";
#endif
};

TEST_F(FindBridgeTest, NamesTheMissingPiece) {
    std::filesystem::create_directories(program);
    // Each step adds one piece and expects the next to be named, which fixes the order of the
    // checks: Node.js, then the script, then its library.
    EXPECT_EQ(kind_of_failure({elsewhere, "relative"}), "NodeNotFound");
    make_program(elsewhere / node);
    EXPECT_EQ(kind_of_failure({elsewhere}), "BridgeNotFound");
    install_bridge(false);
    EXPECT_EQ(kind_of_failure({elsewhere}), "BridgeModulesMissing");
    install_bridge();
    // The first folder does not exist, so the search has to move on to the second.
    const BridgeSetup found = find_bridge(program, {dir / "empty", elsewhere});
    EXPECT_EQ(found.node, elsewhere / node);
    EXPECT_EQ(found.script, program / "whatsapp-bridge" / "bridge.mjs");
}

TEST_F(FindBridgeTest, PrefersNodeBesideTheProgram) {
    install_bridge();
    make_program(elsewhere / node);
    make_program(program / node);
    // Both places hold a usable node, so only the order of preference decides.
    EXPECT_EQ(find_bridge(program, {elsewhere}).node, program / node);
}

#ifndef _WIN32
TEST_F(FindBridgeTest, SkipsANodeFileThatCannotBeRun) {
    install_bridge();
    make_program(program / node);
    chmod((program / node).c_str(), 0644);
    // The search list is empty, leaving the file beside the program as the only candidate. Without
    // the execute permission it counts as absent.
    EXPECT_EQ(kind_of_failure({}), "NodeNotFound");
}
#endif

}  // namespace
}  // namespace kavrel
