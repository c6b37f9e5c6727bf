/*
 * Tests how a sync activity sends its HTTP request, retries and reports how it ended. The fixture
 * runs each test activity on a CountingContext that counts completion reports, while a shared
 * ActivityRecord collects the reported errors, bodies and planned retry delays under its mutex.
 * Tests queue answers on a fake transport and start the activity. They then wait for a completion
 * or an error and check what was sent and reported. Most cases build their own SyncFixture, so
 * each starts with an empty transport and record. The last fixture sends requests through a
 * websocket client whose gateway side the test plays.
 */
#include <gtest/gtest.h>

#include <regex>

#include "CertificateCollection.h"
#include "Pellwire/IModuleProxy.h"
#include "Pellwire/PellwireClient.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"
#include "Support/LogCapture.h"
#include "SyncFakes.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSStreamActivity.h"

namespace lumo::sync_test {
namespace {

using Kind = FakeAnswer::Kind;

/// Activities run directly on a context that counts their completion reports.
class Activity : public ::testing::Test
{
protected:
    // Settings go to the SyncFixture, and the context shares the fixture's services, so subclasses
    // such as ShortRetryPeriod change settings only through this constructor.
    explicit Activity(std::unordered_map<std::string, std::string> configuration = {})
        : fixture(std::move(configuration)), context(std::make_shared<CountingContext>(fixture.services))
    {
    }

    std::shared_ptr<TestActivity> make()
    {
        // Each activity made here has the identifier 7 and writes into the fixture's one shared
        // record, so the helpers below read what it reported.
        auto activity = std::make_shared<TestActivity>(context, 7, record);
        return activity;
    }
    std::shared_ptr<TestActivity> run()
    {
        auto activity = make();
        // EXPECT rather than ASSERT, because an ASSERT cannot stop a test from inside a helper
        // that returns a value; the activity is returned even if it failed to start.
        EXPECT_TRUE(activity->start());
        return activity;
    }
    bool waitForErrors(std::size_t count)
    {
        // Blocks until the record holds at least `count` errors; false means the record's own wait
        // gave up first.
        return record->waitFor([&] { return record->errors.size() >= count; });
    }
    std::vector<TErrorInfo> errors()
    {
        // Copies the errors under the record's mutex, so the caller can index the copy while the
        // activity thread may still be writing.
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->errors;
    }
    std::vector<std::chrono::milliseconds> plannedDelays()
    {
        // Each entry is one planned wait before an attempt; the first attempt is planned with 0
        // ms, so N attempts give N entries.
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->plannedDelays;
    }
    /// Waits until the activity has ended and its completion was reported.
    void waitForEnd(const std::shared_ptr<TestActivity>& activity)
    {
        // One completion report must come first; only then is the state required to be one of the
        // three end states.
        ASSERT_TRUE(context->waitForCompletions(1));
        EXPECT_TRUE(activity->state() == TSCoreDataActivity::Succeeded || activity->state() == TSCoreDataActivity::Failed ||
                    activity->state() == TSCoreDataActivity::Cancelled);
    }

    // Declared before `context`, whose initializer reads `fixture.services`; members are built in
    // declaration order, so this order must stay.
    SyncFixture fixture;
    std::shared_ptr<CountingContext> context;
    // Shared by every activity built through make() and by the helpers, so a test that makes two
    // activities on it sees both activities' reports together.
    std::shared_ptr<ActivityRecord> record = std::make_shared<ActivityRecord>();
};

std::string header(const std::shared_ptr<ITNHttpRequest>& request, const std::string& name)
{
    return TSCoreDataActivity::getHeaderData(request->headers(), name);
}

// One 503 followed by a 201 makes exactly two attempts of the same request, so the loop can check
// that each attempt carries the same headers and only the request id changes.
TEST_F(Activity, EveryAttemptSendsTheRequestFrameWithAFreshRequestId)
{
    fixture.transport->queue(FakeAnswer::respond(503));
    fixture.transport->queue(FakeAnswer::respond(201, R"({"sid":"ET1"})"));
    auto activity = make();
    // The request is built anew for each attempt; the If-Match header passed in must reach every
    // sent copy.
    activity->request = [](TestActivity& self) {
        return self.buildHttpRequest(HttpMethod::POST, self.dataServiceUri().addSubpath("/v3/Documents"),
                                     R"({"data":{}})", {{"If-Match", "\"r1\""}});
    };
    ASSERT_TRUE(activity->start());
    waitForEnd(activity);

    const auto sent = fixture.transport->sent();
    ASSERT_EQ(sent.size(), 2u);
    // "RQ" followed by exactly 32 lowercase hexadecimal digits.
    const std::regex requestId("RQ[0-9a-f]{32}");
    for (const auto& request : sent) {
        EXPECT_EQ(request->uri(), "https://cds.us1.orvalo.com/v3/Documents");
        EXPECT_EQ(request->method(), HttpMethod::POST);
        EXPECT_EQ(header(request, "Orvalo-Sync-Client-Info"), SyncFixture::CLIENT_INFO);
        EXPECT_TRUE(std::regex_match(header(request, "Orvalo-Request-Id"), requestId));
        EXPECT_EQ(header(request, "Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(header(request, "If-Match"), "\"r1\"");
        ASSERT_TRUE(request->timeout().has_value());
        // The request timeout the activity applies when it builds the request itself.
        EXPECT_EQ(*request->timeout(), std::chrono::milliseconds(60000));
        // The body `{"data":{}}` is 11 bytes long.
        EXPECT_EQ(request->requestPayload().size(), 11);
    }
    // Two attempts must never share a request id, even though everything else in the request is
    // the same.
    EXPECT_NE(header(sent[0], "Orvalo-Request-Id"), header(sent[1], "Orvalo-Request-Id"));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Succeeded);

    // A request without a body carries no payload, but still the content type.
    auto empty = TSCoreDataActivity::buildHttpRequest(HttpMethod::GET, TSUri("https://h/v3/Lists"), "", "{}", {},
                                                      std::chrono::milliseconds(60000));
    // An empty body gives an empty payload, but the Content-Type header is still set.
    EXPECT_EQ(empty->requestPayload().size(), 0);
    EXPECT_EQ(header(empty, "Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Activity, SuccessAndFailedStatusEachEndOnceWithTheirReport)
{
    struct Case
    {
        FakeAnswer answer;
        int state;
        // For example {404, 54100}: the HTTP status and the code read from the JSON body; 409 with
        // no body reports code 0.
        std::vector<std::uint32_t> reported;  // status, code of the one error; empty: none
        // The body the success report must record; a 200 without a body is recorded as the text
        // "<empty payload>".
        std::string body;
    } cases[] = {
        {FakeAnswer::respond(200, R"({"sid":"ET1"})"), TSCoreDataActivity::Succeeded, {}, R"({"sid":"ET1"})"},
        {FakeAnswer::respond(200), TSCoreDataActivity::Succeeded, {}, "<empty payload>"},
        {FakeAnswer::respond(404, R"({"code":54100,"message":"gone"})"), TSCoreDataActivity::Failed, {404, 54100}, ""},
        {FakeAnswer::respond(409), TSCoreDataActivity::Failed, {409, 0}, ""},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case, so each case's queue, sent list and completion count start
        // empty.
        SyncFixture local;
        auto counting = std::make_shared<CountingContext>(local.services);
        auto seen = std::make_shared<ActivityRecord>();
        local.transport->queue(c.answer);
        auto activity = std::make_shared<TestActivity>(counting, 1, seen);
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(counting->waitForCompletions(1)) << c.answer.status;
        EXPECT_EQ(activity->state(), c.state) << c.answer.status;
        EXPECT_EQ(local.transport->sent().size(), 1u);
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (c.reported.empty()) {
            EXPECT_TRUE(seen->errors.empty());
            ASSERT_EQ(seen->bodies.size(), 1u);
            EXPECT_EQ(seen->bodies[0], c.body);
        } else {
            ASSERT_EQ(seen->errors.size(), 1u) << c.answer.status;
            EXPECT_EQ(seen->errors[0].status, c.reported[0]);
            EXPECT_EQ(seen->errors[0].code, c.reported[1]);
        }
        // Dropping the last reference to the finished activity must not add a second completion
        // report.
        activity.reset();
        EXPECT_EQ(counting->completionCount(), 1) << c.answer.status;
    }
}

TEST_F(Activity, RetryAfterOfTheFirstAnswerOnlyPlansTheSecondAttempt)
{
    struct Case
    {
        // The headers of the first answer, a 503.
        std::multimap<std::string, std::string> headers;
        std::int64_t plannedMs;
    } cases[] = {
        {{{"Retry-After", "30"}}, 30000},
        {{{"Retry-After", " 179 seconds"}}, 179000},
        {{{"Retry-After", "1"}}, 1000},
        {{{"Retry-After", "0"}}, 4000},
        {{{"Retry-After", "-5"}}, 4000},
        {{{"Retry-After", "soon"}}, 4000},
        {{{"Retry-After", "180"}}, 4000},
        {{{"retry-after", "30"}}, 4000},
        {{}, 4000},
    };
    // Traced cases: "30" plans 30000 ms and " 179 seconds" plans 179000 ms, so leading space and
    // trailing text are allowed. "0", "-5", "soon" and "180" all fall back to the plain 4000 ms
    // back-off, as do a lowercase header name and a missing header. That leaves whole seconds from
    // 1 to 179 as the accepted range.
    for (const auto& c : cases) {
        SyncFixture local(Configuration{{"LUMOSyncMaxRetryPeriod", "0"}});  // 179 s lies beyond the default limit
        auto counting = std::make_shared<CountingContext>(local.services);
        auto seen = std::make_shared<ActivityRecord>();
        local.transport->queue(FakeAnswer::respond(503, "", c.headers));
        local.transport->queue(FakeAnswer::respond(200));
        auto activity = std::make_shared<TestActivity>(counting, 1, seen);
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(counting->waitForCompletions(1));
        std::lock_guard<std::mutex> lock(seen->mutex);
        // Two planned delays: 0 ms for the first attempt, then the one this case checks before the
        // 200.
        ASSERT_EQ(seen->plannedDelays.size(), 2u);
        EXPECT_EQ(seen->plannedDelays[0].count(), 0);
        EXPECT_EQ(seen->plannedDelays[1].count(), c.plannedMs) << (c.headers.empty() ? "" : c.headers.begin()->second);
    }

    // On the answer to a later attempt the header is ignored: the plain back-off applies.
    fixture.transport->queue(FakeAnswer::respond(503));
    // The header arrives on the second answer, so the third attempt still waits the plain 4000 ms.
    fixture.transport->queue(FakeAnswer::respond(503, "", {{"Retry-After", "30"}}));
    fixture.transport->queue(FakeAnswer::respond(200));
    auto activity = run();
    ASSERT_TRUE(context->waitForCompletions(1));
    // The run uses the fixture's default retry period, which still allows two 4000 ms waits.
    EXPECT_EQ(plannedDelays(), (std::vector<std::chrono::milliseconds>{0ms, 4000ms, 4000ms}));
}

TEST_F(Activity, RetryAfterBeyondTheTimeLimitEndsAtOnceWithThatAnswersError)
{
    // Under the default retry period, a Retry-After of 120 s cannot be honoured, so the activity
    // gives up without a second attempt.
    fixture.transport->queue(FakeAnswer::respond(503, R"({"code":20503,"message":"busy"})", {{"Retry-After", "120"}}));
    auto activity = run();
    ASSERT_TRUE(waitForErrors(1));
    ASSERT_TRUE(context->waitForCompletions(1));
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].status, 503u);
    EXPECT_EQ(reported[0].code, 20503u);
    // The reported error is the one in this 503's own body, not the generic unreachable error.
    EXPECT_EQ(reported[0].message, "busy");
    EXPECT_EQ(fixture.transport->sent().size(), 1u);
}

/// A retry period that the test waits out, holding the first attempts however late a busy
/// machine makes them.
constexpr const char* SHORT_RETRY_PERIOD = "3000";

// Every test here limits retrying to SHORT_RETRY_PERIOD milliseconds, so giving up happens within
// the test's wait.
class ShortRetryPeriod : public Activity
{
protected:
    ShortRetryPeriod() : Activity({{"LUMOSyncMaxRetryPeriod", SHORT_RETRY_PERIOD}}) {}
};

TEST_F(ShortRetryPeriod, GivingUpReportsUnreachableUnlessTheFirstAnswerAskedForARetry)
{
    // Transport failures only: 1401.
    fixture.transport->queue(FakeAnswer::of(Kind::TransportFailure));
    // The one queued transport failure answers every attempt, so retrying ends only when the
    // period runs out.
    auto first = run();
    ASSERT_TRUE(waitForErrors(1));
    // Status 0: no HTTP answer was ever received.
    EXPECT_EQ(errors()[0].status, 0u);
    EXPECT_EQ(errors()[0].code, SyncError::UNREACHABLE);
    EXPECT_EQ(errors()[0].message, "Unable to establish connection to Orvalo Sync service");
    // At least one retry happened before the activity gave up.
    EXPECT_GE(fixture.transport->sent().size(), 2u);
    ASSERT_TRUE(context->waitForCompletions(1));
    EXPECT_EQ(first->state(), TSCoreDataActivity::Failed);

    // A transport failure first, then answers asking for retries: still 1401.
    SyncFixture later(Configuration{{"LUMOSyncMaxRetryPeriod", SHORT_RETRY_PERIOD}});
    auto laterRecord = std::make_shared<ActivityRecord>();
    later.transport->queue(FakeAnswer::of(Kind::TransportFailure));
    // A 503 without Retry-After; the reported code stays UNREACHABLE because the first answer did
    // not ask for a retry.
    later.transport->queue(FakeAnswer::respond(503, R"({"code":20503,"message":"busy"})"));
    auto laterContext = std::make_shared<CountingContext>(later.services);
    auto second = std::make_shared<TestActivity>(laterContext, 2, laterRecord);
    ASSERT_TRUE(second->start());
    // Waits on the record directly, because this activity uses its own record and not the
    // fixture's.
    ASSERT_TRUE(laterRecord->waitFor([&] { return !laterRecord->errors.empty(); }));
    std::lock_guard<std::mutex> lock(laterRecord->mutex);
    EXPECT_EQ(laterRecord->errors[0].code, SyncError::UNREACHABLE);
}

// A call that waited behind others of its object before its activity started: the activity
// counts the retry period from the call. One that waited the whole period out is answered 1401 at
// its first attempt without its request ever being made; one that waited all but a moment of it
// gets that one attempt and no second.
TEST_F(Activity, TheRetryPeriodCountsFromWhenTheCallWasMade)
{
    Timings timings = shortTimings();
    timings.sync.activityFirstRetryDelay = 1000ms;  // planned; the test activity waits 5 ms of it
    struct Case
    {
        std::chrono::milliseconds waited;
        std::size_t requests;
    } cases[] = {{61000ms, 0}, {59800ms, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waited.count());
        SyncFixture local({{"LUMOSyncMaxRetryPeriod", "60000"}}, timings);
        auto counting = std::make_shared<CountingContext>(local.services);
        auto seen = std::make_shared<ActivityRecord>();
        local.transport->queue(FakeAnswer::of(Kind::TransportFailure));
        auto activity = std::make_shared<TestActivity>(counting, 1, seen);
        std::atomic<int> built{0};
        // Counts how often the request is built, to show the expired case never builds it.
        activity->request = [&built](TestActivity& self) {
            ++built;
            return self.buildHttpRequest(HttpMethod::GET, self.dataServiceUri().addSubpath("/v3/Documents"), "", {});
        };
        // Moves the start of the retry period back by the case's waiting time.
        activity->countRetryPeriodFrom(std::chrono::steady_clock::now() - c.waited);
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(counting->waitForCompletions(1));
        EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
        EXPECT_EQ(local.transport->sent().size(), c.requests);
        // Building and sending match one for one: a request is built only for an attempt that is
        // then sent.
        EXPECT_EQ(static_cast<std::size_t>(built.load()), c.requests);
        std::lock_guard<std::mutex> lock(seen->mutex);
        ASSERT_EQ(seen->errors.size(), 1u);
        EXPECT_EQ(seen->errors[0].code, SyncError::UNREACHABLE);
    }
}

TEST_F(Activity, NoTimeLimitKeepsRetryingUntilCancelled)
{
    // A period of 0 sets no time limit.
    SyncFixture endless(Configuration{{"LUMOSyncMaxRetryPeriod", "0"}});
    auto counting = std::make_shared<CountingContext>(endless.services);
    endless.transport->queue(FakeAnswer::of(Kind::TransportFailure));
    auto activity = std::make_shared<TestActivity>(counting, 1, record);
    ASSERT_TRUE(activity->start());
    // Eight attempts with no error reported show that no limit ended the retrying.
    ASSERT_TRUE(endless.transport->waitForRequests(8));
    EXPECT_TRUE(errors().empty());
    // Cancel is the only way this activity ends; it reports TERMINATED instead of UNREACHABLE.
    activity->cancel();
    ASSERT_TRUE(waitForErrors(1));
    EXPECT_EQ(errors()[0].code, SyncError::TERMINATED);
    ASSERT_TRUE(counting->waitForCompletions(1));
}

TEST_F(Activity, ARetryVerdictOnA2xxAnswerEndsFailedWithoutResending)
{
    fixture.transport->queue(FakeAnswer::respond(200, R"({"unreadable":true})"));
    auto activity = make();
    // The verdict asks for a retry even though the status is a success.
    activity->verdict = [](const std::shared_ptr<TNHttpResponse>&) { return static_cast<int>(ResponseAction::Retry); };
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(waitForErrors(1));
    ASSERT_TRUE(context->waitForCompletions(1));
    EXPECT_EQ(errors()[0].status, 0u);
    // A success status that is judged a retry is reported as an internal error with status 0, not
    // retried.
    EXPECT_EQ(errors()[0].code, SyncError::INTERNAL);
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
    EXPECT_EQ(fixture.transport->sent().size(), 1u);
    // Only the first attempt's delay was planned: no retry was scheduled.
    EXPECT_TRUE(plannedDelays().size() == 1u);
}

TEST_F(Activity, AnExceptionWhileJudgingEndsTheActivity)
{
    fixture.transport->queue(FakeAnswer::respond(200));
    auto activity = make();
    // Whatever the verdict throws ends the activity with an INTERNAL error carrying the
    // exception's message.
    activity->verdict = [](const std::shared_ptr<TNHttpResponse>&) -> int { throw std::runtime_error("bad reply"); };
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(waitForErrors(1));
    ASSERT_TRUE(context->waitForCompletions(1));
    EXPECT_EQ(errors()[0].code, SyncError::INTERNAL);
    EXPECT_EQ(errors()[0].message, "bad reply");
}

TEST_F(Activity, CannotSendEndsAtOnceWithTheStoredError)
{
    // Before: such an activity stayed running for ever and held one of the scheduler's places.
    for (const Kind kind : {Kind::Throw, Kind::Reject}) {
        SyncFixture local;
        auto counting = std::make_shared<CountingContext>(local.services);
        auto seen = std::make_shared<ActivityRecord>();
        // Throw makes the send call itself throw; Reject refuses the request. Both must end the
        // activity with UNREACHABLE.
        local.transport->queue(FakeAnswer::of(kind));
        auto activity = std::make_shared<TestActivity>(counting, 1, seen);
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(counting->waitForCompletions(1));
        EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
        std::lock_guard<std::mutex> lock(seen->mutex);
        ASSERT_EQ(seen->errors.size(), 1u);
        EXPECT_EQ(seen->errors[0].code, SyncError::UNREACHABLE);
    }

    auto activity = make();
    // With no transport left in the services, the send cannot happen at all, and the activity must
    // still fail with UNREACHABLE.
    fixture.transport.reset();  // the transport is gone
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, SyncError::UNREACHABLE);
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
}

TEST_F(Activity, CancelEndsTheRequestInFlightAndSkipsItsLateAnswer)
{
    test::LogCapture log;
    auto activity = run();
    // Cancel only once the request is really in flight, so the transport's cancel is exercised.
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    activity->cancel();
    // The state is checked right after cancel() returns, with no wait, so cancelling is visible to
    // the caller at once.
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Cancelled);
    // The transport was asked to cancel exactly once.
    EXPECT_EQ(fixture.transport->cancels.load(), 1);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].status, 0u);
    EXPECT_EQ(errors()[0].code, SyncError::TERMINATED);
    // The error is reported by cancel() itself, before any answer.
    EXPECT_EQ(errors()[0].message, "Client has terminated already");

    // The service's answer arrives anyway.
    auto late = std::make_shared<ITNHttpResponse>();
    late->status = 200;
    ASSERT_EQ(fixture.transport->pendings.size(), 1u);
    // Resolves the pending send as if the service had answered 200 after the cancel.
    fixture.transport->pendings[0]->set_value(ITNHttpTransport::TransportResult{TSharedError::None, "", late});
    // The activity must log that it skips the answer instead of handling it as a success.
    ASSERT_TRUE(log.waitFor("Skip processing response, state is 4"));
    // A second cancel on the ended activity must add neither an error nor a completion.
    activity->cancel();
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(context->completionCount(), 1);
}

TEST_F(Activity, CancelLeavesANewActivityAloneAndTerminateEndsIt)
{
    auto activity = make();
    // Cancelling an activity that never started does nothing: no state change and no report.
    activity->cancel();
    EXPECT_EQ(activity->state(), TSCoreDataActivity::New);
    EXPECT_TRUE(errors().empty());

    // terminate, unlike cancel, also ends an activity that never started, and reports TERMINATED.
    activity->terminate();
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, SyncError::TERMINATED);
    // A failed activity cannot be started again.
    EXPECT_FALSE(activity->start());
    // Completions are counted only for started activities, so terminate before start adds none.
    EXPECT_EQ(context->completionCount(), 0) << "never started, never counted";
    EXPECT_TRUE(fixture.transport->sent().empty());
}

TEST_F(Activity, ASubclassEndingItsOwnActivityLeavesNothingToReportLater)
{
    auto activity = make();
    // Plays a subclass that reports its own error, ends the activity itself and returns no
    // request.
    activity->request = [this](TestActivity& self) -> std::shared_ptr<TNHttpRequest> {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->errors.emplace_back(0, SyncError::INTERNAL, "Invalid path segment");
        }
        // After completeActivity the activity is already over; the null request that follows must
        // not be sent or reported again.
        self.completeActivity();
        return nullptr;
    };
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
    EXPECT_FALSE(activity->isActive());
    // Neither cancel nor terminate on an activity the subclass already ended may add an error or a
    // completion.
    activity->cancel();
    activity->terminate();
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(context->completionCount(), 1);
}

/// An activity whose object fails inside its error report (an allocation, say).
class ThrowingReportActivity : public TestActivity
{
public:
    using TestActivity::TestActivity;

protected:
    // Records the error first and then throws, so each test sees exactly one error even though the
    // report fails.
    void onError(const TErrorInfo& error) override
    {
        TestActivity::onError(error);
        throw std::runtime_error("report failed");
    }
};

TEST_F(Activity, AnErrorReportThatThrowsStillEndsTheActivityOnce)
{
    const struct
    {
        const char* name;
        Configuration configuration;
        FakeAnswer answer;
        bool cancelWhileRetrying;
        std::uint32_t code;
    } cases[] = {
        {"failed status", {}, FakeAnswer::respond(404, R"({"code":54100,"message":"gone"})"), false, 54100},
        {"given up", {{"LUMOSyncMaxRetryPeriod", "200"}}, FakeAnswer::of(Kind::TransportFailure), false,
         SyncError::UNREACHABLE},
        {"cannot send", {}, FakeAnswer::of(Kind::Throw), false, SyncError::UNREACHABLE},
        {"cancelled while retrying", {{"LUMOSyncMaxRetryPeriod", "0"}}, FakeAnswer::of(Kind::TransportFailure), true,
         SyncError::TERMINATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture local(c.configuration);
        auto counting = std::make_shared<CountingContext>(local.services);
        auto seen = std::make_shared<ActivityRecord>();
        local.transport->queue(c.answer);
        auto activity = std::make_shared<ThrowingReportActivity>(counting, 1, seen);
        ASSERT_TRUE(activity->start());
        if (c.cancelWhileRetrying) {
            // Two requests show the activity is in its retry loop before the cancel.
            ASSERT_TRUE(local.transport->waitForRequests(2));
            // The exception from the error report must not leave cancel().
            EXPECT_NO_THROW(activity->cancel());
        }
        ASSERT_TRUE(counting->waitForCompletions(1));
        // Ending must complete even when the report throws: the state leaves Running and the
        // activity is no longer active.
        EXPECT_NE(activity->state(), TSCoreDataActivity::Running);
        EXPECT_FALSE(activity->isActive());
        activity->cancel();
        activity.reset();
        // Still one completion after a later cancel and the release of the activity.
        EXPECT_EQ(counting->completionCount(), 1);
        std::lock_guard<std::mutex> lock(seen->mutex);
        ASSERT_EQ(seen->errors.size(), 1u);
        EXPECT_EQ(seen->errors[0].code, c.code);
    }

    // Shutdown ends one that never started; the scheduler's destructor calls this.
    auto waiting = std::make_shared<ThrowingReportActivity>(context, 2, record);
    // terminate on a never-started activity whose report throws must not throw itself.
    EXPECT_NO_THROW(waiting->terminate());
    EXPECT_EQ(waiting->state(), TSCoreDataActivity::Failed);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, SyncError::TERMINATED);
}

/// A stream whose report of a failed publish throws before it answers the caller.
class ThrowingStream : public ITSStreamActivityObserver
{
public:
    void onErrorOccurred(int, const TErrorInfo&) override {}
    void onStreamOpened(int, const std::string&, const optional<std::string>&, const std::string&, const std::string&,
                        std::int64_t) override
    {
    }
    void onMessagePublished(int, const std::string&, std::shared_ptr<ITSJsonObject>, TSPublishPromise&) override {}
    void onStreamRemoved(int) override {}
    void onMetadataUpdated(int, std::int64_t) override {}
    // Throws from the failed publish's report to check that the activity still settles the
    // caller's promise.
    void onOutOfBandError(TSPublishPromise&, const TErrorInfo&) override { throw std::runtime_error("report failed"); }
};

TEST_F(Activity, AFailedPublishAnswersItsCallerWhateverTheStreamsReportDoes)
{
    // The stream URL below lies under this configured data service address.
    SyncFixture local(Configuration{{"LUMODataServiceAddr", "https://cds.test"}});
    auto counting = std::make_shared<CountingContext>(local.services);
    // A 403 whose JSON body carries the error code the caller must receive.
    local.transport->queue(FakeAnswer::respond(403, R"({"code":54007,"message":"denied"})"));
    auto stream = std::make_shared<ThrowingStream>();
    TSStreamActivity::Arguments args;
    args.url = "https://cds.test/v3/Streams/TO1/Messages";
    args.data = ITSFactory::createParser()->parse("{}");
    args.promise = std::make_shared<TSPublishPromise>();
    // The caller's future is taken before the activity starts, so nothing it sets can be missed.
    auto published = args.promise->get_future();
    auto activity = std::make_shared<TSStreamActivity>(TSStreamActivity::Kind::Publish, counting,
                                                       std::weak_ptr<ITSEntityInstanceObserver>(), 1,
                                                       std::weak_ptr<ITSStreamActivityObserver>(stream), args);
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(counting->waitForCompletions(1));
    // Waits at most EVENTUALLY; an empty result means the promise was never set.
    const auto answer = published.get(EVENTUALLY);
    ASSERT_TRUE(answer.has_value()) << "the caller was never answered";
    EXPECT_FALSE(answer->success);
    // The caller gets the code from the failed answer's body, not a generic one.
    EXPECT_EQ(answer->error.code, 54007u);
}

TEST_F(Activity, ARequestThatCannotBeBuiltFailsWithItsReasonAndSendsNothing)
{
    // A segment of ".." would address the parent resource once a server normalises the path.
    auto activity = make();
    activity->request = [](TestActivity& self) {
        // The ".." segment makes building the request fail before anything is sent.
        return self.buildHttpRequest(HttpMethod::DELETE,
                                     self.dataServiceUri().addSubpath("/v3/Lists").addPathSegment(".."), "", {});
    };
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].status, 0u);
    EXPECT_EQ(errors()[0].code, SyncError::INTERNAL);
    // The failure's message must contain the builder's reason.
    EXPECT_NE(errors()[0].message.find("Invalid path segment"), std::string::npos);
    EXPECT_TRUE(fixture.transport->sent().empty());
}

TEST_F(Activity, FollowsServiceUrlsOnlyAtTheDataServiceInUse)
{
    auto activity = make();
    // With no address configured, the activity uses the default data service.
    EXPECT_EQ(activity->dataServiceAddress(), "https://cds.us1.orvalo.com");
    // The host matches case-insensitively, and the default port 443 is removed from the returned
    // URI while the host keeps its case.
    EXPECT_EQ(activity->serviceUri("https://CDS.us1.orvalo.com:443/v3/Lists/ES1").getUri(),
              "https://CDS.us1.orvalo.com/v3/Lists/ES1");
    // Each is rejected: a host that merely starts with the service's host, plain http, another
    // port, a relative path, and user info before the host.
    for (const char* url : {"https://cds.us1.orvalo.com.evil.test/v3/Lists/ES1", "http://cds.us1.orvalo.com/v3",
                            "https://cds.us1.orvalo.com:8443/v3", "/v3/Lists/ES1", "https://x@evil.test/v3"}) {
        EXPECT_THROW(activity->serviceUri(url), std::invalid_argument) << url;
    }

    // A configured address with its own port replaces the default service; from then on only that
    // host and port are followed.
    SyncFixture configured(Configuration{{"LUMODataServiceAddr", "https://cds.test:8443"}});
    auto configuredContext = std::make_shared<CountingContext>(configured.services);
    auto local = std::make_shared<TestActivity>(configuredContext, 1, record);
    EXPECT_NO_THROW(local->serviceUri("https://cds.test:8443/v3/Maps/MP1"));
    EXPECT_THROW(local->serviceUri("https://cds.us1.orvalo.com/v3/Maps/MP1"), std::invalid_argument);
}

TEST_F(Activity, BodiesAreCompactSortedAndCarryASetTimeToLiveOnly)
{
    auto activity = make();
    const auto parser = ITSFactory::createParser();
    const auto data = parser->parse(R"({"b":1,"a":[true]})");
    // A TTL of 3600; the default-built metadata stands for no TTL set.
    const auto ttl = std::make_shared<TSObjectMetadata>(TSObjectMetadata{3600});
    const auto unset = std::make_shared<TSObjectMetadata>();
    // Members come out in sorted key order with no spaces, and the nested data object is sorted
    // too.
    EXPECT_EQ(activity->formatDocumentCreateBody(data, std::string("name"), ttl, std::string("p")),
              R"({"data":{"a":[true],"b":1},"purpose":"p","ttl":3600,"unique_name":"name"})");
    // With no data, name, purpose or TTL, the body is an empty object.
    EXPECT_EQ(activity->formatDocumentCreateBody(nullptr, {}, unset, {}), "{}");
    EXPECT_EQ(activity->formatEntityUpdateBody(data, nullptr), R"({"data":{"a":[true],"b":1}})");
    EXPECT_EQ(activity->formatMetadataUpdateBody(unset), "{}");
    EXPECT_EQ(activity->formatMetadataUpdateBody(ttl), R"({"ttl":3600})");
    // A write's body is written member by member: the text a body object holding them makes.
    struct WriteBody
    {
        // Each field is optional; the loop below writes only the fields that are set into the
        // expected object.
        std::shared_ptr<ITSJsonObject> data;
        optional<std::int64_t> index;
        optional<std::string> key;
        std::shared_ptr<TSObjectMetadata> metadata;
    } writes[] = {
        {data, {}, {}, nullptr},
        {data, {}, {}, ttl},
        {nullptr, {}, {}, unset},
        {parser->parse("[1]"), -7, std::string("k\"\\\n\xc3\xa9/"), ttl},
        {parser->createObject(), 0, {}, unset},
    };
    for (const auto& write : writes) {
        auto object = parser->createObject();
        if (write.data) {
            object->set("data", write.data);
        }
        if (write.index) {
            object->set("index", parser->create(static_cast<long long>(*write.index)));
        }
        if (write.key) {
            object->set("key", parser->create(*write.key));
        }
        // A TTL of -1 counts as unset and adds no "ttl" member.
        if (write.metadata && write.metadata->ttl != -1) {
            object->set("ttl", parser->create(static_cast<int>(write.metadata->ttl)));
        }
        // formatWriteBody must give exactly the serializer's text for the object built member by
        // member.
        EXPECT_EQ(TSCoreDataActivity::formatWriteBody(write.data.get(), write.index, write.key, write.metadata),
                  object->serialize());
    }
    // A revision becomes an ETag by wrapping it in double quotes.
    EXPECT_EQ(TSCoreDataActivity::revisionToETag("abc"), "\"abc\"");
    EXPECT_EQ(TSCoreDataActivity::getHeaderData({{"ETag", "1"}}, "etag"), "");
}


/// A gateway that no attempt reaches until the test lets one through: the websocket transport
/// records what it is asked to send, and the test plays the gateway's side.
class Gateway : public pellwire::ITransport, public pellwire::IModuleProxy
{
public:
    // Connecting does nothing: the test calls the client's transport callbacks itself.
    void connect(const std::shared_ptr<ITDConfigurationProvider>&, const std::weak_ptr<pellwire::ITransportObserver>&) override {}
    // Never sends: each frame only has its JSON header recorded for the test to read.
    void sendMessage(const std::shared_ptr<std::vector<char>>& frame) override
    {
        // The frame's JSON header stands between its first two line ends.
        const std::string text(frame->begin(), frame->end());
        // The header begins right after the first line end.
        const auto start = text.find("\r\n") + 2;
        std::lock_guard<std::mutex> lock(mutex);
        // Parses only the text up to the second line end; parse throws if that text is not JSON.
        headers.push_back(nlohmann::json::parse(text.substr(start, text.find("\r\n", start) - start)));
    }
    void disconnect(const std::string&) override {}
    void stop() override {}
    // Returns the weak self-reference the fixture sets, so the gateway does not own itself.
    std::weak_ptr<pellwire::ITransport> GetTransport() override { return self; }

    // Copies under the mutex, because frames are recorded on the client's threads.
    std::vector<nlohmann::json> sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return headers;
    }

    std::weak_ptr<pellwire::ITransport> self;
    std::mutex mutex;
    std::vector<nlohmann::json> headers;
};

/// A test activity whose requests go through a Pellwire client over the test's gateway.
class ActivityOverPellwire : public ::testing::Test
{
protected:
    ActivityOverPellwire()
    {
        // Each request waits only 100 ms, so waiting for the connection times out quickly and is
        // attempted again.
        timings.sync.requestTimeout = 100ms;
        // With the reconnect delays at 60 s, the client does not reconnect by itself during a
        // test; the test calls reconnect.
        timings.pellwire.reconnectMinDelay = 60000ms;
        timings.pellwire.reconnectMaxDelay = 60000ms;
        // Set after construction, because the gateway cannot point at its own shared_ptr while
        // make_shared builds it.
        gateway->self = gateway;
    }
    /// Builds the client, the services and the activity (call again after changing the settings).
    void build()
    {
        // The client, its services and the activity use the current settings and timings, so tests
        // change those before calling build.
        pellwire = std::make_shared<pellwire::Client>(pool, gateway, AuthData("token", "data_sync", certificates), configuration,
                                                      ClientMetadata(), timings);
        services = std::make_shared<TSServiceProvider>(pool, configuration, ITSFactory::createParser(), nullptr, pellwire,
                                                       SyncFixture::CLIENT_INFO, timings);
        context = std::make_shared<CountingContext>(services);
        activity = std::make_shared<TestActivity>(context, 1, record);
        // Raises realDelayCap for the activity built here to 60000 ms.
        activity->realDelayCap = 60000ms;
    }
    // Stops the client, if one was built, before the executor that it runs on.
    ~ActivityOverPellwire() override
    {
        if (pellwire) {
            pellwire->stop();
        }
        pool->stop();
    }

    std::vector<TErrorInfo> errors()
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->errors;
    }
    /// Polls `condition` until it holds; the limit is only a safety net.
    static bool eventually(const std::function<bool()>& condition)
    {
        // EVENTUALLY bounds the polling so that a condition that never holds fails the test
        // instead of hanging it.
        const auto safetyNet = std::chrono::steady_clock::now() + EVENTUALLY;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > safetyNet) {
                return false;
            }
            // Polls every millisecond; the return value says whether the condition held before the
            // deadline.
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    Timings timings = shortTimings();
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(3, "SyncTest");
    std::shared_ptr<FakeConfiguration> configuration =
        std::make_shared<FakeConfiguration>(Configuration{{"LUMOSyncMaxRetryPeriod", "300"}});
    std::shared_ptr<Gateway> gateway = std::make_shared<Gateway>();
    // An empty certificate collection.
    CertificateCollection certificates{""};
    std::shared_ptr<pellwire::Client> pellwire;
    std::shared_ptr<TSServiceProvider> services;
    std::shared_ptr<CountingContext> context;
    std::shared_ptr<ActivityRecord> record = std::make_shared<ActivityRecord>();
    std::shared_ptr<TestActivity> activity;
};

TEST_F(ActivityOverPellwire, WaitingForTheConnectionEndsWithTheRetryPeriodsErrorHoweverOftenTheStateChanges)
{
    build();
    pellwire->connect();
    // The activity starts while the client is still connecting, so its request has to wait for the
    // connection.
    ASSERT_TRUE(activity->start());
    // Every attempt fails and the next is asked for at once, much more often than the request's
    // own wait: each replay of the waiting request finds a state that cannot send it.
    const auto safetyNet = std::chrono::steady_clock::now() + 30s;
    while (context->completionCount() == 0 && std::chrono::steady_clock::now() < safetyNet) {
        // Each round drops the connection with an Unauthorized error and reconnects at once, far
        // faster than the 100 ms request timeout.
        pellwire->onTransportDisconnected("Failed on websocket handshake: Service Unavailable", pellwire::TransportError::Unauthorized);
        pellwire->reconnect();
        std::this_thread::sleep_for(1ms);
    }
    // The retry period has to end the activity even though the connection state never stays put.
    ASSERT_EQ(context->completionCount(), 1) << "the activity still waits for the connection";
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, SyncError::UNREACHABLE);
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Failed);
    // No frame was sent: the connection never came up.
    EXPECT_TRUE(gateway->sent().empty());
}

TEST_F(ActivityOverPellwire, ARequestOfATerminatedActivityNeverGoesOutWhenTheConnectionComesBack)
{
    // No retry time limit and a long request timeout, so the request keeps waiting until terminate
    // ends it.
    configuration->values["LUMOSyncMaxRetryPeriod"] = "0";
    timings.sync.requestTimeout = 600000ms;
    build();
    pellwire->connect();
    ASSERT_TRUE(activity->start());
    // One saved event is the activity's request waiting for the connection.
    ASSERT_TRUE(eventually([&] { return locked_clone(pellwire->savedEvents).size() == 1; }));

    // What the client's shutdown does to each activity; the Pellwire client is kept running.
    activity->terminate();
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, SyncError::TERMINATED);

    // The connection comes up after the terminate; the client first sends its init frame.
    pellwire->onTransportConnected();
    ASSERT_TRUE(eventually([&] { return !gateway->sent().empty(); }));
    const auto init = gateway->sent()[0];
    ASSERT_EQ(init["method"], "init");
    const auto reissue = std::make_shared<TokenReissueResult>(TokenReissueResult{false, UNKNOWN, "fine"});
    // Answers the init with a 200 reply carrying the init frame's id, which moves the client to
    // Connected.
    pellwire->onMessageReceived(pellwire::messages::Reply(pellwire::Status(200, "ok", 0), nullptr, {}, "continuation-1", reissue,
                                                          nullptr, init["id"].get<std::string>())
                                    .encode());
    ASSERT_TRUE(eventually([&] { return pellwire->currentStateId() == pellwire::PellwireStates::Connected; }));
    // Anything the replay sends goes out while it runs: once a later operation has run on the
    // client's strand, the replay is over.
    auto done = pellwire->updateToken("token-2");
    ASSERT_TRUE(eventually([&] { return gateway->sent().size() == 2; }));
    EXPECT_EQ(gateway->sent()[1]["method"], "update");
    // No frame from the replay carries the terminated activity's request.
    for (const auto& header : gateway->sent()) {
        EXPECT_NE(header["method"], "message") << header.dump();
    }
    // The connection coming back adds no second error report.
    EXPECT_EQ(errors().size(), 1u);
}

}  // namespace
}  // namespace lumo::sync_test
