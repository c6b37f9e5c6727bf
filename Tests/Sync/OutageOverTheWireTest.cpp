// What an application of the C++ API meets while the gateway refuses every websocket upgrade with
// 503, as an overloaded gateway or a dead network does, after its client was denied, put in error
// or dropped: a token update during the outage keeps the client's back-off, a write made meanwhile
// is answered with the retry period's error while the outage lasts, and once the gateway takes
// connections again the update is answered and every object hears the other client again. Then
// shutdown with requests waiting for the connection: every caller is answered at once, and none of
// those requests ever reaches the gateway, whatever the application does with its Pellwire client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "CollectionLog.h"
#include "ConnectionWatch.h"
#include "DocumentFakes.h"
#include "Pellwire/IObserver.h"
#include "Pellwire/PellwireClient.h"
#include "Support/GatewayRecords.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"

namespace lumo::sync_test {
namespace {

using notify::TransportStates;
using namespace std::chrono_literals;

constexpr auto GENEROUS = 30s;
constexpr auto MIN_RECONNECT_DELAY = 100ms;
constexpr auto MAX_RECONNECT_DELAY = 400ms;
constexpr long long RETRY_PERIOD_MS = 3000;

/// A back-off long enough that attempts back to back stand out from it, short enough that the
/// client comes back soon once the gateway accepts again. A request waiting for the connection
/// gives up after its request timeout.
Timings outageTimings()
{
    Timings timings = test::syncWireTimings();
    timings.pellwire.reconnectMinDelay = MIN_RECONNECT_DELAY;
    timings.pellwire.reconnectMaxDelay = MAX_RECONNECT_DELAY;
    timings.sync.requestTimeout = 2s;
    return timings;
}

/// The most upgrade requests the test's back-off lets a client make within `window`.
int attemptsTheBackoffAllows(std::chrono::steady_clock::duration window)
{
    return test::attemptsTheBackoffAllows(window, MIN_RECONNECT_DELAY, MAX_RECONNECT_DELAY);
}

/// "ok", or the error's code, of an answer that must come.
template <typename T>
std::string outcome(const future<TSOperationResult<T>>& answer)
{
    const auto result = answer.get(GENEROUS);
    if (!result)
        return "no answer";
    return result->success ? "ok" : std::to_string(result->error.code);
}

/// The outcome of a token update: "ok", "failed" or "cancelled"; "no answer" when none came.
std::string updateOutcome(const future<TOperationResult<void, TSharedError>, std::exception_ptr>& answer,
                          std::chrono::milliseconds limit = GENEROUS)
{
    const auto result = answer.get(limit);
    if (!result)
        return "no answer";
    switch (result->error) {
    case TSharedError::None: return "ok";
    case TSharedError::Cancelled: return "cancelled";
    default: return "failed";
    }
}

std::shared_ptr<ITSJsonObject> json(const std::string& text)
{
    return ITSFactory::createParser()->parse(text);
}

/// Two applications, each over its own connection, sharing a document and a map; the first
/// (whose connection is the gateway's first) hears the second's changes.
class Outage : public ::testing::Test
{
protected:
    explicit Outage(const Timings& timings = outageTimings()) : wire(timings) {}

    void SetUp() override
    {
        wire.data.publishTo(wire.subscriptions);
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        settings = std::make_shared<RetryPeriodSettings>(wire.configuration);
        a = &wire.connect(settings, {});
        a->notifications->AddTransportObserver(log);
        ASSERT_TRUE(log->waitForLast(TransportStates::Connected));
        b = &wire.add();

        TestOpenOptions create("outage/doc", ITSOpenOptions::CreateNew);
        create.documentData = json(R"({"v":"first"})");
        const auto document = a->client->openDocument(heardByDocument, create).get(GENEROUS);
        ASSERT_TRUE(document && document->success);
        myDocument = document->value;
        const auto theirDocument =
            b->client->openDocument(std::make_shared<RecordingObserver>(),
                                    TestOpenOptions(myDocument->getSid(), ITSOpenOptions::OpenExisting))
                .get(GENEROUS);
        ASSERT_TRUE(theirDocument && theirDocument->success);
        theirs.document = theirDocument->value;

        const auto map = a->client->openMap(heardByMap, TestOpenOptions("outage/map", ITSOpenOptions::CreateNew)).get(GENEROUS);
        ASSERT_TRUE(map && map->success);
        myMap = map->value;
        const auto theirMap =
            b->client->openMap(std::make_shared<MapLog>(), TestOpenOptions(myMap->getSid(), ITSOpenOptions::OpenExisting))
                .get(GENEROUS);
        ASSERT_TRUE(theirMap && theirMap->success);
        theirs.map = theirMap->value;

        // Heard once the first client's subscriptions are established.
        ASSERT_NO_FATAL_FAILURE(theirChange("before"));
        ASSERT_NO_FATAL_FAILURE(expectHeard("before"));
        connection = wire.gateway->waitForConnection(1, GENEROUS);
        ASSERT_TRUE(connection);
    }

    /// The second client writes `value` to the document and to the map's key "k".
    void theirChange(const std::string& value)
    {
        ASSERT_EQ(outcome(theirs.document->setData(json(R"({"v":")" + value + "\"}"), nullptr)), "ok");
        ASSERT_EQ(outcome(theirs.map->setItem("k", json(R"({"v":")" + value + "\"}"), nullptr)), "ok");
    }
    /// Both objects of the first client hear the second's `value`.
    void expectHeard(const std::string& value)
    {
        const auto document = R"(updated remote {"v":")" + value + "\"}";
        heardByDocument->waitUntil([&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(document, 0) == 0; });
        }, "the document never heard " + value);
        const auto item = R"(remote k {"v":")" + value + "\"}";
        heardByMap->waitUntil([&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(item) != std::string::npos; });
        }, "the map never heard " + value);
    }

    /// Closes the first client's connection with `status` (0 drops it) while every upgrade is
    /// refused, and waits until the client rests in `restsIn`, or has been refused once.
    void startOutage(unsigned status, std::optional<TransportStates> restsIn)
    {
        wire.gateway->refuseUpgrades(-1, 503);
        const auto states = log->states().size();
        const auto upgrades = wire.gateway->upgradeRequests();
        if (status)
            connection->sendClose(status, "closing");
        else
            connection->dropTcp();
        if (restsIn)
            ASSERT_TRUE(log->waitForSince(states, *restsIn));
        else
            ASSERT_TRUE(test::waitForUpgradeRequests(wire.gateway, upgrades));
        ASSERT_TRUE(connection->waitClosed(GENEROUS));
    }

    /// The writes an application makes during the outage, marked so the gateway's records show
    /// whether they ever arrived.
    struct Writes
    {
        future<ITSDocument::DataResult> document;
        future<ITSMap::ItemResult> map;
    };
    Writes write(const std::string& marker)
    {
        return {myDocument->setData(json(R"({"v":")" + marker + "\"}"), nullptr),
                myMap->setItem("mine", json(R"({"v":")" + marker + "\"}"), nullptr)};
    }
    /// Both writes answered with the retry period's error.
    void expectUnreachable(const Writes& writes)
    {
        EXPECT_EQ(outcome(writes.document), std::to_string(SyncError::UNREACHABLE)) << "the document write";
        EXPECT_EQ(outcome(writes.map), std::to_string(SyncError::UNREACHABLE)) << "the map write";
    }

    /// After the gateway accepts again: the client is connected with `token`, writes go through,
    /// and both objects hear the other client again.
    void expectBack(std::size_t statesBefore, const std::string& round, const std::string& token)
    {
        ASSERT_TRUE(log->waitForSince(statesBefore, TransportStates::Connected));
        const auto mine = write("after " + round);
        EXPECT_EQ(outcome(mine.document), "ok");
        EXPECT_EQ(outcome(mine.map), "ok");
        const auto carrier = test::waitForConnectionCarrying(wire.gateway, "after " + round);
        ASSERT_TRUE(carrier);
        EXPECT_EQ(carrier->token(), token) << "the session's token";
        ASSERT_NO_FATAL_FAILURE(theirChange("theirs after " + round));
        expectHeard("theirs after " + round);
    }

    test::SyncClientFixture wire;
    std::shared_ptr<RetryPeriodSettings> settings;
    test::SyncPeer* a = nullptr;
    test::SyncPeer* b = nullptr;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
    std::shared_ptr<RecordingObserver> heardByDocument = std::make_shared<RecordingObserver>();
    std::shared_ptr<MapLog> heardByMap = std::make_shared<MapLog>();
    std::shared_ptr<ITSDocument> myDocument;
    std::shared_ptr<ITSMap> myMap;
    struct
    {
        std::shared_ptr<ITSDocument> document;
        std::shared_ptr<ITSMap> map;
    } theirs;
    std::shared_ptr<gateway::Connection> connection;
};

struct OutageCase
{
    const char* name;
    unsigned close;  ///< the close's status; 0 drops the TCP connection
    std::optional<TransportStates> restsIn;  ///< where the close leaves the client; none: it reconnects
};

void PrintTo(const OutageCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutageTable : public Outage, public ::testing::WithParamInterface<OutageCase>
{
};

// The application gives a token and writes while nothing can connect. The update may start one
// attempt at once; every failed attempt after it waits its delay. The writes are answered while
// the outage lasts, and never go out. Once the gateway accepts, the update is answered with
// success, the session presents the new token, and both objects hear the other client again.
TEST_P(OutageTable, ATokenUpdateKeepsTheBackoffAndTheWriteIsAnsweredWithinItsRetryPeriod)
{
    const auto& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOutage(param.close, param.restsIn));
    const auto statesBefore = log->states().size();
    settings->retryPeriodMs = RETRY_PERIOD_MS;

    const auto start = std::chrono::steady_clock::now();
    const auto upgradesBefore = wire.gateway->upgradeRequests();
    auto update = a->pellwire->updateToken("renewed");
    const auto writes = write("during the outage");
    expectUnreachable(writes);
    const auto attempts = wire.gateway->upgradeRequests() - upgradesBefore;
    const auto window = std::chrono::steady_clock::now() - start;
    EXPECT_LE(attempts, attemptsTheBackoffAllows(window))
        << "upgrade requests in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";
    EXPECT_EQ(updateOutcome(update, 0ms), "no answer") << "no session has started yet";

    wire.gateway->acceptUpgrades();
    EXPECT_EQ(updateOutcome(update), "ok");
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the outage", "renewed"));
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "during the outage"), 0) << "a write whose caller was answered went out";
}

constexpr std::optional<TransportStates> RECONNECTS;
constexpr std::optional<TransportStates> DENIED = TransportStates::Denied;
constexpr std::optional<TransportStates> IN_ERROR = TransportStates::Error;

INSTANTIATE_TEST_SUITE_P(HowItCameToWait, OutageTable,
                         ::testing::Values(OutageCase{"Unauthorized", 401, DENIED}, OutageCase{"TokenExpired", 410, DENIED},
                                           OutageCase{"NotAcceptable", 406, IN_ERROR},
                                           OutageCase{"ExpectationFailed", 417, IN_ERROR},
                                           OutageCase{"Dropped", 0, RECONNECTS}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

// A second token while the first still waits: it may start one more attempt at once, no more;
// both updates are answered once the gateway accepts, and the session runs with the second token.
TEST_F(Outage, ASecondTokenUpdateDuringTheOutageKeepsTheBackoffAndTheLatestTokenServes)
{
    ASSERT_NO_FATAL_FAILURE(startOutage(401, DENIED));
    const auto statesBefore = log->states().size();
    settings->retryPeriodMs = RETRY_PERIOD_MS;

    const auto start = std::chrono::steady_clock::now();
    const auto upgradesBefore = wire.gateway->upgradeRequests();
    auto first = a->pellwire->updateToken("first");
    const auto writes = write("during the outage");
    ASSERT_TRUE(test::waitForUpgradeRequests(wire.gateway, upgradesBefore));
    auto second = a->pellwire->updateToken("second");
    expectUnreachable(writes);
    const auto attempts = wire.gateway->upgradeRequests() - upgradesBefore;
    const auto window = std::chrono::steady_clock::now() - start;
    EXPECT_LE(attempts, attemptsTheBackoffAllows(window) + 1)
        << "upgrade requests in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";

    wire.gateway->acceptUpgrades();
    EXPECT_NE(updateOutcome(first), "no answer");
    EXPECT_EQ(updateOutcome(second), "ok");
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the outage", "second"));
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "during the outage"), 0) << "a write whose caller was answered went out";
}

// The gateway takes the connections but answers every session start 429 with a back-off policy,
// as an overloaded gateway does: a token update after a denial keeps that back-off too, the write
// is answered within its retry period, and once the gateway serves again the update is answered.
TEST_F(Outage, ATokenUpdateKeepsTheBackoffOfSessionStartsAnsweredTooManyRequests)
{
    wire.gateway->answerInits(
        gateway::InitAnswer{429, "Too Many Requests", 0, R"({"backoff_policy":{"reconnect_min_ms":300,"reconnect_max_ms":400}})"},
        -1);
    const auto statesBefore = log->states().size();
    connection->sendClose(401, "closing");
    ASSERT_TRUE(log->waitForSince(statesBefore, TransportStates::Denied));
    ASSERT_TRUE(connection->waitClosed(GENEROUS));
    settings->retryPeriodMs = RETRY_PERIOD_MS;

    const auto start = std::chrono::steady_clock::now();
    const auto upgradesBefore = wire.gateway->upgradeRequests();
    auto update = a->pellwire->updateToken("renewed");
    expectUnreachable(write("during the outage"));
    const auto attempts = wire.gateway->upgradeRequests() - upgradesBefore;
    const auto window = std::chrono::steady_clock::now() - start;
    EXPECT_LE(attempts, attemptsTheBackoffAllows(window))
        << "session starts in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";

    wire.gateway->clearFaults();
    EXPECT_EQ(updateOutcome(update), "ok");
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the outage", "renewed"));
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "during the outage"), 0) << "a write whose caller was answered went out";
}

// The gateway comes back but refuses the token given during the outage: the update is answered
// as refused, the client rests denied and never presents that token again; the next token brings
// it back.
TEST_F(Outage, ATokenRefusedWhenTheGatewayComesBackIsAnsweredAndNotPresentedAgain)
{
    ASSERT_NO_FATAL_FAILURE(startOutage(401, DENIED));
    settings->retryPeriodMs = RETRY_PERIOD_MS;
    auto refused = a->pellwire->updateToken("refused");
    expectUnreachable(write("during the outage"));

    wire.gateway->answerInits(gateway::InitAnswer{401, "Unauthorized", 0, ""}, -1);
    const auto statesBefore = log->states().size();
    wire.gateway->acceptUpgrades();
    EXPECT_EQ(updateOutcome(refused), "failed");
    ASSERT_TRUE(log->waitForLast(TransportStates::Denied)) << "the client rests denied";

    wire.gateway->clearFaults();
    settings->retryPeriodMs = 60000;
    EXPECT_EQ(updateOutcome(a->pellwire->updateToken("accepted")), "ok");
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the refusal", "accepted"));
    EXPECT_EQ(test::presentations(wire.gateway, "init", "refused"), 1) << "the refused token was presented again";
    EXPECT_EQ(test::presentations(wire.gateway, "update", "refused"), 0) << "the refused token was presented again";
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "during the outage"), 0) << "a write whose caller was answered went out";
}

// ---- the application's last word on the connection -----------------------------------------

/// Returns once the Pellwire client's strand has served every call made before: an observer added
/// now hears its first call only after them.
void servedSoFar(pellwire::IClient& client)
{
    struct Barrier : pellwire::IObserver
    {
        void onConnected() override { served = true; }
        void onClientAskedDisconnect() override {}
        void onDisconnecting(const std::string&) override { served = true; }
        void onDisconnected(const std::string&) override { served = true; }
        void onError(const std::string&, pellwire::Error) override {}
        void onFatalError(const std::string&, pellwire::Error) override {}
        void onMessageReceived(const std::string&) override {}
        void onTargetedMessageReceived(const std::string&, const std::shared_ptr<ITNPayload>&) override {}
        void onTokenExpired() override {}
        void onTokenAboutToExpire() override {}
        std::atomic<bool> served{false};
    };
    auto barrier = std::make_shared<Barrier>();
    client.addObserver(barrier);
    const auto end = std::chrono::steady_clock::now() + GENEROUS;
    while (!barrier->served && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    client.removeObserver(barrier);
    ASSERT_TRUE(barrier->served) << "the client's strand never came round";
}

struct RenewalCase
{
    const char* name;
    unsigned close;  ///< how the outage began: a close with this status; 0 drops the connection
    std::optional<TransportStates> restsIn;
};

void PrintTo(const RenewalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RenewalsDuringTheOutage : public Outage, public ::testing::WithParamInterface<RenewalCase>
{
};

// A delegate renewing on expiry gives three tokens while nothing connects, and the gateway comes
// back refusing the newest. All three updates are answered as refused; no token the application
// replaced is ever presented, and the client rests denied until the next token brings it back.
TEST_P(RenewalsDuringTheOutage, OnlyTheNewestTokenIsPresentedAndItsRefusalLeavesTheClientDenied)
{
    const auto& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOutage(param.close, param.restsIn));
    auto one = a->pellwire->updateToken("renewal one");
    auto two = a->pellwire->updateToken("renewal two");
    auto three = a->pellwire->updateToken("renewal three");
    EXPECT_EQ(updateOutcome(three, 0ms), "no answer") << "no session has started yet";

    wire.gateway->answerInits(gateway::InitAnswer{401, "Unauthorized", 0, ""}, -1);
    const auto statesBefore = log->states().size();
    wire.gateway->acceptUpgrades();
    EXPECT_EQ(updateOutcome(three), "failed");
    EXPECT_EQ(updateOutcome(two), "failed") << "answered as the newest";
    EXPECT_EQ(updateOutcome(one), "failed") << "answered as the newest";
    ASSERT_TRUE(log->waitForLast(TransportStates::Denied)) << "the client rests denied";

    wire.gateway->clearFaults();
    EXPECT_EQ(updateOutcome(a->pellwire->updateToken("accepted")), "ok");
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the refusal", "accepted"));
    for (const auto* replaced : {"renewal one", "renewal two"}) {
        EXPECT_EQ(test::presentations(wire.gateway, "init", replaced), 0) << replaced << " was presented";
        EXPECT_EQ(test::presentations(wire.gateway, "update", replaced), 0) << replaced << " was presented";
    }
    EXPECT_EQ(test::presentations(wire.gateway, "init", "renewal three"), 1);
}

INSTANTIATE_TEST_SUITE_P(HowItCameToWait, RenewalsDuringTheOutage,
                         ::testing::Values(RenewalCase{"Dropped", 0, RECONNECTS}, RenewalCase{"Unauthorized", 401, DENIED}),
                         [](const ::testing::TestParamInfo<RenewalCase>& info) { return std::string(info.param.name); });

struct OrderCase
{
    const char* name;
    const char* calls;  ///< in order: U a token update, D a disconnect, C a connect
    const char* update;  ///< how the update is answered
    bool staysDown;  ///< the client stays disconnected until the test connects it
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallsWhileReconnecting : public Outage, public ::testing::WithParamInterface<OrderCase>
{
};

// The connection dropped and the client reconnects while the gateway refuses. A disconnect keeps
// the client down whatever token updates came before it: an update not sent yet is answered at
// once, and its token serves the next connect. A call after the disconnect stands as in any state.
TEST_P(CallsWhileReconnecting, TheApplicationsLastCallStands)
{
    const auto& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOutage(0, RECONNECTS));
    const auto statesBefore = log->states().size();
    std::optional<future<TOperationResult<void, TSharedError>, std::exception_ptr>> update;
    for (const char* call = param.calls; *call; ++call) {
        if (*call == 'U')
            update = a->pellwire->updateToken("renewed");
        else if (*call == 'D')
            a->pellwire->disconnect();
        else
            a->pellwire->connect();
    }
    ASSERT_TRUE(update);
    if (param.staysDown) {
        const auto client = std::dynamic_pointer_cast<pellwire::Client>(a->pellwire);
        ASSERT_TRUE(client);
        // A disconnect that meets a connection attempt under way waits for that attempt to end.
        const auto end = std::chrono::steady_clock::now() + GENEROUS;
        do {
            ASSERT_NO_FATAL_FAILURE(servedSoFar(*a->pellwire));
        } while (client->currentStateId() != pellwire::PellwireStates::Disconnected &&
                 std::chrono::steady_clock::now() < end && (std::this_thread::sleep_for(1ms), true));
        // Whatever the state replays on entering is served by now.
        ASSERT_NO_FATAL_FAILURE(servedSoFar(*a->pellwire));
        EXPECT_EQ(client->currentStateId(), pellwire::PellwireStates::Disconnected) << client->currentState()->name();
        EXPECT_EQ(updateOutcome(*update, 0ms), param.update);
        wire.gateway->acceptUpgrades();
        a->pellwire->connect();
    } else {
        wire.gateway->acceptUpgrades();
    }
    EXPECT_EQ(updateOutcome(*update), param.update);
    ASSERT_NO_FATAL_FAILURE(expectBack(statesBefore, "the calls", "renewed"));
    EXPECT_EQ(test::presentations(wire.gateway, "update", "renewed"), param.update == std::string("ok") ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, CallsWhileReconnecting,
                         ::testing::Values(OrderCase{"UpdateThenDisconnect", "UD", "failed", true},
                                           OrderCase{"DisconnectThenUpdate", "DU", "ok", false},
                                           OrderCase{"UpdateDisconnectConnect", "UDC", "failed", false}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---- calls queued on one object during the outage -----------------------------------------

/// A request waits for the connection far longer than the test runs: the first write on an
/// object stays in flight until the gateway accepts again, and the writes made after it wait in
/// the object's queue behind it.
Timings longWaitTimings()
{
    Timings timings = outageTimings();
    timings.sync.requestTimeout = 4 * GENEROUS;
    return timings;
}

constexpr auto SHORT_RETRY_PERIOD = 1000ms;

/// An answer and when it came.
struct Answer
{
    std::string outcome;  ///< "ok" or the error's code
    std::chrono::steady_clock::time_point at;
};

/// A write of the application, watched from the moment it was made.
struct Watched
{
    std::chrono::steady_clock::time_point made;
    future<Answer> answer;

    /// The outcome ("no answer" when none came within `limit`).
    std::string outcome(std::chrono::milliseconds limit = GENEROUS) const
    {
        const auto result = answer.get(limit);
        return result ? result->outcome : "no answer";
    }
    /// How long after it was made it was answered; it must have been.
    std::chrono::milliseconds took() const
    {
        const auto result = answer.get(0ms);
        return result ? std::chrono::duration_cast<std::chrono::milliseconds>(result->at - made) : 0ms;
    }
};

template <typename T>
Watched watch(std::chrono::steady_clock::time_point made, const future<TSOperationResult<T>>& answer)
{
    return {made, answer.then([](TSOperationResult<T> result) {
                return Answer{result.success ? "ok" : std::to_string(result.error.code), std::chrono::steady_clock::now()};
            })};
}

/// Counts its calls: a mutation answered without being sent never runs it.
class CountingMutator : public ITSMutator
{
public:
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject>) override
    {
        ++calls;
        return json(R"({"v":"queued, then mutated"})");
    }
    std::atomic<int> calls{0};
};

enum class QueuedOn
{
    Document,
    List,
    Map,
};

class QueuedDuringTheOutage : public Outage, public ::testing::WithParamInterface<QueuedOn>
{
protected:
    QueuedDuringTheOutage() : Outage(longWaitTimings()) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Outage::SetUp());
        const auto list = a->client->openList(std::make_shared<ListLog>(), TestOpenOptions("outage/list", ITSOpenOptions::CreateNew))
                              .get(GENEROUS);
        ASSERT_TRUE(list && list->success);
        myList = list->value;
    }

    /// A write on the object of the row, carrying `marker`: the first is a plain write; those
    /// after it are a document's mutations (which count their runs), list adds and map writes of
    /// keys of their own, none of which absorbs another.
    Watched writeOnTheObject(const std::string& marker, bool first)
    {
        const auto made = std::chrono::steady_clock::now();
        const auto data = json(R"({"v":")" + marker + "\"}");
        switch (GetParam()) {
        case QueuedOn::Document:
            return first ? watch(made, myDocument->setData(data, nullptr)) : watch(made, myDocument->mutateData(mutator, nullptr));
        case QueuedOn::List: return watch(made, myList->addItem(data, nullptr));
        case QueuedOn::Map: return watch(made, myMap->setItem("k" + std::to_string(++keys), data, nullptr));
        }
        return {};
    }

    std::shared_ptr<ITSList> myList;
    std::shared_ptr<CountingMutator> mutator = std::make_shared<CountingMutator>();
    std::atomic<int> keys{0};
};

// Writes on one object during an outage that outlasts several retry periods: the first waits for
// the connection, the others wait in the object's queue behind it. Each of those is answered with
// the retry period's error once its own period has run out, while the first still waits: not after
// the first, nor after each other. None of them ever goes out (a mutation never runs its mutator),
// and the first goes through once the gateway accepts again.
TEST_P(QueuedDuringTheOutage, EachWriteWaitingBehindAnotherIsAnsweredWhenItsOwnRetryPeriodRunsOut)
{
    ASSERT_NO_FATAL_FAILURE(startOutage(0, RECONNECTS));
    settings->retryPeriodMs = SHORT_RETRY_PERIOD.count();
    const auto first = writeOnTheObject("first during the outage", true);
    std::vector<Watched> queued;
    for (int i = 1; i <= 3; ++i)
        queued.push_back(writeOnTheObject("queued during the outage " + std::to_string(i), false));
    for (const auto& write : queued)
        EXPECT_EQ(write.outcome(), std::to_string(SyncError::UNREACHABLE));

    // Later writes, from two threads at once, have periods of their own: they too are answered
    // once those have run out, not at once behind a call whose period ended long ago.
    std::vector<Watched> later(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < later.size(); ++i)
        threads.emplace_back([&, i] { later[i] = writeOnTheObject("queued later during the outage " + std::to_string(i), false); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& write : later)
        EXPECT_EQ(write.outcome(), std::to_string(SyncError::UNREACHABLE));
    queued.insert(queued.end(), later.begin(), later.end());
    for (const auto& write : queued)
        EXPECT_GE(write.took().count(), SHORT_RETRY_PERIOD.count()) << "ms from the call to its answer: answered before its retry period ran out";

    EXPECT_EQ(first.outcome(0ms), "no answer") << "the first write still waits for the connection";
    EXPECT_EQ(mutator->calls.load(), 0) << "a mutation answered unsent ran its mutator";
    wire.gateway->acceptUpgrades();
    EXPECT_EQ(first.outcome(), "ok");
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "queued"), 0) << "a write whose caller was answered went out";
}

INSTANTIATE_TEST_SUITE_P(OneObject, QueuedDuringTheOutage,
                         ::testing::Values(QueuedOn::Document, QueuedOn::List, QueuedOn::Map),
                         [](const ::testing::TestParamInfo<QueuedOn>& info) {
                             switch (info.param) {
                             case QueuedOn::Document: return std::string("Document");
                             case QueuedOn::List: return std::string("List");
                             case QueuedOn::Map: return std::string("Map");
                             }
                             return std::string();
                         });

// ---- shutdown with requests waiting for the connection -------------------------------------

enum class Afterwards
{
    StopAtOnce,  ///< the application stops its Pellwire client right after the sync client
    StopLater,   ///< ... only once the gateway accepts again and the client has reconnected
    KeepRunning,  ///< ... never: it makes a new sync client over it
};

struct ShutdownCase
{
    const char* name;
    Afterwards afterwards;
    bool renewal;  ///< a token update is in flight when the sync client shuts down
};

void PrintTo(const ShutdownCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShutdownWhileWaiting : public ::testing::TestWithParam<ShutdownCase>
{
protected:
    void SetUp() override
    {
        wire.data.collections().keep();
        peer = &wire.add();
        ASSERT_TRUE(peer->client);
        const auto document =
            peer->client->openDocument(std::make_shared<RecordingObserver>(), TestOpenOptions("waiting/doc", ITSOpenOptions::CreateNew))
                .get(GENEROUS);
        ASSERT_TRUE(document && document->success);
        this->document = document->value;
        TestOpenOptions create("waiting/stream", ITSOpenOptions::CreateNew);
        create.timeToLive = 60;
        const auto stream = peer->client->openStream(std::make_shared<StreamLog>(), create).get(GENEROUS);
        ASSERT_TRUE(stream && stream->success);
        this->stream = stream->value;
        const auto map = peer->client->openMap(std::make_shared<MapLog>(), TestOpenOptions("waiting/map", ITSOpenOptions::CreateNew)).get(GENEROUS);
        ASSERT_TRUE(map && map->success);
        this->map = map->value;
    }

    /// Every operation answered 1403 with the shutdown's message.
    template <typename T>
    static void expectTerminated(const future<TSOperationResult<T>>& answer, const std::string& what)
    {
        const auto result = answer.get(GENEROUS);
        ASSERT_TRUE(result) << what << " was never answered";
        EXPECT_FALSE(result->success) << what;
        EXPECT_EQ(result->error.code, SyncError::TERMINATED) << what << ": " << result->error.message;
    }

    /// A notification client and a sync client over the peer's running Pellwire client.
    std::shared_ptr<ITSClient> newSyncClient()
    {
        auto notifications = notify::NotificationClientFactory::CreateNotificationClient(
            wire.pool, nullptr, "token", peer->pellwire, wire.configuration, wire.timings);
        notifications->Init("data_sync");
        auto client = ITSFactory::createClient(wire.pool, ITSFactory::createParser(), notifications, notifications,
                                               std::weak_ptr<ITNHttpTransport>(peer->pellwire), wire.configuration, {},
                                               wire.timings);
        wire.peers.push_back({peer->pellwire, notifications, client});
        return client;
    }

    test::SyncClientFixture wire{outageTimings()};
    test::SyncPeer* peer = nullptr;
    std::shared_ptr<ITSDocument> document;
    std::shared_ptr<ITSStream> stream;
    std::shared_ptr<ITSMap> map;
};

// The connection is down and every upgrade refused; a document write, a stream publish and a map
// write wait for it (and a token update, in some rows). The sync client's shutdown answers every
// caller 1403, and none of those requests ever reaches the gateway: not when the Pellwire client
// stops at once, not when it reconnects first, not when a new sync client is made over it.
TEST_P(ShutdownWhileWaiting, EveryCallerIsAnsweredAndNoneOfTheRequestsEverReachesTheGateway)
{
    const auto& param = GetParam();
    auto connection = wire.gateway->waitForConnection(1, GENEROUS);
    ASSERT_TRUE(connection);
    wire.gateway->refuseUpgrades(-1, 503);
    const auto upgrades = wire.gateway->upgradeRequests();
    connection->dropTcp();
    ASSERT_TRUE(test::waitForUpgradeRequests(wire.gateway, upgrades));

    const auto written = document->setData(json(R"({"v":"held for the connection"})"), nullptr);
    const auto published = stream->publishMessage(json(R"({"v":"held for the connection"})"));
    const auto set = map->setItem("k", json(R"({"v":"held for the connection"})"), nullptr);
    std::optional<future<TOperationResult<void, TSharedError>, std::exception_ptr>> renewal;
    if (param.renewal)
        renewal = peer->pellwire->updateToken("renewed");

    peer->client->shutdown(0);
    expectTerminated(written, "the document write");
    expectTerminated(published, "the stream publish");
    expectTerminated(set, "the map write");
    peer->notifications->Shutdown();

    const auto connections = wire.gateway->connections().size();
    if (param.afterwards == Afterwards::StopAtOnce) {
        peer->pellwire->stop();
        if (renewal) {
            EXPECT_NE(updateOutcome(*renewal), "no answer") << "the stop answers the renewal";
        }
    } else {
        wire.gateway->acceptUpgrades();
        // A token update made after the requests (the renewal in flight, or one made now) is served
        // after whatever the client still holds for the connection: once it is answered, anything
        // held before it has reached the gateway.
        const auto barrier = renewal ? *renewal : peer->pellwire->updateToken("barrier");
        EXPECT_EQ(updateOutcome(barrier), "ok");
        EXPECT_GT(wire.gateway->connections().size(), connections) << "the client came back";
        if (param.afterwards == Afterwards::KeepRunning) {
            auto client = newSyncClient();
            const auto opened = client->openDocument(std::make_shared<RecordingObserver>(),
                                                     TestOpenOptions(document->getSid(), ITSOpenOptions::OpenExisting))
                                    .get(GENEROUS);
            ASSERT_TRUE(opened && opened->success);
            EXPECT_EQ(outcome(opened->value->setData(json(R"({"v":"kept"})"), nullptr)), "ok");
        } else {
            peer->pellwire->stop();
        }
    }
    EXPECT_EQ(test::requestsCarrying(wire.gateway, "held for the connection"), 0) << "a request whose caller was answered went out";
}

INSTANTIATE_TEST_SUITE_P(
    ThePellwireClient, ShutdownWhileWaiting,
    ::testing::Values(ShutdownCase{"StoppedAtOnce", Afterwards::StopAtOnce, false},
                      ShutdownCase{"StoppedAtOnceWithARenewal", Afterwards::StopAtOnce, true},
                      ShutdownCase{"StoppedLater", Afterwards::StopLater, false},
                      ShutdownCase{"StoppedLaterWithARenewal", Afterwards::StopLater, true},
                      ShutdownCase{"KeptRunning", Afterwards::KeepRunning, false},
                      ShutdownCase{"KeptRunningWithARenewal", Afterwards::KeepRunning, true}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::sync_test
