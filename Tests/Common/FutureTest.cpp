/*
 * Tests for lumo::promise and future: a promise settles a shared state with a value or an
 * exception, and `then` attaches that state's one continuation and answers a new future for its
 * result. A continuation runs on the thread that settles the state, or at once inside `then` when
 * the state is already settled, unless the promise was given an executor, which then schedules
 * every link of the chain. get(timeout) answers an empty optional (false for void) while pending,
 * rethrows a failure, or answers the value. Further cases cover settling twice, dropped promises,
 * rejected futures, cancel functions, executors that never run a task, and the death checks for a
 * second `then` or an empty future.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Executor.h"
#include "Common/TFuture.h"
#include "Common/ThreadedExecutor.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

// Runs `f` and answers what it throws, or "no exception".
std::string failureText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Future, InlineHandlerRunsOnTheCompletingThreadAndChainsValues)
{
    promise<int> p;
    std::thread::id ranOn;
    auto chained = p.get_future()
                       .then([&](int v) {
                           ranOn = std::this_thread::get_id();
                           return v * 2;
                       })
                       .then([](int v) { return std::to_string(v); });
    // get(0ms) does not wait: a pending future answers an empty optional.
    EXPECT_FALSE(chained.get(0ms).has_value());  // pending until the promise is set

    std::thread completer([&] { p.set_value(21); });
    const auto completerId = completer.get_id();
    completer.join();

    // No executor was given, so the first handler ran on the thread that set the value.
    EXPECT_EQ(ranOn, completerId);
    // 21 doubled is 42, turned into "42" by the second link.
    EXPECT_EQ(chained.get(0ms).value(), "42");
}

TEST(Future, ThenOnACompletedFutureRunsAtOnceOnTheCallingThread)
{
    promise<std::string> p;
    p.set_value("ready");
    std::thread::id ranOn;
    std::string seen;
    auto done = p.get_future().then([&](const std::string& v) {
        ranOn = std::this_thread::get_id();
        seen = v;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seen, "ready");
    EXPECT_TRUE(done.get(0ms));
}

TEST(Future, FailureRunsDownTheWholeChainWithoutCallingHandlers)
{
    promise<int> p;
    int calls = 0;
    auto end = p.get_future()
                   .then([&](int v) { return ++calls + v; })
                   .then([&](int v) { return ++calls + v; })
                   .then([&](int) { ++calls; });
    // The failure passes through all three links without calling any handler, and `end` rethrows
    // it.
    p.set_exception(std::logic_error("broken"));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(failureText([&] { end.get(0ms); }), "broken");
}

TEST(Future, FailureHandlerHearsTheFailureOnceAndTheChainStillFails)
{
    // Rethrows the exception_ptr only to read its message.
    auto message = [](const std::exception_ptr& error) { return failureText([&] { std::rethrow_exception(error); }); };
    // Failed before and after `then`; a value calls the handler and not the failure handler;
    // one that throws does not stop the failure from running on.
    for (const bool failFirst : {true, false}) {
        promise<int> p;
        if (failFirst) {
            p.set_exception(std::logic_error("broken"));
        }
        std::vector<std::string> heard;
        int calls = 0;
        // The second argument is a failure handler; it hears the failure whether the state failed
        // before or after `then`.
        auto end = p.get_future().then([&](int) { ++calls; },
                                        [&](const std::exception_ptr& error) {
                                            heard.push_back(message(error));
                                            throw std::runtime_error("ignored");
                                        });
        if (!failFirst) {
            p.set_exception(std::logic_error("broken"));
        }
        // The later failure "again" does not reach the failure handler: `heard` holds only
        // "broken", and `end` still fails.
        p.set_exception(std::logic_error("again"));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(heard, std::vector<std::string>{"broken"}) << failFirst;
        EXPECT_NE(failureText([&] { end.get(0ms); }), "no exception");
    }

    promise<int> ok;
    int failures = 0;
    int value = 0;
    // With a value, only the first handler runs.
    ok.get_future().then([&](int v) { value = v; }, [&](const std::exception_ptr&) { ++failures; });
    ok.set_value(7);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(failures, 0);
}

TEST(Future, ThrowingHandlerFailsOnlyItsOwnFuture)
{
    promise<int> p;
    auto source = p.get_future();
    // A throwing handler fails the future it answers; `source` keeps its value 5, and `after`
    // fails with the same error without running its handler.
    auto failed = source.then([](int) -> int { throw std::runtime_error("handler failed"); });
    auto after = failed.then([](int v) { return v + 1; });
    p.set_value(5);
    EXPECT_EQ(source.get(0ms).value(), 5);
    EXPECT_EQ(failureText([&] { failed.get(0ms); }), "handler failed");
    EXPECT_EQ(failureText([&] { after.get(0ms); }), "handler failed");
}

TEST(Future, GetTimesOutRethrowsOrCopies)
{
    promise<int> pending;
    EXPECT_FALSE(pending.get_future().get(10ms).has_value());

    promise<int> failed;
    failed.set_exception(std::logic_error("no"));
    // get_future can be called again on the same promise; each future sees the settled state.
    EXPECT_EQ(failureText([&] { failed.get_future().get(10s); }), "no");

    promise<int> done;
    done.set_value(3);
    EXPECT_EQ(done.get_future().get(10s).value(), 3);

    promise<void> doneVoid;
    // A pending void future answers false, and true once set.
    EXPECT_FALSE(doneVoid.get_future().get(1ms));
    doneVoid.set_value();
    EXPECT_TRUE(doneVoid.get_future().get(0ms));
}

TEST(Future, GetWakesWhenAnotherThreadSetsTheValue)
{
    promise<int> p;
    auto f = p.get_future();
    std::thread setter([&] { p.set_value(9); });
    EXPECT_EQ(f.get(10s).value(), 9);
    setter.join();
}

TEST(Future, SecondResultReplacesTheFirstAndReachesTheContinuationAgain)
{
    promise<int> p;
    std::vector<int> seen;
    auto f = p.get_future();
    f.then([&](int v) { seen.push_back(v); });
    p.set_value(1);
    // Settling again replaces the value and runs the continuation a second time, so it sees 1 and
    // then 2.
    p.set_value(2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(f.get(0ms).value(), 2);
}

// A continuation is the caller's own code: it may settle its own promise again or take locks that
// a thread settling another promise holds, so it must run outside the state's lock. Run on a
// thread of its own so that a regression shows as a failure rather than a hung suite.
TEST(Future, ContinuationsRunOutsideTheStateLock)
{
    // Shared and atomic because the detached thread may outlive this test; the loop gives it up to
    // 3000 × 10 ms = 30 s.
    auto done = std::make_shared<std::atomic<int>>(0);
    std::thread([done] {
        promise<int> p;
        p.get_future().then([&p, done](int v) {
            if (v == 1) {
                p.set_value(2);  // reaches this continuation again, from inside it
            } else {
                ++*done;
            }
        });
        p.set_value(1);

        promise<int> q;
        auto g = q.get_future();
        q.set_value(1);
        // `q` is already settled, so the handler runs inside `then`; its own set_value(2) runs it
        // again, and `done` reaches 2 only when both second runs happen.
        g.then([&q, done](int v) {
            if (v == 1) {
                q.set_value(2);  // attached to a settled future: runs inside `then`
            } else {
                ++*done;
            }
        });
    }).detach();
    for (int i = 0; i < 3000 && done->load() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(done->load(), 2);
}

TEST(Future, DroppedPromiseLeavesTheFuturePending)
{
    future<int> f;
    {
        promise<int> p;
        f = p.get_future();
    }
    // Dropping the promise does not fail the future; it stays pending.
    EXPECT_FALSE(f.get(1ms).has_value());
}

TEST(Future, RejectedFutureIsFailedAndItsCancelDoesNothing)
{
    auto rejected = rejectedFuture<int>(std::logic_error("Empty request"));
    EXPECT_EQ(failureText([&] { rejected.get(0ms); }), "Empty request");
    // The future is already failed, and cancel changes nothing: `then` still skips its handler and
    // passes the failure on.
    rejected.cancel();
    bool called = false;
    auto chained = rejected.then([&](int) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(failureText([&] { chained.get(0ms); }), "Empty request");
}

TEST(Future, CancelFunctionTravelsAlongTheChainAndIsDroppedOnConversion)
{
    promise<int> p;
    int cancels = 0;
    auto first = p.get_cancellable_future([&] { ++cancels; });
    auto last = first.then([](int v) { return v + 1; }).then([](int v) { return v + 1; });
    // The cancel function travels along the chain, so cancelling the last link and the first both
    // call it: two calls.
    last.cancel();
    first.cancel();
    EXPECT_EQ(cancels, 2);

    future<int> plain = last;
    p.set_value(1);
    // Converting to a plain future drops the cancel function but keeps the value: 1 + 1 + 1 = 3.
    EXPECT_EQ(plain.get(0ms).value(), 3);
}

TEST(Future, ThenRacingWithSetValueRunsTheHandlerExactlyOnce)
{
    for (int round = 0; round < 500; ++round) {
        promise<int> p;
        auto f = p.get_future();
        std::atomic<int> calls{0};
        // The setter races `then`; either order must call the handler exactly once with that
        // round's value.
        std::thread setter([&] { p.set_value(round); });
        auto next = f.then([&](int v) {
            ++calls;
            return v;
        });
        setter.join();
        ASSERT_EQ(next.get(10s).value(), round);
        ASSERT_EQ(calls, 1);
    }
}

TEST(Future, AsioExecutorRunsContinuationsOnThePool)
{
    auto pool = std::make_shared<ThreadedExecutor>(2, "fut");
    promise<int> p(std::make_shared<executors::Asio>(pool));
    std::thread::id ranOn;
    auto f = p.get_future()
                 .then([&](int v) {
                     ranOn = std::this_thread::get_id();
                     return v + 1;
                 })
                 .then([](int v) { return v * 10; });
    p.set_value(1);
    // Both links run on the pool: (1 + 1) × 10 = 20.
    EXPECT_EQ(f.get(10s).value(), 20);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    pool->stop();
}

TEST(Future, AContinuationThePoolNeverRunsFailsTheRestOfTheChain)
{
    // A pool that is gone drops the continuation at once; a stopped one keeps it until it is
    // destroyed. Either way the chain is answered (failed) instead of pending for ever, and a
    // failure handler further down hears it.
    for (const bool goneFirst : {true, false}) {
        SCOPED_TRACE(goneFirst ? "pool gone" : "pool stopped, destroyed later");
        auto pool = std::make_shared<ThreadedExecutor>(1, "fut");
        promise<int> p(std::make_shared<executors::Asio>(pool));
        bool called = false;
        std::string heard;
        auto last = p.get_future()
                        .then([&](int v) {
                            called = true;
                            return v;
                        })
                        .then([](int v) { return v; },
                              [&](const std::exception_ptr& e) { heard = failureText([&] { std::rethrow_exception(e); }); });
        // With the pool stopped, the first link is never run; in both cases the chain fails with
        // TaskDropped, and the failure handler on the second link hears it.
        pool->stop();
        if (goneFirst) {
            pool.reset();
        }
        p.set_value(1);
        if (!goneFirst) {
            // A stopped pool that still exists keeps the task, so the chain stays pending until
            // the pool is destroyed.
            EXPECT_FALSE(last.get(0ms).has_value());
            pool.reset();
        }
        EXPECT_FALSE(called);
        EXPECT_EQ(failureText([&] { last.get(0ms); }), TaskDropped().what());
        EXPECT_EQ(heard, TaskDropped().what());
    }
}

/// Queues its tasks; the test runs them.
class QueueingExecutor final : public ITExecutor
{
public:
    // Tasks wait here; runAll runs them in queue order, including tasks added while it runs.
    void schedule(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll()
    {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> tasks;
};

TEST(Future, EveryStateOfAChainKeepsItsExecutorUntilTheChainIsGone)
{
    auto executor = std::make_shared<QueueingExecutor>();
    auto& queue = *executor;
    const std::weak_ptr<QueueingExecutor> held = executor;
    future<int> last;
    {
        // The promise holds the only reference that the test made.
        promise<int> p(std::move(executor));
        auto first = p.get_future().then([](int v) { return v + 1; });
        p.set_value(1);
        last = first.then([](int v) { return v * 10; });
    }
    // Neither the promise nor its maker holds the executor any more; the queued task and the
    // states of the chain do, and the second link schedules through it when the first is done.
    ASSERT_FALSE(held.expired());
    // Runs the first link (1 + 1 = 2), which then schedules the second (2 × 10 = 20) on the same
    // queue.
    queue.runAll();
    EXPECT_EQ(last.get(0ms).value_or(0), 20);
    last = future<int>();
    // Dropping the last future frees the chain's states, and with them the executor.
    EXPECT_TRUE(held.expired()) << "the chain let its executor go";
}

TEST(FutureDeathTest, ASecondThenOrAnEmptyFutureStopsTheProcess)
{
    // Each death statement then runs in a freshly started copy of the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    promise<int> source;
    const auto future = source.get_future();
    future.then([](int) {});
    // Replacing the first handler silently would leave whoever waits on it waiting for ever.
    EXPECT_DEATH(future.then([](int) {}), "check failed: !_cont");
    // A second future over the same source shares the state whose continuation is already set, so
    // its `then` stops the process too.
    const auto cancellable = source.get_cancellable_future([] {});
    EXPECT_DEATH(cancellable.then([](int) {}), "check failed: !_cont");

    // A default future has no state, so both `then` and `get` stop the process.
    EXPECT_DEATH(lumo::future<int>().then([](int) {}), "check failed: _state");
    EXPECT_DEATH((void)lumo::future<int>().get(1ms), "check failed: _state");
}

}  // namespace
}  // namespace lumo
