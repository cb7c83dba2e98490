#include "core/loop.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST(LoopTest, CancellationIsSeenAtTheNextWait) {
    Loop loop;
    loop.run_until_complete([&]() -> Awaitable<void> {
        loop::Event go;
        bool reached_sleep = false;
        auto task = loop.spawn([](loop::Event& go, bool& reached_sleep) -> Awaitable<void> {
            co_await go.wait();
            // Cancelled while it was not waiting on anything cancellable: the next wait raises.
            reached_sleep = true;
            co_await loop::sleep(10s);
        }(go, reached_sleep));
        co_await loop::sleep(5ms);
        go.set();
        task.cancel();
        EXPECT_TRUE(co_await task.wait_for(1s));
        EXPECT_TRUE(task.cancelled());
        EXPECT_TRUE(reached_sleep);
    }());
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

}  // namespace
}  // namespace kavrel
