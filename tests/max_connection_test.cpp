/*
 * Runs a websocket client connection over TLS against a scripted server and compares exact frame
 * text, request outcomes and the reports of the `closed` callback. The fixture owns the server and
 * a ClosedLog. A test that scripts the server registers its handlers by opcode before opening the
 * connection; opening sends the hello as sequence number 1, so the first request goes out as 2.
 * Requests pass through `outcome_of` where a failure is an expected result, and a short wait on
 * the log that comes back empty shows that nothing was reported. Two tests at the level of plain
 * functions cover address splitting and the mapping of error codes.
 */
#include "channels/max_connection.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "channels/max_dial.h"
#include "tests/support/max_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MaxTestServer;
using Peer = MaxTestServer::Peer;

// Compared with the sent frame as text, so the member order and the space after each colon and
// comma are part of the expectation. The hello takes the first sequence number of a connection,
// hence seq 1.
const std::string HELLO_FRAME =
    R"({"ver": 11, "cmd": 0, "seq": 1, "opcode": 6, "payload": {"deviceId": "device-1", )"
    R"("userAgent": {"deviceType": "WEB", "locale": "ru", "deviceLocale": "ru", )"
    R"("appVersion": "26.4.3", "deviceName": "Kavrel", "osVersion": "Windows", )"
    R"("timezone": "Europe/Moscow"}}})";

// What the connection reported through `closed`, from its reader thread.
class ClosedLog {
  public:
    // The returned function keeps a pointer to this log, so the log must outlive the connection
    // that holds it. Tests with a local log declare it before the connection for that reason.
    MaxConnection::Closed callback() {
        return [this](const AppError& error) {
            std::lock_guard guard(mutex_);
            reports_.emplace_back(error.what(), error.status);
            changed_.notify_all();
        };
    }
    // Returns when `count` reports are in or `limit` has passed, with whatever has been recorded
    // by then. A caller that expects silence therefore asks for one report more than it should
    // get, and spends the whole limit waiting.
    std::vector<std::pair<std::string, int>> wait(std::size_t count,
                                                  std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(mutex_);
        // The predicate is checked before sleeping as well, so a report that came before this call
        // is not missed.
        changed_.wait_for(guard, limit, [&] { return reports_.size() >= count; });
        return reports_;
    }

  private:
    // Guards `reports_`, which the connection's thread appends to while the test thread waits and
    // copies.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, int>> reports_;
};

// The outcome of one request as text and status, so cases compare in one line.
struct Outcome {
    std::string text;
    int status;  // 0: a reply came; its payload is in `text`
    bool operator==(const Outcome&) const = default;
};
// Lets a failed comparison print the status and text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << outcome.status << " " << outcome.text;
}

// Turns only an AppError into an Outcome; any other exception goes on to the caller. A reply is
// dumped in compact form, `{"a":[1]}`, unlike the spaced text of the frames the client sends.
Outcome outcome_of(MaxConnection& connection, int opcode, const Json& payload = Json::object()) {
    try {
        return {connection.request(opcode, payload).dump(), 0};
    } catch (const AppError& error) {
        return {error.what(), error.status};
    }
}

// Runs `body(t)` on `count` threads at once and joins them. What a thread fails with is
// returned: thrown past the thread's body it would end the whole test program.
std::vector<std::string> failures_on_threads(int count, const std::function<void(int)>& body) {
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        // `t` is copied because the loop changes it while earlier threads run. The rest is
        // captured by reference, which holds because the threads are joined before these locals go
        // away.
        threads.emplace_back([&, t] {
            try {
                body(t);
            } catch (const std::exception& failure) {
                std::lock_guard guard(mutex);
                failures.emplace_back(failure.what());
            }
        });
    }
    // After the joins no thread can touch `failures` any more, so it is returned without the lock.
    for (auto& thread : threads) {
        thread.join();
    }
    return failures;
}

// For tests whose requests are many or large: under the sanitizers on a loaded machine one of
// them may wait far longer than the short limits allow, with nothing wrong.
MaxLimits patient_limits() {
    // Only the reply and socket limits are stretched; connecting keeps the short limit.
    MaxLimits limits = test::short_max_limits();
    limits.reply = 20s;
    limits.socket = 20s;
    return limits;
}

class MaxConnectionTest : public ::testing::Test {
  protected:
    // When `open` throws, the exception reaches the test and the connection is destroyed here. A
    // returned connection belongs to the test body, so it is gone before the fixture's `closed`,
    // which its callback points to.
    std::unique_ptr<MaxConnection> open_connection(MaxLimits limits = test::short_max_limits()) {
        auto connection =
            std::make_unique<MaxConnection>("device-1", closed.callback(), server.endpoint(limits));
        connection->open();
        return connection;
    }

    // The order of these members matters: the certificates are made inside `dir`, and the server
    // is built from `tls`. Destruction runs the other way round.
    test::TempDir dir;
    test::TestTls tls = test::make_test_tls(dir.path());
    MaxTestServer server{tls};
    ClosedLog closed;
};

TEST_F(MaxConnectionTest, OpenSaysHelloWithOriginAndRequestsCarryTheExactFrameText) {
    server.on(64, [](Peer& peer, const Json& request) {
        peer.reply(request, {{"echo", request["payload"]}});
    });
    auto connection = open_connection();
    EXPECT_EQ(server.origin(), "https://web.max.test");

    const Json payload{{"chatId", -6},
                       {"message", {{"text", "Привет, \"мир\" \\ \n\t\x01"}, {"cid", 1.5}}},
                       {"notify", true},
                       {"list", {1, false, nullptr, Json::object(), Json::array()}}};
    EXPECT_EQ(connection->request(64, payload), (Json{{"echo", payload}}));
    // No handler is registered for opcode 1 here, and the test server still answers it with an
    // empty payload. Other tests use this opcode as a simple sign that the connection works.
    EXPECT_EQ(connection->request(1, {{"interactive", true}}), Json::object());

    const std::vector<std::string> expected{
        HELLO_FRAME,
        R"({"ver": 11, "cmd": 0, "seq": 2, "opcode": 64, "payload": {"chatId": -6, )"
        R"("message": {"text": "Привет, \"мир\" \\ \n\t\u0001", "cid": 1.5}, "notify": true, )"
        R"("list": [1, false, null, {}, []]}})",
        R"({"ver": 11, "cmd": 0, "seq": 3, "opcode": 1, "payload": {"interactive": true}})",
    };
    EXPECT_EQ(server.frames(), expected);
    connection->close();
    // Closing from our side must not be reported, so this waits the full 200 ms and expects an
    // empty log.
    EXPECT_TRUE(closed.wait(1, 200ms).empty());
}

TEST_F(MaxConnectionTest, SequenceNumbersRunToTheLimitAndWrapToOne) {
    server.on(2, [](Peer& peer, const Json& request) { peer.reply(request, {}); });
    auto connection = open_connection(patient_limits());
    // The hello took 1; 32766 more reach the limit, shared among threads to keep this quick.
    constexpr int threads = 8;
    // Thread t takes t, t + 8, t + 16 and so on. As 32766 is 8 * 4095 + 6, threads 0 to 5 send
    // 4096 requests each and threads 6 and 7 send 4095.
    constexpr int total = 32766;
    const auto failures = failures_on_threads(threads, [&](int t) {
        for (int i = t; i < total; i += threads) {
            connection->request(2, Json::object());
        }
    });
    ASSERT_EQ(failures, std::vector<std::string>{});
    // Sent alone after all threads have ended, so it is certain to be the last frame. It has an
    // opcode of its own and must carry the number that follows 32767.
    connection->request(3, Json::object());

    const auto frames = server.frames();
    // One hello, 32766 threaded requests and the one after the wrap.
    ASSERT_EQ(frames.size(), 32768u);
    std::set<int> seen;
    // The last frame is left out because its number repeats the hello's 1.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        seen.insert(Json::parse(frames[i])["seq"].get<int>());
    }
    // The 32767 frames before the last hold 32767 different numbers, the least 1 and the greatest
    // 32767, so each number in the range was used exactly once, even with eight threads asking.
    EXPECT_EQ(seen.size(), 32767u);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 32767);
    EXPECT_EQ(frames.back(), R"({"ver": 11, "cmd": 0, "seq": 1, "opcode": 3, "payload": {}})");
}

TEST_F(MaxConnectionTest, ConcurrentRequestsEachGetTheirOwnReply) {
    // Replies leave in reverse order of arrival within each pair of requests.
    server.on(9, [](Peer& peer, const Json& request) {
        const int n = request["payload"]["n"].get<int>();
        // The inner function runs after the handler has returned, so it keeps its own copies of
        // `request` and `n`.
        peer.later(std::chrono::milliseconds(n % 2 == 0 ? 20 : 1), [request, n](Peer& peer) {
            peer.reply(request, {{"n", n}});
        });
    });
    auto connection = open_connection(patient_limits());
    std::atomic<int> wrong = 0;
    const auto failures = failures_on_threads(8, [&](int t) {
        for (int i = 0; i < 20; ++i) {
            // Each n belongs to one request only: thread 0 sends 0 to 19 and thread 7 sends 700 to
            // 719. A reply handed to the wrong caller would therefore carry a different n.
            const int n = t * 100 + i;
            if (connection->request(9, {{"n", n}}) != Json{{"n", n}}) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(wrong, 0);
}

TEST_F(MaxConnectionTest, ReplyPayloadsAndErrorMembers) {
    // The request's payload names the reply the server sends, as raw frame text.
    server.on(30, [](Peer& peer, const Json& request) {
        const int seq = request["seq"].get<int>();
        // The frame is glued together as text so that a case can leave out the payload or give it
        // any form. For the first request the tail `, "payload": null` gives `{"seq": 2, "opcode":
        // 30, "payload": null}`.
        peer.send_text(R"({"seq": )" + std::to_string(seq) + R"(, "opcode": 30)" +
                       request["payload"]["tail"].get<std::string>() + "}");
    });
    auto connection = open_connection();
    // A payload that is absent, null, false, zero, an empty text or an empty array reads as an
    // empty object. The `error` member makes a request fail only when it is a non-empty text; an
    // empty text, a number or an object there is passed on as ordinary payload. Unknown members
    // beside the payload are ignored.
    const std::vector<std::pair<std::string, Outcome>> cases{
        {"", {"{}", 0}},
        {R"(, "payload": null)", {"{}", 0}},
        {R"(, "payload": false)", {"{}", 0}},
        {R"(, "payload": 0)", {"{}", 0}},
        {R"(, "payload": 0.0)", {"{}", 0}},
        {R"(, "payload": "")", {"{}", 0}},
        {R"(, "payload": [])", {"{}", 0}},
        {R"(, "payload": {"a": [1]}, "ver": 99, "extra": 1)", {R"({"a":[1]})", 0}},
        {R"(, "payload": {"error": ""})", {R"({"error":""})", 0}},
        {R"(, "payload": {"error": 5})", {R"({"error":5})", 0}},
        {R"(, "payload": {"error": {"code": "x"}})", {R"({"error":{"code":"x"}})", 0}},
        {R"(, "payload": {"error": "too.many.requests"})",
         {"MAX ограничил запросы. Проверьте официальное приложение. Код: too.many.requests", 429}},
    };
    for (const auto& [tail, expected] : cases) {
        EXPECT_EQ(outcome_of(*connection, 30, {{"tail", tail}}), expected) << tail;
    }
    // All the cases ran over one connection: an error reply fails its request and leaves the
    // connection open.
    EXPECT_TRUE(closed.wait(1, 50ms).empty());
}

TEST_F(MaxConnectionTest, MismatchedOpcodeAndStrayFramesAreIgnoredUntilTheTimeOut) {
    server.on(40, [](Peer& peer, const Json& request) {
        const int seq = request["seq"].get<int>();
        // Four frames that must not complete the request: the right number with another opcode,
        // the right opcode with a number nobody used, the right number as text instead of an
        // integer, and a push without a number.
        peer.send_text(R"({"seq": )" + std::to_string(seq) + R"(, "opcode": 41, "payload": {}})");
        peer.send_text(R"({"seq": 999, "opcode": 40, "payload": {}})");
        peer.send_text(R"({"seq": ")" + std::to_string(seq) + R"(", "opcode": 40})");
        peer.send_text(R"({"opcode": 128, "payload": {"push": true}})");
    });
    // A reply that comes after its request gave up is dropped; the next request is unaffected.
    server.on(42, [](Peer& peer, const Json& request) {
        peer.later(400ms, [request](Peer& peer) { peer.reply(request, {{"late", true}}); });
    });
    MaxLimits limits = test::short_max_limits();
    limits.reply = 200ms;
    auto connection = open_connection(limits);

    const auto start = Clock::now();
    const Outcome timed_out{"MAX не подтвердил запрос. Проверьте чат перед повтором.", 504};
    EXPECT_EQ(outcome_of(*connection, 40), timed_out);
    // Ending sooner would mean that one of the stray frames had been taken for an answer.
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(outcome_of(*connection, 42), timed_out);
    // The request gave up after 200 ms and this adds 300, so the reply sent after 400 ms is in
    // before the next request goes out.
    std::this_thread::sleep_for(300ms);  // the late reply arrives now
    EXPECT_EQ(outcome_of(*connection, 1), (Outcome{"{}", 0}));
    // A request that timed out does not end the connection.
    EXPECT_TRUE(closed.wait(1, 50ms).empty());
}

TEST_F(MaxConnectionTest, BinaryFramesAreReadLikeText) {
    server.on(5, [](Peer& peer, const Json& request) {
        peer.send_binary(
            Json{{"seq", request["seq"]}, {"opcode", 5}, {"payload", {{"b", 1}}}}.dump());
    });
    auto connection = open_connection();
    EXPECT_EQ(outcome_of(*connection, 5), (Outcome{R"({"b":1})", 0}));
}

// How a connection ends by itself: what the waiting request and `closed` both receive.
struct EndCase {
    const char* name;
    std::function<void(Peer&, const Json&)> server_does;
    Outcome expected;
};

TEST_F(MaxConnectionTest, TheConnectionEndsByItselfAndFailsWaitingRequestsWithTheEndError) {
    const Outcome closed_error{"Соединение с MAX закрыто.", 503};
    const Outcome lost{"Связь с MAX потеряна. Проверьте интернет.", 503};
    const std::vector<EndCase> cases{
        {"server close", [](Peer& peer, const Json&) { peer.close(); }, closed_error},
        {"dropped socket", [](Peer& peer, const Json&) { peer.drop(); }, lost},
        {"silence", [](Peer&, const Json&) {}, lost},
        {"not JSON", [](Peer& peer, const Json&) { peer.send_text("{\"seq\": 2,"); }, lost},
        {"not an object", [](Peer& peer, const Json&) { peer.send_text("[2, 20]"); }, lost},
        {"payload not an object",
         [](Peer& peer, const Json& request) {
             // A non-empty text as payload ends the connection, whereas an empty one reads as an
             // empty object.
             peer.send_text(Json{{"seq", request["seq"]}, {"opcode", 20}, {"payload", "x"}}.dump());
         },
         lost},
        // Past what the stack would hold if the frame were read by recursion.
        {"nested past the depth limit",
         [](Peer& peer, const Json&) {
             // The brackets are balanced, so the frame is well-formed JSON and is refused for its
             // depth alone.
             peer.send_text(R"({"seq":)" + std::string(100000, '[') + std::string(100000, ']') +
                            R"(,"opcode":20})");
         },
         lost},
    };
    MaxLimits limits = test::short_max_limits();
    limits.reply = 3s;
    limits.socket = 300ms;  // "silence" runs into this, long before the reply limit
    for (const EndCase& end : cases) {
        SCOPED_TRACE(end.name);
        // Each case has its own log and connection, as an ended connection cannot serve the next
        // one. The log comes first so that it outlives the connection.
        ClosedLog log;
        server.on(20, end.server_does);
        MaxConnection connection("device-1", log.callback(), server.endpoint(limits));
        connection.open();
        EXPECT_EQ(outcome_of(connection, 20), end.expected);
        const auto reports = log.wait(1);
        // Stops the test here when nothing was reported, since the next line reads the first
        // element.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::make_pair(end.expected.text, end.expected.status));
        // The connection stays ended: no socket, so no request goes out.
        EXPECT_EQ(outcome_of(connection, 1), (Outcome{"Нет соединения с MAX.", 503}));
        connection.close();
        // Asks for a second report and expects to time out with one: closing an ended connection
        // reports nothing more.
        EXPECT_EQ(log.wait(2, 50ms).size(), 1u);
    }
}

TEST_F(MaxConnectionTest, AnEndBetweenRequestsIsReportedThroughClosed) {
    const std::vector<EndCase> cases{
        {"server close",
         [](Peer& peer, const Json&) { peer.close(); },
         {"Соединение с MAX закрыто.", 503}},
        {"dropped socket",
         [](Peer& peer, const Json&) { peer.drop(); },
         {"Связь с MAX потеряна. Проверьте интернет.", 503}},
    };
    for (const EndCase& end : cases) {
        SCOPED_TRACE(end.name);
        // The reply comes at once, the end a while later, when no request waits for anything.
        server.on(20, [server_does = end.server_does](Peer& peer, const Json& request) {
            peer.reply(request, {});
            peer.later(200ms, [server_does, request](Peer& peer) { server_does(peer, request); });
        });
        ClosedLog log;
        MaxConnection connection("device-1", log.callback(), server.endpoint());
        connection.open();
        EXPECT_EQ(outcome_of(connection, 1), (Outcome{"{}", 0}));
        EXPECT_EQ(outcome_of(connection, 20), (Outcome{"{}", 0}));
        // No request is waiting to receive the error, so the callback is the only way to learn of
        // the end. The next request then finds no connection.
        EXPECT_EQ(log.wait(1),
                  (std::vector{std::make_pair(end.expected.text, end.expected.status)}));
        EXPECT_EQ(outcome_of(connection, 1), (Outcome{"Нет соединения с MAX.", 503}));
    }
}

TEST_F(MaxConnectionTest, MessagesUpToTheLimitAreReadAndOneCharacterMoreEndsTheConnection) {
    // Text is measured in characters: Cyrillic padding makes the message twice as many bytes.
    const auto message_of = [](const Json& request, std::size_t length) {
        // Head and tail are plain ASCII, so their byte size is also their length in characters,
        // and the loop adds one letter for each character still lacking. With length 0 nothing is
        // added and the bare frame comes back.
        const std::string head = R"({"seq": )" + std::to_string(request["seq"].get<int>()) +
                                 R"(, "opcode": 50, "payload": {"pad": ")";
        const std::string tail = R"("}})";
        std::string text = head;
        for (std::size_t i = head.size() + tail.size(); i < length; ++i) {
            text += "ж";
        }
        return text + tail;
    };
    server.on(50, [&](Peer& peer, const Json& request) {
        const bool over = request["payload"]["over"].get<bool>();
        // The longer message exceeds the limit by a single character.
        peer.send_text(message_of(request, MAX_MESSAGE_LIMIT + (over ? 1 : 0)));
    });
    // 16 MB of text take their time under the sanitizers: both the reply and the read of one
    // message may take long.
    auto connection = open_connection(patient_limits());
    const Json reply = connection->request(50, {{"over", false}});
    // The padding is the limit less the bare frame, at two bytes a letter. The request itself went
    // out as seq 2; the 3 used here gives a frame of the same length.
    EXPECT_EQ(reply["pad"].get_ref<const std::string&>().size(),
              2 * (MAX_MESSAGE_LIMIT - message_of(Json{{"seq", 3}}, 0).size()));

    const Outcome too_large{"Слишком большой ответ MAX.", 502};
    // The oversized message has its own text and status 502, unlike the 503 of a lost or closed
    // connection, and `closed` receives the same error.
    EXPECT_EQ(outcome_of(*connection, 50, {{"over", true}}), too_large);
    EXPECT_EQ(closed.wait(1), (std::vector{std::make_pair(too_large.text, too_large.status)}));
}

TEST_F(MaxConnectionTest, CloseFailsWaitingRequestsAtOnceWithoutReportingClosed) {
    server.ignore(70);
    MaxLimits limits = test::short_max_limits();
    // Well above the one second allowed below, so requests that return in time were released by
    // `close` and not by their own time-out.
    limits.reply = 5s;
    auto connection = open_connection(limits);
    // Sized before the threads start, so the elements do not move. Each thread writes only its own
    // element and the test reads them after the joins, so no lock is needed.
    std::vector<Outcome> outcomes(3);
    std::vector<std::thread> waiting;
    for (auto& outcome : outcomes) {
        waiting.emplace_back([&] { outcome = outcome_of(*connection, 70); });
    }
    // The hello and three requests make four frames. Closing before all of them had arrived could
    // catch a request not yet sent, which fails with the no-connection error instead.
    ASSERT_TRUE(server.wait_for_frames(4, 2s));
    const auto start = Clock::now();
    connection->close();
    for (auto& thread : waiting) {
        thread.join();
    }
    EXPECT_LT(Clock::now() - start, 1s);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome, (Outcome{"Соединение MAX завершено.", 503}));
    }
    EXPECT_EQ(outcome_of(*connection, 1), (Outcome{"Нет соединения с MAX.", 503}));
    connection->close();  // a second close is harmless
    connection.reset();   // the reader has ended by now
    EXPECT_TRUE(closed.wait(1, 100ms).empty());
    // Still four: the request made after `close` failed without sending a frame.
    EXPECT_EQ(server.frames().size(), 4u);
}

TEST_F(MaxConnectionTest, RequestsBeforeOpenAndOpenAfterCloseFailWithoutConnection) {
    MaxConnection connection("device-1", closed.callback(), server.endpoint());
    EXPECT_EQ(outcome_of(connection, 1), (Outcome{"Нет соединения с MAX.", 503}));
    // Closing counts even for a connection that was never opened: a later `open` fails and does
    // not reach the server.
    connection.close();
    try {
        connection.open();
        ADD_FAILURE() << "open after close succeeded";
    } catch (const AppError& error) {
        EXPECT_EQ(error.status, status::unavailable);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(MaxConnectionTest, FailedHelloFailsOpenAndTheSocketStaysUntilClose) {
    // Opcode 6 is the hello itself, so this error reply makes `open` throw the same AppError that
    // a request would.
    server.on(6, [](Peer& peer, const Json& request) {
        peer.reply(request, {{"error", "proto.payload"}});
    });
    MaxConnection connection("device-1", closed.callback(), server.endpoint());
    try {
        connection.open();
        ADD_FAILURE() << "open succeeded";
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "MAX отклонил запрос. Код: proto.payload");
        EXPECT_EQ(error.status, status::bad_gateway);
    }
    // The failed hello leaves a working socket behind, and it is the caller who has to close it.
    EXPECT_EQ(outcome_of(connection, 1), (Outcome{"{}", 0}));
    connection.close();
}

TEST_F(MaxConnectionTest, ConnectFailuresAreTheClientsOwnErrors) {
    // Verification stays on: without the test CA the server's certificate is refused.
    MaxEndpoint untrusted = server.endpoint();
    untrusted.extra_ca_file.clear();
    MaxConnection refused("device-1", closed.callback(), untrusted);
    // Failures before the hello come out as `system_error`, not as AppError. The frame counts
    // below confirm that no hello was sent.
    EXPECT_THROW(refused.open(), boost::system::system_error);

    MaxEndpoint nobody = server.endpoint();
    nobody.url = "wss://127.0.0.1:1/websocket";
    MaxConnection unreachable("device-1", closed.callback(), nobody);
    EXPECT_THROW(unreachable.open(), boost::system::system_error);
    EXPECT_EQ(server.frames().size(), 0u);

    MaxEndpoint nameless = server.endpoint();
    // Stands in for the name lookup; the error it throws must leave `open` with its code
    // unchanged.
    nameless.lookup = [](const std::string&) -> std::vector<std::string> {
        throw boost::system::system_error(boost::asio::error::host_not_found);
    };
    MaxConnection unknown("device-1", closed.callback(), nameless);
    try {
        unknown.open();
        ADD_FAILURE() << "open without an address succeeded";
    } catch (const boost::system::system_error& failure) {
        EXPECT_EQ(failure.code(), boost::asio::error::host_not_found);
    }
    EXPECT_EQ(server.frames().size(), 0u);

    // The constructor checks the address, so a bad one fails before any `open`: a scheme other
    // than wss, a port above 65535, a port given by name, and port 0.
    for (const std::string url : {"https://127.0.0.1/", "wss://127.0.0.1:99999/",
                                  "wss://127.0.0.1:https/", "wss://127.0.0.1:0/"}) {
        MaxEndpoint refused_url = server.endpoint();
        refused_url.url = url;
        EXPECT_THROW(MaxConnection("device-1", {}, refused_url), std::invalid_argument) << url;
    }
}

// What a wss:// address is dialled by: a query without a path is asked for at the root, and a
// bracketed host loses its brackets but keeps them in the Host header.
TEST(MaxDialTest, AnAddressSplitsIntoHostPortHostHeaderAndTarget) {
    // The port is kept as text. Without one in the address 443 is used and the Host header carries
    // the bare host, while a port that is written out appears in the header too.
    const std::vector<std::pair<std::string, max_dial::Address>> cases = {
        {"wss://ws.example/websocket", {"ws.example", "443", "ws.example", "/websocket"}},
        {"wss://ws.example", {"ws.example", "443", "ws.example", "/"}},
        {"wss://ws.example:8443?v=1", {"ws.example", "8443", "ws.example:8443", "/?v=1"}},
        {"wss://[::1]:9000/a?b", {"::1", "9000", "[::1]:9000", "/a?b"}},
    };
    for (const auto& [url, wanted] : cases) {
        const max_dial::Address parts = max_dial::parse_wss_url(url);
        EXPECT_EQ(parts.host, wanted.host) << url;
        EXPECT_EQ(parts.port, wanted.port) << url;
        EXPECT_EQ(parts.host_header, wanted.host_header) << url;
        EXPECT_EQ(parts.target, wanted.target) << url;
    }
}

TEST_F(MaxConnectionTest, TheConnectLimitCoversTheHostLookupAndNothingWaitsForIt) {
    // The lookup hangs until the test lets it go, which it does only once the connection is
    // gone: neither `open` nor the destructor may wait for it.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // The lookup may still be running when the connection is gone, so it holds its own copies of
    // the future and of the pointer to the counter.
    const auto lookups = std::make_shared<std::atomic<int>>(0);
    MaxLimits limits = test::short_max_limits();
    limits.connect = 200ms;
    MaxEndpoint endpoint = server.endpoint(limits);
    endpoint.lookup = [released, lookups](const std::string& host) {
        ++*lookups;
        released.wait();
        return std::vector<std::string>{host};
    };
    {
        // The inner scope destroys the connection while the lookup is still blocked. A destructor
        // that waited for it would hang here, because the release comes only after the scope.
        MaxConnection connection("device-1", closed.callback(), endpoint);
        try {
            connection.open();
            ADD_FAILURE() << "open succeeded";
        } catch (const boost::system::system_error& failure) {
            EXPECT_EQ(failure.code(), boost::beast::error::timeout);
        }
        EXPECT_EQ(outcome_of(connection, 1), (Outcome{"Нет соединения с MAX.", 503}));
    }
    release.set_value();
    EXPECT_EQ(*lookups, 1);
    // The abandoned lookup leads to no connection with the server and to no report through
    // `closed`.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(closed.wait(1, 100ms).empty());
}

TEST(ProtocolErrorTest, CodesMapToTheFirstMatchingGroup) {
    // Groups are tried in order: `token.not_found` gives 422 although `login.token` gives 401, so
    // the recipient group comes before the session group. Letter case is ignored. Between "too"
    // and "many" a dash or a Cyrillic letter, two bytes but one character, is accepted, and a line
    // break is not.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {"auth.blocked", 429, "MAX ограничил запросы. Проверьте официальное приложение. Код: "},
        {"TOO-MANY", 429, "MAX ограничил запросы. Проверьте официальное приложение. Код: "},
        {"tooЖmany", 429, "MAX ограничил запросы. Проверьте официальное приложение. Код: "},
        {"Flood.Wait", 429, "MAX ограничил запросы. Проверьте официальное приложение. Код: "},
        {"token.not_found", 422, "Получатель не найден в MAX. Код: "},
        {"PHONE_INVALID", 422, "Получатель не найден в MAX. Код: "},
        {"login.token", 401, "Сеанс MAX недействителен. Подключитесь по QR заново. Код: "},
        {"privacy.restricted", 403, "MAX запретил операцию. Код: "},
        {"access.Denied", 403, "MAX запретил операцию. Код: "},
        {"too\nmany", 502, "MAX отклонил запрос. Код: "},
        {"proto.state", 502, "MAX отклонил запрос. Код: "},
    };
    for (const auto& [code, status, prefix] : cases) {
        const AppError error = protocol_error(code);
        EXPECT_EQ(error.status, status) << code;
        EXPECT_EQ(error.what(), prefix + code) << code;
        EXPECT_FALSE(error.attempted);
    }
    // The code has 99 + 2 + 49 = 150 characters and is cut to 100, which keeps the first Cyrillic
    // letter whole. A cut at 100 bytes would split that letter in two.
    const std::string long_code = std::string(99, 'x') + "ЖЖ" + std::string(49, 'y');
    EXPECT_EQ(protocol_error(long_code).what(),
              "MAX отклонил запрос. Код: " + std::string(99, 'x') + "Ж");
}

}  // namespace
}  // namespace kavrel
