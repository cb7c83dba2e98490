// The client of the hosting site: one JSON POST per exchange, over HTTPS only, with certificate
// checks, no redirects, a capped answer body and every failure turned into an AppError whose
// text never carries a token or anything else of the request.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "core/json.h"
#include "core/loop.h"

namespace kavrel {

struct ApiTimeouts {
    // Longest wait for the TCP and TLS handshakes.
    std::chrono::milliseconds connect{5000};
    // Longest wait for the next data from the server once connected.
    std::chrono::milliseconds read{8000};
    // Longest exchange as a whole, connection included: a server that keeps trickling its answer
    // never reaches the read limit, and would otherwise hold the exchange, and the worker's
    // closing, for as long as it likes.
    std::chrono::milliseconds total{20000};
};

// Answer bodies above this many bytes (after content coding is undone) are refused.
inline constexpr std::size_t API_BODY_LIMIT = 65536;

// The answer object of a body that arrived with HTTP `status`, or the AppError it stands for:
// unreadable or not an object (502), or a refusal with the site's own text (status 300 and up).
// `token` is masked in every text taken from the answer.
Json read_site_answer(std::string_view body, long status, std::string_view token);
// Refuses a worker.php answer whose `ok` is not exactly true, with the site's text (502).
void check_worker_answer(const Json& answer, std::string_view token);

class ApiClient {
  public:
    // Refuses (with std::invalid_argument, a configuration fault) a base address that does not
    // begin with "https://". `ca_file`, when given, is a PEM bundle trusted for the server's
    // certificate in place of the default bundle (tests trust their own CA this way); when empty
    // the system's trust store is used.
    explicit ApiClient(Loop& loop, std::string base_url = build_settings::api_base_url,
                       std::filesystem::path ca_file = {}, ApiTimeouts timeouts = {});

    const std::string& base() const { return base_; }

    // Posts `body` to the script at `base` + `script` and returns the answer object; its `token`
    // member, if any, is masked in the texts of refusals. The exchange runs on the loop's pool;
    // cancelling the waiting task drops its result and aborts the transfer within about a
    // second, so that it does not hold its pool thread to its end.
    Awaitable<Json> post(std::string script, Json body) const;

    // One operation of worker.php: the members of `fields` in their order, then `token` and
    // `worker_id`. Only an answer whose `ok` is exactly true is returned.
    Awaitable<Json> worker(std::string token, std::string worker_id, Json fields) const;

  private:
    Loop& loop_;
    std::string base_;
    std::string ca_file_;
    ApiTimeouts timeouts_;
};

}  // namespace kavrel
