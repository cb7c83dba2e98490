// A stand-in for the program that the kill tests end with SIGKILL half-way through one poll.
// Usage: hosted_kill_child DATA_DIR BASE_URL CA_FILE MODE
//   MODE "hang": the messenger never answers; the file DATA_DIR/handed-over appears at the
//                hand-over, after the hook has done its writes.
//   MODE "send": the messenger accepts at once (the test holds a request at the site instead).
// WhatsApp is the one ready channel; its token is read from the profile in DATA_DIR.
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/hosted_worker.h"
#include "tests/support/fake_channel.h"

namespace {

using namespace std::chrono_literals;

struct Messenger {
    kavrel::Loop& loop;
    std::filesystem::path marker;
    bool hang;

    kavrel::Awaitable<std::string> deliver(std::string, std::string, std::string,
                                           kavrel::BeforeAttempt before_attempt) {
        co_await before_attempt();
        if (hang) {
            std::ofstream(marker) << "handed over\n";
            for (;;) {
                co_await kavrel::loop::sleep(1h);
            }
        }
        co_return "msg-child";
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: hosted_kill_child DATA_DIR BASE_URL CA_FILE hang|send\n";
        return 2;
    }
    try {
        const std::filesystem::path data = argv[1];
        kavrel::Loop loop;
        kavrel::Profile profile(data);
        kavrel::Journal journal(data / "queue.sqlite3");
        // A long read timeout: the test holds requests at the site until it kills us.
        const kavrel::ApiClient api(loop, argv[2], argv[3], {2000ms, 60000ms});
        kavrel::test::FakeAdapter whatsapp;
        kavrel::test::FakeAdapter max(kavrel::Phase::idle);
        Messenger messenger{loop, data / "handed-over", std::string(argv[4]) == "hang"};
        kavrel::HostedWorker worker(
            loop, api, profile, journal, {{"whatsapp", &whatsapp}, {"max", &max}},
            [&messenger](std::string channel, std::string phone, std::string text,
                         kavrel::BeforeAttempt before_attempt) {
                return messenger.deliver(std::move(channel), std::move(phone), std::move(text),
                                         std::move(before_attempt));
            });
        loop.run_until_complete(worker.poll());
        std::cout << worker.notice() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
