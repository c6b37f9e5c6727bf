#include "Pellwire/Client/ClientFixture.h"

#include <stdexcept>

#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Update.h"

namespace lumo::pellwire::client_test {

namespace {

using UpdateResult = lumo::TOperationResult<void, lumo::TSharedError>;
using UpdateFuture = lumo::future<UpdateResult, std::exception_ptr>;

UpdateResult await(const lumo::future<UpdateResult, std::exception_ptr>& future)
{
    return awaitResult(future);
}

}  // namespace

class TokenUpdateTest : public ClientTest
{
protected:
    std::string updateId()
    {
        EXPECT_TRUE(eventually([&] { return transport->last<messages::Update>(messages::UPDATE) != nullptr; }));
        auto update = transport->last<messages::Update>(messages::UPDATE);
        return update ? update->getId() : std::string();
    }
};

TEST_F(TokenUpdateTest, AConfirmedUpdateSucceedsAndReannouncesTheConnection)
{
    connectClient();
    observer->clear();
    auto future = client->updateToken("token-2");
    const auto id = updateId();
    auto update = transport->last<messages::Update>(messages::UPDATE);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->getToken(), "token-2");
    client->onMessageReceived(replyFrame(id, 200, "ok", "continuation-2"));
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::None);
    EXPECT_EQ(result.message, "");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    EXPECT_TRUE(observer->waitFor("connected"));
    EXPECT_EQ(storage->get(), "continuation-2");
}

struct RejectedUpdateCase
{
    const char* name;
    uint32_t code;
    uint32_t errorCode;
    std::string message;
    std::string observerEvent;
};

class RejectedUpdate : public TokenUpdateTest, public ::testing::WithParamInterface<RejectedUpdateCase>
{
};

TEST_P(RejectedUpdate, FailsTheCallersFuture)
{
    connectClient();
    auto future = client->updateToken("token-2");
    client->onMessageReceived(replyFrame(updateId(), GetParam().code, "Rejected", {}, GetParam().errorCode));
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, GetParam().message);
    EXPECT_TRUE(observer->waitFor(GetParam().observerEvent));
}

INSTANTIATE_TEST_SUITE_P(
    Replies,
    RejectedUpdate,
    ::testing::Values(RejectedUpdateCase{"TooManyRequests", 429, 0, "Too many requests", "error 18: Too many requests"},
                      RejectedUpdateCase{"Unavailable", 503, 0, "Too many requests", "error 18: Too many requests"},
                      RejectedUpdateCase{"ServerError", 500, 0, "Rejected", "error 18: Rejected"},
                      RejectedUpdateCase{"Unauthorized", 401, 0, "Rejected", "fatal 14: Rejected"},
                      RejectedUpdateCase{"Expired", 401, 20104, "Rejected", "tokenExpired"}),
    [](const ::testing::TestParamInfo<RejectedUpdateCase>& info) { return std::string(info.param.name); });

struct LateOutcomeCase
{
    const char* name;
    uint32_t code;  ///< the reply's status
    lumo::TSharedError error;
    std::string message;
};

class UpdateOutcomeAfterServerClose : public TokenUpdateTest, public ::testing::WithParamInterface<LateOutcomeCase>
{
};

// The server closes the connection while the update waits for its reply: the state that sent it
// is left, yet the reply still reaches the caller (a time-out is in `UpdateWithoutItsAnswer`).
TEST_P(UpdateOutcomeAfterServerClose, StillAnswersTheCaller)
{
    connectClient();
    auto future = client->updateToken("token-2");
    const auto id = updateId();
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    client->onMessageReceived(closeFrame("S1", 308, "offloaded"));
    ASSERT_TRUE(waitForState(PellwireStates::WaitOffloadSocketClosed));
    client->onMessageReceived(replyFrame(id, GetParam().code, "Rejected"));
    auto result = await(future);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(result.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes,
    UpdateOutcomeAfterServerClose,
    ::testing::Values(LateOutcomeCase{"Confirmed", 200, lumo::TSharedError::None, ""},
                      LateOutcomeCase{"Rejected", 500, lumo::TSharedError::Failed, "Rejected"},
                      LateOutcomeCase{"Busy", 429, lumo::TSharedError::Failed, "Too many requests"}),
    [](const ::testing::TestParamInfo<LateOutcomeCase>& info) { return std::string(info.param.name); });

// ---- an update whose answer is lost ----------------------------------------------------------

/// How the answer to the update in flight was lost.
enum class Lost
{
    Timeout,    ///< no reply within the reply timeout; the client ends the connection itself
    Dropped,    ///< the connection dropped
    Silent,     ///< the connection fell silent (the transport's keep-alive error), and the client ends it
    Offloaded,  ///< the server closed with 308 and the reply timed out while the socket closed
};

struct LostAnswerCase
{
    const char* name;
    Lost lost;
    bool newerToken;     ///< a second update ("token-3") is given while the first waits for its reply
    uint32_t initCode;   ///< how the next session's start is answered: 200, or 401 (the token refused)
    std::string report;  ///< what the connection observers hear of the loss, or empty
    bool stop;           ///< `UpdateWithoutItsAnswerEnded`: the client is stopped, else disconnected
};

class UpdateWithoutItsAnswer : public TokenUpdateTest, public ::testing::WithParamInterface<LostAnswerCase>
{
protected:
    /// Updates to "token-2" (and "token-3" when the row says so) on a live connection, loses the
    /// answer as the row says and lets the transport go down: the client goes on to reconnect.
    void loseTheAnswer(UpdateFuture& first, UpdateFuture& newer)
    {
        const auto& row = GetParam();
        connectClient();
        first = client->updateToken("token-2");
        ASSERT_FALSE(updateId().empty());
        ASSERT_TRUE(waitForState(PellwireStates::Updating));
        if (row.newerToken) {
            newer = client->updateToken("token-3");
            ASSERT_TRUE(logs.waitFor("save event for future performing: UpdatePellwireToken"));
        }
        switch (row.lost) {
        case Lost::Timeout:
            expireLast(messages::UPDATE);
            break;
        case Lost::Dropped:
            break;
        case Lost::Silent:
            client->onTransportError("Keep alive timeout", TransportError::UnknownError);
            break;
        case Lost::Offloaded:
            client->onMessageReceived(closeFrame("S1", 308, "offloaded"));
            ASSERT_TRUE(waitForState(PellwireStates::WaitOffloadSocketClosed));
            expireLast(messages::UPDATE);
            break;
        }
        if (!row.report.empty()) {
            ASSERT_TRUE(observer->waitFor(row.report));
        }
        if (row.lost == Lost::Timeout || row.lost == Lost::Silent) {
            ASSERT_TRUE(eventually([&] { return !transport->disconnectReasons().empty(); }));
        }
        drain();
        client->onTransportDisconnected("connection ended", TransportError::UnknownError);
        // The back-off's attempt.
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
        drain();
    }

    /// Starts the session of the attempt under way and answers its start as the row says.
    void startTheNextSession()
    {
        client->onTransportConnected();
        ASSERT_TRUE(eventually([&] { return transport->count(messages::INIT) == 2; }));
        answerInit(GetParam().initCode, GetParam().initCode == 200 ? "ok" : "Unauthorized", "continuation-2");
    }
};

// The answer to an update in flight is lost, and the client goes on to reconnect with its token:
// the update waits for that session and hears what became of the token there: success once the
// gateway takes it, its refusal when the session start is refused. A newer token given meanwhile
// is the one presented, and the lost update is answered as it is.
TEST_P(UpdateWithoutItsAnswer, IsAnsweredByTheNextSessionWithItsToken)
{
    const auto& row = GetParam();
    UpdateFuture first;
    UpdateFuture newer;
    loseTheAnswer(first, newer);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_FALSE(first.get(0ms).has_value()) << "answered before a session started with its token";
    const std::string token = row.newerToken ? "token-3" : "token-2";

    startTheNextSession();
    auto init = transport->last<messages::Init>(messages::INIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().token, token);
    if (row.initCode == 200) {
        // Sent again on the new session, as an update given while reconnecting is.
        ASSERT_TRUE(eventually([&] { return transport->count(messages::UPDATE) == 2; }));
        auto update = transport->last<messages::Update>(messages::UPDATE);
        EXPECT_EQ(update->getToken(), token);
        client->onMessageReceived(replyFrame(update->getId(), 200, "ok", "continuation-3"));
    }
    for (auto* future : {&first, &newer}) {
        if (future == &newer && !row.newerToken) {
            continue;
        }
        const auto result = await(*future);
        if (row.initCode == 200) {
            EXPECT_EQ(result.error, lumo::TSharedError::None) << result.message;
        } else {
            EXPECT_EQ(result.error, lumo::TSharedError::Failed);
            EXPECT_EQ(result.message, "Unauthorized");
        }
    }
    drain();
    EXPECT_EQ(transport->count(messages::UPDATE), row.initCode == 200 ? 2u : 1u);
    EXPECT_EQ(transport->count(messages::INIT), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways,
    UpdateWithoutItsAnswer,
    ::testing::Values(LostAnswerCase{"TimedOut", Lost::Timeout, false, 200, "error 3: Update timeout", false},
                      LostAnswerCase{"TimedOutThenRefused", Lost::Timeout, false, 401, "error 3: Update timeout", false},
                      LostAnswerCase{"Dropped", Lost::Dropped, false, 200, "", false},
                      LostAnswerCase{"DroppedThenRefused", Lost::Dropped, false, 401, "", false},
                      LostAnswerCase{"Silent", Lost::Silent, false, 200, "error 18: Keep alive timeout", false},
                      LostAnswerCase{"OffloadedAndTimedOut", Lost::Offloaded, false, 200, "", false},
                      LostAnswerCase{"DroppedWithANewerToken", Lost::Dropped, true, 200, "", false},
                      LostAnswerCase{"TimedOutWithANewerTokenRefused", Lost::Timeout, true, 401, "error 3: Update timeout", false}),
    [](const ::testing::TestParamInfo<LostAnswerCase>& info) { return std::string(info.param.name); });

class UpdateWithoutItsAnswerEnded : public UpdateWithoutItsAnswer
{
};

// While the update waits for the next session, the application's last word still answers it, and
// nothing presents its token any more.
TEST_P(UpdateWithoutItsAnswerEnded, ByStopOrDisconnectIsAnsweredSo)
{
    UpdateFuture first;
    UpdateFuture newer;
    loseTheAnswer(first, newer);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_FALSE(first.get(0ms).has_value());
    const bool stop = GetParam().stop;
    if (stop) {
        client->stop();
    } else {
        client->disconnect();
    }
    const auto result = await(first);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, stop ? "Pellwire has been stopped" : "Pellwire has disconnected");
    if (!stop) {
        // The attempt under way ends and the client rests: nothing connects again.
        client->onTransportDisconnected("connection ended", TransportError::UnknownError);
        ASSERT_TRUE(waitForState(PellwireStates::Disconnected));
        drain();
        EXPECT_EQ(state(), PellwireStates::Disconnected);
        EXPECT_EQ(transport->connectCount(), 2);
    }
    EXPECT_EQ(transport->count(messages::UPDATE), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends,
    UpdateWithoutItsAnswerEnded,
    ::testing::Values(LostAnswerCase{"StopAfterATimeOut", Lost::Timeout, false, 200, "error 3: Update timeout", true},
                      LostAnswerCase{"StopAfterADrop", Lost::Dropped, false, 200, "", true},
                      LostAnswerCase{"DisconnectAfterATimeOut", Lost::Timeout, false, 200, "error 3: Update timeout", false},
                      LostAnswerCase{"DisconnectAfterADrop", Lost::Dropped, false, 200, "", false}),
    [](const ::testing::TestParamInfo<LostAnswerCase>& info) { return std::string(info.param.name); });

TEST_F(TokenUpdateTest, AnUpdateWhileDisconnectedStoresTheTokenAndConnects)
{
    auto future = client->updateToken("token-2");
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    auto init = transport->last<messages::Init>(messages::INIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().token, "token-2");
    client->onMessageReceived(replyFrame(updateId(), 200, "ok"));
    EXPECT_EQ(await(future).error, lumo::TSharedError::None);
}

TEST_F(TokenUpdateTest, AnUpdateWhileOffloadedIsServedAfterTheSocketCloses)
{
    connectClient();
    client->onMessageReceived(closeFrame("S1", 308, "offloaded"));
    ASSERT_TRUE(waitForState(PellwireStates::WaitOffloadSocketClosed));
    auto future = client->updateToken("token-2");
    drain();
    EXPECT_TRUE(logs.contains("save event for future performing: UpdatePellwireToken"));
    client->onTransportDisconnected("offloaded", TransportError::UnknownError);
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok");
    auto init = transport->last<messages::Init>(messages::INIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().token, "token-2");
    client->onMessageReceived(replyFrame(updateId(), 200, "ok"));
    EXPECT_EQ(await(future).error, lumo::TSharedError::None);
}

TEST_F(TokenUpdateTest, ATokenThatCannotBeSentIsRefusedAndTheWorkingOneKept)
{
    // Bytes that are not UTF-8 cannot be written into a frame's JSON header.
    const std::string unsendable = "secret\xff\xfe";
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        makeClient();
        if (connected) {
            connectClient();
            observer->clear();
        }
        const auto connects = transport->connectCount();
        auto result = await(client->updateToken(unsendable));
        EXPECT_EQ(result.error, lumo::TSharedError::Failed);
        EXPECT_EQ(result.message, "Token refused: it is not valid UTF-8 text");
        drain();
        EXPECT_EQ(state(), connected ? PellwireStates::Connected : PellwireStates::Disconnected);
        EXPECT_EQ(transport->count(messages::UPDATE), 0u);
        EXPECT_EQ(transport->connectCount(), connects);
        EXPECT_TRUE(observer->events().empty());

        // The next session starts with the token the client had.
        if (connected) {
            client->onTransportDisconnected("closed", TransportError::UnknownError);
        } else {
            client->connect();
        }
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == connects + 1; }));
        client->onTransportConnected();
        ASSERT_TRUE(waitForState(PellwireStates::Initialising));
        auto init = transport->last<messages::Init>(messages::INIT);
        ASSERT_TRUE(init);
        EXPECT_EQ(init->getAuth().token, "access-token");
    }
    EXPECT_FALSE(logs.contains("secret"));
    EXPECT_FALSE(logs.contains("0xFF"));
}

TEST_F(TokenUpdateTest, AClientIsNotMadeWithATokenThatCannotBeSent)
{
    try {
        ClientFactory::create(pool, lumo::AuthData("\xc3\x28", "data_sync", certificates), nullptr, lumo::ClientMetadata{},
                              timings);
        ADD_FAILURE() << "made a client whose session start cannot be written";
    } catch (const std::invalid_argument& refused) {
        EXPECT_STREQ(refused.what(), "Token refused: it is not valid UTF-8 text");
    }
    // Any UTF-8 text is taken as it is.
    EXPECT_TRUE(ClientFactory::create(pool, lumo::AuthData("t\xc3\xb6ken \xe2\x82\xac", "data_sync", certificates),
                                      nullptr, lumo::ClientMetadata{}, timings));
}

TEST_F(TokenUpdateTest, AnUpdatePostedJustBeforeStopCompletesWithStopped)
{
    // The strand is held inside a task (adding an observer); the update queues behind it and
    // `stop()` comes first.
    auto held = logs.holdAt("addObserverImpl in state");
    auto another = std::make_shared<RecordingObserver>();
    client->addObserver(another);
    ASSERT_TRUE(held->waitUntilHeld());
    auto future = client->updateToken("token-2");
    client->stop();
    held->open();
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");
}

}  // namespace lumo::pellwire::client_test
