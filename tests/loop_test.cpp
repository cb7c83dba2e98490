#include "core/loop.h"

#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(LoopTest, RunUntilCompleteReturnsResultAndRaisesFailure) {
    Loop loop;
    EXPECT_EQ(loop.run_until_complete([]() -> Awaitable<int> { co_return 42; }()), 42);
    EXPECT_THROW(loop.run_until_complete([]() -> Awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }()),
                 std::runtime_error);
}

TEST(LoopTest, OffloadReturnsValueAndFailureOnTheLoopThread) {
    Loop loop;
    const auto loop_thread = std::this_thread::get_id();
    loop.run_until_complete([&]() -> Awaitable<void> {
        std::thread::id worker;
        const int value = co_await loop.offload([&] {
            worker = std::this_thread::get_id();
            return 7;
        });
        EXPECT_EQ(value, 7);
        EXPECT_NE(worker, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_THROW(co_await loop.offload([] { throw std::logic_error("x"); }), std::logic_error);
    }());
}

TEST(LoopTest, CancellingAWaiterOnThePoolResumesAtOnceAndDropsTheResult) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> work_finished = false;
    Loop loop;  // destroyed first: it joins the pool before the flag goes away
    loop.run_until_complete([&]() -> Awaitable<void> {
        bool saw_cancelled = false;
        auto task = loop.spawn([](Loop& loop, std::shared_future<void> released,
                                  std::atomic<bool>& work_finished,
                                  bool& saw_cancelled) -> Awaitable<void> {
            try {
                // The callable outlives this frame, so it holds copies only.
                auto work = [released, finished = &work_finished] {
                    released.wait();
                    *finished = true;
                    return 1;
                };
                co_await loop.offload(std::move(work));
                ADD_FAILURE() << "offload returned after cancellation";
            } catch (const Cancelled&) {
                saw_cancelled = true;
                throw;
            }
        }(loop, released, work_finished, saw_cancelled));
        co_await loop::sleep(20ms);
        const auto start = Clock::now();
        task.cancel();
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_LT(Clock::now() - start, 500ms);
        EXPECT_TRUE(saw_cancelled);
        EXPECT_TRUE(task.cancelled());
        EXPECT_FALSE(task.error());
        EXPECT_FALSE(work_finished);
    }());
    release.set_value();
}

TEST(LoopTest, CancelledSleepIsNotCaughtByGenericHandlers) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        bool generic_handler_ran = false;
        auto task = loop.spawn([](bool& generic_handler_ran) -> Awaitable<void> {
            try {
                co_await loop::sleep(10s);
            } catch (const std::exception&) {
                generic_handler_ran = true;
            }
        }(generic_handler_ran));
        co_await loop::sleep(10ms);
        task.cancel();
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_TRUE(task.cancelled());
        EXPECT_FALSE(generic_handler_ran);
    }());
}

TEST(LoopTest, CancellationBetweenWaitsIsSeenAtTheNextWait) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        loop::Event go;
        loop::Task task;
        bool reached_sleep = false;
        task = loop.spawn(
            [](loop::Event& go, loop::Task& self, bool& reached_sleep) -> Awaitable<void> {
                co_await go.wait();
                // Cancelled while it was not waiting on anything: the steps up to the next wait
                // run, and that wait raises.
                self.cancel();
                reached_sleep = true;
                co_await loop::sleep(10s);
            }(go, task, reached_sleep));
        co_await loop::sleep(5ms);
        go.set();
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_TRUE(task.cancelled());
        EXPECT_TRUE(reached_sleep);
    }());
}

TEST(LoopTest, AWaitThatEndsAsItsTaskIsCancelledRaises) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        // Each wait is brought to its end and its task cancelled in the same turn of the loop:
        // the task must not go on with the step after the wait.
        loop::Event go;
        loop::FifoLock lock;
        auto held = co_await lock.acquire();
        std::vector<std::string> went_on;
        auto on_event = loop.spawn([](loop::Event& go, auto& went_on) -> Awaitable<void> {
            co_await go.wait();
            went_on.push_back("event");
        }(go, went_on));
        auto on_lock = loop.spawn([](loop::FifoLock& lock, auto& went_on) -> Awaitable<void> {
            auto guard = co_await lock.acquire();
            went_on.push_back("lock");
        }(lock, went_on));
        co_await loop::sleep(5ms);
        go.set();
        held.release();
        on_event.cancel();
        on_lock.cancel();
        for (const auto& task : {on_event, on_lock}) {
            EXPECT_TRUE(co_await task.wait_for(1s));
            EXPECT_TRUE(task.cancelled());
        }
        EXPECT_EQ(went_on, std::vector<std::string>{});
        EXPECT_FALSE(lock.locked());  // granted to a cancelled waiter, the lock was passed on
    }());
}

TEST(LoopTest, ACancelMadeWhileTheLoopIsNotRunningWinsOverAWaitThatEndedMeanwhile) {
    // An owner cancels its task between two runs of the loop (in its destructor, say) after the
    // task's wait has already ended: when the loop runs again the task must only unwind.
    Loop loop;
    std::vector<std::string> went_on;
    loop::Event go;
    auto waiter = loop.spawn([](loop::Event& go, auto& went_on) -> Awaitable<void> {
        co_await go.wait();
        went_on.push_back("event");
    }(go, went_on));
    auto offloader = loop.spawn([](Loop& loop, auto& went_on) -> Awaitable<void> {
        co_await loop.offload([] { std::this_thread::sleep_for(10ms); });
        went_on.push_back("offload");
    }(loop, went_on));
    loop.run_until_complete([](loop::Event& go) -> Awaitable<void> {
        co_await loop::sleep(1ms);
        go.set();  // the run ends before the waiter is resumed
    }(go));
    std::this_thread::sleep_for(30ms);  // the pool work ends while the loop is not running
    ASSERT_FALSE(waiter.ended());
    ASSERT_FALSE(offloader.ended());
    waiter.cancel();
    offloader.cancel();
    loop.run_until_complete(loop::sleep(30ms));
    EXPECT_EQ(went_on, std::vector<std::string>{});
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_TRUE(offloader.cancelled());
}

TEST(LoopTest, TimeLimitedWaitRunsOutAndLaterSucceeds) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        auto task = loop.spawn([]() -> Awaitable<void> { co_await loop::sleep(150ms); }());
        EXPECT_FALSE(co_await task.wait_for(20ms));
        EXPECT_FALSE(task.ended());
        EXPECT_TRUE(co_await task.wait_for(2s));
        EXPECT_TRUE(task.ended());
        EXPECT_FALSE(task.cancelled());
    }());
}

TEST(LoopTest, TaskFailureIsKeptAndWaitDoesNotRaiseIt) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        auto task = loop.spawn([]() -> Awaitable<void> {
            co_await loop::sleep(1ms);
            throw std::runtime_error("failed");
        }());
        co_await task.wait();
        EXPECT_TRUE(task.error());
        if (task.error()) {
            EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
        }
        EXPECT_FALSE(task.cancelled());
    }());
}

TEST(LoopTest, FifoLockServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        loop::FifoLock lock;
        std::vector<int> order;
        auto holder = co_await lock.acquire();
        std::vector<loop::Task> tasks;
        for (int i = 0; i < 5; ++i) {
            tasks.push_back(loop.spawn(
                [](loop::FifoLock& lock, std::vector<int>& order, int i) -> Awaitable<void> {
                    auto guard = co_await lock.acquire();
                    order.push_back(i);
                    co_await loop::sleep(1ms);
                }(lock, order, i)));
            co_await loop::sleep(1ms);
        }
        tasks[2].cancel();
        co_await loop::sleep(1ms);
        EXPECT_TRUE(tasks[2].cancelled());
        holder.release();
        for (auto& task : tasks) {
            co_await task.wait();
        }
        EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_FALSE(lock.locked());
    }());
}

TEST(LoopTest, PostFromAnotherThreadRunsOnTheLoopAndIsDroppedAfterClose) {
    Loop loop;
    const auto poster = loop.poster();
    loop.run_until_complete([&]() -> Awaitable<void> {
        loop::Event done;
        std::thread::id ran_on;
        std::thread([&] {
            EXPECT_TRUE(poster.post([&] {
                ran_on = std::this_thread::get_id();
                done.set();
            }));
        }).join();
        EXPECT_TRUE(co_await done.wait_for(2s));
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }());
    loop.close();
    bool ran = false;
    std::thread([&] { EXPECT_FALSE(poster.post([&] { ran = true; })); }).join();
    loop.context().restart();
    loop.context().poll();
    EXPECT_FALSE(ran);
}

TEST(LoopTest, PostAfterTheLoopIsDestroyedIsDropped) {
    Poster poster;
    {
        Loop loop;
        poster = loop.poster();
    }
    EXPECT_FALSE(poster.post([] { FAIL() << "ran after the loop ended"; }));
}

TEST(LoopTest, DestroyingTheLoopWithTasksStillWaitingIsClean) {
    auto loop = std::make_unique<Loop>();
    loop->run_until_complete([](Loop& loop) -> Awaitable<void> {
        loop.spawn([]() -> Awaitable<void> { co_await loop::sleep(10s); }());
        loop.spawn([](Loop& loop) -> Awaitable<void> {
            co_await loop.offload([] { std::this_thread::sleep_for(50ms); });
        }(loop));
        co_await loop::sleep(5ms);
    }(*loop));
    loop.reset();
}

TEST(LoopTest, SpawnReturnsTheHandleBeforeTheBodyRuns) {
    Loop loop;
    loop.run_until_complete([](Loop& loop) -> Awaitable<void> {
        // The bookkeeping of a caller that files a task under a name, and a body that removes its
        // own entry when it ends: a body that ends without waiting must still find its entry.
        std::map<std::string, loop::Task> running;
        bool body_ran = false;
        auto body = [](std::map<std::string, loop::Task>& running,
                       bool& body_ran) -> Awaitable<void> {
            body_ran = true;
            running.erase("max");
            co_return;
        };
        running["max"] = loop.spawn(body(running, body_ran));
        EXPECT_FALSE(body_ran);
        EXPECT_EQ(loop.live_tasks(), 1u);
        const loop::Task task = running["max"];
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_TRUE(body_ran);
        EXPECT_TRUE(running.empty());
        EXPECT_TRUE(task.ended());
        EXPECT_FALSE(task.cancelled());
        EXPECT_EQ(loop.live_tasks(), 0u);
    }(loop));
}

TEST(LoopTest, ATaskCancelledBeforeItStartedSeesCancelledAtItsFirstWait) {
    Loop loop;
    loop.run_until_complete([](Loop& loop) -> Awaitable<void> {
        bool started = false;
        bool passed_first_wait = false;
        auto task = loop.spawn([](bool& started, bool& passed) -> Awaitable<void> {
            started = true;
            co_await loop::sleep(10s);
            passed = true;
        }(started, passed_first_wait));
        task.cancel();
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_TRUE(started);
        EXPECT_FALSE(passed_first_wait);
        EXPECT_TRUE(task.cancelled());
        EXPECT_FALSE(task.error());
    }(loop));
}

TEST(LoopTest, ATaskSpawnedAndCancelledBeforeTheLoopRanStillRunsToItsFirstWaitAndEnds) {
    // An owner that spawns and cancels while the loop is not running (between two runs, or
    // before the first) must still see the task end: it runs up to its first wait, which raises.
    Loop loop;
    bool started = false;
    bool passed_first_wait = false;
    auto task = loop.spawn([](bool& started, bool& passed) -> Awaitable<void> {
        started = true;
        co_await loop::sleep(10s);
        passed = true;
    }(started, passed_first_wait));
    task.cancel();
    EXPECT_EQ(loop.live_tasks(), 1u);
    const bool ended = loop.run_until_complete(
        [](loop::Task task) -> Awaitable<bool> { co_return co_await task.wait_for(5s); }(task));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(started);
    EXPECT_FALSE(passed_first_wait);
    EXPECT_TRUE(task.cancelled());
    EXPECT_FALSE(task.error());
    EXPECT_EQ(loop.live_tasks(), 0u);
}

TEST(LoopTest, CancelAllAndWaitAllReachEveryLiveTask) {
    Loop loop;
    loop.run_until_complete([](Loop& loop) -> Awaitable<void> {
        loop::Event never;
        loop::FifoLock lock;
        auto held = co_await lock.acquire();
        std::vector<loop::Task> tasks;
        tasks.push_back(loop.spawn(loop::sleep(10s)));
        tasks.push_back(loop.spawn(never.wait()));
        tasks.push_back(loop.spawn([](loop::FifoLock& lock) -> Awaitable<void> {
            auto guard = co_await lock.acquire();
        }(lock)));
        tasks.push_back(loop.spawn([](Loop& loop) -> Awaitable<void> {
            co_await loop.offload([] { return 1; });
            co_await loop::sleep(10s);
        }(loop)));
        co_await loop::sleep(20ms);
        EXPECT_EQ(loop.live_tasks(), tasks.size());
        const bool too_early = co_await loop.wait_all(20ms);
        EXPECT_FALSE(too_early);

        loop.cancel_all();
        const bool all_ended = co_await loop.wait_all(2s);
        EXPECT_TRUE(all_ended);
        EXPECT_EQ(loop.live_tasks(), 0u);
        for (const auto& task : tasks) {
            EXPECT_TRUE(task.cancelled());
        }
        held.release();
        EXPECT_FALSE(lock.locked());
    }(loop));
}

TEST(LoopTest, WaitAllAlsoWaitsForTasksStartedMeanwhile) {
    Loop loop;
    loop.run_until_complete([](Loop& loop) -> Awaitable<void> {
        bool second_ended = false;
        loop.spawn([](Loop& loop, bool& second_ended) -> Awaitable<void> {
            co_await loop::sleep(10ms);
            loop.spawn([](bool& ended) -> Awaitable<void> {
                co_await loop::sleep(50ms);
                ended = true;
            }(second_ended));
        }(loop, second_ended));
        const bool all_ended = co_await loop.wait_all(2s);
        EXPECT_TRUE(all_ended);
        EXPECT_TRUE(second_ended);
    }(loop));
}

// A task that ignores its cancellation: after Cancelled it waits on a raw timer, which the
// cancellation no longer reaches, still holding the lock. The loop cannot wind it down and
// destroys it unresumed.
Awaitable<void> stubborn(loop::FifoLock& lock, loop::Event& event) {
    auto guard = co_await lock.acquire();
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    bool cancelled = false;
    try {
        co_await event.wait();
    } catch (const Cancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

TEST(LoopTest, DestroyingTheLoopWithLockHoldersAndWaitersLeavesSafeHandles) {
    std::vector<loop::Task> tasks;
    auto lock = std::make_unique<loop::FifoLock>();
    auto event = std::make_unique<loop::Event>();
    auto loop = std::make_unique<Loop>();
    loop->run_until_complete([](Loop& loop, loop::FifoLock& lock, loop::Event& event,
                                std::vector<loop::Task>& tasks) -> Awaitable<void> {
        tasks.push_back(loop.spawn(stubborn(lock, event)));
        co_await loop::sleep(5ms);
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(loop.spawn([](loop::FifoLock& lock) -> Awaitable<void> {
                auto guard = co_await lock.acquire();
                co_await loop::sleep(10s);
            }(lock)));
        }
        tasks.push_back(loop.spawn(event.wait()));
        co_await loop::sleep(10ms);
    }(*loop, *lock, *event, tasks));

    // The lock and the event go first, while their holder and waiters still wait.
    lock.reset();
    event.reset();
    const auto start = Clock::now();
    loop.reset();
    // The stubborn task's 30 s wait is not waited for.
    EXPECT_LT(Clock::now() - start, 15s);
    for (auto& task : tasks) {
        EXPECT_TRUE(task.ended());
        task.cancel();  // the loop and the frames are gone: this must touch neither
    }
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        EXPECT_TRUE(tasks[i].cancelled()) << i;
    }
}

TEST(LoopTest, QueuedPoolWorkOfACancelledWaiterNeverRuns) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran = 0;
    {
        Loop loop(1);
        loop.run_until_complete([](Loop& loop, std::shared_future<void> released,
                                   std::atomic<int>& ran) -> Awaitable<void> {
            // One job occupies the only pool thread; the others queue behind it.
            auto blocker = [released] { released.wait(); };
            std::vector<loop::Task> waiters;
            waiters.push_back(loop.spawn(loop.offload(std::move(blocker))));
            for (int i = 0; i < 4; ++i) {
                auto work = [&ran] { ++ran; };
                waiters.push_back(loop.spawn(loop.offload(std::move(work))));
            }
            co_await loop::sleep(20ms);
            loop.cancel_all();
            const bool all_ended = co_await loop.wait_all(1s);
            EXPECT_TRUE(all_ended);
        }(loop, released, ran));
        release.set_value();
    }  // joins the pool: the blocker ends, and the queued work of the cancelled waiters is skipped
    EXPECT_EQ(ran, 0);
}

TEST(LoopTest, ABlockingCallThatOutlivesTheLoopIsAbandonedAndItsStopTokenIsStopped) {
    // A call that ignores every limit (a peer that never answers). The loop must go without it,
    // and the call may then go on safely, since it holds only what it shares.
    struct Call {
        std::promise<void> release;
        std::atomic<bool> started = false;
        std::atomic<bool> asked_to_stop = false;
        std::atomic<bool> finished = false;
    };
    const auto call = std::make_shared<Call>();
    std::shared_future<void> released = call->release.get_future().share();
    // Ends the call after a minute in any case, so that a loop that waits for it (the fault
    // this test is about) shows as a failure instead of a hang.
    std::promise<void> loop_gone;
    std::thread watchdog([call, gone = loop_gone.get_future()] {
        gone.wait_for(60s);
        call->release.set_value();
    });

    auto loop = std::make_unique<Loop>(1);
    loop->run_until_complete([](Loop& loop, std::shared_ptr<Call> call,
                                std::shared_future<void> released) -> Awaitable<void> {
        auto work = [call, released](std::stop_token stop) {
            call->started = true;
            released.wait();
            call->asked_to_stop = stop.stop_requested();
            call->finished = true;
        };
        loop.spawn(loop.offload(std::move(work)));
        while (!call->started) {
            co_await loop::sleep(5ms);
        }
    }(*loop, call, released));
    loop.reset();
    const bool finished_before_the_loop_went = call->finished;
    loop_gone.set_value();
    watchdog.join();
    EXPECT_FALSE(finished_before_the_loop_went);
    // The abandoned call ends on its own thread once released, told that nobody waits for it.
    for (int i = 0; i < 1000 && !call->finished; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(call->finished);
    EXPECT_TRUE(call->asked_to_stop);
}

TEST(LoopTest, AFailureOfPostedWorkIsKeptAndDoesNotEndTheRun) {
    Loop loop;
    EXPECT_FALSE(loop.failure());
    const int result = loop.run_until_complete([](Loop& loop) -> Awaitable<int> {
        const Poster poster = loop.poster();
        std::thread([poster] { poster.post([] { throw std::runtime_error("first"); }); }).join();
        co_await loop::sleep(20ms);
        asio::post(loop.context(), [] { throw std::logic_error("second"); });
        co_await loop::sleep(20ms);
        co_return 5;
    }(loop));
    EXPECT_EQ(result, 5);
    ASSERT_TRUE(loop.failure());
    try {
        std::rethrow_exception(loop.failure());
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "first");
    } catch (...) {
        ADD_FAILURE() << "the first failure was not the one kept";
    }
}

}  // namespace
}  // namespace kavrel
