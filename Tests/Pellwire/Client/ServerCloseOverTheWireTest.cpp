#include "Pellwire/Client/WireFixture.h"

#include <thread>

#include "Pellwire/PellwireEvent.h"

namespace lumo::pellwire::client_test {

namespace {

using UpdateOutcome = lumo::TOperationResult<void, lumo::TSharedError>;

UpdateOutcome outcomeOf(const lumo::future<UpdateOutcome, std::exception_ptr>& update)
{
    auto result = update.get(WAIT);
    EXPECT_TRUE(result.has_value()) << "the token update was never answered";
    return result.has_value() ? *result : UpdateOutcome{};
}

/// Whether the client answered anything on `connection` (a session still starting answers
/// nothing, not even a ping).
bool answeredAnything(const gateway::Connection& connection)
{
    const auto frames = connection.frames();
    return std::any_of(frames.begin(), frames.end(), [](const gateway::FrameRecord& frame) { return frame.method == "reply"; });
}

std::string statusJson(unsigned code, const std::string& text)
{
    return "{\"code\":" + std::to_string(code) + ",\"status\":\"" + text + "\"}";
}

}  // namespace

/// The gateway closes connections whose session is still starting.
class SessionStartClosed : public OverTheWire
{
};

// A gateway that offloads every new connection the moment it accepts it: the client cannot answer
// a close before its session has started, so it ends each connection itself and reconnects after
// its back-off, which grows with each offload. A token update given meanwhile waits and succeeds
// on the first session the gateway keeps, with its token.
TEST_F(SessionStartClosed, AGatewayThatOffloadsNewConnectionsMeetsTheBackOffAndAnUpdateGivenMeanwhileSucceeds)
{
    gateway->closeNewConnections(308, "Offloaded", 3);
    client->connect();
    auto first = gateway->waitForConnection(1, WAIT);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitClosed(WAIT)) << "the client never closed the offloaded connection";
    auto update = client->updateToken("wire-token-2");

    auto kept = gateway->waitForConnection(4, WAIT);
    ASSERT_TRUE(kept);
    const auto result = outcomeOf(update);
    EXPECT_EQ(result.error, lumo::TSharedError::None) << result.message;
    EXPECT_EQ(kept->token(), "wire-token-2");
    ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Connected; }));
    for (int number = 1; number <= 3; ++number) {
        const auto offloaded = gateway->connections()[number - 1];
        ASSERT_TRUE(offloaded->waitClosed(WAIT)) << "connection " << number;
        EXPECT_FALSE(answeredAnything(*offloaded)) << "connection " << number;
    }
    EXPECT_EQ(gateway->upgradeRequests(), 4);
    const auto delays = retryDelays(logs);
    ASSERT_GE(delays.size(), 3u);
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 3), (std::vector<long>{20, 40, 80}))
        << "each attempt waits its back-off, doubling from the smallest";
}

// The gateway is slow to answer the session start and closes the connection when the start arrives,
// with an offload or a status the client does not know: the client ends the connection itself,
// reconnects, and both token updates, the one given before the close and the one after, are
// answered by the next session with the newer token. The slow answer, let go afterwards, changes
// nothing.
class SlowSessionStartClosed : public SessionStartClosed, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(SlowSessionStartClosed, EndsTheConnectionAndTheUpdatesBeforeAndAfterSucceed)
{
    gateway->holdReplies("init");
    auto before = client->updateToken("wire-token-2");
    auto first = gateway->waitForConnection(1, WAIT);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForMethod("init", WAIT));
    ASSERT_TRUE(eventually([&] { return gateway->heldReplies() == 1; }));
    first->sendClose(GetParam(), "Closing");
    ASSERT_TRUE(first->waitClosed(WAIT)) << "the client never closed the connection";
    EXPECT_FALSE(answeredAnything(*first));
    auto after = client->updateToken("wire-token-3");

    auto second = gateway->waitForConnection(2, WAIT);
    ASSERT_TRUE(second);
    for (const auto* update : {&before, &after}) {
        const auto result = outcomeOf(*update);
        EXPECT_EQ(result.error, lumo::TSharedError::None) << result.message;
    }
    EXPECT_EQ(second->token(), "wire-token-3");
    ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Connected; }));
    gateway->releaseReplies();
    ASSERT_TRUE(eventually([&] { return gateway->heldReplies() == 0; }));
    const auto ping = second->sendPing();
    ASSERT_TRUE(second->waitForReplyTo(ping, WAIT));
    EXPECT_EQ(client->currentStateId(), PellwireStates::Connected);
    EXPECT_EQ(gateway->upgradeRequests(), 2);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SlowSessionStartClosed, ::testing::Values(308u, 500u),
                         [](const ::testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

struct ForGoodCase
{
    const char* name;
    unsigned code;
    const char* text;
    std::string told;  ///< the fatal error the observers hear, before the status
};

void PrintTo(const ForGoodCase& row, std::ostream* os)
{
    *os << row.name;
}

/// Every session start is closed for good; the forced-close time is short, so that a client that
/// did not rest would connect again well within the test.
class SessionStartClosedForGood : public SessionStartClosed, public ::testing::WithParamInterface<ForGoodCase>
{
protected:
    void SetUp() override
    {
        timings.pellwire.forcedCloseTimeout = 100ms;
        SessionStartClosed::SetUp();
    }

    /// The client rests: nothing waits to be served and no attempt is armed, and none comes.
    void expectRest(int sessions)
    {
        ASSERT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Disconnected; }));
        client->reconnect();
        // Longer than every wait of the client here put together, many times over.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(client->currentStateId(), PellwireStates::Disconnected);
        EXPECT_TRUE(lumo::locked_clone(client->savedEvents).empty());
        EXPECT_EQ(gateway->upgradeRequests(), sessions) << "connected again with no call of the application";
    }
};

// The token update waits for the session that the gateway refuses: it fails with the refusal, one
// session is made, and the client connects again only when the application gives a token.
TEST_P(SessionStartClosedForGood, FailsTheWaitingUpdateAndRestsUntilTheApplicationActs)
{
    const auto& row = GetParam();
    gateway->answerInits({row.code, row.text, 0, "", true}, -1);
    const auto status = statusJson(row.code, row.text);

    const auto first = outcomeOf(client->updateToken("wire-token-2"));
    EXPECT_EQ(first.error, lumo::TSharedError::Failed);
    EXPECT_EQ(first.message, status);
    EXPECT_TRUE(observer->waitFor(row.told + status));
    ASSERT_NO_FATAL_FAILURE(expectRest(1));
    EXPECT_FALSE(answeredAnything(*gateway->connections().front()));

    const auto second = outcomeOf(client->updateToken("wire-token-3"));
    EXPECT_EQ(second.error, lumo::TSharedError::Failed);
    EXPECT_EQ(second.message, status);
    ASSERT_NO_FATAL_FAILURE(expectRest(2));
    const auto init = gateway->connections().back()->waitForMethod("init", WAIT);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->header.value("token", ""), "wire-token-3");
    EXPECT_FALSE(logs.contains("wire-token-3"));
}

INSTANTIATE_TEST_SUITE_P(Statuses,
                         SessionStartClosedForGood,
                         ::testing::Values(ForGoodCase{"NotAcceptable", 406, "Not Acceptable", "fatal 0: "},
                                           ForGoodCase{"ExpectationFailed", 417, "Expectation Failed", "fatal 0: "},
                                           ForGoodCase{"Unauthorized", 401, "Unauthorized", "fatal 14: "},
                                           ForGoodCase{"TokenExpired", 410, "Gone", "fatal 14: "}),
                         [](const ::testing::TestParamInfo<ForGoodCase>& info) { return std::string(info.param.name); });

}  // namespace lumo::pellwire::client_test
