#include "Pellwire/Client/ClientFixture.h"

#include <stdexcept>

#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Update.h"

namespace lumo::pellwire::client_test {

namespace {

using UpdateResult = lumo::TOperationResult<void, lumo::TSharedError>;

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

TEST_F(TokenUpdateTest, AnUnansweredUpdateFailsWithUpdateTimeout)
{
    connectClient();
    auto future = client->updateToken("token-2");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    expireLast(messages::UPDATE);
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Update timeout");
    EXPECT_TRUE(observer->waitFor("error 3: Update timeout"));
}

struct LateOutcomeCase
{
    const char* name;
    uint32_t code;  ///< the reply's status; 0: no reply, the reply timer fires
    lumo::TSharedError error;
    std::string message;
};

class UpdateOutcomeAfterServerClose : public TokenUpdateTest, public ::testing::WithParamInterface<LateOutcomeCase>
{
};

// The server closes the connection while the update waits for its reply: the state that sent it
// is left, yet the reply or the time-out still reaches the caller.
TEST_P(UpdateOutcomeAfterServerClose, StillAnswersTheCaller)
{
    connectClient();
    auto future = client->updateToken("token-2");
    const auto id = updateId();
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    client->onMessageReceived(closeFrame("S1", 308, "offloaded"));
    ASSERT_TRUE(waitForState(PellwireStates::WaitOffloadSocketClosed));
    if (GetParam().code == 0) {
        expireLast(messages::UPDATE);
    } else {
        client->onMessageReceived(replyFrame(id, GetParam().code, "Rejected"));
    }
    auto result = await(future);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(result.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes,
    UpdateOutcomeAfterServerClose,
    ::testing::Values(LateOutcomeCase{"Confirmed", 200, lumo::TSharedError::None, ""},
                      LateOutcomeCase{"Rejected", 500, lumo::TSharedError::Failed, "Rejected"},
                      LateOutcomeCase{"Busy", 429, lumo::TSharedError::Failed, "Too many requests"},
                      LateOutcomeCase{"Unanswered", 0, lumo::TSharedError::Failed, "Update timeout"}),
    [](const ::testing::TestParamInfo<LateOutcomeCase>& info) { return std::string(info.param.name); });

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
