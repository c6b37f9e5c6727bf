// The action queue that every object runs its operations through, on the smallest object that
// has one: each action is handed a request id when it starts and stays in flight until the test
// completes or replaces it. Its calls may have a retry period, which counts from when each was
// made, also while it waits behind the one in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "Common/ThreadedExecutor.h"
#include "SyncFakes.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSEntityBase.h"

namespace lumo::sync_test {
namespace {

class QueuedOperation
{
public:
    virtual ~QueuedOperation() = default;
    virtual void reject(const TErrorInfo& error) = 0;

    std::int32_t type = 0;
};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class QueuedObject : public TSEntityBase<QueuedObject, QueuedOperation>
{
public:
    using Base = TSEntityBase<QueuedObject, QueuedOperation>;
    using Call = Base::Operation<1, std::string>;
    using Squashing = Base::Operation<2, std::string>;
    using Replacement = std::function<ActionReplaceHelper(Action&)>;

    explicit QueuedObject(executors::Asio executor, std::shared_ptr<ITSActivityExecutor> activities = nullptr)
        : Base(nullptr, {}, std::move(executor)), _activities(std::move(activities))
    {
    }

    /// A call made at `made`.
    future<Call::Result, std::exception_ptr> call(Clock::time_point made = Clock::now())
    {
        Call operation(executors::Sync::get(), nullptr);
        auto result = operation.get_future();
        auto action = createAction(std::move(operation), true);
        action->made = made;
        addNewAction(std::move(action));
        return result;
    }
    /// A call made at `made` that absorbs the waiting ones of its kind.
    future<Squashing::Result, std::exception_ptr> squashingCall(Clock::time_point made = Clock::now())
    {
        Squashing operation(executors::Sync::get(), nullptr);
        auto result = operation.get_future();
        auto action = createAction(std::move(operation), true);
        action->made = made;
        addOrSquashAction(std::move(action), [](Action& queued, Action& incoming) {
            if (queued.operation->type != Squashing::NUMBER)
                return false;
            static_cast<Squashing&>(*incoming.operation).takeCallers(static_cast<Squashing&>(*queued.operation));
            return true;
        });
        return result;
    }
    void replace(int requestId, const Replacement& replacement) { replaceAction(requestId, replacement); }
    void complete(int requestId)
    {
        completeAction(requestId, [](Action& action) {
            if (action.operation->type == Call::NUMBER)
                static_cast<Call&>(*action.operation).settle(Call::Result::succeeded("done"));
        });
    }

    std::string sid() const override { return "Q1"; }
    std::int32_t lastEventId() const override { return 0; }
    std::string type() const override { return "queue"; }
    void onSubscriptionUpdated(TSSubscriptionState) override {}
    void onRemoteEvent(const std::string&, std::shared_ptr<ITSJsonObject>, bool) override {}
    void onSubscriptionError(const TErrorInfo&) override {}

    /// The request ids of the actions started so far, in order.
    std::vector<int> started;

protected:
    std::shared_ptr<ITSActivityExecutor> activityExecutor() const override { return _activities; }

    bool processSingleAction(std::shared_ptr<Action> action) override
    {
        action->requestId = static_cast<int>(started.size()) + 1;
        started.push_back(action->requestId);
        return true;
    }

private:
    const std::shared_ptr<ITSActivityExecutor> _activities;
};

/// The data service as the queue sees it: the retry period of its configuration, its pool, and
/// whether the client has shut down. It runs no activity.
class PeriodOnly : public ITSActivityExecutor
{
public:
    explicit PeriodOnly(SyncFixture& fixture) : _context(std::make_shared<CountingContext>(fixture.services)) {}

    void executeActivity(const std::shared_ptr<TSCoreDataActivity>&) override {}
    bool waitActivitiesCompleted(int) override { return true; }
    bool hasShutDown() const override { return shutDown.load(); }
    std::shared_ptr<ITSJsonParser> getJsonParser() const override { return nullptr; }
    std::shared_ptr<ITSEntityInstanceObserver> getObserver() const override { return nullptr; }
    std::shared_ptr<ITSCoreDataActivityContext> getContext() const override { return _context; }
    int generateNewRequestID() override { return 0; }
    std::weak_ptr<AbstractExecutor> getExecutor() const override { return _context->getExecutor(); }

    std::atomic<bool> shutDown{false};

private:
    const std::shared_ptr<CountingContext> _context;
};

/// Keeps the fixture's pool busy until released: what the queue's timer would do waits meanwhile.
class HeldPool
{
public:
    explicit HeldPool(ThreadedExecutor& pool)
    {
        for (std::size_t i = 0; i < SyncFixture::POOL_THREADS; ++i)
            boost::asio::post(pool.get_context(), [gate = _gate] {
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->released.wait(lock, [&] { return gate->open; });
            });
    }
    ~HeldPool() { release(); }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(_gate->mutex);
            _gate->open = true;
        }
        _gate->released.notify_all();
    }

private:
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    };
    const std::shared_ptr<Gate> _gate = std::make_shared<Gate>();
};

/// How a call was answered: "ok", or the error's code; and how often. Answers may come after the
/// test has let go of it (the object answers what it still holds as it goes).
template <typename Result>
class Answers
{
public:
    void watch(const future<Result, std::exception_ptr>& answer)
    {
        answer.then([state = _state](Result result) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->outcomes.push_back(result.success ? "ok" : std::to_string(result.error.code));
            }
            state->changed.notify_all();
            return 0;
        });
    }
    /// The outcomes once `count` have come (fewer when the safety limit passes first).
    std::vector<std::string> await(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(_state->mutex);
        _state->changed.wait_for(lock, EVENTUALLY, [&] { return _state->outcomes.size() >= count; });
        return _state->outcomes;
    }
    std::vector<std::string> now()
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        return _state->outcomes;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> outcomes;
    };
    const std::shared_ptr<State> _state = std::make_shared<State>();
};

/// An object whose calls have a retry period of a minute.
class QueuedWithAPeriod : public ::testing::Test
{
protected:
    static constexpr auto PERIOD = 60s;

    SyncFixture fixture{{{"LUMOSyncMaxRetryPeriod", std::to_string(std::chrono::milliseconds(PERIOD).count())}}};
    std::shared_ptr<PeriodOnly> service = std::make_shared<PeriodOnly>(fixture);
    std::shared_ptr<QueuedObject> object = std::make_shared<QueuedObject>(executors::Asio(fixture.pool), service);
    const std::string unreachable = std::to_string(SyncError::UNREACHABLE);
    const std::string terminated = std::to_string(SyncError::TERMINATED);
};

// Behind a call in flight, calls made from several threads, some of them so long ago that their
// period has run out: those are answered 1401 at once, never started, while the first stays in
// flight; the others wait their own periods out and start in turn.
TEST_F(QueuedWithAPeriod, AWaitingCallWhosePeriodRanOutIsAnsweredUnstartedWhileTheFirstStaysInFlight)
{
    auto first = object->call();
    ASSERT_EQ(object->started, std::vector<int>{1});
    Answers<QueuedObject::Call::Result> stale, fresh;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            if (i % 2 == 0)
                stale.watch(object->call(Clock::now() - PERIOD - 1s));
            else
                fresh.watch(object->call());
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(stale.await(2), std::vector<std::string>(2, unreachable));
    EXPECT_FALSE(first.get(0ms).has_value()) << "the call in flight is its activity's to answer";
    EXPECT_TRUE(fresh.now().empty());
    EXPECT_EQ(object->started, std::vector<int>{1});

    object->complete(1);
    EXPECT_EQ(object->started, (std::vector<int>{1, 2})) << "the next one whose period goes on starts";
    object->complete(2);
    EXPECT_EQ(object->started, (std::vector<int>{1, 2, 3}));
    object->complete(3);
    EXPECT_EQ(fresh.await(2), std::vector<std::string>(2, "ok"));
    EXPECT_EQ(stale.now().size(), 2u) << "each answered once";
}

// A call that absorbs a waiting one takes its callers and the earlier of the two periods: when
// that has run out, both are answered 1401, once each. Whichever of the period's end and the
// client's shutdown comes first decides the answer: after the shutdown has begun it is 1403.
TEST_F(QueuedWithAPeriod, CallsSharingARequestShareTheEarliestPeriodAndAreAnsweredOnce)
{
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "the client shut down meanwhile" : "running");
        auto object = std::make_shared<QueuedObject>(executors::Asio(fixture.pool), service);
        service->shutDown = false;
        auto first = object->call();
        Answers<QueuedObject::Squashing::Result> answers;
        {
            // Nothing answers the waiting calls until both are queued.
            HeldPool held(*fixture.pool);
            answers.watch(object->squashingCall(Clock::now() - PERIOD - 1s));
            answers.watch(object->squashingCall());
            service->shutDown = shutDown;
        }
        EXPECT_EQ(answers.await(2), std::vector<std::string>(2, shutDown ? terminated : unreachable));
        object->complete(1);
        EXPECT_EQ(answers.now().size(), 2u) << "each answered once";
        EXPECT_EQ(object->started, std::vector<int>{1});
    }
}

// The object goes while calls wait for their period to end: every caller is answered as the
// object goes, once, and the period's end, later, finds nothing.
TEST_F(QueuedWithAPeriod, AnObjectReleasedWhileCallsWaitAnswersEachOnce)
{
    Answers<QueuedObject::Call::Result> answers;
    {
        HeldPool held(*fixture.pool);
        answers.watch(object->call());
        answers.watch(object->call(Clock::now() - PERIOD - 1s));
        answers.watch(object->call());
        object.reset();
        EXPECT_EQ(answers.now().size(), 3u);
    }
    // The pool goes on answering the calls of other objects.
    auto other = std::make_shared<QueuedObject>(executors::Asio(fixture.pool), service);
    other->call();
    Answers<QueuedObject::Call::Result> late;
    late.watch(other->call(Clock::now() - PERIOD - 1s));
    EXPECT_EQ(late.await(1), std::vector<std::string>{unreachable});
    EXPECT_EQ(answers.now().size(), 3u) << "each answered once";
}

TEST(ActionQueue, AReplacementThatThrowsAnswersItsCallersAndTheQueueGoesOn)
{
    auto pool = std::make_shared<ThreadedExecutor>(1, "QueueTest");
    auto object = std::make_shared<QueuedObject>(executors::Asio(pool));
    auto first = object->call();
    auto second = object->call();
    ASSERT_EQ(object->started, std::vector<int>{1});

    EXPECT_NO_THROW(object->replace(1, [](QueuedObject::Action&) -> QueuedObject::ActionReplaceHelper {
        throw std::runtime_error("out of memory");
    }));
    const auto answer = first.get(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer.has_value()) << "the caller was never answered";
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error.code, SyncError::INTERNAL);
    EXPECT_EQ(answer->error.message, "out of memory");
    EXPECT_EQ(object->started, (std::vector<int>{1, 2})) << "the next action starts";
    EXPECT_FALSE(second.get(std::chrono::milliseconds(0)).has_value());
    pool->stop();
}

}  // namespace
}  // namespace lumo::sync_test
