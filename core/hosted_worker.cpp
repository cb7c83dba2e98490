#include "core/hosted_worker.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/common.h"
#include "core/text.h"

namespace kavrel {

namespace {

constexpr const char* UNCONFIRMED = "Результат не подтверждён. Проверьте чат перед повтором.";
constexpr const char* NO_USABLE_CHANNEL = "Подключите мессенджер и укажите его токен в настройках.";
constexpr const char* NOT_CONNECTED =
    "Мессенджер с указанным токеном не подключён. Задания сайта возьмём после подключения.";
constexpr const char* QUEUE_BUSY = "Очередь сайта обслуживается другим Kavrel.";
constexpr const char* GENERIC_FAILURE = "Не удалось обработать очередь сайта. Повторим проверку.";
constexpr const char* PENDING_SET_ASIDE =
    "Сохранённое подтверждение для сайта повреждено и отложено в журнале; работа продолжается.";

constexpr std::array PENDING_MEMBERS{"id",      "lease_token",         "token_hash",
                                     "outcome", "provider_message_id", "error"};

std::string waiting_notice() {
    return std::string("Ожидаем сообщения с ") + build_settings::site_name + ".";
}

std::string journal_failure_notice(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return "Не удалось записать в журнал. Новое задание возьмём не раньше чем через " +
           std::to_string(seconds) + " с.";
}

std::string accepted_notice() {
    return "Мессенджер принял сообщение. Пауза " + std::to_string(HOST_DELAY.count()) + " секунд.";
}

// Text of exactly `length` characters from 0-9 and a-f.
bool is_lower_hex(const Json& value, std::size_t length) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A stored acknowledgement that can be sent: an object whose members are all texts.
bool is_readable_pending(const Json& pending) {
    return pending.is_object() &&
           std::all_of(PENDING_MEMBERS.begin(), PENDING_MEMBERS.end(),
                       [&](const char* name) { return json_member(pending, name).is_string(); });
}

Json make_receipt(JobStatus outcome, std::string_view provider_message_id, std::string_view error) {
    return Json{{"outcome", word(outcome)},
                {"provider_message_id", provider_message_id},
                {"error", error},
                {"at", wall_clock_seconds()}};
}

// The text a failure is stored and reported with.
std::string failure_text(const std::exception& failure) {
    return cut_text(failure.what());
}

// A stored pending acknowledgement: anything but null and the empty object (what a cleared one
// may read back as).
bool is_owed(const Json& pending) {
    return !pending.is_null() && !(pending.is_object() && pending.empty());
}

// A refusal that is known not to have reached the messenger.
bool is_safe_refusal(const std::exception& failure) {
    const auto* error = dynamic_cast<const AppError*>(&failure);
    if (!error || error->attempted) {
        return false;
    }
    static constexpr std::array safe_statuses{status::bad_request, status::unauthorized,
                                              status::forbidden, status::conflict,
                                              status::unprocessable};
    return std::find(safe_statuses.begin(), safe_statuses.end(), error->status) !=
           safe_statuses.end();
}

}  // namespace

HostedWorker::HostedWorker(Loop& loop, const ApiClient& api, Profile& profile, Journal& journal,
                           ChannelAdapters adapters, Deliver deliver,
                           std::function<void(const std::string&)> log,
                           std::chrono::milliseconds renew_interval,
                           std::chrono::milliseconds journal_retry)
    : loop_(loop),
      api_(api),
      profile_(profile),
      journal_(journal),
      adapters_(std::move(adapters)),
      deliver_(std::move(deliver)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      renew_interval_(renew_interval),
      journal_retry_(journal_retry),
      notice_(waiting_notice()) {
    const Json stored = journal_.meta(meta_key::worker_id);
    worker_id_ = stored.is_string() && !stored.get_ref<const std::string&>().empty()
                     ? stored.get<std::string>()
                     : random_uuid();
    journal_.set_meta(meta_key::worker_id, worker_id_);
}

Awaitable<Json> HostedWorker::_call(std::string token, Json fields) {
    co_return co_await api_.worker(std::move(token), worker_id_, std::move(fields));
}

bool HostedWorker::owes_acknowledgement() {
    return is_owed(journal_.meta(meta_key::pending_ack));
}

Awaitable<void> HostedWorker::acknowledge() {
    const Json pending = journal_.meta(meta_key::pending_ack);
    if (!is_owed(pending)) {
        co_return;
    }
    if (!is_readable_pending(pending)) {
        // It could never be sent and would hold back every claim; kept aside, nothing is lost.
        journal_.set_aside_pending_ack();
        _say(PENDING_SET_ASIDE, true);
        log_(notice_);
        co_return;
    }
    const std::string token_hash = pending.at("token_hash").get<std::string>();
    const Tokens tokens = profile_.tokens();
    std::string token;
    for (const auto channel : CHANNELS) {
        const std::string& candidate = tokens.of(channel);
        if (!candidate.empty() && sha256_hex(candidate) == token_hash) {
            token = candidate;
            break;
        }
    }
    if (token.empty()) {
        throw AppError(OLD_TOKEN_NEEDED, status::conflict);
    }
    Json fields{{"operation", "complete"}};
    for (const char* name : PENDING_MEMBERS) {
        if (std::string_view(name) != "token_hash") {
            fields[name] = json_member(pending, name);
        }
    }
    try {
        co_await _call(std::move(token), std::move(fields));
    } catch (const AppError& error) {
        // The site no longer knows the lease, or has its outcome already: either way it is done.
        if (error.status != status::not_found && error.status != status::conflict) {
            throw;
        }
    }
    // Only what was sent is cleared: whatever was stored while the site answered is still owed.
    journal_.clear_pending_ack(pending);
}

Awaitable<void> HostedWorker::poll() {
    if (busy_) {
        co_return;
    }
    busy_ = true;
    Attempt attempt;
    try {
        co_await _poll_steps(attempt);
    } catch (const DatabaseError&) {
        _end_with_journal_failure();
    } catch (const std::exception& failure) {
        _end_with_failure(failure);
    } catch (...) {
        // Cancellation: leave nothing running behind.
        attempt.renewal.cancel();
        busy_ = false;
        throw;
    }
    // A renew already on its way is dropped; no new one starts. The wait only lets the renewal
    // wind down, so that nothing of this poll outlives it.
    attempt.renewal.cancel();
    busy_ = false;
    co_await attempt.renewal.wait();
}

void HostedWorker::_say(std::string notice, bool failure) {
    notice_ = std::move(notice);
    notice_is_failure_ = failure;
}

void HostedWorker::_end_with_failure(const std::exception& failure) {
    _say(dynamic_cast<const AppError*>(&failure) ? std::string(failure.what())
                                                 : std::string(GENERIC_FAILURE),
         true);
    log_(notice_);
}

void HostedWorker::_end_with_journal_failure() {
    const int doublings = std::min(journal_failures_, JOURNAL_RETRY_DOUBLINGS);
    ++journal_failures_;
    const std::chrono::milliseconds wait = journal_retry_ * (1 << doublings);
    claims_resume_ = Clock::now() + wait;
    _say(journal_failure_notice(wait), true);
    log_(notice_);
}

std::optional<HostedWorker::Claim> HostedWorker::_next_channel() {
    const Tokens tokens = profile_.tokens();
    std::vector<std::string> ready;
    for (const auto channel : CHANNELS) {
        const auto adapter = adapters_.find(channel);
        if (adapter != adapters_.end() && adapter->second &&
            adapter->second->state().phase == Phase::ready && !tokens.of(channel).empty()) {
            ready.emplace_back(channel);
        }
    }
    if (ready.empty()) {
        return std::nullopt;
    }
    // The counter goes on from poll to poll, so ready channels take their turns.
    Claim claim;
    claim.channel = ready[index_ % ready.size()];
    ++index_;
    claim.token = tokens.of(claim.channel);
    return claim;
}

void HostedWorker::_take_job(const Json& answer, Claim& claim) {
    const Json job = json_member(answer, "job");
    const Json lease = json_member(answer, "lease_token");
    if (!job.is_object() || !is_lower_hex(json_member(job, "id"), 32) || !is_lower_hex(lease, 64) ||
        json_member(job, "channel") != claim.channel) {
        throw AppError("Сайт вернул некорректное задание.", status::bad_gateway);
    }
    claim.id = job["id"].get<std::string>();
    claim.lease = lease.get<std::string>();
    claim.phone = phone_number(json_member(job, "phone"));
    claim.text = message_text(json_member(job, "message"));
    claim.token_hash = sha256_hex(claim.token);
    claim.receipt_key = Journal::receipt_key(claim.token, claim.id);
}

void HostedWorker::_record_job(const Claim& claim) {
    if (const auto row = journal_.job(claim.id)) {
        if (row->origin != JobOrigin::hosting || word(row->channel) != claim.channel ||
            row->phone != claim.phone || row->message != claim.text) {
            throw AppError("Данные ранее известного задания изменились.", status::conflict);
        }
        journal_.update(claim.id, JobStatus::queued);
    } else {
        journal_.enqueue(channel_named(claim.channel), claim.phone, claim.text, JobOrigin::hosting,
                         {}, claim.id);
    }
}

Awaitable<void> HostedWorker::_poll_steps(Attempt& attempt) {
    // No job is claimed while the site has not taken an earlier outcome.
    co_await acknowledge();
    if (Clock::now() < claims_resume_) {
        co_return;  // held back after a failure of the journal; the notice says until when
    }

    std::optional<Claim> claim = _next_channel();
    if (!claim) {
        // Tokens without a connection want the channel connected, not another token.
        const Tokens tokens = profile_.tokens();
        const bool has_token = std::any_of(CHANNELS.begin(), CHANNELS.end(), [&](auto channel) {
            return !tokens.of(channel).empty();
        });
        _say(has_token ? NOT_CONNECTED : NO_USABLE_CHANNEL);
        co_return;
    }
    Json claim_fields{{"operation", "claim"}, {"ready_channels", Json::array({claim->channel})}};
    const Json answer = co_await _call(claim->token, std::move(claim_fields));
    if (json_member(answer, "job").is_null()) {
        _say(json_truthy(json_member(answer, "busy")) ? QUEUE_BUSY : waiting_notice());
        co_return;
    }
    _take_job(answer, *claim);

    if (const auto receipt = journal_.receipt(claim->receipt_key)) {
        // A send of this job was already begun under this token: answer with what is known
        // instead of sending it again. Row and notice stay as they are. The new lease is owed
        // the outcome only once the site has begun it: a failed begin stores nothing, and the
        // receipt waits for the next offer.
        Json begin_fields{{"operation", "begin"}, {"id", claim->id}, {"lease_token", claim->lease}};
        co_await _call(claim->token, std::move(begin_fields));
        _save_receipt(*claim, *receipt);
        journal_failures_ = 0;
        co_await acknowledge();
        co_return;
    }
    _record_job(*claim);
    journal_failures_ = 0;  // the journal keeps claimed jobs again
    Awaitable<void> send = _send_claimed(std::move(*claim), attempt);
    co_await std::move(send);
}

Awaitable<void> HostedWorker::_send_claimed(Claim claim, Attempt& attempt) {
    attempt.marked = false;
    BeforeAttempt hook = [this, &claim, &attempt] { return _before_attempt(claim, attempt); };
    std::optional<std::string> provider_id;
    std::exception_ptr failure;
    try {
        provider_id = co_await deliver_(claim.channel, claim.phone, claim.text, hook);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    if (provider_id) {
        _save_receipt(claim, make_receipt(JobStatus::submitted, *provider_id, ""),
                      JobUpdate{claim.id, JobStatus::submitted, *provider_id, ""});
        _say(accepted_notice());
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            const std::string text = failure_text(error);
            if (!attempt.marked) {
                // Nothing of the send happened: the site hears nothing and may offer it again.
                journal_.update(claim.id, JobStatus::failed, {}, text);
                throw;
            }
            const JobStatus outcome =
                is_safe_refusal(error) ? JobStatus::failed : JobStatus::uncertain;
            _save_receipt(claim, make_receipt(outcome, "", text),
                          JobUpdate{claim.id, outcome, "", text});
            _say(text, true);
        }
    }
    co_await acknowledge();
}

Awaitable<void> HostedWorker::_before_attempt(const Claim& claim, Attempt& attempt) {
    if (profile_.tokens().of(claim.channel) != claim.token) {
        throw AppError("Токен изменился до начала отправки.", status::conflict);
    }
    // Stored before anything of the send happens, so that a kill from here on is reported as
    // uncertain and never leads to a second send; the row turns `sending` in the same commit.
    _save_receipt(claim, make_receipt(JobStatus::uncertain, "", UNCONFIRMED),
                  JobUpdate{claim.id, JobStatus::sending, "", ""});
    attempt.marked = true;
    Json begin_fields{{"operation", "begin"}, {"id", claim.id}, {"lease_token", claim.lease}};
    co_await _call(claim.token, std::move(begin_fields));
    attempt.renewal = loop_.spawn(_renew_forever(claim.token, claim.id, claim.lease));
}

Awaitable<void> HostedWorker::_renew_forever(std::string token, std::string id, std::string lease) {
    for (;;) {
        co_await loop::sleep(renew_interval_);
        try {
            Json fields{{"operation", "renew"}, {"id", id}, {"lease_token", lease}};
            co_await _call(token, std::move(fields));
        } catch (const std::exception&) {
            // A lost renewal is made good by the next one.
        }
    }
}

void HostedWorker::_save_receipt(const Claim& claim, const Json& receipt,
                                 const std::optional<JobUpdate>& row) {
    const Json pending{{"id", claim.id},
                       {"lease_token", claim.lease},
                       {"token_hash", claim.token_hash},
                       {"outcome", json_member(receipt, "outcome")},
                       {"provider_message_id", json_member(receipt, "provider_message_id")},
                       {"error", json_member(receipt, "error")}};
    journal_.save_receipt(claim.receipt_key, receipt, pending, row);
}

}  // namespace kavrel
