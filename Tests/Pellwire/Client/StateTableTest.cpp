#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/PellwireEvent.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"

namespace lumo::pellwire::client_test {

namespace {

using UpdateResult = lumo::TOperationResult<void, lumo::TSharedError>;

std::string stateName(PellwireStates state)
{
    static const char* names[] = {"Final", "Disconnected", "TransportConnecting", "Initialising", "Connected", "Updating",
                                  "Disconnecting", "TransportDisconnecting", "WaitOffloadSocketClosed", "Reconnecting",
                                  "UpdateRegistration"};
    return names[static_cast<int>(state)];
}

}  // namespace

/// One event played to the client held in one state. The reconnect delay is long, so that
/// Reconnecting lasts until the test moves on, and every wait that must not run out is long.
class StateTable : public ClientTest
{
protected:
    void SetUp() override
    {
        timings.pellwire.reconnectMinDelay = 60000ms;
        timings.pellwire.reconnectMaxDelay = 60000ms;
        ClientTest::SetUp();
    }

    /// The transport goes down; the client must reach `wanted` (Reconnecting: and try again at
    /// once when asked to).
    void transportGoesDown(PellwireStates wanted)
    {
        client->onTransportDisconnected("closed", TransportError::UnknownError);
        ASSERT_TRUE(waitForState(wanted)) << "still in " << client->currentState()->name();
        if (wanted == PellwireStates::Reconnecting) {
            retryNow();
        }
    }

    /// In Reconnecting: asked to, the client tries again at once.
    void retryNow()
    {
        const auto attempts = transport->connectCount();
        client->reconnect();
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == attempts + 1; }));
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    }
};

// ---- time-outs --------------------------------------------------------------------------------

struct TimeoutCase
{
    const char* name;
    PellwireStates state;
    /// The message whose reply never comes; INIT with `connectingTimer` set means the
    /// transport-connecting timer instead.
    messages::MessageMethod unanswered;
    bool connectingTimer;
    std::string report;            ///< what the connection observers hear, or empty
    std::string disconnectReason;  ///< what the transport is asked, or empty for nothing
    PellwireStates after;          ///< once the time-out is served
    PellwireStates afterDown;      ///< once the transport is down (when it was asked)
};

class TimeoutRow : public StateTable, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(TimeoutRow, EndsTheWaitAndMovesOn)
{
    const auto& row = GetParam();
    if (row.unanswered == messages::DELETE_NOTIFICATION_CTX) {
        connectClient();
        const auto id = client->addNotificationCtx({"a"}, "p", 172800s, "3", std::weak_ptr<INotificationCtxObserver>());
        ASSERT_TRUE(eventually([&] { return transport->count(messages::PUT_NOTIFICATION_CTX) == 1; }));
        client->onMessageReceived(replyFrame(transport->last<messages::Message>(messages::PUT_NOTIFICATION_CTX)->getId(), 200, "ok"));
        ASSERT_TRUE(waitForState(PellwireStates::Connected));
        client->deleteNotificationCtx(id, std::weak_ptr<INotificationCtxObserver>());
        ASSERT_TRUE(eventually([&] { return transport->count(messages::DELETE_NOTIFICATION_CTX) == 1; }));
    } else {
        bringTo(row.state);
    }
    ASSERT_EQ(state(), row.state);
    const auto asked = transport->disconnectReasons().size();

    if (row.connectingTimer) {
        client->onTransportConnectingTimeout();
    } else {
        expireLast(row.unanswered);
    }
    if (!row.report.empty()) {
        ASSERT_TRUE(observer->waitFor(row.report));
    }
    if (!row.disconnectReason.empty()) {
        ASSERT_TRUE(eventually([&] { return transport->disconnectReasons().size() == asked + 1; }));
        EXPECT_EQ(transport->disconnectReasons().back(), row.disconnectReason);
    }
    ASSERT_TRUE(waitForState(row.after)) << "still in " << client->currentState()->name();
    drain();
    if (row.disconnectReason.empty()) {
        EXPECT_EQ(transport->disconnectReasons().size(), asked);
        EXPECT_EQ(state(), row.after);
    } else {
        transportGoesDown(row.afterDown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States,
    TimeoutRow,
    ::testing::Values(
        TimeoutCase{"TransportConnecting", PellwireStates::TransportConnecting, messages::INIT, true, "error 1: Websocket connection timeout",
                    "Websocket connection timeout", PellwireStates::TransportConnecting, PellwireStates::Reconnecting},
        TimeoutCase{"Initialising", PellwireStates::Initialising, messages::INIT, false, "error 2: Init timeout", "Init timeout",
                    PellwireStates::Initialising, PellwireStates::Reconnecting},
        TimeoutCase{"Updating", PellwireStates::Updating, messages::UPDATE, false, "error 3: Update timeout", "Update timeout",
                    PellwireStates::Updating, PellwireStates::Reconnecting},
        TimeoutCase{"DisconnectingClose", PellwireStates::Disconnecting, messages::CLOSE, false, "", "Close request timed out",
                    PellwireStates::TransportDisconnecting, PellwireStates::Disconnected},
        TimeoutCase{"UpdateRegistrationPut", PellwireStates::UpdateRegistration, messages::PUT_NOTIFICATION_CTX, false, "", "",
                    PellwireStates::Connected, PellwireStates::Connected},
        TimeoutCase{"UpdateRegistrationDelete", PellwireStates::UpdateRegistration, messages::DELETE_NOTIFICATION_CTX, false, "", "",
                    PellwireStates::Connected, PellwireStates::Connected}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

TEST_F(StateTable, TheTransportConnectingTimerRunsOutOnItsOwn)
{
    timings.pellwire.transportConnectingTimeout = 50ms;
    makeClient();
    client->connect();
    ASSERT_TRUE(observer->waitFor("error 1: Websocket connection timeout"));
    ASSERT_TRUE(eventually([&] { return !transport->disconnectReasons().empty(); }));
    EXPECT_EQ(transport->disconnectReasons().back(), "Websocket connection timeout");
}

// ---- transport errors while closing or waiting to retry ---------------------------------------

struct ErrorCase
{
    const char* name;
    PellwireStates state;
    TransportError error;  ///< 6 arrives as a fatal error, 5 as a plain one
    std::string report;
    std::string disconnectReason;  ///< what the transport is asked, or empty for nothing
    PellwireStates after;
    PellwireStates afterDown;
};

class ErrorRow : public StateTable, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(ErrorRow, IsReportedAndNeverWaitsForAClosedTransport)
{
    const auto& row = GetParam();
    bringTo(row.state);
    const auto asked = transport->disconnectReasons().size();
    client->onTransportError("boom", row.error);
    ASSERT_TRUE(observer->waitFor(row.report));
    ASSERT_TRUE(waitForState(row.after)) << "still in " << client->currentState()->name();
    drain();
    if (row.disconnectReason.empty()) {
        EXPECT_EQ(transport->disconnectReasons().size(), asked);
    } else {
        ASSERT_EQ(transport->disconnectReasons().size(), asked + 1);
        EXPECT_EQ(transport->disconnectReasons().back(), row.disconnectReason);
    }
    if (row.after == PellwireStates::Reconnecting) {
        // The transport is closed already: the retry itself must go on.
        retryNow();
    } else {
        transportGoesDown(row.afterDown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States,
    ErrorRow,
    ::testing::Values(ErrorCase{"ReconnectingError", PellwireStates::Reconnecting, TransportError::ServerError, "error 12: boom", "",
                                PellwireStates::Reconnecting, PellwireStates::Reconnecting},
                      ErrorCase{"ReconnectingFatal", PellwireStates::Reconnecting, TransportError::Unauthorized, "error 12: boom", "",
                                PellwireStates::Reconnecting, PellwireStates::Reconnecting},
                      ErrorCase{"DisconnectingError", PellwireStates::Disconnecting, TransportError::ServerError, "error 0: boom",
                                "Transport error", PellwireStates::TransportDisconnecting, PellwireStates::Disconnected},
                      ErrorCase{"DisconnectingFatal", PellwireStates::Disconnecting, TransportError::Unauthorized, "fatal 14: boom",
                                "Transport fatal error", PellwireStates::TransportDisconnecting, PellwireStates::Disconnected},
                      ErrorCase{"TransportDisconnectingError", PellwireStates::TransportDisconnecting, TransportError::ServerError,
                                "error 0: boom", "", PellwireStates::TransportDisconnecting, PellwireStates::Disconnected},
                      ErrorCase{"TransportDisconnectingFatal", PellwireStates::TransportDisconnecting, TransportError::Unauthorized,
                                "fatal 14: boom", "", PellwireStates::TransportDisconnecting, PellwireStates::Disconnected}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- a close from the server in every state it can reach --------------------------------------

struct CloseCase
{
    PellwireStates state;
    uint32_t code;
};

/// What the client does with a close: it answers where a session is up (the server then closes
/// the socket), and ends the connection itself where it cannot answer; where it goes follows the
/// status while the session starts or is up, and the close changes nothing once the client is
/// closing. Once the socket is closed it reconnects after an offload or an unknown status and
/// rests after anything else.
struct CloseOutcome
{
    bool answered;
    bool endsTheConnection;
    bool tokenExpired;
    PellwireStates after;
    PellwireStates afterDown;
};

void PrintTo(const CloseCase& row, std::ostream* os)
{
    *os << stateName(row.state) << " " << row.code;
}

CloseOutcome expectedOutcome(const CloseCase& row)
{
    const bool sessionUp = row.state == PellwireStates::Connected || row.state == PellwireStates::Updating ||
                           row.state == PellwireStates::UpdateRegistration;
    const bool handled = sessionUp || row.state == PellwireStates::Initialising;
    const bool forGood = row.code == 401 || row.code == 406 || row.code == 410 || row.code == 417;
    CloseOutcome outcome{};
    outcome.answered = sessionUp;
    if (handled) {
        outcome.after = !forGood ? PellwireStates::WaitOffloadSocketClosed
                                 : row.code == 401 ? PellwireStates::TransportDisconnecting : PellwireStates::Disconnecting;
        outcome.endsTheConnection = !sessionUp || row.code == 401;
        outcome.tokenExpired = row.code == 410;
    } else {
        outcome.after = row.state;
        // TransportDisconnecting has asked for the close already.
        outcome.endsTheConnection = row.state != PellwireStates::TransportDisconnecting;
    }
    outcome.afterDown = outcome.after == PellwireStates::WaitOffloadSocketClosed ? PellwireStates::Reconnecting : PellwireStates::Disconnected;
    return outcome;
}

class ServerCloseRow : public StateTable, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(ServerCloseRow, IsAnsweredOrEndsTheConnectionAndNeverLeavesTheClientWaiting)
{
    const auto& row = GetParam();
    const auto expected = expectedOutcome(row);
    bringTo(row.state);
    drain();
    const auto asked = transport->disconnectReasons().size();
    observer->clear();

    client->onMessageReceived(closeFrame("S9", row.code, "closing"));
    ASSERT_TRUE(waitForState(expected.after)) << "still in " << client->currentState()->name();
    drain();
    const auto frames = transport->rawFrames();
    const bool answered = std::any_of(frames.begin(), frames.end(), [](const std::shared_ptr<std::vector<char>>& frame) {
        const auto header = FakeTransport::header(*frame);
        return header.value("method", "") == "reply" && header.value("id", "") == "S9";
    });
    EXPECT_EQ(answered, expected.answered);
    ASSERT_EQ(transport->disconnectReasons().size(), asked + (expected.endsTheConnection ? 1 : 0));
    EXPECT_EQ(observer->has("tokenExpired"), expected.tokenExpired);

    transportGoesDown(expected.afterDown);
}

std::vector<CloseCase> everyCloseInEveryState()
{
    std::vector<CloseCase> rows;
    for (const auto state : {PellwireStates::Initialising, PellwireStates::Connected, PellwireStates::Updating,
                             PellwireStates::UpdateRegistration, PellwireStates::Disconnecting,
                             PellwireStates::TransportDisconnecting, PellwireStates::WaitOffloadSocketClosed}) {
        for (const uint32_t code : {308u, 401u, 406u, 410u, 417u, 500u}) {
            rows.push_back({state, code});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(States,
                         ServerCloseRow,
                         ::testing::ValuesIn(everyCloseInEveryState()),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return stateName(info.param.state) + std::to_string(info.param.code);
                         });

// ---- waits for the socket to close ------------------------------------------------------------

struct CloseWaitCase
{
    const char* name;
    uint32_t code;                    ///< the server's close, answered while connected
    std::string askedWhenItRunsOut;  ///< what the transport is asked once the wait runs out; empty: nothing
    PellwireStates after;             ///< once the wait has run out (and the transport has reported)
};

void PrintTo(const CloseWaitCase& row, std::ostream* os)
{
    *os << row.name;
}

class CloseWaitRow : public StateTable, public ::testing::WithParamInterface<CloseWaitCase>
{
protected:
    void SetUp() override
    {
        timings.pellwire.forcedCloseTimeout = 50ms;
        StateTable::SetUp();
    }
};

// Neither the server nor the transport reports the socket's close: the forced-close time ends the
// wait, and the client goes on as if it had. After an offload the client closes the socket itself
// and reconnects once the transport reports it; a transport that was asked to close and never
// reports is dropped.
TEST_P(CloseWaitRow, EndsAfterTheForcedCloseTime)
{
    const auto& row = GetParam();
    connectClient();
    client->onMessageReceived(closeFrame("S9", row.code, "closing"));
    if (!row.askedWhenItRunsOut.empty()) {
        ASSERT_TRUE(eventually([&] {
            const auto asked = transport->disconnectReasons();
            return std::find(asked.begin(), asked.end(), row.askedWhenItRunsOut) != asked.end();
        }));
        drain();
        EXPECT_EQ(state(), PellwireStates::WaitOffloadSocketClosed) << "waits for the transport's report";
        client->onTransportDisconnected("closed", TransportError::UnknownError);
    }
    ASSERT_TRUE(waitForState(row.after)) << "still in " << client->currentState()->name();
}

INSTANTIATE_TEST_SUITE_P(
    Closes,
    CloseWaitRow,
    ::testing::Values(CloseWaitCase{"Offloaded", 308, "Offloaded connection not closed by the server", PellwireStates::Reconnecting},
                      CloseWaitCase{"Unknown", 500, "Offloaded connection not closed by the server", PellwireStates::Reconnecting},
                      CloseWaitCase{"Unauthorized", 401, "", PellwireStates::Disconnected}),
    [](const ::testing::TestParamInfo<CloseWaitCase>& info) { return std::string(info.param.name); });

// The client's own close meets a client without a transport (none could be made): nothing will
// report the close it asks for, so the bound goes on without the report, and the next attempt
// comes after the back-off.
TEST_F(StateTable, AnUnansweredCloseWithoutATransportStillEndsInTheNextAttempt)
{
    timings.pellwire.forcedCloseTimeout = 50ms;
    timings.pellwire.reconnectMinDelay = 20ms;
    transport.reset();
    makeClient();
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    client->onMessageReceived(closeFrame("S9", 308, "offloaded"));
    ASSERT_TRUE(logs.waitFor("Offloaded connection has not been closed by the server, closing it"));
    ASSERT_TRUE(logs.waitFor("startRetryTimer 20"));
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting)) << "still in " << client->currentState()->name();
}

// The wait of a state that has been left never reaches the state after it: once offloaded, the
// client reconnects and closes again, and the first wait's expiry must not cut the second short.
TEST_F(StateTable, AnEndedCloseWaitNeverReachesALaterState)
{
    timings.pellwire.forcedCloseTimeout = 60000ms;
    makeClient();
    bringTo(PellwireStates::WaitOffloadSocketClosed);
    transportGoesDown(PellwireStates::Reconnecting);
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    client->disconnect();
    ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
    ASSERT_TRUE(eventually([&] { return transport->count(messages::CLOSE) == 1; }));
    client->onMessageReceived(replyFrame(transport->last<messages::Message>(messages::CLOSE)->getId(), 200, "ok"));
    ASSERT_TRUE(waitForState(PellwireStates::TransportDisconnecting));
    logs.clear();
    // The first wait (in WaitOffloadSocketClosed) as if its timer had fired only now.
    client->closeWaitTimeoutMethod(1);
    drain();
    EXPECT_TRUE(logs.contains("closeWaitTimeoutImpl in state TransportDisconnecting: the wait has ended already"));
    EXPECT_EQ(state(), PellwireStates::TransportDisconnecting);
}

// ---- a token update in every state ------------------------------------------------------------

enum class Served
{
    Sent,      ///< the update goes out at once (and the client waits in Updating)
    Deferred,  ///< saved until the next state change
    Connects,  ///< the token is kept, the update saved, and a connection attempt starts
    Refused,   ///< the client has stopped: the caller hears so at once
};

struct UpdateCase
{
    PellwireStates state;
    Served served;
};

class TokenUpdateRow : public StateTable, public ::testing::WithParamInterface<UpdateCase>
{
};

TEST_P(TokenUpdateRow, IsServedOrKeptAndNeverLeftWaitingByStop)
{
    const auto& row = GetParam();
    bringTo(row.state);
    if (row.state != PellwireStates::Final) {
        drain();
    }
    logs.clear();
    const auto updates = transport->count(messages::UPDATE);
    const auto attempts = transport->connectCount();

    auto future = client->updateToken("token-2");
    switch (row.served) {
    case Served::Sent:
        ASSERT_TRUE(waitForState(PellwireStates::Updating));
        ASSERT_TRUE(eventually([&] { return transport->count(messages::UPDATE) == updates + 1; }));
        break;
    case Served::Deferred:
        ASSERT_TRUE(logs.waitFor("save event for future performing: UpdatePellwireToken"));
        drain();
        EXPECT_EQ(state(), row.state);
        EXPECT_EQ(transport->count(messages::UPDATE), updates);
        break;
    case Served::Connects:
        ASSERT_TRUE(eventually([&] { return transport->connectCount() == attempts + 1; }));
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
        break;
    case Served::Refused:
        break;
    }

    client->stop();
    const auto result = awaitResult(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");
}

/// The token updates that the client holds and has not sent.
long waitingUpdates(Client& client)
{
    const auto saved = lumo::locked_clone(client.savedEvents);
    return std::count_if(saved.begin(), saved.end(), [](const std::shared_ptr<events::Event>& event) {
        return std::dynamic_pointer_cast<events::UpdatePellwireToken>(event) != nullptr;
    });
}

// A newer token replaces an update that waits: the older leaves the queue, is never sent, and is
// answered as the newer one is. One already sent waits for its own answer.
TEST_P(TokenUpdateRow, AnOlderUpdateThatWaitsIsNeverSentAndIsAnsweredAsTheNewerOne)
{
    const auto& row = GetParam();
    bringTo(row.state);
    if (row.state != PellwireStates::Final) {
        drain();
    }
    const auto updates = transport->count(messages::UPDATE);

    auto older = client->updateToken("older");
    auto newer = client->updateToken("newer");
    if (row.state != PellwireStates::Final) {
        drain();
    }
    EXPECT_EQ(waitingUpdates(*client), row.served == Served::Refused ? 0 : 1) << "only the newest update waits";
    EXPECT_EQ(transport->count(messages::UPDATE), updates + (row.served == Served::Sent ? 1 : 0));
    EXPECT_EQ(older.get(0ms).has_value(), row.served == Served::Refused);
    EXPECT_EQ(newer.get(0ms).has_value(), row.served == Served::Refused);

    client->stop();
    EXPECT_EQ(awaitResult(older).message, "Pellwire has been stopped");
    EXPECT_EQ(awaitResult(newer).message, "Pellwire has been stopped");
}

// The application disconnects after a token update: an update not sent yet is answered at once and
// never sent; one in flight fails with the session it was sent on.
TEST_P(TokenUpdateRow, AnUpdateFollowedByADisconnectIsAnsweredAndNotKept)
{
    const auto& row = GetParam();
    bringTo(row.state);
    if (row.state != PellwireStates::Final) {
        drain();
    }
    const auto updates = transport->count(messages::UPDATE);

    auto update = client->updateToken("token-2");
    client->disconnect();
    if (row.state != PellwireStates::Final) {
        drain();
    }
    const auto answer = update.get(0ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, lumo::TSharedError::Failed);
    if (row.served == Served::Deferred || row.served == Served::Connects) {
        EXPECT_EQ(answer->message, "Pellwire has disconnected");
        EXPECT_EQ(transport->count(messages::UPDATE), updates);
    } else {
        EXPECT_EQ(answer->message, "Pellwire has been stopped");
    }
    EXPECT_EQ(waitingUpdates(*client), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States,
    TokenUpdateRow,
    ::testing::Values(UpdateCase{PellwireStates::Disconnected, Served::Connects},
                      UpdateCase{PellwireStates::TransportConnecting, Served::Deferred},
                      UpdateCase{PellwireStates::Initialising, Served::Deferred},
                      UpdateCase{PellwireStates::Connected, Served::Sent},
                      UpdateCase{PellwireStates::Updating, Served::Deferred},
                      UpdateCase{PellwireStates::UpdateRegistration, Served::Deferred},
                      UpdateCase{PellwireStates::Disconnecting, Served::Deferred},
                      UpdateCase{PellwireStates::TransportDisconnecting, Served::Deferred},
                      UpdateCase{PellwireStates::WaitOffloadSocketClosed, Served::Deferred},
                      UpdateCase{PellwireStates::Reconnecting, Served::Deferred},
                      UpdateCase{PellwireStates::Final, Served::Refused}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return stateName(info.param.state); });

}  // namespace lumo::pellwire::client_test
