#include "channels/whatsapp.h"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "core/app_error.h"
#include "core/common.h"
#include "core/failure_text.h"
#include "core/json.h"
#include "core/text.h"
#include "core/thread_name.h"

namespace kavrel {

namespace {

const std::string DETAIL_STARTING = "Подключаем WhatsApp…";
const std::string DETAIL_QR = "Отсканируйте QR-код в WhatsApp";
const std::string DETAIL_QR_FAILED = "Не удалось сформировать QR-код.";
const std::string DETAIL_LOST = "Связь с WhatsApp потеряна. Восстанавливаем…";
// A connection that ends before any was made has lost nothing: it never got through.
const std::string DETAIL_CANNOT_CONNECT =
    "Не удалось подключиться к WhatsApp: нет связи с его серверами. Проверьте интернет.";
const std::string DETAIL_BLOCKED =
    "WhatsApp требует повторного входа или проверки в официальном приложении.";
const std::string DETAIL_REJECTED = "WhatsApp отклонил подключение. Проверьте интернет.";
// Before the HTTP status that came instead of the WebSocket upgrade (the advice follows it).
const std::string DETAIL_HTTP_REFUSED_BEFORE = "Не удалось подключиться к WhatsApp: HTTP ";
const std::string DETAIL_CONNECT_FAILED =
    std::string("Не удалось подключить WhatsApp. Проверьте интернет и установленную библиотеку ") +
    WhatsAppAdapter::LIBRARY_NAME + ".";
const std::string DEFAULT_ACCOUNT = "WhatsApp";
const std::string SEND_NOT_READY = "Сначала подключите WhatsApp.";
const std::string SEND_NOT_FOUND = "Этот номер не найден в WhatsApp.";
const std::string SEND_LOOKUP_FAILED = "WhatsApp не подтвердил номер получателя. Попробуйте позже.";
const std::string SEND_UNCONFIRMED =
    "WhatsApp не подтвердил отправку. Проверьте чат перед повтором.";
// Around the server's error code of a refused message.
const std::string SEND_REFUSED_BEFORE = "WhatsApp отклонил сообщение (код ";
const std::string SEND_REFUSED_AFTER = "), оно не отправлено.";
// The refusal of a message to a contact the account holds no trusted-contact token for, and
// what mends it. Each retry deepens the restriction, so the text asks for none.
const std::string NEW_CONTACTS_RESTRICTED_CODE = "463";
const std::string SEND_NEW_CONTACTS_RESTRICTED =
    "WhatsApp ограничил отправку новым контактам, сообщение не отправлено (код 463). "
    "Подождите или попросите клиента написать вам первым.";
const std::string STILL_CLOSING = "WhatsApp ещё завершает прежнее соединение. Повторите позже.";
const std::string PAIRING_NOT_WAITING =
    "Вход по номеру телефона доступен, пока WhatsApp ждёт входа по QR-коду.";
const std::string PAIRING_NO_SIGN_IN =
    "WhatsApp сейчас не ждёт входа. Дождитесь QR-кода и запросите код снова.";
const std::string PAIRING_NOT_REGISTERED =
    "Этот номер не зарегистрирован в WhatsApp. Проверьте номер.";
const std::string PAIRING_RATE_LIMITED =
    "WhatsApp ограничил число попыток. Подождите несколько минут или отсканируйте QR-код.";
const std::string PAIRING_FAILED =
    "WhatsApp не выдал код входа. Попробуйте ещё раз или отсканируйте QR-код.";
// An update's value for `qr` that clears the code (an absent one leaves it alone).
const std::optional<Bytes> CLEARED_QR;

// The kind named in the load failure of a client that keeps failing before it says anything.
const std::string START_FAILURE_KIND = "BridgeCannotStart";

// Connect failures that only the user can mend in the phone app.
constexpr std::array BLOCKING_REASONS{401, 403, 411, 429, 440};

// "kavrel-" and the 32 hexadecimal digits of a new random UUID.
std::string new_client_name() {
    static constexpr char HEX[] = "0123456789abcdef";
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::string name = "kavrel-";
    for (const std::uint8_t byte : id) {
        name += HEX[byte >> 4];
        name += HEX[byte & 0x0F];
    }
    return name;
}

// The name shown for a failure's kind: a load error's own kind, otherwise the unqualified name
// of the failure's type.
std::string failure_kind(const std::exception& failure) {
    if (const auto* load = dynamic_cast<const WhatsAppLoadError*>(&failure)) {
        return load->kind;
    }
    const std::string name = boost::core::demangle(typeid(failure).name());
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string load_failure_detail(const std::string& kind) {
    return "Не удалось загрузить WhatsApp: " + kind + ". Проверьте установку зависимостей.";
}

std::string load_failure_detail(const std::exception& failure) {
    return load_failure_detail(failure_kind(failure));
}

// The card's text for a code request that gave no code.
std::string pairing_failure_text(const std::exception& failure) {
    const auto* refusal = dynamic_cast<const WhatsAppPairingRefusal*>(&failure);
    if (!refusal) {
        return PAIRING_FAILED;
    }
    if (refusal->reason == "no_sign_in") {
        return PAIRING_NO_SIGN_IN;
    }
    if (refusal->reason == "not_registered") {
        return PAIRING_NOT_REGISTERED;
    }
    if (refusal->reason == "rate_limited") {
        return PAIRING_RATE_LIMITED;
    }
    return PAIRING_FAILED;
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ChannelState fresh_state(Phase phase, std::string detail, bool auto_reconnect) {
    ChannelState state;
    state.phase = phase;
    state.detail = std::move(detail);
    state.auto_reconnect = auto_reconnect;
    return state;
}

}  // namespace

struct WhatsAppAdapter::ConnectionThread {
    std::thread thread;
    std::shared_future<void> finished;  // ready once the client's connect has returned
    std::mutex join_mutex;

    ~ConnectionThread() {
        // A thread that never ended must not keep the process alive or abort it.
        if (thread.joinable()) {
            thread.detach();
        }
    }

    // Waits at most `limit` for the thread to end; returns whether it has.
    bool wait_for_end(Clock::duration limit) {
        if (finished.wait_for(limit) != std::future_status::ready) {
            return false;
        }
        std::lock_guard guard(join_mutex);
        if (thread.joinable()) {
            thread.join();  // it is past the connect, only unwinding remains
        }
        return true;
    }
};

WhatsAppAdapter::WhatsAppAdapter(Loop& loop, std::filesystem::path directory,
                                 std::function<void()> changed, WhatsAppLoader load_library,
                                 Clock::duration thread_wait)
    : loop_(loop),
      directory_(std::move(directory)),
      changed_(std::move(changed)),
      load_library_(std::move(load_library)),
      thread_wait_(thread_wait) {}

void WhatsAppAdapter::_publish(const Target& target, int generation, Update update) {
    // Runs on the library's threads: nothing of the adapter is touched here, only posted.
    target.poster.post([adapter = target.adapter, generation, update = std::move(update)] {
        if (const auto live = adapter.lock()) {
            live->_apply(generation, update);
        }
    });
}

void WhatsAppAdapter::_apply(int generation, const Update& update) {
    if (generation != generation_) {
        return;
    }
    // A client that keeps failing before it says anything will not start on the next try
    // either, and the connect failure's text would send the user to check the internet.
    start_failures_ = update.start_failure ? start_failures_ + 1 : 0;
    if (start_failures_ == START_FAILURES_FOR_LOAD_FAILURE) {
        start_failures_ = 0;
        _replace_state(fresh_state(Phase::error, load_failure_detail(START_FAILURE_KIND), false));
        return;
    }
    if (update.phase) {
        state_.phase = *update.phase;
        ever_connected_ = ever_connected_ || *update.phase == Phase::ready;
    }
    if (!ever_connected_ && update.detail_before_first_connection) {
        state_.detail = *update.detail_before_first_connection;
    } else if (update.detail) {
        state_.detail = *update.detail;
    }
    if (update.account) {
        state_.account = *update.account;
    }
    if (update.qr) {
        state_.qr = *update.qr;
    }
    if (update.auto_reconnect) {
        state_.auto_reconnect = *update.auto_reconnect;
    }
    if (update.pairing) {
        state_.pairing = *update.pairing;
    }
    // A code links the account only through the connection that waits for the QR scan.
    if (state_.phase != Phase::qr) {
        state_.pairing = {};
    }
    if (changed_) {
        changed_();
    }
}

void WhatsAppAdapter::_replace_state(ChannelState state) {
    state_ = std::move(state);
    if (changed_) {
        changed_();
    }
}

Awaitable<void> WhatsAppAdapter::connect() {
    if (state_.phase == Phase::starting || state_.phase == Phase::qr ||
        state_.phase == Phase::ready) {
        co_return;
    }
    co_await close();
    const Target target{loop_.poster(), lifeline_.watch()};
    const int generation = ++generation_;
    _replace_state(fresh_state(Phase::starting, DETAIL_STARTING, true));
    try {
        auto load = load_library_;
        const std::shared_ptr<WhatsAppLibrary> library = co_await loop_.offload(std::move(load));
        if (generation != generation_) {
            co_return;  // closed or replaced while the library was loading
        }
        client_ = library->create_client(directory_ / "whatsapp.db", new_client_name());
        _register_callbacks(*client_, target, generation);
        _start_thread(client_, target, generation);
    } catch (const std::exception& failure) {
        _replace_state(fresh_state(Phase::error, load_failure_detail(failure), false));
    }
}

void WhatsAppAdapter::_register_callbacks(WhatsAppClient& client, const Target& target,
                                          int generation) {
    const Update blocked{Phase::error, DETAIL_BLOCKED, std::nullopt, CLEARED_QR, false};

    client.on_qr([target, generation](WhatsAppClient&, const QrData& data) {
        Update update;
        try {
            Bytes png = std::visit([](const auto& raw) { return qr_png(raw); }, data);
            update = {Phase::qr, DETAIL_QR, std::nullopt, std::move(png), std::nullopt};
        } catch (const std::exception&) {
            update = {Phase::error, DETAIL_QR_FAILED, std::nullopt, std::nullopt, std::nullopt};
        }
        _publish(target, generation, std::move(update));
    });

    client.on_pairing_code([target, generation](WhatsAppClient&, const WhatsAppPairingCode& code) {
        PairingState pairing;
        pairing.code = code.code;
        pairing.expires = wall_seconds() + static_cast<double>(code.valid.count());
        Update update;
        update.pairing = std::move(pairing);
        _publish(target, generation, std::move(update));
    });

    client.on_event(WhatsAppEventKind::connected, [target, generation](WhatsAppClient& connected,
                                                                       const WhatsAppEvent&) {
        std::string account = DEFAULT_ACCOUNT;
        try {
            const std::optional<WhatsAppAccount> own = connected.own_account();
            if (own && own->push_name && !own->push_name->empty()) {
                account = *own->push_name;
            }
        } catch (const std::exception&) {
            // The name is only for the card; the connection itself is up.
        }
        _publish(target, generation,
                 {Phase::ready, DETAIL_CONNECTED, std::move(account), CLEARED_QR, true});
    });

    client.on_event(WhatsAppEventKind::disconnected, [target, generation](WhatsAppClient&,
                                                                          const WhatsAppEvent&) {
        Update lost{Phase::error, DETAIL_LOST, std::nullopt, CLEARED_QR, std::nullopt};
        lost.detail_before_first_connection = DETAIL_CANNOT_CONNECT;
        _publish(target, generation, std::move(lost));
    });

    const auto on_blocked = [target, generation, blocked](WhatsAppClient&, const WhatsAppEvent&) {
        _publish(target, generation, blocked);
    };
    for (const auto kind :
         {WhatsAppEventKind::logged_out, WhatsAppEventKind::temporary_ban,
          WhatsAppEventKind::stream_replaced, WhatsAppEventKind::client_outdated}) {
        client.on_event(kind, on_blocked);
    }

    client.on_event(
        WhatsAppEventKind::connect_failure,
        [target, generation, blocked](WhatsAppClient&, const WhatsAppEvent& event) {
            if (event.http_status) {
                // Whoever answered the upgrade so (often a proxy or a captive portal) did not
                // speak for the account: reconnection stays as it was.
                _publish(target, generation,
                         {Phase::error,
                          DETAIL_HTTP_REFUSED_BEFORE + std::to_string(*event.http_status) +
                              CHECK_INTERNET_AFTER,
                          std::nullopt, CLEARED_QR, std::nullopt});
                return;
            }
            const int reason = event.reason.value_or(0);
            if (std::find(BLOCKING_REASONS.begin(), BLOCKING_REASONS.end(), reason) !=
                BLOCKING_REASONS.end()) {
                _publish(target, generation, blocked);
            } else {
                _publish(target, generation,
                         {Phase::error, DETAIL_REJECTED, std::nullopt, CLEARED_QR, std::nullopt});
            }
        });
}

void WhatsAppAdapter::_start_thread(std::shared_ptr<WhatsAppClient> client, const Target& target,
                                    int generation) {
    auto thread = std::make_shared<ConnectionThread>();
    std::promise<void> finished;
    thread->finished = finished.get_future().share();
    thread->thread = std::thread(
        [client = std::move(client), target, generation, finished = std::move(finished)]() mutable {
            set_thread_name("WhatsApp");
            try {
                client->connect();
            } catch (const WhatsAppLoadError& failure) {
                // A library that loads only once its connection starts: the same state as a
                // failed load, without automatic reconnection.
                _publish(
                    target, generation,
                    {Phase::error, load_failure_detail(failure), std::string(), CLEARED_QR, false});
            } catch (const std::exception& failure) {
                Update update{Phase::error, DETAIL_CONNECT_FAILED, std::nullopt, CLEARED_QR,
                              std::nullopt};
                update.start_failure = dynamic_cast<const WhatsAppStartFailure*>(&failure);
                _publish(target, generation, std::move(update));
            }
            client.reset();
            finished.set_value();
        });
    thread_ = std::move(thread);
}

Awaitable<std::string> WhatsAppAdapter::send(std::string phone, std::string text) {
    if (state_.phase != Phase::ready || !client_) {
        throw AppError(SEND_NOT_READY, status::conflict);
    }
    auto work = [client = client_, phone = std::move(phone), text = std::move(text)] {
        std::vector<WhatsAppContact> found;
        try {
            found = client->lookup(phone);
        } catch (const std::exception&) {
            throw AppError(SEND_LOOKUP_FAILED, status::bad_gateway);
        }
        if (found.empty() || !found.front().exists) {
            throw AppError(SEND_NOT_FOUND, status::unprocessable);
        }
        const AppError unconfirmed(SEND_UNCONFIRMED, status::bad_gateway, true);
        std::string id;
        try {
            id = client->send_text(found.front().jid, text);
        } catch (const WhatsAppRefusal& refusal) {
            // The server's acknowledgement said no: the message was not accepted, so nothing
            // can have been sent twice, and trying it again would only be refused again.
            if (refusal.code == NEW_CONTACTS_RESTRICTED_CODE) {
                throw MessageRefused(SEND_NEW_CONTACTS_RESTRICTED);
            }
            throw MessageRefused(SEND_REFUSED_BEFORE + refusal.code + SEND_REFUSED_AFTER);
        } catch (const std::exception&) {
            throw unconfirmed;
        }
        if (id.empty()) {
            throw unconfirmed;
        }
        return id;
    };
    co_return co_await loop_.offload(std::move(work));
}

Awaitable<void> WhatsAppAdapter::request_pairing_code(std::string phone) {
    if (state_.phase != Phase::qr || !client_) {
        throw AppError(PAIRING_NOT_WAITING, status::conflict);
    }
    const int generation = generation_;
    std::string digits;
    try {
        digits = phone_number(Json(phone));
    } catch (const AppError& wrong) {
        state_.pairing = PairingState{.error = wrong.what()};
        if (changed_) {
            changed_();
        }
        co_return;
    }
    // The code shown so far stops counting: only the newest one is valid.
    state_.pairing = PairingState{.requested = true};
    if (changed_) {
        changed_();
    }
    std::optional<std::string> failure;
    try {
        auto request = [client = client_, digits] { client->request_pairing_code(digits); };
        co_await loop_.offload(std::move(request));
    } catch (const std::exception& refused) {
        failure = pairing_failure_text(refused);
    }
    // The code itself came through its callback, posted before the answer; a connection that
    // has moved on meanwhile keeps its own state.
    if (generation != generation_ || state_.phase != Phase::qr) {
        co_return;
    }
    if (!failure && state_.pairing.code.empty()) {
        failure = PAIRING_FAILED;  // an answer without its code is no code
    }
    if (failure) {
        state_.pairing = PairingState{.error = *failure};
    }
    if (changed_) {
        changed_();
    }
}

Awaitable<void> WhatsAppAdapter::disconnect() {
    ++generation_;
    std::exception_ptr logout_failure;
    try {
        if (client_) {
            auto logout = [client = client_] { client->logout(); };
            co_await loop_.offload(std::move(logout));
        } else {
            // No client of this run could tell the server (none was ever started, or it was
            // closed): the local link goes all the same, so that the card's "logged out" holds.
            auto forget = [database = directory_ / "whatsapp.db"] {
                remove_whatsapp_session(database);
            };
            co_await loop_.offload(std::move(forget));
        }
    } catch (const std::exception&) {
        logout_failure = std::current_exception();
    }
    co_await close();
    _replace_state(fresh_state(Phase::idle, DETAIL_LOGGED_OUT, false));
    if (logout_failure) {
        std::rethrow_exception(logout_failure);
    }
}

void remove_whatsapp_session(const std::filesystem::path& database) {
    // SQLite's rollback journal beside the database may hold part of the session too.
    std::error_code error;
    for (const char* suffix : {"", "-journal"}) {
        std::filesystem::path file = database;
        file += suffix;
        std::filesystem::remove(file, error);
        if (error) {
            throw std::system_error(error, "the WhatsApp session could not be removed");
        }
    }
}

Awaitable<void> WhatsAppAdapter::close() {
    ++generation_;
    std::shared_ptr<WhatsAppClient> client = std::exchange(client_, nullptr);
    const std::shared_ptr<ConnectionThread> thread = thread_;
    if (client) {
        auto stop = [client] { client->stop(); };
        co_await loop_.offload(std::move(stop));
    }
    if (thread) {
        auto wait = [thread, limit = thread_wait_] { return thread->wait_for_end(limit); };
        const bool ended = co_await loop_.offload(std::move(wait));
        if (!ended) {
            if (!client_) {
                client_ = std::move(client);
            }
            throw AppError(STILL_CLOSING, status::conflict);
        }
    }
    if (thread_ == thread) {
        thread_.reset();
    }
}

}  // namespace kavrel
