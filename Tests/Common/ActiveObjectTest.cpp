/*
 * Tests for ActiveObject, which queues each call made through an ActiveMethod member, runs the
 * queued calls one at a time on the host's strand over a shared ThreadedExecutor, and answers each
 * call with a lumo::future<void>. Recorder is the host: each public method forwards to an
 * ActiveMethod bound to a private Impl, and the Impl bodies record text, throw, or hold the strand
 * until the fixture's `release` promise is set. The fixture's blockStrand parks one running call,
 * so later calls stay queued while a test stops the host, drops its owner or destroys the pool.
 * TearDown sets `release` and stops the pool, so no worker is left waiting.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ActiveObject.h"
#include "Common/ThreadedExecutor.h"
#include "Support/LogCapture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds and answers the exception's message; "no exception" covers both a
// completed call and one still pending, since get answers false on a timeout instead of throwing.
std::string failureText(const future<void>& f)
{
    try {
        f.get(10s);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// A host that records its calls; `recordImpl` checks that no two calls ever overlap.
class Recorder : public ActiveObject<Recorder>, public std::enable_shared_from_this<Recorder>
{
public:
    // Every Recorder made in a test runs over the same pool.
    explicit Recorder(const std::shared_ptr<AbstractExecutor>& pool) : ActiveObject<Recorder>(pool) {}

    future<void> record(const std::string& text) { return _record(text); }
    future<void> recordThenQueue(const std::string& first, const std::string& second)
    {
        return _recordThenQueue(first, second);
    }
    future<void> fail(const std::string& text) { return _fail(text); }
    // Holds the strand until `gate` opens; `started` tells that the call is running.
    future<void> block(std::shared_ptr<std::promise<void>> started, std::shared_future<void> gate)
    {
        return _block(std::move(started), std::move(gate));
    }
    // After this, new calls fail at once with "Active object is shutting down", and calls already
    // queued fail with "Host object is deleted"
    // (CallsAfterShutdownBeginsAreRefusedAndQueuedOnesFail).
    void stop() { markShuttingDown(); }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    // Written only by recordImpl; tests read it once the last awaited call has completed.
    bool overlapped = false;
    // Assigned on the strand inside recordThenQueueImpl; read only after that call's own future is
    // done.
    future<void> innerDone;

private:
    void recordImpl(const std::string& text)
    {
        // exchange answers the earlier flag, so a call that enters before another has reset
        // `_running` sees true.
        if (_running.exchange(true)) {
            overlapped = true;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.push_back(text);
        }
        _running = false;
    }

    void recordThenQueueImpl(const std::string& first, const std::string& second)
    {
        recordImpl(first);
        // Queued from inside a running call, so it cannot start until this call returns; "outer
        // returns" is therefore recorded before "inner".
        innerDone = record(second);
        recordImpl(first + " returns");
    }

    // The exception leaves the strand: the call is logged, its future stays pending and the host
    // keeps running (ThrowingCallIsLoggedLeftPendingAndLaterCallsRun).
    void failImpl(const std::string& text) { throw std::runtime_error(text); }
    void blockImpl(std::shared_ptr<std::promise<void>> started, std::shared_future<void> gate)
    {
        // Signalled before waiting, so blockStrand returns only once this call holds the strand.
        started->set_value();
        gate.wait();
    }

    std::mutex _mutex;
    std::vector<std::string> _calls;
    std::atomic<bool> _running{false};

    ActiveMethod<void (Recorder::*)(const std::string&)> _record{this, &Recorder::recordImpl};
    ActiveMethod<void (Recorder::*)(const std::string&, const std::string&)> _recordThenQueue{
        this, &Recorder::recordThenQueueImpl};
    ActiveMethod<void (Recorder::*)(const std::string&)> _fail{this, &Recorder::failImpl};
    ActiveMethod<void (Recorder::*)(std::shared_ptr<std::promise<void>>, std::shared_future<void>)> _block{
        this, &Recorder::blockImpl};
};

class ActiveObjectTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        try {
            // A test that already set `release` makes this throw future_error, which is ignored.
            release.set_value();  // never leave a worker blocked when a check failed early
        } catch (const std::future_error&) {
        }
        // Stopped only after `release`, so a blocked worker can finish its call.
        pool->stop();
    }

    // Blocks `host`'s strand with a running call until `release` is set.
    future<void> blockStrand(Recorder& host)
    {
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        auto blocked = host.block(started, release.get_future().share());
        // Waits until the block call is running, so calls made afterwards queue behind it instead
        // of racing it.
        running.wait();
        return blocked;
    }

    std::promise<void> release;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4);
};

TEST_F(ActiveObjectTest, CallsRunOneAtATimeInCallOrder)
{
    auto host = std::make_shared<Recorder>(pool);
    std::vector<std::string> expected;
    future<void> last;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::to_string(i));
        last = host->record(expected.back());
    }
    // Only the last of the 200 calls is awaited: calls run in order, one at a time, so all earlier
    // ones are done by then.
    EXPECT_TRUE(last.get(10s));
    EXPECT_EQ(host->calls(), expected);
    EXPECT_FALSE(host->overlapped);
}

TEST_F(ActiveObjectTest, CallsFromManyThreadsKeepEachThreadsOrder)
{
    auto host = std::make_shared<Recorder>(pool);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([host, t] {
            for (int i = 0; i < 100; ++i) {
                host->record(std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    // Queued after every caller has joined, so when it completes all 400 calls have run; as the
    // 401st entry it is left out of the order check.
    EXPECT_TRUE(host->record("end").get(10s));
    std::vector<int> next(4, 0);
    const auto calls = host->calls();
    ASSERT_EQ(calls.size(), 401u);
    for (size_t k = 0; k + 1 < calls.size(); ++k) {
        // Entries read "t:i"; the first character names the thread and the text after the colon
        // must count up from 0 for each thread.
        const int t = std::stoi(calls[k].substr(0, 1));
        EXPECT_EQ(std::stoi(calls[k].substr(2)), next[t]++) << calls[k];
    }
    EXPECT_FALSE(host->overlapped);
}

TEST_F(ActiveObjectTest, CallFromInsideACallIsQueuedBehindIt)
{
    auto host = std::make_shared<Recorder>(pool);
    EXPECT_TRUE(host->recordThenQueue("outer", "inner").get(10s));
    EXPECT_TRUE(host->innerDone.get(10s));
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"outer", "outer returns", "inner"}));
}

TEST_F(ActiveObjectTest, ABlockedObjectHoldsUpNoOtherObject)
{
    auto stuck = std::make_shared<Recorder>(pool);
    auto blocked = blockStrand(*stuck);
    // Many objects made one after another: had strands come from a shared fixed set, some of them
    // would share the blocked one's queue and never run.
    for (int i = 0; i < 2000; ++i) {
        auto other = std::make_shared<Recorder>(pool);
        ASSERT_TRUE(other->record("x").get(10s)) << "object " << i;
    }
    release.set_value();
    EXPECT_TRUE(blocked.get(10s));
}

TEST_F(ActiveObjectTest, CallsAfterShutdownBeginsAreRefusedAndQueuedOnesFail)
{
    auto host = std::make_shared<Recorder>(pool);
    // The blocked call is running; "queued" waits behind it when stop is called, and "refused"
    // comes after.
    auto blocked = blockStrand(*host);
    auto queued = host->record("queued");
    host->stop();
    auto refused = host->record("refused");
    EXPECT_EQ(failureText(refused), "Active object is shutting down");

    release.set_value();
    EXPECT_TRUE(blocked.get(10s));  // it was already running
    EXPECT_EQ(failureText(queued), "Host object is deleted");
    // `block` records nothing and the queued call never ran, so no text was recorded.
    EXPECT_TRUE(host->calls().empty());
}

TEST_F(ActiveObjectTest, AnObjectThatOutlivesItsPoolRefusesCallsAndGoesSafely)
{
    auto host = std::make_shared<Recorder>(pool);
    pool->stop();
    pool.reset();  // the io_context behind the host's strand is gone
    pool = std::make_shared<ThreadedExecutor>(1);  // for TearDown
    // The host's pool is gone; the call is refused at once rather than queued.
    EXPECT_EQ(failureText(host->record("late")), "Active object is shutting down");
    host.reset();  // under ASan: no read of the gone strand service
}

TEST_F(ActiveObjectTest, ACallThePoolNeverRunsFailsWhenThePoolIsDestroyed)
{
    auto host = std::make_shared<Recorder>(pool);
    auto blocked = blockStrand(*host);
    auto queued = host->record("never");
    // Stopping runs on its own thread because it waits for the blocked worker, which only
    // `release` frees; the loop waits for the stop to take hold before releasing.
    std::thread stopping([stopped = pool] { stopped->stop(); });
    while (!pool->get_context().stopped()) {
        std::this_thread::yield();
    }
    release.set_value();
    stopping.join();
    // A stopped pool still holds the queued call, so it is pending; it fails only once the pool is
    // destroyed.
    EXPECT_FALSE(queued.get(0ms));
    pool.reset();
    pool = std::make_shared<ThreadedExecutor>(1);  // for TearDown
    EXPECT_EQ(failureText(queued), "Active object is shutting down");
    EXPECT_TRUE(host->calls().empty());
}

TEST_F(ActiveObjectTest, QueuedCallFailsWhenTheLastOwnerDropsTheHost)
{
    auto host = std::make_shared<Recorder>(pool);
    auto blocked = blockStrand(*host);
    auto queued = host->record("late");
    std::weak_ptr<Recorder> weak = host;
    // The running call keeps the host alive; the queued call fails and the host is freed once that
    // call ends.
    host.reset();  // the running call still holds it
    release.set_value();
    EXPECT_TRUE(blocked.get(10s));
    EXPECT_EQ(failureText(queued), "Host object is deleted");
    EXPECT_TRUE(weak.expired());
}

TEST_F(ActiveObjectTest, HostNotOwnedBySharedPointerFailsItsCalls)
{
    // On the stack, not owned by a shared_ptr, so its call fails at once.
    Recorder host(pool);
    EXPECT_EQ(failureText(host.record("x")), "Host object is deleted");
}

TEST_F(ActiveObjectTest, ThrowingCallIsLoggedLeftPendingAndLaterCallsRun)
{
    test::LogCapture log;
    auto host = std::make_shared<Recorder>(pool);
    auto failed = host->fail("impl broke");
    EXPECT_TRUE(host->record("after").get(10s));
    EXPECT_TRUE(log.waitFor("Std Exception: impl broke"));
    // The throwing call's future never completes, while "after" still ran.
    EXPECT_FALSE(failed.get(1ms));
    EXPECT_EQ(host->calls(), std::vector<std::string>{"after"});
}

TEST_F(ActiveObjectTest, ContinuationRunsOnTheStrandRightAfterTheCall)
{
    auto host = std::make_shared<Recorder>(pool);
    auto blocked = blockStrand(*host);
    std::promise<std::thread::id> ranOn;
    // Attached while the strand is blocked, so it cannot run inline here; it must run on a pool
    // thread once the call completes.
    host->record("x").then([&] { ranOn.set_value(std::this_thread::get_id()); });
    release.set_value();
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace lumo
