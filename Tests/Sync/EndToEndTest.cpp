// Activities over a real Pellwire client against the local gateway's data service.

#include <gtest/gtest.h>

#include "CertificateCollection.h"
#include "DataService.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Support/LocalGateway.h"
#include "SyncFakes.h"
#include "Sync/SyncErrors.h"

namespace lumo::sync_test {
namespace {

using gateway::DataAnswer;

// Combines the Pellwire client's short test timings with the sync part of this suite's short
// timings. Tests that need other sync values copy the result and change single fields before
// passing it to start().
Timings wireTimings()
{
    Timings timings = pellwire::client_test::shortTimings();
    timings.sync = shortTimings().sync;
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    return timings;
}

/// A plain local gateway with its data service, a connected Pellwire client and a scheduler
/// that sends through it to "https://cds.test".
class OverTheWire : public ::testing::Test
{
protected:
    // Each test calls this before make(), because make() uses the context built at its end. The
    // steps run in order: the service is installed, the addresses are set, the client is built,
    // observed, connected and awaited, and only then is the service provider built over that
    // client.
    void start(Configuration extra = {}, Timings chosen = wireTimings())
    {
        timings = chosen;
        // The data service is installed on the gateway before the client exists, so even the first
        // request finds its handler.
        service.install(*gateway);
        // The client reaches the local gateway, while the scheduler addresses the fixed host given
        // below; the redirect test shows followed URLs being built under that host.
        extra.emplace("LUMOPellwireServiceAddr", gateway.url());
        extra.emplace("LUMODataServiceAddr", "https://cds.test");
        configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(extra);
        pellwire = pellwire::ClientFactory::create(pool, AuthData("token", "data_sync", certificates), configuration,
                                                   ClientMetadata(), timings);
        // A failed ASSERT only returns from start(); the test that called it goes on and then
        // fails on the missing client or context.
        ASSERT_TRUE(pellwire);
        // The observer is added before connect(), so the "connected" event that waitFor() expects
        // cannot be missed.
        pellwire->addObserver(connection);
        pellwire->connect();
        // Connected before any activity starts: a test's retry period counts from the activity's
        // start, and must not be spent on bringing the connection up on a busy machine.
        ASSERT_TRUE(connection->waitFor("connected")) << "the client never connected";
        // The client is handed over as a weak_ptr transport, so the service provider does not keep
        // it alive; TearDown's reset() is what ends it.
        services = std::make_shared<TSServiceProvider>(pool, configuration, ITSFactory::createParser(), nullptr,
                                                       std::weak_ptr<ITNHttpTransport>(pellwire),
                                                       SyncFixture::CLIENT_INFO, timings);
        context = std::make_shared<CountingContext>(services);
    }
    // The order is: activities are dropped first, then the client is stopped and released, and the
    // pool they all run on stops last. The null check covers a test whose start() failed before
    // the client was made.
    void TearDown() override
    {
        activities.clear();
        if (pellwire) {
            pellwire->stop();
            pellwire.reset();
        }
        pool->stop();
    }

    // Activities are numbered from 1 in creation order and all share one record. Without a
    // request, the activity keeps its own default one; the tests that pass none script GET
    // /v3/Documents/ET1 for it.
    std::shared_ptr<TestActivity> make(std::function<std::shared_ptr<TNHttpRequest>(TestActivity&)> request = {})
    {
        auto activity = std::make_shared<TestActivity>(context, static_cast<int>(activities.size()) + 1, record);
        if (request)
            activity->request = std::move(request);
        activities.push_back(activity);
        return activity;
    }
    // Returns a copy taken under the record's mutex, because activities report their errors from
    // pool threads.
    std::vector<TErrorInfo> errors()
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->errors;
    }

    gateway::DataService service;  // outlives the gateway, whose thread calls it
    test::LocalGateway gateway{false};
    CertificateCollection certificates{""};
    Timings timings = wireTimings();
    // Four worker threads are shared by the client and the scheduler.
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "SyncWire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<pellwire::client_test::RecordingObserver> connection =
        std::make_shared<pellwire::client_test::RecordingObserver>();
    std::shared_ptr<TSServiceProvider> services;
    std::shared_ptr<CountingContext> context;
    std::shared_ptr<ActivityRecord> record = std::make_shared<ActivityRecord>();
    std::vector<std::shared_ptr<TestActivity>> activities;
};

// Two activities run at once. A create with unsorted keys and a read with a path segment holding a
// space and a slash, plus a query value holding '&', must reach the service decoded exactly as
// given.
TEST_F(OverTheWire, RequestsArriveInTheServiceFrame)
{
    start();
    service.script("POST", "/v3/Documents", DataAnswer{201, R"({"sid":"ET1"})", {}});
    // The script names the path in its encoded form: "a b/c" travels as a%20b%2fc, so the slash
    // stays inside one segment.
    service.script("GET", "/v3/Maps/MP1/Items/a%20b%2fc", DataAnswer{200, "{}", {}});
    auto create = make([](TestActivity& self) {
        const auto parser = ITSFactory::createParser();
        return self.buildHttpRequest(HttpMethod::POST, self.dataServiceUri().addSubpath("/v3/Documents"),
                                     self.formatDocumentCreateBody(parser->parse(R"({"z":1,"a":"x"})"), std::string("doc"),
                                                                   std::make_shared<TSObjectMetadata>(), {}),
                                     {});
    });
    auto read = make([](TestActivity& self) {
        return self.buildHttpRequest(HttpMethod::GET,
                                     self.dataServiceUri().addSubpath("/v3/Maps").addPathSegment("MP1").addSubpath("Items")
                                         .addPathSegment("a b/c").addQueryParameter("Order", "asc&desc"),
                                     "", {});
    });
    ASSERT_TRUE(create->start());
    ASSERT_TRUE(read->start());
    ASSERT_TRUE(context->waitForCompletions(2));
    EXPECT_EQ(create->state(), TSCoreDataActivity::Succeeded);
    EXPECT_EQ(read->state(), TSCoreDataActivity::Succeeded);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two activities run concurrently, so the arrival order is not fixed; sorting by method
    // puts "GET" (the read) before "POST" (the create).
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.method < b.method; });
    EXPECT_EQ(requests[0].segments, (std::vector<std::string>{"v3", "Maps", "MP1", "Items", "a b/c"}));
    EXPECT_EQ(requests[0].query, (std::multimap<std::string, std::string>{{"Order", "asc&desc"}}));
    // The data is wrapped under "data" with its keys sorted: {"z":1,"a":"x"} is sent as
    // {"a":"x","z":1}, followed by unique_name.
    EXPECT_EQ(requests[1].body, R"({"data":{"a":"x","z":1},"unique_name":"doc"})");
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
}

// A 429 with Retry-After "2" sets the delay before the second attempt: 2 seconds becomes 2000ms,
// after 0ms for the first attempt.
TEST_F(OverTheWire, RetryAfterPlansTheSecondAttemptThenItSucceeds)
{
    start();
    service.script("GET", "/v3/Documents/ET1", DataAnswer{429, "", {{"Retry-After", "2"}}});
    service.script("GET", "/v3/Documents/ET1", DataAnswer{200, R"({"sid":"ET1"})", {}});
    auto activity = make();
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    EXPECT_EQ(activity->state(), TSCoreDataActivity::Succeeded);
    EXPECT_TRUE(errors().empty());
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_EQ(record->plannedDelays, (std::vector<std::chrono::milliseconds>{0ms, 2000ms}));
    }
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.violations(), std::vector<std::string>{}) << "each attempt has its own request id";
}

// The error is built from the status and any JSON body. The 404 takes its code and message from
// the body. The 409 with an empty body gets code 0 and a fixed text. The 400 body has a message
// but no code, and it still gets code 0 and the fixed text for 400 rather than its own message.
TEST_F(OverTheWire, FailedAnswersBecomeTheirErrors)
{
    start();
    struct Case
    {
        const char* segment;
        DataAnswer answer;
        TErrorInfo expected;
    } cases[] = {
        {"E404", DataAnswer{404, R"({"code":54100,"message":"Document not found","status":404})", {}},
         TErrorInfo(404, 54100, "Document not found")},
        {"E409", DataAnswer{409, "", {}}, TErrorInfo(409, 0, "Resource with given name or index exists already")},
        {"E400", DataAnswer{400, R"({"message":"no code"})", {}},
         TErrorInfo(400, 0, "Malformed request, data or parameters are invalid")},
    };
    // All three activities start before any is awaited, so their completion order is open; the
    // check at 171 therefore searches the reports instead of indexing them.
    for (const auto& c : cases) {
        service.script("GET", std::string("/v3/Documents/") + c.segment, c.answer);
        const std::string segment = c.segment;
        // The segment is copied into a std::string and captured by value, so the lambda does not
        // depend on the loop's Case after it runs.
        auto activity = make([segment](TestActivity& self) {
            return self.buildHttpRequest(HttpMethod::GET, self.dataServiceUri().addSubpath("/v3/Documents").addPathSegment(segment),
                                         "", {});
        });
        ASSERT_TRUE(activity->start());
    }
    ASSERT_TRUE(context->waitForCompletions(3));
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 3u);
    for (const auto& c : cases) {
        bool found = false;
        for (const auto& error : reported)
            found = found || (error.status == c.expected.status && error.code == c.expected.code &&
                              error.message == c.expected.message);
        EXPECT_TRUE(found) << c.segment;
    }
}

TEST_F(OverTheWire, GivingUpAfterAFirstAnswerAskingForARetryReportsThatAnswer)
{
    // The fallback delay after the first answer lies beyond the limit: the activity gives up at once.
    // The limit is one that the first attempt and its answer fit in however busy the machine, and
    // longer than the test waits for the report: only giving up at once reports in time.
    Timings chosen = wireTimings();
    // The 503 below carries no Retry-After header, so the fallback applies. One hour is 3600000ms,
    // beyond the 600000ms (ten minutes) limit set in start().
    chosen.sync.retryAfterFallback = std::chrono::hours(1);
    start({{"LUMOSyncMaxRetryPeriod", "600000"}}, chosen);
    service.script("GET", "/v3/Documents/ET1", DataAnswer{503, R"({"code":20503,"message":"busy"})", {}}, -1);
    auto busy = make();
    ASSERT_TRUE(busy->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].status, 503u);
    EXPECT_EQ(errors()[0].code, 20503u);
    EXPECT_EQ(errors()[0].message, "busy");
    // One request only: the activity gave up without a second attempt.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(OverTheWire, GivingUpWithoutAnyAnswerReportsUnreachable)
{
    // Replies never come, so every attempt times out at the transport after a short wait. The
    // period, which the test waits out, holds many of these attempts: a busy machine still makes
    // the second of them inside it.
    Timings silent = wireTimings();
    // With 100ms per attempt, the 3000ms period below has room for about thirty timed-out
    // attempts.
    silent.sync.requestTimeout = 100ms;
    start({{"LUMOSyncMaxRetryPeriod", "3000"}}, silent);
    gateway->dropReplies("message", -1, "/v3/Documents");
    auto activity = make();
    ASSERT_TRUE(activity->start());
    ASSERT_TRUE(context->waitForCompletions(1));
    ASSERT_EQ(errors().size(), 1u);
    // Status 0 means no HTTP answer was ever received; only the transport timed out.
    EXPECT_EQ(errors()[0].status, 0u);
    EXPECT_EQ(errors()[0].code, SyncError::UNREACHABLE);
    EXPECT_EQ(errors()[0].message, "Unable to establish connection to Orvalo Sync service");
    // At least two attempts reached the service even though their replies were dropped.
    EXPECT_GE(service.requests().size(), 2u);
}

// The two POSTs are scripted in order. Each activity is awaited inside the loop before the next
// one starts, so the first activity gets the Location under the data service's own address and the
// second gets one on another host.
TEST_F(OverTheWire, ReturnedUrlsAreFollowedOnlyAtTheDataServiceInUse)
{
    start();
    service.script("POST", "/v3/Documents", DataAnswer{201, "{}", {{"Location", "{base}/v3/Documents/ET1"}}});
    service.script("POST", "/v3/Documents", DataAnswer{201, "{}", {{"Location", "https://evil.test/v3/Documents/ET1"}}});
    auto post = [](TestActivity& self) {
        return self.buildHttpRequest(HttpMethod::POST, self.dataServiceUri().addSubpath("/v3/Documents"), "{}", {});
    };
    std::mutex mutex;
    std::vector<std::string> followed;
    std::vector<std::string> refused;
    for (int i = 0; i < 2; ++i) {
        auto activity = make(post);
        // A raw pointer is captured because a shared_ptr to the activity stored in its own verdict
        // would keep it alive; the activities vector holds it until TearDown.
        TestActivity* raw = activity.get();
        activity->verdict = [&, raw](const std::shared_ptr<TNHttpResponse>& response) {
            const auto location = TSCoreDataActivity::getHeaderData(response->headers, "Location");
            std::lock_guard<std::mutex> lock(mutex);
            try {
                // serviceUri() resolves the Location against the data service in use and throws
                // std::invalid_argument for a URL outside it; the throw puts the address on the
                // refused list.
                followed.push_back(raw->serviceUri(location).getUri());
            } catch (const std::invalid_argument&) {
                refused.push_back(location);
            }
            // Done ends the activity here, so neither Location is requested.
            return static_cast<int>(ResponseAction::Done);
        };
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(context->waitForCompletions(i + 1));
    }
    // The verdicts ran on pool threads, so the lists are read under the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(followed, std::vector<std::string>{"https://cds.test/v3/Documents/ET1"});
    EXPECT_EQ(refused, std::vector<std::string>{"https://evil.test/v3/Documents/ET1"});
}

}  // namespace
}  // namespace lumo::sync_test
