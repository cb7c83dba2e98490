/*
 * Runs ApiClient against a local TLS site and checks the requests it sends, the answers it
 * accepts, and the AppError text and status that come out of refused answers and broken
 * connections. A test first installs a canned reply on the site, then drives a coroutine of the
 * client to its end on an event loop, and finally reads the result, the caught error or the
 * requests the site recorded. The fixture shares one site, one loop and one client within a test.
 * Tests that need other limits, another address or a single pool thread build their own client
 * beside it. The closing tests cancel an exchange in flight and check that both the waiter and the
 * pool thread are released.
 */
#include "core/http_api.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "core/app_error.h"
#include "core/text.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::SiteReply;

// Held as std::string, so comparing error.what() with it compares the text and not two pointers.
const std::string NO_CONNECTION =
    std::string("Нет связи с ") + build_settings::site_name + ". Проверьте интернет.";

// A JSON object whose text is exactly `size` bytes long.
std::string object_of_size(std::size_t size) {
    // The frame is 20 bytes long, so the padding gets size - 20 characters: 65536 gives 65516. The
    // size must be at least 20, because the unsigned subtraction would wrap below that.
    const std::string frame = R"({"ok":true,"pad":""})";
    return R"({"ok":true,"pad":")" + std::string(size - frame.size(), 'x') + R"("})";
}

class ApiClientTest : public ::testing::Test {
  protected:
    // Two seconds for connecting and 600 ms for reading. The short read limit lets a test provoke
    // a read timeout quickly, and replies meant to succeed must keep their pauses below it.
    ApiClientTest()
        : tls_(test::make_test_tls(dir_.path())),
          site_(tls_),
          client_(loop_, site_.base_url(), tls_.ca_file, ApiTimeouts{2000ms, 600ms}) {}

    // Blocks the test thread until the exchange ends, and an AppError from the client comes out of
    // this call, which is what failure() relies on.
    Json post(const Json& body = Json{{"operation", "claim"}}) {
        return loop_.run_until_complete(client_.post("worker.php", body));
    }

    // The token text here also appears in the expected raw body and in the masking cases further
    // down, so these have to change together.
    Json worker(const Json& fields) {
        return loop_.run_until_complete(client_.worker("secret-token", "worker-1", fields));
    }

    // Runs `call` and returns the AppError it must fail with.
    template <class Call>
    AppError failure(Call call) {
        // Other exception types are not caught here; they pass through to the test and fail it
        // there.
        try {
            call();
        } catch (const AppError& error) {
            return error;
        }
        // ADD_FAILURE records the failure but does not leave the function, so a placeholder error
        // is still returned and the caller's own checks run on it.
        ADD_FAILURE() << "the exchange did not fail";
        return AppError("");
    }

    void answer_with(SiteReply reply) {
        // The lambda holds its own copy of the reply. Changing a SiteReply afterwards has no
        // effect on the site until answer_with is called again, as the body limit test does.
        site_.set_handler([reply](const test::SiteRequest&) { return reply; });
    }

    // Members are built in this order and destroyed in reverse. The certificates are written into
    // the directory, the site needs the certificates, and the client needs the loop, the site's
    // address and the CA file, so moving a declaration would hand out an object that is not built
    // yet.
    test::TempDir dir_;
    test::TestTls tls_;
    test::TestSite site_;
    Loop loop_;
    ApiClient client_;
};

TEST(ApiClientConstruction, RefusesEveryBaseAddressThatIsNotHttps) {
    Loop loop;
    // The upper-case scheme is in the list because the check is case-sensitive: only a lower-case
    // https prefix counts.
    for (const char* base :
         {"http://127.0.0.1/api/", "HTTPS://127.0.0.1/api/", "ftp://host/", "127.0.0.1/api/", ""}) {
        try {
            ApiClient client(loop, base);
            ADD_FAILURE() << base << " was accepted";
        } catch (const std::invalid_argument& error) {
            // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare
            // addresses.
            EXPECT_STREQ(error.what(), "Для API требуется HTTPS") << base;
        }
    }
    EXPECT_EQ(ApiClient(loop).base(), build_settings::api_base_url);
}

TEST_F(ApiClientTest, PostsJsonWithItsHeadersAndReturnsTheAnswerObject) {
    answer_with(SiteReply::json({{"ok", true}, {"value", "ответ"}}));
    const Json answer = post({{"operation", "claim"}, {"id", "x"}});
    EXPECT_EQ(answer, Json({{"ok", true}, {"value", "ответ"}}));

    const auto requests = site_.requests();
    // ASSERT stops the test here, because the lines below index the first request and would read
    // past an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/worker.php");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
    // Compares raw text, not parsed JSON, so key order matters too: "operation" stays ahead of
    // "id" although it sorts after it.
    EXPECT_EQ(requests[0].raw, R"({"operation":"claim","id":"x"})");
}

TEST_F(ApiClientTest, WorkerPutsTheNamedFieldsFirstThenTokenAndWorkerId) {
    answer_with(SiteReply::json({{"ok", true}, {"job", nullptr}, {"extra", 1}}));
    const Json answer = worker({{"operation", "begin"}, {"id", "abc"}});
    // Fields the client has no use for, and a null job, come back unchanged: worker returns the
    // whole object.
    EXPECT_EQ(answer, Json({{"ok", true}, {"job", nullptr}, {"extra", 1}}));
    EXPECT_EQ(site_.requests().at(0).raw,
              R"({"operation":"begin","id":"abc","token":"secret-token","worker_id":"worker-1"})");
}

TEST_F(ApiClientTest, BodyLimitIsExactly65536BytesAfterContentCodingIsUndone) {
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "identity");
        SiteReply reply;
        reply.gzip = gzip;
        reply.body = object_of_size(API_BODY_LIMIT);
        answer_with(reply);
        // The pad is the limit minus the 20 bytes of frame, which shows that a body of exactly the
        // limit arrives uncut.
        EXPECT_EQ(post().at("pad").get<std::string>().size(), API_BODY_LIMIT - 20);

        // One byte more must be refused. In the gzip round the run of equal characters shrinks to
        // far less than the limit on the wire, so the refusal can only come from counting decoded
        // bytes.
        reply.body = object_of_size(API_BODY_LIMIT + 1);
        answer_with(reply);
        const AppError error = failure([&] { post(); });
        EXPECT_STREQ(error.what(), "Слишком большой ответ API.");
        EXPECT_EQ(error.status, status::bad_gateway);
    }
    // Request 0 belongs to the identity round: the client offers gzip whether or not the site uses
    // it.
    EXPECT_NE(site_.requests().at(0).headers.at("accept-encoding").find("gzip"), std::string::npos);
}

TEST_F(ApiClientTest, EveryRefusedAnswerMapsToItsTextAndStatus) {
    // 1500 two-byte letters, 3000 bytes in all, so that a cut by characters and a cut by bytes
    // give different results.
    std::string long_error;
    for (int i = 0; i < 1500; ++i) {
        long_error += "ж";
    }
    struct Case {
        const char* name;
        SiteReply reply;
        std::string text;
        int status;
    };
    auto with_status = [](int status, std::string body) {
        SiteReply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    };
    SiteReply redirect = with_status(302, "");
    redirect.headers = {{"Location", "/api/elsewhere.php"}};
    // Deeper than the client reads, yet under the body limit; and a value with bytes after it.
    std::string deep = R"({"ok":true,"job":)";
    // The brackets balance, so the text is valid JSON and depth is the one reason to refuse it.
    // Its length is 17 + 65400 + 14 = 65431 bytes, 105 below the limit.
    deep.append(32700, '[').append(32700, ']').append(R"(,"busy":false})");
    // Past the limit the client would answer with the "too large" text, and the case would no
    // longer test depth.
    ASSERT_LT(deep.size(), API_BODY_LIMIT);
    SiteReply redirect_object = with_status(302, "{}");
    redirect_object.headers = redirect.headers;
    // The cases show the order of the checks. A body that does not parse, or is not an object,
    // gives 502 whatever the HTTP status was: 503 with HTML becomes 502. Only an object lets the
    // site's own status through, with its "error" as the text, or a general text when that is
    // absent.
    const Case cases[] = {
        {"redirect, empty body", redirect, "API вернул нечитаемый ответ.", 502},
        {"redirect, object without error", redirect_object, "Ошибка API", 302},
        {"empty body", with_status(200, ""), "API вернул нечитаемый ответ.", 502},
        {"not JSON", with_status(200, "<html>ok</html>"), "API вернул нечитаемый ответ.", 502},
        {"error status, not JSON", with_status(503, "<html>down</html>"),
         "API вернул нечитаемый ответ.", 502},
        {"nested deeper than the limit", with_status(200, deep), "API вернул нечитаемый ответ.",
         502},
        {"NUL after the value", with_status(200, std::string(R"({"ok":true})") + '\0' + "garbage"),
         "API вернул нечитаемый ответ.", 502},
        {"array", with_status(200, "[1,2]"), "Некорректный ответ API.", 502},
        {"error status, array", with_status(404, "[]"), "Некорректный ответ API.", 502},
        {"long error", SiteReply::json({{"error", long_error}}, 500), cut_text(long_error, 1000),
         500},
        {"error not text", SiteReply::json({{"error", 42}}, 400), "42", 400},
        {"error status without error", SiteReply::json({{"ok", true}}, 409), "Ошибка API", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.reply);
        const AppError error = failure([&] { post(); });
        EXPECT_EQ(error.what(), c.text);
        EXPECT_EQ(error.status, c.status);
        EXPECT_FALSE(error.attempted);
    }
    // Redirects are never followed: every exchange above reached worker.php only.
    for (const auto& request : site_.requests()) {
        EXPECT_EQ(request.target, "/api/worker.php");
    }
    EXPECT_EQ(cut_text(long_error, 1000).size(), 2000u);  // 1000 two-byte characters
}

TEST_F(ApiClientTest, WorkerTakesOnlyAnOkThatIsExactlyTrue) {
    struct Case {
        Json answer;
        int status;
        std::string text;  // empty: accepted
        int error_status;
    };
    // An HTTP error status wins over the "ok" field: true with 409 still fails, and with 409.
    // Under status 200 anything but a boolean true is a queue error with 502, including the number
    // 1 and the string "true". Masking replaces each occurrence of the token, so two in a row
    // become six asterisks.
    const Case cases[] = {
        {{{"ok", true}}, 200, "", 0},
        {{{"ok", false}}, 200, "Ошибка очереди", 502},
        {Json::object(), 200, "Ошибка очереди", 502},
        {{{"ok", 1}}, 200, "Ошибка очереди", 502},
        {{{"ok", "true"}}, 200, "Ошибка очереди", 502},
        {{{"ok", false}, {"error", "Токен отозван."}}, 200, "Токен отозван.", 502},
        {{{"ok", true}, {"error", "Занято."}}, 409, "Занято.", 409},
        // The site's texts never carry the token on.
        {{{"ok", false}, {"error", "Токен secret-token отозван"}}, 200, "Токен *** отозван", 502},
        {{{"error", "secret-tokensecret-token?"}}, 403, "******?", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        answer_with(SiteReply::json(c.answer, c.status));
        if (c.text.empty()) {
            EXPECT_EQ(worker({{"operation", "renew"}}), c.answer);
            continue;
        }
        const AppError error = failure([&] { worker({{"operation", "renew"}}); });
        EXPECT_EQ(error.what(), c.text);
        EXPECT_EQ(error.status, c.error_status);
    }
}

TEST_F(ApiClientTest, TransportFailuresAreNoConnection) {
    SiteReply silence = SiteReply::json({{"ok", true}});
    silence.delay = 3000ms;  // far beyond the 600 ms read timeout
    SiteReply dropped;
    dropped.drop = true;
    SiteReply stalled_body = SiteReply::json({{"ok", true}, {"pad", std::string(100, 'x')}});
    // The body is 120 bytes, sent as 50, 50 and 20. The 3 s pause after the first piece exceeds
    // the 600 ms read limit, so this timeout strikes in the middle of a body.
    stalled_body.piece_size = 50;
    stalled_body.piece_pause = 3000ms;
    for (const auto& [name, reply] : {std::pair{"silence", silence}, std::pair{"dropped", dropped},
                                      std::pair{"stalled body", stalled_body}}) {
        SCOPED_TRACE(name);
        answer_with(reply);
        const AppError error = failure([&] { post(); });
        EXPECT_EQ(error.what(), NO_CONNECTION);
        EXPECT_EQ(error.status, status::unavailable);
    }

    // Nobody listening.
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port. The number has to be read before close(), since a
    // closed acceptor has no local endpoint.
    boost::asio::ip::tcp::acceptor closed(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    ApiClient nobody(loop_, "https://127.0.0.1:" + std::to_string(port) + "/api/", tls_.ca_file,
                     {2000ms, 600ms});
    AppError error = failure([&] { loop_.run_until_complete(nobody.post("worker.php", {})); });
    EXPECT_EQ(error.what(), NO_CONNECTION);
    EXPECT_EQ(error.status, status::unavailable);

    // A server that takes the connection but never answers the TLS handshake: the connect
    // timeout ends it.
    boost::asio::ip::tcp::acceptor mute(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The read limit is a full minute, so the 500 ms connect limit is the one that can end this
    // promptly.
    ApiClient stalled(loop_,
                      "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/api/",
                      tls_.ca_file, {500ms, 60000ms});
    error = failure([&] { loop_.run_until_complete(stalled.post("worker.php", {})); });
    EXPECT_EQ(error.what(), NO_CONNECTION);
    EXPECT_EQ(error.status, status::unavailable);

    // A certificate the client does not trust: verification stays on.
    ApiClient untrusting(loop_, site_.base_url(), {}, {2000ms, 600ms});
    answer_with(SiteReply::json({{"ok", true}}));
    // The site has already recorded requests from the earlier cases, so the check compares counts
    // instead of expecting zero.
    const auto before = site_.requests().size();
    error = failure([&] { loop_.run_until_complete(untrusting.post("worker.php", {})); });
    EXPECT_EQ(error.what(), NO_CONNECTION);
    EXPECT_EQ(site_.requests().size(), before);  // nothing got past the handshake
}

TEST_F(ApiClientTest, ReadTimeoutIsTheLongestGapNotTheWholeExchange) {
    // Six pieces 250 ms apart: the body takes well over the 600 ms read timeout in all, yet no
    // gap between pieces reaches it.
    SiteReply slow = SiteReply::json({{"ok", true}, {"pad", std::string(40, 'x')}});
    // The body is 60 bytes: five pauses of 250 ms add up to 1250 ms, about twice the read limit.
    slow.piece_size = 10;
    slow.piece_pause = 250ms;
    answer_with(slow);
    EXPECT_EQ(post().at("pad"), std::string(40, 'x'));
}

TEST_F(ApiClientTest, AnAnswerThatKeepsTricklingEndsAtTheWholeExchangeLimit) {
    // A byte every 100 ms: no gap reaches the read timeout, but the body would take 6 s.
    SiteReply trickle = SiteReply::json({{"ok", true}, {"pad", std::string(50, 'x')}});
    trickle.piece_size = 1;
    trickle.piece_pause = 100ms;
    answer_with(trickle);
    // The third limit bounds the whole exchange. At 1.5 s it runs out long before the body is
    // complete, while the 100 ms gaps keep the 600 ms read limit from firing.
    ApiClient limited(loop_, site_.base_url(), tls_.ca_file, {2000ms, 600ms, 1500ms});
    const AppError error =
        failure([&] { loop_.run_until_complete(limited.post("worker.php", {})); });
    EXPECT_EQ(error.what(), NO_CONNECTION);
    EXPECT_EQ(error.status, status::unavailable);
}

// Waits on the loop until the site has seen `count` requests; false when `limit` passed first.
Awaitable<bool> site_has_requests(const test::TestSite& site, std::size_t count,
                                  Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    // Polls with a sleep that suspends the coroutine, because a blocking wait would hold up the
    // loop and with it the exchange being waited for. The count is tested before the deadline, so
    // a request that has arrived is reported even when time is up.
    while (site.requests().size() < count) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        co_await loop::sleep(10ms);
    }
    co_return true;
}

// Declared ahead because the coroutine below spawns it before its definition.
Awaitable<void> post_expecting_no_answer(ApiClient& client);

// Sets ran once the work has been through the pool and the coroutine has resumed. The flag is
// written through a reference, so it must outlive the task.
Awaitable<void> offload_once(Loop& loop, bool& ran) {
    auto work = [] { return true; };
    ran = co_await loop.offload(std::move(work));
}

Awaitable<void> cancel_a_trickling_exchange(Loop& loop, ApiClient& client,
                                            const test::TestSite& site) {
    loop::Task exchange = loop.spawn(post_expecting_no_answer(client));
    // Cancelling before the request reached the site would test an exchange that had not started,
    // so the arrival is awaited first.
    const bool arrived = co_await site_has_requests(site, 1, 10s);
    // Results are stored and checked with EXPECT, since ASSERT expands to a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(arrived);
    co_await loop::sleep(300ms);  // the answer is arriving byte by byte now
    exchange.cancel();
    const bool ended = co_await exchange.wait_for(10s);
    EXPECT_TRUE(ended);
    // The loop has one pool thread: this work runs only once the cancelled transfer has let go
    // of it, which without an abort would take the whole minute of the answer.
    bool ran = false;
    const loop::Task follower = loop.spawn(offload_once(loop, ran));
    // The 20 s wait lies well below the roughly 62 s the whole answer takes, so a transfer that
    // kept the thread would make this fail.
    const bool followed = co_await follower.wait_for(20s);
    EXPECT_TRUE(followed);
    EXPECT_TRUE(ran);
}

// Cancellation must unwind the coroutine at the co_await, so the line after it is reached only
// when an answer was delivered. The client is held by reference and must outlive the task.
Awaitable<void> post_expecting_no_answer(ApiClient& client) {
    Json body{{"operation", "claim"}};
    co_await client.post("worker.php", std::move(body));
    ADD_FAILURE() << "the cancelled waiter got the answer";
}

Awaitable<void> cancel_while_posting(Loop& loop, ApiClient& client) {
    loop::Task task = loop.spawn(post_expecting_no_answer(client));
    co_await loop::sleep(100ms);
    task.cancel();
    // The cancel comes at about 100 ms and this wait ends by about 200 ms, while the site answers
    // after 300 ms. A task that has ended by then was ended by the cancel, not by the answer.
    const bool ended = co_await task.wait_for(100ms);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(task.cancelled());
}

TEST_F(ApiClientTest, CancellingTheWaiterResumesItAtOnceAndDropsTheAnswer) {
    SiteReply late = SiteReply::json({{"ok", true}});
    late.delay = 300ms;
    answer_with(late);
    loop_.run_until_complete(cancel_while_posting(loop_, client_));
    // Confirms that the request did reach the site, so the cancel hit a real exchange.
    EXPECT_TRUE(site_.wait_for_requests(1, 2000ms));
}

TEST_F(ApiClientTest, CancellingTheWaiterAbortsATransferThatWouldRunForLong) {
    // A byte every 100 ms for a minute: within every limit of the client below.
    SiteReply trickle = SiteReply::json({{"ok", true}, {"pad", std::string(600, 'x')}});
    // 620 bytes at 100 ms each make about 62 s.
    trickle.piece_size = 1;
    trickle.piece_pause = 100ms;
    answer_with(trickle);
    // One pool thread is essential: with a second one the follow-up work could run there while the
    // cancelled transfer still held the first.
    Loop single(1);
    // Built on the single-thread loop, not the fixture's. With a 60 s read limit and 120 s
    // overall, no timeout can release the thread within the test's waits, which leaves the cancel
    // as the cause.
    ApiClient patient(single, site_.base_url(), tls_.ca_file, {2000ms, 60000ms, 120000ms});
    single.run_until_complete(cancel_a_trickling_exchange(single, patient, site_));
}

}  // namespace
}  // namespace kavrel
