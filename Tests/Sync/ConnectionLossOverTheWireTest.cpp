// What an application of the C++ API sees when the gateway ends its realtime connection, and what
// becomes of a write it makes meanwhile: a close of each status the client knows (and one it does
// not) or a dropped TCP connection, followed by nothing, by a request to reconnect (the network or
// the foreground back) or by a token update from an observer that renews when the credentials are
// refused or the token has expired. Then the steps of that renewal itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "ConnectionWatch.h"
#include "DocumentFakes.h"
#include "Pellwire/IObserver.h"
#include "Support/SyncClientFixture.h"
#include "Sync/SyncErrors.h"

namespace lumo::sync_test {
namespace {

using notify::TransportStates;
using namespace std::chrono_literals;

constexpr auto GENEROUS = 30s;

/// A request waiting for a connection gives up after its own timeout: short here, so that a write
/// made while nothing will connect fails soon. Real requests that run out are tried again within
/// the retry period, which stays generous until the test shortens it.
Timings lossTimings()
{
    Timings timings = test::syncWireTimings();
    timings.sync.requestTimeout = 2s;
    return timings;
}

/// An application that, once started, answers a refusal of its credentials (the state denied) and
/// an expired token with a new token, and keeps the answer of each update. It counts expiries
/// always.
class Renewer : public notify::ITransportStateObserver, public pellwire::IObserver, public Recorder
{
public:
    using Answer = future<TOperationResult<void, TSharedError>, std::exception_ptr>;

    explicit Renewer(std::weak_ptr<pellwire::IClient> pellwire) : pellwire_(std::move(pellwire)) {}

    void onTransportStateChanged(TransportStates state, notify::BindingType) override
    {
        if (state == TransportStates::Denied)
            renew();
    }
    void onTokenExpired() override
    {
        record([&] { ++expired_; });
        renew();
    }
    void onConnected() override {}
    void onClientAskedDisconnect() override {}
    void onDisconnecting(const std::string&) override {}
    void onDisconnected(const std::string&) override {}
    void onError(const std::string&, pellwire::Error) override {}
    void onFatalError(const std::string&, pellwire::Error) override {}
    void onMessageReceived(const std::string&) override {}
    void onTargetedMessageReceived(const std::string&, const std::shared_ptr<ITNPayload>&) override {}
    void onTokenAboutToExpire() override {}

    void start() { active_ = true; }
    int expired()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return expired_;
    }
    std::vector<Answer> answers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answers_;
    }

private:
    void renew()
    {
        auto pellwire = pellwire_.lock();
        if (!pellwire || !active_)
            return;
        const auto token = "renewed-" + std::to_string(++renewals_);
        auto answer = pellwire->updateToken(token);
        record([&] { answers_.push_back(answer); });
    }

    std::weak_ptr<pellwire::IClient> pellwire_;
    std::atomic<bool> active_{false};
    std::atomic<int> renewals_{0};
    int expired_ = 0;
    std::vector<Answer> answers_;
};

/// "ok", or the error's code, of an answer that must come.
template <typename T>
std::string outcome(const future<TSOperationResult<T>>& answer)
{
    const auto result = answer.get(GENEROUS + GENEROUS);
    if (!result)
        return "no answer";
    return result->success ? "ok" : std::to_string(result->error.code);
}

/// Every token update answered, each with success.
bool allRenewed(const std::vector<Renewer::Answer>& answers)
{
    for (const auto& answer : answers) {
        const auto result = answer.get(GENEROUS);
        if (!result || result->error != TSharedError::None)
            return false;
    }
    return true;
}

/// Two applications, each over its own connection, sharing one document; the first (whose
/// connection is the gateway's first) hears the second's changes.
class ConnectionLoss : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wire.data.publishTo(wire.subscriptions);
        settings = std::make_shared<RetryPeriodSettings>(wire.configuration);
        a = &wire.connect(settings, {});
        a->notifications->AddTransportObserver(log);
        ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
        renewer = std::make_shared<Renewer>(a->pellwire);
        a->pellwire->addObserver(renewer);
        a->notifications->AddTransportObserver(renewer);
        b = &wire.add();
        mine = open(*a, heard, "loss/doc", ITSOpenOptions::CreateNew);
        ASSERT_TRUE(mine);
        theirs = open(*b, std::make_shared<RecordingObserver>(), mine->getSid(), ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(theirs);
        // Heard once the first client's subscription is established.
        ASSERT_NO_FATAL_FAILURE(change("before"));
        ASSERT_TRUE(heardByMine("before"));
        connection = wire.gateway->waitForConnection(1, GENEROUS);
        ASSERT_TRUE(connection);
    }

    std::shared_ptr<ITSDocument> open(test::SyncPeer& peer, const std::shared_ptr<RecordingObserver>& observer,
                                      const std::string& name, std::int32_t mode)
    {
        TestOpenOptions options(name, mode);
        options.documentData = data("first");
        const auto result = peer.client->openDocument(observer, options).get(GENEROUS);
        EXPECT_TRUE(result && result->success) << name;
        return result && result->success ? result->value : nullptr;
    }
    static std::shared_ptr<ITSJsonObject> data(const std::string& value)
    {
        return ITSFactory::createParser()->parse(R"({"v":")" + value + R"("})");
    }
    /// The second client writes `value`.
    void change(const std::string& value) { ASSERT_EQ(outcome(theirs->setData(data(value), nullptr)), "ok"); }
    /// Whether `lines` hold the second client's `value` heard by the first.
    static bool holds(const std::vector<std::string>& lines, const std::string& value)
    {
        const auto prefix = R"(updated remote {"v":")" + value + "\"}";
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    bool hasHeard(const std::string& value) { return holds(heard->seen(), value); }
    bool heardByMine(const std::string& value)
    {
        heard->waitUntil([&](const std::vector<std::string>& lines) { return holds(lines, value); }, "never heard " + value);
        return hasHeard(value);
    }
    test::SyncClientFixture wire{lossTimings()};
    std::shared_ptr<RetryPeriodSettings> settings;
    test::SyncPeer* a = nullptr;
    test::SyncPeer* b = nullptr;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
    std::shared_ptr<Renewer> renewer;
    std::shared_ptr<RecordingObserver> heard = std::make_shared<RecordingObserver>();
    std::shared_ptr<ITSDocument> mine;
    std::shared_ptr<ITSDocument> theirs;
    std::shared_ptr<gateway::Connection> connection;
};

enum class Then
{
    Nothing,
    Reconnect,  ///< what the network or the foreground coming back asks for
    Renewal,    ///< the renewer answers a denial or an expiry with a new token
};

struct LossCase
{
    const char* name;
    unsigned close;  ///< the close's status; 0 drops the TCP connection
    Then then;
    std::optional<TransportStates> restsIn;  ///< where the close leaves the client; none: it comes back by itself
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionLossTable : public ConnectionLoss, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P(ConnectionLossTable, TheApplicationHearsWhereTheClientIsAndItsWriteIsAnsweredOnce)
{
    const auto& param = GetParam();
    const bool renews = param.then == Then::Renewal && param.restsIn == TransportStates::Denied;
    const bool comesBack = !param.restsIn || renews;
    if (param.then == Then::Renewal)
        renewer->start();
    const auto before = log->states().size();

    if (param.close)
        connection->sendClose(param.close, "closing");
    else
        connection->dropTcp();
    if (param.restsIn) {
        ASSERT_TRUE(log->waitForSince(before, *param.restsIn));
        if (!comesBack)
            settings->retryPeriodMs = 1;
    }
    auto write = mine->setData(data("mine"), nullptr);
    if (param.then == Then::Reconnect)
        a->pellwire->reconnect();

    if (comesBack) {
        ASSERT_TRUE(log->waitBackSince(before));
        EXPECT_EQ(outcome(write), "ok");
        ASSERT_NO_FATAL_FAILURE(change("after"));
        EXPECT_TRUE(heardByMine("after"));
        EXPECT_EQ(log->since(before).front(), param.restsIn.value_or(TransportStates::Connecting));
    } else {
        // Once the old connection is gone: until then its notifications may still arrive.
        ASSERT_TRUE(connection->waitClosed(GENEROUS));
        ASSERT_NO_FATAL_FAILURE(change("after"));
        EXPECT_EQ(outcome(write), std::to_string(SyncError::UNREACHABLE));
        EXPECT_FALSE(hasHeard("after"));
        EXPECT_EQ(log->since(before), std::vector<TransportStates>{*param.restsIn})
            << "told where it rests, once, and never that it is connecting";
        EXPECT_EQ(wire.gateway->connections().size(), 2u) << "nothing connects but the other client";
    }
    EXPECT_EQ(renewer->expired(), param.close == 410 ? 1 : 0);
    EXPECT_EQ(!renewer->answers().empty(), renews);
    EXPECT_TRUE(allRenewed(renewer->answers()));
}

constexpr std::optional<TransportStates> COMES_BACK;
constexpr std::optional<TransportStates> DENIED = TransportStates::Denied;
constexpr std::optional<TransportStates> IN_ERROR = TransportStates::Error;

INSTANTIATE_TEST_SUITE_P(
    ClosesAndDrops,
    ConnectionLossTable,
    ::testing::Values(LossCase{"Unauthorized", 401, Then::Nothing, DENIED},
                      LossCase{"UnauthorizedThenReconnect", 401, Then::Reconnect, DENIED},
                      LossCase{"UnauthorizedThenRenewal", 401, Then::Renewal, DENIED},
                      LossCase{"NotAcceptable", 406, Then::Nothing, IN_ERROR},
                      LossCase{"NotAcceptableThenReconnect", 406, Then::Reconnect, IN_ERROR},
                      LossCase{"NotAcceptableWithRenewer", 406, Then::Renewal, IN_ERROR},
                      LossCase{"TokenExpired", 410, Then::Nothing, DENIED},
                      LossCase{"TokenExpiredThenReconnect", 410, Then::Reconnect, DENIED},
                      LossCase{"TokenExpiredThenRenewal", 410, Then::Renewal, DENIED},
                      LossCase{"ExpectationFailed", 417, Then::Nothing, IN_ERROR},
                      LossCase{"ExpectationFailedThenReconnect", 417, Then::Reconnect, IN_ERROR},
                      LossCase{"ExpectationFailedWithRenewer", 417, Then::Renewal, IN_ERROR},
                      LossCase{"Offloaded", 308, Then::Nothing, COMES_BACK},
                      LossCase{"OffloadedThenReconnect", 308, Then::Reconnect, COMES_BACK},
                      LossCase{"OffloadedWithRenewer", 308, Then::Renewal, COMES_BACK},
                      LossCase{"UnknownStatus", 302, Then::Nothing, COMES_BACK},
                      LossCase{"Dropped", 0, Then::Nothing, COMES_BACK},
                      LossCase{"DroppedThenReconnect", 0, Then::Reconnect, COMES_BACK},
                      LossCase{"DroppedWithRenewer", 0, Then::Renewal, COMES_BACK}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

/// A gateway moving its clients elsewhere offloads the next new connections the moment it accepts
/// them, before their session starts: the client ends each itself and tries again after its
/// back-off, and once a session is kept the write made meanwhile goes out and the application hears
/// what it missed.
TEST_F(ConnectionLoss, NewConnectionsOffloadedAtTheirStartEndInASessionThatCarriesTheWaitingWrite)
{
    const auto before = log->states().size();
    const auto connections = wire.gateway->connections().size();
    wire.gateway->closeNewConnections(308, "Offloaded", 3);
    connection->dropTcp();
    auto write = mine->setData(data("mine"), nullptr);

    ASSERT_TRUE(log->waitBackSince(before));
    EXPECT_EQ(outcome(write), "ok");
    ASSERT_NO_FATAL_FAILURE(change("after"));
    EXPECT_TRUE(heardByMine("after"));
    const auto all = wire.gateway->connections();
    ASSERT_EQ(all.size(), connections + 4) << "three offloaded, one kept";
    for (std::size_t index = connections; index < connections + 3; ++index)
        EXPECT_TRUE(all[index]->waitClosed(GENEROUS)) << "offloaded connection " << index + 1 << " never closed";
    EXPECT_TRUE(all.back()->isOpen());
    EXPECT_EQ(log->since(before).front(), TransportStates::Connecting);
}

/// A refused renewal must not be presented again and again: the session start that refuses it
/// answers the update, the client rests denied and makes no further attempt, and the next token
/// brings it back.
TEST_F(ConnectionLoss, ARenewalTheServerRefusesIsAnsweredOnceAndTriedOnce)
{
    connection->sendClose(401, "Unauthorized");
    ASSERT_TRUE(log->waitForLast(TransportStates::Denied));
    const auto before = log->states().size();
    wire.gateway->answerInits(gateway::InitAnswer{401, "Unauthorized", 0, ""}, -1);
    auto write = mine->setData(data("mine"), nullptr);

    const auto refused = a->pellwire->updateToken("refused too").get(GENEROUS);
    ASSERT_TRUE(refused) << "the update is answered";
    EXPECT_EQ(refused->error, TSharedError::Failed);
    // The other client holds the second connection.
    const auto attempt = wire.gateway->waitForConnection(3, GENEROUS);
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->waitForMethod("init", GENEROUS));
    ASSERT_TRUE(attempt->waitClosed(GENEROUS));

    wire.gateway->clearFaults();
    const auto accepted = a->pellwire->updateToken("accepted").get(GENEROUS);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->error, TSharedError::None);
    ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
    EXPECT_EQ(wire.gateway->connections().size(), 4u) << "the refused token was presented once";
    EXPECT_EQ(log->since(before).front(), TransportStates::Connecting) << "denied until the accepted token connects";
    EXPECT_EQ(outcome(write), "ok");
    ASSERT_NO_FATAL_FAILURE(change("after"));
    EXPECT_TRUE(heardByMine("after"));
}

/// The close comes while a token update waits for its answer: the update is answered once, the
/// client rests denied, and the next token brings it back.
TEST_F(ConnectionLoss, A401DuringATokenUpdateAnswersItOnceAndDenies)
{
    wire.gateway->dropReplies("update");
    auto update = a->pellwire->updateToken("second");
    ASSERT_TRUE(connection->waitForMethod("update", GENEROUS));
    connection->sendClose(401, "Unauthorized");
    ASSERT_TRUE(log->waitForLast(TransportStates::Denied));
    const auto answer = update.get(GENEROUS);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, TSharedError::Failed);
    auto write = mine->setData(data("mine"), nullptr);

    const auto next = a->pellwire->updateToken("third").get(GENEROUS);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->error, TSharedError::None);
    ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
    EXPECT_EQ(outcome(write), "ok");
    ASSERT_NO_FATAL_FAILURE(change("after"));
    EXPECT_TRUE(heardByMine("after"));
}

/// A second 401 right after the renewal: during the new session's start (its init answer held
/// back), or once the client is connected again. The client is denied again, the renewal and the
/// write made meanwhile are answered once, and a token brings it back.
TEST_F(ConnectionLoss, ASecond401RightAfterTheRenewalDeniesAgainAndATokenBringsItBack)
{
    auto current = connection;
    for (const bool connectedFirst : {false, true}) {
        SCOPED_TRACE(connectedFirst ? "once connected" : "during the session start");
        const auto connections = static_cast<int>(wire.gateway->connections().size());
        if (!connectedFirst)
            wire.gateway->dropReplies("init");
        current->sendClose(401, "Unauthorized");
        ASSERT_TRUE(log->waitForLast(TransportStates::Denied));
        auto renewal = a->pellwire->updateToken("renewed " + std::to_string(connections));
        auto write = mine->setData(data("mine " + std::to_string(connections)), nullptr);
        auto renewed = wire.gateway->waitForConnection(connections + 1, GENEROUS);
        ASSERT_TRUE(renewed);
        if (connectedFirst)
            ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
        else
            ASSERT_TRUE(renewed->waitForMethod("init", GENEROUS));
        renewed->sendClose(401, "Unauthorized");
        ASSERT_TRUE(renewal.get(GENEROUS)) << "the renewal is answered";
        ASSERT_TRUE(log->waitForLast(TransportStates::Denied));
        wire.gateway->clearFaults();

        const auto again = a->pellwire->updateToken("again " + std::to_string(connections)).get(GENEROUS);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->error, TSharedError::None);
        current = wire.gateway->waitForConnection(connections + 2, GENEROUS);
        ASSERT_TRUE(current);
        ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
        EXPECT_EQ(outcome(write), "ok");
        ASSERT_NO_FATAL_FAILURE(change("after " + std::to_string(connections)));
        EXPECT_TRUE(heardByMine("after " + std::to_string(connections)));
    }
}

/// Shutting down while denied answers the write that waits for the connection, once.
TEST_F(ConnectionLoss, AShutdownWhileDeniedAnswersTheWaitingWrite)
{
    connection->sendClose(401, "Unauthorized");
    ASSERT_TRUE(log->waitForLast(TransportStates::Denied));
    auto write = mine->setData(data("mine"), nullptr);
    a->client->shutdown(0);
    a->notifications->Shutdown();
    a->pellwire->stop();
    EXPECT_EQ(outcome(write), std::to_string(SyncError::TERMINATED));
}

}  // namespace
}  // namespace lumo::sync_test
