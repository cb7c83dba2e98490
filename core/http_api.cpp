#include "core/http_api.h"

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <curl/curl.h>

#include "core/app_error.h"
#include "core/failure_text.h"
#include "core/json_input.h"
#include "core/text.h"

namespace kavrel {

namespace {

constexpr long READ_PIECE = 8192;

std::string connection_failure_text() {
    return std::string("Нет связи с ") + build_settings::site_name + CHECK_INTERNET_AFTER;
}

// `text` with every occurrence of `secret` masked.
std::string masked(std::string text, std::string_view secret) {
    if (secret.empty()) {
        return text;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

// The `error` member of an answer as message text, cut to the failure-text limit; `fallback`
// when the member is absent or null. Other non-text values are shown as their JSON text. The
// site's texts may quote the request, so the token is masked in them before they are cut.
std::string error_text(const Json& answer, const char* fallback, std::string_view token) {
    const auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) {
        return fallback;
    }
    return cut_text(masked(it->is_string()
                               ? it->get<std::string>()
                               : it->dump(-1, ' ', false, Json::error_handler_t::replace),
                           token));
}

// The request's `token` member, when it has one.
std::string token_of(const Json& body) {
    const auto it = body.find("token");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// State of one transfer, shared with curl's callbacks on the pool thread.
struct Transfer {
    std::string body;
    bool too_large = false;
    bool connected = false;
    Clock::duration read_limit{};
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
    // Asked to stop once nobody waits for the answer any more.
    std::stop_token abandoned;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_activity = Clock::now();
    transfer.body.append(data, length);
    if (transfer.body.size() > API_BODY_LIMIT) {
        transfer.too_large = true;
        return 0;  // makes curl stop reading
    }
    return length;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return size * count;
}

// Called once the connection (TLS included) is made, right before the request goes out: from
// here on the read timeout governs, before it the connect timeout.
int on_connected(void* user, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Called by curl at least once a second while the transfer runs; ends it when nobody waits for
// it any more, or when the server has sent nothing (and taken nothing) for longer than the read
// timeout.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.abandoned.stop_requested()) {
        return 1;
    }
    const auto now = Clock::now();
    if (!transfer.connected || uploaded != transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = now;
        return 0;
    }
    return now - transfer.last_activity > transfer.read_limit ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The blocking exchange, run on a pool thread.
Json exchange(const std::string& url, const std::string& request, const std::string& token,
              const std::string& ca_file, ApiTimeouts timeouts, std::stop_token abandoned) {
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("cannot create an HTTP handle");
    }
    curl_slist* headers = nullptr;
    for (const char* line : {"Content-Type: application/json", "Accept: application/json",
                             // Small bodies go out at once, without a 100-continue round trip.
                             "Expect:"}) {
        curl_slist* longer = curl_slist_append(headers, line);
        if (!longer) {
            curl_slist_free_all(headers);
            throw std::runtime_error("cannot build HTTP headers");
        }
        headers = longer;
    }
    const std::unique_ptr<curl_slist, CurlDeleter> header_list(headers);

    Transfer transfer;
    transfer.read_limit = timeouts.read;
    transfer.abandoned = std::move(abandoned);
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    } else {
        // On Windows, libcurl on OpenSSL has no bundle of its own and trusts the system's
        // certificate store only when asked; elsewhere it keeps its default bundle.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Kavrel");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can undo
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, READ_PIECE);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(h);
    if (transfer.too_large) {
        throw AppError("Слишком большой ответ API.", status::bad_gateway);
    }
    if (result != CURLE_OK) {
        throw AppError(connection_failure_text(), status::unavailable);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return read_site_answer(transfer.body, status, token);
}

}  // namespace

Json read_site_answer(std::string_view body, long status, std::string_view token) {
    Json answer = parse_outside_json(body);
    if (answer.is_discarded()) {
        throw AppError("API вернул нечитаемый ответ.", status::bad_gateway);
    }
    if (!answer.is_object()) {
        throw AppError("Некорректный ответ API.", status::bad_gateway);
    }
    if (status >= 300) {
        throw AppError(error_text(answer, "Ошибка API", token), static_cast<int>(status));
    }
    return answer;
}

void check_worker_answer(const Json& answer, std::string_view token) {
    const auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
        throw AppError(error_text(answer, "Ошибка очереди", token), status::bad_gateway);
    }
}

ApiClient::ApiClient(Loop& loop, std::string base_url, std::filesystem::path ca_file,
                     ApiTimeouts timeouts)
    : loop_(loop), base_(std::move(base_url)), ca_file_(ca_file.string()), timeouts_(timeouts) {
    if (!base_.starts_with("https://")) {
        throw std::invalid_argument("Для API требуется HTTPS");
    }
    static const bool initialised = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("cannot initialise the HTTP library");
        }
        return true;
    }();
    (void)initialised;
}

Awaitable<Json> ApiClient::post(std::string script, Json body) const {
    auto work = [url = base_ + script,
                 request = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                 token = token_of(body), ca_file = ca_file_,
                 timeouts = timeouts_](std::stop_token abandoned) {
        return exchange(url, request, token, ca_file, timeouts, std::move(abandoned));
    };
    co_return co_await loop_.offload(std::move(work));
}

Awaitable<Json> ApiClient::worker(std::string token, std::string worker_id, Json fields) const {
    fields["token"] = token;
    fields["worker_id"] = std::move(worker_id);
    Json answer = co_await post("worker.php", std::move(fields));
    check_worker_answer(answer, token);
    co_return answer;
}

}  // namespace kavrel
