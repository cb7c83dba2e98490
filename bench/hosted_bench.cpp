// Time of one full hosted poll on loopback (claim, begin, complete and the journal writes around
// them; the messenger answers at once), against its peer: a bare libcurl POST round trip to the
// same local HTTPS site. Also shown: the poll's six journal commits alone, on the same disk.
// Usage: hosted_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/hosted_worker.h"
#include "tests/support/fake_channel.h"
#include "tests/support/test_site.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

// Takes its own copy, so sorting leaves the caller's samples in order. An even count gives the
// upper of the two middle values: with 40 samples it is index 20, the 21st smallest. The vector
// must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// libcurl treats any count other than the full one as a write error. Without a callback it would
// print each reply to stdout, among the figures.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// One POST with a fresh connection, as every exchange of the client makes.
void bare_post(const std::string& url, const std::string& ca_file) {
    CURL* handle = curl_easy_init();
    const std::string body = R"({"operation":"claim","ready_channels":["whatsapp"],"token":"t"})";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    // libcurl keeps this pointer without copying the text, so `body` has to live until the
    // transfer ends. Setting it also turns the request into a POST.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    // Only a failed transfer ends the run: CURLOPT_FAILONERROR is not set, so a reply with an HTTP
    // error status still gives CURLE_OK and is timed.
    if (result != CURLE_OK) {
        std::fprintf(stderr, "bare POST failed: %s\n", curl_easy_strerror(result));
        std::exit(1);
    }
}

// The commits of one full poll, in its order, without the site.
void poll_commits(kavrel::Journal& journal) {
    // A new id for each call, so every round inserts a job and a receipt of its own instead of
    // meeting those of the round before.
    const std::string id = kavrel::test::random_hex(32);
    const std::string key = kavrel::Journal::receipt_key("t", id);
    const kavrel::Json receipt{
        {"outcome", "uncertain"}, {"provider_message_id", ""}, {"error", ""}, {"at", 0.0}};
    journal.enqueue(kavrel::Channel::whatsapp, "79001234567", "Проверка",
                    kavrel::JobOrigin::hosting, {}, id);
    journal.save_receipt(key, receipt, receipt);
    journal.update(id, kavrel::JobStatus::sending);
    journal.save_receipt(key, receipt, receipt);
    journal.update(id, kavrel::JobStatus::submitted, "msg");
    journal.set_meta(kavrel::meta_key::pending_ack, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the lower bound turns that into 1, so the
    // medians always have at least one sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    // Declared before everything that keeps files in it, so it is destroyed after both journals.
    kavrel::test::TempDir dir;
    const auto tls = kavrel::test::make_test_tls(dir.path());
    kavrel::test::TestSite site(tls);
    std::filesystem::create_directories(dir / "data");

    kavrel::Loop loop;
    const kavrel::ApiClient api(loop, site.base_url(), tls.ca_file);
    kavrel::Profile profile(dir / "data");
    profile.set_tokens({"bench-token", ""});
    kavrel::Journal journal(dir / "data" / "queue.sqlite3");
    kavrel::test::FakeAdapter whatsapp;
    kavrel::test::FakeAdapter max(kavrel::Phase::idle);
    // Awaits the worker's `before_attempt` step, then answers with a fixed id, so no messenger
    // time enters the full poll.
    auto deliver = [](std::string, std::string, std::string,
                      kavrel::BeforeAttempt before_attempt) -> kavrel::Awaitable<std::string> {
        co_await before_attempt();
        co_return "msg";
    };
    // Holds the adapters by pointer; they are declared earlier and so outlive it.
    kavrel::HostedWorker worker(loop, api, profile, journal,
                                {{"whatsapp", &whatsapp}, {"max", &max}}, deliver);

    // A database apart from the worker's, so these commits leave its queue alone, yet in the same
    // temporary folder.
    kavrel::Journal commits_journal(dir / "commits.sqlite3");
    std::vector<double> full, idle, bare, commits;
    for (int i = 0; i < rounds + 1; ++i) {
        // Offered before the clock starts, and under the token given to the profile above.
        site.offer({{"id", kavrel::test::random_hex(32)},
                    {"channel", "whatsapp"},
                    {"phone", "+79001234567"},
                    {"message", "Проверка"}},
                   "bench-token");
        auto start = std::chrono::steady_clock::now();
        loop.run_until_complete(worker.poll());
        const double full_ms = Millis(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        // Relies on the poll before it having taken the round's only job.
        loop.run_until_complete(worker.poll());  // nothing offered: one claim
        const double idle_ms = Millis(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        bare_post(site.base_url() + "worker.php", tls.ca_file.string());
        const double bare_ms = Millis(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        poll_commits(commits_journal);
        const double commits_ms = Millis(std::chrono::steady_clock::now() - start).count();
        if (i > 0) {  // the first round warms up the site and the journal
            full.push_back(full_ms);
            idle.push_back(idle_ms);
            bare.push_back(bare_ms);
            commits.push_back(commits_ms);
        }
    }
    // The warm-up round's job counts too: 40 rounds must give 41 completions. Otherwise no figures
    // are printed.
    if (site.completions().size() != static_cast<std::size_t>(rounds + 1)) {
        std::fprintf(stderr, "polls did not complete their jobs: %s\n", worker.notice().c_str());
        return 1;
    }
    const double full_ms = median(full);
    const double idle_ms = median(idle);
    const double bare_ms = median(bare);
    std::printf("rounds: %d (medians)\n", rounds);
    std::printf("full poll (claim, begin, complete, journal writes): %.2f ms\n", full_ms);
    std::printf("idle poll (claim without a job): %.2f ms\n", idle_ms);
    std::printf("bare curl POST round trip (peer): %.2f ms\n", bare_ms);
    std::printf("the full poll's six journal commits alone: %.2f ms\n", median(commits));
    // A value near 3 means the poll costs about as much as its exchanges would as bare POSTs: 9 ms
    // against 3 ms prints 3.00.
    std::printf("ratio full poll / bare POST: %.2f (3 exchanges per full poll)\n",
                full_ms / bare_ms);
    // An idle poll makes one exchange, so the value to compare with here is 1.
    std::printf("ratio idle poll / bare POST: %.2f\n", idle_ms / bare_ms);
    return 0;
}
