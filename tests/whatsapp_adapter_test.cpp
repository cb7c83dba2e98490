/*
 * Exercises the WhatsApp channel adapter against an in-process client, with no network. Each test
 * drives the adapter's coroutines on the fixture's event loop, while the fake client calls the
 * adapter's callbacks on other threads; what they report reaches the adapter's state through the
 * loop, so a test settles before it looks. The fake library keeps each client it makes, which lets
 * a test fire events at one the adapter has already given up. A client's scripted behaviour has to
 * be in place before the adapter reaches it, and the tests wait until connect has been entered
 * before they fire events.
 */
#include "channels/whatsapp.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include "core/app_error.h"
#include "core/common.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// The text expected wherever the failure table says that reconnection is blocked. These four texts
// are compared with the state's detail exactly, so a change of wording in the adapter has to be
// made here too.
const std::string BLOCKED =
    "WhatsApp требует повторного входа или проверки в официальном приложении.";
const std::string REJECTED = "WhatsApp отклонил подключение. Проверьте интернет.";
// Expected only once a connection has been made; before that the same disconnected event has to
// give CANNOT_CONNECT.
const std::string LOST = "Связь с WhatsApp потеряна. Восстанавливаем…";
const std::string CANNOT_CONNECT =
    "Не удалось подключиться к WhatsApp: нет связи с его серверами. Проверьте интернет.";

// An in-process stand-in for one library client. Its connect blocks until `stop` releases it
// (unless it is told to hang on), and the test fires the library's callbacks from threads of its
// own, as the real library does.
class FakeClient final : public WhatsAppClient {
  public:
    FakeClient(std::filesystem::path database, std::string name)
        : database(std::move(database)), name(std::move(name)) {}

    const std::filesystem::path database;
    const std::string name;

    // Scripted behaviour, set before use.
    std::optional<WhatsAppAccount> account;
    // A test that sends sets both on_lookup and on_send first: calling an empty std::function
    // throws std::bad_function_call, which would look like a failure of the library.
    std::function<std::vector<WhatsAppContact>(const std::string&)> on_lookup;
    std::function<std::string(const std::string&, const std::string&)> on_send;
    std::exception_ptr connect_failure;  // what connect raises, when set
    bool logout_raises = false;
    // Answers a code request, on the calling pool thread, as the library's threads would.
    std::function<void(FakeClient&, const std::string&)> on_pairing_request;

    // Registration and firing happen on different threads, so the callback is stored under the
    // mutex and copied out under it again in fire_qr.
    void on_qr(QrCallback callback) override {
        std::lock_guard guard(mutex_);
        qr_callback_ = std::move(callback);
    }
    // Holds one callback for each kind: registering a kind again replaces the earlier one. A kind
    // that was never registered makes fire throw std::out_of_range from the map's at.
    void on_event(WhatsAppEventKind kind, EventCallback callback) override {
        std::lock_guard guard(mutex_);
        callbacks_[kind] = std::move(callback);
    }
    void on_pairing_code(PairingCodeCallback callback) override {
        std::lock_guard guard(mutex_);
        pairing_callback_ = std::move(callback);
    }
    // Marks itself started before it looks at connect_failure, so wait_running returns for a
    // client scripted to fail as well. When the exception leaves, the unique_lock releases the
    // mutex, and the other methods stay usable.
    void connect() override {
        std::unique_lock lock(mutex_);
        connect_thread_name_ = current_thread_name();
        started_ = true;
        changed_.notify_all();
        if (connect_failure) {
            std::rethrow_exception(connect_failure);
        }
        // stopped_ is never cleared, so a stop that comes before connect is not lost: the wait
        // then ends at once. With hang_ set, stop alone does not end it; both conditions are
        // checked again at each notification.
        changed_.wait(lock, [&] { return stopped_ && !hang_; });
    }
    std::optional<WhatsAppAccount> own_account() override { return account; }
    std::vector<WhatsAppContact> lookup(const std::string& phone) override {
        return on_lookup(phone);
    }
    std::string send_text(const std::string& jid, const std::string& text) override {
        return on_send(jid, text);
    }
    // The request is recorded under the lock, but the answer runs outside it: gives_code calls
    // give_pairing_code, which locks the same non-recursive mutex and would deadlock if it were
    // still held here.
    void request_pairing_code(const std::string& phone) override {
        {
            std::lock_guard guard(mutex_);
            pairing_requests_.push_back(phone);
        }
        on_pairing_request(*this, phone);
    }
    // Copies the callback out and calls it without the lock, so the adapter may call back into
    // this client from it. Unlike fire, it uses the caller's thread, which for a scripted answer
    // is the one running request_pairing_code.
    void give_pairing_code(const std::string& code, std::chrono::seconds valid) {
        PairingCodeCallback callback;
        {
            std::lock_guard guard(mutex_);
            callback = pairing_callback_;
        }
        callback(*this, WhatsAppPairingCode{code, valid});
    }
    std::vector<std::string> pairing_requests() {
        std::lock_guard guard(mutex_);
        return pairing_requests_;
    }
    // Counts the call before it may throw, so a test can tell a logout that failed from one that
    // was never tried.
    void logout() override {
        std::lock_guard guard(mutex_);
        ++logouts_;
        if (logout_raises) {
            throw std::runtime_error("logout failed");
        }
    }
    void stop() override {
        std::lock_guard guard(mutex_);
        // Counts each call, including repeated ones: the test of the hanging thread expects 2, one
        // from the refused connect and one from the close after it.
        ++stops_;
        stopped_ = true;
        changed_.notify_all();
    }

    // Keeps connect running after stop, like a library that does not wind down.
    void hang(bool on) {
        std::lock_guard guard(mutex_);
        hang_ = on;
        // Wakes connect so that it looks at hang_ again. After hang(false) it returns only if stop
        // has already been called; otherwise it goes on waiting.
        changed_.notify_all();
    }
    // Blocks without a time limit until connect has been entered, so the coroutines run it through
    // loop.offload. Called directly on the loop's thread, it would hold up everything else the
    // loop has to run.
    void wait_running() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    // Runs the callback on a new thread and joins it, so the callback has returned when fire
    // returns and the captures by reference stay valid. The test usually holds the loop's thread
    // meanwhile, so an update the callback posted is still queued and takes effect only when the
    // test next awaits, as in settle.
    void fire(WhatsAppEventKind kind, std::optional<int> reason = std::nullopt,
              std::optional<int> http_status = std::nullopt) {
        EventCallback callback;
        {
            std::lock_guard guard(mutex_);
            callback = callbacks_.at(kind);
        }
        std::thread([&] { callback(*this, WhatsAppEvent{kind, reason, http_status}); }).join();
    }
    // Works as fire does: copy under the lock, call on a thread of its own, join. The data is text
    // or raw bytes, which lets a test pass bytes that are not valid UTF-8.
    void fire_qr(QrData data) {
        QrCallback callback;
        {
            std::lock_guard guard(mutex_);
            callback = qr_callback_;
        }
        std::thread([&] { callback(*this, data); }).join();
    }
    int stops() {
        std::lock_guard guard(mutex_);
        return stops_;
    }
    int logouts() {
        std::lock_guard guard(mutex_);
        return logouts_;
    }
    std::string connect_thread_name() {
        std::lock_guard guard(mutex_);
        return connect_thread_name_;
    }

  private:
    static std::string current_thread_name() {
#ifdef __linux__
        // Linux limits a thread name to 16 bytes including the terminating null, and
        // pthread_getname_np refuses a shorter buffer. The name "WhatsApp" takes 9 of them.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return name;
#else
        return "WhatsApp";
#endif
    }

    // Guards the private fields below. The public scripted ones are not covered by it, so a test
    // sets them at moments when no other thread is using them.
    std::mutex mutex_;
    std::condition_variable changed_;
    QrCallback qr_callback_;
    PairingCodeCallback pairing_callback_;
    std::vector<std::string> pairing_requests_;
    // Not cleared by stop, so a test can still fire events at a client after the adapter has
    // dropped it.
    std::map<WhatsAppEventKind, EventCallback> callbacks_;
    bool started_ = false;  // connect has been entered
    bool stopped_ = false;
    bool hang_ = false;
    int stops_ = 0;
    int logouts_ = 0;
    std::string connect_thread_name_;
};

// Hands out fake clients and keeps a shared pointer to each, in order of creation. A client
// therefore outlives the adapter's own reference, and tests can count the clients, pick one by
// index and read its counters after a close.
class FakeLibrary final : public WhatsAppLibrary {
  public:
    std::shared_ptr<WhatsAppClient> create_client(const std::filesystem::path& database,
                                                  const std::string& name) override {
        auto client = std::make_shared<FakeClient>(database, name);
        // Runs before the adapter gets the client, the one moment to script something that connect
        // reads at once, such as connect_failure. It runs without the mutex, and the client is not
        // in the list yet, so client_count does not include it.
        if (prepare) {
            prepare(*client);
        }
        std::lock_guard guard(mutex);
        clients.push_back(client);
        return client;
    }

    std::function<void(FakeClient&)> prepare;
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeClient>> clients;
};

// Gives each test a folder, a loop and a library, and run makes an adapter on top of them. Several
// runs in one test share all three: the clients of earlier runs stay in the list and files in the
// folder carry over, though the adapter and its state are new.
class WhatsAppAdapterTest : public ::testing::Test {
  protected:
    // Runs `body` with a fresh adapter on the loop and closes the adapter afterwards, so no
    // connection thread outlives the test.
    void run(std::function<Awaitable<void>(WhatsAppAdapter&)> body,
             Clock::duration thread_wait = 2s) {
        WhatsAppAdapter adapter(
            loop, dir.path(), [this] { ++changes; }, [this] { return load(); }, thread_wait);
        // The lambda captures nothing: body is a by-value parameter and so lives in the
        // coroutine's frame, while the adapter is a local that outlasts run_until_complete. Close
        // is awaited after the body, inside the same run of the loop, because it needs the loop to
        // finish.
        loop.run_until_complete(
            [](WhatsAppAdapter& adapter,
               std::function<Awaitable<void>(WhatsAppAdapter&)> body) -> Awaitable<void> {
                co_await body(adapter);
                co_await adapter.close();
            }(adapter, std::move(body)));
    }

    // Given to the adapter as its loader. The failure is rethrown at every call until the test
    // clears load_failure, and since library is read at each call, a test may replace it between
    // runs.
    std::shared_ptr<WhatsAppLibrary> load() {
        if (load_failure) {
            std::rethrow_exception(load_failure);
        }
        return library;
    }

    FakeClient& client(std::size_t index) {
        std::lock_guard guard(library->mutex);
        return *library->clients.at(index);
    }
    // Takes the mutex for the length of the call only. Since client takes it as well,
    // client(client_count() - 1) needs the two calls to lock one after the other, as they do.
    std::size_t client_count() {
        std::lock_guard guard(library->mutex);
        return library->clients.size();
    }

    // Lets the loop run the updates that other threads posted.
    static Awaitable<void> settle() { co_await loop::sleep(30ms); }

    // Connects and waits until the client's connect is running on its thread.
    Awaitable<FakeClient*> connected(WhatsAppAdapter& adapter) {
        co_await adapter.connect();
        // The newest client is the one this connect has just made. If connect makes none, as after
        // a load failure or when already ready, this would return an older client or throw from at
        // for an empty list, so those cases call adapter.connect directly.
        FakeClient& fake = client(client_count() - 1);
        auto wait = [&fake] { fake.wait_running(); };
        co_await loop.offload(std::move(wait));
        co_return &fake;
    }

    test::TempDir dir;
    Loop loop;
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::exception_ptr load_failure;
    // Counts the adapter's change notifications. It is not atomic: the tests read it on the loop's
    // thread, and compare it before and after a step to show that nothing was reported.
    int changes = 0;
};

TEST_F(WhatsAppAdapterTest, AnUpdateArrivingAfterTheAdapterHasGoneDoesNothing) {
    // On the heap, so that the sanitizer sees any touch of the adapter once it has gone.
    auto adapter = std::make_unique<WhatsAppAdapter>(
        loop, dir.path(), [this] { ++changes; }, [this] { return load(); });
    // The adapter is connected and closed by hand rather than through run, because this test has
    // to destroy it while the loop and the client live on.
    loop.run_until_complete([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        co_await connected(adapter);
        co_await adapter.close();
    }(*adapter));
    adapter.reset();
    // Taken after the adapter is destroyed, so notifications from connecting and closing are
    // already counted and only a late one could raise the number.
    const int seen = changes;
    client(0).fire(WhatsAppEventKind::connected);  // the library still holds the callbacks
    loop.run_until_complete(settle());
    EXPECT_EQ(changes, seen);
}

TEST_F(WhatsAppAdapterTest, ConnectRunsTheClientOnItsThreadAndMirrorsItsEvents) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        FakeClient* fake = co_await connected(adapter);
        EXPECT_EQ(adapter.state().phase, Phase::starting);
        EXPECT_EQ(adapter.state().detail, "Подключаем WhatsApp…");
        EXPECT_EQ(fake->database, dir.path() / "whatsapp.db");
        // 39 characters are the 7 of "kavrel-" and 32 hexadecimal digits. The search below starts
        // at index 7, just past the prefix, and npos means that no other character follows,
        // capitals included.
        EXPECT_EQ(fake->name.size(), 39u);
        EXPECT_EQ(fake->name.rfind("kavrel-", 0), 0u) << fake->name;
        EXPECT_EQ(fake->name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
#ifdef __linux__
        EXPECT_EQ(fake->connect_thread_name(), "WhatsApp");
#endif

        // Rendered here first: Qt takes the first thread that uses it as its main thread, which
        // in the program is the GUI thread, never a library thread.
        const Bytes expected = qr_png(std::string_view("pairing-ref,abc"));
        fake->fire_qr(std::string("pairing-ref,abc"));
        co_await settle();
        EXPECT_EQ(adapter.state().phase, Phase::qr);
        EXPECT_EQ(adapter.state().detail, "Отсканируйте QR-код в WhatsApp");
        EXPECT_EQ(adapter.state().qr, expected);

        // Set before connected is fired, since the account name is expected in the state as soon
        // as that event has been handled.
        fake->account = WhatsAppAccount{"Пекарня"};
        fake->fire(WhatsAppEventKind::connected);
        co_await settle();
        // Compares the whole state, not just the phase: being ready also has to remove the QR code
        // shown before and fill in the account name.
        EXPECT_EQ(adapter.state(), (ChannelState{Phase::ready, "Подключён", "Пекарня", {}, true}));

        const int before = changes;
        co_await adapter.connect();  // already ready: nothing happens
        EXPECT_EQ(client_count(), 1u);
        EXPECT_EQ(changes, before);

        // A second connect after a lost connection uses a new client with a new name.
        fake->fire(WhatsAppEventKind::disconnected);
        co_await settle();
        EXPECT_EQ(adapter.state().detail, LOST);
        FakeClient* second = co_await connected(adapter);
        // The adapter stopped the old client while connecting again, so two clients never share
        // the database file. The name must differ too, as each client gets a fresh one.
        EXPECT_EQ(fake->stops(), 1);
        EXPECT_NE(second->name, fake->name);
    });
}

// The same disconnected event has two meanings, and the adapter has to remember across clients
// which one applies. Two failed retries show that a retry alone does not count as a connection;
// the last client, which never connects itself, shows that an earlier client's connection does.
TEST_F(WhatsAppAdapterTest, OnlyAConnectionOnceMadeIsSaidToBeLost) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        // Every retry before the first connection: it cannot connect, and why.
        for (int retry = 0; retry < 2; ++retry) {
            FakeClient* fake = co_await connected(adapter);
            fake->fire(WhatsAppEventKind::disconnected);
            co_await settle();
            EXPECT_EQ(adapter.state().phase, Phase::error);
            EXPECT_EQ(adapter.state().detail, CANNOT_CONNECT);
        }
        // Once connected, a later end of the connection, on any client of the run, is a loss.
        FakeClient* fake = co_await connected(adapter);
        fake->fire(WhatsAppEventKind::connected);
        co_await settle();
        fake->fire(WhatsAppEventKind::disconnected);
        co_await settle();
        EXPECT_EQ(adapter.state().detail, LOST);
        // This client never reports connected. LOST is expected all the same, because the client
        // before it did, within the life of the same adapter.
        fake = co_await connected(adapter);
        fake->fire(WhatsAppEventKind::disconnected);
        co_await settle();
        EXPECT_EQ(adapter.state().detail, LOST);
    });
}

// Covers no account at all, an account with default fields and one with an empty name. In each the
// channel still becomes ready, under the name "WhatsApp" rather than a blank one.
TEST_F(WhatsAppAdapterTest, AccountNameFallsBackToWhatsApp) {
    for (const auto& account :
         {std::optional<WhatsAppAccount>(), std::optional<WhatsAppAccount>(WhatsAppAccount{}),
          std::optional<WhatsAppAccount>(WhatsAppAccount{""})}) {
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            FakeClient* fake = co_await connected(adapter);
            fake->account = account;
            fake->fire(WhatsAppEventKind::connected);
            co_await settle();
            EXPECT_EQ(adapter.state().phase, Phase::ready);
            EXPECT_EQ(adapter.state().account, "WhatsApp");
        });
    }
}

// Runs each failure with a QR code on show. In every case the phase becomes error and the code
// disappears; what differs is the text and whether auto_reconnect is switched off. Reconnection
// stops where the user must act first, while 500, an absent reason, a plain disconnect and HTTP
// answers leave it to go on.
TEST_F(WhatsAppAdapterTest, FailuresBlockReconnectionOnlyWhenTheUserMustAct) {
    struct Case {
        WhatsAppEventKind kind;
        std::optional<int> reason;
        std::string detail;
        bool blocks;
        std::optional<int> http_status = std::nullopt;
    };
    // Builds the text expected for an HTTP status: http(502) gives "Не удалось подключиться к
    // WhatsApp: HTTP 502. Проверьте интернет." The number is part of the text, so each status has
    // an expectation of its own.
    const auto http = [](int status) {
        return "Не удалось подключиться к WhatsApp: HTTP " + std::to_string(status) +
               ". Проверьте интернет.";
    };
    // Reason 401 and HTTP status 401 are both here on purpose: as a reason it blocks, as an HTTP
    // status it does not. The same holds for 403 and 429, so the two numbers must not be merged on
    // their way through the event.
    const std::vector<Case> cases = {
        {WhatsAppEventKind::connect_failure, 401, BLOCKED, true},
        {WhatsAppEventKind::connect_failure, 403, BLOCKED, true},
        {WhatsAppEventKind::connect_failure, 411, BLOCKED, true},
        {WhatsAppEventKind::connect_failure, 429, BLOCKED, true},
        {WhatsAppEventKind::connect_failure, 440, BLOCKED, true},
        {WhatsAppEventKind::connect_failure, 500, REJECTED, false},
        {WhatsAppEventKind::connect_failure, std::nullopt, REJECTED, false},
        {WhatsAppEventKind::logged_out, std::nullopt, BLOCKED, true},
        {WhatsAppEventKind::temporary_ban, std::nullopt, BLOCKED, true},
        {WhatsAppEventKind::stream_replaced, std::nullopt, BLOCKED, true},
        {WhatsAppEventKind::client_outdated, std::nullopt, BLOCKED, true},
        // No connection was ever made: nothing was lost.
        {WhatsAppEventKind::disconnected, std::nullopt, CANNOT_CONNECT, false},
        // An HTTP answer to the upgrade comes from whoever stands in the way, a proxy or a
        // captive portal, and never speaks for the account.
        {WhatsAppEventKind::connect_failure, std::nullopt, http(401), false, 401},
        {WhatsAppEventKind::connect_failure, std::nullopt, http(403), false, 403},
        {WhatsAppEventKind::connect_failure, std::nullopt, http(429), false, 429},
        {WhatsAppEventKind::connect_failure, std::nullopt, http(502), false, 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.reason.value_or(0)
                                        << " " << c.http_status.value_or(0));
        // Both values of auto_reconnect beforehand: a non-blocking failure must leave it alone.
        for (const bool reconnect_before : {true, false}) {
            run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
                FakeClient* fake = co_await connected(adapter);
                fake->fire_qr(std::string("code"));
                co_await settle();
                // Written straight into the adapter's state after the QR code has been handled, so
                // that nothing before the failure can overwrite it.
                adapter.state().auto_reconnect = reconnect_before;
                fake->fire(c.kind, c.reason, c.http_status);
                co_await settle();
                EXPECT_EQ(adapter.state().phase, Phase::error);
                EXPECT_EQ(adapter.state().detail, c.detail);
                EXPECT_FALSE(adapter.state().qr);
                // A blocking failure gives false from either start. Otherwise the value stays as
                // it was: false must not turn into true, which would resume a reconnection that
                // had been switched off.
                EXPECT_EQ(adapter.state().auto_reconnect, c.blocks ? false : reconnect_before);
            });
        }
    }
}

// Checks two ways in which a client becomes outdated: a newer one replaces it, or the adapter
// disconnects. The events chosen would each change the state visibly if they were let through,
// such as a logout while the second client is ready.
TEST_F(WhatsAppAdapterTest, CallbacksOfAnEarlierClientChangeNothing) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        FakeClient* first = co_await connected(adapter);
        first->fire(WhatsAppEventKind::disconnected);
        co_await settle();
        FakeClient* second = co_await connected(adapter);
        second->fire(WhatsAppEventKind::connected);
        co_await settle();
        // A copy, not a reference: it has to keep the values from before the late events for the
        // comparison after them.
        const ChannelState ready = adapter.state();
        EXPECT_EQ(ready.phase, Phase::ready);

        first->fire(WhatsAppEventKind::logged_out);
        first->fire_qr(std::string("late"));
        co_await settle();
        EXPECT_EQ(adapter.state(), ready);

        co_await adapter.disconnect();
        const ChannelState idle = adapter.state();
        second->fire(WhatsAppEventKind::connected);
        second->fire(WhatsAppEventKind::connect_failure, 500);
        co_await settle();
        EXPECT_EQ(adapter.state(), idle);
    });
}

TEST_F(WhatsAppAdapterTest, CallbackPostedBeforeACloseIsIgnoredWhenItRunsAfterIt) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        FakeClient* fake = co_await connected(adapter);
        // Fired and posted, but the loop runs it only after close has moved the generation on.
        fake->fire(WhatsAppEventKind::connected);
        co_await adapter.close();
        co_await settle();
        // Still the phase that connect left. Had the queued event been handled, it would be ready;
        // close does not change the phase either.
        EXPECT_EQ(adapter.state().phase, Phase::starting);
    });
}

// The adapter waits only a limited time for the old connection's thread, here 50 ms instead of the
// fixture's 2 s so that the refusal comes quickly. While that thread runs, no second client may be
// made, and the refused connect must leave the state untouched.
TEST_F(WhatsAppAdapterTest, AThreadThatDoesNotEndKeepsTheOldClientAndRefuses) {
    run(
        [this](WhatsAppAdapter& adapter) -> Awaitable<void> {
            FakeClient* fake = co_await connected(adapter);
            // Set before the second connect, whose stop would otherwise release the thread at
            // once.
            fake->hang(true);
            fake->fire(WhatsAppEventKind::disconnected);
            co_await settle();
            const ChannelState before = adapter.state();
            try {
                co_await adapter.connect();
                ADD_FAILURE() << "connect did not refuse";
            } catch (const AppError& error) {
                EXPECT_STREQ(error.what(),
                             "WhatsApp ещё завершает прежнее соединение. Повторите позже.");
                EXPECT_EQ(error.status, status::conflict);
                EXPECT_FALSE(error.attempted);
            }
            EXPECT_EQ(adapter.state(), before);
            EXPECT_EQ(client_count(), 1u);

            // The old client was kept: the next close stops it again and then succeeds.
            fake->hang(false);
            co_await adapter.close();
            // The refused connect stopped the client once and this close did so again, which makes
            // 2. A count of 1 would mean that the adapter had forgotten the client whose thread
            // was still running.
            EXPECT_EQ(fake->stops(), 2);
            co_await connected(adapter);
            EXPECT_EQ(client_count(), 2u);
        },
        50ms);
}

// Each case follows a send through lookup and then delivery. The flag attempted tells whether the
// message may have gone out: false when the lookup ends it or the server refuses the message, true
// when the send fails or returns no id, because it may have arrived and a repeat could deliver it
// twice.
TEST_F(WhatsAppAdapterTest, SendLooksTheNumberUpAndReportsWhetherItWasAttempted) {
    struct Case {
        std::string name;
        std::function<std::vector<WhatsAppContact>(const std::string&)> lookup;
        std::function<std::string(const std::string&, const std::string&)> send;
        std::string message;  // empty: success
        int status;
        bool attempted;
        bool refused = false;  // the messenger refused the message itself: never tried again
    };
    const auto found = [](const std::string& phone) {
        return std::vector<WhatsAppContact>{{true, phone + "@s.whatsapp.net"}};
    };
    // Checks the arguments as well as answering: the id comes back only for the exact jid and
    // text. Anything else gives an empty id, which the adapter reports as unconfirmed, so a wrong
    // argument fails the "delivered" case.
    const auto sent = [](const std::string& jid, const std::string& text) {
        return jid == "79991234567@s.whatsapp.net" && text == "Привет" ? "3EB0ABC" : "";
    };
    const std::vector<Case> cases = {
        {"delivered", found, sent, "", 0, false},
        {"not on WhatsApp", [](const std::string&) { return std::vector<WhatsAppContact>{}; }, sent,
         "Этот номер не найден в WhatsApp.", 422, false},
        {"lookup says no",
         [](const std::string&) {
             return std::vector<WhatsAppContact>{{false, ""}};
         },
         sent, "Этот номер не найден в WhatsApp.", 422, false},
        {"lookup failed",
         [](const std::string&) -> std::vector<WhatsAppContact> {
             throw std::runtime_error("gone");
         },
         sent, "WhatsApp не подтвердил номер получателя. Попробуйте позже.", 502, false},
        {"send failed", found,
         [](const std::string&, const std::string&) -> std::string {
             throw std::runtime_error("timeout");
         },
         "WhatsApp не подтвердил отправку. Проверьте чат перед повтором.", 502, true},
        {"empty id", found, [](const std::string&, const std::string&) { return std::string(); },
         "WhatsApp не подтвердил отправку. Проверьте чат перед повтором.", 502, true},
        // The server's acknowledgement refused the message: known not sent, so a safe refusal.
        {"refused by the server", found,
         [](const std::string&, const std::string&) -> std::string {
             throw WhatsAppRefusal("479");
         },
         "WhatsApp отклонил сообщение (код 479), оно не отправлено.", 422, false, true},
        // The refusal of a message to a contact without a trusted-contact token: the user
        // learns what the restriction is and what mends it.
        {"refused for a new contact", found,
         [](const std::string&, const std::string&) -> std::string {
             throw WhatsAppRefusal("463");
         },
         "WhatsApp ограничил отправку новым контактам, сообщение не отправлено (код 463). "
         "Подождите или попросите клиента написать вам первым.",
         422, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            FakeClient* fake = co_await connected(adapter);
            fake->on_lookup = c.lookup;
            fake->on_send = c.send;
            fake->fire(WhatsAppEventKind::connected);
            co_await settle();
            try {
                const std::string id = co_await adapter.send("79991234567", "Привет");
                // Fails when a case that expects an error was sent after all, since its message is
                // not empty; the id is added to the output.
                EXPECT_EQ(c.message, "") << "sent with id " << id;
                EXPECT_EQ(id, "3EB0ABC");
            } catch (const AppError& error) {
                EXPECT_EQ(error.what(), c.message);
                EXPECT_EQ(error.status, c.status);
                EXPECT_EQ(error.attempted, c.attempted);
                // Status 422 alone does not tell the cases apart: an unknown number has it too.
                // The derived type MessageRefused is what marks a refusal of the message itself.
                EXPECT_EQ(dynamic_cast<const MessageRefused*>(&error) != nullptr, c.refused);
            }
        });
    }
}

// Neither on_lookup nor on_send is set, so a send that got as far as the client would throw
// something other than the expected refusal. Both idle and starting count as not ready.
TEST_F(WhatsAppAdapterTest, SendBeforeReadyIsRefused) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        const auto expect_refused = [](WhatsAppAdapter& adapter) -> Awaitable<void> {
            try {
                co_await adapter.send("79991234567", "x");
                ADD_FAILURE() << "send was not refused";
            } catch (const AppError& error) {
                EXPECT_STREQ(error.what(), "Сначала подключите WhatsApp.");
                EXPECT_EQ(error.status, status::conflict);
                EXPECT_FALSE(error.attempted);
            }
        };
        co_await expect_refused(adapter);
        co_await connected(adapter);  // starting, not ready yet
        co_await expect_refused(adapter);
    });
}

// A load error that carries a kind is shown by that kind; another exception is shown by its class
// name without the namespace, as in "runtime_error". No client may be made, and auto_reconnect
// ends false, as trying again would not help.
TEST_F(WhatsAppAdapterTest, LoadFailureNamesItsKindAndStopsReconnection) {
    struct Case {
        std::exception_ptr failure;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(WhatsAppLoadError("NodeNotFound", "no node")), "NodeNotFound"},
        {std::make_exception_ptr(std::runtime_error("x")), "runtime_error"},
    };
    for (const Case& c : cases) {
        load_failure = c.failure;
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            co_await adapter.connect();
            EXPECT_EQ(adapter.state(), (ChannelState{Phase::error,
                                                     "Не удалось загрузить WhatsApp: " + c.kind +
                                                         ". Проверьте установку зависимостей.",
                                                     "",
                                                     {},
                                                     false}));
            EXPECT_EQ(client_count(), 0u);
        });
    }
}

TEST_F(WhatsAppAdapterTest, AClientThatCannotRunGivesTheConnectOrTheLoadFailure) {
    struct Case {
        std::exception_ptr failure;
        std::string detail;
        bool auto_reconnect;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(std::runtime_error("cannot run")),
         "Не удалось подключить WhatsApp. Проверьте интернет и установленную библиотеку Baileys.",
         true},
        // A library that finds out only when it starts that it cannot load: no reconnection.
        {std::make_exception_ptr(WhatsAppLoadError("BridgeNativeModuleBroken", "dlopen")),
         "Не удалось загрузить WhatsApp: BridgeNativeModuleBroken. Проверьте установку "
         "зависимостей.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        // A fresh library for each case, so that client(0) is this case's client and not the one
        // from the case before.
        library = std::make_shared<FakeLibrary>();
        library->prepare = [&c](FakeClient& fake) { fake.connect_failure = c.failure; };
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            co_await adapter.connect();
            // The client fails at once, but it marks itself started before it throws, so this wait
            // ends. The settle after it gives the loop time to take in the failure from the
            // connection's thread.
            auto wait = [this] { client(0).wait_running(); };
            co_await loop.offload(std::move(wait));
            co_await settle();
            EXPECT_EQ(adapter.state().phase, Phase::error);
            EXPECT_EQ(adapter.state().detail, c.detail);
            EXPECT_EQ(adapter.state().auto_reconnect, c.auto_reconnect);
            EXPECT_EQ(adapter.state().account, "");
            EXPECT_FALSE(adapter.state().qr);
        });
    }
}

// Follows the count of silent failures through the runs: 1, 2, then a run that reports something
// and resets it, then 1, 2, 3. The third in a row changes the text to a load failure and switches
// auto_reconnect off; the seventh run has to count as 1 again.
TEST_F(WhatsAppAdapterTest, ThreeRunsInARowThatFailBeforeSayingAnythingAreALoadFailure) {
    const std::string cannot_connect =
        "Не удалось подключить WhatsApp. Проверьте интернет и установленную библиотеку Baileys.";
    const std::string cannot_start =
        "Не удалось загрузить WhatsApp: BridgeCannotStart. Проверьте установку зависимостей.";
    // Each entry is one run: true fails before the client says anything, false says something
    // (the connection, never made in this run, is lost) and so breaks the row.
    const std::vector<bool> runs = {true, true, false, true, true, true, true};
    std::size_t next_run = 0;
    library->prepare = [&](FakeClient& fake) {
        // Each client made takes the next entry, so an unexpected extra client shifts the plan,
        // and an eighth one throws from at.
        if (runs.at(next_run++)) {
            fake.connect_failure =
                std::make_exception_ptr(WhatsAppStartFailure("ended before it said anything"));
        }
    };
    run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
        const auto run_once = [&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            // Read before connect, so it is the index of the client about to be made, and also of
            // its entry in runs, since both start at 0 and grow together.
            const std::size_t index = client_count();
            co_await adapter.connect();
            auto wait = [this, index] { client(index).wait_running(); };
            co_await loop.offload(std::move(wait));
            if (!runs.at(index)) {
                client(index).fire(WhatsAppEventKind::disconnected);
            }
            co_await settle();
        };
        // Six entries for the first six runs; the seventh is checked after the loop, once
        // auto_reconnect has been switched on again.
        const std::vector<std::pair<std::string, bool>> expected = {
            {cannot_connect, true}, {cannot_connect, true}, {CANNOT_CONNECT, true},
            {cannot_connect, true}, {cannot_connect, true}, {cannot_start, false},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            co_await run_once(adapter);
            EXPECT_EQ(adapter.state().phase, Phase::error);
            EXPECT_EQ(adapter.state().detail, expected[i].first);
            EXPECT_EQ(adapter.state().auto_reconnect, expected[i].second);
        }
        // The user connects again: the count starts afresh.
        adapter.state().auto_reconnect = true;
        co_await run_once(adapter);
        EXPECT_EQ(adapter.state().detail, cannot_connect);
        EXPECT_TRUE(adapter.state().auto_reconnect);
    });
}

// The byte 0xFF cannot occur in UTF-8, so this data cannot be turned into text for a code. The
// phase becomes error, but the image from "first" has to stay in the state.
TEST_F(WhatsAppAdapterTest, UnreadableQrDataIsReportedWithoutDroppingTheLastCode) {
    run([this](WhatsAppAdapter& adapter) -> Awaitable<void> {
        FakeClient* fake = co_await connected(adapter);
        fake->fire_qr(std::string("first"));
        co_await settle();
        const auto first = adapter.state().qr;
        fake->fire_qr(Bytes{0xFF, 0xFE});  // not UTF-8
        co_await settle();
        EXPECT_EQ(adapter.state().phase, Phase::error);
        EXPECT_EQ(adapter.state().detail, "Не удалось сформировать QR-код.");
        EXPECT_EQ(adapter.state().qr, first);
    });
}

// A failed logout must not leave the connection half closed: the client is still stopped and the
// state reset, and the exception reaches the caller afterwards. The checks below the try therefore
// hold in both runs.
TEST_F(WhatsAppAdapterTest, DisconnectLogsOutStopsAndResetsTheStateEvenWhenLogoutFails) {
    for (const bool logout_raises : {false, true}) {
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            FakeClient* fake = co_await connected(adapter);
            fake->logout_raises = logout_raises;
            fake->fire(WhatsAppEventKind::connected);
            co_await settle();
            bool raised = false;
            try {
                co_await adapter.disconnect();
            } catch (const std::runtime_error& error) {
                raised = true;
                EXPECT_STREQ(error.what(), "logout failed");
            }
            EXPECT_EQ(raised, logout_raises);
            EXPECT_EQ(fake->logouts(), 1);
            // Checked inside the body, before the fixture's own close, so this one stop belongs to
            // the disconnect.
            EXPECT_EQ(fake->stops(), 1);
            EXPECT_EQ(adapter.state(),
                      (ChannelState{
                          Phase::idle, "Выполнен выход. Нажмите «Подключить».", "", {}, false}));
        });
    }
}

TEST_F(WhatsAppAdapterTest, DisconnectWithoutAClientStillRemovesTheLocalLink) {
    const ChannelState logged_out{
        Phase::idle, "Выполнен выход. Нажмите «Подключить».", "", {}, false};
    // Writes a database and its journal, the two files that make up the local link here. They are
    // written again for each case, because each disconnect is expected to delete them.
    const auto link = [this] {
        test::write_file(dir / "whatsapp.db", "linked session");
        test::write_file(dir / "whatsapp.db-journal", "part of it");
    };
    // True while either file is left, so deleting the database but not its journal still counts as
    // linked.
    const auto linked = [this] {
        return std::filesystem::exists(dir / "whatsapp.db") ||
               std::filesystem::exists(dir / "whatsapp.db-journal");
    };
    const std::vector<std::pair<std::string, std::function<Awaitable<void>(WhatsAppAdapter&)>>>
        before_logout = {
            {"no connect in this run", [](WhatsAppAdapter&) -> Awaitable<void> { co_return; }},
            {"the library could not load",
             [this](WhatsAppAdapter& adapter) -> Awaitable<void> {
                 load_failure = std::make_exception_ptr(WhatsAppLoadError("NodeNotFound", "x"));
                 co_await adapter.connect();
                 // Cleared so that the next step, which needs a working library, can connect.
                 load_failure = nullptr;
             }},
            {"the connection was closed",
             [this](WhatsAppAdapter& adapter) -> Awaitable<void> {
                 co_await connected(adapter);
                 co_await adapter.close();
             }},
        };
    for (const auto& [name, step] : before_logout) {
        SCOPED_TRACE(name);
        link();
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            co_await step(adapter);
            co_await adapter.disconnect();
            EXPECT_FALSE(linked());
            EXPECT_EQ(adapter.state(), logged_out);
        });
    }
    // Goes through the clients of all the runs above. Only the step that connects makes one, and
    // its connection was closed before the disconnect, so no logout may have reached it.
    for (std::size_t i = 0; i < client_count(); ++i) {
        EXPECT_EQ(client(i).logouts(), 0) << "no client of this run could tell the server";
    }

    // A link that cannot be removed: the state is reset all the same, and the failure reported.
    std::filesystem::create_directories(dir / "whatsapp.db" / "not-a-database");
    // A directory with an entry in it now stands where the database file is expected, and a plain
    // remove refuses a directory that is not empty. The handler below takes std::system_error, the
    // base of std::filesystem::filesystem_error.
    run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
        bool raised = false;
        try {
            co_await adapter.disconnect();
        } catch (const std::system_error&) {
            raised = true;
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(adapter.state(), logged_out);
    });
}

// Seconds since the epoch on the system clock, the scale on which the state gives a code's expiry.
// A steady clock could not be compared with it.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A code request's answer: the code through its callback, then the return, or a failure.
std::function<void(FakeClient&, const std::string&)> gives_code(std::string code) {
    // The code is captured by value, as the returned function outlives this call. The callback
    // runs before the request returns, so the code is already on its way when the adapter sees the
    // request end.
    return [code](FakeClient& fake, const std::string&) { fake.give_pairing_code(code, 120s); };
}
// Rethrows the same stored exception at every call, so a client may be asked more than once.
std::function<void(FakeClient&, const std::string&)> fails_with(std::exception_ptr failure) {
    return [failure](FakeClient&, const std::string&) { std::rethrow_exception(failure); };
}

// Sends a typed number through the whole request. "8 999 123 45 67" and "+7 (999) 123-45-67" both
// have to reach the library as 79991234567, while "12-34" and empty input are turned down before
// the library is asked, which an empty sent list shows. Each outcome, good or bad, leaves the QR
// code on offer.
TEST_F(WhatsAppAdapterTest, ACodeRequestEndsInTheCodeOrInTheReasonThereIsNone) {
    const std::string phone_text = "Телефон: +7 и 10 цифр либо международный номер.";
    const std::string failed =
        "WhatsApp не выдал код входа. Попробуйте ещё раз или отсканируйте QR-код.";
    struct Case {
        std::string name;
        std::string typed;
        std::function<void(FakeClient&, const std::string&)> answer;
        std::string code;               // expected; empty when none comes
        std::string error;              // expected card text
        std::vector<std::string> sent;  // what reached the library
    };
    const auto refused = [](const char* reason) {
        return fails_with(std::make_exception_ptr(WhatsAppPairingRefusal(reason)));
    };
    const std::vector<Case> cases = {
        {"code", "+7 (999) 123-45-67", gives_code("ABCD1234"), "ABCD1234", "", {"79991234567"}},
        {"domestic form",
         "8 999 123 45 67",
         gives_code("K7M2Q9XZ"),
         "K7M2Q9XZ",
         "",
         {"79991234567"}},
        {"wrong number", "12-34", gives_code("ABCD1234"), "", phone_text, {}},
        {"empty number", "", gives_code("ABCD1234"), "", phone_text, {}},
        {"not on WhatsApp",
         "79991234567",
         refused("not_registered"),
         "",
         "Этот номер не зарегистрирован в WhatsApp. Проверьте номер.",
         {"79991234567"}},
        {"too many attempts",
         "79991234567",
         refused("rate_limited"),
         "",
         "WhatsApp ограничил число попыток. Подождите несколько минут или отсканируйте QR-код.",
         {"79991234567"}},
        {"no sign-in waits",
         "79991234567",
         refused("no_sign_in"),
         "",
         "WhatsApp сейчас не ждёт входа. Дождитесь QR-кода и запросите код снова.",
         {"79991234567"}},
        {"another server error", "79991234567", refused("400"), "", failed, {"79991234567"}},
        {"bridge gone",
         "79991234567",
         fails_with(std::make_exception_ptr(std::runtime_error("the bridge has ended"))),
         "",
         failed,
         {"79991234567"}},
        {"answer without a code",
         "79991234567",
         [](FakeClient&, const std::string&) {},
         "",
         failed,
         {"79991234567"}},
    };
    // Rendered on the test's own thread before any run, both as the expected image and so that Qt
    // is first used here.
    const Bytes qr = qr_png(std::string_view("ref,key"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
            FakeClient* fake = co_await connected(adapter);
            fake->on_pairing_request = c.answer;
            fake->fire_qr(std::string("ref,key"));
            co_await settle();
            // Taken before the request, to bound the expiry from both sides. If it is 1000.0 and
            // the check runs at 1000.2, the code valid for 120 s must expire between 1120.0 and
            // 1120.2.
            const double before = now_seconds();
            co_await adapter.request_pairing_code(c.typed);
            co_await settle();
            const ChannelState& state = adapter.state();
            EXPECT_EQ(fake->pairing_requests(), c.sent);
            EXPECT_FALSE(state.pairing.requested);
            EXPECT_EQ(state.pairing.code, c.code);
            EXPECT_EQ(state.pairing.error, c.error);
            if (!c.code.empty()) {
                EXPECT_GE(state.pairing.expires, before + 120);
                EXPECT_LE(state.pairing.expires, now_seconds() + 120);
            }
            // Never a silent way back: the QR code stays beside the answer, as it was.
            EXPECT_EQ(state.phase, Phase::qr);
            EXPECT_EQ(state.detail, "Отсканируйте QR-код в WhatsApp");
            EXPECT_EQ(state.qr, qr);
        });
    }
}

TEST_F(WhatsAppAdapterTest, ANewCodeReplacesTheOldAndANewQrCodeLeavesItShown) {
    // Rendered here first, on the thread Qt then takes for its main one, as in the program.
    const Bytes second_qr = qr_png(std::string_view("ref-2"));
    run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
        FakeClient* fake = co_await connected(adapter);
        fake->fire_qr(std::string("ref-1"));
        co_await settle();
        fake->on_pairing_request = gives_code("AAAA1111");
        co_await adapter.request_pairing_code("79991234567");
        co_await settle();
        EXPECT_EQ(adapter.state().pairing.code, "AAAA1111");

        fake->fire_qr(std::string("ref-2"));  // the QR code turns over every 20 s
        co_await settle();
        EXPECT_EQ(adapter.state().qr, second_qr);
        EXPECT_EQ(adapter.state().pairing.code, "AAAA1111");

        // While the next request runs, the old code is no longer offered.
        std::optional<PairingState> during;
        fake->on_pairing_request = [&](FakeClient& client, const std::string&) {
            // The answer runs on a pool thread, so the state is read by a function posted to the
            // loop rather than from here. The sleep gives the loop time to run it before the new
            // code arrives; without it, the snapshot could already hold BBBB2222.
            loop.poster().post([&] { during = adapter.state().pairing; });
            std::this_thread::sleep_for(50ms);
            client.give_pairing_code("BBBB2222", 120s);
        };
        co_await adapter.request_pairing_code("79991234567");
        co_await settle();
        // Equality with a state where only requested is set shows that the old code, its expiry
        // and any error were all cleared when the request began.
        EXPECT_EQ(during, PairingState{.requested = true});
        EXPECT_EQ(adapter.state().pairing.code, "BBBB2222");

        // A failed request after a code takes the old code away with it.
        fake->on_pairing_request =
            fails_with(std::make_exception_ptr(WhatsAppPairingRefusal("rate_limited")));
        co_await adapter.request_pairing_code("79991234567");
        EXPECT_EQ(adapter.state().pairing.code, "");
        EXPECT_NE(adapter.state().pairing.error, "");
    });
}

// Follows the code through the phases: refused while idle, starting and ready, accepted while a QR
// code waits. A connection made, lost or closed must leave no code behind for the next one.
TEST_F(WhatsAppAdapterTest, ACodeBelongsToTheWaitingLoginAndIsRefusedOutsideIt) {
    const auto expect_refused = [](WhatsAppAdapter& adapter) -> Awaitable<void> {
        try {
            co_await adapter.request_pairing_code("79991234567");
            ADD_FAILURE() << "the request was not refused";
        } catch (const AppError& error) {
            EXPECT_STREQ(error.what(),
                         "Вход по номеру телефона доступен, пока WhatsApp ждёт входа по QR-коду.");
            EXPECT_EQ(error.status, status::conflict);
        }
    };
    qr_png(std::string_view("ref"));  // Qt's first use on this thread, as in the program
    run([&](WhatsAppAdapter& adapter) -> Awaitable<void> {
        co_await expect_refused(adapter);  // idle
        FakeClient* fake = co_await connected(adapter);
        co_await expect_refused(adapter);  // starting
        fake->on_pairing_request = gives_code("ABCD1234");

        // The account linked by the code: the code goes with the QR code.
        fake->fire_qr(std::string("ref"));
        co_await settle();
        co_await adapter.request_pairing_code("79991234567");
        fake->fire(WhatsAppEventKind::connected);
        co_await settle();
        EXPECT_EQ(adapter.state().phase, Phase::ready);
        EXPECT_EQ(adapter.state().pairing, PairingState{});
        co_await expect_refused(adapter);  // ready

        // A lost connection takes its code along: the next one has a pairing of its own.
        fake->fire(WhatsAppEventKind::disconnected);
        co_await settle();
        EXPECT_EQ(adapter.state().pairing, PairingState{});
        FakeClient* second = co_await connected(adapter);
        second->fire_qr(std::string("ref"));
        co_await settle();
        EXPECT_EQ(adapter.state().pairing, PairingState{});

        // An answer that comes after its connection was closed changes nothing.
        std::promise<void> release;
        // A std::function needs a callable that can be copied, and std::future can only be moved;
        // the shared future can be captured by value.
        std::shared_future<void> released = release.get_future().share();
        second->on_pairing_request = [released](FakeClient& client, const std::string&) {
            released.wait();
            client.give_pairing_code("LATE0000", 120s);
        };
        // Spawned rather than awaited, because the answer blocks until release is set and the test
        // has to close the adapter in the meantime. The settle after it lets the request get as
        // far as the pool thread.
        loop::Task request = loop.spawn(adapter.request_pairing_code("79991234567"));
        co_await settle();
        co_await adapter.close();
        // Must come after the close: released earlier, the code would belong to a connection still
        // open and be shown. The request is then waited for, so that its blocked thread has
        // finished before the locals it uses go away.
        release.set_value();
        co_await request.wait();
        co_await settle();
        EXPECT_EQ(adapter.state().pairing.code, "");
        EXPECT_EQ(adapter.state().pairing.error, "");
    });
}

}  // namespace
}  // namespace kavrel
