// A local stand-in for the hosting site: an HTTPS server on 127.0.0.1 (its own thread) that
// serves worker.php. By default it plays the site's job queue with leases (claim, begin, renew,
// complete); tests offer jobs, set the queue busy, or script the answer to the next request of
// an operation (error statuses, redirects, bodies that are too large or not JSON, silence, slow
// or compressed bodies, a dropped connection). Leases can expire, which offers their job again,
// and the site can be made unreachable for a while. Every request is recorded with the status
// it was answered with, and every lease the site handed out with what became of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tests/support/test_tls.h"

namespace kavrel::test {

using SiteClock = std::chrono::steady_clock;

struct SiteRequest {
    std::string method;
    std::string target;                          // e.g. "/api/worker.php"
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string raw;                             // the body as it arrived
    Json body;                                   // the body parsed; discarded when it is not JSON
    SiteClock::time_point at;
    // The status of the site's answer; 0 when it closed the connection without one.
    int answered = 0;

    // The body's `operation`, or empty text.
    std::string operation() const;
};

struct SiteReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long after the request before answering (a long wait is silence).
    std::chrono::milliseconds delay{0};
    // Closes the connection after the request without answering.
    bool drop = false;
    // Sends the body gzip-coded with a Content-Encoding header.
    bool gzip = false;
    // Sends the body in pieces of this many bytes with `piece_pause` between them.
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_pause{0};
    // Lets the queue act on the request (a complete is then taken) before this reply replaces
    // its answer.
    bool process = false;

    static SiteReply json(const Json& body, int status = 200);
};

// A lease the site handed out with a job, and what became of it.
struct SiteLease {
    std::string id;
    std::string lease_token;
    std::string token;
    SiteClock::time_point claimed_at;
    bool begun = false;
    bool completed = false;
    bool expired = false;  // the job was offered again under a newer lease
};

// What the site recorded of one `complete` it accepted.
struct SiteCompletion {
    std::string id;
    std::string lease_token;
    std::string outcome;
    std::string provider_message_id;
    std::string error;
};

class TestSite {
  public:
    // Serves with the certificate of `tls` on a free port of 127.0.0.1.
    explicit TestSite(const TestTls& tls);
    ~TestSite();
    TestSite(const TestSite&) = delete;
    TestSite& operator=(const TestSite&) = delete;

    // "https://127.0.0.1:<port>/api/"
    std::string base_url() const;

    // Offers `job` (a JSON object, normally with id, channel, phone and message) to the next
    // claim for its channel, under a new lease; an id offered before gets a new lease and the
    // old one ends. `token` is the channel token the site expects with the job's operations.
    void offer(Json job, std::string token);
    // Claims that find no job answer busy.
    void set_busy(bool busy);
    // Answers the next request of `operation` with `reply` in place of the queue's answer.
    void script(const std::string& operation, SiteReply reply);
    // Answers every request with `handler` (the queue and the scripts are bypassed).
    void set_handler(std::function<SiteReply(const SiteRequest&)> handler);
    // Asks `faults` about every request before the scripts and the queue: a reply it returns
    // is sent in place of theirs (after the queue has acted when the reply says `process`).
    // It runs on the site's thread, without the site's lock.
    void set_faults(std::function<std::optional<SiteReply>(const SiteRequest&)> faults);
    // While set, every connection is closed as soon as it is accepted, before TLS.
    void set_unreachable(bool unreachable);
    // A lease neither completed nor begun or renewed for `limit` expires: the next claim finds
    // its job offered again (first in the queue) under a new lease. Zero (the default) keeps
    // leases for ever.
    void set_lease_time(std::chrono::milliseconds limit);

    std::vector<SiteRequest> requests() const;
    // The `operation`s of every request so far, in order.
    std::vector<std::string> operations() const;
    std::vector<SiteCompletion> completions() const;
    // Every lease handed out, in the order of the claims.
    std::vector<SiteLease> leases() const;
    // Jobs still offered plus jobs whose newest lease is not completed.
    std::size_t open_jobs() const;
    // Waits until `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Lease {
        std::string id;
        std::string token;
        enum class State { claimed, begun, completed } state = State::claimed;
        SiteClock::time_point touched;  // claimed, begun or renewed last
        std::size_t record;             // index into leases_record_
    };
    struct Offer {
        Json job;
        std::string token;
    };
    class Server;

    SiteReply respond(SiteRequest request);
    SiteReply play_queue(const SiteRequest& request);
    void expire_leases(SiteClock::time_point now);

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<SiteRequest> requests_;
    std::deque<Offer> offers_;
    std::map<std::string, Lease> leases_;               // by lease token
    std::map<std::string, std::string> current_lease_;  // job id -> its newest lease
    std::map<std::string, Json> offered_jobs_;          // job id -> the job as last handed out
    std::map<std::string, std::deque<SiteReply>> scripts_;
    std::vector<SiteCompletion> completions_;
    std::function<SiteReply(const SiteRequest&)> handler_;
    std::function<std::optional<SiteReply>(const SiteRequest&)> faults_;
    std::vector<SiteLease> leases_record_;
    std::chrono::milliseconds lease_time_{0};
    bool busy_ = false;
    std::atomic<bool> unreachable_{false};
    std::unique_ptr<Server> server_;
};

// Random lowercase hexadecimal text of `length` characters, as the site makes ids and leases.
std::string random_hex(std::size_t length);

}  // namespace kavrel::test
