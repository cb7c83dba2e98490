/*
 * Drives a MaxAdapter through sign-in, QR login, sending, logout and connection loss against a
 * test server running on its own thread. Each fixture test scripts the server's replies by opcode
 * and builds the adapter with a factory that makes real MaxConnection objects. It then runs the
 * loop on the test's thread until a coroutine finishes. Results are read from three places: the
 * adapter's state, the frames the server recorded, and the session kept in the profile. Server
 * replies must be scripted before the step that triggers them, and reports from connections take
 * effect only while the loop runs. One plain test checks the QR time limits without a server.
 */
#include "channels/max_channel.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tests/support/max_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::MaxTestServer;
using Peer = MaxTestServer::Peer;

// The accepted sign-in reply: the name becomes the account shown in the state, and the id 5 is the
// own id that the send test expects in the chat id.
const Json SIGNED_IN{{"profile", {{"contact", {{"id", 5}, {"names", {{{"name", "Иван"}}}}}}}}};

// Intervals short enough to wait out in a test. Replies that ask for a lifetime or poll interval
// of 1 ms are raised to these floors, so a code lasts 60 ms and is polled about every 20 ms.
MaxTiming short_timing() {
    MaxTiming timing;
    timing.keepalive = 250ms;
    timing.qr_expiry_min = 60ms;
    timing.poll_min = 20ms;
    return timing;
}

// The payloads of the received frames with `opcode`, in order.
std::vector<Json> payloads_of(const MaxTestServer& server, int opcode) {
    std::vector<Json> payloads;
    for (const std::string& text : server.frames()) {
        const Json frame = Json::parse(text);
        if (frame["opcode"] == opcode) {
            payloads.push_back(frame["payload"]);
        }
    }
    return payloads;
}

// Members are built in declaration order: the directory comes before the certificates and profile
// that use its path, and the certificates before the server that takes them. Moving one above what
// it depends on would hand it an unbuilt object.
class MaxAdapterTest : public ::testing::Test {
  protected:
    MaxAdapterTest() {
        // Sign-in succeeds by default. A test that needs another answer registers its own handler
        // for 19 before connecting.
        server.on(19, [](Peer& peer, const Json& r) { peer.reply(r, SIGNED_IN); });
    }

    // Replaces any earlier adapter while the profile, server and recorded reports stay, so one
    // test can go through several adapters. The factory runs once for each connection the adapter
    // opens, which is how a test gets at the connections' callbacks, addresses and lookups.
    void make_adapter(MaxTiming timing = short_timing()) {
        MaxAdapter::Factory factory = [this](const std::string& device_id,
                                             MaxConnection::Closed closed) {
            {
                std::lock_guard guard(reports_mutex);
                // Copied here because the original is moved into the connection below. The copy
                // lets a test fire a connection's report by hand, even after that connection has
                // been replaced.
                reports.push_back(closed);
            }
            MaxLimits limits = test::short_max_limits();
            // Long enough for the 400 ms hello delay used by one test, yet short enough for the
            // send test to wait out an unanswered request.
            limits.reply = 500ms;
            limits.close = 200ms;
            MaxEndpoint endpoint = server.endpoint(limits);
            if (url) {
                endpoint.url = *url;
            }
            std::lock_guard guard(reports_mutex);
            // The connection was recorded just above, so its own index is size minus one: for the
            // second connection the size is 2 and the key looked up is 1.
            if (const auto lookup = lookups.find(reports.size() - 1); lookup != lookups.end()) {
                endpoint.lookup = lookup->second;
            }
            return std::make_shared<MaxConnection>(device_id, std::move(closed), endpoint);
        };
        // The member is assigned only after the constructor returns. The state callback reads
        // through that member, so a call during construction would find the previous adapter, or
        // null the first time.
        adapter = std::make_unique<MaxAdapter>(
            loop, profile,
            [this] {
                seen_phases.push_back(adapter->state().phase);
                // The state drops its QR image once the login is over, so the last one shown is
                // kept here for checking afterwards.
                if (adapter->state().qr) {
                    shown_qr = adapter->state().qr;
                }
            },
            std::move(factory), timing);
    }

    // A ready adapter signed in with a stored token.
    void connect_with_token(const std::string& token = "stored-token") {
        // The session is stored before the adapter is made, so the token is there whenever the
        // adapter reads the profile.
        profile.set_max_session({"device-1", token});
        make_adapter();
        loop.run_until_complete(adapter->connect());
    }

    MaxConnection::Closed report_of(std::size_t connection) {
        std::lock_guard guard(reports_mutex);
        // Returns a copy, so the report can be called after the lock is released and from another
        // thread. An index with no connection behind it throws.
        return reports.at(connection);
    }

    void run_for(Clock::duration duration) { loop.run_until_complete(loop::sleep(duration)); }

    // Runs the loop until `done` holds, at most for `limit`; returns whether it came to hold.
    bool run_until(std::function<bool()> done, Clock::duration limit = 10s) {
        // The coroutine lambda captures nothing and takes its inputs as parameters, because
        // parameters live in the coroutine's own frame while captures would belong to the
        // temporary lambda object.
        return loop.run_until_complete(
            [](std::function<bool()> done, Clock::time_point deadline) -> Awaitable<bool> {
                // The condition is tested before the deadline, so one that already holds succeeds
                // even with a limit of zero.
                while (!done()) {
                    if (Clock::now() >= deadline) {
                        co_return false;
                    }
                    co_await loop::sleep(5ms);
                }
                co_return true;
            }(std::move(done), Clock::now() + limit));
    }

    MaxSession session() { return profile.max_session(); }

    test::TempDir dir;
    test::TestTls tls = test::make_test_tls(dir.path());
    MaxTestServer server{tls};
    Profile profile{dir / "data"};
    Loop loop;
    std::mutex reports_mutex;
    // In the order the connections were made and not cleared between adapters, so indexes keep
    // counting up through a whole test.
    std::vector<MaxConnection::Closed> reports;
    std::map<std::size_t, HostLookup> lookups;  // by connection, in the order they were made
    std::optional<std::string> url;             // instead of the test server's
    std::vector<Phase> seen_phases;
    std::optional<Bytes> shown_qr;
    std::unique_ptr<MaxAdapter> adapter;  // destroyed first: it lives on the loop
};

TEST_F(MaxAdapterTest, StoredTokenSignsInWithHelloThenSignInAndKeepsAlive) {
    connect_with_token();
    EXPECT_EQ(adapter->state(),
              (ChannelState{Phase::ready, "Подключён", "Иван", std::nullopt, true}));
    EXPECT_EQ(seen_phases, (std::vector{Phase::starting, Phase::ready}));
    const auto frames = server.frames();
    // Exactly two frames, the hello and the sign-in: the first keepalive is not due until 250 ms
    // later.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Json::parse(frames[0])["payload"]["deviceId"], "device-1");
    // Compares the raw text, which pins the member order and spacing as well as the values. The
    // sequence number is 2 because the hello took 1.
    EXPECT_EQ(
        frames[1],
        R"({"ver": 11, "cmd": 0, "seq": 2, "opcode": 19, "payload": {"token": "stored-token", )"
        R"("chatsCount": 0, "chatsSync": 0, "contactsSync": 0, "draftsSync": 0, )"
        R"("interactive": true, "presenceSync": -1}})");
    EXPECT_EQ(session(), (MaxSession{"device-1", "stored-token"}));

    // Connecting again while ready changes nothing.
    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(server.connections(), 1);

    // Keepalives follow, and nothing else.
    ASSERT_TRUE(run_until([&] { return server.opcodes().size() >= 4; }));
    const auto opcodes = server.opcodes();
    // Looks at the first four only, since another keepalive may reach the server between the wait
    // and this snapshot.
    EXPECT_EQ(std::vector(opcodes.begin(), opcodes.begin() + 4), (std::vector{6, 19, 1, 1}));
    EXPECT_EQ(server.frames()[2],
              R"({"ver": 11, "cmd": 0, "seq": 3, "opcode": 1, "payload": {"interactive": true}})");
}

TEST_F(MaxAdapterTest, QrLoginEndToEndContinuesOnAFreshConnection) {
    server.on(288, [](Peer& peer, const Json& r) {
        peer.reply(r, {{"trackId", "T1"},
                       {"qrLink", "https://max.test/login/abc"},
                       {"ttl", "60000"},
                       {"pollingInterval", 1}});
    });
    int polls = 0;  // touched on the server's thread only
    // The first two polls answer that the login is not available and the third that it is, which
    // gives the three 289 requests expected below.
    server.on(289, [&polls](Peer& peer, const Json& r) {
        peer.reply(r, {{"status", {{"loginAvailable", ++polls == 3}}}});
    });
    server.on(291, [](Peer& peer, const Json& r) {
        peer.reply(r, {{"tokenAttrs", {{"LOGIN", {{"token", "fresh-token"}}}}}});
    });
    MaxTiming timing = short_timing();
    timing.keepalive = 5s;  // keeps its request 1 out of the recorded order
    make_adapter(timing);
    // No session was stored, so the adapter made its own device id. The length of 36 and the 4 at
    // index 14 match the text form of a version 4 UUID.
    ASSERT_EQ(adapter->device_id().size(), 36u);
    EXPECT_EQ(adapter->device_id()[14], '4');

    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(adapter->state().phase, Phase::ready) << adapter->state().detail;
    EXPECT_EQ(seen_phases, (std::vector{Phase::starting, Phase::qr, Phase::ready}));
    ASSERT_TRUE(shown_qr.has_value());
    EXPECT_EQ(shown_qr->at(1), 'P');  // a PNG image of the code
    EXPECT_FALSE(adapter->state().qr.has_value());
    // The server keeps one list for all its connections. The first connection asks for the code,
    // polls three times and fetches the token; the second starts again with a hello and signs in
    // with that token.
    EXPECT_EQ(server.opcodes(), (std::vector{6, 288, 289, 289, 289, 291, 6, 19}));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(payloads_of(server, 289).front(), (Json{{"trackId", "T1"}}));
    EXPECT_EQ(payloads_of(server, 291).front(), (Json{{"trackId", "T1"}}));
    EXPECT_EQ(payloads_of(server, 19).front()["token"], "fresh-token");
    EXPECT_EQ(session(), (MaxSession{adapter->device_id(), "fresh-token"}));
    // The fresh connection starts its own sequence: its hello is frame 1 again.
    EXPECT_EQ(Json::parse(server.frames()[6])["seq"], 1);
}

TEST_F(MaxAdapterTest, KeepalivesAroundTheMoveToTheFreshConnectionLeaveTheLoginToEndReady) {
    server.on(288, [](Peer& peer, const Json& r) {
        peer.reply(
            r,
            {{"trackId", "T1"}, {"qrLink", "https://max.test/login/abc"}, {"pollingInterval", 1}});
    });
    server.on(289, [](Peer& peer, const Json& r) {
        peer.reply(r, {{"status", {{"loginAvailable", true}}}});
    });
    // The token comes with the next keepalive on the first connection, which stays unanswered:
    // that keepalive is still waiting when the login closes its connection for the fresh one.
    auto token_request = std::make_shared<std::optional<Json>>();  // server thread only
    // Parks the token request without answering it; the keepalive handler below completes it.
    server.on(291, [token_request](Peer&, const Json& r) { *token_request = r; });
    server.on(1, [token_request](Peer& peer, const Json& r) {
        // Keepalives are answered normally on the later connection, and on the first one whenever
        // no token request is parked. Otherwise the keepalive is used up to deliver the token and
        // gets no reply of its own.
        if (peer.index() > 0 || !*token_request) {
            peer.reply(r, {});
            return;
        }
        peer.reply(**token_request, {{"tokenAttrs", {{"LOGIN", {{"token", "fresh-token"}}}}}});
        token_request->reset();
    });
    // The fresh connection's lookup outlasts several keepalive intervals.
    lookups[1] = [](const std::string& host) {
        // 300 ms spans about seven of the 40 ms keepalive intervals set below, so keepalives fall
        // due while the fresh connection is still being opened.
        std::this_thread::sleep_for(300ms);
        return std::vector<std::string>{host};
    };
    MaxTiming timing = short_timing();
    timing.keepalive = 40ms;
    make_adapter(timing);

    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(adapter->state().phase, Phase::ready) << adapter->state().detail;
    EXPECT_EQ(adapter->state().account, "Иван");
    EXPECT_EQ(session().token, "fresh-token");
    EXPECT_EQ(server.connections(), 2);
}

// Each code gets a lifetime of 1 ms, raised to the 60 ms floor, and no poll reports the login as
// available. After the third code runs out the login ends with an error, having used one
// connection throughout.
TEST_F(MaxAdapterTest, ThreeUnconfirmedCodesEndTheLogin) {
    server.on(288, [](Peer& peer, const Json& r) {
        peer.reply(r, {{"trackId", 17},
                       {"qrLink", "https://max.test/q"},
                       {"ttl", 1},
                       {"pollingInterval", "1"}});
    });
    server.on(289, [](Peer& peer, const Json& r) { peer.reply(r, {{"status", {}}}); });
    make_adapter();
    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(adapter->state(),
              (ChannelState{Phase::error, "Время входа в MAX истекло. Нажмите «Подключить».", "",
                            std::nullopt, true}));
    EXPECT_EQ(payloads_of(server, 288).size(), 3u);
    // Only a lower bound, because how many polls fit into a code's lifetime depends on scheduling.
    EXPECT_GE(payloads_of(server, 289).size(), 3u);
    // The track id came as a number and has to go back as a number, not as text.
    EXPECT_EQ(payloads_of(server, 289).front(), (Json{{"trackId", 17}}));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(MaxAdapterTest, QrLoginRefusals) {
    struct Case {
        Json start;    // the reply to 288
        Json confirm;  // the reply to 291
        std::string detail;
        // Not compared with anything the adapter returns; it only decides the expected
        // auto_reconnect below. A 401 switches reconnecting off, while a 502 leaves it on.
        int status;
    };
    const Json good_start{{"trackId", "T"}, {"qrLink", "q"}, {"pollingInterval", 1}};
    // The first three replies lack a usable track id or link, so the login stops before a token is
    // requested and the confirm value plays no part. The last three get that far but bring an
    // empty token, a LOGIN that is not an object, or a token that is not text.
    const std::vector<Case> cases{
        {{{"qrLink", "q"}}, {}, "MAX не вернул QR-код.", 502},
        {{{"trackId", ""}, {"qrLink", "q"}}, {}, "MAX не вернул QR-код.", 502},
        {{{"trackId", "T"}, {"qrLink", 5}}, {}, "MAX не вернул QR-код.", 502},
        {good_start,
         {{"tokenAttrs", {{"LOGIN", {{"token", ""}}}}}},
         "MAX не подтвердил вход.",
         401},
        {good_start, {{"tokenAttrs", {{"LOGIN", "x"}}}}, "MAX не подтвердил вход.", 401},
        {good_start, {{"tokenAttrs", {{"LOGIN", {{"token", 7}}}}}}, "MAX не подтвердил вход.", 401},
    };
    server.on(289, [](Peer& peer, const Json& r) {
        peer.reply(r, {{"status", {{"loginAvailable", true}}}});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.dump() + " " + c.confirm.dump());
        server.on(288, [start = c.start](Peer& peer, const Json& r) { peer.reply(r, start); });
        server.on(291,
                  [confirm = c.confirm](Peer& peer, const Json& r) { peer.reply(r, confirm); });
        // The empty token makes connect() take the QR path, while the device id stays known.
        profile.set_max_session({"device-1", ""});
        make_adapter();
        loop.run_until_complete(adapter->connect());
        EXPECT_EQ(adapter->state().phase, Phase::error);
        EXPECT_EQ(adapter->state().detail, c.detail);
        EXPECT_EQ(adapter->state().auto_reconnect, c.status != 401);
        EXPECT_EQ(session().token, "");
    }
}

TEST(MaxQrTimesTest, LifetimeAndPollIntervalAreHeldWithinTheirBounds) {
    using Seconds = std::chrono::duration<double>;
    // Each row holds the reply, then the expected lifetime and poll interval in seconds; the reply
    // gives milliseconds. A ttl of 500 is raised to 1 s and 400000 is cut to 300 s. Numeric text
    // counts, even with spaces around it, so "2500" gives 2.5 s. Missing or unusable values fall
    // back to 120 s and 5 s.
    const std::vector<std::tuple<Json, double, double>> cases{
        {Json::object(), 120, 5},
        {{{"ttl", 500}, {"pollingInterval", 100}}, 1, 1},
        {{{"ttl", 400000}, {"pollingInterval", 60000}}, 300, 30},
        {{{"ttl", "2500"}, {"pollingInterval", "1500.5"}}, 2.5, 1.5005},
        {{{"ttl", 90000.5}, {"pollingInterval", " 2000 "}}, 90.0005, 2},
        {{{"ttl", "soon"}, {"pollingInterval", true}}, 120, 5},
    };
    for (const auto& [reply, expiry, poll] : cases) {
        const QrTimes times = qr_times(reply);
        EXPECT_NEAR(Seconds(times.expiry).count(), expiry, 1e-6) << reply.dump();
        EXPECT_NEAR(Seconds(times.poll).count(), poll, 1e-6) << reply.dump();
    }
}

TEST_F(MaxAdapterTest, SignInReplyGivesTheAccountNameOrIsRefused) {
    // An empty expected name means the profile is refused. The id must be a positive whole number,
    // so true, 0, -5, 1.5 and "7" fail, and so does a missing id despite a good name. With a valid
    // id, "name" wins over the first and last names, and "MAX" stands in when no name is usable.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"id", 5}, {"names", {{{"name", "Анна"}, {"firstName", "X"}}}}}, "Анна"},
        {{{"id", 5}, {"names", {{{"firstName", "Анна"}, {"lastName", "Ли"}}}}}, "Анна Ли"},
        {{{"id", 5}, {"names", {{{"lastName", "Ли"}}}}}, "Ли"},
        {{{"id", 5}, {"names", {{{"name", ""}}}}}, "MAX"},
        {{{"id", 5}, {"names", nullptr}}, "MAX"},
        {{{"id", 5}}, "MAX"},
        {{{"id", true}}, ""},
        {{{"id", 0}}, ""},
        {{{"id", -5}}, ""},
        {{{"id", 1.5}}, ""},
        {{{"id", "7"}}, ""},
        {{{"names", {{{"name", "Анна"}}}}}, ""},
    };
    for (const auto& [contact, name] : cases) {
        SCOPED_TRACE(contact.dump());
        server.on(19, [contact = contact](Peer& peer, const Json& r) {
            peer.reply(r, {{"profile", {{"contact", contact}}}});
        });
        connect_with_token();
        if (name.empty()) {
            EXPECT_EQ(adapter->state(), (ChannelState{Phase::error, "MAX не подтвердил профиль.",
                                                      "", std::nullopt, true}));
        } else {
            EXPECT_EQ(adapter->state().phase, Phase::ready);
            EXPECT_EQ(adapter->state().account, name);
        }
        loop.run_until_complete(adapter->close());
    }
}

TEST_F(MaxAdapterTest, RefusedTokenIsForgottenAndTheKeepaliveReleasesTheHold) {
    server.on(19, [](Peer& peer, const Json& r) { peer.reply(r, {{"error", "login.token.bad"}}); });
    connect_with_token();
    // Checked straight after connecting, because the next keepalive changes both the text and
    // auto_reconnect.
    EXPECT_EQ(
        adapter->state(),
        (ChannelState{Phase::error,
                      "Сеанс MAX недействителен. Подключитесь по QR заново. Код: login.token.bad",
                      "", std::nullopt, false}));
    // Only the token is cleared; the device id is kept for the next login.
    EXPECT_EQ(session(), (MaxSession{"device-1", ""}));

    // The keepalive's next request finds no connection and so lifts the hold.
    ASSERT_TRUE(run_until([&] { return adapter->state().auto_reconnect; }));
    EXPECT_EQ(adapter->state(),
              (ChannelState{Phase::error, "Нет соединения с MAX.", "", std::nullopt, true}));

    // With the token forgotten, the next connect asks for a QR code.
    server.ignore(288);
    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(payloads_of(server, 288).size(), 1u);
}

TEST_F(MaxAdapterTest, AConnectionThatCannotBeOpenedSaysWhy) {
    profile.set_max_session({"device-1", "stored-token"});
    struct Case {
        const char* what;
        std::optional<std::string> url;
        HostLookup lookup;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"no such host", std::nullopt,
         [](const std::string&) -> std::vector<std::string> {
             throw boost::system::system_error(boost::asio::error::host_not_found);
         },
         "Не удалось подключить MAX: адрес сервера не найден. Проверьте интернет."},
        {"nobody listens",
         "wss://127.0.0.1:1/websocket",
         {},
         "Не удалось подключить MAX: сервер не принимает соединения. Проверьте интернет."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        url = c.url;
        lookups.clear();
        if (c.lookup) {
            // The current number of reports is the index the next connection will get, so the
            // lookup applies to the connection about to be made.
            lookups[reports.size()] = c.lookup;
        }
        make_adapter();
        loop.run_until_complete(adapter->connect());
        EXPECT_EQ(adapter->state().phase, Phase::error);
        EXPECT_EQ(adapter->state().detail, c.detail);
        EXPECT_TRUE(adapter->state().auto_reconnect) << "the engine tries again";
        loop.run_until_complete(adapter->close());
    }
    // Both attempts failed before a connection was open, so not even a hello reached the server.
    EXPECT_TRUE(server.frames().empty());
}

TEST_F(MaxAdapterTest, SendLooksUpOnceXorsTheChatIdAndKeepsTheClientIdRising) {
    int messages = 0;  // server thread only
    // The own id 5 is 101 in binary and this recipient id 3 is 011; XOR gives 110, the chat id 6
    // expected below.
    server.on(46, [](Peer& peer, const Json& r) { peer.reply(r, {{"contact", {{"id", 3}}}}); });
    // The message id may come in three forms: inside the message, beside a message that has none,
    // or alone at the top level. Numbers are returned as text, so 777 becomes "777".
    server.on(64, [&messages](Peer& peer, const Json& r) {
        switch (messages++) {
            case 0:
                return peer.reply(r, {{"message", {{"id", 777}}}});
            case 1:
                return peer.reply(r, {{"message", {{"text", "x"}}}, {"id", "m-2"}});
            default:
                return peer.reply(r, {{"id", 12}});
        }
    });
    connect_with_token();
    const auto send = [&](const std::string& phone) {
        return loop.run_until_complete(adapter->send(phone, "Привет"));
    };
    EXPECT_EQ(send("79991234567"), "777");
    EXPECT_EQ(send("+79991234567"), "m-2");
    // The number was given once without and once with the plus sign, yet there is one lookup: both
    // forms lead to the same cache entry.
    EXPECT_EQ(payloads_of(server, 46), (std::vector<Json>{{{"phone", "+79991234567"}}}));

    // Any close empties the cache: the same number is looked up again.
    loop.run_until_complete(adapter->close());
    adapter->state().phase = Phase::idle;  // close keeps the phase; connect acts from idle only
    loop.run_until_complete(adapter->connect());
    EXPECT_EQ(send("79991234567"), "12");
    EXPECT_EQ(payloads_of(server, 46).size(), 2u);

    const auto sent = payloads_of(server, 64);
    ASSERT_EQ(sent.size(), 3u);
    const auto cid = [&](std::size_t i) { return sent[i]["message"]["cid"].get<std::int64_t>(); };
    // Members in this order; the chat id is own id 5 XOR recipient id 3.
    EXPECT_EQ(sent[0].dump(), R"({"chatId":6,"message":{"text":"Привет","cid":)" +
                                  std::to_string(cid(0)) + R"(},"notify":true})");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The client id is close to the current time in milliseconds: not in the future and less than
    // a minute old.
    EXPECT_LE(cid(0), now);
    EXPECT_GT(cid(0), now - 60'000);
    EXPECT_GT(cid(1), cid(0));
    // The third message was sent after a close and reconnect, so the rise has to carry over from
    // one connection to the next.
    EXPECT_GT(cid(2), cid(1));
}

TEST_F(MaxAdapterTest, SendFailuresAreMarkedAttemptedOnlyOnceTheSendRequestWasMade) {
    struct Case {
        const char* name;
        MaxTestServer::Handler lookup;
        MaxTestServer::Handler message;
        std::string text;
        int status;
        // Tells the caller whether the message may have gone out. It is false while only the
        // lookup was made and true once request 64 was sent, even if the answer was a refusal or
        // never came.
        bool attempted;
        bool drops_connection;
    };
    const auto reply_with = [](Json payload) {
        return [payload](Peer& peer, const Json& r) { peer.reply(r, payload); };
    };
    const auto found = reply_with({{"contact", {{"id", 3}}}});
    // Where the lookup fails this handler is not expected to run. In the timeout case it leaves
    // the send unanswered until the 500 ms reply limit passes.
    const auto silent = [](Peer&, const Json&) {};
    const std::vector<Case> cases{
        {"no contact", reply_with({}), silent, "Получатель не найден в MAX.", 422, false, false},
        {"id as text", reply_with({{"contact", {{"id", "3"}}}}), silent,
         "Получатель не найден в MAX.", 422, false, false},
        {"lookup refused", reply_with({{"error", "phone.invalid"}}), silent,
         "Получатель не найден в MAX. Код: phone.invalid", 422, false, false},
        {"lookup limited", reply_with({{"error", "flood"}}), silent,
         "MAX ограничил запросы. Проверьте официальное приложение. Код: flood", 429, false, true},
        {"send times out", found, silent, "MAX не подтвердил запрос. Проверьте чат перед повтором.",
         504, true, false},
        {"send without id", found, reply_with({{"message", {{"id", nullptr}}}}),
         "MAX не подтвердил отправку.", 502, true, false},
        {"send forbidden", found, reply_with({{"error", "privacy"}}),
         "MAX запретил операцию. Код: privacy", 403, true, true},
        {"send limited", found, reply_with({{"error", "too_many"}}),
         "MAX ограничил запросы. Проверьте официальное приложение. Код: too_many", 429, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on(46, c.lookup);
        server.on(64, c.message);
        connect_with_token();
        try {
            loop.run_until_complete(adapter->send("79991234567", "text"));
            ADD_FAILURE() << "send succeeded";
        } catch (const AppError& error) {
            EXPECT_EQ(error.what(), c.text);
            EXPECT_EQ(error.status, c.status);
            EXPECT_EQ(error.attempted, c.attempted);
        }
        // A limit or a ban ends the whole connection and holds back reconnecting, whichever
        // request met it. The other failures concern one message and leave the channel ready.
        if (c.drops_connection) {
            EXPECT_EQ(adapter->state(),
                      (ChannelState{Phase::error, c.text, "", std::nullopt, false}));
        } else {
            EXPECT_EQ(adapter->state().phase, Phase::ready);
        }
        loop.run_until_complete(adapter->close());
    }

    // This adapter was never connected, so sending fails before any request and does not count as
    // attempted.
    make_adapter();
    try {
        loop.run_until_complete(adapter->send("79991234567", "text"));
        ADD_FAILURE() << "send succeeded";
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "Сначала подключите MAX.");
        EXPECT_EQ(error.status, status::conflict);
        EXPECT_FALSE(error.attempted);
    }
}

TEST_F(MaxAdapterTest, DisconnectLogsOutForgetsTheTokenAndGoesIdle) {
    const ChannelState logged_out{Phase::idle, "Выполнен выход. Нажмите «Подключить».", "",
                                  std::nullopt, false};
    connect_with_token();
    loop.run_until_complete(adapter->disconnect());
    EXPECT_EQ(adapter->state(), logged_out);
    EXPECT_EQ(payloads_of(server, 20), (std::vector{Json::object()}));
    EXPECT_EQ(session(), (MaxSession{"device-1", ""}));

    // A refused logout still resets everything, then reaches the caller.
    server.on(20, [](Peer& peer, const Json& r) { peer.reply(r, {{"error", "denied"}}); });
    // Stores a token again, since the first logout cleared it, and builds a new adapter for the
    // refused case.
    connect_with_token();
    EXPECT_THROW(loop.run_until_complete(adapter->disconnect()), AppError);
    EXPECT_EQ(adapter->state(), logged_out);
    EXPECT_EQ(session().token, "");
}

TEST_F(MaxAdapterTest, DisconnectWhileTheQrCodeIsShownSendsNoLogoutAndStopsTheLogin) {
    server.on(288, [](Peer& peer, const Json& r) {
        // No ttl is given, so the code gets the long default lifetime and cannot run out while the
        // test is going.
        peer.reply(r, {{"trackId", "T"}, {"qrLink", "q"}, {"pollingInterval", 1}});
    });
    server.on(289, [](Peer& peer, const Json& r) { peer.reply(r, {{"status", {}}}); });
    make_adapter();
    loop.run_until_complete([](Loop& loop, MaxAdapter& adapter) -> Awaitable<void> {
        // connect() runs as its own task because it would not return while the code is
        // unconfirmed, and the disconnect has to happen in the middle of it.
        const loop::Task connecting = loop.spawn(adapter.connect());
        // Also stops when the task ends early, so a login that fails before showing a code makes
        // the checks fail instead of looping forever.
        while (adapter.state().phase != Phase::qr && !connecting.ended()) {
            co_await loop::sleep(5ms);
        }
        co_await adapter.disconnect();
        co_await connecting.wait();  // the overtaken login ends quietly
    }(loop, *adapter));
    EXPECT_EQ(adapter->state().phase, Phase::idle);
    EXPECT_EQ(adapter->state().detail, "Выполнен выход. Нажмите «Подключить».");
    EXPECT_TRUE(payloads_of(server, 20).empty());
    const std::size_t polls = payloads_of(server, 289).size();
    // Five poll intervals of 20 ms: a login still running would add polls to the count.
    run_for(100ms);
    EXPECT_EQ(payloads_of(server, 289).size(), polls);
}

TEST_F(MaxAdapterTest, OnlyTheCurrentConnectionsReportsChangeTheState) {
    connect_with_token();
    // Closing and connecting again makes a second connection, so report 0 now belongs to one that
    // is no longer current.
    loop.run_until_complete(adapter->close());
    adapter->state().phase = Phase::idle;
    loop.run_until_complete(adapter->connect());
    ASSERT_EQ(adapter->state().phase, Phase::ready);

    // The first connection's reader reports late, from its own thread: nothing changes.
    std::thread late(
        [report = report_of(0)] { report(AppError("Соединение с MAX закрыто.", 503)); });
    late.join();
    // The report came from another thread and is handled on the loop, so the loop must run before
    // the unchanged phase proves anything.
    run_for(50ms);
    EXPECT_EQ(adapter->state().phase, Phase::ready);

    // The current connection's end reaches the state: the server closes it.
    server.on(1, [](Peer& peer, const Json&) { peer.close(); });
    ASSERT_TRUE(run_until([&] { return adapter->state().phase == Phase::error; }));
    EXPECT_EQ(adapter->state(),
              (ChannelState{Phase::error, "Соединение с MAX закрыто.", "", std::nullopt, true}));
}

TEST_F(MaxAdapterTest, AReportArrivingAfterTheAdapterHasGoneDoesNothing) {
    connect_with_token();
    // Copied out while the adapter still exists; the callback then outlives the adapter it was
    // made for.
    const MaxConnection::Closed report = report_of(0);
    adapter.reset();
    std::thread late([report] { report(AppError("Соединение с MAX закрыто.", 503)); });
    late.join();
    run_for(50ms);  // the posted report runs here, with no adapter to reach
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(MaxAdapterTest, ACloseDuringTheHelloLeavesTheOvertakenConnectWithoutEffect) {
    server.on(6, [](Peer& peer, const Json& r) {
        // 400 ms is below the 500 ms reply limit, so the close is what ends the hello and not a
        // timeout. The request is captured by value because the reply is made after this handler
        // has returned.
        peer.later(400ms, [r](Peer& peer) { peer.reply(r, {}); });
    });
    profile.set_max_session({"device-1", "stored-token"});
    make_adapter();
    loop.run_until_complete(
        [](Loop& loop, MaxAdapter& adapter, MaxTestServer& server) -> Awaitable<void> {
            const loop::Task connecting = loop.spawn(adapter.connect());
            while (server.frames().empty()) {  // the hello is on its way
                co_await loop::sleep(5ms);
            }
            co_await adapter.close();
            co_await connecting.wait();
        }(loop, *adapter, server));
    // Neither the close nor the overtaken connect changes the phase, so it stays where connect()
    // had put it.
    EXPECT_EQ(adapter->state().phase, Phase::starting);
    // Waits past the moment the delayed hello reply is due. A connect that still carried on would
    // then send its sign-in, and a 19 would follow the 6.
    run_for(500ms);
    EXPECT_EQ(server.opcodes(), (std::vector{6}));
}

}  // namespace
}  // namespace kavrel
