/*
 * Tests the client's session start. connect drives the client through TransportConnecting and
 * Initialising, where it sends an init message with the token, the stored continuation token and
 * metadata, and it moves to Connected once the init is answered. The tests call every transport
 * callback by hand and answer frames through the fixture, so each state is reached in a fixed
 * order. Other tests cover fatal answers and transport errors that end the attempts, events given
 * while connecting that are saved and replayed or replaced, keeping tokens out of the log, and the
 * tweak key sent in the init header.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/Protocol/Messages/Init.h"

namespace lumo::pellwire::client_test {

TEST_F(ClientTest, StartsDisconnectedAndTellsANewObserverSo)
{
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    // No state has been entered yet, so no "Entering state" line is logged. A new observer is
    // still told the client is disconnected, with Unknown reason.
    EXPECT_FALSE(logs.contains("Entering state: "));
    auto late = std::make_shared<RecordingObserver>();
    client->addObserver(late);
    ASSERT_TRUE(late->waitFor("disconnected: Unknown reason"));
    // Adding an observer never starts a connection.
    EXPECT_EQ(transport->connectCount(), 0);
}

TEST_F(ClientTest, SessionStartSendsTokenContinuationTokenAndMetadataAndStoresTheNewContinuationToken)
{
    // The stored continuation token goes out in the init, and the one in the 200 answer replaces
    // it in storage.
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
    // With nothing stored, the init carries an empty continuation token.
    EXPECT_EQ(init->getAuth().continuationToken, "");
}

TEST_F(ClientTest, TheTokenNeverReachesTheLogInTheClear)
{
    connectClient();
    client->updateToken("fresh-secret-token");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    // Draining lets every log line of the update exchange be written before the log is searched
    // for the old token, the new token and the continuation token.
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
    // The 401 answer sends the client to TransportDisconnecting with the status text as reason.
    // The event checks below require that observers hear tokenExpired before the fatal error.
    answerInit(401, "Token expired", {}, 20104);
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
    ASSERT_TRUE(observer->waitFor("fatal 14: Token expired"));
    auto events = observer->events();
    auto expired = std::find(events.begin(), events.end(), "tokenExpired");
    auto fatal = std::find(events.begin(), events.end(), "fatal 14: Token expired");
    ASSERT_NE(expired, events.end());
    // Comparing iterators into the event list checks the order in which observers heard the two
    // events.
    EXPECT_LT(expired, fatal);
    EXPECT_EQ(transport->disconnectReasons().back(), "Token expired");

    client->onTransportDisconnected("Token expired", TransportError::UnknownError);
    ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
    drain();
    // After the transport reports closed, the client settles in Disconnected and, even after a
    // drain, has made no second connect.
    EXPECT_EQ(transport->connectCount(), 1);
    EXPECT_TRUE(observer->has("disconnected: Unknown reason"));
}

TEST_F(ClientTest, TransportErrorsReachTheStateAsFatalOnlyForCredentials)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    // An UnknownError transport error is only reported, and the state stays TransportConnecting.
    // An Unauthorized one is reported as fatal and starts the disconnect.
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
    // An InvalidSslCertificate drop goes straight to Final, so a later connect makes no second
    // transport connect.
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
    // Outside TransportConnecting this event is logged and ignored: the state stays Disconnected
    // and no init is sent.
    client->onTransportConnected();
    ASSERT_TRUE(logs.waitFor("Unexpected event: transportConnected"));
    EXPECT_EQ(state(), PellwireStates::Disconnected);
    EXPECT_EQ(transport->count(messages::INIT), 0u);
}

TEST_F(ClientTest, EventsDeferredWhileConnectingAreReplayedInOrderOnceConnected)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->disconnect();
    auto update = client->updateToken("second-token");
    drain();
    // Both calls made during TransportConnecting are saved in order. The logged size is the queue
    // length before each one is added.
    EXPECT_TRUE(logs.contains("save event for future performing: Disconnect (current size: 0)"));
    EXPECT_TRUE(logs.contains("save event for future performing: UpdatePellwireToken (current size: 1)"));

    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    // Both are replayed on entering Connected, in order: the disconnect closes the session, and the
    // update, the application's last word, waits for the close and then connects with its token.
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    ASSERT_TRUE(eventually([&] { return transport->count(messages::CLOSE) == 1; }));
    // Answering the close with 200 and then reporting the transport closed lets the saved update
    // reconnect with its token.
    client->onMessageReceived(replyFrame(transport->last<messages::Message>(messages::CLOSE)->getId(), 200, "ok"));
    client->onTransportDisconnected("closed", TransportError::UnknownError);
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    client->onTransportConnected();
    ASSERT_TRUE(eventually([&] { return transport->count(messages::INIT) == 2; }));
    EXPECT_EQ(transport->last<messages::Init>(messages::INIT)->getAuth().token, "second-token");
    std::vector<messages::MessageMethod> methods;
    for (auto& message : transport->sentMessages()) {
        methods.push_back(message->getMethod());
    }
    // The methods read init, close, init: the first session, its close, and the session started
    // with the update's token.
    EXPECT_EQ(methods, (std::vector<messages::MessageMethod>{messages::INIT, messages::CLOSE, messages::INIT}));
    // The update is still unanswered because it was carried over to the new session, whose init
    // has not been answered yet.
    EXPECT_FALSE(update.get(0ms).has_value()) << "answered once the session starts";
}

// The application's later call stands over an earlier one that waits: an update followed by a
// disconnect is answered as not sent, and a disconnect followed by a connect leaves the session up.
TEST_F(ClientTest, ALaterCallWhileConnectingReplacesAnEarlierOneThatWaits)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    auto update = client->updateToken("second-token");
    client->disconnect();
    const auto answer = awaitResult(update);
    EXPECT_EQ(answer.error, lumo::TSharedError::Failed);
    EXPECT_EQ(answer.message, "Pellwire has disconnected");
    client->connect();
    drain();

    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    drain();
    EXPECT_EQ(state(), PellwireStates::Connected);
    std::vector<messages::MessageMethod> methods;
    for (auto& message : transport->sentMessages()) {
        methods.push_back(message->getMethod());
    }
    // Only one init goes out, because the replaced disconnect sends no close.
    EXPECT_EQ(methods, std::vector<messages::MessageMethod>{messages::INIT});
    // The update's future failed, yet its token is kept and sent in the later init.
    EXPECT_EQ(transport->last<messages::Init>(messages::INIT)->getAuth().token, "second-token") << "the token is kept";
}

TEST_F(ClientTest, TheTweakKeyIsTheConfiguredOneUnlessThatIsMissingOrEmpty)
{
    tweaks = nlohmann::json{{"feature", 1}};
    const std::vector<std::pair<lumo::optional<std::string>, std::string>> cases{
        {{}, DEFAULT_TWEAK_KEY}, {std::string(), DEFAULT_TWEAK_KEY}, {std::string("override-1"), "override-1"}};
    for (const auto& [setting, expected] : cases) {
        // Each case clears the configuration and builds a new client, so the setting reaches the
        // client only through makeClient. A missing setting and an empty one both fall back to
        // DEFAULT_TWEAK_KEY.
        configuration.clear();
        if (setting.has_value()) {
            configuration[TWEAK_KEY_SETTING] = *setting;
        }
        makeClient();
        // Counting from the current total makes the wait below hold whether or not inits from
        // earlier cases are still recorded.
        const auto inits = transport->count(messages::INIT);
        client->connect();
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
        client->onTransportConnected();
        ASSERT_TRUE(eventually([&] { return transport->count(messages::INIT) == inits + 1; }));
        nlohmann::json init;
        // The last raw frame whose header method is init is the one kept, so later frames override
        // earlier ones.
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
