/*
 * Exercises Retrier through ScriptedRetrier, which swaps the clock for a settable now, records
 * each planned delay instead of arming a timer, and counts successes, failures and timer cancels.
 * failAttempts plays the owner: it moves now forward by the latest planned delay and asks for the
 * next plan, so every attempt runs exactly on time. Tests cover the two growth sequences,
 * overridden delays, growth carried into a second operation, the attempt and time limits, jitter
 * bounds, calls made while idle or already running, and racing endings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Sync/Retrier.h"

namespace lumo {
namespace {

using std::chrono::milliseconds;

/// A retrier on a hand-set clock that records what it is asked to do; attempts fail at once
/// unless the test says otherwise.
class ScriptedRetrier : public Retrier
{
public:
    std::int64_t now = 1000000;
    // Delays are in milliseconds, in the order planned. failAttempts reads back(), so a plan must
    // already exist when it is called; startRetryableOperation makes the first.
    std::vector<std::int64_t> delays;
    std::vector<std::pair<TSharedError, std::string>> failures;
    // Atomic because the racing-endings test reports from two threads at once.
    std::atomic<int> successes{0};
    std::atomic<int> failureCount{0};
    int timerCancels = 0;

    /// Plays the owner for `count` failed attempts: each planned attempt "runs" at its planned
    /// time and asks for the next.
    void failAttempts(int count)
    {
        // Stops once the retrier is no longer active, so count is an upper bound and nothing is
        // planned after a give-up.
        for (int i = 0; i < count && isActive(); ++i) {
            now += delays.back();
            scheduleNext();
        }
    }

protected:
    std::int64_t timestamp() override { return now; }
    void retrierSucceeded() override { ++successes; }
    void retrierFailed(TSharedError error, const std::string& message) override
    {
        ++failureCount;
        failures.emplace_back(error, message);
    }
    void retrierAttempt() override {}
    void retryOperation(milliseconds delay) override { delays.push_back(delay.count()); }
    void cancelRetrier() override { ++timerCancels; }
};

TEST(Retrier, DelaySequencesOfTheThreeSettings)
{
    // Each expected list holds the plan made by startRetryableOperation and one per failed
    // attempt, hence size minus one failures. Fibonacci repeats the first delay, then adds the
    // last two: 100, 100, 200, 300, 500, 800, 1300, and 2100 is cut to 2000. Exponential doubles
    // 4000 to 32000, and 64000 is cut to 60000. With maxRetryTime 0 no failure is expected.
    struct Case
    {
        const char* name;
        std::int64_t initial, first, max;
        Retrier::Growth growth;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"defaults", 0, 100, 2000, Retrier::Growth::Fibonacci, {0, 100, 100, 200, 300, 500, 800, 1300, 2000, 2000}},
        {"subscriptions", 100, 4000, 60000, Retrier::Growth::Fibonacci,
         {100, 4000, 4000, 8000, 12000, 20000, 32000, 52000, 60000, 60000}},
        {"activities", 0, 4000, 60000, Retrier::Growth::Exponential, {0, 4000, 8000, 16000, 32000, 60000, 60000}},
    };
    for (const auto& c : cases) {
        ScriptedRetrier retrier;
        retrier.initialDelay = c.initial;
        retrier.firstDelay = c.first;
        retrier.maxDelay = c.max;
        retrier.growth = c.growth;
        retrier.maxRetryTime = 0;
        retrier.startRetryableOperation();
        retrier.failAttempts(static_cast<int>(c.expected.size()) - 1);
        EXPECT_EQ(retrier.delays, c.expected) << c.name;
        EXPECT_TRUE(retrier.failures.empty()) << c.name;
    }
}

// After an override of 700, the Fibonacci sequence restarts as if 700 were the first delay: 700,
// 700, 1400, 2100.
TEST(Retrier, OverriddenDelayRestartsFibonacciButNotExponentialGrowth)
{
    ScriptedRetrier fibonacci;
    fibonacci.maxRetryTime = 0;
    fibonacci.maxDelay = 100000;
    fibonacci.startRetryableOperation();
    fibonacci.failAttempts(2);  // 0, 100, 100
    fibonacci.scheduleNext(milliseconds(700));
    fibonacci.failAttempts(3);
    EXPECT_EQ(fibonacci.delays, (std::vector<std::int64_t>{0, 100, 100, 700, 700, 1400, 2100}));

    ScriptedRetrier exponential;
    exponential.maxRetryTime = 0;
    exponential.firstDelay = 4000;
    exponential.maxDelay = 60000;
    exponential.growth = Retrier::Growth::Exponential;
    exponential.startRetryableOperation();
    exponential.failAttempts(1);                   // 0, 4000
    exponential.scheduleNext(milliseconds(70000));  // above the cap: later delays stay there
    exponential.failAttempts(1);
    EXPECT_EQ(exponential.delays, (std::vector<std::int64_t>{0, 4000, 70000, 70000}));
}

// After the initial 100, the second operation gives 4000, 8000, 12000. It goes on from where the
// first left off, without the repeated 4000 a fresh retrier plans. Finishing the first counted one
// success.
TEST(Retrier, SecondOperationKeepsTheGrowthThatTheFirstLeft)
{
    ScriptedRetrier retrier;
    retrier.initialDelay = 100;
    retrier.firstDelay = 4000;
    retrier.maxDelay = 60000;
    retrier.maxRetryTime = 0;
    retrier.startRetryableOperation();
    retrier.failAttempts(3);  // 100, 4000, 4000, 8000
    retrier.finishRetryableOperation();
    retrier.delays.clear();
    retrier.startRetryableOperation();
    retrier.failAttempts(3);
    EXPECT_EQ(retrier.delays, (std::vector<std::int64_t>{100, 4000, 8000, 12000}));
    EXPECT_EQ(retrier.successes, 1);
}

// Three plans are made: the start and two failures. The third failure gives up with RetryExceeded,
// ends the operation and cancels the timer, after which failAttempts stops.
TEST(Retrier, AttemptLimitEndsBeforeTheFourthPlan)
{
    ScriptedRetrier retrier;
    retrier.maxAttempts = 3;
    retrier.maxRetryTime = 0;
    retrier.startRetryableOperation();
    retrier.failAttempts(5);
    EXPECT_EQ(retrier.delays.size(), 3u);
    ASSERT_EQ(retrier.failures.size(), 1u);
    EXPECT_EQ(retrier.failures[0].first, TSharedError::RetryExceeded);
    EXPECT_EQ(retrier.failures[0].second, "Max attempts count reached");
    EXPECT_FALSE(retrier.isActive());
    EXPECT_GE(retrier.timerCancels, 1);
}

TEST(Retrier, TimeLimitCountsThePlannedStartExactly)
{
    // Subscription settings: attempts at 100, 4100 and 8100 ms; the fourth plan (16100) fails.
    ScriptedRetrier retrier;
    retrier.initialDelay = 100;
    retrier.firstDelay = 4000;
    retrier.maxDelay = 60000;
    retrier.startRetryableOperation();
    retrier.failAttempts(5);
    EXPECT_EQ(retrier.delays, (std::vector<std::int64_t>{100, 4000, 4000}));
    ASSERT_EQ(retrier.failures.size(), 1u);
    EXPECT_EQ(retrier.failures[0].first, TSharedError::Timeout);
    EXPECT_EQ(retrier.failures[0].second, "Time is exceeded");

    // The second attempt is planned exactly 4100 ms after the start. A limit of 4100 still allows
    // it and 4099 does not, so the limit itself is allowed.
    for (const std::int64_t limit : {4100, 4099}) {
        ScriptedRetrier edge;
        edge.maxRetryTime = limit;
        edge.initialDelay = 100;
        edge.firstDelay = 4000;
        edge.startRetryableOperation();
        edge.failAttempts(1);  // the second attempt is planned 4100 ms after the start
        EXPECT_EQ(edge.failures.empty(), limit == 4100) << limit;
    }
}

TEST(Retrier, AnOperationStartedLateCountsItsTimeFromWhenItsWorkBegan)
{
    // A limit of 1000 ms and attempts 100 ms apart: work begun 900 ms before the start still has
    // its second attempt (planned exactly at the limit), one begun 901 ms before has not. Work
    // begun beyond the limit still has its first attempt planned; the owner asks the limit then.
    struct Case
    {
        std::int64_t begunBefore;
        std::vector<std::int64_t> delays;
        bool pastAtTheFirstAttempt;
    } cases[] = {{900, {0, 100}, false}, {901, {0}, false}, {5000, {0}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.begunBefore);
        ScriptedRetrier retrier;
        retrier.maxRetryTime = 1000;
        retrier.firstDelay = 100;
        // The argument is when the work began, begunBefore ms before now. For 900, the refused
        // plan is the third, at 1100 ms.
        retrier.startRetryableOperation(retrier.now - c.begunBefore);
        EXPECT_EQ(retrier.pastTimeLimit(), c.pastAtTheFirstAttempt);
        retrier.failAttempts(2);
        EXPECT_EQ(retrier.delays, c.delays);
        ASSERT_EQ(retrier.failures.size(), 1u);
        EXPECT_EQ(retrier.failures[0].first, TSharedError::Timeout);
        // Once the operation has failed the retrier is idle, and an idle retrier is not past the
        // limit, even in the 5000 case.
        EXPECT_FALSE(retrier.pastTimeLimit()) << "idle";
    }
}

TEST(Retrier, JitterStaysWithinItsFactor)
{
    ScriptedRetrier retrier;
    retrier.jitterFactor = 0.2f;
    retrier.maxRetryTime = 0;
    // Jitter is random, so the bounds are checked over 200 rounds. 20% of 4000 is 800 either way,
    // and of 100 is 20. A 4 ms delay is expected back unchanged.
    for (int i = 0; i < 200; ++i) {
        retrier.delays.clear();
        retrier.scheduleNext(milliseconds(4000));
        retrier.scheduleNext(milliseconds(100));
        retrier.scheduleNext(milliseconds(4));
        ASSERT_EQ(retrier.delays.size(), 3u);
        EXPECT_GE(retrier.delays[0], 3200);
        EXPECT_LE(retrier.delays[0], 4800);
        EXPECT_GE(retrier.delays[1], 80);
        EXPECT_LE(retrier.delays[1], 120);
        EXPECT_EQ(retrier.delays[2], 4);
    }
}

TEST(Retrier, StartWhileRunningAndCancelWhileIdleChangeNothing)
{
    ScriptedRetrier retrier;
    retrier.cancelRetryableOperation();
    EXPECT_TRUE(retrier.failures.empty());
    EXPECT_EQ(retrier.timerCancels, 0);

    retrier.startRetryableOperation();
    retrier.failAttempts(1);
    retrier.startRetryableOperation();
    // The second start neither resets the count nor plans again. Both attempts and both delays
    // come from the first start and one failed attempt.
    EXPECT_EQ(retrier.attempts(), 2u);
    EXPECT_EQ(retrier.delays.size(), 2u);

    retrier.cancelRetryableOperation();
    ASSERT_EQ(retrier.failures.size(), 1u);
    EXPECT_EQ(retrier.failures[0].first, TSharedError::Cancelled);
    EXPECT_EQ(retrier.failures[0].second, "Cancelled by user");
}

TEST(Retrier, OnlyOneOfRacingEndingsReports)
{
    // A cancel racing a success and a give-up: exactly one ending reports, every time.
    for (int round = 0; round < 200; ++round) {
        ScriptedRetrier retrier;
        retrier.maxAttempts = 1;
        retrier.startRetryableOperation();
        std::atomic<bool> go{false};
        std::thread cancel([&] {
            while (!go) {
            }
            retrier.cancelRetryableOperation();
        });
        std::thread finish([&] {
            while (!go) {
            }
            retrier.finishRetryableOperation();
        });
        go = true;
        retrier.scheduleNext();  // exceeds the one attempt: a give-up
        cancel.join();
        finish.join();
        ASSERT_EQ(retrier.successes + retrier.failureCount, 1) << "round " << round;
    }
}

}  // namespace
}  // namespace lumo
