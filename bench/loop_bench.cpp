// How long destroying the worker loop takes when blocking work is still queued on its pool.
//
// Eight 300 ms jobs go to a pool of four threads. In the first run their waiters are cancelled
// before the loop goes: only the four jobs already running are waited for, the queued ones are
// skipped. In the peer run nobody is cancelled and the loop is destroyed once every job is done,
// which is what waiting for all of them costs.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/loop.h"

namespace {

using namespace std::chrono_literals;
using kavrel::Awaitable;
using kavrel::Clock;
using kavrel::Loop;

constexpr int JOBS = 8;
constexpr auto JOB_TIME = 300ms;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Starts the jobs, lets the first four begin, and returns how long the run and the destruction
// of the loop took together.
Clock::duration run(bool cancel_waiters) {
    const auto start = Clock::now();
    {
        Loop loop(4);
        loop.run_until_complete([](Loop& loop, bool cancel_waiters) -> Awaitable<void> {
            for (int i = 0; i < JOBS; ++i) {
                auto job = [] { std::this_thread::sleep_for(JOB_TIME); };
                loop.spawn(loop.offload(std::move(job)));
            }
            co_await kavrel::loop::sleep(20ms);
            if (cancel_waiters) {
                loop.cancel_all();
            }
            co_await loop.wait_all(10s);
        }(loop, cancel_waiters));
    }
    return Clock::now() - start;
}

}  // namespace

int main() {
    const double cancelled = milliseconds(run(true));
    const double waited = milliseconds(run(false));
    std::printf("loop end with %d queued %lld ms jobs on 4 threads\n", JOBS,
                static_cast<long long>(JOB_TIME.count()));
    std::printf("  waiters cancelled:   %7.1f ms\n", cancelled);
    std::printf("  every job waited for: %6.1f ms (peer)\n", waited);
    std::printf("  ratio: %.2f\n", cancelled / waited);
}
