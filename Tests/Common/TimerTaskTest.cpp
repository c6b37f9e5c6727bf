#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Executor.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timer.h"
#include "Common/TimerTask.h"
#include "Support/LogCapture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

// Counts its runs and remembers the thread of the last one.
class CountingTask : public TimerTask
{
public:
    using TimerTask::TimerTask;

    void run() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_runs;
        _lastThread = std::this_thread::get_id();
        _ran.notify_all();
    }

    // Waits (bounded, as a safety net) until the task has run at least `count` times.
    bool waitForRuns(int count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _ran.wait_for(lock, std::chrono::minutes(1), [&] { return _runs >= count; });
    }

    int runs()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _runs;
    }

    std::thread::id lastThread()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lastThread;
    }

private:
    std::mutex _mutex;
    std::condition_variable _ran;
    int _runs = 0;
    std::thread::id _lastThread;
};

class TimerTaskTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        releaseWorker();
        pool->stop();
    }

    // Keeps the pool's only worker busy until `releaseWorker`. While no thread runs the loop, a wait
    // that has expired is not handed to anybody yet, so what the test does to an armed task next is
    // decided before any clock can overtake it.
    void holdWorker()
    {
        auto held = std::make_shared<std::promise<void>>();
        auto heldDone = held->get_future();
        executors::Asio(pool).schedule([held, released = released] {
            held->set_value();
            released.wait();
        });
        heldDone.wait();
    }

    void releaseWorker()
    {
        if (!isReleased) {
            isReleased = true;
            release.set_value();
        }
    }

    // Arms a marker task after `delay` and waits until it ran. Timers complete in deadline order
    // and the pool has one worker, so every wait due before the marker has been handled by then.
    void drainAfter(std::chrono::milliseconds delay)
    {
        auto marker = std::make_shared<CountingTask>(pool);
        marker->scheduleAfter(delay);
        ASSERT_TRUE(marker->waitForRuns(1));
    }

    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool isReleased = false;
};

TEST_F(TimerTaskTest, ZeroDelayRunsOnAPoolThread)
{
    auto task = std::make_shared<CountingTask>(pool);
    task->scheduleAfter(0ms);
    ASSERT_TRUE(task->waitForRuns(1));
    EXPECT_NE(task->lastThread(), std::this_thread::get_id());

    task->scheduleAfter(0ms);  // it can be armed again after it ran
    EXPECT_TRUE(task->waitForRuns(2));
}

TEST_F(TimerTaskTest, RearmingReplacesTheEarlierWait)
{
    auto task = std::make_shared<CountingTask>(pool);
    holdWorker();
    task->scheduleAfter(0ms);
    task->scheduleAfter(1h);
    releaseWorker();
    drainAfter(1ms);
    EXPECT_EQ(task->runs(), 0);

    task->scheduleAfter(0ms);
    ASSERT_TRUE(task->waitForRuns(1));
    drainAfter(1ms);
    EXPECT_EQ(task->runs(), 1);
}

TEST_F(TimerTaskTest, CancelPreventsTheRun)
{
    auto task = std::make_shared<CountingTask>(pool);
    holdWorker();
    task->scheduleAfter(0ms);
    task->cancel();
    releaseWorker();
    drainAfter(1ms);
    EXPECT_EQ(task->runs(), 0);
}

TEST_F(TimerTaskTest, DestroyedArmedTaskNeverRunsAndReturnsItsTimer)
{
    std::atomic<int> runs{0};
    struct Flagging : TimerTask
    {
        Flagging(const std::shared_ptr<AbstractExecutor>& pool, std::atomic<int>& runs) : TimerTask(pool), runs(runs) {}
        void run() override { ++runs; }
        std::atomic<int>& runs;
    };
    auto task = std::make_shared<Flagging>(pool, runs);
    holdWorker();
    task->scheduleAfter(0ms);
    task.reset();
    releaseWorker();
    drainAfter(1ms);
    EXPECT_EQ(runs, 0);

    // A pool without workers, where no handler can hold a task alive: the timer goes back at once.
    auto idle = std::make_shared<ThreadedExecutor>(0);
    auto armed = std::make_shared<Flagging>(idle, runs);
    armed->scheduleAfter(1h);
    armed.reset();
    test::LogCapture log;
    idle->stop();
    EXPECT_TRUE(log.contains("Killing pending timers: 0"));
}

TEST_F(TimerTaskTest, EverythingIsANoOpAfterThePoolStopped)
{
    auto task = std::make_shared<CountingTask>(pool);
    task->scheduleAfter(1h);
    std::weak_ptr<ThreadedExecutor> weakPool = pool;
    pool->stop();
    task->scheduleAfter(0ms);
    task->cancel();
    EXPECT_EQ(task->runs(), 0);  // no thread is left to run it

    // The pool may go before the task, which then has nothing to return its timer to.
    pool.reset();
    EXPECT_TRUE(weakPool.expired());
    EXPECT_NO_THROW(task.reset());
    pool = std::make_shared<ThreadedExecutor>(1);  // for TearDown
}

TEST(TimerTask, ArmingCancellingAndDroppingFromManyThreadsIsSafe)
{
    auto busy = std::make_shared<ThreadedExecutor>(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([busy] {
            for (int i = 0; i < 100; ++i) {
                auto task = std::make_shared<CountingTask>(busy);
                task->scheduleAfter(std::chrono::milliseconds(i % 2));
                if (i % 3 == 0) {
                    task->cancel();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    busy->stop();
}

TEST(Timer, ExpirySettersCancelPendingWaits)
{
    auto pool = std::make_shared<ThreadedExecutor>(1);
    auto timer = pool->allocateTimer().lock();
    ASSERT_TRUE(timer);

    std::promise<boost::system::error_code> first;
    timer->expires_after(1h);
    timer->async_wait([&](const boost::system::error_code& ec) { first.set_value(ec); });
    EXPECT_EQ(timer->expires_from_now(10ms), 1u);
    EXPECT_EQ(first.get_future().get(), boost::asio::error::operation_aborted);

    std::promise<boost::system::error_code> second;
    timer->async_wait([&](const boost::system::error_code& ec) { second.set_value(ec); });
    EXPECT_EQ(second.get_future().get(), boost::system::error_code());

    const auto when = Timer::clock::now() + 1h;
    timer->expires_at(when);
    EXPECT_EQ(timer->expiry(), when);
    std::promise<boost::system::error_code> third;
    timer->async_wait([&](const boost::system::error_code& ec) { third.set_value(ec); });
    EXPECT_EQ(timer->cancel(), 1u);
    EXPECT_EQ(third.get_future().get(), boost::asio::error::operation_aborted);
    EXPECT_EQ(timer->cancel(), 0u);

    timer.reset();
    pool->stop();
}

}  // namespace
}  // namespace lumo
