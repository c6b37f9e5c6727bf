#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/Protocol/Messages/Init.h"

namespace lumo::pellwire::client_test {

TEST_F(ClientTest, StartsDisconnectedAndTellsANewObserverSo)
{
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    EXPECT_FALSE(logs.contains("Entering state: "));
    auto late = std::make_shared<RecordingObserver>();
    client->addObserver(late);
    ASSERT_TRUE(late->waitFor("disconnected: Unknown reason"));
    EXPECT_EQ(transport->connectCount(), 0);
}

TEST_F(ClientTest, SessionStartSendsTokenContinuationTokenAndMetadataAndStoresTheNewContinuationToken)
{
    storage->put("continuation-0");
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    EXPECT_EQ(transport->connectCount(), 1);
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));

    auto init = transport->last<messages::Init>(messages::INIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().token, "access-token");
    EXPECT_EQ(init->getAuth().continuationToken, "continuation-0");
    EXPECT_EQ(init->getMetadata().sdkName.value_or(""), "lumo");
    EXPECT_EQ(init->getId().substr(0, 2), "RQ");

    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    ASSERT_TRUE(observer->waitFor("connected"));
    EXPECT_EQ(storage->get(), "continuation-1");

    // An observer added while connected hears so at once.
    auto late = std::make_shared<RecordingObserver>();
    client->addObserver(late);
    ASSERT_TRUE(late->waitFor("connected"));
}

TEST_F(ClientTest, SessionStartWithoutStoredContinuationTokenSendsNone)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    auto init = transport->last<messages::Init>(messages::INIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().continuationToken, "");
}

TEST_F(ClientTest, TheTokenNeverReachesTheLogInTheClear)
{
    connectClient();
    client->updateToken("fresh-secret-token");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    drain();
    EXPECT_FALSE(logs.contains("access-token"));
    EXPECT_FALSE(logs.contains("fresh-secret-token"));
    EXPECT_FALSE(logs.contains("continuation-1"));
}

/// A fatal answer to the session start ends the attempts: no reconnect.
TEST_F(ClientTest, UnauthorizedInitReplyIsFatalAndStopsRetrying)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(401, "Token expired", {}, 20104);
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
    ASSERT_TRUE(observer->waitFor("fatal 14: Token expired"));
    auto events = observer->events();
    auto expired = std::find(events.begin(), events.end(), "tokenExpired");
    auto fatal = std::find(events.begin(), events.end(), "fatal 14: Token expired");
    ASSERT_NE(expired, events.end());
    EXPECT_LT(expired, fatal);
    EXPECT_EQ(transport->disconnectReasons().back(), "Token expired");

    client->onTransportDisconnected("Token expired", TransportError::UnknownError);
    ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
    drain();
    EXPECT_EQ(transport->connectCount(), 1);
    EXPECT_TRUE(observer->has("disconnected: Unknown reason"));
}

TEST_F(ClientTest, TransportErrorsReachTheStateAsFatalOnlyForCredentials)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportError("keep-alive", TransportError::UnknownError);
    ASSERT_TRUE(observer->waitFor("error 0: keep-alive"));
    EXPECT_EQ(state(), PellwireStates::TransportConnecting);

    client->onTransportError("rejected", TransportError::Unauthorized);
    ASSERT_TRUE(observer->waitFor("fatal 14: rejected"));
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
}

TEST_F(ClientTest, AnInvalidCertificateStopsTheClientForGood)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportDisconnected("certificate verify failed", TransportError::InvalidSslCertificate);
    ASSERT_TRUE(waitForState(PellwireStates::Final));
    EXPECT_TRUE(observer->has("disconnected: certificate verify failed"));
    // Refused at once: the client has stopped for good.
    EXPECT_TRUE(client->isShuttingDown());
    client->connect();
    EXPECT_EQ(transport->connectCount(), 1);
}

TEST_F(ClientTest, ATransportConnectedEventOutOfPlaceIsLoggedAndIgnored)
{
    client->onTransportConnected();
    ASSERT_TRUE(logs.waitFor("Unexpected event: transportConnected"));
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    EXPECT_EQ(transport->count(messages::INIT), 0u);
}

TEST_F(ClientTest, EventsDeferredWhileConnectingAreReplayedInOrderOnceConnected)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    auto update = client->updateToken("second-token");
    client->disconnect();
    drain();
    EXPECT_TRUE(logs.contains("save event for future performing: UpdatePellwireToken (current size: 0)"));
    EXPECT_TRUE(logs.contains("save event for future performing: Disconnect (current size: 1)"));

    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    // Both are replayed on entering Connected, in order: the update goes out and Updating hands
    // the disconnect to the connected handling, which closes and fails the update in flight.
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    std::vector<messages::MessageMethod> methods;
    for (auto& message : transport->sentMessages()) {
        methods.push_back(message->getMethod());
    }
    EXPECT_EQ(methods, (std::vector<messages::MessageMethod>{messages::INIT, messages::UPDATE, messages::CLOSE}));
    auto result = update.get(5000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, lumo::TSharedError::Failed);
    EXPECT_EQ(result->message, "Pellwire has been stopped");
}

TEST_F(ClientTest, TheTweakKeyIsTheConfiguredOneUnlessThatIsMissingOrEmpty)
{
    tweaks = nlohmann::json{{"feature", 1}};
    const std::vector<std::pair<lumo::optional<std::string>, std::string>> cases{
        {{}, DEFAULT_TWEAK_KEY}, {std::string(), DEFAULT_TWEAK_KEY}, {std::string("override-1"), "override-1"}};
    for (const auto& [setting, expected] : cases) {
        configuration.clear();
        if (setting.has_value()) {
            configuration[TWEAK_KEY_SETTING] = *setting;
        }
        makeClient();
        const auto inits = transport->count(messages::INIT);
        client->connect();
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
        client->onTransportConnected();
        ASSERT_TRUE(eventually([&] { return transport->count(messages::INIT) == inits + 1; }));
        nlohmann::json init;
        for (auto& frame : transport->rawFrames()) {
            auto header = FakeTransport::header(*frame);
            if (header.value("method", "") == "init") {
                init = header;
            }
        }
        ASSERT_TRUE(init.contains("tweaks")) << init.dump();
        EXPECT_EQ(init["tweaks"].value("tweak_key", ""), expected) << "setting: " << setting.value_or("<none>");
    }
}

}  // namespace lumo::pellwire::client_test
