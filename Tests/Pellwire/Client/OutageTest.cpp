#include "Pellwire/Client/ClientFixture.h"

#include <atomic>
#include <thread>

#include "HttpTransport/TNHttpResponse.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Update.h"

namespace lumo::pellwire::client_test {

namespace {

using UpdateResult = lumo::TOperationResult<void, lumo::TSharedError>;
using UpdateFuture = lumo::future<UpdateResult, std::exception_ptr>;
using RequestResult = lumo::TOperationResult<std::shared_ptr<lumo::TNHttpResponse>, lumo::TSharedError>;
using RequestFuture = lumo::cancellable_future<RequestResult, std::exception_ptr>;

template <typename Future>
bool answered(const Future& future)
{
    return future.get(0ms).has_value();
}

}  // namespace

/// A client whose gateway cannot be reached. The retry timer is far off (a minute, doubling up to
/// ten): every attempt that the test sees was started by the client at once, or by the test firing
/// the pending retry with `reconnect()` as the timer would. A busy machine can only make fewer
/// attempts, never more.
class OutageTest : public ClientTest
{
protected:
    void SetUp() override
    {
        timings.pellwire.reconnectMinDelay = 60000ms;
        timings.pellwire.reconnectMaxDelay = 600000ms;
        timings.pellwire.deferredRequestTimeout = 600000ms;
        ClientTest::SetUp();
    }

    /// Refuses every upgrade: each attempt the client has begun fails as a refused handshake does,
    /// until the client rests in a state that makes no attempt of its own. The number refused
    /// (`limit` when the client never rests).
    int refuseUpgrades(int limit = 10)
    {
        int refused = 0;
        for (drain(); refused < limit && state() == PellwireStates::TransportConnecting; drain()) {
            client->onTransportDisconnected("Failed on websocket handshake: Service Unavailable", TransportError::Unauthorized);
            ++refused;
        }
        return refused;
    }

    /// The gateway takes the next attempt: fires the pending retry and starts the session.
    void gatewayBack()
    {
        client->reconnect();
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
        client->onTransportConnected();
        ASSERT_TRUE(waitForState(PellwireStates::Initialising));
        ASSERT_TRUE(eventually([&] { return transport->last<messages::Init>(messages::INIT) != nullptr; }));
    }

    /// Answers the n-th update sent (waits for it) and returns its token.
    std::string answerUpdate(size_t n, uint32_t code)
    {
        EXPECT_TRUE(eventually([&] { return transport->count(messages::UPDATE) > n; }));
        std::vector<std::shared_ptr<messages::Update>> updates;
        for (auto& message : transport->sentMessages()) {
            if (message->getMethod() == messages::UPDATE) {
                updates.push_back(std::static_pointer_cast<messages::Update>(message));
            }
        }
        if (updates.size() <= n) {
            return {};
        }
        client->onMessageReceived(replyFrame(updates[n]->getId(), code, code == 200 ? "ok" : "Rejected", "continuation-2"));
        return updates[n]->getToken();
    }

    std::string lastInitToken() const { return transport->last<messages::Init>(messages::INIT)->getAuth().token; }
};

// ---- token updates while nothing connects ---------------------------------------------------------

struct WaitCase
{
    const char* name;
    uint32_t closeCode;  ///< how the session ended: a close with this status; 0 for a dropped connection
    int atOnce;          ///< the attempts the update starts at once
    std::vector<long> delays;  ///< the retry delays armed from the update on
};

class ClientWaitingForTheGateway : public OutageTest, public ::testing::WithParamInterface<WaitCase>
{
protected:
    void comeToWait()
    {
        connectClient();
        if (GetParam().closeCode == 0) {
            client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
            ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
        } else {
            client->onMessageReceived(closeFrame("S1", GetParam().closeCode, "closing"));
            ASSERT_TRUE(eventually([&] { return state() != PellwireStates::Connected; }));
            drain();
            client->onTransportDisconnected("closed by peer", TransportError::ServiceUnavailable);
            ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
        }
        drain();
    }
};

TEST_P(ClientWaitingForTheGateway, KeepsItsBackOffThroughATokenUpdateAndServesItOnceTheGatewayTakesIt)
{
    const auto& row = GetParam();
    comeToWait();
    const auto attempts = transport->connectCount();
    const auto armed = retryDelays(logs).size();

    auto update = client->updateToken("token-2");
    auto write = client->sendRequest(httpRequest("https://h/w", lumo::HttpMethod::POST, {}, "{}"));
    EXPECT_EQ(refuseUpgrades(), row.atOnce) << "attempts made back to back";
    EXPECT_EQ(transport->connectCount(), attempts + row.atOnce);
    ASSERT_EQ(state(), PellwireStates::Reconnecting);

    // Each attempt after it comes from the retry timer, and fails, and the next waits longer.
    for (int step = 0; step < 3; ++step) {
        client->reconnect();
        EXPECT_EQ(refuseUpgrades(), 1) << step;
    }
    auto delays = retryDelays(logs);
    delays.erase(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(armed));
    EXPECT_EQ(delays, row.delays);
    EXPECT_FALSE(answered(update));
    EXPECT_TRUE(transport->upstreamHeaders().empty());

    gatewayBack();
    EXPECT_EQ(lastInitToken(), "token-2");
    answerInit(200, "ok", "continuation-1");
    EXPECT_EQ(answerUpdate(0, 200), "token-2");
    EXPECT_EQ(awaitResult(update).error, lumo::TSharedError::None);
    ASSERT_TRUE(eventually([&] { return transport->upstreamHeaders().size() == 1; }));
    client->onMessageReceived(messageReplyFrame(transport->upstreamHeaders()[0]["id"], 200, "ok", nullptr, {}, ""));
    EXPECT_EQ(awaitResult(write).error, lumo::TSharedError::None);
    EXPECT_EQ(transport->connectCount(), attempts + row.atOnce + 4);
    EXPECT_EQ(transport->upstreamHeaders().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways,
    ClientWaitingForTheGateway,
    ::testing::Values(WaitCase{"Denied401", 401, 1, {60000, 120000, 240000, 480000}},
                      WaitCase{"Denied410", 410, 1, {60000, 120000, 240000, 480000}},
                      WaitCase{"Error406", 406, 1, {60000, 120000, 240000, 480000}},
                      WaitCase{"Error417", 417, 1, {60000, 120000, 240000, 480000}},
                      WaitCase{"Dropped", 0, 0, {120000, 240000, 480000}}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(OutageTest, AServersBackOffHoldsThroughTwoUpdatesARefusedTokenAndStop)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(503, "Unavailable", {}, 0, R"({"backoff_policy":{"reconnect_min_ms":300000,"reconnect_max_ms":300001}})");
    ASSERT_TRUE(observer->waitFor("error 17: Too many requests"));
    client->onTransportDisconnected("Too many requests", TransportError::UnknownError);
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
    drain();
    ASSERT_EQ(retryDelays(logs), std::vector<long>{300000});

    // Two updates during the back-off start no attempt: they wait for the one it makes.
    auto first = client->updateToken("token-2");
    auto second = client->updateToken("token-3");
    EXPECT_EQ(refuseUpgrades(), 0);
    EXPECT_EQ(transport->connectCount(), 1);

    // A return to the foreground or a network change fires the pending attempt now; its failure
    // waits the next, longer delay.
    client->reconnect();
    EXPECT_EQ(refuseUpgrades(), 1);
    EXPECT_EQ(retryDelays(logs), (std::vector<long>{300000, 600000}));

    // The gateway comes back and refuses the newest token: both updates fail with the refusal, and
    // the client rests until the application gives another token; the replaced one is never
    // presented.
    gatewayBack();
    EXPECT_EQ(lastInitToken(), "token-3");
    answerInit(401, "Unauthorized");
    const auto refused = awaitResult(second);
    EXPECT_EQ(refused.error, lumo::TSharedError::Failed);
    const auto replaced = awaitResult(first);
    EXPECT_EQ(replaced.error, lumo::TSharedError::Failed);
    EXPECT_EQ(replaced.message, refused.message);
    client->onTransportDisconnected("closed by peer", TransportError::ServiceUnavailable);
    EXPECT_EQ(refuseUpgrades(), 0);
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    EXPECT_EQ(transport->connectCount(), 3);

    // The next token makes one attempt at once; stopped during the outage, its update is answered
    // and nothing goes out any more.
    auto third = client->updateToken("token-4");
    EXPECT_EQ(refuseUpgrades(), 1);
    EXPECT_EQ(state(), PellwireStates::Reconnecting);
    EXPECT_EQ(transport->connectCount(), 4);
    const auto frames = transport->rawFrames().size();
    client->stop();
    const auto stopped = awaitResult(third);
    EXPECT_EQ(stopped.error, lumo::TSharedError::Failed);
    EXPECT_EQ(stopped.message, "Pellwire has been stopped");
    // A stopped client takes no more work: what it refuses runs nowhere.
    client->reconnect();
    client->connect();
    EXPECT_TRUE(client->isShuttingDown());
    EXPECT_EQ(transport->connectCount(), 4);
    EXPECT_EQ(transport->rawFrames().size(), frames);
}

// Tokens given one after another while the client reconnects: only the newest is presented, once,
// and the updates it replaced are answered as it is, here with success.
TEST_F(OutageTest, ReplacedUpdatesAreNeverSentAndShareTheNewestOnesAnswer)
{
    connectClient();
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
    std::vector<UpdateFuture> replaced;
    for (int i = 0; i < 3; ++i) {
        replaced.push_back(client->updateToken("replaced-" + std::to_string(i)));
    }
    auto newest = client->updateToken("newest");
    drain();
    for (auto& update : replaced) {
        EXPECT_FALSE(answered(update));
    }

    gatewayBack();
    EXPECT_EQ(lastInitToken(), "newest");
    answerInit(200, "ok", "continuation-2");
    EXPECT_EQ(answerUpdate(0, 200), "newest");
    EXPECT_EQ(awaitResult(newest).error, lumo::TSharedError::None);
    for (auto& update : replaced) {
        EXPECT_EQ(awaitResult(update).error, lumo::TSharedError::None);
    }
    drain();
    EXPECT_EQ(transport->count(messages::UPDATE), 1u) << "a replaced token was sent";
    EXPECT_EQ(transport->count(messages::INIT), 2u);
}

// ---- requests waiting for the connection ----------------------------------------------------------

TEST_F(OutageTest, ARequestWaitingForTheConnectionEndsWithinItsWaitHoweverOftenTheStateChanges)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    auto waiting = client->sendRequest(httpRequest("https://h/p", lumo::HttpMethod::GET, {}, {}, 200ms));
    // Every replay of the request finds a state that cannot send it. Were its wait armed afresh
    // at each, it would never end while the state keeps changing.
    const auto safetyNet = std::chrono::steady_clock::now() + 30s;
    int changes = 0;
    while (!answered(waiting) && std::chrono::steady_clock::now() < safetyNet) {
        client->onTransportDisconnected("Failed on websocket handshake: Service Unavailable", TransportError::Unauthorized);
        client->reconnect();
        drain();
        changes += 2;
    }
    ASSERT_TRUE(answered(waiting)) << "still waiting after " << changes << " state changes";
    const auto result = awaitResult(waiting);
    EXPECT_EQ(result.error, lumo::TSharedError::Cancelled);
    EXPECT_EQ(result.message, "Cancelled by user");
    EXPECT_TRUE(transport->upstreamHeaders().empty());
}

struct WithdrawCase
{
    const char* name;
    bool duringReplay;  ///< cancelled while the strand is about to replay it into Connected
};

class WithdrawnRequest : public OutageTest, public ::testing::WithParamInterface<WithdrawCase>
{
};

TEST_P(WithdrawnRequest, IsAnsweredAtOnceAndNeverSentWhenTheConnectionComesBack)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    auto kept = client->sendRequest(httpRequest("https://h/kept"));
    auto withdrawn = client->sendRequest(httpRequest("https://h/withdrawn"));
    drain();

    const auto withdraw = [&] {
        withdrawn.cancel();
        // Answered by the cancel itself, before any replay could send it.
        EXPECT_TRUE(answered(withdrawn));
    };
    std::shared_ptr<lumo::test::LogCapture::Hold> held;
    // Let go however the test ends, so that the strand is never left held.
    struct Release
    {
        std::shared_ptr<lumo::test::LogCapture::Hold>& held;
        ~Release()
        {
            if (held) {
                held->open();
            }
        }
    } release{held};
    if (GetParam().duringReplay) {
        // The strand has entered Connected and is about to replay the deferred requests.
        held = logs.holdAt("In state: Connected, post deferred event: UpstreamRequest");
    } else {
        withdraw();
    }
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    if (held) {
        ASSERT_TRUE(held->waitUntilHeld());
        withdraw();
        held->open();
    }
    const auto result = awaitResult(withdrawn);
    EXPECT_EQ(result.error, lumo::TSharedError::Cancelled);

    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    ASSERT_TRUE(eventually([&] { return transport->upstreamHeaders().size() == 1; }));
    drain();
    const auto sent = transport->upstreamHeaders();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["http_request"]["path"], "/kept");
    client->onMessageReceived(messageReplyFrame(sent[0]["id"], 200, "ok", nullptr, {}, ""));
    EXPECT_EQ(awaitResult(kept).error, lumo::TSharedError::None);
}

INSTANTIATE_TEST_SUITE_P(Moments,
                         WithdrawnRequest,
                         ::testing::Values(WithdrawCase{"WhileWaiting", false}, WithdrawCase{"AsTheConnectionComesBack", true}),
                         [](const ::testing::TestParamInfo<WithdrawCase>& info) { return std::string(info.param.name); });

// The replay has claimed the request and is sending it when the caller cancels: the cancel may
// not keep it from going out any more, but it must not return before it has gone. A caller that
// withdraws and then answers its own caller (an activity at shutdown) relies on nothing going out
// after that.
TEST_F(OutageTest, AWithdrawalDuringTheSendReturnsOnlyOnceTheRequestHasGone)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    auto request = client->sendRequest(httpRequest("https://h/racing"));
    drain();
    auto held = logs.holdAt("sendUpstreamMessage");
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(held->waitUntilHeld());

    std::atomic<bool> returned{false};
    size_t sentWhenReturned = 0;
    std::thread canceller([&] {
        request.cancel();
        sentWhenReturned = transport->upstreamHeaders().size();
        returned = true;
    });
    lumo::test::OpenAndJoin release{*held, canceller};
    // The cancel has either returned or is waiting for the send to end.
    ASSERT_TRUE(eventually([&] { return returned.load() || logs.contains("waits for its replay"); }));
    release.finish();
    EXPECT_EQ(sentWhenReturned, 1u) << "the cancel returned before its request went out";
    // Sent before the cancel took it: it is cancelled among the requests sent.
    EXPECT_EQ(awaitResult(request).error, lumo::TSharedError::Cancelled);
}

TEST_F(OutageTest, ACancelledRequestStaysWithdrawnThroughAnOutageAndIsForgotten)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    std::vector<RequestFuture> cancelled;
    for (int i = 0; i < 3; ++i) {
        cancelled.push_back(client->sendRequest(httpRequest("https://h/c" + std::to_string(i))));
    }
    EXPECT_EQ(refuseUpgrades(), 1);
    for (auto& future : cancelled) {
        future.cancel();
        EXPECT_TRUE(answered(future));
        // A second cancel finds nothing left to withdraw.
        future.cancel();
    }
    for (int step = 0; step < 2; ++step) {
        client->reconnect();
        EXPECT_EQ(refuseUpgrades(), 1);
    }
    EXPECT_TRUE(lumo::locked_clone(client->savedEvents).empty()) << "withdrawn requests are let go";
    gatewayBack();
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    drain();
    EXPECT_TRUE(transport->upstreamHeaders().empty());
    for (auto& future : cancelled) {
        EXPECT_EQ(awaitResult(future).error, lumo::TSharedError::Cancelled);
    }
}

}  // namespace lumo::pellwire::client_test
