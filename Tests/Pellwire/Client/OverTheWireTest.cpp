#include "Pellwire/Client/WireFixture.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"

#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Websocket/ITransport.h"
#include "Support/LocalGateway.h"

namespace lumo::pellwire::client_test {

namespace {

class NoContextObserver : public INotificationCtxObserver
{
public:
    void onStateChanged(const std::string&, RegistrationStates state) override { last = state; }
    void onDeleted(const std::string&) override {}
    void onFatalError(const std::string&, Error) override {}
    std::atomic<int> last{-1};
};

using Result = lumo::TOperationResult<std::shared_ptr<lumo::TNHttpResponse>, lumo::TSharedError>;

}  // namespace

TEST_F(OverTheWire, SessionStartsWithTheTokenAndKeepsTheContinuationToken)
{
    client->connect();
    auto connection = connectAndWait();
    ASSERT_TRUE(observer->waitFor("connected"));
    EXPECT_EQ(connection->token(), "wire-token");
    EXPECT_FALSE(connection->resumed());
    EXPECT_FALSE(storage->get().empty());
    EXPECT_EQ(storage->get(), connection->continuationToken());
}

TEST_F(OverTheWire, ATokenUpdateReachesTheGatewayOnTheLiveConnection)
{
    client->connect();
    auto connection = connectAndWait();
    auto result = client->updateToken("wire-token-2").get(WAIT);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, lumo::TSharedError::None);
    EXPECT_EQ(connection->token(), "wire-token-2");
    EXPECT_EQ(gateway->upgradeRequests(), 1);
}

struct LostUpdateCase
{
    const char* name;
    bool timedOut;  ///< the reply never comes and its timer ends the connection; else it is held and the TCP connection dropped
    /// How the next session's start is refused: 401 answers it so, 406 closes the connection in its
    /// place; 0 takes it.
    unsigned refusedWith;
    std::string refusal;  ///< what the update fails with then
};

class OverTheWireLostUpdate : public OverTheWire, public ::testing::WithParamInterface<LostUpdateCase>
{
};

// The answer to a token update is lost with its connection: the client reconnects with the new
// token, and the update's caller hears what the next session made of it.
TEST_P(OverTheWireLostUpdate, IsAnsweredByTheSessionThatStartsWithItsToken)
{
    const auto& row = GetParam();
    if (row.timedOut) {
        // Far shorter than the test's own bound; a session start that misses it only starts
        // another session, and the update waits for that one.
        timings.pellwire.replyTimeout = 1s;
        client->stop();
        makeClient();
    }
    client->connect();
    auto first = connectAndWait();
    ASSERT_TRUE(observer->waitFor("connected"));
    if (row.timedOut) {
        gateway->dropReplies("update");
    } else {
        gateway->holdReplies("update");
    }
    if (row.refusedWith == 401) {
        gateway->answerInits({401, "Unauthorized", 0, ""});
    } else if (row.refusedWith != 0) {
        gateway->answerInits({row.refusedWith, "Not Acceptable", 0, "", true});
    }
    auto update = client->updateToken("wire-token-2");
    ASSERT_TRUE(first->waitForMethod("update", 10s));
    if (!row.timedOut) {
        ASSERT_TRUE(eventually([&] { return gateway->heldReplies() == 1; }));
        EXPECT_FALSE(update.get(0ms).has_value());
        first->dropTcp();
    }
    auto second = gateway->waitForConnection(2, 30s);
    ASSERT_TRUE(second);
    auto result = update.get(30s);
    ASSERT_TRUE(result.has_value());
    if (row.refusedWith != 0) {
        EXPECT_EQ(result->error, lumo::TSharedError::Failed);
        EXPECT_EQ(result->message, row.refusal);
        ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Disconnected; }));
    } else {
        EXPECT_EQ(result->error, lumo::TSharedError::None) << result->message;
        ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Connected; }));
        EXPECT_EQ(gateway->connections().back()->token(), "wire-token-2");
    }
    const auto init = second->waitForMethod("init", 10s);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->header.value("token", ""), "wire-token-2");
    EXPECT_FALSE(logs.contains("wire-token-2"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways,
    OverTheWireLostUpdate,
    ::testing::Values(LostUpdateCase{"HeldAndDropped", false, 0, ""},
                      LostUpdateCase{"HeldAndDroppedThenRefused", false, 401, "Unauthorized"},
                      LostUpdateCase{"HeldAndDroppedThenClosedForGood", false, 406, R"({"code":406,"status":"Not Acceptable"})"},
                      LostUpdateCase{"TimedOut", true, 0, ""}),
    [](const ::testing::TestParamInfo<LostUpdateCase>& info) { return std::string(info.param.name); });

TEST_F(OverTheWire, PingsAreAnsweredAndNotificationsDelivered)
{
    auto contexts = std::make_shared<NoContextObserver>();
    client->addNotificationCtx({"orvalo.sync.event"}, "data_sync", 172800s, "3", contexts);
    client->connect();
    auto connection = connectAndWait();
    ASSERT_TRUE(eventually([&] { return contexts->last == INotificationCtxObserver::Registered; }));

    const auto ping = connection->sendPing();
    auto answer = connection->waitForReplyTo(ping, WAIT);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusCode(), 200u);

    auto sent = gateway->notify("orvalo.sync.event", R"({"n":1})");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(observer->waitFor(R"(targeted orvalo.sync.event: {"n":1})"));
    auto acknowledged = connection->waitForReplyTo(sent.front(), WAIT);
    ASSERT_TRUE(acknowledged);
    EXPECT_EQ(acknowledged->statusCode(), 200u);
}

TEST_F(OverTheWire, ADroppedConnectionIsResumedAfterTheBackoff)
{
    client->connect();
    auto first = connectAndWait();
    ASSERT_TRUE(observer->waitFor("connected"));
    observer->clear();
    first->dropTcp();
    auto second = gateway->waitForConnection(2, WAIT);
    ASSERT_TRUE(second);
    ASSERT_TRUE(observer->waitFor("connected"));
    EXPECT_TRUE(second->resumed());
    EXPECT_TRUE(logs.contains("startRetryTimer 20"));
}

TEST_F(OverTheWire, AnExpiredTokenAtSessionStartIsFatal)
{
    gateway->answerInits({401, "Unauthorized", 20104, ""});
    client->connect();
    ASSERT_TRUE(observer->waitFor("fatal 14: Unauthorized"));
    EXPECT_TRUE(observer->has("tokenExpired"));
    ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Disconnected; }));
    EXPECT_EQ(gateway->upgradeRequests(), 1);
}

TEST_F(OverTheWire, AThrottledSessionStartWaitsTheServersBackoffAndConnects)
{
    gateway->answerInits({429, "Too many requests", 0, R"({"backoff_policy":{"reconnect_min_ms":50,"reconnect_max_ms":40}})"});
    client->connect();
    ASSERT_TRUE(observer->waitFor("error 17: Too many requests"));
    auto second = gateway->waitForConnection(2, WAIT);
    ASSERT_TRUE(second);
    ASSERT_TRUE(observer->waitFor("connected"));
    EXPECT_TRUE(logs.contains("startRetryTimer 50"));
}

TEST_F(OverTheWire, RequestsTravelToTheServiceAndBack)
{
    gateway->route("/v3/Lists", [](const gateway::UpstreamRequest& request, gateway::Connection&) {
        gateway::UpstreamResponse response;
        response.code = 201;
        response.statusText = "Created";
        response.body = request.body + "!";
        response.headers.emplace("ETag", "9");
        return response;
    });
    client->connect();
    connectAndWait();
    auto request = std::make_shared<lumo::TNHttpRequest>("https://data.example.com/v3/Lists/ES1", lumo::HttpMethod::POST,
                                                         std::multimap<std::string, std::string>{{"Content-Type", "application/json"}},
                                                         lumo::optional<std::chrono::milliseconds>(),
                                                         std::make_shared<lumo::TNPayloadHelper<std::string>>(R"({"a":1})"));
    auto future = client->sendRequest(request);
    auto result = future.get(WAIT);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->error, lumo::TSharedError::None);
    EXPECT_EQ(result->value->status, 201u);
    EXPECT_EQ(std::string(result->value->payload->begin(), result->value->payload->size()), R"({"a":1}!)");
}

TEST_F(OverTheWire, ADropInTheMiddleOfPendingRequestsCompletesEveryCallerOnce)
{
    gateway->dropReplies("message", -1);
    client->connect();
    auto connection = connectAndWait();
    std::vector<lumo::cancellable_future<Result, std::exception_ptr>> futures;
    std::atomic<int> completions{0};
    for (int i = 0; i < 5; ++i) {
        auto request = std::make_shared<lumo::TNHttpRequest>("https://data.example.com/v3/Lists/ES" + std::to_string(i), lumo::HttpMethod::GET,
                                                             std::multimap<std::string, std::string>{},
                                                             lumo::optional<std::chrono::milliseconds>(), nullptr);
        futures.push_back(client->sendRequest(request).then([&completions](Result result) {
            ++completions;
            return result;
        }));
    }
    ASSERT_TRUE(eventually([&] {
        int sent = 0;
        for (auto& frame : connection->frames()) {
            sent += frame.method == "message" ? 1 : 0;
        }
        return sent == 5;
    }));
    connection->dropTcp();
    for (auto& future : futures) {
        auto result = future.get(WAIT);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->error, lumo::TSharedError::Failed);
        EXPECT_EQ(result->message, "Pellwire has been stopped");
    }
    ASSERT_TRUE(gateway->waitForConnection(2, WAIT));
    ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Connected; }));
    EXPECT_EQ(completions.load(), 5);
}

TEST_F(OverTheWire, AReplyAfterItsRequestTimedOutIsDropped)
{
    // Far longer than the request's own wait, so that a busy machine cannot let the reply win.
    gateway->delayReplies("message", 2s);
    client->connect();
    connectAndWait();
    auto request = std::make_shared<lumo::TNHttpRequest>("https://data.example.com/v3/Lists/ES1", lumo::HttpMethod::GET,
                                                         std::multimap<std::string, std::string>{},
                                                         lumo::optional<std::chrono::milliseconds>(50ms), nullptr);
    auto result = client->sendRequest(request).get(WAIT);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message, "Timeout while sending message request");
    ASSERT_TRUE(logs.waitFor("There is no pending request for such reply: "));
    EXPECT_EQ(client->currentStateId(), PellwireStates::Connected);
}

}  // namespace lumo::pellwire::client_test

// A client still connecting when the program exits: the pool thread that is reading its
// configuration goes on after the exit handlers have destroyed the program's static objects, and
// the exit must go through (the sanitizer build sees a read of anything they destroyed).

namespace lumo::pellwire::client_test {
namespace {

using namespace std::chrono_literals;

const char* const HELD_KEY = "LUMOPellwireServiceAddr";

/// Made before, and so destroyed after, every other static object of the program. Armed (only in
/// the child that exits), its destructor lets the held reader go and waits until it has read the
/// key it was asked for; a key it could not read intact fails the exit with 3.
struct AfterExitHandlers
{
    ~AfterExitHandlers()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed)
            return;
        exiting = true;
        changed.notify_all();
        if (!changed.wait_for(lock, WAIT, [this] { return read; }) || key != HELD_KEY)
            std::_Exit(3);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool asked = false;
    bool exiting = false;
    bool read = false;
    std::string key;
};

__attribute__((init_priority(101))) AfterExitHandlers afterExit;

/// Holds the read of the gateway's address until the exit handlers have run, then reads the key
/// it was given and stays there.
class HeldConfiguration : public ITDConfigurationProvider
{
public:
    optional<std::string> getString(const std::string& key) override
    {
        if (key != HELD_KEY)
            return {};
        std::unique_lock<std::mutex> lock(afterExit.mutex);
        afterExit.asked = true;
        afterExit.changed.notify_all();
        afterExit.changed.wait(lock, [] { return afterExit.exiting; });
        afterExit.key = std::string(key.data(), key.size());
        afterExit.read = true;
        afterExit.changed.notify_all();
        lock.unlock();
        for (;;)
            std::this_thread::sleep_for(1h);
    }
};

/// What the exiting child keeps: reachable from here, so nothing of it counts as leaked.
struct ExitingClient
{
    std::shared_ptr<ThreadedExecutor> pool;
    std::unique_ptr<CertificateCollection> certificates;
    std::shared_ptr<IClient> client;
};
ExitingClient* exitingClient = nullptr;

void connectAndExit()
{
    {
        std::lock_guard<std::mutex> lock(afterExit.mutex);
        afterExit.armed = true;
    }
    exitingClient = new ExitingClient;
    exitingClient->pool = std::make_shared<ThreadedExecutor>(2, "exit-test");
    exitingClient->certificates = std::make_unique<CertificateCollection>("");
    exitingClient->client = ClientFactory::create(exitingClient->pool, AuthData("token", "data_sync", *exitingClient->certificates),
                                            std::make_shared<HeldConfiguration>(), ClientMetadata{}, Timings());
    exitingClient->client->connect();
    {
        std::unique_lock<std::mutex> lock(afterExit.mutex);
        if (!afterExit.changed.wait_for(lock, WAIT, [] { return afterExit.asked; }))
            std::_Exit(4);
    }
    std::exit(0);
}

TEST(ExitWhileConnecting, APoolThreadReadingItsConfigurationDoesNotBreakTheExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connectAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumo::pellwire::client_test
