/*
 * Tests how the client closes. They cover a user disconnect that ends on the Close reply or is
 * forced after the wait, and a connect asked for while closing. They also cover a server Close
 * chosen by status code, `stop`, and the refusals of the Final state. Each test plays the gateway
 * through the fixture: it feeds frames and transport callbacks to the client, then checks states,
 * sent messages, observer lines and log lines.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/IResultObserver.h"
#include "Pellwire/NotificationCtxTimerTask.h"
#include "Pellwire/PellwireStates.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Reply.h"

namespace lumo::pellwire::client_test {

TEST_F(ClientTest, UserDisconnectSendsCloseAndEndsOnTheCloseReply)
{
    connectClient();
    client->disconnect();
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    auto close = transport->last<messages::Close>(messages::CLOSE);
    ASSERT_TRUE(close);
    // A user disconnect sends its Close with status 200.
    EXPECT_EQ(close->getStatus().code, 200u);
    EXPECT_TRUE(observer->has("clientAskedDisconnect"));
    EXPECT_TRUE(observer->has("disconnecting: User set up disconnect"));

    client->onMessageReceived(replyFrame(close->getId(), 200, "ok"));
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
    // The Close reply makes the client ask the transport to disconnect, giving this reason.
    EXPECT_EQ(transport->disconnectReasons().back(), "Received Close reply");
    client->onTransportDisconnected("Received Close reply", TransportError::UnknownError);
    ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
    // With UnknownError the observer is told "Unknown reason", not the text passed to the
    // callback.
    ASSERT_TRUE(observer->waitFor("disconnected: Unknown reason"));
    // Drains first, so any reconnect already posted would show up in the count.
    drain();
    EXPECT_EQ(transport->connectCount(), 1);
}

TEST_F(ClientTest, UserDisconnectWithoutCloseReplyIsForcedAfterTheWait)
{
    // Set before `makeClient`, which reads `timings`. No Close reply is sent, so the 60 ms wait
    // runs out and the client reaches Disconnected without a transport callback.
    timings.pellwire.forcedCloseTimeout = 60ms;
    makeClient();
    connectClient();
    client->disconnect();
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    ASSERT_TRUE(logs.waitFor("Disconnect timed out, forced close"));
    ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
}

TEST_F(ClientTest, ConnectAskedWhileClosingIsServedOnceClosed)
{
    connectClient();
    client->disconnect();
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    // Connect while Disconnecting; the transport sees no second connect until the close has
    // finished.
    client->connect();
    auto close = transport->last<messages::Close>(messages::CLOSE);
    ASSERT_TRUE(close);
    client->onMessageReceived(replyFrame(close->getId(), 200, "ok"));
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
    client->onTransportDisconnected("Received Close reply", TransportError::UnknownError);
    // The second transport connect comes only after the transport reported it was down.
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
}

struct ServerCloseCase
{
    // Also used as the suffix of the test name.
    const char* name;
    uint32_t code;
    // The state the client should enter right after the Close frame.
    PellwireStates afterClose;
    // Whether the transport is connected again after it reports it is down.
    bool reconnects;
    bool tokenExpired;
    int fatal;  ///< the fatal error told before the disconnect (the state the client rests in); -1 none
};

class ServerClose : public ClientTest, public ::testing::WithParamInterface<ServerCloseCase>
{
protected:
    // Set before the base `SetUp`, because `makeClient` reads `timings` there.
    void SetUp() override
    {
        // Long enough that the forced close never overtakes the peer's close in this test.
        timings.pellwire.forcedCloseTimeout = 10s;
        ClientTest::SetUp();
    }
};

TEST_P(ServerClose, FollowsTheStatusCode)
{
    const auto& param = GetParam();
    connectClient();
    observer->clear();
    client->onMessageReceived(closeFrame("S1", param.code, "closing"));
    ASSERT_TRUE(waitForState(param.afterClose));
    // The status as it appears in the observer lines, for example {"code":401,"status":"closing"}.
    const std::string status = "{\"code\":" + std::to_string(param.code) + ",\"status\":\"closing\"}";
    ASSERT_TRUE(observer->waitFor("disconnecting: Server set up disconnect: " + status));
    const auto told = observer->events();
    const auto fatal = std::find(told.begin(), told.end(), "fatal " + std::to_string(param.fatal) + ": " + status);
    // For a fatal case, the fatal line must come before the disconnecting line; with -1 no fatal
    // line is expected.
    if (param.fatal >= 0) {
        EXPECT_LT(fatal, std::find(told.begin(), told.end(), "disconnecting: Server set up disconnect: " + status))
            << "told where it rests before the disconnect";
    }
    if (param.tokenExpired) {
        ASSERT_TRUE(observer->waitFor("tokenExpired"));
    }

    client->onTransportDisconnected("closed by peer", TransportError::ServiceUnavailable);
    if (param.reconnects) {
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    } else {
        ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
        drain();
        EXPECT_EQ(transport->connectCount(), 1);
    }
    // Exactly one fatal line, with the case's code, or none at all.
    std::vector<std::string> fatals;
    for (auto& event : observer->events()) {
        if (event.rfind("fatal", 0) == 0)
            fatals.push_back(event);
    }
    EXPECT_EQ(fatals, param.fatal < 0 ? std::vector<std::string>{}
                                      : std::vector<std::string>{"fatal " + std::to_string(param.fatal) + ": " + status});
    EXPECT_EQ(observer->has("tokenExpired"), param.tokenExpired);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses,
    ServerClose,
    ::testing::Values(ServerCloseCase{"Offloaded", 308, PellwireStates::WaitOffloadSocketClosed, true, false, -1},
                      ServerCloseCase{"Unknown", 302, PellwireStates::WaitOffloadSocketClosed, true, false, -1},
                      ServerCloseCase{"Unauthorized", 401, PellwireStates::TransportDisconnecting, false, false, 14},
                      ServerCloseCase{"NotAcceptable", 406, PellwireStates::Disconnecting, false, false, 0},
                      ServerCloseCase{"TokenExpired", 410, PellwireStates::Disconnecting, false, true, 14},
                      ServerCloseCase{"ExpectationFailed", 417, PellwireStates::Disconnecting, false, false, 0}),
    [](const ::testing::TestParamInfo<ServerCloseCase>& info) { return std::string(info.param.name); });

TEST_F(ClientTest, StopFailsPendingUpdatesForgetsObserversAndRefusesEverythingAfter)
{
    connectClient();
    auto update = client->updateToken("next-token");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    // Cleared so the empty check covers only what `stop` tells the observer.
    observer->clear();
    client->stop();
    // The pending update's future completes with Failed instead of hanging.
    auto result = update.get(std::chrono::minutes(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, lumo::TSharedError::Failed);
    EXPECT_EQ(result->message, "Pellwire has been stopped");
    EXPECT_TRUE(observer->events().empty());

    // A second stop is only logged, and the later connect and update never reach the transport:
    // the connect count stays 1.
    client->stop();
    EXPECT_TRUE(logs.contains("stop - ignoring, already stopped"));
    client->connect();
    auto late = client->updateToken("too-late");
    auto lateResult = late.get(std::chrono::minutes(1));
    ASSERT_TRUE(lateResult.has_value());
    EXPECT_EQ(lateResult->message, "Pellwire has been stopped");
    EXPECT_EQ(transport->connectCount(), 1);
}

/// What a stopped client's final state answers to the calls that still reach it.
TEST_F(ClientTest, FinalStateRefusesWithItsTexts)
{
    struct ContextObserver : INotificationCtxObserver
    {
        void onStateChanged(const std::string&, RegistrationStates) override {}
        void onDeleted(const std::string&) override {}
        void onFatalError(const std::string& text, Error code) override { failures.push_back(text + " " + std::to_string(static_cast<int>(code))); }
        std::vector<std::string> failures;
    };
    struct RequestObserver : IUpstreamMessageResultObserver
    {
        void onFailed(const std::string& text, Error code) override { failures.push_back(text + " " + std::to_string(static_cast<int>(code))); }
        void onCanceled() override {}
        void onSuccess(uint32_t, const std::string&, const std::multimap<std::string, std::string>&, const std::string&,
                       const std::shared_ptr<lumo::ITNPayload>&) override
        {
        }
        std::vector<std::string> failures;
    };

    // A Final state built directly on the pool and called with the client, without stopping the
    // client.
    states::Final final(pool);
    auto contexts = std::make_shared<ContextObserver>();
    auto requests = std::make_shared<RequestObserver>();
    final.addNotificationCtx(*client, std::make_shared<TNNotificationCtx>(), contexts);
    final.updateNotificationCtx(*client, std::make_shared<TNNotificationCtx>(), contexts);
    final.deleteNotificationCtx(*client, "id", contexts);
    final.sendMessage(*client, nullptr, requests, {});
    final.timeoutForMessageRequest(*client, requests);
    final.disconnect(*client);
    final.stop(*client);

    // The " 9" after each text is the Error code, as the observers format it.
    EXPECT_EQ(contexts->failures, (std::vector<std::string>{"Context can't be added. Pellwire is in final state 9",
                                                            "Context can't be updated. Pellwire is in final state 9",
                                                            "Context can't be deleted. Pellwire is in final state 9"}));
    // Note that `sendMessage` says "in the final state" while the timeout says "in final state".
    EXPECT_EQ(requests->failures, (std::vector<std::string>{"Message can't be sent. Pellwire is in the final state 9",
                                                            "Message can't be sent. Pellwire is in final state 9"}));
    // `stop` is logged as an unexpected event in Final; `disconnect` is not.
    EXPECT_TRUE(logs.contains("Unexpected event: stop"));
    EXPECT_FALSE(logs.contains("Unexpected event: disconnect"));
}

}  // namespace lumo::pellwire::client_test
