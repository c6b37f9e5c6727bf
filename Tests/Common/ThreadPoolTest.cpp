/*
 * Exercises ThreadedExecutor and the executors that schedule onto it. It covers worker naming and
 * logging, stop order and repeated stops, throwing tasks, and pools with no workers. It also
 * covers tasks scheduled after stop, lending and returning of timers and strands, and a worker
 * that destroys its own pool. Most tests read the pool's lines by the prefix
 * "ThreadedExecutor.Impl" through LogCapture. runOnPool lets a test wait for a task and take its
 * result.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include "Common/Executor.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timer.h"
#include "Support/LogCapture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// The prefix under which the pool writes its own lines.
const std::string POOL = "ThreadedExecutor.Impl";

// A Boost exception that is no std::exception.
struct BoostOnlyError : virtual boost::exception
{
};

// Waits for a task posted to the pool to run and hands back what it returned.
template <typename F>
auto runOnPool(executors::Asio& executor, F f)
{
    // The promise is shared so the task's copy owns it; get() blocks the caller until the task has
    // set the value.
    auto done = std::make_shared<std::promise<decltype(f())>>();
    executor.schedule([done, f] { done->set_value(f()); });
    return done->get_future().get();
}

TEST(ThreadPool, WorkersAreNamedAndLogTheirLife)
{
    LogCapture log;
    auto pool = std::make_shared<ThreadedExecutor>(2, "-x");
    executors::Asio onPool(pool);
    const std::string osName = runOnPool(onPool, [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    });
    // Thread names are limited to 15 visible characters, so the index and suffix are cut off and
    // only a prefix of "ThreadedExecutor" remains.
    EXPECT_EQ(osName, std::string("ThreadedExecutor").substr(0, 15));
    pool->stop();

    std::ostringstream address;
    address << static_cast<const void*>(pool.get());
    const auto messages = log.messages(POOL);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "created");
    EXPECT_EQ(messages[1], "Creating 2 threads in the executor pool");
    for (const char* index : {"0", "1"}) {
        // The log keeps the full name: base, index, "@", the pool's address and the suffix given
        // to the constructor.
        const std::string full = std::string("ThreadedExecutor") + index + "@" + address.str() + "-x";
        EXPECT_TRUE(log.contains("Starting " + full)) << full;
        EXPECT_TRUE(log.contains("Exiting " + full)) << full;
    }
}

TEST(ThreadPool, StopWritesItsLinesInOrderAndASecondStopChangesNothing)
{
    auto pool = std::make_shared<ThreadedExecutor>(3);
    // One timer and two strands are lent out, which matches the counts 1 and 2 in the first stop's
    // lines.
    auto lentTimer = pool->allocateTimer();
    auto lentStrand = pool->allocateStrand();
    pool->allocateStrand();

    LogCapture log;
    pool->stop();
    const std::vector<std::string> firstStop = {
        "Stopping io_context",       "Killing pending timers: 1",  "Joining worker threads: 3",
        "Stopped executor pool",     "Killing pending strands: 2", "Executor stopped",
    };
    auto stopLines = [&] {
        std::vector<std::string> lines;
        for (const auto& m : log.messages(POOL)) {
            // Workers' Starting and Exiting lines can fall anywhere between the stop lines, so
            // they are filtered out before the order is compared.
            if (m.rfind("Exiting", 0) != 0 && m.rfind("Starting", 0) != 0) {  // worker lines interleave
                lines.push_back(m);
            }
        }
        return lines;
    };
    EXPECT_EQ(stopLines(), firstStop);
    // Stopping releases what was lent, so the weak handles expire.
    EXPECT_TRUE(lentTimer.expired());
    EXPECT_TRUE(lentStrand.expired());

    log.clear();
    // A second stop writes the same sequence, with every count at zero.
    pool->stop();
    const std::vector<std::string> secondStop = {
        "Stopping io_context",       "Killing pending timers: 0",  "Joining worker threads: 0",
        "Stopped executor pool",     "Killing pending strands: 0", "Executor stopped",
    };
    EXPECT_EQ(stopLines(), secondStop);
}

TEST(ThreadPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn)
{
    LogCapture log;
    auto pool = std::make_shared<ThreadedExecutor>(1);
    executors::Asio onPool(pool);
    // The worker's id is recorded to show that the same thread survives the three throwing tasks.
    const auto worker = runOnPool(onPool, [] { return std::this_thread::get_id(); });

    onPool.schedule([] { throw std::runtime_error("task broke"); });
    onPool.schedule([] { throw 42; });
    onPool.schedule([] { throw BoostOnlyError(); });
    EXPECT_EQ(runOnPool(onPool, [] { return std::this_thread::get_id(); }), worker);
    pool->stop();

    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
        if (line.level == spdlog::level::err) {
            // Keeps the text after "ThreadedExecutor.Impl | "; the +3 is the length of " | ".
            errors.push_back(line.text.substr(line.text.find(POOL + " | ") + POOL.size() + 3));
        }
    }
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "Std Exception: task broke");
    // Exceptions that are not std::exception are logged with a header followed by diagnostic
    // details, so only the header is checked.
    EXPECT_EQ(errors[1].rfind("Unknown exception, diagnostic information follows:\n", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("Unknown boost exception, diagnostic information follows:\n", 0), 0u) << errors[2];
}

TEST(ThreadPool, ZeroThreadsLeaveTasksQueuedUntilThePoolFreesThemUnrun)
{
    LogCapture log;
    // With zero workers nothing ever runs the queue.
    auto pool = std::make_shared<ThreadedExecutor>(0);
    executors::Asio onPool(pool);
    std::atomic<bool> ran{false};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTask = held;
    onPool.schedule([&ran, held = std::move(held)] { ran = true; });
    pool->stop();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(log.contains("Joining worker threads: 0"));
    // After stop, the unrun task is still stored with its capture; only destroying the pool frees
    // it, unrun.
    EXPECT_FALSE(heldByTask.expired());
    pool.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(heldByTask.expired());
}

TEST(ThreadPool, SyncRunsBeforeReturningAndAsioReturnsBeforeRunning)
{
    bool ranInline = false;
    // Sync runs the task in the caller before schedule returns, and get() always returns the same
    // instance.
    executors::Sync::get().schedule([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);
    EXPECT_EQ(&executors::Sync::get(), &executors::Sync::get());

    auto pool = std::make_shared<ThreadedExecutor>(1);
    executors::Asio onPool(pool);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> ran{false};
    onPool.schedule([gate, &ran] {
        gate.wait();
        ran = true;
    });
    EXPECT_FALSE(ran);  // the task is blocked until released, so schedule returned first
    release.set_value();
    // This task queues behind the gated one on the single worker, so by the time it returns the
    // gated task has finished.
    runOnPool(onPool, [] { return 0; });
    EXPECT_TRUE(ran);
    pool->stop();
}

TEST(ThreadPool, TasksAfterStopOrAfterThePoolIsGoneNeverRun)
{
    std::atomic<int> ran{0};
    auto pool = std::make_shared<ThreadedExecutor>(1);
    executors::Asio onPool(pool);
    pool->stop();
    // Neither a stopped pool nor one whose last outside reference is gone runs the task.
    onPool.schedule([&] { ++ran; });
    pool.reset();
    onPool.schedule([&] { ++ran; });
    EXPECT_EQ(ran, 0);
}

TEST(ThreadPool, ReturningTimersAndStrandsDropsThemAndIgnoresTheExpired)
{
    auto pool = std::make_shared<ThreadedExecutor>(1);
    auto timer = pool->allocateTimer();
    auto strand = pool->allocateStrand();
    ASSERT_FALSE(timer.expired());
    ASSERT_FALSE(strand.expired());

    // Returning a lent timer or strand drops the pool's reference, so the weak handle expires;
    // returning an expired or empty handle again is ignored.
    pool->deallocateTimer(timer);
    pool->deallocateStrand(strand);
    EXPECT_TRUE(timer.expired());
    EXPECT_TRUE(strand.expired());
    pool->deallocateTimer(timer);  // already returned: nothing happens
    pool->deallocateStrand(strand);
    pool->deallocateTimer({});

    LogCapture log;
    pool->stop();
    EXPECT_TRUE(log.contains("Killing pending timers: 0"));
    EXPECT_TRUE(log.contains("Killing pending strands: 0"));
}

// A task may stop its own pool and drop the last reference to it: its worker is let go rather than
// joined, and what it needs to leave the loop stays alive until it has left (a sanitizer build reports
// any use of the freed pool). No log capture here: the let-go worker logs until its very end, with
// nothing to order that against the capture's destruction.
TEST(ThreadPool, WorkerMayStopAndDestroyItsOwnPool)
{
    auto pool = std::make_shared<ThreadedExecutor>(2);
    auto worker = std::make_shared<std::promise<pid_t>>();
    // The task keeps its own reference, so after pool.reset() below it holds the last one.
    executors::Asio(pool).schedule([owner = pool, worker]() mutable {
        owner->stop();
        owner.reset();  // the last reference: the pool object is destroyed on its own worker
        worker->set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    });
    pool.reset();
    // The kernel thread id is taken because /proc/self/task lists threads by that id.
    const pid_t tid = worker->get_future().get();

    // The worker's own end is the event: its entry in the process's thread list goes away.
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 seconds until the worker's entry disappears.
    while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(access(entry.c_str(), F_OK), 0) << "the worker that stopped its pool never left";
}

TEST(ThreadPool, DestroyingARunningPoolLogsAnErrorAndStillStopsIt)
{
    LogCapture log;
    {
        // Destroyed while running with 2 workers; the 2 appears at the end of the error line.
        ThreadedExecutor pool(2);
    }
    EXPECT_TRUE(log.contains("Must be stopped, but not stopped yet! 2"));
}

TEST(ThreadPool, StoppedPoolDestroysQuietly)
{
    LogCapture log;
    {
        ThreadedExecutor pool(1);
        pool.stop();
    }
    // A stopped pool writes only "destroyed" when it goes away.
    EXPECT_TRUE(log.contains(POOL + " | destroyed"));
    EXPECT_FALSE(log.contains("Must be stopped"));
}

}  // namespace
}  // namespace lumo
