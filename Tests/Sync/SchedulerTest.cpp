/*
 * Runs TSActivityScheduler and TSCoreDataService against the fakes of SyncFixture, whose
 * FakeTransport keeps each request and either answers it from a queue or leaves it pending. The
 * Scheduler fixture adds TestActivity objects, each writing to its own ActivityRecord. It answers
 * pending requests on demand and polls activity states until the EVENTUALLY deadline. Tests cover
 * the MAX_RUNNING cap and the order in which waiting activities start, draining, an activity that
 * ends itself, destroying the scheduler, an object destroyed from inside an answer, and request
 * ids in the data service.
 */
#include <gtest/gtest.h>

#include "SyncFakes.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSRegistry.h"

namespace lumo::sync_test {
namespace {

/// Activities on the real scheduler, each with its own record.
class Scheduler : public ::testing::Test
{
protected:
    // Ids follow the order of adding, starting at 1. Each record is kept here, so errorCount can
    // read every activity's errors.
    std::shared_ptr<TestActivity> add()
    {
        records.push_back(std::make_shared<ActivityRecord>());
        auto activity = std::make_shared<TestActivity>(fixture.scheduler, static_cast<int>(records.size()), records.back());
        activities.push_back(activity);
        fixture.scheduler->addActivity(activity);
        return activity;
    }
    /// Answers the `index`th request still pending with 200.
    void answerPending(std::size_t index)
    {
        // The promise is taken out under the transport mutex and fulfilled after the lock is
        // released, so the lock is not held while the answer is delivered. An index past the
        // pending list fails the test and returns.
        auto response = std::make_shared<ITNHttpResponse>();
        response->status = 200;
        std::shared_ptr<FakeTransport::Promise> pending;
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            ASSERT_LT(index, fixture.transport->pendings.size());
            pending = fixture.transport->pendings[index];
        }
        pending->set_value(ITNHttpTransport::TransportResult{TSharedError::None, "", response});
    }
    int errorCount(std::uint32_t code)
    {
        int count = 0;
        for (const auto& record : records) {
            // Each record is read under its own mutex, since its activity may be writing errors
            // from another thread.
            std::lock_guard<std::mutex> lock(record->mutex);
            for (const auto& error : record->errors)
                count += error.code == code ? 1 : 0;
        }
        return count;
    }
    int countInState(int state)
    {
        int count = 0;
        for (const auto& activity : activities)
            count += activity->state() == state ? 1 : 0;
        return count;
    }
    /// Waits until `count` activities are in `state`.
    bool waitForCount(int state, int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
        // Polls every millisecond. The final check is what is returned, so a state reached at the
        // deadline still counts, and a timeout gives false instead of hanging.
        while (countInState(state) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return countInState(state) >= count;
    }
    bool waitForState(const std::shared_ptr<TestActivity>& activity, int state)
    {
        const auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
        while (activity->state() != state && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return activity->state() == state;
    }

    SyncFixture fixture;
    std::vector<std::shared_ptr<ActivityRecord>> records;
    std::vector<std::shared_ptr<TestActivity>> activities;
};

TEST_F(Scheduler, RunsAtMostAThousandAndStartsTheOldestWaitingOnePerCompletion)
{
    // Two more than the cap are added; only MAX_RUNNING requests go out, and the last two stay
    // New.
    for (std::uint64_t i = 0; i < TSActivityScheduler::MAX_RUNNING + 2; ++i)
        add();
    ASSERT_TRUE(fixture.transport->waitForRequests(TSActivityScheduler::MAX_RUNNING));
    const auto firstWaiting = activities[TSActivityScheduler::MAX_RUNNING];
    const auto secondWaiting = activities[TSActivityScheduler::MAX_RUNNING + 1];
    EXPECT_EQ(firstWaiting->state(), TSCoreDataActivity::New);
    EXPECT_EQ(secondWaiting->state(), TSCoreDataActivity::New);
    EXPECT_EQ(fixture.scheduler->runningCount(), TSActivityScheduler::MAX_RUNNING);

    // One answer ends one activity. The oldest waiting one then starts and sends the next request,
    // the newer one stays New, and the running count is back at the cap.
    answerPending(0);
    ASSERT_TRUE(waitForCount(TSCoreDataActivity::Succeeded, 1));
    ASSERT_TRUE(fixture.transport->waitForRequests(TSActivityScheduler::MAX_RUNNING + 1));
    EXPECT_EQ(firstWaiting->state(), TSCoreDataActivity::Running);
    EXPECT_EQ(secondWaiting->state(), TSCoreDataActivity::New);
    EXPECT_EQ(fixture.scheduler->runningCount(), TSActivityScheduler::MAX_RUNNING);
}

TEST_F(Scheduler, DrainEndsRunningAndWaitingActivitiesWithTerminated)
{
    for (std::uint64_t i = 0; i < TSActivityScheduler::MAX_RUNNING + 1; ++i)
        add();
    ASSERT_TRUE(fixture.transport->waitForRequests(TSActivityScheduler::MAX_RUNNING));
    answerPending(0);
    ASSERT_TRUE(waitForCount(TSCoreDataActivity::Succeeded, 1));
    ASSERT_TRUE(fixture.transport->waitForRequests(TSActivityScheduler::MAX_RUNNING + 1));
    add();  // waits: a thousand are running again

    // There is now one succeeded, MAX_RUNNING running and one waiting. Even with a timeout of 0,
    // the drain is expected to cancel the running ones and fail the waiting one. All MAX_RUNNING +
    // 1 get TERMINATED, and none gets UNREACHABLE.
    EXPECT_TRUE(fixture.scheduler->drainAllActivities(0));
    EXPECT_EQ(countInState(TSCoreDataActivity::Succeeded), 1);
    EXPECT_EQ(countInState(TSCoreDataActivity::Cancelled), static_cast<int>(TSActivityScheduler::MAX_RUNNING));
    EXPECT_EQ(activities.back()->state(), TSCoreDataActivity::Failed) << "the waiting one ends too";
    EXPECT_EQ(errorCount(SyncError::TERMINATED), static_cast<int>(TSActivityScheduler::MAX_RUNNING + 1));
    EXPECT_EQ(errorCount(SyncError::UNREACHABLE), 0);
    EXPECT_EQ(fixture.scheduler->runningCount(), 0u);

    // What is added once the drain has begun is ended at once with 1403, unsent.
    const auto sentCount = [this] {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        return fixture.transport->requests.size();
    };
    const auto sent = sentCount();
    // An answer is queued so that a request, if sent, would succeed; the unchanged request count
    // shows that none was sent.
    fixture.transport->queue(FakeAnswer::respond(200));
    auto later = add();
    EXPECT_EQ(later->state(), TSCoreDataActivity::Failed);
    EXPECT_EQ(errorCount(SyncError::TERMINATED), static_cast<int>(TSActivityScheduler::MAX_RUNNING + 2));
    EXPECT_EQ(sentCount(), sent);
    EXPECT_EQ(fixture.scheduler->runningCount(), 0u);
}

TEST_F(Scheduler, DrainAlwaysWaitsOutItsTimeout)
{
    const auto begin = std::chrono::steady_clock::now();
    // With nothing running, the drain still lasts longer than its 30 ms timeout.
    EXPECT_TRUE(fixture.scheduler->drainAllActivities(30));
    EXPECT_GT(std::chrono::steady_clock::now() - begin, 30ms);
}

TEST_F(Scheduler, ASelfEndedActivityLeavesTheListAndItsPlace)
{
    auto activity = std::make_shared<TestActivity>(fixture.scheduler, 1, std::make_shared<ActivityRecord>());
    // The request callback ends the activity itself and returns no request, so it fails without
    // anything being sent.
    activity->request = [](TestActivity& self) -> std::shared_ptr<TNHttpRequest> {
        self.completeActivity();
        return nullptr;
    };
    fixture.scheduler->addActivity(activity);
    ASSERT_TRUE(waitForState(activity, TSCoreDataActivity::Failed));
    // Its completion was reported once: a later drain must not count it off a second time.
    const auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
    // The running count may fall after the state changes, so it is polled rather than read once;
    // the later wait reuses this deadline.
    while (fixture.scheduler->runningCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fixture.scheduler->runningCount(), 0u);

    // The place is free again.
    fixture.transport->queue(FakeAnswer::respond(200));
    auto next = add();
    ASSERT_TRUE(waitForState(next, TSCoreDataActivity::Succeeded));
    while (fixture.scheduler->runningCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    fixture.scheduler->drainAllActivities(0);
    EXPECT_EQ(fixture.scheduler->runningCount(), 0u);
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
}

TEST_F(Scheduler, DestroyingTheSchedulerEndsEveryListedActivity)
{
    for (std::uint64_t i = 0; i < TSActivityScheduler::MAX_RUNNING + 1; ++i)
        add();
    ASSERT_TRUE(fixture.transport->waitForRequests(TSActivityScheduler::MAX_RUNNING));
    // Dropping the fixture's reference must end every activity, running or waiting, with
    // TERMINATED.
    fixture.scheduler.reset();
    // The last reference may be one an attempt still holds on a pool thread for a moment.
    const int expected = static_cast<int>(TSActivityScheduler::MAX_RUNNING + 1);
    const auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
    while (errorCount(SyncError::TERMINATED) < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(errorCount(SyncError::TERMINATED), expected);
}

/// What the application and the pool's threads share in `AnObjectEndsOnlyOnceTheActivityThatHeldItIsOutOfItsHandling`.
struct EndStage
{
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<struct SchedulerHolder> application;  ///< the application's reference
    bool ending = false;
    bool withdrawReturned = false;
    bool verdictReturned = false;
    bool secondsLockWasFree = false;

    void set(bool EndStage::*flag)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    bool waitFor(bool EndStage::*flag)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, EVENTUALLY, [&] { return this->*flag; });
    }
};

/// An object that holds its data service's scheduler, as a document does: its end ends every
/// activity still listed there.
struct SchedulerHolder
{
    // The body runs before the scheduler member is released, so ending is set before the holder's
    // reference to the scheduler goes.
    ~SchedulerHolder() { stage->set(&EndStage::ending); }

    /// The application hears its answer and lets the object go.
    void answered()
    {
        std::lock_guard<std::mutex> lock(stage->mutex);
        stage->application.reset();
    }

    std::shared_ptr<TSActivityScheduler> scheduler;
    std::shared_ptr<EndStage> stage;
};

/// Reports each answer to its object.
class ReportingActivity : public TestActivity
{
public:
    // Fixed id 2. The object is held weakly, so the activity does not keep it alive.
    ReportingActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context, std::shared_ptr<ActivityRecord> record,
                      std::weak_ptr<SchedulerHolder> object)
        : TestActivity(context, 2, std::move(record)), object(std::move(object))
    {
    }

protected:
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override
    {
        // The base verdict is taken first, then the object is told; the base verdict is what is
        // returned.
        const int verdict = TestActivity::onResponse(response, body);
        reportTo(object, [](SchedulerHolder& holder) { holder.answered(); });
        return verdict;
    }

private:
    std::weak_ptr<SchedulerHolder> object;
};

TEST_F(Scheduler, AnObjectEndsOnlyOnceTheActivityThatHeldItIsOutOfItsHandling)
{
    // The first activity's answer starts the second, whose first attempt runs there, under the
    // first's lock. The second's answer reaches the object as the application lets it go, and
    // the object's end ends the scheduler, which cancels the first: that waits for the first's
    // lock. Were the end to run inside the second's handling, the second's lock would be held
    // meanwhile, and anything the first's handling then asks of the second would wait for ever.
    auto stage = std::make_shared<EndStage>();
    auto holder = std::make_shared<SchedulerHolder>();
    holder->stage = stage;
    // The holder takes over the fixture's scheduler. The verdict below keeps only a weak reference
    // to it, so it does not keep the scheduler alive.
    holder->scheduler = std::move(fixture.scheduler);
    const std::weak_ptr<TSActivityScheduler> scheduler = holder->scheduler;
    auto first = std::make_shared<TestActivity>(holder->scheduler, 1, std::make_shared<ActivityRecord>());
    auto second = std::make_shared<ReportingActivity>(holder->scheduler, std::make_shared<ActivityRecord>(), holder);
    // Runs in the first activity's handling of its answer. It adds the second, waits for the
    // object to end, then asks the second to withdraw on a detached thread. It records whether
    // that call returned before EVENTUALLY ran out.
    first->verdict = [scheduler, stage, second](const std::shared_ptr<TNHttpResponse>&) {
        if (auto running = scheduler.lock())
            running->addActivity(second);
        EXPECT_TRUE(stage->waitFor(&EndStage::ending)) << "the object never ended";
        // Asked on a thread of its own, so that a lock held for ever cannot hold this test too.
        std::thread([second, stage] {
            second->withdraw();
            stage->set(&EndStage::withdrawReturned);
        }).detach();
        const bool free = stage->waitFor(&EndStage::withdrawReturned);
        {
            std::lock_guard<std::mutex> lock(stage->mutex);
            stage->secondsLockWasFree = free;
        }
        stage->set(&EndStage::verdictReturned);
        return ResponseAction::Done;
    };
    // The first request stays pending until answerPending; the second is answered with 200 at
    // once.
    fixture.transport->queue(FakeAnswer::of(FakeAnswer::Kind::Pending));
    fixture.transport->queue(FakeAnswer::respond(200));
    holder->scheduler->addActivity(first);
    // From here the stage holds the test's only strong reference to the object, and the second's
    // answer drops it.
    stage->application = std::move(holder);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    answerPending(0);

    ASSERT_TRUE(stage->waitFor(&EndStage::verdictReturned));
    ASSERT_TRUE(stage->waitFor(&EndStage::withdrawReturned));
    // The flag was written on another thread, so it is read under the stage mutex.
    std::lock_guard<std::mutex> lock(stage->mutex);
    EXPECT_TRUE(stage->secondsLockWasFree) << "the object's end ran while the second activity's lock was held";
}

TEST(DataService, IssuesRequestIdsPerClientAndHandsOutItsParts)
{
    SyncFixture fixture;
    auto registry = std::make_shared<TSRegistry>();
    TSCoreDataService first(fixture.services, registry, fixture.scheduler);
    TSCoreDataService second(fixture.services, registry, std::make_shared<TSActivityScheduler>(fixture.services, "{}"));
    // Ids count from 1 for each service, even for two services sharing one registry.
    EXPECT_EQ(first.generateNewRequestID(), 1);
    EXPECT_EQ(first.generateNewRequestID(), 2);
    EXPECT_EQ(second.generateNewRequestID(), 1);
    EXPECT_EQ(first.generateNewRequestID(), 3);
    // getContext returns the scheduler the service was given, and getObserver returns the
    // registry.
    EXPECT_EQ(first.getContext(), fixture.scheduler);
    EXPECT_EQ(first.getObserver(), registry);
    EXPECT_EQ(first.getContext()->getClientInfo(), SyncFixture::CLIENT_INFO);

    fixture.transport->queue(FakeAnswer::respond(200));
    auto record = std::make_shared<ActivityRecord>();
    auto activity = std::make_shared<TestActivity>(first.getContext(), first.generateNewRequestID(), record);
    first.executeActivity(activity);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    // An activity numbered from the service's own id sequence goes through executeActivity. Once
    // its request is out, a wait with timeout 0 is expected to report completion.
    EXPECT_TRUE(first.waitActivitiesCompleted(0));
}

}  // namespace
}  // namespace lumo::sync_test
