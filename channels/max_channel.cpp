/*
 * Runs one MAX session as coroutines that move a ChannelState from starting, through a QR code
 * when there is no stored token, to ready. A connect first closes what came before, then opens a
 * connection, starts the keepalive and signs in. What ties these together is `generation_`:
 * `close` raises it, and the sign-in steps, the keepalive and `send` compare it with their own
 * copy, so that work left from an earlier connection cannot disturb the present one. Connection
 * reports, sign-in errors, keepalive errors and refusals that end the session meet in `_failed`,
 * which publishes the error and drops the transport.
 */
#include "channels/max_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/common.h"
#include "core/text.h"

namespace kavrel {

namespace {

const char* const CONNECT_FAILED = "Не удалось подключить MAX.";

// A reply must carry the opcode of its request as well as its sequence number, or the connection
// leaves the request waiting.
enum Opcode : int {
    KEEPALIVE = 1,
    SIGN_IN = 19,
    LOG_OUT = 20,
    FIND_CONTACT = 46,
    SEND_MESSAGE = 64,
    QR_START = 288,
    QR_STATUS = 289,
    QR_TOKEN = 291,
};

// Codes shown in one login before it gives up; the next is asked for once the one before has
// expired unconfirmed.
constexpr int QR_CODES = 3;

// Refusals only the user can mend (a new QR sign-in, or MAX's limits waited out in its own app):
// the connection ends with them and is not tried again by itself.
bool ends_session(int status) {
    return status == status::unauthorized || status == status::forbidden ||
           status == status::too_many_requests;
}

// A null with static lifetime, so that `display_name` can bind a reference to it when there is no
// first name entry.
const Json NONE;

// Anything but a text becomes an empty string, so callers have one test for missing, mistyped and
// empty.
std::string non_empty_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// An integer above 0 (booleans and numbers with a fraction or exponent are not integers).
std::optional<std::int64_t> positive_integer(const Json& value) {
    // Tested first because an unsigned value also counts as an integer: 9223372036854775808 does
    // not fit and must be refused here, not wrapped to a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > 0 && number <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(number);
        }
    } else if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// Looks at the first entry of `names` only. A full `name` wins; otherwise the parts present are
// joined, so "A" and "B" give "A B" and "B" alone gives "B" with no leading space.
std::string display_name(const Json& contact) {
    const Json& names = json_member(contact, "names");
    const Json& first = names.is_array() && !names.empty() ? names.front() : NONE;
    if (std::string name = non_empty_text(json_member(first, "name")); !name.empty()) {
        return name;
    }
    std::string joined;
    for (const char* part : {"firstName", "lastName"}) {
        const std::string text = non_empty_text(json_member(first, part));
        if (!text.empty()) {
            joined += joined.empty() ? text : " " + text;
        }
    }
    return joined.empty() ? "MAX" : joined;
}

// Milliseconds given as a number or as a text holding one; `fallback` for anything else.
double milliseconds_of(const Json& value, double fallback) {
    double number = fallback;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = trim_space(value.get_ref<const std::string&>());
        char* end = nullptr;
        const double parsed = std::strtod(text.c_str(), &end);
        // The whole text must be used up: "5000" counts, while "5000ms" stops at the "m" and keeps
        // the fallback. Empty text needs its own test, as there the end pointer matches too.
        if (!text.empty() && end == text.c_str() + text.size()) {
            number = parsed;
        }
    }
    // `strtod` accepts "nan", and `std::clamp` would let it through, since comparisons with it are
    // false; it cannot become a duration.
    return std::isnan(number) ? fallback : number;
}

// Clamps while the value is still a double, so a huge or infinite one lands on `high` instead of
// overflowing the tick count. `low` must not exceed `high`.
Clock::duration clamped(double milliseconds, std::chrono::milliseconds low,
                        std::chrono::milliseconds high) {
    const double held = std::clamp(milliseconds, static_cast<double>(low.count()),
                                   static_cast<double>(high.count()));
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(held));
}

std::int64_t wall_clock_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The message id of a reply to a send: a text or an integer, from `message` or the top level.
std::optional<std::string> message_id(const Json& reply) {
    const Json* id = &json_member(json_member(reply, "message"), "id");
    // Only a missing or null id in `message` leads to the top level; one of a wrong type there
    // yields no id at all.
    if (id->is_null()) {
        id = &json_member(reply, "id");
    }
    if (id->is_string() && !id->get_ref<const std::string&>().empty()) {
        return id->get<std::string>();
    }
    if (id->is_number_integer()) {
        return id->dump();
    }
    return std::nullopt;
}

}  // namespace

// With the default timing, a `ttl` of "600000" is held to 300 seconds and a `pollingInterval` of
// 200 raised to one second; missing members give 120 and 5 seconds.
QrTimes qr_times(const Json& reply, const MaxTiming& timing) {
    return QrTimes{
        clamped(milliseconds_of(json_member(reply, "ttl"), 120'000), timing.qr_expiry_min,
                timing.qr_expiry_max),
        clamped(milliseconds_of(json_member(reply, "pollingInterval"), 5'000), timing.poll_min,
                timing.poll_max),
    };
}

MaxAdapter::MaxAdapter(Loop& loop, Profile& profile, std::function<void()> changed,
                       Factory factory, MaxTiming timing)
    : loop_(loop),
      profile_(profile),
      changed_(std::move(changed)),
      factory_(factory ? std::move(factory)
                       : [](const std::string& device_id, MaxConnection::Closed closed) {
                             return std::make_shared<MaxConnection>(device_id, std::move(closed));
                         }),
      timing_(timing),
      device_id_([&] {
          // A newly made identifier lives in memory only until `_persist` first runs.
          const std::string stored = profile.max_session().device_id;
          return stored.empty() ? random_uuid() : stored;
      }()),
      auth_token_(profile.max_session().token) {}

MaxAdapter::~MaxAdapter() {
    // The keepalive coroutine works on this object's members, so it is cancelled before they go.
    keepalive_.cancel();
}

// Identifier and token are stored as a pair: forgetting the token writes an empty one beside the
// same identifier, and the next login comes from the same device.
void MaxAdapter::_persist() {
    profile_.set_max_session(MaxSession{device_id_, auth_token_});
}

// The whole change is made before the listener is called, once, so it does not see the QR phase
// without its picture.
void MaxAdapter::_state(const std::function<void(ChannelState&)>& change) {
    change(state_);
    if (changed_) {
        changed_();
    }
}

// For use after a `co_await`, during which `close` may have run. `Overtaken` is not a
// `std::exception`, so it passes the error handlers and reaches the one in `connect` made for it.
void MaxAdapter::_check(std::uint64_t generation) const {
    if (generation != generation_) {
        throw Overtaken{};
    }
}

Awaitable<Json> MaxAdapter::_request(int opcode, Json payload) {
    // This copy keeps the connection alive for the pool thread even if `close` empties
    // `transport_` during the request.
    std::shared_ptr<MaxConnection> transport = transport_;
    if (!transport) {
        throw AppError(NO_MAX_CONNECTION, status::unavailable);
    }
    auto work = [transport, opcode, payload = std::move(payload)] {
        return transport->request(opcode, payload);
    };
    co_return co_await loop_.offload(std::move(work));
}

void MaxAdapter::_failed(const AppError& error, std::uint64_t generation) {
    if (generation != generation_) {
        return;
    }
    const int status = error.status;
    // Only this refusal forgets the token; the other two that end the session keep it for a later
    // connect.
    if (status == status::unauthorized) {
        auth_token_.clear();
        try {
            _persist();
        } catch (const std::exception&) {
            // The token is forgotten here all the same, and the next connect stores the session
            // again before anything else.
        }
    }
    const std::string detail = error.what();
    _state([&](ChannelState& state) {
        state.phase = Phase::error;
        state.detail = detail;
        state.qr.reset();
        state.account.clear();
        state.auto_reconnect = !ends_session(status);
    });
    if (auto transport = std::exchange(transport_, nullptr)) {
        transport->close();  // on the loop's thread: at most the connection's short close wait
    }
}

Awaitable<void> MaxAdapter::_open(std::uint64_t generation) {
    // Called on the connection's reader thread, so it only posts: `_failed` changes state that
    // belongs to the loop.
    MaxConnection::Closed report = [poster = loop_.poster(), self = lifeline_.watch(),
                                    generation](const AppError& error) {
        // The error is rebuilt on the loop: standard exceptions share their text between copies
        // through a count the thread sanitizer cannot follow.
        poster.post([self, generation, message = std::string(error.what()), status = error.status] {
            if (const auto adapter = self.lock()) {
                adapter->_failed(AppError(message, status), generation);
            }
        });
    };
    auto connection = factory_(device_id_, std::move(report));
    // Stored before the opening starts, so that `close` can find and abort a connection still
    // being opened.
    transport_ = connection;
    auto work = [connection] { connection->open(); };
    co_await loop_.offload(std::move(work));
}

Awaitable<void> MaxAdapter::_ping(std::uint64_t generation) {
    try {
        // One task serves both connections of a QR login, as it takes `transport_` afresh each
        // round.
        while (generation == generation_) {
            co_await loop::sleep(timing_.keepalive);
            if (transport_ && transport_->opening()) {
                // The fresh connection after a QR login is still being opened: its own hello
                // shows whether it lives, and a refused keepalive must not fail it meanwhile.
                continue;
            }
            const std::shared_ptr<MaxConnection> used = transport_;
            try {
                Json payload{{"interactive", true}};
                co_await _request(KEEPALIVE, std::move(payload));
            } catch (const std::exception&) {
                // A QR login moved on to a fresh connection meanwhile and closed this one under
                // the request: that end says nothing about the connection now in use.
                if (used && transport_ && transport_ != used) {
                    continue;
                }
                throw;
            }
        }
    } catch (const AppError& error) {
        // The task ends here, and the next sign-in spawns another. `_failed` ignores the error if
        // `close` ran meanwhile.
        _failed(error, generation);
    } catch (const std::exception&) {
        _failed(AppError(CONNECT_FAILED, status::bad_gateway), generation);
    }
}

Awaitable<void> MaxAdapter::connect() {
    if (state_.phase == Phase::starting || state_.phase == Phase::qr ||
        state_.phase == Phase::ready) {
        co_return;
    }
    // Makes leftovers of a failed attempt, such as a late report, count as stale. `own` is read
    // after it because `close` raises the counter.
    co_await close();
    const std::uint64_t own = generation_;
    _state([](ChannelState& state) {
        state.phase = Phase::starting;
        state.detail = "Подключаем MAX…";
        state.qr.reset();
        state.auto_reconnect = true;
    });
    try {
        co_await _sign_in(own);
    } catch (const Overtaken&) {
        // A later close or connect owns the state now.
    } catch (const AppError& error) {
        _failed(error, own);
    } catch (const std::exception& failure) {
        _failed(AppError(connect_failure_text(failure, CONNECT_FAILED), status::bad_gateway), own);
    }
}

Awaitable<void> MaxAdapter::_sign_in(std::uint64_t generation) {
    // The identifier is stored before the hello sends it; if storing fails, nothing is opened.
    _persist();
    co_await _open(generation);
    _check(generation);
    // Started before the QR login, which can wait minutes for the user.
    keepalive_ = loop_.spawn(_ping(generation));
    if (auth_token_.empty()) {
        co_await _qr_login(generation);
    }
    _check(generation);
    // Temporaries stay out of co_await expressions (see core/loop.h), hence the named payloads.
    Json payload{{"token", auth_token_}, {"chatsCount", 0}, {"chatsSync", 0},
                 {"contactsSync", 0},    {"draftsSync", 0}, {"interactive", true},
                 {"presenceSync", -1}};
    const Json reply = co_await _request(SIGN_IN, std::move(payload));
    _check(generation);
    const Json& contact = json_member(json_member(reply, "profile"), "contact");
    const std::optional<std::int64_t> id = positive_integer(json_member(contact, "id"));
    // The id is required because `send` computes chat ids from it; a missing name only shows as
    // "MAX".
    if (!id) {
        throw AppError("MAX не подтвердил профиль.", status::bad_gateway);
    }
    own_id_ = *id;
    const std::string account = display_name(contact);
    _state([&](ChannelState& state) {
        state.phase = Phase::ready;
        state.detail = DETAIL_CONNECTED;
        state.account = account;
        state.qr.reset();
        state.auto_reconnect = true;
    });
}

Awaitable<void> MaxAdapter::_qr_login(std::uint64_t generation) {
    // A code that expires leads to the next one. A token ends both loops: the inner by `break`,
    // this one by its condition.
    for (int code = 0; code < QR_CODES && auth_token_.empty(); ++code) {
        Json empty = Json::object();
        const Json start = co_await _request(QR_START, std::move(empty));
        _check(generation);
        // Kept as JSON, so that it goes back to the server in the type it came in.
        const Json track = json_member(start, "trackId");
        const Json& link = json_member(start, "qrLink");
        if (!json_truthy(track) || !link.is_string()) {
            throw AppError("MAX не вернул QR-код.", status::bad_gateway);
        }
        Bytes png = qr_png(link.get_ref<const std::string&>());
        _state([&](ChannelState& state) {
            state.phase = Phase::qr;
            state.detail = "Отсканируйте QR-код в MAX";
            state.qr = std::move(png);
        });
        const QrTimes times = qr_times(start, timing_);
        // The lifetime runs from when the code is shown. With 120 seconds and a 5-second interval,
        // that allows at most 24 polls.
        const auto expiry = Clock::now() + times.expiry;
        // The expiry is tested before each wait, so the last poll may come up to one interval
        // after it.
        while (Clock::now() < expiry) {
            co_await loop::sleep(times.poll);
            _check(generation);
            Json poll{{"trackId", track}};
            const Json polled = co_await _request(QR_STATUS, std::move(poll));
            _check(generation);
            const Json& available = json_member(json_member(polled, "status"), "loginAvailable");
            // A missing or mistyped flag counts as not confirmed yet, and costs one interval
            // rather than the login.
            if (!available.is_boolean() || !available.get<bool>()) {
                continue;
            }
            Json take{{"trackId", track}};
            const Json login = co_await _request(QR_TOKEN, std::move(take));
            _check(generation);
            const std::string token = non_empty_text(
                json_member(json_member(json_member(login, "tokenAttrs"), "LOGIN"), "token"));
            // The status turns automatic reconnection off in `_failed`.
            if (token.empty()) {
                throw AppError("MAX не подтвердил вход.", status::unauthorized);
            }
            // Stored before the reconnect: if the fresh connection fails, the next connect can
            // sign in without another scan.
            auth_token_ = token;
            _persist();
            // The server wants the token on a fresh connection.
            if (auto used = std::exchange(transport_, nullptr)) {
                // Closing marks it as stopping, so its reader does not report this end; such a
                // report would carry the current generation and fail the fresh connection.
                used->close();
            }
            co_await _open(generation);
            _check(generation);
            break;
        }
    }
    if (auth_token_.empty()) {
        throw AppError("Время входа в MAX истекло. Нажмите «Подключить».", status::request_timeout);
    }
}

Awaitable<std::string> MaxAdapter::send(std::string phone, std::string text) {
    if (state_.phase != Phase::ready || !transport_) {
        throw AppError("Сначала подключите MAX.", status::conflict);
    }
    const std::uint64_t own = generation_;
    try {
        // Any number of leading pluses becomes one: "123" and "++123" both give "+123". With no
        // other character the search returns `npos`, and `std::min` keeps `substr` from throwing.
        const std::string target =
            "+" + phone.substr(std::min(phone.find_first_not_of('+'), phone.size()));
        std::int64_t recipient;
        if (const auto known = contacts_.find(target); known != contacts_.end()) {
            recipient = known->second;
        } else {
            Json lookup{{"phone", target}};
            const Json found = co_await _request(FIND_CONTACT, std::move(lookup));
            const std::optional<std::int64_t> id =
                positive_integer(json_member(json_member(found, "contact"), "id"));
            if (!id) {
                throw AppError("Получатель не найден в MAX.", status::unprocessable);
            }
            recipient = *id;
        }
        // The lookup may have let a `close` or a new sign-in run. Tested before the cache is
        // written, so an id found in the old session does not enter the new one's map.
        if (generation_ != own || state_.phase != Phase::ready) {
            throw AppError("Подключение MAX изменилось.", status::conflict);
        }
        contacts_[target] = recipient;
        // Ids strictly increase even for two sends in one millisecond or a clock set back: after
        // 1000, a clock at 990 gives 1001 and one at 1500 gives 1500.
        last_cid_ = std::max(wall_clock_milliseconds(), last_cid_ + 1);
        // The chat id is the exclusive or of both user ids, the same whichever side computes it:
        // 12 and 10 give 6.
        Json payload{{"chatId", own_id_ ^ recipient},
                     {"message", {{"text", std::move(text)}, {"cid", last_cid_}}},
                     {"notify", true}};
        std::optional<std::string> id;
        // Kept apart from the lookup, whose failures mean that no message was sent and so are not
        // marked as attempted.
        try {
            const Json reply = co_await _request(SEND_MESSAGE, std::move(payload));
            id = message_id(reply);
            if (!id) {
                throw AppError("MAX не подтвердил отправку.", status::bad_gateway);
            }
        } catch (AppError& error) {
            error.attempted = true;  // the message may have reached MAX
            throw;
        }
        co_return *id;
    } catch (const AppError& error) {
        // Other errors, such as an unknown recipient, leave the channel ready for the next send.
        if (ends_session(error.status)) {
            _failed(error, own);
        }
        throw;
    }
}

Awaitable<void> MaxAdapter::disconnect() {
    std::exception_ptr logout_failure;
    if (state_.phase == Phase::ready) {
        try {
            Json empty = Json::object();
            co_await _request(LOG_OUT, std::move(empty));
        } catch (const std::exception&) {
            // Held until the local logout is done, so the token is forgotten here even when the
            // server could not be told.
            logout_failure = std::current_exception();
        }
    }
    // Comes before the token is cleared: a QR login under way then stops at its next `_check` and
    // cannot store a new token afterwards.
    co_await close();
    auth_token_.clear();
    _persist();
    _state([](ChannelState& state) {
        state.phase = Phase::idle;
        state.detail = DETAIL_LOGGED_OUT;
        state.qr.reset();
        state.account.clear();
        state.auto_reconnect = false;
    });
    if (logout_failure) {
        std::rethrow_exception(logout_failure);
    }
}

Awaitable<void> MaxAdapter::close() {
    // Raised before anything is awaited, so that coroutines resumed during the wait below already
    // find themselves stale. `state_` is left to the caller.
    ++generation_;
    keepalive_.cancel();
    keepalive_ = loop::Task();
    std::shared_ptr<MaxConnection> transport = std::exchange(transport_, nullptr);
    // The next sign-in may be for another account, so the ids are looked up again.
    contacts_.clear();
    if (transport) {
        // Closing waits for the socket to go, which would hold up the loop.
        auto work = [transport] { transport->close(); };
        co_await loop_.offload(std::move(work));
    }
}

}  // namespace kavrel
