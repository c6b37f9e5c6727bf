/*
 * Tests of the client's reconnect timing: the protocol's default waits, the range backoffTimeout
 * draws from for each server backoff policy, retry delays that double and reset once connected, a
 * throttled session start whose policy sets the next delay, and reconnect or disconnect asked
 * while a retry is pending. The ClientTest fixture drives the client by hand through its transport
 * callbacks and answerInit, and retryDelays reads the logged delays back. Tests that need a retry
 * to stay pending set both reconnect delays to a minute before calling makeClient, so the client
 * they build uses those timings.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/PellwireStates.h"

namespace lumo::pellwire::client_test {

TEST(PellwireTimings, DefaultsAreTheProtocolsWaits)
{
    // A default-constructed Timings::Pellwire, so changing any default fails here.
    const lumo::Timings::Pellwire timings;
    EXPECT_EQ(timings.transportConnectingTimeout, 60000ms);
    EXPECT_EQ(timings.replyTimeout, 60000ms);
    EXPECT_EQ(timings.deferredRequestTimeout, 45000ms);
    EXPECT_EQ(timings.forcedCloseTimeout, 3000ms);
    EXPECT_EQ(timings.reconnectMinDelay, 2000ms);
    EXPECT_EQ(timings.reconnectMaxDelay, 120000ms);
    EXPECT_EQ(timings.backoffDefaultMin, 1000ms);
    EXPECT_EQ(timings.backoffDefaultModulus, 3000ms);
}

struct BackoffCase
{
    // The row's test name; text is the body given to backoffTimeout, and low and high bound every
    // draw inclusively.
    const char* name;
    std::string text;
    int64_t low;
    int64_t high;
};

class BackoffTimeout : public ::testing::TestWithParam<BackoffCase>
{
};

TEST_P(BackoffTimeout, StaysInTheRangeThePolicyAsksFor)
{
    const lumo::Timings::Pellwire defaults;
    // The delay is drawn at random, so 200 draws are checked, and every one must land in the row's
    // range.
    for (int draw = 0; draw < 200; ++draw) {
        const auto delay = states::Base::backoffTimeout(GetParam().text, defaults);
        ASSERT_GE(delay, GetParam().low) << GetParam().text;
        ASSERT_LE(delay, GetParam().high) << GetParam().text;
    }
}

// A full range draws from the minimum to one below the maximum (5000..9999), a minimum above the
// maximum gives exactly the minimum, and a lone minimum tops out at 2999. Anything unusable falls
// back to 1000..2999, which is backoffDefaultMin up to one below backoffDefaultModulus.
INSTANTIATE_TEST_SUITE_P(
    Policies,
    BackoffTimeout,
    ::testing::Values(BackoffCase{"Default", R"({"backoff_policy":"default"})", 1000, 2999},
                      BackoffCase{"Range", R"({"backoff_policy":{"reconnect_max_ms":10000,"reconnect_min_ms":5000}})", 5000, 9999},
                      BackoffCase{"MinimumAboveMaximum", R"({"backoff_policy":{"reconnect_max_ms":10000,"reconnect_min_ms":20000}})", 20000, 20000},
                      BackoffCase{"OnlyMinimum", R"({"backoff_policy":{"reconnect_min_ms":2500}})", 2500, 2999},
                      BackoffCase{"ZeroMaximum", R"({"backoff_policy":{"reconnect_max_ms":0,"reconnect_min_ms":5000}})", 1000, 2999},
                      BackoffCase{"NegativeMaximum", R"({"backoff_policy":{"reconnect_max_ms":-7}})", 1000, 2999},
                      BackoffCase{"NotJson", "not json", 1000, 2999},
                      // Numbers that no 32-bit count holds, and a negative minimum, give no usable range.
                      BackoffCase{"HugeMaximum", R"({"backoff_policy":{"reconnect_max_ms":1e12,"reconnect_min_ms":5000}})", 1000, 2999},
                      BackoffCase{"HugeMinimum", R"({"backoff_policy":{"reconnect_max_ms":10000,"reconnect_min_ms":4294972296}})", 1000, 2999},
                      BackoffCase{"MaximumPast32Bits", R"({"backoff_policy":{"reconnect_max_ms":2147483648}})", 1000, 2999},
                      BackoffCase{"NegativeMinimum", R"({"backoff_policy":{"reconnect_max_ms":10000,"reconnect_min_ms":-5}})", 1000, 2999},
                      BackoffCase{"FloatsInRange", R"({"backoff_policy":{"reconnect_max_ms":10000.9,"reconnect_min_ms":5000.5}})", 5000, 9999},
                      BackoffCase{"NumberPolicy", R"({"backoff_policy":5})", 1000, 2999}),
    [](const ::testing::TestParamInfo<BackoffCase>& info) { return std::string(info.param.name); });

// The fixture's delays here run from 20 to 160 ms.
TEST_F(ClientTest, LostConnectionsAreRetriedWithDoublingDelaysResetOnceConnected)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    // 20, 40, 80, 160 and then the maximum of 160 ms.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Each drop before a session passes through Reconnecting to a new connect, and
        // connectCount includes the first connect, so attempt n waits for n + 1 connects.
        client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
        // Reconnecting lasts only the short delay: the new attempt is what to wait for.
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == attempt + 1; })) << attempt;
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    }
    EXPECT_EQ(retryDelays(logs), (std::vector<long>{20, 40, 80, 160, 160}));

    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    // The drop after Connected logs a sixth delay, which must be back at 20 ms.
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(eventually([&] { return retryDelays(logs).size() == 6; }));
    EXPECT_EQ(retryDelays(logs).back(), 20);
    EXPECT_TRUE(observer->has("disconnecting: Transport layer notified about disconnect"));
}

struct ThrottleCase
{
    const char* name;
    uint32_t code;
    std::string payload;
    // The name of the case.
    long expectedDelay;  ///< after the Reconnecting bounds of 20..160 ms
};

class ThrottledInit : public ClientTest, public ::testing::WithParamInterface<ThrottleCase>
{
};

// A 429 or 503 answer to init is reported as error 17 and closes the transport with "Too many
// requests". The next retry uses the policy's delay, clamped to the fixture's 20..160 ms: a
// minimum of 70 over a maximum of 50 gives 70, a minimum of 5000 gives 160, and a minimum of 5
// gives 20.
TEST_P(ThrottledInit, SetsTheNextDelayFromTheServersPolicy)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(GetParam().code, "Too many", {}, 0, GetParam().payload);
    ASSERT_TRUE(observer->waitFor("error 17: Too many requests"));
    ASSERT_TRUE(eventually([&] { return !transport->disconnectReasons().empty(); }));
    EXPECT_EQ(transport->disconnectReasons().back(), "Too many requests");

    // The policy's delay is only logged once the transport reports the drop.
    client->onTransportDisconnected("Too many requests", TransportError::UnknownError);
    ASSERT_TRUE(eventually([&] { return !retryDelays(logs).empty(); }));
    EXPECT_EQ(retryDelays(logs).front(), GetParam().expectedDelay);
}

INSTANTIATE_TEST_SUITE_P(
    Policies,
    ThrottledInit,
    ::testing::Values(ThrottleCase{"MinimumAboveMaximum429", 429, R"({"backoff_policy":{"reconnect_min_ms":70,"reconnect_max_ms":50}})", 70},
                      ThrottleCase{"MinimumAboveMaximum503", 503, R"({"backoff_policy":{"reconnect_min_ms":90,"reconnect_max_ms":10}})", 90},
                      ThrottleCase{"AboveTheMaximumDelay", 429, R"({"backoff_policy":{"reconnect_min_ms":5000,"reconnect_max_ms":100}})", 160},
                      ThrottleCase{"BelowTheMinimumDelay", 429, R"({"backoff_policy":{"reconnect_min_ms":5,"reconnect_max_ms":1}})", 20}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ThrottledInitWithoutPolicyUsesTheDefaultRange)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    // A payload that is not JSON is logged and the default range is used, which under this
    // fixture's timings the test expects to be 30..39 ms.
    answerInit(503, "Unavailable", {}, 0, "not json");
    ASSERT_TRUE(observer->waitFor("error 17: Too many requests"));
    EXPECT_TRUE(logs.contains("Backoff policy object is not valid JSON"));
    client->onTransportDisconnected("Too many requests", TransportError::UnknownError);
    ASSERT_TRUE(eventually([&] { return !retryDelays(logs).empty(); }));
    EXPECT_GE(retryDelays(logs).front(), 30);
    EXPECT_LE(retryDelays(logs).front(), 39);
}

TEST_F(ClientTest, ReconnectFiresAPendingRetryAtOnce)
{
    // A one-minute delay keeps the retry pending for the whole test, so only reconnect can start
    // it early.
    timings.pellwire.reconnectMinDelay = 60000ms;
    timings.pellwire.reconnectMaxDelay = 60000ms;
    makeClient();
    client->reconnect();  // nothing pending: only logs
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
    // In Reconnecting, reconnect fires the pending retry at once, which gives the second connect.
    client->reconnect();
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    // In TransportConnecting no retry is pending, so after drain the count must stay at 2.
    client->reconnect();
    drain();
    EXPECT_EQ(transport->connectCount(), 2);
}

TEST_F(ClientTest, AReconnectAskedWhileReconnectingBeginsIsNotLost)
{
    timings.pellwire.reconnectMinDelay = 60000ms;
    timings.pellwire.reconnectMaxDelay = 60000ms;
    makeClient();
    connectClient();

    // A pending request fails as Reconnecting is entered, before its retry is armed: its
    // continuation holds the strand right there while the reconnect is asked for.
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    // Release's destructor opens the gate even when an assertion returns early, so the held
    // continuation cannot spin forever and keep the strand.
    struct Release
    {
        std::shared_ptr<std::atomic<bool>> open;
        ~Release() { *open = true; }
    } release{open};
    auto held = client->sendRequest(httpRequest("https://h/p")).then([open, holding](const auto&) {
        *holding = true;
        while (!*open) {
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return transport->upstreamHeaders().size() == 1; }));
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(eventually([&] { return holding->load(); }));
    EXPECT_EQ(state(), PellwireStates::Reconnecting);
    // Asked while the continuation holds the strand, before the retry is armed. The test then
    // requires that it still leads to a second connect once released.
    client->reconnect();
    *open = true;
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
}

// Disconnect asked in Reconnecting must cancel the pending one-minute retry, not just change
// state.
TEST_F(ClientTest, UserDisconnectWhileReconnectingStopsTheRetry)
{
    timings.pellwire.reconnectMinDelay = 60000ms;
    timings.pellwire.reconnectMaxDelay = 60000ms;
    makeClient();
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
    client->disconnect();
    ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
    EXPECT_TRUE(observer->has("clientAskedDisconnect"));
    // A retry still armed would fire at once now.
    client->reconnect();
    drain();
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    // Only the first connect has happened: neither the cancelled retry nor the reconnect started
    // another.
    EXPECT_EQ(transport->connectCount(), 1);
}

}  // namespace lumo::pellwire::client_test
